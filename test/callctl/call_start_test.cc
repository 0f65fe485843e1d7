// A call's start-up and run loop on recording services: the services built in their order,
// the nine inputs of the run loop, and the teardown that stops each service once, in its
// order, however the loop ended. And the loop's end on the server's own relay: a SIPp caller
// that falls silent is hung up.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "internal/sdpnegotiator/template.h"
#include "internal/services/database/localstorage/test_storage.h"
#include "internal/sipcall/call.h"
#include "pkg/config/sidetables/side_tables.h"
#include "pkg/sipstack/sip/parser/message_parser.h"
#include "test/callctl/call_rig.h"
#include "test/callctl/recording_services.h"
#include "test/callctl/sdp_offers.h"
#include "test/callctl/sipp_trace.h"
#include "test/util/files.h"
#include "tools/pkg/logger/test_util.h"

namespace callctl {
namespace {

namespace asio = boost::asio;
namespace sip = sipstack::sip;
using namespace std::chrono_literals;

// Main video with its label.
const std::string kVideoLabelled = kVideo + "a=label:11\r\n";
const std::string kSlides = "m=video 40006 RTP/AVP 110\r\na=rtpmap:110 H264/90000\r\n"
                            "a=fmtp:110 profile-level-id=42e01f;packetization-mode=1\r\na=content:slides\r\n"
                            "a=label:12\r\n";

std::string InviteText(const std::string& sdp) {
  return "INVITE sip:1234567@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bK-1\r\n"
         "From: \"Peer\" <sip:peer@127.0.0.1>;tag=p1\r\nTo: <sip:1234567@127.0.0.1>\r\nCall-ID: c1@peer\r\n"
         "CSeq: 1 INVITE\r\nContact: <sip:peer@127.0.0.1:5070>\r\nMax-Forwards: 70\r\n"
         "Content-Type: application/sdp\r\nContent-Length: " +
         std::to_string(sdp.size()) + "\r\n\r\n" + sdp;
}

// The operations of the teardown, in their order.
const std::vector<std::string> kTeardown = {"ws.Disconnect", "bfcp.Close", "dtmf.Stop", "StopAudio", "StopVideo",
                                            "relay.CloseRetranslator"};

class CallStartTest : public database::localstorage::StorageTest {
 protected:
  CallStartTest() {
    db_ = Start();
    negotiator_ = sdpnegotiator::NewSDPNegotiator(*db_, logger::Logger());
    auto payloads = config::InitPayloads(testutil::SourcePath("config/default"));
    if (payloads) payloads_ = *payloads;
    auto cfg = std::make_shared<config::Config>();
    cfg->SIP.HostRemoteAddr = "127.0.0.1";
    cfg_ = cfg;
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~CallStartTest() override {
    call_.reset();
    work_.reset();
    for (auto& t : threads_) t.join();
  }

  // An outgoing call (no PIN, no policy) that answered `offer`; not started.
  std::shared_ptr<sipcall::call> Answered(const std::string& offer) {
    sipstack::sip::parser::PacketParser parser;
    auto message = parser.ParseMessage(InviteText(offer));
    auto invite = message ? std::dynamic_pointer_cast<sip::Request>(*message) : nullptr;
    EXPECT_NE(invite, nullptr);
    auto contact = std::static_pointer_cast<sip::ContactHeader>(invite->Contact()->Clone());
    auto session = sipua::session::Session::NewInviteSession(
        [](auto, auto, auto, int) -> sipua::session::RequestOutcome { return sip::ResponsePtr(); },
        sipua::session::kUAS, contact, contact, invite, "c1@peer", nullptr, sipua::session::kIncoming);
    sipcall::CallArgs args;
    args.id = "id-1";
    args.call_key = "c1_tag";
    args.direction = "Outgoing";
    args.sdp_template = sdpnegotiator::MakeSdpTemplate(payloads_, 1920, {"g711u"}, {"h264"}, {"h264"});
    args.ports = std::make_shared<sipcall::CallPorts>();
    args.ports->ports.BfcpIncomePort = 20006;
    args.session = session ? *session : nullptr;
    args.cfg = cfg_;
    args.log = log_;
    args.negotiator = negotiator_.get();
    args.record = record_;
    args.executor = io_.get_executor();
    args.services = std::make_shared<const sipcall::CallServiceFactories>(services_->Factories());
    args.timings.KeyFramePeriod = 1ms;
    args.timings.KeyFrameRounds = 5;
    args.close_callback = [this](const std::string&, sipcall::CallPorts&) {
      ++closes_;
      if (auto set = services_->WaitSet(0, 0ms)) set->timeline->Record("closeCallback");
    };
    call_ = sipcall::NewCall(std::move(args));
    auto done = Run(call_->HandleEarlyOffer(*invite));
    EXPECT_TRUE(done) << (done ? "" : done.error().Text());
    return call_;
  }

  common::Result<void> Run(asio::awaitable<common::Result<void>> step) {
    return asio::co_spawn(io_, std::move(step), asio::use_future).get();
  }
  void Close(const std::string& reason) {
    asio::co_spawn(io_, call_->CloseCallExecution(reason), asio::use_future).get();
  }

  // Starts the full call (audio, video, floor control, slides) on `ctx`; its services once
  // the run loop has started them all (floor control last), or null.
  std::shared_ptr<ServiceSet> Started(common::async::Signal ctx) {
    auto c = Answered(kHead + kAudio + kVideoLabelled + kBfcp + kSlides);
    auto started = Run(c->StartOutgoing(ctx));
    EXPECT_TRUE(started) << (started ? "" : started.error().Text());
    auto set = services_->WaitSet(0);
    if (!set || !set->timeline->WaitFor("bfcp.Start")) return nullptr;
    return set;
  }

  // The teardown's operations of the timeline, in the order they came.
  static std::vector<std::string> TeardownOf(const fakes::CallRecorder& timeline) {
    std::vector<std::string> out;
    for (const auto& c : timeline.Calls())
      if (std::find(kTeardown.begin(), kTeardown.end(), c) != kTeardown.end()) out.push_back(c);
    return out;
  }

  std::unique_ptr<RecordingServices> services_ = std::make_unique<RecordingServices>();
  std::unique_ptr<database::localstorage::Service> db_;
  std::unique_ptr<sdpnegotiator::SDPNegotiator> negotiator_;
  config::Payloads payloads_;
  std::shared_ptr<const config::Config> cfg_;
  std::shared_ptr<logger::testing::LineRecorder> lines_ = std::make_shared<logger::testing::LineRecorder>();
  logger::Logger log_ = logger::NewLoggerTo({lines_}, -1);
  sipcall::LiveRecordPtr record_ = std::make_shared<sipcall::LiveRecord>(database::datatypes::Call{});
  std::atomic<int> closes_{0};
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{io_.get_executor()};
  std::vector<std::thread> threads_;
  std::shared_ptr<sipcall::call> call_;
};

TEST_F(CallStartTest, BuildsTheServicesInOrderAndRuns) {
  auto set = Started(common::async::Signal());
  ASSERT_NE(set, nullptr);
  auto c = call_;
  ASSERT_TRUE(set->timeline->WaitFor("ws.Connect"));
  const auto calls = set->timeline->Calls();
  std::vector<std::string> built;
  for (const auto& call : calls)
    if (call.ends_with(".New") || call == "bfcp.SetRelay") built.push_back(call);
  EXPECT_EQ(built, (std::vector<std::string>{"connector.New", "bfcp.New", "relay.New", "bfcp.SetRelay", "player.New",
                                             "dtmf.New", "ws.New"}));
  EXPECT_TRUE(c->GetAtomicSignals().IsCallInitialized);
  EXPECT_EQ(record_->Get().Status, "ACTIVE");
  // What the services were given: the shared values, the call's ports and formats.
  EXPECT_EQ(set->relayParams.EventID.get(), &c->GetAtomicSignals().EventID);
  EXPECT_EQ(set->relayParams.SipCreds.AudioSIPPort, 40000);
  EXPECT_TRUE(set->relayParams.IsBFCPCreated);
  ASSERT_TRUE(set->bfcpArgs);
  EXPECT_TRUE(set->bfcpArgs->IsClient) << "the remote offered s-only: we are the client";
  EXPECT_EQ(set->bfcpArgs->LocalPort, 20006);
  EXPECT_EQ(set->bfcpArgs->Creds.Port, 40004);
  // The run loop's start: relay, keys, audio, video, floor control.
  EXPECT_EQ(set->timeline->Count("relay.StartRetranslator"), 1u);
  EXPECT_EQ(set->timeline->Count("dtmf.Start"), 1u);
  EXPECT_EQ(set->timeline->Count("relay.StartAudio"), 1u);
  EXPECT_EQ(set->timeline->Count("relay.StartVideo"), 1u);
  // The first key frame once the main video can serve one: the endpoint's main label.
  c->GetAtomicSignals().IsReadyForPli = true;
  Close("done");
  EXPECT_EQ(closes_.load(), 1);
}

TEST_F(CallStartTest, FirstKeyFrameAsksTheEndpointOnceReady) {
  auto c = Answered(kHead + kAudio + kVideoLabelled);
  c->GetAtomicSignals().IsReadyForPli = true;
  ASSERT_TRUE(Run(c->StartOutgoing(common::async::Signal())));
  auto set = services_->WaitSet(0);
  ASSERT_TRUE(set->timeline->WaitFor("ws.SIPInfoPli(11)"));
  EXPECT_EQ(set->timeline->Count("relay.RequestSipMainVideoKeyFrame"), 1u);
  Close("done");
}

TEST_F(CallStartTest, FailedStartUpLeavesNoFloorControlOpen) {
  struct Case {
    std::string name;
    std::string offer;
    RecordingServices::Options options;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"relay refused", kHead + kAudio + kVideoLabelled + kBfcp + kSlides, {.relay = {}, .bfcpFailure = "", .relayFailure = "no sockets"},
       "no sockets"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    services_ = std::make_unique<RecordingServices>(c.options);
    auto call = Answered(c.offer);
    auto started = Run(call->StartOutgoing(common::async::Signal()));
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().Text(), c.error);
    auto set = services_->WaitSet(0);
    ASSERT_NE(set, nullptr);
    EXPECT_EQ(set->timeline->Count("bfcp.Close"), 1u);
    EXPECT_FALSE(call->GetAtomicSignals().IsCallInitialized);
    call_.reset();
  }
}

TEST_F(CallStartTest, BfcpThatCannotBeBuiltCostsOnlyTheFloor) {
  services_ = std::make_unique<RecordingServices>(RecordingServices::Options{.relay = {}, .bfcpFailure = "port taken", .relayFailure = ""});
  auto c = Answered(kHead + kAudio + kVideoLabelled + kBfcp + kSlides);
  ASSERT_TRUE(Run(c->StartOutgoing(common::async::Signal())));
  auto set = services_->WaitSet(0);
  EXPECT_FALSE(set->relayParams.IsBFCPCreated);
  EXPECT_TRUE(lines_->Contains("failed to create bfcp manager controller: port taken"));
  Close("done");
}

// Each input of the run loop: those that end it close the call with their reason; the others
// act and the loop goes on. However the loop ends, each service stops once, in order.
struct LoopCase {
  std::string name;
  // Sends the input; given the call, its services and the loop's context.
  std::function<void(sipcall::call&, ServiceSet&, common::async::Signal&)> send;
  std::string ends;    // the close reason of an input that ends the loop; empty: it goes on
  std::string action;  // what a loop that goes on did (with how many of it before)
  std::size_t before = 0;
  std::string logged;
};

void PrintTo(const LoopCase& c, std::ostream* os) { *os << c.name; }

class CallStartLoop : public CallStartTest, public ::testing::WithParamInterface<LoopCase> {};

TEST_P(CallStartLoop, TeardownStopsEachServiceOnceInOrder) {
  const LoopCase& lc = GetParam();
  common::async::Signal ctx;
  auto set = Started(ctx);
  ASSERT_NE(set, nullptr);
  auto c = call_;
  if (lc.send) lc.send(*c, *set, ctx);
  else Close(lc.ends);
  if (lc.ends.empty()) {
    ASSERT_TRUE(set->timeline->WaitFor(lc.action, lc.before + 1));
    EXPECT_EQ(set->timeline->Count("closeCallback"), 0u) << "the loop goes on";
    Close("terminated by remote sip endpoint");
  }
  ASSERT_TRUE(set->timeline->WaitFor("relay.CloseRetranslator"));
  EXPECT_EQ(TeardownOf(*set->timeline), kTeardown);
  EXPECT_EQ(closes_.load(), 1);
  const std::string reason = lc.ends.empty() ? "terminated by remote sip endpoint" : lc.ends;
  EXPECT_EQ(record_->Get().Status, "FINISHED: " + reason);
  // The close came first: the session ended, the record finished, then the services went.
  const auto calls = set->timeline->Calls();
  EXPECT_LT(std::find(calls.begin(), calls.end(), "closeCallback"),
            std::find(calls.begin(), calls.end(), "ws.Disconnect"));
  EXPECT_TRUE(c->IsCallStopped().IsClosed());
  if (!lc.logged.empty()) EXPECT_TRUE(lines_->Contains(lc.logged)) << lc.logged;
  // A later close only logs.
  Close("again");
  EXPECT_EQ(closes_.load(), 1);
  EXPECT_EQ(TeardownOf(*set->timeline), kTeardown);
}

// The inputs that end the loop.
const std::vector<LoopCase> kLoopEnds = {
    LoopCase{"stop_signal", nullptr, "terminated by remote sip endpoint", "", 0, "call id-1 stopped by signal"},
    LoopCase{"upper_context", [](auto&, auto&, common::async::Signal& ctx) { ctx.Close(); },
             "stopped by upper context", "", 0, "call id-1 stopped by upper context"},
    LoopCase{"no_audio_packets", [](auto&, ServiceSet& s, auto&) { s.relay->IsPacketsIncoming()->TrySend({}); },
             "no audio packets incoming", "", 0, "call id-1 stopped: no audio packets incoming"},
};

std::vector<LoopCase> LoopCases(std::vector<LoopCase> goesOn) {
  std::vector<LoopCase> all = kLoopEnds;
  all.insert(all.end(), goesOn.begin(), goesOn.end());
  return all;
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, CallStartLoop,
    ::testing::ValuesIn(LoopCases({
        LoopCase{"local_key_frame", [](auto&, ServiceSet& s, auto&) { s.relay->LocalKeyFrame().TrySend({}); }, "",
                 "RequestKeyFrameFromVideo", 0, ""},
        LoopCase{"stop_video", [](sipcall::call& c, auto&, auto&) { c.Channels().StopVideo.TrySend({}); }, "",
                 "relay.StopVideo", 0, ""},
        LoopCase{"stop_audio", [](sipcall::call& c, auto&, auto&) { c.Channels().StopAudio.TrySend({}); }, "",
                 "relay.StopAudio", 0, ""},
        LoopCase{"start_video", [](sipcall::call& c, auto&, auto&) { c.Channels().StartVideo.TrySend({}); }, "",
                 "relay.StartVideo", 1, ""},
        LoopCase{"start_audio", [](sipcall::call& c, auto&, auto&) { c.Channels().StartAudio.TrySend({}); }, "",
                 "relay.StartAudio", 1, ""}})),
    [](const auto& info) { return info.param.name; });

// A disconnect from the platform that does not come back (the peer's stop waiting on a
// pipeline that never reaches its end) holds none of the other services: however the loop
// ends, floor control, the DTMF loop, the player and the relay are stopped once each, in
// their order, and the call is out of the table while the disconnect still runs; it ends
// by itself once it may.
class CallStartHeldDisconnect : public CallStartLoop {};

TEST_P(CallStartHeldDisconnect, OtherServicesStopAllTheSame) {
  const LoopCase& lc = GetParam();
  common::async::Signal ctx;
  auto set = Started(ctx);
  ASSERT_NE(set, nullptr);
  struct Release {
    common::async::Signal signal;
    ~Release() { signal.Close(); }  // a failed check leaves no task behind
  } release;
  set->ws->HoldDisconnect(release.signal);
  if (lc.send) lc.send(*call_, *set, ctx);
  else Close(lc.ends);
  ASSERT_TRUE(set->timeline->WaitFor("relay.CloseRetranslator")) << testing::PrintToString(set->timeline->Calls());
  EXPECT_EQ(TeardownOf(*set->timeline), kTeardown);
  EXPECT_EQ(set->timeline->Count("ws.Disconnected"), 0u);
  EXPECT_EQ(closes_.load(), 1);
  EXPECT_TRUE(call_->IsCallStopped().IsClosed());
  release.signal.Close();
  EXPECT_TRUE(set->timeline->WaitFor("ws.Disconnected"));
  EXPECT_EQ(TeardownOf(*set->timeline), kTeardown);
  EXPECT_EQ(closes_.load(), 1);
}

INSTANTIATE_TEST_SUITE_P(Ends, CallStartHeldDisconnect, ::testing::ValuesIn(kLoopEnds),
                         [](const auto& info) { return info.param.name; });

// SIPp calls a room, plays the A-law capture, then sends no more RTP: the relay's silence
// watch (one second here) ends the run loop, which closes the call: one BYE of ours, answered,
// the record finished with the loop's reason, nothing of the call left.
TEST(CallStartLoopEnd, CallerThatStopsItsAudioIsHungUp) {
  RigOptions options{.script = {{"rooms", nlohmann::json::array({Room("1234567", "ev-1")})}}};
  options.call_timings.Relay.audioLossPeriod = 500ms;
  options.configure = [](config::Config& c) { c.SIP.MediaSilenceTimeoutSec = 1; };
  const double online = CallRig::CallsOnline(), ports = CallRig::PortsUsed();
  CallRig rig(options);
  testutil::TempDir dir{"sipp-silent"};
  const std::string log = dir.File("sipp");
  auto sipp = testproc::Process::Start(
      {"sipp", "127.0.0.1:" + std::to_string(rig.SipPort()), "-sf",
       testutil::SourcePath("test/sipp/call_audio_then_silent_uac.xml"), "-s", "1234567", "-i", "127.0.0.1", "-p",
       std::to_string(testproc::FreeSipPort()), "-mp", std::to_string(testproc::FreeUdpPort()), "-m", "1",
       "-nostdin", "-timeout", "60s", "-timeout_error", "-trace_msg", "-message_file", log + ".msg", "-trace_err",
       "-error_file", log + ".err"},
      {.log = log + ".out"});
  ASSERT_NE(sipp, nullptr);
  ASSERT_EQ(sipp->Wait(), 0) << testutil::ReadFile(log + ".err") << testutil::ReadFile(log + ".out");

  const auto byes = ByesIn(testutil::ReadFile(log + ".msg"));
  ASSERT_EQ(byes.size(), 1u);
  EXPECT_EQ(byes.begin()->second.size(), 1u) << "one BYE from us";
  ASSERT_TRUE(CallRig::WaitFor([&] { return rig.Db().GetFinishedCallsList().size() == 1; }));
  const auto record = rig.Db().GetFinishedCallsList().front();
  EXPECT_EQ(record.Status, "FINISHED: no audio packets incoming");
  EXPECT_TRUE(rig.Log().Contains("stopped: no audio packets incoming"));
  EXPECT_EQ(rig.Manager().GetCall(record.ID), nullptr);
  EXPECT_TRUE(rig.Db().GetActiveCallsList().empty());
  EXPECT_TRUE(CallRig::WaitFor([&] { return CallRig::CallsOnline() == online && CallRig::PortsUsed() == ports; }));
}

}  // namespace
}  // namespace callctl
