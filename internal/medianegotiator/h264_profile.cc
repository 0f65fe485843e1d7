/*
 * Reads six-digit profile-level-id texts into a profile and a level, writes them back and picks
 * the pair for an answer. Parsing splits the text into three bytes, finds the profile in kPatterns
 * and settles level 1b by hand before searching kLevels, which has no row for it. Several byte
 * pairs can mean the same profile, so the written text need not equal the one read: "58c01f" comes
 * back as "42e01f". The functions share nothing but constant tables.
 */
#include "internal/medianegotiator/h264_profile.h"

#include <array>
#include <cstdint>

#include <fmt/format.h>

namespace medianegotiator {
namespace {

// profile_idc with a mask and a value over profile-iop (RFC 6184 table 5 and its errata:
// baseline streams that also obey main or extended constraints are constrained baseline).
struct ProfilePattern {
  uint8_t idc;
  uint8_t mask;
  uint8_t value;
  H264Profile profile;
};

// Rows with the same idc differ in a bit that both masks cover, so at most one row can match and
// their order does not matter. A new row should keep this property.
constexpr std::array<ProfilePattern, 8> kPatterns{{
    {0x42, 0x4f, 0x40, H264Profile::kConstrainedBaseline},  // x1xx0000
    {0x4d, 0x8f, 0x80, H264Profile::kConstrainedBaseline},  // 1xxx0000
    {0x58, 0xcf, 0xc0, H264Profile::kConstrainedBaseline},  // 11xx0000
    {0x42, 0x4f, 0x00, H264Profile::kBaseline},             // x0xx0000
    {0x58, 0xcf, 0x80, H264Profile::kBaseline},             // 10xx0000
    {0x4d, 0xaf, 0x00, H264Profile::kMain},                 // 0x0x0000
    {0x64, 0xff, 0x00, H264Profile::kHigh},                 // 00000000
    {0x64, 0xff, 0x0c, H264Profile::kConstrainedHigh},      // 00001100
}};

struct LevelEntry {
  uint8_t idc;
  H264Level level;
  std::string_view text;
};

// The idc values are decimal, ten times the level number, while the text carries them in
// hexadecimal: "1f" is 31, level 3.1. Level 1b is absent because its idc depends on the profile,
// so each user of the table handles it first.
constexpr std::array<LevelEntry, 16> kLevels{{
    {10, H264Level::k1, "1"},     {11, H264Level::k1_1, "1.1"}, {12, H264Level::k1_2, "1.2"},
    {13, H264Level::k1_3, "1.3"}, {20, H264Level::k2, "2"},     {21, H264Level::k2_1, "2.1"},
    {22, H264Level::k2_2, "2.2"}, {30, H264Level::k3, "3"},     {31, H264Level::k3_1, "3.1"},
    {32, H264Level::k3_2, "3.2"}, {40, H264Level::k4, "4"},     {41, H264Level::k4_1, "4.1"},
    {42, H264Level::k4_2, "4.2"}, {50, H264Level::k5, "5"},     {51, H264Level::k5_1, "5.1"},
    {52, H264Level::k5_2, "5.2"},
}};

constexpr uint8_t kConstraintSet3 = 0x10;

// Builds the value one digit at a time, moving the earlier digit up four bits: "1f" gives 0x10,
// then 0x1f. The caller must pass exactly two characters, since empty text would give 0 and longer
// text would lose its leading digits.
std::optional<uint8_t> HexByte(std::string_view two) {
  uint8_t value = 0;
  for (char c : two) {
    value = static_cast<uint8_t>(value << 4);
    if (c >= '0' && c <= '9') {
      value = static_cast<uint8_t>(value | (c - '0'));
    } else if (c >= 'a' && c <= 'f') {
      value = static_cast<uint8_t>(value | (c - 'a' + 10));
    } else if (c >= 'A' && c <= 'F') {
      value = static_cast<uint8_t>(value | (c - 'A' + 10));
    } else {
      return std::nullopt;
    }
  }
  return value;
}

bool IsHighProfile(H264Profile profile) {
  return profile == H264Profile::kHigh || profile == H264Profile::kConstrainedHigh;
}

}  // namespace

std::optional<ProfileLevelId> ParseProfileLevelId(std::string_view text) {
  // The length check also keeps the three substr calls below within the text.
  if (text.size() != 6) return std::nullopt;
  auto idc = HexByte(text.substr(0, 2));
  auto iop = HexByte(text.substr(2, 2));
  auto level_idc = HexByte(text.substr(4, 2));
  if (!idc || !iop || !level_idc) return std::nullopt;

  std::optional<H264Profile> profile;
  for (const auto& p : kPatterns) {
    // For "42e01f", 0xe0 & 0x4f is 0x40, which selects the constrained baseline row.
    if (p.idc == *idc && (*iop & p.mask) == p.value) {
      profile = p.profile;
      break;
    }
  }
  if (!profile) return std::nullopt;

  // Level 1b is level_idc 11 with constraint_set3 for the baseline family and main, and
  // level_idc 9 for the high profiles.
  if ((*level_idc == 11 && (*iop & kConstraintSet3) != 0 && !IsHighProfile(*profile)) ||
      (*level_idc == 9 && IsHighProfile(*profile))) {
    return ProfileLevelId{*profile, H264Level::k1b};
  }
  // An idc of 11 without the flag ends here as level 1.1, while 9 with a profile outside the high
  // ones finds no row and is rejected.
  for (const auto& l : kLevels) {
    if (l.idc == *level_idc) return ProfileLevelId{*profile, l.level};
  }
  return std::nullopt;
}

std::string ProfileLevelIdString(const ProfileLevelId& id) {
  // These texts are chosen so that ParseProfileLevelId reads each one back as the same profile
  // with level 1b.
  if (id.Level == H264Level::k1b) {
    switch (id.Profile) {
      case H264Profile::kConstrainedBaseline: return "42f00b";
      case H264Profile::kBaseline: return "42100b";
      case H264Profile::kMain: return "4d100b";
      case H264Profile::kConstrainedHigh: return "640c09";
      case H264Profile::kHigh: return "640009";
    }
  }
  std::string_view prefix;
  switch (id.Profile) {
    case H264Profile::kConstrainedBaseline: prefix = "42e0"; break;
    case H264Profile::kBaseline: prefix = "4200"; break;
    case H264Profile::kMain: prefix = "4d00"; break;
    case H264Profile::kConstrainedHigh: prefix = "640c"; break;
    case H264Profile::kHigh: prefix = "6400"; break;
  }
  uint8_t level_idc = 0;
  for (const auto& l : kLevels) {
    if (l.level == id.Level) level_idc = l.idc;
  }
  // Padding to two digits keeps the text at six characters: level 1 has idc 10 and is written as
  // "0a".
  return fmt::format("{}{:02x}", prefix, level_idc);
}

std::optional<ProfileLevelId> H264AnswerProfileLevelId(const ProfileLevelId& local, const ProfileLevelId& remote,
                                                       bool level_asymmetry_allowed) {
  // Profiles must be equal; baseline and constrained baseline do not match each other.
  if (local.Profile != remote.Profile) return std::nullopt;
  // The minimum relies on H264Level being declared in rising order. With local 4 and remote 3.1
  // the answer is 3.1, or 4 when asymmetry is allowed.
  H264Level level = level_asymmetry_allowed ? local.Level : std::min(local.Level, remote.Level);
  return ProfileLevelId{remote.Profile, level};
}

std::string_view ProfileText(H264Profile profile) {
  switch (profile) {
    case H264Profile::kConstrainedBaseline: return "constrained-baseline";
    case H264Profile::kBaseline: return "baseline";
    case H264Profile::kMain: return "main";
    case H264Profile::kConstrainedHigh: return "constrained-high";
    case H264Profile::kHigh: return "high";
  }
  return "";
}

std::string_view LevelText(H264Level level) {
  if (level == H264Level::k1b) return "1.b";
  for (const auto& l : kLevels) {
    if (l.level == level) return l.text;
  }
  return "";
}

}  // namespace medianegotiator
