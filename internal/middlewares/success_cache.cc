/*
 * Keeps an expiry time for each recently verified pair of stored form and password. Remember is
 * called after a successful check and Hit before the next one; both build the map key through Key,
 * then take the mutex for the map alone. The keyed HMAC context is made in the constructor and
 * only duplicated afterwards, so Key needs no lock.
 */
#include "internal/middlewares/success_cache.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <array>
#include <memory>
#include <stdexcept>

namespace middlewares {

SuccessCache::SuccessCache(Options options) : options_(std::move(options)) {
  if (!options_.now) options_.now = Clock::now;
  std::array<unsigned char, 32> key{};
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) {
    throw std::runtime_error("no random bytes for the login cache key");
  }
  // Fetched and keyed once: a one-shot HMAC per request would look the algorithm up and
  // derive the key's pads every time.
  char digest[] = "SHA256";
  // A length of 0 makes OpenSSL measure the string itself. The array holds only pointers to
  // digest, so digest must live until EVP_MAC_init returns.
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                               OSSL_PARAM_construct_end()};
  mac_ = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  keyed_ = mac_ != nullptr ? EVP_MAC_CTX_new(mac_) : nullptr;
  const bool ready = keyed_ != nullptr && EVP_MAC_init(keyed_, key.data(), key.size(), params) == 1;
  // The context has taken in the key by now, so the local copy is wiped on success and failure
  // alike, before any throw.
  OPENSSL_cleanse(key.data(), key.size());
  if (!ready) {
    // A constructor that throws gets no destructor call, so both handles are released here; the
    // free functions accept null.
    EVP_MAC_CTX_free(keyed_);
    EVP_MAC_free(mac_);
    throw std::runtime_error("no HMAC-SHA256 for the login cache key");
  }
}

SuccessCache::~SuccessCache() {
  EVP_MAC_CTX_free(keyed_);
  EVP_MAC_free(mac_);
}

std::string SuccessCache::Key(std::string_view stored, std::string_view password) const {
  // Updating changes a context, so each call works on its own duplicate and concurrent requests do
  // not disturb one another.
  const std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)> ctx(EVP_MAC_CTX_dup(keyed_), EVP_MAC_CTX_free);
  unsigned char mac[EVP_MAX_MD_SIZE];
  std::size_t mac_len = 0;
  if (!ctx || EVP_MAC_update(ctx.get(), reinterpret_cast<const unsigned char*>(password.data()), password.size()) != 1 ||
      EVP_MAC_final(ctx.get(), mac, &mac_len, sizeof mac) != 1) {
    throw std::runtime_error("HMAC of the login cache key failed");
  }
  std::string key;
  key.reserve(stored.size() + 1 + mac_len);
  // The MAC has a fixed length, so the end of the key always splits the same way whatever bytes
  // the stored form holds.
  key.append(stored);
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
    // If no entry had expired, everything goes. That costs the next request of each user one full
    // password check, and keeps the map within max_entries as long as that is at least 1.
    if (expiry_.size() >= options_.max_entries) expiry_.clear();
  }
  expiry_[key] = now + options_.ttl;
}

}  // namespace middlewares
