// Call profiles: the codecs and bandwidth of a class of calls.

#include "internal/services/database/localstorage/service_helpers.h"

namespace database::localstorage {

using namespace datatypes;

namespace {

// An empty list passes, so a profile may have no video or content codecs. The match is exact,
// including case: "H264" is refused.
bool AllIn(const std::vector<std::string>& list, std::initializer_list<std::string_view> names) {
  return std::ranges::all_of(list, [&](const std::string& entry) { return std::ranges::find(names, entry) != names.end(); });
}

// Returns nothing when all three lists are acceptable, otherwise the error for the first bad one
// in the order audio, video, content. It doesn't insist on an audio codec; CreateCallProfile
// checks that itself.
std::optional<common::Error> CheckCodecs(const CallProfile& profile) {
  if (!AllIn(profile.Audio, {"g711a", "g711u", "g722", "opus"})) {
    return common::Error(ErrorKind::kInvalid, "wrong audio codec name, must be: g711a | g711u | g722 | opus");
  }
  if (!AllIn(profile.Video, {"h263", "h263p", "h264"})) {
    return common::Error(ErrorKind::kInvalid, "wrong video codec name, must be: h263 | h263p | h264");
  }
  if (!AllIn(profile.Content, {"h263", "h263p", "h264"})) {
    return common::Error(ErrorKind::kInvalid, "wrong content codec name, must be: h263 | h263p | h264");
  }
  return std::nullopt;
}

// Both limits are allowed: 64 and 4096 pass, 63 and 4097 don't. Zero is out of range too, so
// UpdateCallProfileByID, where zero means "not given", tests for it first.
bool BandwidthOutOfRange(std::int64_t kbps) { return kbps < 64 || kbps > 4096; }

constexpr std::string_view kWrongBandwidth = "wrong bandwidth, must be 64...4096 (kbps)";

}  // namespace

std::vector<CallProfile> Service::GetCallProfiles() {
  std::lock_guard lock(call_profiles_.mu);
  return call_profiles_.data.CallProfiles;
}

common::Result<CallProfile> Service::GetCallProfileByID(std::string_view id) {
  std::lock_guard lock(call_profiles_.mu);
  // The pointer leads into the guarded data, so the profile is copied out while the lock is still
  // held.
  if (const CallProfile* profile = FindIf(call_profiles_.data.CallProfiles, ByID(id))) return *profile;
  return NotFound(fmt::format("call profile id {} not found", id));
}

// An unknown id is an error, while a known profile that no trunk uses gives an empty list.
common::Result<std::vector<CallProfileTrunksUsage>> Service::GetCallProfileUsageByID(std::string_view id) {
  // The two locks one after the other, never one inside the other (trunk changes take them
  // in the order trunks, call profiles).
  if (auto profile = GetCallProfileByID(id); !profile) return std::unexpected(profile.error());
  std::vector<CallProfileTrunksUsage> usage;
  std::lock_guard lock(trunks_.mu);
  for (const auto& trunk : trunks_.data.Trunks) {
    if (trunk.CallProfileID == id) usage.push_back({trunk.ID, trunk.Name});
  }
  return usage;
}

// Checks run before anything is built, so a refused profile causes no write. The name must be new
// and not empty, the bandwidth in range, and at least one audio codec given.
common::Result<CallProfile> Service::CreateCallProfile(CallProfile profile) {
  std::lock_guard lock(call_profiles_.mu);
  if (auto refused = Refusal(call_profiles_)) return std::unexpected(*refused);
  if (FindIf(call_profiles_.data.CallProfiles, ByName(profile.Name))) {
    return Invalid(fmt::format("call profile {} already exists", profile.Name));
  }
  if (profile.Name.empty()) return Invalid("empty call profile name");
  if (BandwidthOutOfRange(profile.Bandwidth)) return Invalid(std::string(kWrongBandwidth));
  if (profile.Audio.empty()) return Invalid("empty audio codecs list");
  if (auto wrong = CheckCodecs(profile)) return std::unexpected(*wrong);
  // Replaces whatever ID the caller filled in; the returned profile carries the new one.
  profile.ID = NewID();
  // The change is made on a full copy that is then handed to Commit, so this method never edits
  // the live list in place.
  CallProfilesStorage next = call_profiles_.data;
  next.CallProfiles.push_back(profile);
  if (auto written = Commit(call_profiles_, std::move(next)); !written) return std::unexpected(written.error());
  return profile;
}

// An empty name, zero bandwidth or empty audio list keeps the stored value, but DualVideo, Video
// and Content are always overwritten. A caller that sends only a new name therefore clears both
// video lists and sets DualVideo to whatever its profile holds.
common::Result<CallProfile> Service::UpdateCallProfileByID(std::string_view id, CallProfile profile) {
  std::lock_guard lock(call_profiles_.mu);
  if (auto refused = Refusal(call_profiles_)) return std::unexpected(*refused);
  CallProfilesStorage next = call_profiles_.data;
  // Points into the copy, not the live data, and is valid only until the copy is moved into
  // Commit.
  CallProfile* stored = FindIf(next.CallProfiles, ByID(id));
  if (stored == nullptr) return NotFound(fmt::format("call profile id {} not found", id));
  // The comparison with the stored name lets a caller send a profile back under its own name;
  // without it the profile would be found as its own duplicate.
  if (!profile.Name.empty() && profile.Name != stored->Name && FindIf(next.CallProfiles, ByName(profile.Name))) {
    return Invalid(fmt::format("call profile {} already exists", profile.Name));
  }
  // The default profile can still be changed in its other fields, as long as the name is left
  // empty or sent as "default".
  if (id == kDefaultID && !profile.Name.empty() && profile.Name != "default") {
    return Invalid("can`t rename default call profile");
  }
  if (profile.Bandwidth != 0 && BandwidthOutOfRange(profile.Bandwidth)) return Invalid(std::string(kWrongBandwidth));
  if (auto wrong = CheckCodecs(profile)) return std::unexpected(*wrong);
  if (!profile.Name.empty()) stored->Name = profile.Name;
  if (profile.Bandwidth != 0) stored->Bandwidth = profile.Bandwidth;
  if (!profile.Audio.empty()) stored->Audio = std::move(profile.Audio);
  stored->DualVideo = profile.DualVideo;
  stored->Video = std::move(profile.Video);
  stored->Content = std::move(profile.Content);
  // Taken before the move below, which gives away the list that the pointer leads into.
  CallProfile updated = *stored;
  if (auto written = Commit(call_profiles_, std::move(next)); !written) return std::unexpected(written.error());
  return updated;
}

common::Result<void> Service::DeleteCallProfileByID(std::string_view id) {
  std::lock_guard lock(call_profiles_.mu);
  if (auto refused = Refusal(call_profiles_)) return std::unexpected(*refused);
  if (id == kDefaultID) return Invalid("can not delete default call profile");
  CallProfilesStorage next = call_profiles_.data;
  // A count of zero means no profile had this id, and the method returns before any write.
  if (std::erase_if(next.CallProfiles, ByID(id)) == 0) {
    return NotFound(fmt::format("call profile id {} not found", id));
  }
  return Commit(call_profiles_, std::move(next));
}

}  // namespace database::localstorage
