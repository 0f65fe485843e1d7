#pragma once
// RFC 6184 profile-level-id: three bytes profile_idc, profile-iop (the constraint flags) and
// level_idc, read into a profile and a level and written back in one canonical form.

#include <optional>
#include <string>
#include <string_view>

namespace medianegotiator {

enum class H264Profile { kConstrainedBaseline, kBaseline, kMain, kConstrainedHigh, kHigh };

// In increasing capability; level 1b lies between 1 and 1.1.
enum class H264Level {
  k1, k1b, k1_1, k1_2, k1_3, k2, k2_1, k2_2, k3, k3_1, k3_2, k4, k4_1, k4_2, k5, k5_1, k5_2
};

struct ProfileLevelId {
  H264Profile Profile = H264Profile::kConstrainedBaseline;
  H264Level Level = H264Level::k3_1;
  bool operator==(const ProfileLevelId&) const = default;
};

// Six hexadecimal digits (either case); nullopt for any other text, an unknown profile or level.
std::optional<ProfileLevelId> ParseProfileLevelId(std::string_view text);
std::string ProfileLevelIdString(const ProfileLevelId& id);
// The answer's profile-level-id (RFC 6184 section 8.2.2): the offer's profile; the answerer's
// level when both allow level asymmetry, else the lower of the two.
std::optional<ProfileLevelId> H264AnswerProfileLevelId(const ProfileLevelId& local, const ProfileLevelId& remote,
                                                       bool level_asymmetry_allowed);

std::string_view ProfileText(H264Profile profile);
std::string_view LevelText(H264Level level);

}  // namespace medianegotiator
