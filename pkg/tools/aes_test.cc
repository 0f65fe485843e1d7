/*
 * Checks the encryption against published CFB128 vectors and against the openssl command, then
 * covers the fallback to the default key and the error texts. Hex and Unhex are written out here,
 * so the expected values do not pass through the conversion code under test. The comparison with
 * the command needs a writable /tmp and an openssl program that the shell can find.
 */
#include "pkg/tools/aes.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

namespace tools {
namespace {

// Exactly 32 characters, which selects AES-256; the IV below has the 16 that the cipher demands.
const std::string kKey = "test-key-of-thirty-two-bytes-256";
const std::string kIV = "test-iv-16-bytes";
const AESSettings kSettings{.DefaultKey = kKey, .IV = kIV};

// Reads two digits at a time, so "2b" becomes the byte 0x2b. A last odd digit is ignored and
// std::stoi throws where it can convert nothing, so this suits well-formed literals only.
std::string Unhex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return out;
}

std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  // The unsigned type keeps the index in range: 0xc3 gives 12 and 3, where a negative char would
  // index before the table.
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 0xf];
  }
  return out;
}

// NIST SP 800-38A, F.3.13 / F.3.15 / F.3.17: CFB128 encryption, first two blocks.
TEST(AES, KnownAnswerVectors) {
  struct Case {
    std::string key_hex, cipher_hex;
  };
  const std::string iv = Unhex("000102030405060708090a0b0c0d0e0f");
  const std::string plain = Unhex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51");
  for (const Case& c : std::vector<Case>{
           {"2b7e151628aed2a6abf7158809cf4f3c", "3b3fd92eb72dad20333449f8e83cfb4ac8a64537a0b3a93fcde3cdad9f1ce58b"},
           {"8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b",
            "cdc80d6fddf18cab34c25909c99a417467ce7f7f81173621961a2b70171d3d7a"},
           {"603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
            "dc7e84bfda79164b7ecd8486985d386039ffed143b28b1c832113c6331e5407b"},
       }) {
    // A digit holds four bits, so keys of 32, 48 and 64 digits label their runs 128, 192 and 256.
    SCOPED_TRACE(c.key_hex.size() * 4);
    AESSettings settings{.DefaultKey = "", .IV = iv};
    auto encrypted = EncryptAES(plain, Unhex(c.key_hex), settings);
    ASSERT_TRUE(encrypted) << encrypted.error().Text();
    EXPECT_EQ(*encrypted, c.cipher_hex);
    // Starts from the published ciphertext and not from the result above, so each direction is
    // checked on its own.
    auto decrypted = DecryptAES(c.cipher_hex, Unhex(c.key_hex), settings);
    ASSERT_TRUE(decrypted);
    EXPECT_EQ(*decrypted, plain);
  }
}

// The openssl command, an independent implementation, must give the same bytes.
std::string OpensslEncrypt(const std::string& cipher, const std::string& key, const std::string& iv,
                           const std::string& plain) {
  // mkstemp writes the final name over the X characters, so this must be an array and not a
  // pointer to a literal.
  char in_path[] = "/tmp/aes_plain_XXXXXX";
  int fd = mkstemp(in_path);
  // A function that returns a value cannot use the ASSERT macros; a failure is recorded here and
  // the function runs on.
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, plain.data(), plain.size()), static_cast<ssize_t>(plain.size()));
  close(fd);
  std::string out_path = std::string(in_path) + ".enc";
  // -K and -iv take the key and IV themselves in hexadecimal, so the command derives nothing from
  // a password. Neither the hexadecimal text nor the temporary paths need quoting for the shell.
  std::string command = "openssl enc -" + cipher + " -nosalt -K " + Hex(key) + " -iv " + Hex(iv) + " -in " + in_path +
                        " -out " + out_path;
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  std::ifstream out(out_path, std::ios::binary);
  std::stringstream body;
  // Copies the file through its stream buffer, since ciphertext may hold newlines and zero bytes
  // that formatted reading would stop at or skip.
  body << out.rdbuf();
  unlink(in_path);
  unlink(out_path.c_str());
  return body.str();
}

TEST(AES, SameBytesAsTheOpensslCommand) {
  struct Case {
    std::string key, cipher;
  };
  // The lengths cover one byte, exactly one block, and texts with a partial last block: 1000 bytes
  // are 62 blocks and 8 bytes more.
  const std::vector<std::string> texts = {"x", "sixteen byte txt", "a password with \xc3\xa9 and \n more than one block",
                                          std::string(1000, 'z')};
  for (const Case& c : std::vector<Case>{{"0123456789abcdef", "aes-128-cfb"},
                                         {"0123456789abcdef01234567", "aes-192-cfb"},
                                         {kKey, "aes-256-cfb"}}) {
    SCOPED_TRACE(c.cipher);
    const AESSettings& settings = kSettings;
    for (const std::string& text : texts) {
      auto ours = EncryptAES(text, c.key, settings);
      ASSERT_TRUE(ours);
      EXPECT_EQ(*ours, Hex(OpensslEncrypt(c.cipher, c.key, settings.IV, text)));
      // Two digits for each byte and nothing else: neither padding nor the IV is part of the
      // result.
      EXPECT_EQ(ours->size(), text.size() * 2);
    }
  }
}

TEST(AES, EmptyKeyUsesTheDefaultKeySetting) {
  const AESSettings& settings = kSettings;
  auto with_default = EncryptAES("secret", "", settings);
  auto explicit_key = EncryptAES("secret", kKey, settings);
  ASSERT_TRUE(with_default && explicit_key);
  EXPECT_EQ(*with_default, *explicit_key);
  // Comparing the whole result with a string also fails when decryption returns an error.
  EXPECT_EQ(DecryptAES(*with_default, "", settings), "secret");
  // Another installation's settings give other texts.
  AESSettings other{.DefaultKey = std::string(32, 'k'), .IV = std::string(16, 'i')};
  auto elsewhere = EncryptAES("secret", "", other);
  ASSERT_TRUE(elsewhere);
  EXPECT_NE(*elsewhere, *with_default);
  EXPECT_EQ(DecryptAES(*elsewhere, "", other), "secret");
  EXPECT_EQ(EncryptAES("", "", settings), "") << "an empty text stays empty";
}

TEST(AES, Failures) {
  struct Case {
    std::string name, hex, key, iv, error;
    // Set where the fault lies in the hexadecimal text, which encryption does not take. The key
    // and IV cases must give the same error in both directions.
    bool decrypt_only;
  };
  const std::string iv = kIV;
  for (const Case& c : std::vector<Case>{
           {"key of 10", "00", "0123456789", iv, "crypto/aes: invalid key size 10", false},
           {"key of 33", "00", std::string(33, 'k'), iv, "crypto/aes: invalid key size 33", false},
           {"iv of 15", "00", "", std::string(15, 'i'), "cipher: IV length must equal block size", false},
           {"odd digits", "abc", "", iv, "encoding/hex: odd length hex string", true},
           {"not hex", "zz", "", iv, "encoding/hex: invalid byte: U+007A 'z'", true},
           {"bad last digit", "0g", "", iv, "encoding/hex: invalid byte: U+0067 'g'", true},
           {"bad odd tail", "00g", "", iv, "encoding/hex: invalid byte: U+0067 'g'", true},
           {"control byte", std::string("0\x01", 2), "", iv, "encoding/hex: invalid byte: U+0001", true},
       }) {
    SCOPED_TRACE(c.name);
    // The default key is a valid one, so a case that falls back to it can fail only on its IV or
    // its text.
    AESSettings settings{.DefaultKey = kKey, .IV = c.iv};
    auto decrypted = DecryptAES(c.hex, c.key, settings);
    ASSERT_FALSE(decrypted);
    EXPECT_EQ(decrypted.error().Text(), c.error);
    if (!c.decrypt_only) {
      auto encrypted = EncryptAES("text", c.key, settings);
      ASSERT_FALSE(encrypted);
      EXPECT_EQ(encrypted.error().Text(), c.error);
    }
  }
  EXPECT_EQ(DecryptAES("ABCDEF", "", kSettings).has_value(), true) << "upper-case digits are hexadecimal too";
}

}  // namespace
}  // namespace tools
