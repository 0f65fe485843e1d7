#pragma once
// The stored form of administration passwords. The safe form is Argon2id in its own
// self-describing text ("$argon2id$v=19$m=...,t=...,p=...$salt$hash"). The legacy form,
// found in users files of older releases, is the hexadecimal text of the password's bytes,
// the 17-byte legacy salt and the MD5 digest of empty input: it holds the password in clear,
// so the storage migrates such values to the safe form as soon as it can.

#include <optional>
#include <string>
#include <string_view>

#include "pkg/common/error.h"

namespace database {

inline constexpr std::size_t kLegacyPasswordSaltLength = 17;
// Used when the configuration names no legacy salt of its own.
inline constexpr std::string_view kDefaultLegacyPasswordSalt = "legacy-pass-salt!";

// A new random salt every time.
common::Result<std::string> HashPassword(std::string_view plain);

// A value beginning with "$" is verified with the function it names; any other value is
// compared with the legacy form of `plain`.
bool CheckPassword(std::string_view stored, std::string_view plain, std::string_view legacy_salt);

std::string LegacyPasswordForm(std::string_view plain, std::string_view legacy_salt);
// Lower-case hexadecimal, even, at least the 66 characters of salt and digest.
bool IsLegacyPasswordShape(std::string_view stored);
// The password a legacy value holds, when its tail is this salt and the empty digest.
std::optional<std::string> RecoverLegacyPassword(std::string_view stored, std::string_view legacy_salt);

// Letters and digits from the system's secure random source.
common::Result<std::string> RandomPassword(std::size_t length);

}  // namespace database
