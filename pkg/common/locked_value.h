#pragma once
// A value that several tasks read while others replace it whole. Each access takes the lock; a
// read returns a copy, and the value replaced is destroyed after the lock is released.

#include <mutex>
#include <string>
#include <utility>

namespace common {

template <class T>
class LockedValue {
 public:
  LockedValue() = default;
  explicit LockedValue(T value) : value_(std::move(value)) {}

  T Load() const {
    std::lock_guard lock(mu_);
    return value_;
  }
  void Store(T value) {
    {
      std::lock_guard lock(mu_);
      std::swap(value_, value);
    }
  }

 private:
  mutable std::mutex mu_;
  T value_{};
};

// A text that several tasks read while one replaces it (a conference or session identifier
// shared by a call and its services).
using AtomicText = LockedValue<std::string>;

}  // namespace common
