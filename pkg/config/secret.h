#pragma once
// A configured secret (a password, a token, a key). It has no implicit conversion to text and
// the logger does not take it, so printing one needs a visible Reveal() at the call site;
// configuration errors never show its value.

#include <string>
#include <utility>

namespace config {

class Secret {
 public:
  Secret() = default;
  explicit Secret(std::string value) : value_(std::move(value)) {}

  const std::string& Reveal() const { return value_; }
  bool empty() const { return value_.empty(); }

  friend bool operator==(const Secret&, const Secret&) = default;

 private:
  std::string value_;
};

}  // namespace config
