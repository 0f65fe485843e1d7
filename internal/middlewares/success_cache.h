#pragma once
// Remembers a successful password check for a short while, so that a client sending Basic
// credentials with every request does not pay a password hash each time. An entry is keyed by
// the user's stored password form and an HMAC of the presented password under a key made at
// start: the cache holds no password, a changed password (a new stored form) misses at once,
// and the user record itself is still read on every request.

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include <openssl/types.h>

namespace middlewares {

class SuccessCache {
 public:
  using Clock = std::chrono::steady_clock;
  struct Options {
    Clock::duration ttl = std::chrono::seconds(60);
    std::size_t max_entries = 10000;
    std::function<Clock::time_point()> now = Clock::now;
  };

  explicit SuccessCache(Options options);
  ~SuccessCache();
  SuccessCache(const SuccessCache&) = delete;
  SuccessCache& operator=(const SuccessCache&) = delete;

  bool Hit(std::string_view stored, std::string_view password);
  void Remember(std::string_view stored, std::string_view password);

 private:
  std::string Key(std::string_view stored, std::string_view password) const;

  Options options_;
  // HMAC-SHA256 under a random key made at start, keyed once: each lookup copies it.
  EVP_MAC* mac_ = nullptr;
  EVP_MAC_CTX* keyed_ = nullptr;
  std::mutex mu_;
  std::unordered_map<std::string, Clock::time_point> expiry_;
};

}  // namespace middlewares
