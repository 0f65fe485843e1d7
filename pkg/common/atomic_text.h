#pragma once
// A text that several tasks read while one replaces it (a conference or session identifier
// shared by a call and its services).

#include <mutex>
#include <string>

namespace common {

class AtomicText {
 public:
  explicit AtomicText(std::string text = {}) : text_(std::move(text)) {}
  std::string Load() const {
    std::lock_guard lock(mu_);
    return text_;
  }
  void Store(std::string text) {
    std::lock_guard lock(mu_);
    text_ = std::move(text);
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
};

}  // namespace common
