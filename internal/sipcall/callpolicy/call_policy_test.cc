// The call policy as a decision table: installation × policy flags × the room's cloud and
// organization × guests × audio only → the prompts and the close reason; and the refusal's
// prompts and close on a recording player.

// The case table leaves trailing fields at their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include "internal/sipcall/callpolicy/call_policy.h"

#include <future>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "test/fakes/recording_player.h"

namespace sipcall::callpolicy {
namespace {

using database::datatypes::CallPolicy;
using database::datatypes::CloudSettings;
using database::datatypes::DeniedOrganization;
using database::datatypes::Settings;

// Neither organization is in the list that Listed() returns, so a cloud case with kOther stands
// for an unlisted organization.
constexpr const char* kOwn = "org-own";
constexpr const char* kOther = "org-other";

// The table fills these fields by position, so a new field belongs at the end or every row shifts.
struct Case {
  std::string name;
  std::string installation;  // empty: the cloud platform
  CallPolicy flags;
  Room room;
  std::optional<Refusal> want;  // none: admitted
};

// The values go into Refusal by position: video prompt, audio prompt, reason, audio file, video
// file. All five are strings, so a changed order in the struct would still compile and swap them
// silently. File paths left out become empty strings, which is what Decide gives for each rule
// except the one for listed organizations.
Refusal Want(std::string video, std::string audio, std::string reason, std::string audioFile = {},
             std::string videoFile = {}) {
  return {std::move(video), std::move(audio), std::move(reason), std::move(audioFile), std::move(videoFile)};
}

// One entry has no prompt files and the other has both, so the table covers an empty path as well
// as a filled one being carried into the refusal. The same list is passed to on-premises cases
// too, where it must have no effect.
CloudSettings Listed() {
  CloudSettings cloud;
  cloud.CloudCallPolicy.DenyCallsToOnpremRooms = {
      {.OrganizationID = "org-plain", .Name = "Plain", .CallDeniedAudioIvrPath = "", .CallDeniedVideoIvrPath = ""},
      {.OrganizationID = "org-own-files",
       .Name = "Own Files",
       .CallDeniedAudioIvrPath = "/ivr/denied.ogg",
       .CallDeniedVideoIvrPath = "/ivr/denied.png"},
  };
  return cloud;
}

// The defaults admit guests and negotiate video, so a case that gives just the organization and
// the cloud flag tests the deny rules alone. A false third argument brings in the guest rule, and
// a false fourth one makes the call audio only.
Room In(std::string org, bool cloud, bool guests = true, bool video = true) {
  return {.direction = "Incoming", .orgID = std::move(org), .isOnCloud = cloud, .guestsAllowed = guests,
          .hasVideo = video};
}

// The flags are positional: own cloud rooms, other organizations' cloud rooms, other
// organizations' on-premises rooms. The rows that set one flag alone depend on this order.
const CallPolicy kAll{true, true, true};
const CallPolicy kNone{false, false, false};

TEST(CallPolicy, DecisionTable) {
  // As an example of the order of rules, take the row with kAll, kOther, a cloud room and no
  // guests. The first rule fails because the room is not the installation's own, the second
  // matches, and Decide returns before it reaches the guest rule, so the expected prompt is the
  // 3rd-party one and not "noguests".
  const std::vector<Case> cases = {
      {"outgoing is never refused, not even without guests", kOwn, kAll,
       {.direction = "Outgoing", .orgID = kOwn, .isOnCloud = true, .guestsAllowed = false, .hasVideo = true},
       std::nullopt},
      // on premises, each flag alone
      {"own cloud room denied", kOwn, {true, false, false}, In(kOwn, true),
       Want("cloudcallsdenied", "incloudcallsdenied", "calls to cloud rooms denied by call policy")},
      {"own cloud room denied, audio only", kOwn, {true, false, false}, In(kOwn, true, true, false),
       Want("cloudcallsdenied", "incloudcallsdeniedaudioonly", "calls to cloud rooms denied by call policy")},
      {"own cloud room flag leaves another's cloud room", kOwn, {true, false, false}, In(kOther, true),
       std::nullopt},
      {"3rd-party cloud room denied", kOwn, {false, true, false}, In(kOther, true),
       Want("3rdpartycloudcallsdenied", "in3rdpartycloudcallsdenied",
            "calls to 3rd-party cloud rooms denied by call policy")},
      {"3rd-party cloud room denied, audio only", kOwn, {false, true, false}, In(kOther, true, true, false),
       Want("3rdpartycloudcallsdenied", "in3rdpartycloudcallsdeniedaudioonly",
            "calls to 3rd-party cloud rooms denied by call policy")},
      {"3rd-party cloud flag leaves the own cloud room", kOwn, {false, true, false}, In(kOwn, true), std::nullopt},
      {"3rd-party on-premises room denied", kOwn, {false, false, true}, In(kOther, false),
       Want("3rdpartyonpremcallsdenied", "in3rdpartyonpremcallsdenied",
            "calls to 3rd-party onprem rooms denied by call policy")},
      {"3rd-party on-premises room denied, audio only", kOwn, {false, false, true}, In(kOther, false, true, false),
       Want("3rdpartyonpremcallsdenied", "in3rdpartyonpremcallsdeniedaudioonly",
            "calls to 3rd-party onprem rooms denied by call policy")},
      {"own on-premises room passes every flag", kOwn, kAll, In(kOwn, false), std::nullopt},
      {"deny rules come before the guest rule", kOwn, kAll, In(kOther, true, false),
       Want("3rdpartycloudcallsdenied", "in3rdpartycloudcallsdenied",
            "calls to 3rd-party cloud rooms denied by call policy")},
      {"no flags: only the guest rule", kOwn, kNone, In(kOther, true, false),
       Want("noguests", "noguests", "guests are not allowed in event")},
      {"no flags, guests admitted", kOwn, kNone, In(kOther, false), std::nullopt},
      // the cloud platform: the server flags do not apply
      {"cloud: server flags ignored", "", kAll, In(kOther, true), std::nullopt},
      {"cloud: listed organization's on-premises room", "", kNone, In("org-plain", false),
       Want("onpremcallsdenied", "inonpremcallsdenied", "calls to onprem rooms for organization 'Plain' denied")},
      {"cloud: listed organization's prompt files, audio only keeps the prompt", "", kNone,
       In("org-own-files", false, true, false),
       Want("onpremcallsdenied", "inonpremcallsdenied", "calls to onprem rooms for organization 'Own Files' denied",
            "/ivr/denied.ogg", "/ivr/denied.png")},
      {"cloud: listed organization's cloud room is admitted", "", kNone, In("org-plain", true), std::nullopt},
      {"cloud: listed organization's cloud room, then the guest rule", "", kNone, In("org-plain", true, false),
       Want("noguests", "noguests", "guests are not allowed in event")},
      {"cloud: unlisted organization's on-premises room", "", kNone, In(kOther, false), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Settings are built anew for each case, so no flag carries over from the row before.
    Settings settings;
    settings.CallPolicy = c.flags;
    // The whole optional is compared, so a case fails on a wrong prompt, reason or file path as
    // well as on a call wrongly admitted or refused.
    EXPECT_EQ(Decide(c.room, c.installation, settings, Listed()), c.want);
  }
}

// The prompts of a refusal, then the close with its reason.
TEST(CallPolicy, RefusalPlaysThenCloses) {
  // The two flags decide which media are present; `want` is the full sequence of recorded calls,
  // in order.
  struct RefuseCase {
    std::string name;
    bool audio;
    bool video;
    std::vector<std::string> want;
  };
  const Refusal refusal = Want("cloudcallsdenied", "incloudcallsdenied", "calls to cloud rooms denied by call policy");
  const std::vector<RefuseCase> cases = {
      {"audio and video", true, true,
       {"StopAudio", "StopVideo", "PlayVideoLoop(cloudcallsdenied)", "PlayAudioSync(incloudcallsdenied)",
        "PlayAudioSyncDone(incloudcallsdenied)", "Close(calls to cloud rooms denied by call policy)"}},
      {"audio only skips the video prompt", true, false,
       {"StopAudio", "StopVideo", "PlayAudioSync(incloudcallsdenied)", "PlayAudioSyncDone(incloudcallsdenied)",
        "Close(calls to cloud rooms denied by call policy)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::RecordingPlayer player;
    // The player and the close function write to one shared recording. With separate ones the test
    // could not tell whether the close came after the prompts.
    auto calls = player.calls;
    CloseFn close = [calls](std::string reason) -> boost::asio::awaitable<void> {
      calls->Record("Close(" + reason + ")");
      co_return;
    };
    std::optional<medianegotiator::Media> audio, video;
    // Refuse tests whether a medium is present and passes it on, so the field values here do not
    // affect which prompts are played.
    if (c.audio) audio = medianegotiator::Media{.Type = {}, .SubType = "", .SipPayloadType = 0, .KamuPayloadType = 0,
                                                .Name = "PCMU", .Clockrate = 8000};
    if (c.video) video = medianegotiator::Media{.Type = {}, .SubType = "main", .SipPayloadType = 0,
                                                .KamuPayloadType = 0, .Name = "H264", .Clockrate = 90000};
    boost::asio::io_context io;
    // Nothing runs until io.run(), which returns once the coroutine has no work left. The player,
    // the refusal and the close function are passed by pointer or reference and outlive that run.
    auto done = boost::asio::co_spawn(io, Refuse(&player, audio, video, refusal, close), boost::asio::use_future);
    io.run();
    // The future is ready by now; get() rethrows an exception that escaped Refuse, which would
    // otherwise go unnoticed.
    done.get();
    // "PlayAudioSyncDone" standing before "Close" shows that the audio prompt was awaited to its
    // end and not merely started.
    EXPECT_EQ(calls->Calls(), c.want);
  }
}

}  // namespace
}  // namespace sipcall::callpolicy
