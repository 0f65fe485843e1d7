#pragma once
// Text encryption of the administration tools and of the directory account's password: AES
// in CFB mode (128-bit feedback), lower-case hexadecimal out. The default key and the
// initialisation vector are settings (an installation with texts encrypted under other values
// must keep them: nothing in an encrypted text records them); the values below are only the
// defaults of those settings.

#include <string>
#include <string_view>

#include "pkg/common/error.h"

namespace tools {

inline constexpr std::string_view kDefaultAESKey = "sipserver-text-encryption-key-01";  // 32 bytes: AES-256
inline constexpr std::string_view kDefaultAESIV = "sipserver-aes-iv";                  // 16 bytes

struct AESSettings {
  std::string DefaultKey = std::string(kDefaultAESKey);  // used whenever a caller passes an empty key
  std::string IV = std::string(kDefaultAESIV);           // used for every text, so results repeat
};

// A key of 16, 24 or 32 bytes selects AES-128, -192 or -256; any other fails with
// "crypto/aes: invalid key size %d"; an IV other than 16 bytes fails too.
common::Result<std::string> EncryptAES(std::string_view text, std::string_view key, const AESSettings& settings);
// Also fails on a text that is not hexadecimal ("encoding/hex: odd length hex string",
// "encoding/hex: invalid byte: U+0067 'g'").
common::Result<std::string> DecryptAES(std::string_view hex_text, std::string_view key, const AESSettings& settings);

}  // namespace tools
