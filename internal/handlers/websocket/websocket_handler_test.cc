// The signalling event handler against recording doubles of its call, connector, player,
// relay and DTMF handler: one dispatch table of the platform's 28 methods (params → flags,
// prompts, connector requests, close reason), the envelope errors, the disconnect count, the
// dispatcher that never holds the reader, and the key-frame INFO body.

// The case table leaves trailing fields at their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include "internal/handlers/websocket/websocket_handler.h"

#include <algorithm>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "internal/handlers/dtmf/dtmf_handler.h"
#include "internal/metrics/test_util.h"
#include "test/fakes/call_test_bed.h"
#include "test/fakes/recording_connector.h"
#include "test/fakes/recording_player.h"
#include "test/fakes/recording_retranslator.h"
#include "tools/pkg/logger/test_util.h"

namespace handlers::websocket {
namespace {

using namespace std::chrono_literals;
using Json = webrtc::model::Json;

// The call as the handler sees it: its close ends the dialog, as the call's own does.
class RecordingCall final : public CallLink {
 public:
  // The fixture passes one recorder to this double and to the DTMF double, so their requests land
  // in a single list and can be compared in order.
  explicit RecordingCall(std::shared_ptr<fakes::CallRecorder> calls) : calls_(std::move(calls)) {}
  boost::asio::awaitable<void> CloseCallExecution(std::string reason) override {
    calls_->Record("Close(" + reason + ")");
    // Marking the dialog as ended here means that a later ByeAndClose sends no BYE, which keeps
    // the count of BYEs for a closed call at one at most.
    ended_.store(true);
    co_return;
  }
  bool HasSession() const override { return hasSession; }
  bool SessionEnded() const override { return ended_.load(); }
  common::Result<void> Bye() override {
    calls_->Record("Bye");
    // The throw sits between the record and the store. A failed BYE is therefore still counted as
    // an attempt, but the dialog stays open, so the next ByeAndClose tries again.
    if (byeThrows) throw boost::system::system_error(make_error_code(boost::system::errc::broken_pipe), "send BYE");
    ended_.store(true);
    return {};
  }
  boost::asio::awaitable<void> ByeAndClose(std::string reason) override {
    // Only a call with a live dialog gets a BYE, and its returned result is dropped, so a refused
    // BYE would not hold up the close. An exception from Bye is different: it leaves this
    // coroutine before CloseCallExecution starts, and no close is recorded.
    if (HasSession() && !SessionEnded()) (void)Bye();
    co_await CloseCallExecution(std::move(reason));
  }
  common::Result<void> End() override {
    calls_->Record("End");
    ended_.store(true);
    return {};
  }
  void OnWebRTCConnected() override { calls_->Record("WebRTCConnected"); }
  common::Result<void> Info(std::string body, std::string content_type) override {
    // The timeline gets only the content type, so requests with different bodies can be counted
    // under one string. The body is kept apart under the mutex, and a later INFO replaces it.
    calls_->Record("Info(" + content_type + ")");
    std::lock_guard lock(mu_);
    infoBody = std::move(body);
    return {};
  }
  std::string InfoBody() const {
    std::lock_guard lock(mu_);
    return infoBody;
  }
  bool hasSession = true;
  bool byeThrows = false;  // as a socket's failure would

 private:
  std::shared_ptr<fakes::CallRecorder> calls_;
  std::atomic<bool> ended_{false};
  mutable std::mutex mu_;
  std::string infoBody;
};

// Stands in for the DTMF handler: key and mute requests are recorded, while the three channels
// hold whatever a test puts in them. Start and Stop do nothing, so a PIN result arrives only if
// the test sends one through the channel that PinCodeStatus returns.
class RecordingDtmf final : public dtmf::HandlerDTMF {
 public:
  explicit RecordingDtmf(std::shared_ptr<fakes::CallRecorder> calls) : calls_(std::move(calls)) {}
  common::async::Chan<std::monostate> AbortDialingRoomNumberChan() const override { return abort_; }
  common::async::Chan<proto::EventResponse> EventRespChan() const override { return events_; }
  void ManualDTMFKeyExecute(std::string key) override { calls_->Record("ManualDTMFKeyExecute(" + key + ")"); }
  void MuteMicByAdmin() override { calls_->Record("MuteMicByAdmin"); }
  common::async::Chan<dtmf::PinStatus> PinCodeStatus() const override { return pin_; }
  void Start(common::async::Signal) override {}
  void Stop() override {}
  void UpdateAudioCodec(medianegotiator::Media) override {}

 private:
  std::shared_ptr<fakes::CallRecorder> calls_;
  common::async::Chan<std::monostate> abort_{1};
  common::async::Chan<proto::EventResponse> events_{1};
  common::async::Chan<dtmf::PinStatus> pin_{1};
};

// A plain copy of the shared values that a message may change. Equality covers every field, so a
// row that names one flag also demands that the others are false and that the PIN code is empty.
struct Flags {
  bool InWaitingRoom = false;
  bool WasInWaitingRoom = false;
  bool WasDeclinedInWaitingRoom = false;
  bool IsPinLocked = false;
  bool IsWebinar = false;
  bool IsSpeaker = false;
  bool IsKicking = false;
  std::string PinCode;
  friend bool operator==(const Flags&, const Flags&) = default;
};
// GoogleTest finds this by argument-dependent lookup and uses it when a comparison fails, so it
// must stay in the same namespace as Flags.
void PrintTo(const Flags& f, std::ostream* os) {
  *os << "{wait " << f.InWaitingRoom << " was " << f.WasInWaitingRoom << " declined " << f.WasDeclinedInWaitingRoom
      << " pin " << f.IsPinLocked << " webinar " << f.IsWebinar << " speaker " << f.IsSpeaker << " kicking "
      << f.IsKicking << " code " << f.PinCode << "}";
}

// One message and all that it may cause. The rows fill this aggregate partly by position, so a new
// field belongs at the end; put in the middle, it would shift the values of existing rows.
struct Case {
  std::string method;
  Json params;
  // Player, connector, DTMF and call requests, in any order (StopAudio and StopVideo and the
  // prompt ends left out; "<sid>" stands for a new signalling session id).
  std::vector<std::string> want;
  Flags flags;  // after the message
  std::vector<std::string> wantRelay = {};
  std::optional<dtmf::PinStatus> pin = {};  // the DTMF handler's PIN result
  bool webinarBefore = false;
  std::string result = {};  // the handler's error, empty: success
};

// The codec name ends up in an expected string: PCMU here is what makes the join row read
// "ConnectWebRTC(room-1,audio/PCMU)". A change here needs the same change there.
medianegotiator::Media Audio() {
  medianegotiator::Media m{};
  m.Name = "PCMU";
  m.Clockrate = 8000;
  return m;
}

// Builds the handler under test on the shared bed, which supplies the io context, the timeline and
// the other doubles. Bases are constructed before members, so the timeline already exists when the
// call and DTMF doubles below are initialised with it.
class SignallingTest : public ::testing::Test, protected fakes::CallTestBed {
 protected:
  void SetUp() override {
    // These starting ids appear literally in the expected requests, and Timeline compares the
    // session id with "sig-1" to tell whether a message has replaced it.
    atomics_.EventID.Store("ev-1");
    atomics_.SignalingSessionID.Store("sig-1");
  }
  void TearDown() override {
    if (ws_) {
      connector_->SetWsConnected(true);
      // This must come before StopIo: Await blocks on a future that only a running io context can
      // complete. Stopping the io context afterwards also keeps handler tasks from touching the
      // fixture's members while they are destroyed.
      Await(ws_->Disconnect());
    }
    StopIo();
  }

  // A second call replaces the handler held by the fixture, but both handlers share the same
  // doubles and atomics. Counts on the timeline therefore run on across them, and TearDown
  // disconnects only the latest.
  std::shared_ptr<WebSocketHandler> Build() {
    Params p;
    p.UserID = "user-1";
    // The handler takes this as a weak_ptr, so the fixture's own call_ is what keeps the call
    // alive during a test.
    p.call = call_;
    p.dtmfHandler = dtmf_;
    p.mediaFormats.AudioFormat = Audio();
    // The aliasing constructor with an empty owner gives a pointer to the fixture's member that
    // owns nothing: it deletes nothing and keeps nothing alive. The fixture must therefore outlive
    // each task that uses the atomics.
    p.atomics = std::shared_ptr<sipcall::AtomicSignals>(std::shared_ptr<void>(), &atomics_);
    p.services.Relay = relay_;
    p.services.MediaPlayer = player_;
    p.webRtc = connector_;
    p.WScfg.Event = {.Slug = "room-1", .EventID = "ev-1", .RemoteName = "caller", .UserID = "user-1",
                     .Token = "secret-token"};
    p.logger = log_;
    p.executor = io_.get_executor();
    // The pauses shrink to a millisecond so that the delayed steps run at once. waitConnect goes
    // the other way, to an hour, so that it cannot elapse in the middle of a test.
    p.timings = {.kickPause = 1ms, .waitConnect = 1h, .step = 1ms, .reconnectPause = 1ms,
                 .earlyContentPeriod = 1ms, .pinKeyFrameDelay = 1ms};
    ws_ = NewWebSocketHandler(std::move(p));
    return ws_;
  }

  template <class T>
  T Await(boost::asio::awaitable<T> task) {
    // Runs the coroutine on the io context and blocks the caller until it ends; an exception that
    // leaves the coroutine is thrown again by get(). Call it from the test's thread only, since a
    // thread that runs io_ would wait for work it has to do itself.
    return boost::asio::co_spawn(io_, std::move(task), boost::asio::use_future).get();
  }

  Flags Now() const {
    // The values are matched to the fields of Flags by position. Seven of them are bools, so a
    // swapped pair would compile and quietly compare the wrong flags. Each is loaded on its own,
    // so the copy is consistent only once the handler has stopped changing them.
    return {atomics_.InWaitingRoom.load(), atomics_.WasInWaitingRoom.load(), atomics_.WasDeclinedInWaitingRoom.load(),
            atomics_.IsPinLocked.load(),   atomics_.IsWebinar.load(),        atomics_.IsSpeaker.load(),
            atomics_.IsKicking.load(),     atomics_.PinCode.Load()};
  }

  // Makes the recorded calls comparable with a row: calls that rows leave out are dropped, a
  // generated session id becomes a placeholder, and the rest is sorted because the handler's own
  // tasks may interleave. A test that checks order has to read the raw timeline instead.
  std::vector<std::string> Timeline() const {
    std::vector<std::string> out;
    const std::string sid = atomics_.SignalingSessionID.Load();
    for (auto call : timeline_->Calls()) {
      if (call == "StopAudio" || call == "StopVideo" || call.starts_with("PlayAudioSyncDone")) continue;
      // Only an id that has changed is replaced. After a room move,
      // "UnsubscribeFromConference(ev-1,sig-1)" keeps the old id, while the subscription with the
      // new one becomes "SubscribeToConference(ev-2,<sid>,2.0)". Where no move happened, "sig-1"
      // stays readable.
      if (sid != "sig-1") {
        if (auto at = call.find(sid); at != std::string::npos) call.replace(at, sid.size(), "<sid>");
      }
      out.push_back(call);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  std::shared_ptr<RecordingCall> call_ = std::make_shared<RecordingCall>(timeline_);
  std::shared_ptr<RecordingDtmf> dtmf_ = std::make_shared<RecordingDtmf>(timeline_);
  // Declared before ws_, and so destroyed after it: the handler holds a pointer to this member
  // that does not own it.
  sipcall::AtomicSignals atomics_{"call-1"};
  std::shared_ptr<WebSocketHandler> ws_;
};

// An empty object still counts as params. Leaving params out is another case, which the handler
// refuses with an error.
const Json kEmpty = Json::object();

// The rows live in a function-local static, built on first use. Each has the method, its params,
// the expected requests and the flags afterwards; the fields that follow are the relay calls in
// order, the PIN result, the webinar state beforehand and the error text.
const std::vector<Case>& Cases() {
  // Methods with several rows cover their branches. An empty kick reason falls back to the
  // "kicked" prompt, while the number 7 as a reason is an error that leaves IsKicking false. A
  // refused PIN ends the call with the lock still set; an accepted one is confirmed and clears it.
  // An unknown method succeeds with no effect.
  static const std::vector<Case> cases = {
      {"server:mute_all", kEmpty, {"MuteMicByAdmin"}, {}},
      {"server:mute_one", kEmpty, {"MuteMicByAdmin"}, {}},
      {"server:you_muted", kEmpty, {"MuteMicByAdmin"}, {}},
      {"server:you_joined", Json{{"event_params", {{"is_webinar", true}}}},
       {"SetMicMainState(false)", "ConnectWebRTC(room-1,audio/PCMU)", "RequestConferenceState(sig-1)",
        "WebRTCConnected"},
       {.IsWebinar = true}},
      {"server:you_kicked", Json{{"reason", "wait_timer_exceeded"}},
       {"PlayAudioSync(waitroomtimeout)", "Bye", "Close(kicked by conference owner/moderator)"},
       {.IsKicking = true}},
      {"server:you_kicked", Json{{"reason", "access_only_with_moderators"}},
       {"PlayAudioSync(allowedonlyifmoderatorinconf)", "Bye", "Close(kicked by conference owner/moderator)"},
       {.IsKicking = true}},
      {"server:you_kicked", Json{{"reason", "waiting_room_limit_exceeded"}},
       {"PlayAudioSync(waitroomapprovelimit)", "Bye", "Close(kicked by conference owner/moderator)"},
       {.IsKicking = true}},
      {"server:you_kicked", Json{{"reason", "wait_for_moderator_room_limit_exceeded"}},
       {"PlayAudioSync(waitroomadminlimit)", "Bye", "Close(kicked by conference owner/moderator)"},
       {.IsKicking = true}},
      {"server:you_kicked", Json{{"reason", ""}},
       {"PlayAudioSync(kicked)", "Bye", "Close(kicked by conference owner/moderator)"},
       {.IsKicking = true}},
      {"server:access_denied", kEmpty,
       {"PlayVideoLoop(noguests)", "PlayAudioSync(noguests)", "Bye", "Close(webrtcWsCallback: access_denied)"},
       {}},
      {"server:conf_complete", kEmpty, {"Close(ConferenceComplete)"}, {}},
      {"server:action_required", kEmpty, {"SendImHere"}, {}},
      {"server:return_to_main_room", kEmpty, {}, {}},
      {"server:breakout_rooms_added", kEmpty, {}, {}},
      {"server:move_to_breakout_room", Json{{"id", "ev-2"}, {"slug", "room-2"}, {"title", "Hall 2"}},
       {"CloseWebRTCConnection", "UnsubscribeFromConference(ev-1,sig-1)", "PlayAudioSync(movetosessionhall)",
        "SubscribeToConference(ev-2,<sid>,2.0)", "PlayAudio(enteredsessionhall)"},
       {},
       {"StopContentFromKAMU", "StopContentFromSIP", "SetPreviousEventID(ev-1)", "FreeMediaResources",
        "OpenMediaResources", "SetPreviousEventID", "RequestSipMainVideoKeyFrame"}},
      {"server:breakout_rooms_removed", kEmpty, {}, {}},
      {"server:webinar_speaker_changed", Json{{"user_id", "user-1"}, {"webinar_role", "speaker"}},
       {"SetMicMainState(true)", "PlayAudio(webinarspeaker)"},
       {.IsSpeaker = true}},
      {"server:webinar_speaker_changed", Json{{"user_id", "someone-else"}, {"webinar_role", "speaker"}}, {}, {}},
      {"server:approved_in_waiting_room", kEmpty, {}, {}},
      {"server:declined_in_waiting_room", kEmpty, {}, {.WasDeclinedInWaitingRoom = true}},
      {"server:all_moderators_left_event", kEmpty, {"PlayAudioSync(allmoderatorsleft)"}, {}},
      {"server:event_access_code_updated", Json{{"event_access_code", "5580"}}, {}, {.PinCode = "5580"}},
      {"server:screensharing_switched_on", Json{{"user_id", "u-2"}, {"session_id", "s-2"}}, {}, {}},
      {"server:screensharing_switched_off", kEmpty, {}, {}},
      {"server:you_joined_to_waiting_room", kEmpty, {"PlayAudioSync(waitingroomwaitapprove)"},
       {.InWaitingRoom = true, .WasInWaitingRoom = true}},
      {"server:moderator_returned_to_event", kEmpty, {"PlayAudio(moderatorreturned)"}, {.WasInWaitingRoom = true}},
      {"server:params_changed:webinar_mode", Json{{"state", true}},
       {"PlayAudioSync(webinarenabled)", "SetMicMainState(false)", "PlayAudio(webinarlistener)"},
       {.IsWebinar = true}},
      {"server:params_changed:webinar_mode", Json{{"state", false}},
       {"SetMicMainState(true)", "PlayAudio(webinardisabled)"},
       {},
       {},
       {},
       true},
      {"server:response:conf_speakers_state", kEmpty, {}, {}},
      {"server:params_changed:access_code_mode", Json{{"state", true}, {"access_code", "9160"}}, {},
       {.PinCode = "9160"}},
      {"server:params_changed:breakout_rooms_mode", Json{{"state", false}}, {"PlayAudio(sessionhallclosed)"}, {}},
      {"server:params_changed:breakout_rooms_mode", Json{{"state", true}}, {"RequestConferenceState(sig-1)"}, {}},
      {"server:you_joined_to_await_moderators_room", kEmpty, {"PlayAudioSync(waitingroomwaitadmin)"},
       {.InWaitingRoom = true, .WasInWaitingRoom = true}},
      {"server:you_joined_to_room_with_access_code", kEmpty,
       {"PlayAudio(pinconflocked)", "PlayVideoLoop(pinlocked)", "End", "Close(invalidPinCode)"},
       {.IsPinLocked = true},
       {},
       dtmf::PinStatus{false, "3141"}},
      {"server:you_joined_to_room_with_access_code", kEmpty,
       {"PlayAudio(pinconflocked)", "PlayVideoLoop(pinlocked)", "ConfirmPinCode(3141)"},
       {},
       {},
       dtmf::PinStatus{true, "3141"}},
      {"server:notify:subscribe:conference:disconnect", Json{{"allow_reconnect", false}, {"message", "bye"}},
       {"Close(conferenceDisconnect)"},
       {}},
      {"server:no_such_method", kEmpty, {}, {}},
      {"server:you_kicked", Json{{"reason", 7}}, {}, {}, {}, {}, false, "reason"},
  };
  return cases;
}

std::string CaseName(const ::testing::TestParamInfo<Case>& info) {
  // Test names must be unique and may hold only letters, digits and underscores. The index
  // separates rows that share a method, and other characters are replaced: row 0,
  // "server:mute_all", becomes "0_server_mute_all".
  std::string name = std::to_string(info.index) + "_";
  // The cast matters because isalnum is undefined for a negative char.
  for (char ch : info.param.method) name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
  return name;
}

void PrintTo(const Case& c, std::ostream* os) { *os << c.method << " " << c.params.dump(); }

class SignallingDispatch : public SignallingTest, public ::testing::WithParamInterface<Case> {};

TEST_P(SignallingDispatch, Effects) {
  const Case& c = GetParam();
  // Set before the message so that the row which turns webinar mode off starts from a call that is
  // in it.
  if (c.webinarBefore) atomics_.IsWebinar.store(true);
  // The PIN result is queued before the message is handled, so the handler's wait for it finds a
  // value and Await can return.
  if (c.pin) ASSERT_TRUE(dtmf_->PinCodeStatus().TrySend(*c.pin));
  auto ws = Build();
  connector_->SetConnected(false);
  // The message goes straight to HandleMessage, without the dispatcher, because the test needs the
  // result that belongs to this one message.
  auto result = Await(ws->HandleMessage({.ID = 1, .Jsonrpc = "2.0", .Method = c.method, .Params = c.params}));
  if (c.result.empty()) {
    EXPECT_TRUE(result.has_value()) << result.error().Text();
  } else {
    ASSERT_FALSE(result.has_value());
    EXPECT_NE(result.error().Text().find(c.result), std::string::npos) << result.error().Text();
  }
  // What runs in tasks of the handler's own (the peer, the after-move steps) comes after.
  for (auto want : c.want) {
    // A request listed twice must be seen twice. The count is taken before the placeholder is
    // replaced, since the finished string would no longer match the row's entries.
    const auto n = std::count(c.want.begin(), c.want.end(), want);
    // The id is read only now, after the message, because a move to a breakout room generates it
    // during handling. The 5 is the length of "<sid>".
    if (auto at = want.find("<sid>"); at != std::string::npos) want.replace(at, 5, atomics_.SignalingSessionID.Load());
    EXPECT_TRUE(timeline_->WaitFor(want, n)) << want;
  }
  // Waiting for the last relay call is enough to let the sequence finish; the full comparison
  // further down then checks the earlier calls and their order.
  if (!c.wantRelay.empty()) EXPECT_TRUE(relay_->WaitCalls(c.wantRelay.back(), 1)) << c.wantRelay.back();
  auto want = c.want;
  std::sort(want.begin(), want.end());
  // Whole lists are compared, so a request that the row does not mention fails the test just as a
  // missing one does.
  EXPECT_EQ(Timeline(), want);
  Flags flags = c.flags;
  if (c.webinarBefore && !flags.IsWebinar) flags.IsWebinar = false;
  EXPECT_EQ(Now(), flags);
  if (!c.wantRelay.empty()) EXPECT_EQ(relay_->Calls(), c.wantRelay);
  // Bye and End both finish the dialog, so they are added up: the row with the refused PIN uses
  // End and must not send a Bye as well.
  EXPECT_LE(timeline_->Count("Bye") + timeline_->Count("End"), 1u) << "one BYE per call";
  // The three codes come from the rows and the token from Build. The check runs for every row, so
  // a message logged without masking is caught whichever method carried it.
  for (const char* secret : {"5580", "9160", "3141", "secret-token"}) EXPECT_FALSE(lines_->Contains(secret)) << secret;
}

INSTANTIATE_TEST_SUITE_P(SignallingEvents, SignallingDispatch, ::testing::ValuesIn(Cases()), CaseName);

TEST_F(SignallingTest, SignallingEventsEnvelopeWithoutParams) {
  auto ws = Build();
  auto result = Await(ws->HandleMessage({.ID = 1, .Jsonrpc = "2.0", .Method = "server:conf_complete", .Params = {}}));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().Text(), "webrtcWsCallback params can't be nil");
  EXPECT_EQ(timeline_->Size(), 0u);
  // Once kicking, messages with params are ignored, those without still refused.
  atomics_.IsKicking.store(true);
  EXPECT_TRUE(Await(ws->HandleMessage({.ID = 2, .Jsonrpc = "2.0", .Method = "server:conf_complete", .Params = kEmpty})));
  EXPECT_FALSE(Await(ws->HandleMessage({.ID = 3, .Jsonrpc = "2.0", .Method = "server:conf_complete", .Params = {}})));
  EXPECT_EQ(timeline_->Size(), 0u);
}

// Two notices reconnect; the third without a conference-state answer between closes.
TEST_F(SignallingTest, SignallingEventsThreeDisconnectNotices) {
  auto ws = Build();
  ASSERT_TRUE(Await(ws->Connect()));
  const Json again{{"allow_reconnect", true}, {"message", "restart"}, {"code", 1012}};
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(Await(ws->HandleMessage({.ID = 1, .Jsonrpc = "2.0",
                                         .Method = "server:notify:subscribe:conference:disconnect", .Params = again})));
  }
  // One connect from Connect and one for each of the two notices make three; each reconnect also
  // closes the old connection first, hence two disconnects.
  EXPECT_EQ(timeline_->Count("ConnectWS"), 3u);
  EXPECT_EQ(timeline_->Count("Disconnect"), 2u);
  EXPECT_FALSE(atomics_.IsDisconnected.load());
  EXPECT_EQ(timeline_->CountPrefix("Close("), 0u);
  ASSERT_TRUE(Await(ws->HandleMessage({.ID = 1, .Jsonrpc = "2.0",
                                       .Method = "server:notify:subscribe:conference:disconnect", .Params = again})));
  EXPECT_EQ(timeline_->Count("PlayAudioSync(technicalproblems)"), 1u);
  EXPECT_EQ(timeline_->Count("Close(wsConnectionLost)"), 1u);
  // Still three: the last notice leads to the prompt and the close, not to another connect.
  EXPECT_EQ(timeline_->Count("ConnectWS"), 3u);
}

TEST_F(SignallingTest, SignallingEventsConferenceStateResetsTheCount) {
  auto ws = Build();
  ASSERT_TRUE(Await(ws->Connect()));
  const Json again{{"allow_reconnect", true}};
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(Await(ws->HandleMessage({.ID = 1, .Jsonrpc = "2.0",
                                         .Method = "server:notify:subscribe:conference:disconnect", .Params = again})));
    // The answer arrives after the second notice, when one more would close the call. Notices
    // three and four then count as one and two again, so all four reconnect, and with the first
    // connect that makes five.
    if (i == 1) {
      ASSERT_TRUE(Await(ws->HandleMessage(
          {.ID = 1, .Jsonrpc = "2.0", .Method = "server:response:conf_speakers_state", .Params = kEmpty})));
    }
  }
  EXPECT_EQ(timeline_->CountPrefix("Close("), 0u);
  EXPECT_EQ(timeline_->Count("ConnectWS"), 5u);
}

// The reader hands a message over and goes on: a held prompt holds the dispatcher only, and
// the next message is handled after it, in order.
TEST_F(SignallingTest, SignallingEventsReaderNeverWaits) {
  player_->Hold("allmoderatorsleft");
  auto ws = Build();
  ASSERT_TRUE(Await(ws->Connect()));
  auto callback = connector_->Callback();
  ASSERT_TRUE(callback);
  // Await returns although the prompt is held, which shows that the callback does not wait for the
  // handling of its message.
  ASSERT_TRUE(Await(callback({.ID = 1, .Jsonrpc = "2.0", .Method = "server:all_moderators_left_event", .Params = kEmpty})));
  // The second message is sent only once the prompt is playing, so that it is certain to arrive
  // while the dispatcher is busy.
  ASSERT_TRUE(timeline_->WaitFor("PlayAudioSync(allmoderatorsleft)"));
  ASSERT_TRUE(Await(callback({.ID = 2, .Jsonrpc = "2.0", .Method = "server:conf_complete", .Params = kEmpty})));
  EXPECT_EQ(timeline_->CountPrefix("Close("), 0u);
  player_->Release("allmoderatorsleft");
  ASSERT_TRUE(timeline_->WaitFor("Close(ConferenceComplete)"));
  auto calls = timeline_->Calls();
  // The raw timeline is used because Timeline() sorts and drops the prompt's end. Had that end not
  // been recorded, the first search would give end() and the comparison would fail.
  EXPECT_LT(std::find(calls.begin(), calls.end(), "PlayAudioSyncDone(allmoderatorsleft)"),
            std::find(calls.begin(), calls.end(), "Close(ConferenceComplete)"));
}

// A system error raised while one message is handled is logged with the message counted as
// handled, and the dispatcher goes on with the next one.
TEST_F(SignallingTest, SignallingEventsSystemErrorEndsOnlyItsMessage) {
  call_->byeThrows = true;
  auto ws = Build();
  ASSERT_TRUE(Await(ws->Connect()));
  // Handled directly, the message's result is a success.
  EXPECT_TRUE(Await(ws->HandleMessage({.ID = 1, .Jsonrpc = "2.0", .Method = "server:access_denied", .Params = kEmpty})));
  EXPECT_EQ(lines_->Count("panic in webrtcWsCallback: send BYE: Broken pipe"), 1) << lines_->Text();
  // Through the dispatcher, the next message is handled after it.
  auto callback = connector_->Callback();
  ASSERT_TRUE(callback);
  ASSERT_TRUE(Await(callback({.ID = 2, .Jsonrpc = "2.0", .Method = "server:access_denied", .Params = kEmpty})));
  ASSERT_TRUE(Await(callback({.ID = 3, .Jsonrpc = "2.0", .Method = "server:conf_complete", .Params = kEmpty})));
  // Messages are handled in order, so once this close is seen the failed message before it is
  // finished and its log line can be counted.
  ASSERT_TRUE(timeline_->WaitFor("Close(ConferenceComplete)"));
  EXPECT_EQ(lines_->Count("panic in webrtcWsCallback: send BYE: Broken pipe"), 2) << lines_->Text();
  // The failed messages got as far as their BYE.
  EXPECT_EQ(timeline_->Count("Bye"), 2u);
  // The exception left ByeAndClose before its close, so neither failed message recorded one.
  EXPECT_EQ(timeline_->Count("Close(webrtcWsCallback: access_denied)"), 0u);
}

// A signalling connection that ends by itself closes the call after "technicalproblems".
TEST_F(SignallingTest, SignallingEventsConnectionLost) {
  auto ws = Build();
  ASSERT_TRUE(Await(ws->Connect()));
  EXPECT_EQ(timeline_->Count("SubscribeToConference(ev-1,sig-1,2.0)"), 1u);
  connector_->EndWs();
  // The loss is noticed by the handler's own watch on the connection, not by a call from the test,
  // so the close has to be waited for.
  ASSERT_TRUE(timeline_->WaitFor("Close(connectWS)"));
  EXPECT_EQ(timeline_->Count("PlayAudioSync(technicalproblems)"), 1u);
}

TEST_F(SignallingTest, SignallingEventsConnectFailureIsReturned) {
  connector_->Fail("ConnectWS", "no ticket");
  auto ws = Build();
  auto connected = Await(ws->Connect());
  ASSERT_FALSE(connected.has_value());
  EXPECT_EQ(connected.error().Text(), "no ticket");
  // Subscribing comes after a successful connect, so a failed one must leave no subscription
  // request behind.
  EXPECT_EQ(timeline_->CountPrefix("SubscribeToConference"), 0u);
}

// A WebRTC connection that fails is not told to the call as up (its greeting waits for that);
// the call is closed instead.
TEST_F(SignallingTest, SignallingEventsFailedWebRTCConnectIsNotJoined) {
  connector_->Fail("ConnectWebRTC", "no answer");
  auto ws = Build();
  // The message itself succeeds even though the connect fails: the peer is connected in a task of
  // its own, and the failure shows only as the close that follows.
  ASSERT_TRUE(Await(ws->HandleMessage({.ID = 1, .Jsonrpc = "2.0", .Method = "server:you_joined", .Params = kEmpty})));
  ASSERT_TRUE(timeline_->WaitFor("Close(connectWebrtc)"));
  EXPECT_EQ(timeline_->Count("WebRTCConnected"), 0u);
}

// The call counts once in its event, from its subscription, also across reconnects, until
// Disconnect; a subscription that failed was never counted.
TEST_F(SignallingTest, SignallingEventsCountedOnceInTheEvent) {
  using metrics::testing::UsersInEvent;
  // The figure is kept outside the fixture, so earlier tests may have left their mark on it; the
  // checks compare with this starting value and not with zero.
  const double before = UsersInEvent("ev-1");
  {
    connector_->Fail("SubscribeToConference", "socket closed");
    auto ws = Build();
    EXPECT_FALSE(Await(ws->Connect()));
    EXPECT_EQ(UsersInEvent("ev-1"), before);
    // Disconnecting a handler whose subscription failed must not lower the count, since it was not
    // raised for that handler.
    Await(ws->Disconnect());
    EXPECT_EQ(UsersInEvent("ev-1"), before);
    connector_->Succeed("SubscribeToConference");
  }
  auto ws = Build();
  ASSERT_TRUE(Await(ws->Connect()));
  EXPECT_EQ(UsersInEvent("ev-1"), before + 1);
  const Json again{{"allow_reconnect", true}, {"message", "restart"}, {"code", 1012}};
  ASSERT_TRUE(Await(ws->HandleMessage({.ID = 1, .Jsonrpc = "2.0",
                                       .Method = "server:notify:subscribe:conference:disconnect", .Params = again})));
  // The timeline covers both handlers: one connect from the first, whose subscription then failed,
  // one from the second, and one from its reconnect.
  EXPECT_EQ(timeline_->Count("ConnectWS"), 3u);
  EXPECT_EQ(UsersInEvent("ev-1"), before + 1) << "a reconnect is the same participant";
  connector_->SetWsConnected(true);
  // TearDown disconnects this same handler again, so Disconnect has to bear a repeated call.
  Await(ws->Disconnect());
  EXPECT_EQ(UsersInEvent("ev-1"), before);
}

TEST_F(SignallingTest, SignallingEventsDisconnectBeforeConnectSendsNothing) {
  auto ws = Build();
  Await(ws->Disconnect());
  EXPECT_EQ(timeline_->Size(), 0u);
}

TEST_F(SignallingTest, SignallingEventsKeyFrameInfo) {
  auto ws = Build();
  ASSERT_TRUE(ws->SIPInfoPli(true, false, ""));
  EXPECT_EQ(call_->InfoBody().size(), 191u);
  EXPECT_EQ(call_->InfoBody(), PictureFastUpdateBody(""));
  // The flag wins over the label: "main" is given, yet the body has the same 191 bytes as with an
  // empty label.
  ASSERT_TRUE(ws->SIPInfoPli(true, true, "main"));
  EXPECT_EQ(call_->InfoBody().size(), 191u);
  ASSERT_TRUE(ws->SIPInfoPli(true, false, "main"));
  EXPECT_NE(call_->InfoBody().find("    <stream_id>main</stream_id>\n"), std::string::npos);
  EXPECT_EQ(timeline_->Count("Info(application/media_control+xml)"), 3u);
  // Without a session the request is refused with an error, which the caller must check, since
  // nothing is thrown.
  call_->hasSession = false;
  auto none = ws->SIPInfoPli(true, false, "main");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Text(), "ErrNoSipSession");
}

TEST(SignallingEventsRedaction, SecretsMasked) {
  webrtc::model::BaseRequest m{.ID = 4, .Jsonrpc = "2.0", .Method = "server:x",
                               .Params = Json{{"access_code", "1234"}, {"nested", {{"event_access_code", "5678"}}},
                                              {"ws_token", "tok"}, {"ticket", "tic"}, {"keep", "visible"}}};
  const auto text = RedactedEnvelope(m);
  // The closing quote in the last two patterns matters. A bare "tok" or "tic" would also match the
  // key names ws_token and ticket, which stay readable; with the quote, only an unmasked value can
  // match.
  for (const char* secret : {"1234", "5678", "tok\"", "tic\""}) EXPECT_EQ(text.find(secret), std::string::npos) << text;
  // A field that is not secret has to survive, so masking the whole envelope would not pass.
  EXPECT_NE(text.find("visible"), std::string::npos);
  EXPECT_NE(text.find("server:x"), std::string::npos);
}

}  // namespace
}  // namespace handlers::websocket
