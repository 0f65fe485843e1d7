/*
 * Turns text into the hexadecimal form of its AES-CFB ciphertext and back. Both directions meet in
 * Crypt, which picks the cipher by key length and runs OpenSSL's init, update and final steps;
 * decryption decodes the hexadecimal text first. Failures come back as results, and nothing is
 * kept between calls.
 */
#include "pkg/tools/aes.h"

#include <openssl/evp.h>

#include <memory>

#include <fmt/format.h>

#include "pkg/common/text/text.h"

namespace tools {

using common::text::HexDigitValue;
namespace {

constexpr std::size_t kBlockSize = 16;

common::Result<const EVP_CIPHER*> CipherFor(std::size_t key_size) {
  switch (key_size) {
    case 16:
      return EVP_aes_128_cfb128();
    case 24:
      return EVP_aes_192_cfb128();
    case 32:
      return EVP_aes_256_cfb128();
    default:
      return common::Fail(fmt::format("crypto/aes: invalid key size {}", key_size));
  }
}

common::Result<std::string> Crypt(std::string_view input, std::string_view key, const AESSettings& settings,
                                  bool encrypt) {
  // The default key is put in before the size check, so it must itself be 16, 24 or 32 bytes long.
  if (key.empty()) key = settings.DefaultKey;
  auto cipher = CipherFor(key.size());
  if (!cipher) return std::unexpected(cipher.error());
  // OpenSSL gets a bare pointer to the IV and reads 16 bytes from it, so the length has to be
  // checked here.
  if (settings.IV.size() != kBlockSize) return common::Fail("cipher: IV length must equal block size");
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  // CFB gives as many bytes as it takes and adds no padding, so a buffer of the input's size is
  // enough.
  std::string out(input.size(), '\0');
  int written = 0, last = 0;
  auto* key_bytes = reinterpret_cast<const unsigned char*>(key.data());
  auto* iv_bytes = reinterpret_cast<const unsigned char*>(settings.IV.data());
  auto* out_bytes = reinterpret_cast<unsigned char*>(out.data());
  if (!ctx || EVP_CipherInit_ex(ctx.get(), *cipher, nullptr, key_bytes, iv_bytes, encrypt ? 1 : 0) != 1 ||
      EVP_CipherUpdate(ctx.get(), out_bytes, &written, reinterpret_cast<const unsigned char*>(input.data()),
                       static_cast<int>(input.size())) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), out_bytes + written, &last) != 1)
    return common::Fail("crypto/aes: cipher failure");
  out.resize(static_cast<std::size_t>(written + last));
  return out;
}

common::Error InvalidByte(unsigned char c) {
  // Printable ASCII is shown next to its code, as in U+0067 'g'; the byte 0x01 gives U+0001 alone.
  if (c >= 0x20 && c < 0x7f) return common::Error(fmt::format("encoding/hex: invalid byte: U+{:04X} '{}'", c, char(c)));
  return common::Error(fmt::format("encoding/hex: invalid byte: U+{:04X}", c));
}

// Pairs are checked in order, so a bad digit is reported before an odd length.
common::Result<std::string> DecodeHex(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 2);
  std::size_t i = 0;
  for (; i + 1 < text.size(); i += 2) {
    int high = HexDigitValue(text[i]), low = HexDigitValue(text[i + 1]);
    if (high < 0) return std::unexpected(InvalidByte(text[i]));
    if (low < 0) return std::unexpected(InvalidByte(text[i + 1]));
    // For "4f" high is 4 and low is 15, which gives the byte 0x4f.
    out += static_cast<char>(high << 4 | low);
  }
  if (i < text.size()) {
    // One character is left over: "00g" reports the g, while "abc" reports the odd length.
    if (HexDigitValue(text[i]) < 0) return std::unexpected(InvalidByte(text[i]));
    return common::Fail("encoding/hex: odd length hex string");
  }
  return out;
}

}  // namespace

common::Result<std::string> EncryptAES(std::string_view text, std::string_view key, const AESSettings& settings) {
  auto encrypted = Crypt(text, key, settings, true);
  if (!encrypted) return encrypted;
  return common::text::LowerHex(*encrypted);
}

common::Result<std::string> DecryptAES(std::string_view hex_text, std::string_view key, const AESSettings& settings) {
  if (key.empty()) key = settings.DefaultKey;
  // Crypt checks the key again; checking it here first makes a wrong key win over bad hexadecimal
  // text.
  if (auto cipher = CipherFor(key.size()); !cipher) return std::unexpected(cipher.error());
  auto bytes = DecodeHex(hex_text);
  if (!bytes) return bytes;
  return Crypt(*bytes, key, settings, false);
}

}  // namespace tools
