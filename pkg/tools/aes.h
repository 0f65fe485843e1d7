#pragma once
// Text encryption of the administration tools and of the directory account's password: AES
// in CFB mode (128-bit feedback), lower-case hexadecimal out. The default key and the
// initialisation vector are settings (the configuration's AES section, which also holds their
// defaults); an installation with texts encrypted under given values must keep them, since
// nothing in an encrypted text records them.

#include <string>
#include <string_view>

#include "pkg/common/error.h"

namespace tools {

struct AESSettings {
  std::string DefaultKey;  // used whenever a caller passes an empty key
  std::string IV;          // used for every text, so the same text gives the same result
};

// A key of 16, 24 or 32 bytes selects AES-128, -192 or -256; any other fails with
// "crypto/aes: invalid key size %d"; an IV other than 16 bytes fails too.
common::Result<std::string> EncryptAES(std::string_view text, std::string_view key, const AESSettings& settings);
// Also fails on a text that is not hexadecimal ("encoding/hex: odd length hex string",
// "encoding/hex: invalid byte: U+0067 'g'").
common::Result<std::string> DecryptAES(std::string_view hex_text, std::string_view key, const AESSettings& settings);

}  // namespace tools
