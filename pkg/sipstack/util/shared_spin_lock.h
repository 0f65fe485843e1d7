#pragma once
// A reader-writer spin lock of four bytes, for data that every message carries and that is
// locked only for a short walk: a parameter list, a message's header container. A
// std::shared_mutex there (56 bytes, a library call per operation) costs more than it guards.
// A waiter spins a little, then yields its thread. Use it with std::unique_lock and
// std::shared_lock like any shared mutex.

#include <atomic>
#include <cstdint>
#include <mutex>         // std::unique_lock, for users
#include <shared_mutex>  // std::shared_lock, for users
#include <thread>

namespace sipstack::util {

class SharedSpinLock {
 public:
  void lock() {
    for (int spins = 0;; ++spins) {
      std::int32_t expected = 0;
      if (state_.compare_exchange_weak(expected, kWriter, std::memory_order_acquire, std::memory_order_relaxed)) return;
      Pause(spins);
    }
  }
  void unlock() { state_.store(0, std::memory_order_release); }
  void lock_shared() {
    for (int spins = 0;; ++spins) {
      std::int32_t current = state_.load(std::memory_order_relaxed);
      if (current != kWriter &&
          state_.compare_exchange_weak(current, current + 1, std::memory_order_acquire, std::memory_order_relaxed)) {
        return;
      }
      Pause(spins);
    }
  }
  void unlock_shared() { state_.fetch_sub(1, std::memory_order_release); }

 private:
  static constexpr std::int32_t kWriter = -1;
  static void Pause(int spins) {
    if (spins > 16) std::this_thread::yield();
  }
  std::atomic<std::int32_t> state_{0};  // readers, or kWriter
};

}  // namespace sipstack::util
