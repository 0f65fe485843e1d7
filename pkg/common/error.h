#pragma once
// The error value of every operation that can fail in normal work: the system's exact text
// and, where callers must tell failures apart, a kind from the subsystem's own enum.

#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace common {

class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::move(text)) {}
  template <class Kind>
    requires std::is_enum_v<Kind>
  Error(Kind kind, std::string text) : text_(std::move(text)), kind_(static_cast<int>(kind)) {}

  const std::string& Text() const { return text_; }
  int KindValue() const { return kind_; }
  template <class Kind>
    requires std::is_enum_v<Kind>
  Kind KindAs() const {
    return static_cast<Kind>(kind_);
  }
  template <class Kind>
    requires std::is_enum_v<Kind>
  bool Is(Kind kind) const {
    return kind_ == static_cast<int>(kind);
  }

  // Wrapping keeps the kind and joins the texts with ": ", outermost first.
  Error Wrap(std::string_view context) const {
    Error wrapped = *this;
    wrapped.text_ = std::string(context) + ": " + text_;
    return wrapped;
  }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::string text_;
  int kind_ = 0;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(std::string text) { return std::unexpected(Error(std::move(text))); }
template <class Kind>
  requires std::is_enum_v<Kind>
std::unexpected<Error> Fail(Kind kind, std::string text) {
  return std::unexpected(Error(kind, std::move(text)));
}

}  // namespace common
