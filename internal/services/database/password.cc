/*
 * Hashes administration passwords with Argon2id and checks a given password against a stored value
 * in that form or in the legacy one. CheckPassword picks the way by the leading "$".
 * LegacyPasswordForm and RecoverLegacyPassword are inverses and must agree on the order of
 * password, salt and digest. When the random source fails, the caller gets an error and no value.
 */
#include "internal/services/database/password.h"

#include <argon2.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <cstdint>
#include <vector>

namespace database {
namespace {

// Argon2id with 19 MiB, two passes and one lane: the smallest setting the usual password
// storage guidance accepts, so that a login costs tens of milliseconds, not seconds.
constexpr std::uint32_t kTimeCost = 2;
// 19 * 1024 = 19456, the m=19456 seen in the stored text.
constexpr std::uint32_t kMemoryKiB = 19 * 1024;
constexpr std::uint32_t kLanes = 1;
constexpr std::size_t kSaltLength = 16;
constexpr std::size_t kHashLength = 32;

constexpr std::string_view kHexDigits = "0123456789abcdef";

// The bytes are taken as unsigned: 0xe4 gives "e4", where a negative char would index outside the
// digits.
std::string Hex(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += kHexDigits[c >> 4];
    out += kHexDigits[c & 0xf];
  }
  return out;
}

std::string EmptyMd5() {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EVP_Digest(nullptr, 0, digest.data(), &length, EVP_md5(), nullptr);
  return std::string(reinterpret_cast<const char*>(digest.data()), length);
}

// CRYPTO_memcmp reads the same number of bytes from both, so the sizes are compared first. Its
// time does not tell where the texts differ.
bool SameText(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The closing "$" is part of each prefix; without it "$argon2i" would also match an Argon2id
// value.
std::optional<argon2_type> Argon2Type(std::string_view stored) {
  if (stored.starts_with("$argon2id$")) return Argon2_id;
  if (stored.starts_with("$argon2i$")) return Argon2_i;
  if (stored.starts_with("$argon2d$")) return Argon2_d;
  return std::nullopt;
}

}  // namespace

common::Result<std::string> HashPassword(std::string_view plain) {
  std::array<unsigned char, kSaltLength> salt{};
  if (RAND_bytes(salt.data(), salt.size()) != 1) return common::Fail("no random bytes for a password salt");
  std::vector<char> encoded(
      argon2_encodedlen(kTimeCost, kMemoryKiB, kLanes, kSaltLength, kHashLength, Argon2_id));
  const int rc = argon2id_hash_encoded(kTimeCost, kMemoryKiB, kLanes, plain.data(), plain.size(),
                                       salt.data(), salt.size(), kHashLength, encoded.data(),
                                       encoded.size());
  if (rc != ARGON2_OK) return common::Fail(std::string("password hashing failed: ") + argon2_error_message(rc));
  // Copies up to the terminating zero, which argon2_encodedlen has counted in the buffer size.
  return std::string(encoded.data());
}

bool CheckPassword(std::string_view stored, std::string_view plain, std::string_view legacy_salt) {
  if (stored.starts_with('$')) {
    const auto type = Argon2Type(stored);
    // An unknown function refuses the password and never falls through to the legacy comparison.
    if (!type) return false;
    const std::string encoded(stored);  // argon2_verify wants a terminated text
    return argon2_verify(encoded.c_str(), plain.data(), plain.size(), *type) == ARGON2_OK;
  }
  return SameText(stored, LegacyPasswordForm(plain, legacy_salt));
}

std::string LegacyPasswordForm(std::string_view plain, std::string_view legacy_salt) {
  return Hex(plain) + Hex(legacy_salt) + Hex(EmptyMd5());
}

bool IsLegacyPasswordShape(std::string_view stored) {
  // 2 * (17 + 16) = 66 digits: the salt and the 16 bytes of an MD5 digest.
  constexpr std::size_t kTail = 2 * (kLegacyPasswordSaltLength + 16);
  if (stored.size() < kTail || stored.size() % 2 != 0) return false;
  return stored.find_first_not_of(kHexDigits) == std::string_view::npos;
}

std::optional<std::string> RecoverLegacyPassword(std::string_view stored, std::string_view legacy_salt) {
  if (!IsLegacyPasswordShape(stored) || legacy_salt.size() != kLegacyPasswordSaltLength) return std::nullopt;
  const std::string tail = Hex(legacy_salt) + Hex(EmptyMd5());
  if (!stored.ends_with(tail)) return std::nullopt;
  // The length is even and the tail has 66 digits, so what is left always splits into pairs.
  const std::string_view head = stored.substr(0, stored.size() - tail.size());
  std::string plain;
  plain.reserve(head.size() / 2);
  for (std::size_t i = 0; i < head.size(); i += 2) {
    // '6' and '1' give 6 << 4 | 1 = 0x61, the letter a. The shape check above guarantees that find
    // succeeds.
    plain += static_cast<char>(kHexDigits.find(head[i]) << 4 | kHexDigits.find(head[i + 1]));
  }
  return plain;
}

common::Result<std::string> RandomPassword(std::size_t length) {
  constexpr std::string_view kAlphabet =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string out;
  // Bytes from 248 up are dropped, so one round of 64 may fall short and another is drawn. A
  // length of 0 gives an empty text.
  while (out.size() < length) {
    std::array<unsigned char, 64> bytes{};
    if (RAND_bytes(bytes.data(), bytes.size()) != 1) return common::Fail("no random bytes for a password");
    for (unsigned char b : bytes) {
      // 248 = 4 * 62: drawing only below it keeps every letter equally likely.
      if (b < 248 && out.size() < length) out += kAlphabet[b % kAlphabet.size()];
    }
  }
  return out;
}

}  // namespace database
