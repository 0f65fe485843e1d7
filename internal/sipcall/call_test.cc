// The call object's SDP steps on text fixtures, the call's ports on tiny ranges, and the
// caller and called party names of a dialog.

#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "internal/metrics/metrics.h"
#include "internal/sdpnegotiator/template.h"
#include "internal/services/database/localstorage/test_storage.h"
#include "internal/sipcall/call.h"
#include "internal/sipcall/call_key.h"
#include "pkg/config/sidetables/side_tables.h"
#include "pkg/flatsdp/reader.h"
#include "pkg/flatsdp/writer.h"
#include "pkg/grpcclients/clients.h"
#include "pkg/sipstack/sip/parser/message_parser.h"
#include "test/callctl/sdp_offers.h"
#include "test/fakes/platform/fake_platform.h"
#include "test/callctl/recording_services.h"
#include "test/tools/process/process.h"
#include "test/util/files.h"
#include "tools/pkg/portgetter/free_port_getter.h"

namespace sipcall {
namespace {

namespace sip = sipstack::sip;

// Returns null both when the text does not parse and when it parses to something other than a
// request, such as a response. Callers that dereference the result at once therefore depend on
// well-formed text.
sip::RequestPtr ParseRequest(const std::string& text) {
  sipstack::sip::parser::PacketParser parser;
  auto message = parser.ParseMessage(text);
  return message ? std::dynamic_pointer_cast<sip::Request>(*message) : nullptr;
}

// length: the Content-Length line ("" none, else its value; "counted" the body's size).
std::string InviteText(const std::string& sdp, const std::string& length = "counted",
                       const std::string& from = "\"Peer\" <sip:peer@127.0.0.1>;tag=p1",
                       const std::string& uri = "sip:1234567@127.0.0.1") {
  // The request line, From and body vary; To, Call-ID and CSeq are fixed. A case that changes
  // `uri` thus leaves the To header at 1234567, which lets a test tell the two apart.
  std::string text = "INVITE " + uri +
                     " SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bK-1\r\nFrom: " + from +
                     "\r\nTo: <sip:1234567@127.0.0.1>\r\nCall-ID: c1@peer\r\nCSeq: 1 INVITE\r\n"
                     "Contact: <sip:peer@127.0.0.1:5070>\r\nMax-Forwards: 70\r\n";
  // Depends on `sdp` alone, so the header is present even in the modes that leave the body out.
  if (!sdp.empty()) text += "Content-Type: application/sdp\r\n";
  // Counts bytes, as Content-Length requires. An empty `sdp` in this mode gives "Content-Length:
  // 0", not a missing line.
  if (length == "counted") text += "Content-Length: " + std::to_string(sdp.size()) + "\r\n";
  else if (!length.empty()) text += "Content-Length: " + length + "\r\n";
  // The body is written only in "counted" mode. With length "" or "0" the SDP passed in never
  // reaches the text, and the parser sees a request that ends at the blank line.
  return text + "\r\n" + (length == "counted" ? sdp : "");
}

// Builds the server side of a dialog without a transport: the request callback returns an empty
// response and sends nothing. `invite` must be non-null and carry a Contact, because the header is
// cloned without a check. The clone keeps the session's contact separate from the header inside
// the request. Null is returned when the session cannot be made.
sipua::session::SessionPtr UasSession(const sip::RequestPtr& invite) {
  auto contact = std::static_pointer_cast<sip::ContactHeader>(invite->Contact()->Clone());
  auto made = sipua::session::Session::NewInviteSession(
      [](auto, auto, auto, int) -> sipua::session::RequestOutcome { return sip::ResponsePtr(); }, sipua::session::kUAS,
      contact, contact, invite, "c1@peer", nullptr, sipua::session::kIncoming);
  return made ? *made : nullptr;
}

using callctl::kAudio;
using callctl::kHead;
using callctl::kVideo;
// Same audio codec, but telephone-event sits on payload type 96, while the tests expect calls to
// use 101. That makes a change of the DTMF payload type visible.
const std::string kAudioOtherDtmf = "m=audio 40004 RTP/AVP 0 96\r\na=rtpmap:0 PCMU/8000\r\n"
                                    "a=rtpmap:96 telephone-event/8000\r\na=fmtp:96 0-15\r\n";
// The attribute belongs to the media section above it, so it has to follow kVideo directly; put
// before it, it would describe another section.
const std::string kVideoSized = kVideo + "a=imageattr:109 recv [x=640,y=360]\r\n";
// Another port, so that the re-INVITE counts as a change (attributes alone do not).
const std::string kVideoOtherSize = "m=video 40012 RTP/AVP 109\r\na=rtpmap:109 H264/90000\r\n"
                                    "a=fmtp:109 profile-level-id=42e01f;packetization-mode=1\r\n"
                                    "a=imageattr:109 recv [x=320,y=180]\r\n";

// Calls run on `io_`, driven by one worker thread, while the test thread starts each step through
// Run() and blocks until it ends. Between steps the test thread can therefore read the call's
// state directly.
class CallSdpStepsTest : public database::localstorage::StorageTest {
 protected:
  // Failed checks here use EXPECT because the fatal ASSERT macros return from the function, which
  // a constructor does not allow. The worker starts last, once the members it may touch are filled
  // in.
  CallSdpStepsTest() {
    db_ = Start();
    negotiator_ = sdpnegotiator::NewSDPNegotiator(*db_, logger::Logger());
    auto payloads = config::InitPayloads(testutil::SourcePath("config/default"));
    EXPECT_TRUE(payloads);
    if (payloads) payloads_ = *payloads;
    auto cfg = std::make_shared<config::Config>();
    // This address should come back in the c= line of the SDP that the call writes; the delayed
    // offer test looks for it there.
    cfg->SIP.HostRemoteAddr = "203.0.113.5";
    cfg_ = cfg;
    worker_ = std::thread([this] { io_.run(); });
  }
  // The guard must go first: while it exists run() does not return and the join would wait
  // forever. Joining is required too, since destroying a joinable std::thread terminates the
  // process.
  ~CallSdpStepsTest() override {
    work_.reset();
    worker_.join();
  }

  // A step of a call, run on the call's home, awaited here.
  template <class T>
  T Run(boost::asio::awaitable<T> step) {
    // get() also rethrows an exception that left the coroutine. Never call this from the worker
    // thread: it would wait for a step that only that same thread can run.
    return boost::asio::co_spawn(io_, std::move(step), boost::asio::use_future).get();
  }

  // A call of the default profile answering `offer` (early) or offering itself (delayed);
  // `template_change` may alter its SDP template first.
  std::shared_ptr<call> Answered(const std::string& offer, GRPCControllers grpc = {},
                                 const std::function<void(flatsdp::Session&)>& template_change = {}) {
    // An empty `offer` gives an INVITE without a body, and the same emptiness later selects the
    // delayed-offer handler.
    auto invite = ParseRequest(InviteText(offer));
    auto session = UasSession(invite);
    auto ports = std::make_shared<CallPorts>();
    // Fixed numbers, with no socket bound here and no port manager involved. They are all
    // distinct, so a port found in the SDP shows which field it came from: 20000 is audio, 20006
    // is BFCP.
    ports->ports = {.AudioSIPIncomePort = 20000, .AudioSIPRTCPIncomePort = 20001, .VideoSIPIncomePort = 20002,
                    .VideoSIPRTCPIncomePort = 20003, .VideoSIPTranslatorPort = 21000, .VideoTranscoderPort = 21001,
                    .VideoLocalPort = 21002, .ContentSIPIncomePort = 20004, .ContentSIPRTCPTraffic = 20005,
                    .ContentTranscoderFromKAMUPort = 21003, .ContentTranscoderFromSIPPort = 21004,
                    .BfcpIncomePort = 20006};
    CallArgs args;
    args.id = "id-1";
    args.call_key = "c1_tag";
    args.direction = "Incoming";
    // 1920 is the session bandwidth that shows up as b=AS:1920 when `template_change` leaves the
    // template alone.
    args.sdp_template = sdpnegotiator::MakeSdpTemplate(payloads_, 1920, {"opus", "g711u"}, {"h264"}, {"h264"});
    // Has to run before NewCall, which takes the arguments by move.
    if (template_change) template_change(args.sdp_template);
    args.grpc = grpc;
    args.ports = ports;
    args.session = session;
    args.cfg = cfg_;
    // A plain pointer: the fixture keeps ownership, so the call must not outlive the fixture.
    args.negotiator = negotiator_.get();
    // Replaced on each use of Answered(), so a test with several calls has to read `record_`
    // before it answers the next one.
    record_ = std::make_shared<LiveRecord>(database::datatypes::Call{});
    args.record = record_;
    args.services = std::make_shared<const CallServiceFactories>(services_.Factories());
    args.executor = io_.get_executor();
    auto c = NewCall(std::move(args));
    // The handler takes the request by reference, which is fine because Run() blocks until the
    // step is over and `invite` is still alive.
    auto done = Run(offer.empty() ? c->HandleDelayedOffer(*invite) : c->HandleEarlyOffer(*invite));
    EXPECT_TRUE(done) << (done ? "" : done.error().Text());
    return c;
  }

  boost::asio::io_context io_;
  // Keeps run() from returning while no step is pending. It needs the executor of `io_`, hence its
  // place after it.
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_{io_.get_executor()};
  std::thread worker_;
  callctl::RecordingServices services_;
  std::unique_ptr<database::localstorage::Service> db_;
  // Created from `*db_` and declared after it, so it is destroyed before the storage.
  std::unique_ptr<sdpnegotiator::SDPNegotiator> negotiator_;
  config::Payloads payloads_;
  std::shared_ptr<const config::Config> cfg_;
  LiveRecordPtr record_;  // the record of the last call answered
};

TEST_F(CallSdpStepsTest, ReInvites) {
  struct Case {
    std::string name;
    std::string first;     // the INVITE's offer
    std::string reinvite;  // the re-INVITE's body
    std::string length;    // its Content-Length
    int local_same;  // 1: the local SDP unchanged, 0: changed, -1: either
    bool video_after;
    std::string imageattr_after;
  };
  // The "no Content-Length" row hands over an SDP that InviteText leaves out, so it expects the
  // same result as a re-INVITE without a body. In "video offered to an audio-only call" the local
  // SDP changes, yet no video format is set. The two size rows show that the first size wins: a
  // call without one takes 320x180 from the re-INVITE, a call that began with 640x360 keeps it.
  const std::vector<Case> cases = {
      {"no body", kHead + kAudio, "", "", 1, false, ""},
      {"Content-Length 0", kHead + kAudio, "", "0", 1, false, ""},
      {"no Content-Length", kHead + kAudio, kHead + kAudioOtherDtmf, "", 1, false, ""},
      {"equal SDP", kHead + kAudio, kHead + kAudio, "counted", 1, false, ""},
      {"video offered to an audio-only call", kHead + kAudio, kHead + kAudio + kVideo, "counted", 0, false, ""},
      {"video with a size of its own", kHead + kAudio + kVideo, kHead + kAudio + kVideoOtherSize, "counted", -1,
       true, "320x180"},
      {"imageattr kept", kHead + kAudio + kVideoSized, kHead + kAudio + kVideoOtherSize, "counted", -1, true,
       "640x360"},
      {"telephone-event PT unchanged", kHead + kAudio, kHead + kAudioOtherDtmf, "counted", -1, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto call = Answered(c.first);
    const std::string local = call->LocalSdpText();
    ASSERT_FALSE(local.empty());
    // The starting value, checked so that the same comparison at the end of the loop proves it was
    // kept and not merely reached.
    EXPECT_EQ(call->DtmfPayloadType(), 101);
    // A renegotiation reaches the relay, which start-up builds.
    ASSERT_TRUE(call->initComponents());
    auto reinvite = ParseRequest(InviteText(c.reinvite, c.length));
    ASSERT_NE(reinvite, nullptr);
    auto answer = Run(call->HandleReInvite(*reinvite));
    ASSERT_TRUE(answer) << answer.error().Text();
    auto text = flatsdp::Write(*answer);
    ASSERT_TRUE(text);
    // Text equality is compared with the expected flag, so 1 demands identical SDP and 0 demands a
    // difference; -1 skips the check.
    if (c.local_same >= 0) EXPECT_EQ(*text == local, c.local_same == 1) << *text;
    // The returned answer and the local SDP stored in the call must be the same text; otherwise
    // the peer would be told something other than what the call works with.
    EXPECT_EQ(*text, call->LocalSdpText());
    const auto& video = call->GetCallMediaFormats()->VideoFormat;
    EXPECT_EQ(video.has_value(), c.video_after);
    if (video) EXPECT_EQ(video->Imageattr, c.imageattr_after);
    EXPECT_EQ(call->DtmfPayloadType(), 101) << "a re-INVITE never changes it";
  }
}

// One body is not SDP at all, the other is a session head with no media section. Both must end as
// kSdp errors with the same prefix, so a caller can treat them alike.
TEST_F(CallSdpStepsTest, FailuresAreSdpFailures) {
  auto call = Answered(kHead + kAudio);
  for (const std::string& body : {std::string("this is no SDP"), kHead}) {
    SCOPED_TRACE(body);
    // The temporary request lives until the end of the full expression, and Run() returns only
    // after the coroutine has finished with it.
    auto answer = Run(call->HandleReInvite(*ParseRequest(InviteText(body))));
    ASSERT_FALSE(answer);
    EXPECT_TRUE(answer.error().Is(CallError::kSdp)) << answer.error().Text();
    EXPECT_TRUE(answer.error().Text().starts_with("handle incoming re-Invite: ")) << answer.error().Text();
  }
  // A missing body is an error on the BFCP path, whereas the plain HandleReInvite answers it with
  // the unchanged local SDP.
  auto bfcp = Run(call->HandleReInviteBfcp(*ParseRequest(InviteText("", "0"))));
  ASSERT_FALSE(bfcp);
  EXPECT_EQ(bfcp.error().Text(), "handle incoming bfcp re-Invite: remote SDP is empty");
}

// Follows a call that has to make the offer itself: its own SDP first, no remote SDP until the ACK
// brings one, then the decision on BFCP.
TEST_F(CallSdpStepsTest, DelayedOfferAndOwnBfcpReInvite) {
  auto call = Answered("");
  const std::string offer = call->LocalSdpText();
  // The trailing space makes the match cover the whole user name of the o= line and not just its
  // beginning.
  EXPECT_NE(offer.find("o=kamu "), std::string::npos) << offer;
  EXPECT_NE(offer.find("c=IN IP4 203.0.113.5"), std::string::npos);
  EXPECT_NE(offer.find("m=audio 20000 "), std::string::npos);
  EXPECT_FALSE(call->GetCallSDP()->RemoteSDP);
  // The text is still an INVITE; it serves here as the carrier of the answer SDP that the ACK
  // handler reads.
  auto ack = ParseRequest(InviteText(kHead + kAudio + kVideo));
  ASSERT_TRUE(Run(call->HandleDelayedOfferAck(*ack)));
  EXPECT_TRUE(call->GetCallSDP()->RemoteSDP);
  // Audio and video without BFCP, a template with BFCP: the call adds it itself.
  EXPECT_TRUE(call->IsNeededBfcp());
  const std::string own = Run(call->CreateReInviteSdp());
  EXPECT_NE(own.find("m=application 20006 UDP/BFCP"), std::string::npos) << own;
  // Same template, BFCP included, but without video in the offer the call does not ask for it.
  EXPECT_FALSE(Answered(kHead + kAudio)->IsNeededBfcp()) << "audio only";
}

// On confirmation the record takes the local SDP's first session bandwidth (64 kbit/s when it
// has none). A negotiated local SDP always has one: with none in the template nor in the offer
// the negotiator writes its 384 kbit/s default, and that is what the record shows.
TEST_F(CallSdpStepsTest, RecordBandwidthOfTheConfirmedCall) {
  fakes::platform::FakePlatform platform(nlohmann::json::object());
  config::Config cfg;
  // The client is pointed at the fake's own port, so the confirmation step talks to this process.
  cfg.ApiGrpcClient.GwAddress = {"127.0.0.1:" + std::to_string(platform.GrpcPort())};
  cfg.ApiGrpcClient.GwGRPCTimeout = 5000;
  auto api = grpcclients::NewCapiGrpcClient(cfg, logger::Logger());
  ASSERT_TRUE(api);
  struct Case {
    std::string name;
    bool session_bandwidth;  // in the template
    int64_t recorded;
  };
  for (const auto& c : std::vector<Case>{{"the profile's session bandwidth", true, 1920},
                                         {"none in the template nor in the offer", false, 384}}) {
    SCOPED_TRACE(c.name);
    // The call receives a raw pointer to the client. `api` is declared outside the loop and so
    // outlives each call made in it.
    auto call = Answered(kHead + kAudio, {.APIClientController = api->get()}, [&](flatsdp::Session& t) {
      if (!c.session_bandwidth) t.Bandwidth.clear();
    });
    // The line breaks on both sides force a whole-line match, so 384 cannot be satisfied by 3840.
    // Checking the SDP before the record shows which of the two is off when the case fails.
    EXPECT_NE(call->LocalSdpText().find("\r\nb=AS:" + std::to_string(c.recorded) + "\r\n"), std::string::npos)
        << call->LocalSdpText();
    auto done = Run(call->HandleConfirmedIncoming());
    ASSERT_TRUE(done) << done.error().Text();
    EXPECT_EQ(record_->Get().Bandwidth, c.recorded);
  }
}

TEST(CallPortsTest, TinyRanges) {
  // Free runs found now, above the ephemeral ports and the rigs' ranges: eight public ports
  // (four blocks) and six local ones.
  auto free_run = [](int from, int count) {
    // Steps by two to keep the parity of `from`, so an even start gives even RTP ports with the
    // odd RTCP port next to them. Stopping at 65500 keeps `p + i` below 65536. The result 0 means
    // that no run was found.
    for (int p = from; p < 65500; p += 2) {
      bool all = true;
      for (int i = 0; i < count && all; ++i) all = portgetter::IsPortFree(p + i);
      if (all) return p;
    }
    return 0;
  };
  // The process id spreads parallel runs over windows of 20 ports: id 4217 gives 17, so the search
  // starts at 61340. Eight public ports, a start at `pub + 10` and six local ones fit in 16, and
  // the two ranges do not overlap.
  const int pub = free_run(61000 + (getpid() % 200) * 20, 8);
  const int loc = free_run(pub + 10, 6);
  ASSERT_GT(pub, 0);
  ASSERT_GT(loc, 0);
  struct Case {
    std::string name;
    int min_public, max_public, min_local, max_local;
    bool audio_only;
    std::string error;  // empty: success
    int held;
  };
  const auto range = [](int a, int b) { return fmt::format("no free udp port in range {} to {}", a, b); };
  // Public ports go in pairs. With `pub` to `pub + 2` audio takes `pub` and `pub + 1`, and video
  // finds no second pair; the same range is enough for an audio-only call, which also needs no
  // local port. A full call holds 12: three RTP/RTCP pairs, one BFCP port and five local ports.
  // The failing rows hold 0 because ports taken before the failure are given back.
  const std::vector<Case> cases = {
      {"no public port (held by another socket)", pub, pub, loc, loc + 6, false, "failed to get free port to accept audio to/from sip: " + range(pub, pub), 0},
      {"one public block", pub, pub + 2, loc, loc + 6, false, "failed to get free port to accept video to/from sip: " + range(pub, pub + 2), 0},
      {"one local port", pub, pub + 6, loc, loc + 1, false, "failed to get free port for translator: " + range(loc, loc + 1), 0},
      {"audio only", pub, pub + 2, loc, loc, true, "", 2},
      {"full call", pub, pub + 8, loc, loc + 6, false, "", 12},
  };
  testutil::TempDir dir("ports");
  database::localstorage::StorageFiles files{dir.File("s.yaml"), dir.File("u.yaml"), dir.File("c.yaml"),
                                             dir.File("t.yaml")};
  auto db = database::localstorage::Service::New(files, {.admin_initial_password = "Initial-Adm1n", .legacy_password_salt = {}, .clock = {}}, {});
  ASSERT_TRUE(db);
  config::Tenants tenants;
  config::Organizations organizations;
  config::Payloads payloads;
  // Only supplies an executor. It is never run, as preparing and freeing ports are plain calls.
  boost::asio::io_context io;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = std::make_shared<config::Config>();
    cfg->SIP.MinSipUdpPort = c.min_public;
    cfg->SIP.MaxSipUdpPort = c.max_public;
    cfg->SIP.MinLocalUdpPort = c.min_local;
    cfg->SIP.MaxLocalUdpPort = c.max_local;
    auto manager = *NewSipCallsManager(io.get_executor(), cfg, **db, logger::Logger(), "sip:s@127.0.0.1",
                                       "127.0.0.1:5060", "s", std::chrono::seconds(1), nullptr, nullptr, tenants,
                                       organizations, payloads);
    std::optional<testproc::BoundSocket> holder;
    // Only the first case has equal public bounds. The socket is released at the end of the
    // iteration, so the later cases can take `pub` again.
    if (c.max_public == c.min_public) holder.emplace(SOCK_DGRAM, pub, "0.0.0.0");
    auto& gauge = metrics::SipUdpRtpPortsUsed();
    // The gauge is shared by the whole process, so the checks use differences from this reading
    // and not absolute values.
    const double before = gauge.Get();
    auto ports = manager->preparePorts(c.audio_only);
    if (!c.error.empty()) {
      ASSERT_FALSE(ports);
      EXPECT_EQ(ports.error().Text(), c.error);
      // Shows that a failed attempt leaves nothing counted, even when audio or video ports were
      // already taken.
      EXPECT_EQ(gauge.Get(), before);
      continue;
    }
    ASSERT_TRUE(ports) << ports.error().Text();
    EXPECT_EQ(gauge.Get(), before + c.held);
    EXPECT_EQ((*ports)->ports.AudioSIPIncomePort, pub);
    EXPECT_EQ((*ports)->ports.AudioSIPRTCPIncomePort, pub + 1);
    // A port that was not requested stays 0.
    EXPECT_EQ((*ports)->ports.VideoSIPIncomePort, c.audio_only ? 0 : pub + 2);
    manager->freePorts(**ports);
    EXPECT_EQ(gauge.Get(), before);
    // Releasing has to be repeatable: counting the same ports down twice would push the gauge
    // below its starting value.
    manager->freePorts(**ports);
    EXPECT_EQ(gauge.Get(), before) << "a second release gives nothing back";
  }
}

TEST(CallNamesTest, FromAndToOfADialog) {
  struct Case {
    std::string from, uri, name, to, value;  // value: the From as printed
  };
  // The name is the display name if there is one, even an empty quoted one; without it the user
  // part, "alice"; without either, "Гость". The printed value drops empty quotes. The called party
  // comes from the request URI and not from To, as the last row shows with 0000000; a URI without
  // a user gives an empty string, not an error.
  const std::vector<Case> cases = {
      {"\"Alice\" <sip:alice@127.0.0.1>;tag=p1", "sip:1234567@127.0.0.1", "Alice", "1234567",
       "\"Alice\" <sip:alice@127.0.0.1>;tag=p1"},
      {"\"\" <sip:alice@127.0.0.1>;tag=p1", "sip:1234567@127.0.0.1", "", "1234567", "<sip:alice@127.0.0.1>;tag=p1"},
      {"<sip:alice@127.0.0.1>;tag=p1", "sip:127.0.0.1", "alice", "", "<sip:alice@127.0.0.1>;tag=p1"},
      {"<sip:127.0.0.1>;tag=p1", "sip:0000000@127.0.0.1", "Гость", "0000000", "<sip:127.0.0.1>;tag=p1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from + " " + c.uri);
    auto session = UasSession(ParseRequest(InviteText("", "0", c.from, c.uri)));
    ASSERT_NE(session, nullptr);
    auto from = getFromHeader(session.get());
    ASSERT_TRUE(from);
    EXPECT_EQ(from->name, c.name);
    EXPECT_EQ(from->value, c.value);
    auto to = getToHeader(session.get());
    ASSERT_TRUE(to);
    EXPECT_EQ(*to, c.to);
  }
  // A null session must yield an error and no crash, with a different text for each of the two
  // lookups.
  EXPECT_EQ(getFromHeader(nullptr).error().Text(), "bad From field in session request");
  EXPECT_EQ(getToHeader(nullptr).error().Text(), "bad start-line in session request");
}

TEST(CallNamesTest, RoomNumberRuleAndContentKeyFrames) {
  struct Room {
    std::string number;
    bool accepted;
  };
  // The accepted non-empty numbers have seven characters, where a leading + or - counts as one:
  // "+123456" passes, "12345678" does not. An empty number passes too, but a lone sign or a letter
  // in any place here is refused.
  for (const auto& r : std::vector<Room>{{"1234567", true}, {"+123456", true}, {"-123456", true}, {"", true},
                                         {"0000000", true}, {"123456", false}, {"12345678", false},
                                         {"abcdefg", false}, {"+12345a", false}, {"+", false}}) {
    EXPECT_EQ(RoomNumberAccepted(r.number, "0000000"), r.accepted) << r.number;
  }
  // Two video sections, the camera labelled 1 and the slides labelled 2, so a stream id can be
  // matched to either.
  auto slides = flatsdp::Parse(kHead + kAudio + kVideo + "a=label:1\r\n" + kVideo + "a=content:slides\r\na=label:2\r\n");
  auto no_slides = flatsdp::Parse(kHead + kAudio + kVideo);
  ASSERT_TRUE(slides && no_slides);
  struct Info {
    std::string body;
    const std::optional<flatsdp::Session>* remote;
    bool content;
  };
  // The table stores pointers to these, so they must outlive it. `none` stands for a call with no
  // remote SDP yet.
  const std::optional<flatsdp::Session> with(*slides), without(*no_slides), none;
  // With slides present the id has to equal their label, 2. An empty id counts as content when
  // there is no slides section or no remote SDP, while id 1 does not. A body with no stream_id
  // element is never content here, even if slides exist.
  for (const auto& i : std::vector<Info>{{"<stream_id>2</stream_id>", &with, true},
                                         {"<stream_id>1</stream_id>", &with, false},
                                         {"<picture_fast_update/>", &with, false},
                                         {"<stream_id></stream_id>", &without, true},
                                         {"<stream_id></stream_id>", &none, true},
                                         {"<stream_id>1</stream_id>", &without, false}}) {
    EXPECT_EQ(IsContentKeyFrameRequest(i.body, *i.remote), i.content) << i.body;
  }
}

// The Contact label of "sip_total_requests": distinct texts are capped at 1000, the rest
// counted as "other"; a text seen before the cap keeps its own label.
TEST(CallNamesTest, ContactLabelsAreCapped) {
  // Registered before the flood, so it takes one of the 1000 places and must still have its own
  // label afterwards.
  const std::string first = "<sip:first@127.0.0.1>";
  EXPECT_EQ(ContactLabel(first), first);
  int own = 0, other = 0;
  for (int i = 0; i < 1100; ++i) {
    const std::string contact = "<sip:peer" + std::to_string(i) + "@127.0.0.1>";
    (ContactLabel(contact) == contact ? own : other)++;
  }
  // Of 1100 new texts at most 1000 - 1 = 999 find a place, which leaves at least 101 for "other".
  // These are bounds and not exact counts because ContactLabel remembers texts across the process,
  // and labels used earlier take places too.
  EXPECT_LE(own, 999);
  EXPECT_GE(other, 101);
  EXPECT_EQ(ContactLabel("<sip:late@127.0.0.1>"), "other");
  EXPECT_EQ(ContactLabel(first), first);
}

}  // namespace
}  // namespace sipcall
