// Calls started through the calls manager of the in-process rig (test/callctl/call_rig.h), on
// recording services with the server's own DTMF handler, signalling handler and platform
// connector where a case needs them: rooms keyed by a caller who dialled none, a platform
// connection that fails, the call policy read from the settings file, and the prompt of a
// service that stops.

#include <gtest/gtest.h>

#include "internal/metrics/test_util.h"
#include "pkg/webrtc/connector/connector.h"
#include "test/callctl/call_rig.h"
#include "test/callctl/recording_services.h"
#include "test/callctl/rtp_event_pcap.h"
#include "test/callctl/sdp_offers.h"
#include "test/util/files.h"

namespace callctl {
namespace {

using nlohmann::json;

const std::string kSubscribe = "client:main:request:subscribe:conference";

// What the server's own signalling handler was built with and gave: its call and itself.
struct Handed {
  std::weak_ptr<handlers::websocket::CallLink> Call() {
    std::lock_guard lock(mu);
    return call;
  }
  std::weak_ptr<handlers::websocket::WebSocketHandler> Ws() {
    std::lock_guard lock(mu);
    return ws;
  }
  std::mutex mu;
  std::weak_ptr<handlers::websocket::CallLink> call;
  std::weak_ptr<handlers::websocket::WebSocketHandler> ws;
};

// The recording services, with the server's own services in place of some of them.
struct Own {
  bool dtmf = false;
  bool ws = false;
  bool connector = false;
  std::string connectorFailure = {};  // the recording connector fails this request ("ConnectWS", ...)
  std::shared_ptr<Handed> handed = std::make_shared<Handed>();
};
sipcall::CallServiceFactories Services(RecordingServices& recording, Own own) {
  auto f = recording.Factories();
  auto connector = f.Connector;
  f.Connector = [connector, own](const grpcclients::APIClient* api, const logger::Logger& log,
                                 const config::Config& cfg) -> std::shared_ptr<webrtc::connector::IWebRTCConnection> {
    auto conn = connector(api, log, cfg);  // the call's set of doubles
    if (own.connector) return webrtc::connector::NewWebrtcConn(api, log, webrtc::connector::OptionsFromConfig(cfg.Webrtc));
    if (!own.connectorFailure.empty())
      std::static_pointer_cast<fakes::RecordingConnector>(conn)->Fail(own.connectorFailure, "refused by the test");
    return conn;
  };
  if (own.connector) {
    // The set of doubles outlives the rig: it keeps no connector of the rig's executor.
    f.Relay = [relay = f.Relay](retranslator::RetranslatorParams params) {
      params.WebRTC = nullptr;
      return relay(std::move(params));
    };
  }
  if (own.dtmf) {
    f.Dtmf = [dtmf = f.Dtmf](handlers::dtmf::Params params) {
      dtmf({});
      return handlers::dtmf::NewDTMFHandler(std::move(params));
    };
  }
  if (own.ws) {
    f.WebSocket = [ws = f.WebSocket, handed = own.handed](handlers::websocket::Params params) {
      auto call = params.call;
      auto handler = handlers::websocket::NewWebSocketHandler(std::move(params));
      {
        std::lock_guard lock(handed->mu);
        handed->call = call;
        handed->ws = handler;
      }
      ws({});
      return handler;
    };
  }
  return f;
}

// A key as the relay hands it to the DTMF handler: one RFC 4733 end packet.
retranslator::MediaPacket KeyPacket(char key, std::uint16_t seq) {
  return {0x80, 101, static_cast<std::uint8_t>(seq >> 8), static_cast<std::uint8_t>(seq), 0, 0, 0, 0, 0, 0, 0, 1,
          static_cast<std::uint8_t>(EventCode(key)), 0x8a, 0x03, 0x20};
}

// A call of `caller` to `user`, answered and acknowledged, once it has built its services:
// its key and its doubles (null when it did not get that far).
struct Started {
  std::string key;
  std::shared_ptr<ServiceSet> set;
};
Started Establish(CallRig& rig, Caller& caller, RecordingServices& recording, const std::string& call_id,
                  const std::string& user, const std::string& sdp) {
  caller.peer.Send(rig.SipPort(), caller.peer.InviteText(call_id, user, sdp));
  const std::string ok = caller.Next(call_id, "SIP/2.0 ");
  if (!ok.starts_with("SIP/2.0 200")) {
    ADD_FAILURE() << "the answer: " << StatusLine(ok) << ", the record: "
                  << rig.Find(CallKey(call_id, ok)).value_or(database::datatypes::Call{}).Status;
    return {};
  }
  caller.peer.Send(rig.SipPort(), caller.peer.InDialog("ACK", call_id, ToTag(ok), 1));
  return {CallKey(call_id, ok), recording.WaitSet(0)};
}

// ---- roomless calls ----

// A caller who dialled no room keys one in: each number is looked up as keyed; a number not
// found is prompted for again; a room found joins only through its PIN step, and a room that
// cannot be taken over, or whose PIN cannot be asked for, ends the call instead. A caller who
// hangs up at the prompt, or sends no audio, ends the wait with its line.
TEST(CallStartRoomless, KeyedRoomNumbers) {
  enum class Prompt { kKeyed, kHungUp, kSilent };
  struct Case {
    std::string name;
    std::vector<std::string> numbers;  // keyed one after the other
    json room;                         // the room of number 7654321
    json rpcs = json::object();
    std::string ended = "";            // the close reason; empty: the call joins
    bool pinLocked = false;
    Prompt prompt = Prompt::kKeyed;    // what the caller does at the prompt
    std::string line = "";             // the wait's end, logged
    std::string status = "";           // the record's last status, when checked
  };
  json pinned = Room("7654321", "ev-2");
  pinned["pin"] = "2468";
  json orphan = Room("7654321", "ev-2");
  orphan["organization"] = nullptr;
  const std::vector<Case> cases = {
      {"a wrong number, then the right one", {"1111111", "7654321"}, Room("7654321", "ev-2")},
      {"a room with a PIN", {"7654321"}, pinned, json::object(), "", true},
      {"the PIN query fails", {"7654321"}, pinned,
       {{"IsRequiredAccessCode", {{"fail", {{"code", 14}, {"message", "platform down"}}}}}},
       "error starting incoming call"},
      {"a room without organization", {"7654321"}, orphan, json::object(), "error starting incoming call"},
      {"the caller hangs up at the prompt", {}, orphan, json::object(), "terminated by remote sip endpoint", false,
       Prompt::kHungUp, "stopped by signal", "FINISHED: terminated by remote sip endpoint"},
      {"no audio from the caller", {}, orphan, json::object(), "waitForRoomNumberEntered", false, Prompt::kSilent,
       "stopped: no audio packets incoming", "FAILED: failed to start call due to error: room number was not entered"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingServices recording;
    RigOptions options{.script = {{"rooms", {c.room}}, {"rpcs", c.rpcs}}};
    options.services = Services(recording, {.dtmf = true, .ws = true, .connector = true});
    const double online = CallRig::CallsOnline(), ports = CallRig::PortsUsed();
    CallRig rig(options);
    Caller caller(rig.SipPort());
    const auto [key, set] = Establish(rig, caller, recording, "roomless", "", kHead + kAudio);
    ASSERT_NE(set, nullptr);
    ASSERT_TRUE(set->timeline->WaitFor("PlayAudioSync(enterroomnumber)"));
    if (c.prompt == Prompt::kHungUp) {
      caller.peer.Send(rig.SipPort(), caller.peer.InDialog("BYE", "roomless", key.substr(key.find('_') + 1), 2));
      EXPECT_FALSE(caller.Next("roomless", "SIP/2.0 200").empty());
    }
    if (c.prompt == Prompt::kSilent) ASSERT_TRUE(set->relay->IsPacketsIncoming()->TrySend({}));
    std::uint16_t seq = 100;
    for (std::size_t n = 0; n < c.numbers.size(); ++n) {
      for (char k : c.numbers[n]) ASSERT_TRUE(set->relay->DTMF().TrySend(KeyPacket(k, seq += 3)));
      if (n + 1 < c.numbers.size()) ASSERT_TRUE(set->timeline->WaitFor("PlayAudioSyncDone(wrongroomnumber)", n + 1));
    }
    ASSERT_TRUE(CallRig::WaitFor(
        [&] { return rig.Platform().Api().Calls("GetEventBySipNumber") == c.numbers.size(); }));
    std::vector<std::string> looked;
    for (const auto& r : rig.Platform().Api().Requests<proto::GetEventBySIPNumberRequest>("GetEventBySipNumber"))
      looked.push_back(r.sip_number());
    EXPECT_EQ(looked, c.numbers);
    EXPECT_EQ(set->timeline->Count("PlayAudioSync(wrongroomnumber)"), std::max<std::size_t>(c.numbers.size(), 1) - 1);
    if (c.ended.empty()) {
      ASSERT_TRUE(rig.Platform().Signalling().WaitMethod(kSubscribe));
      ASSERT_TRUE(rig.Record(key, [](const auto& r) { return r.Status == "ACTIVE"; }));
      auto call = rig.Manager().GetCall(key);
      ASSERT_NE(call, nullptr);
      EXPECT_EQ(call->GetEventID(), "ev-2");
      EXPECT_EQ(call->GetAtomicSignals().IsPinLocked.load(), c.pinLocked);
      EXPECT_EQ(call->GetAtomicSignals().PinCode.Load(), c.pinLocked ? "2468" : "");
      caller.peer.Send(rig.SipPort(), caller.peer.InDialog("BYE", "roomless", key.substr(key.find('_') + 1), 2));
      EXPECT_FALSE(caller.Next("roomless", "SIP/2.0 200").empty());
    } else {
      if (c.prompt != Prompt::kHungUp) ASSERT_FALSE(caller.Next("roomless", "BYE ").empty()) << "our BYE";
      auto record = rig.FinishedRecord(key);
      ASSERT_TRUE(record);
      EXPECT_TRUE(rig.Log().WaitFor("Call exit by command from: " + c.ended));
      if (!c.line.empty()) EXPECT_TRUE(rig.Log().WaitFor(c.line));
      if (!c.status.empty()) {
        EXPECT_TRUE(CallRig::WaitFor([&] { return rig.Find(key).value_or(database::datatypes::Call{}).Status == c.status; }))
            << rig.Find(key).value_or(database::datatypes::Call{}).Status;
      }
      // Never joined: no signalling connection, never "ACTIVE".
      EXPECT_TRUE(rig.Platform().Signalling().Targets().empty());
      EXPECT_NE(record->Status, "ACTIVE");
    }
    ASSERT_TRUE(rig.FinishedRecord(key));
    EXPECT_TRUE(set->timeline->WaitFor("relay.CloseRetranslator"));
    caller.Drain(200ms);
    EXPECT_LE(caller.byes["roomless"].size(), 1u);
    EXPECT_TRUE(CallRig::WaitFor([&] { return CallRig::CallsOnline() == online && CallRig::PortsUsed() == ports; }));
  }
}

// ---- the platform connection ----

// The platform's signalling cannot be joined: the call ends with the connection's reason, one
// BYE of ours, its record finished, and nothing of it left: services stopped once each,
// gauges back, the call released.
TEST(CallStartPlatformConnect, FailedConnectionEndsTheCall) {
  struct Case {
    std::string name;
    Own own;
    json rpcs = json::object();
    bool unreachable = false;  // the signalling URL names a port where nothing listens
  };
  const std::vector<Case> cases = {
      {"the ticket is refused", {.ws = true, .connector = true},
       {{"GetTicket", {{"fail", {{"code", 7}, {"message", "no ticket"}}}}}}},
      {"the signalling service is unreachable", {.ws = true, .connector = true}, json::object(), true},
      {"the subscription cannot be sent", {.ws = true, .connectorFailure = "SubscribeToConference"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingServices recording;
    RigOptions options{.script = {{"rooms", {Room("1234567", "ev-1")}}, {"rpcs", c.rpcs}}};
    options.services = Services(recording, c.own);
    const int closed = testproc::FreeTcpPort();
    if (c.unreachable)
      options.configure = [closed](config::Config& cfg) {
        cfg.WsClient.URL = "ws://127.0.0.1:" + std::to_string(closed) + "/wss";
      };
    const double online = CallRig::CallsOnline(), ports = CallRig::PortsUsed();
    const double users = metrics::testing::UsersInEvent("ev-1");
    CallRig rig(options);
    Caller caller(rig.SipPort());
    const auto [key, set] = Establish(rig, caller, recording, "noplatform", "1234567", kHead + kAudio);
    ASSERT_NE(set, nullptr);
    auto record = rig.FinishedRecord(key);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->Status, "FINISHED: websocket handler connection failed");
    EXPECT_TRUE(rig.Log().Contains("failed to open websocket connection: "));
    ASSERT_TRUE(set->timeline->WaitFor("relay.CloseRetranslator"));
    for (const char* stopped : {"relay.CloseRetranslator", "StopAudio", "StopVideo"})
      EXPECT_EQ(set->timeline->Count(stopped), 1u) << stopped;
    caller.Drain(200ms);
    EXPECT_EQ(caller.byes["noplatform"].size(), 1u);
    ASSERT_TRUE(set->timeline->WaitFor("ws.New"));
    EXPECT_TRUE(CallRig::WaitFor([&] { return c.own.handed->Call().expired(); })) << "a task holds the call";
    EXPECT_TRUE(CallRig::WaitFor([&] { return c.own.handed->Ws().expired(); })) << "a task holds the handler";
    EXPECT_TRUE(CallRig::WaitFor([&] { return CallRig::CallsOnline() == online && CallRig::PortsUsed() == ports; }));
    EXPECT_EQ(metrics::testing::UsersInEvent("ev-1"), users) << "sip_events_count";
    EXPECT_EQ(rig.Platform().Signalling().OpenConnections(), 0u);
  }
}

// ---- the call policy ----

// The policy of the settings file, for the room the dialled number names and the call's own
// formats: a refused caller hears the rule's prompts and gets our BYE with the rule's reason;
// an admitted one joins.
TEST(CallPolicyFromSettings, RoomsAndCallers) {
  testutil::TempDir dir("call-policy");
  const std::string settings = dir.File("settings.yml");
  testutil::WriteFile(settings,
                      "settings:\n  callPolicy:\n    denyCallsToCloudRooms: true\n"
                      "    denyCallsTo3rdPartyCloudRooms: true\n    denyCallsTo3rdPartyOnpremRooms: true\n"
                      "cloudsettings:\n  cloudCallPolicy:\n    denyCallsToOnpremRooms:\n"
                      "      - organizationID: org-listed\n        name: Listed\n"
                      "        callDeniedAudioIvrPath: /prompts/listed.ogg\n"
                      "        callDeniedVideoIvrPath: /prompts/listed.png\n");
  auto room = [](const std::string& organization, bool cloud, bool guests = true) {
    json r = Room("1234567", "ev-1");
    r["organization"] = organization;
    r["on_cloud"] = cloud;
    if (!guests) r["params"] = json::array();
    return r;
  };
  struct Case {
    std::string name;
    std::string installation;  // the configuration's organization; empty: the cloud
    json room;
    bool video;
    std::vector<std::string> prompts;  // what the player was asked, in order
    std::string refused = "";          // the close reason; empty: the call joins
  };
  const std::string kCloud = "calls to cloud rooms denied by call policy";
  const std::vector<Case> cases = {
      {"own cloud room, audio only", "org-own", room("org-own", true), false,
       {"PlayAudioSync(incloudcallsdeniedaudioonly)"}, kCloud},
      {"own cloud room, with video", "org-own", room("org-own", true), true,
       {"PlayVideoLoop(cloudcallsdenied)", "PlayAudioSync(incloudcallsdenied)"}, kCloud},
      {"own on-premises room", "org-own", room("org-own", false), true, {}},
      {"another organization's on-premises room, audio only", "org-own", room("org-other", false), false,
       {"PlayAudioSync(in3rdpartyonpremcallsdeniedaudioonly)"}, "calls to 3rd-party onprem rooms denied by call policy"},
      {"cloud: a listed organization's on-premises room, its own prompts", "", room("org-listed", false), true,
       {"SetAudioFile(inonpremcallsdenied,/prompts/listed.ogg)", "SetVideoFile(onpremcallsdenied,/prompts/listed.png)",
        "PlayVideoLoop(onpremcallsdenied)", "PlayAudioSync(inonpremcallsdenied)"},
       "calls to onprem rooms for organization 'Listed' denied"},
      {"cloud: a listed organization's cloud room", "", room("org-listed", true), false, {}},
      {"cloud: a room without guests", "", room("org-other", true, false), false, {"PlayAudioSync(noguests)"},
       "guests are not allowed in event"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingServices recording;
    RigOptions options{.script = {{"rooms", {c.room}}}};
    options.services = Services(recording, {});
    options.configure = [&](config::Config& cfg) {
      cfg.Database.Settings = settings;
      cfg.Organization = c.installation;
    };
    CallRig rig(options);
    Caller caller(rig.SipPort());
    const auto [key, set] =
        Establish(rig, caller, recording, "policy", "1234567", kHead + kAudio + (c.video ? kVideo + kBfcp : ""));
    ASSERT_NE(set, nullptr);
    if (c.refused.empty()) {
      ASSERT_TRUE(set->timeline->WaitFor("ws.Connect"));
      caller.peer.Send(rig.SipPort(), caller.peer.InDialog("BYE", "policy", key.substr(key.find('_') + 1), 2));
      EXPECT_FALSE(caller.Next("policy", "SIP/2.0 200").empty());
    }
    auto record = rig.FinishedRecord(key);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->Status, "FINISHED: " + (c.refused.empty() ? "terminated by remote sip endpoint" : c.refused));
    ASSERT_TRUE(set->timeline->WaitFor("relay.CloseRetranslator"));
    std::vector<std::string> prompts;
    for (const auto& call : set->timeline->Calls())
      if ((call.starts_with("Play") && !call.starts_with("PlayAudioSyncDone")) || call.starts_with("Set"))
        prompts.push_back(call);
    EXPECT_EQ(prompts, c.prompts);
    EXPECT_EQ(set->timeline->Count("ws.Connect"), c.refused.empty() ? 1u : 0u);
    caller.Drain(200ms);
    EXPECT_EQ(caller.byes["policy"].size(), c.refused.empty() ? 0u : 1u);
  }
}

// ---- the signalling handler's own BYE and close ----

// The handler's BYE and its close in one step of the call: the BYE's answer, sent as soon as
// the caller reads the BYE, comes back after the close, and the call ends with the handler's
// reason. A BYE on its own whose answer is in before a close is asked (the order a handler's
// thread paused between the two gives) ends the call as the remote side's, and the close that
// follows is only logged.
TEST(CallStartHandlerEnd, TheByesAnswerComesAfterTheHandlersClose) {
  const std::string kKick = "kicked by conference owner/moderator";
  const std::string kRemote = "terminated by remote sip endpoint";
  struct Case {
    std::string name;
    bool oneStep;
    std::string ended;  // the close reason of the record
    std::string other;  // the close that did not win
  };
  const std::vector<Case> cases = {
      {"one step", true, kKick, kRemote},
      {"a BYE answered before the close is asked", false, kRemote, kKick},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingServices recording;
    RigOptions options{.script = {{"rooms", {Room("1234567", "ev-1")}}}};
    Own own{.ws = true};
    options.services = Services(recording, own);
    CallRig rig(options);
    Caller caller(rig.SipPort());
    const auto [key, set] = Establish(rig, caller, recording, "kicked", "1234567", kHead + kAudio);
    ASSERT_NE(set, nullptr);
    ASSERT_TRUE(rig.Record(key, [](const auto& r) { return r.Status == "ACTIVE"; }));
    auto link = own.handed->Call().lock();
    ASSERT_NE(link, nullptr);
    if (c.oneStep) {
      auto closed = asio::co_spawn(rig.Executor(), link->ByeAndClose(kKick), asio::use_future);
      ASSERT_FALSE(caller.Next("kicked", "BYE ").empty()) << "our BYE";  // answered at once
      closed.get();
    } else {
      ASSERT_TRUE(link->Bye());
      ASSERT_FALSE(caller.Next("kicked", "BYE ").empty()) << "our BYE";
      ASSERT_TRUE(rig.FinishedRecord(key));
      asio::co_spawn(rig.Executor(), link->CloseCallExecution(kKick), asio::use_future).get();
      EXPECT_TRUE(rig.Log().Contains("call was closed multiple times, caller: " + kKick));
    }
    // The BYE's answer has ended the dialog.
    EXPECT_TRUE(rig.Log().WaitFor("\"state\":\"Terminated\""));
    auto record = rig.FinishedRecord(key);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->Status, "FINISHED: " + c.ended);
    EXPECT_TRUE(rig.Log().Contains("Call exit by command from: " + c.ended));
    EXPECT_FALSE(rig.Log().Contains("Call exit by command from: " + c.other));
    caller.Drain(200ms);
    EXPECT_EQ(caller.byes["kicked"].size(), 1u);
  }
}

// ---- a service that stops ----

// Stopping the calls manager tells each confirmed call why it ends: the "kicked" prompt in the
// call's audio format, asked while the call is still open, then our BYE and "service stopped".
// A call not yet confirmed has no prompt and is closed all the same.
TEST(CallStartServiceStop, KickedPromptBeforeTheBye) {
  RecordingServices recording;
  RigOptions options{.script = {{"rooms", {Room("1234567", "ev-1")}}}};
  options.services = Services(recording, {});
  CallRig rig(options);
  Caller caller(rig.SipPort());
  const auto [key, set] = Establish(rig, caller, recording, "confirmed", "1234567", kHead + kAudio);
  ASSERT_NE(set, nullptr);
  ASSERT_TRUE(set->timeline->WaitFor("ws.Connect"));
  caller.peer.Send(rig.SipPort(), caller.peer.InviteText("unconfirmed", "1234567", kHead + kAudio));
  const std::string ok = caller.Next("unconfirmed", "SIP/2.0 ");
  ASSERT_TRUE(ok.starts_with("SIP/2.0 200")) << ok;
  auto call = rig.Manager().GetCall(key);
  ASSERT_NE(call, nullptr);
  std::atomic<int> openAtPrompt{0}, closedAtPrompt{0};
  set->player->OnAudio([&, call](const std::string& prompt) {
    if (prompt == "kicked") ++(call->GetAtomicSignals().IsCallClosed ? closedAtPrompt : openAtPrompt);
  });
  rig.Manager().Stop(5s);
  EXPECT_EQ(openAtPrompt.load(), 1);
  EXPECT_EQ(closedAtPrompt.load(), 0);
  EXPECT_EQ(set->timeline->Count("PlayAudio(kicked)"), 1u);
  ASSERT_TRUE(set->player->LastMedia());
  EXPECT_EQ(set->player->LastMedia()->Name, call->GetCallMediaFormats()->AudioFormat->Name);
  for (const auto& k : {key, CallKey("unconfirmed", ok)}) {
    auto record = rig.FinishedRecord(k);
    ASSERT_TRUE(record) << k;
    EXPECT_EQ(record->Status, "FINISHED: service stopped");
  }
  EXPECT_EQ(recording.WaitSet(1, 0ms), nullptr) << "the unconfirmed call built no services";
  caller.Drain(200ms);
  EXPECT_EQ(caller.byes["confirmed"].size(), 1u);
  set->player->OnAudio({});
}

}  // namespace
}  // namespace callctl
