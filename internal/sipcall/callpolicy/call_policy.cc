/*
 * Turns the facts of one call into either nothing or a complete Refusal, and carries such a
 * refusal out on the player and the close callback. Decide touches no player and returns at the
 * first rule that matches, so the order of its checks settles which prompts and reason a caller
 * gets. Refuse takes that value as it is and ends in the close, whatever prompts it could play.
 */
#include "internal/sipcall/callpolicy/call_policy.h"

#include <algorithm>

#include <fmt/format.h>

#include "internal/services/mediaplayer/media_player.h"

namespace sipcall::callpolicy {

namespace {

// The prompts of an on-premises rule: the audio-only variant for a call without video.
Refusal OnPremRule(const std::string& video, const std::string& audio, bool hasVideo, std::string reason) {
  return {.VideoPrompt = video,
          .AudioPrompt = hasVideo ? audio : audio + "audioonly",
          .Reason = std::move(reason),
          .AudioFile = {},
          .VideoFile = {}};
}

}  // namespace

std::optional<Refusal> Decide(const Room& room, const std::string& installationOrg,
                              const database::datatypes::Settings& settings,
                              const database::datatypes::CloudSettings& cloudSettings) {
  if (room.direction != "Incoming") return std::nullopt;
  if (installationOrg.empty()) {
    const auto& denied = cloudSettings.CloudCallPolicy.DenyCallsToOnpremRooms;
    // The first entry of the organization supplies the name and the files. A listed organization's
    // cloud room is not refused here but goes on to the guest rule.
    auto entry = std::find_if(denied.begin(), denied.end(),
                              [&](const auto& d) { return d.OrganizationID == room.orgID; });
    if (entry != denied.end() && !room.isOnCloud) {
      return Refusal{.VideoPrompt = "onpremcallsdenied",
                     .AudioPrompt = "inonpremcallsdenied",
                     .Reason = fmt::format("calls to onprem rooms for organization '{}' denied", entry->Name),
                     .AudioFile = entry->CallDeniedAudioIvrPath,
                     .VideoFile = entry->CallDeniedVideoIvrPath};
    }
  } else {
    const auto& policy = settings.CallPolicy;
    // At most one of the three rules fits a room: an own room can meet just the first, another's
    // room the second or third by isOnCloud. An own on-premises room meets none.
    const bool own = room.orgID == installationOrg;
    if (policy.DenyCallsToCloudRooms && room.isOnCloud && own) {
      return OnPremRule("cloudcallsdenied", "incloudcallsdenied", room.hasVideo,
                        "calls to cloud rooms denied by call policy");
    }
    if (policy.DenyCallsTo3rdPartyCloudRooms && room.isOnCloud && !own) {
      return OnPremRule("3rdpartycloudcallsdenied", "in3rdpartycloudcallsdenied", room.hasVideo,
                        "calls to 3rd-party cloud rooms denied by call policy");
    }
    if (policy.DenyCallsTo3rdPartyOnpremRooms && !room.isOnCloud && !own) {
      return OnPremRule("3rdpartyonpremcallsdenied", "in3rdpartyonpremcallsdenied", room.hasVideo,
                        "calls to 3rd-party onprem rooms denied by call policy");
    }
  }
  if (!room.guestsAllowed) {
    return Refusal{.VideoPrompt = "noguests",
                   .AudioPrompt = "noguests",
                   .Reason = "guests are not allowed in event",
                   .AudioFile = {},
                   .VideoFile = {}};
  }
  return std::nullopt;
}

// The refusal and the close function are taken by reference, so the caller must keep both alive
// until this coroutine has ended.
boost::asio::awaitable<void> Refuse(mediaplayer::MediaPlayer* player, std::optional<medianegotiator::Media> audio,
                                    std::optional<medianegotiator::Media> video, const Refusal& refusal,
                                    const CloseFn& close) {
  if (player) {
    player->StopAudio();
    player->StopVideo();
    // The video is started without waiting, so the picture is up while the audio prompt is
    // awaited. In the other order it would appear after the sound had ended.
    if (video) player->PlayVideo(video, refusal.VideoPrompt, true);
    if (audio) co_await player->PlayAudioSync(audio, refusal.AudioPrompt);
  }
  co_await close(refusal.Reason);
}

}  // namespace sipcall::callpolicy
