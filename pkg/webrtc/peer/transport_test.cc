#include "pkg/webrtc/peer/transport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "pkg/grpcclients/log_capture.h"
#include "pkg/webrtc/model/messages.h"
#include "pkg/webrtc/peer/session_description.h"
#include "test/fakes/platform/aiortc_answerer.h"
#include "test/fakes/platform/answerer.h"
#include "test/fakes/platform/media_check.h"

namespace webrtc::peer {
namespace {

using namespace std::chrono_literals;
using fakes::platform::MuLawDecode;
using fakes::platform::Power;
using fakes::platform::ToneAudioPacket;

// What the transport hands up, kept for the test's thread.
class Recorder : public TransportListener {
 public:
  void OnRtp(std::span<uint8_t> packet) override {
    Notify([&] { rtp.emplace_back(packet.begin(), packet.end()); });
  }
  void OnRtcp(std::span<uint8_t> packet) override {
    Notify([&] { rtcp.emplace_back(packet.begin(), packet.end()); });
  }
  void OnIceConnected() override {
    Notify([&] { ice = true; });
  }
  void OnSecure() override {
    Notify([&] { secure = true; });
  }
  void OnFailed(const std::string& reason) override {
    Notify([&] { failure = reason; });
  }
  // Waits for `done` (under the lock) for up to `limit`.
  template <class Pred>
  bool Wait(Pred done, std::chrono::milliseconds limit = 20s) {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, limit, done);
  }
  template <class F>
  void Notify(F f) {
    {
      std::lock_guard lock(mu);
      f();
    }
    changed.notify_all();
  }

  std::mutex mu;
  std::condition_variable changed;
  std::vector<std::vector<uint8_t>> rtp, rtcp;
  bool ice = false, secure = false;
  std::string failure;
};

constexpr uint32_t kAudioSsrc = 0x1234'5678;

// The offer's sections as the peer makes them: mids "0" to "5" (audio received, two audio and
// two video sent, video received) and the data channels'.
std::vector<OfferSection> Sections() {
  const std::vector<SdpCodec> pcmu = {{0, "PCMU", 8000, 0, ""}};
  const std::vector<SdpCodec> video = {{96, "VP8", 90000, 0, ""}, {98, "VP9", 90000, 0, ""}};
  return {{"0", "audio", "recvonly", pcmu},           {"1", "audio", "sendonly", pcmu, kAudioSsrc},
          {"2", "audio", "sendonly", pcmu, 0x2222'2222}, {"3", "video", "sendonly", video, 0x3333'3333},
          {"4", "video", "sendonly", video, 0x4444'4444}, {"5", "video", "recvonly", video},
          {"6", "application", "", {}}};
}

std::string CompressedOffer(const Transport& t) {
  auto offer = model::CompressSessionDescription({"offer", WriteOffer(t.Local(), Sections(), "peer-test", 1)});
  EXPECT_TRUE(offer);
  return offer ? *offer : "";
}

Answer ReadCompressed(const std::string& compressed) {
  auto answer = model::DecompressSessionDescription(compressed);
  EXPECT_TRUE(answer);
  auto read = ReadAnswer(answer ? answer->SDP : "");
  EXPECT_TRUE(read) << (read ? "" : read.error().Text());
  return read ? *read : Answer{};
}

// Our tone packet of mid "1": PCMU, our SSRC.
std::vector<uint8_t> MidOnePacket(int i, double hz) {
  auto p = ToneAudioPacket(i, hz);
  p[1] = static_cast<uint8_t>(p[1] & 0x80);  // PT 0
  for (int k = 0; k < 4; ++k) p[8 + k] = static_cast<uint8_t>(kAudioSsrc >> (24 - 8 * k));
  return p;
}

class TransportTest : public ::testing::Test {
 protected:
  std::unique_ptr<Transport> Make() {
    TransportOptions options;
    options.local_addresses = {"127.0.0.1"};
    auto t = Transport::New(log_.Logger(), options, &recorder_);
    EXPECT_TRUE(t) << (t ? "" : t.error().Text());
    return t ? std::move(*t) : nullptr;
  }
  grpcclients::testing::LogCapture log_;
  Recorder recorder_;
};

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
  auto compressed = answerer.Answer(CompressedOffer(*t));
  ASSERT_TRUE(compressed);
  const Answer answer = ReadCompressed(*compressed);
  ASSERT_TRUE(t->Start(answer.transport));
  ASSERT_TRUE(recorder_.Wait([&] { return recorder_.secure || !recorder_.failure.empty(); })) << answerer.AnswerSDP();
  ASSERT_TRUE(recorder_.failure.empty()) << recorder_.failure;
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

// The far end's certificate must be the one its description names: another fingerprint fails
// the connection with the cause logged, and nothing is sent.
TEST_F(TransportTest, ARemoteCertificateOtherThanTheAnswersFailsTheConnection) {
  fakes::platform::Answerer answerer;
  auto t = Make();
  ASSERT_TRUE(t);
  auto compressed = answerer.Answer(CompressedOffer(*t));
  ASSERT_TRUE(compressed);
  Answer answer = ReadCompressed(*compressed);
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

// The same transport against aiortc, by content: our 500 Hz tone is heard on mid "1".
TEST_F(TransportTest, AudioIsHeardAtAiortc) {
  fakes::platform::AiortcAnswerer aiortc;
  ASSERT_TRUE(aiortc.Started());
  auto t = Make();
  ASSERT_TRUE(t);
  auto compressed = aiortc.Answer(CompressedOffer(*t));
  ASSERT_TRUE(compressed);
  const Answer answer = ReadCompressed(*compressed);
  ASSERT_TRUE(t->Start(answer.transport));
  ASSERT_TRUE(recorder_.Wait([&] { return recorder_.secure || !recorder_.failure.empty(); }));
  ASSERT_TRUE(recorder_.failure.empty()) << recorder_.failure;
  ASSERT_TRUE(aiortc.WaitLine("connected"));
  for (int i = 0; i < 150; ++i) {
    ASSERT_TRUE(t->SendRtp(MidOnePacket(i, 500)));
    std::this_thread::sleep_for(20ms);  // the stream's own pace
  }
  EXPECT_TRUE(aiortc.WaitLine("tone 500")) << [&] {
    std::string all;
    for (const auto& l : aiortc.Lines()) all += l.substr(0, 80) + "\n";
    return all;
  }();
  // Its 1000 Hz tone of mid "0" reaches us.
  EXPECT_TRUE(recorder_.Wait([&] { return !recorder_.rtp.empty(); }));
  t->Stop();
}

}  // namespace
}  // namespace webrtc::peer
