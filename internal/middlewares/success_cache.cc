#include "internal/middlewares/success_cache.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <stdexcept>

namespace middlewares {

SuccessCache::SuccessCache(Options options) : options_(std::move(options)) {
  if (!options_.now) options_.now = Clock::now;
  if (RAND_bytes(hmac_key_.data(), static_cast<int>(hmac_key_.size())) != 1) {
    throw std::runtime_error("no random bytes for the login cache key");
  }
}

std::string SuccessCache::Key(std::string_view stored, std::string_view password) const {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_len = 0;
  HMAC(EVP_sha256(), hmac_key_.data(), static_cast<int>(hmac_key_.size()),
       reinterpret_cast<const unsigned char*>(password.data()), password.size(), mac, &mac_len);
  std::string key(stored);
  key.push_back('\0');
  key.append(reinterpret_cast<const char*>(mac), mac_len);
  return key;
}

bool SuccessCache::Hit(std::string_view stored, std::string_view password) {
  const std::string key = Key(stored, password);
  std::lock_guard lock(mu_);
  const auto it = expiry_.find(key);
  if (it == expiry_.end()) return false;
  if (options_.now() < it->second) return true;
  expiry_.erase(it);
  return false;
}

void SuccessCache::Remember(std::string_view stored, std::string_view password) {
  const std::string key = Key(stored, password);
  std::lock_guard lock(mu_);
  const auto now = options_.now();
  if (expiry_.size() >= options_.max_entries) {
    std::erase_if(expiry_, [&](const auto& item) { return item.second <= now; });
    if (expiry_.size() >= options_.max_entries) expiry_.clear();
  }
  expiry_[key] = now + options_.ttl;
}

}  // namespace middlewares
