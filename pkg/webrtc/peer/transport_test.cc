#include "pkg/webrtc/peer/transport.h"

#include <gtest/gtest.h>

#include "pkg/webrtc/peer/rtcp_feedback.h"
#include "pkg/webrtc/peer/transport_test_util.h"
#include "test/fakes/platform/answerer.h"
#include "test/tools/process/loopback_only.h"

namespace webrtc::peer {
namespace {

using namespace std::chrono_literals;
using fakes::platform::MuLawDecode;
using fakes::platform::Power;
using namespace transport_testing;

TEST_F(TransportTest, OfferCarriesOneBundledTransportWithOurFingerprint) {
  auto t = Make();
  ASSERT_TRUE(t);
  const std::string sdp = WriteOffer(t->Local(), Sections(), "peer-test", 7);
  EXPECT_NE(sdp.find("a=group:BUNDLE 0 1 2 3 4 5 6\r\n"), std::string::npos) << sdp;
  EXPECT_NE(sdp.find("a=fingerprint:sha-256 " + DtlsIdentity::Shared().fingerprint + "\r\n"), std::string::npos);
  EXPECT_EQ(DtlsIdentity::Shared().fingerprint.size(), 32u * 3 - 1);
  EXPECT_NE(sdp.find("a=setup:actpass\r\n"), std::string::npos);
  EXPECT_NE(sdp.find("a=ice-ufrag:" + t->Local().ufrag + "\r\n"), std::string::npos);
  EXPECT_EQ(sdp.find("a=candidate"), std::string::npos);
  EXPECT_NE(sdp.find("m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"), std::string::npos);
  EXPECT_NE(sdp.find("a=ssrc:" + std::to_string(kAudioSsrc) + " cname:peer-test\r\n"), std::string::npos);
  // What we read of an answer in that form.
  auto read = ReadAnswer(sdp);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->transport.ufrag, t->Local().ufrag);
  EXPECT_EQ(read->transport.fingerprint, DtlsIdentity::Shared().fingerprint);
  ASSERT_EQ(read->sections.size(), 7u);
  EXPECT_EQ(read->sections[1].mid, "1");
  EXPECT_EQ(read->sections[1].ssrcs, std::vector<uint32_t>{kAudioSsrc});
  EXPECT_EQ(read->sections[3].encoding_names.at(98), "VP9");
  EXPECT_EQ(read->sections[6].kind, "application");
  EXPECT_FALSE(ReadAnswer("v=0\r\ns=-\r\n"));
  t->Stop();
}

// Against the fake platform's webrtcbin: ICE, DTLS-SRTP, our packets arrive on mid "1" as we
// sent them, its 1000 Hz tone of mid "0" reaches us as mu-law we can hear, its video beside it.
TEST_F(TransportTest, AudioBothWaysWithTheWebrtcbinAnswerer) {
  fakes::platform::Answerer answerer;
  auto t = Make();
  ASSERT_TRUE(t);
  ASSERT_TRUE(Connect(answerer, *t)) << recorder_.failure << "\n" << answerer.AnswerSDP();
  EXPECT_TRUE(recorder_.ice);
  EXPECT_TRUE(t->Secure());
  // The answerer's side of DTLS may finish a little after ours: write until it hears us.
  int i = 0;
  for (; i < 500 && answerer.Received("1").empty(); ++i) {
    ASSERT_TRUE(t->SendRtp(MidOnePacket(i, 500)));
    answerer.WaitReceived("1", 1, 10ms);
  }
  ASSERT_FALSE(answerer.Received("1").empty());
  // Then 200 more, which arrive as sent, in order, after those of the warm-up.
  std::vector<std::vector<uint8_t>> sent;
  for (int k = 0; k < 200; ++k, ++i) {
    sent.push_back(MidOnePacket(i, 500));
    ASSERT_TRUE(t->SendRtp(sent.back()));
  }
  const uint16_t last = fakes::platform::SequenceOf(sent.back());
  for (int w = 0; w < 3000 && answerer.CountReceived("1").last_sequence != last; ++w)
    answerer.WaitReceived("1", answerer.CountReceived("1").packets + 1, 10ms);
  const auto got = answerer.Received("1");
  const auto first = std::find(got.begin(), got.end(), sent.front());
  ASSERT_NE(first, got.end());
  ASSERT_GE(size_t(got.end() - first), sent.size());
  for (size_t k = 0; k < sent.size(); ++k) ASSERT_EQ(first[k], sent[k]) << k;

  // Its tone (PCMU) and its test video (VP8, mid "5") come in on the one transport.
  auto count = [&](int pt) {
    return std::count_if(recorder_.rtp.begin(), recorder_.rtp.end(), [&](const auto& p) { return (p[1] & 0x7F) == pt; });
  };
  ASSERT_TRUE(recorder_.Wait([&] { return count(0) >= 100 && count(96) > 0; }));
  std::vector<int16_t> samples;
  {
    std::lock_guard lock(recorder_.mu);
    for (const auto& p : recorder_.rtp)
      if ((p[1] & 0x7F) == 0)
        for (size_t k = 12; k < p.size(); ++k) samples.push_back(MuLawDecode(p[k]));
  }
  EXPECT_GT(Power(samples, 1000, 8000), 10 * Power(samples, 500, 8000));
  t->Stop();
  EXPECT_TRUE(recorder_.failure.empty()) << recorder_.failure;
}

// Picture-loss requests both ways through the transport's SRTCP, read and built with the peer's
// RTCP feedback pieces: the fake platform's request for our video of mid "3" reaches us as a
// key-frame request for that stream's SSRC, ours for its video of mid "5" reaches its sender.
TEST_F(TransportTest, PictureLossRequestsBothWaysWithTheWebrtcbinAnswerer) {
  fakes::platform::Answerer answerer;
  auto t = Make();
  ASSERT_TRUE(t);
  ASSERT_TRUE(Connect(answerer, *t)) << recorder_.failure;
  constexpr uint32_t kVideoSsrc = 0x3333'3333;  // mid "3" of the offer
  auto video = [&](int i) {
    auto p = fakes::platform::VideoPacket(i);
    for (int k = 0; k < 4; ++k) p[8 + k] = static_cast<uint8_t>(kVideoSsrc >> (24 - 8 * k));
    return p;
  };
  int i = 0;
  for (; i < 500 && answerer.Received("3").empty(); ++i) {
    ASSERT_TRUE(t->SendRtp(video(i)));
    answerer.WaitReceived("3", 1, 10ms);
  }
  ASSERT_FALSE(answerer.Received("3").empty());
  auto asked_for = [&](uint32_t ssrc) {
    for (const auto& datagram : recorder_.rtcp) {
      auto feedback = ParseFeedback(datagram);
      if (!feedback) continue;
      for (const auto& k : feedback->key_frames)
        if (k.media_ssrc == ssrc && !k.full_intra) return true;
    }
    return false;
  };
  ASSERT_TRUE(answerer.SendPLI("3"));
  EXPECT_TRUE(recorder_.Wait([&] { return asked_for(kVideoSsrc); }));

  // Its video's SSRC, from what it sends us.
  uint32_t its_video = 0;
  ASSERT_TRUE(recorder_.Wait([&] {
    for (const auto& p : recorder_.rtp)
      if ((p[1] & 0x7F) == 96) its_video = fakes::platform::SSRCOf(p);
    return its_video != 0;
  }));
  std::array<uint8_t, 256> buffer{};
  RtcpCompound compound(buffer);
  ASSERT_TRUE(compound.AddReceiverReport({0x1111'1111, {}, {}}));
  ASSERT_TRUE(compound.AddCName(0x1111'1111, "peer-test"));
  ASSERT_TRUE(compound.AddPictureLoss(0x1111'1111, its_video));
  ASSERT_TRUE(t->SendRtcp(compound.Bytes()));
  EXPECT_TRUE(answerer.WaitPLIs("5", 1));
  t->Stop();
}

// The far end's certificate must be the one its description names: another fingerprint fails
// the connection with the cause logged, and nothing is sent.
TEST_F(TransportTest, ARemoteCertificateOtherThanTheAnswersFailsTheConnection) {
  fakes::platform::Answerer answerer;
  auto t = Make();
  ASSERT_TRUE(t);
  Answer answer = AnswerOf(answerer, *t);
  ASSERT_FALSE(answer.transport.fingerprint.empty());
  std::string& fp = answer.transport.fingerprint;
  fp[0] = fp[0] == 'A' ? 'B' : 'A';
  ASSERT_TRUE(t->Start(answer.transport));
  ASSERT_TRUE(recorder_.Wait([&] { return !recorder_.failure.empty(); }));
  EXPECT_NE(recorder_.failure.find("the remote certificate's fingerprint"), std::string::npos) << recorder_.failure;
  EXPECT_FALSE(recorder_.secure);
  EXPECT_FALSE(t->Secure());
  ASSERT_TRUE(t->SendRtp(MidOnePacket(0, 500)));  // dropped: never keyed
  bool logged = false;
  for (const auto& line : log_.All())
    logged |= line.value("level", "") == "[ERROR]" &&
              line.value("msg", "").starts_with("WebRTC transport failed: DTLS: the remote certificate's fingerprint");
  EXPECT_TRUE(logged);
  t->Stop();
  EXPECT_TRUE(answerer.Received("1").empty());
}

// On a host whose only interface is loopback, ICE offers 127.0.0.1, says so, and connects to
// the platform's media beside it without being told any address. The test runs itself again
// in a network namespace of its own, which has loopback alone.
TEST_F(TransportTest, IceConnectsOnAHostWithOnlyLoopback) {
  if (testproc::RanAgainWithOnlyLoopback()) return;
  ASSERT_FALSE(HasNetworkBesideLoopback());
  auto built = Transport::New(log_.Logger(), {}, &recorder_);
  ASSERT_TRUE(built) << built.error().Text();
  auto& t = *built;
  fakes::platform::Answerer answerer;
  ASSERT_TRUE(Connect(answerer, *t)) << recorder_.failure;
  const auto messages = log_.Messages("");
  EXPECT_NE(std::find(messages.begin(), messages.end(), "no network interface but loopback: ICE offers 127.0.0.1"),
            messages.end());
  for (int i = 0; i < 500 && answerer.Received("1").empty(); ++i) {
    ASSERT_TRUE(t->SendRtp(MidOnePacket(i, 500)));
    answerer.WaitReceived("1", 1, 10ms);
  }
  EXPECT_FALSE(answerer.Received("1").empty());
  t->Stop();
}

// The platform's ICE server URLs as the agent takes them.
TEST(IceServersTest, UrlsBecomeResolvedServers) {
  grpcclients::testing::LogCapture log;
  using Kind = IceServer::Kind;
  struct Case {
    std::string url;
    bool kept;
    Kind kind;
    std::string address;
    uint16_t port;
  };
  for (const Case& c : std::vector<Case>{
           {"stun:127.0.0.1:19302", true, Kind::kStun, "127.0.0.1", 19302},
           {"stun:127.0.0.2", true, Kind::kStun, "127.0.0.2", 3478},
           {"turn:127.0.0.1:3479", true, Kind::kTurnUdp, "127.0.0.1", 3479},
           {"turn:127.0.0.1?transport=udp", true, Kind::kTurnUdp, "127.0.0.1", 3478},
           {"turn:127.0.0.1:443?transport=tcp", true, Kind::kTurnTcp, "127.0.0.1", 443},
           {"turns:127.0.0.1", true, Kind::kTurnTls, "127.0.0.1", 5349},
           {"turn:[::1]:3480", true, Kind::kTurnUdp, "::1", 3480},
           {"turn:localhost:3478", true, Kind::kTurnUdp, "", 3478},  // resolved: either loopback
           {"http://127.0.0.1", false, {}, "", 0},
           {"turn:[::1", false, {}, "", 0},
           {"turn:", false, {}, "", 0},
           {"stun:no-such-host.invalid", false, {}, "", 0},
       }) {
    SCOPED_TRACE(c.url);
    const auto servers = IceServersOf({c.url}, "user", "secret", log.Logger());
    ASSERT_EQ(servers.size(), c.kept ? 1u : 0u);
    if (!c.kept) continue;
    EXPECT_EQ(servers[0].kind, c.kind);
    if (!c.address.empty()) EXPECT_EQ(servers[0].address, c.address);
    EXPECT_TRUE(servers[0].address == "127.0.0.1" || servers[0].address == "::1" || servers[0].address == "127.0.0.2");
    EXPECT_EQ(servers[0].port, c.port);
    // Only TURN takes the credentials.
    EXPECT_EQ(servers[0].user, c.kind == Kind::kStun ? "" : "user");
    EXPECT_EQ(servers[0].credential, c.kind == Kind::kStun ? "" : "secret");
  }
}

}  // namespace
}  // namespace webrtc::peer
