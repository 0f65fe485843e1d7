// The peer's RTCP feedback through its own transport, against the far ends it meets: the
// key-frame requests it builds and parses with the fake platform's webrtcbin, the NACKs of
// aiortc answered from the send history.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>

#include "pkg/webrtc/peer/rtcp_feedback.h"
#include "pkg/webrtc/peer/transport_test_util.h"
#include "test/fakes/platform/aiortc_answerer.h"
#include "test/fakes/platform/answerer.h"

namespace webrtc::peer {
namespace {

using namespace transport_testing;

constexpr std::uint32_t kOurVideoSsrc = 0x3333'3333;  // mid "3" of Sections()

// A VP8 packet of our main video: a key frame's first bytes.
std::vector<std::uint8_t> VideoPacket(std::uint16_t seq) {
  return {0x80, 0x80 | 96, static_cast<std::uint8_t>(seq >> 8), static_cast<std::uint8_t>(seq),
          0, 0, 0, static_cast<std::uint8_t>(seq), 0x33, 0x33, 0x33, 0x33,
          0x10, 0x00, 0x9d, 0x01, 0x2a, 0x10, 0x00, 0x10, 0x00};
}

std::uint16_t SequenceOf(std::span<const std::uint8_t> p) { return static_cast<std::uint16_t>(p[2] << 8 | p[3]); }

// With the recorder's lock held: the SSRC of the far end's VP8 video (its answer need not name
// it), 0 before its first packet.
std::uint32_t VideoSsrcLocked(const Recorder& r) {
  for (const auto& p : r.rtp) {
    if (p.size() >= 12 && (p[1] & 0x7f) == 96) {
      return std::uint32_t{p[8]} << 24 | std::uint32_t{p[9]} << 16 | std::uint32_t{p[10]} << 8 | p[11];
    }
  }
  return 0;
}

// With the recorder's lock held: everything the far end's RTCP asked, each datagram parsed as
// the peer parses it; `errors` gets the ones that did not parse.
ReceivedFeedback FeedbackLocked(const Recorder& r, std::vector<std::string>* errors = nullptr) {
  ReceivedFeedback all;
  for (const auto& datagram : r.rtcp) {
    auto parsed = ParseFeedback(datagram);
    if (!parsed) {
      if (errors) errors->push_back(parsed.error().Text());
      continue;
    }
    all.key_frames.insert(all.key_frames.end(), parsed->key_frames.begin(), parsed->key_frames.end());
    all.nacks.insert(all.nacks.end(), parsed->nacks.begin(), parsed->nacks.end());
  }
  return all;
}

using RtcpFeedbackPeerTest = TransportTest;

// Against the fake platform's webrtcbin: the PLI and the FIR we build for its video reach its
// sender as key-frame requests beside our receiver report, and the PLI it sends for our video
// is read as a request for that stream.
TEST_F(RtcpFeedbackPeerTest, KeyFrameRequestsBothWaysWithWebrtcbin) {
  fakes::platform::Answerer answerer;
  auto t = Make();
  ASSERT_TRUE(t);
  ASSERT_TRUE(t->Start(AnswerOf(answerer, *t).transport));
  ASSERT_TRUE(recorder_.Wait([&] { return VideoSsrcLocked(recorder_) != 0 || !recorder_.failure.empty(); }));
  ASSERT_TRUE(recorder_.failure.empty()) << recorder_.failure;
  std::uint32_t their_video;
  {
    std::lock_guard lock(recorder_.mu);
    their_video = VideoSsrcLocked(recorder_);
  }

  // Ours to them: RR + CNAME + PLI, or RR + CNAME + FIR; each asks its sender once.
  ReceiveStatistics stats(their_video, 90000);
  rtcp::ReceiverReport report{kAudioSsrc, {}, {}};
  std::array<std::uint8_t, 256> buffer{};
  const auto send = [&](bool full_intra, std::uint8_t sequence) {
    RtcpCompound compound(buffer);
    report.Reports.clear();
    report.Reports.push_back(stats.Report(std::chrono::steady_clock::now()));
    ASSERT_TRUE(compound.AddReceiverReport(report));
    ASSERT_TRUE(compound.AddCName(kAudioSsrc, "peer-test"));
    ASSERT_TRUE(full_intra ? compound.AddFullIntra(kAudioSsrc, their_video, sequence)
                           : compound.AddPictureLoss(kAudioSsrc, their_video));
    ASSERT_TRUE(t->SendRtcp(compound.Bytes()));
  };
  // DTLS on the answerer's side may finish a little after ours: ask until it hears us.
  for (int i = 0; i < 100 && answerer.PLIsReceived("5") == 0; ++i) {
    send(false, 0);
    answerer.WaitPLIs("5", 1, 100ms);
  }
  ASSERT_GE(answerer.PLIsReceived("5"), 1);
  const int after_pli = answerer.PLIsReceived("5");
  send(true, 1);
  EXPECT_TRUE(answerer.WaitPLIs("5", after_pli + 1));
  EXPECT_TRUE(answerer.WaitFeedback(206, 4));  // the FIR as webrtcbin's session read it

  // Theirs to us: our video flowing on mid "3", then its PLI for it.
  for (std::uint16_t seq = 0; seq < 50 && answerer.Received("3").empty(); ++seq) {
    ASSERT_TRUE(t->SendRtp(VideoPacket(seq)));
    answerer.WaitReceived("3", 1, 20ms);
  }
  ASSERT_FALSE(answerer.Received("3").empty());
  ASSERT_TRUE(answerer.SendPLI("3"));
  ASSERT_TRUE(recorder_.Wait([&] {
    const auto asked = FeedbackLocked(recorder_).key_frames;
    return std::any_of(asked.begin(), asked.end(),
                       [](const KeyFrameRequest& r) { return r.media_ssrc == kOurVideoSsrc && !r.full_intra; });
  }));
  std::vector<std::string> errors;
  {
    std::lock_guard lock(recorder_.mu);
    FeedbackLocked(recorder_, &errors);
  }
  EXPECT_TRUE(errors.empty()) << errors.front();  // its RTCP all decoded
  t->Stop();
}

// aiortc asks with NACKs for the packets of our video it missed: the send history answers with
// exactly those, as they were first sent.
TEST_F(RtcpFeedbackPeerTest, AiortcsNacksAreAnsweredFromTheSendHistory) {
  fakes::platform::AiortcAnswerer aiortc;
  ASSERT_TRUE(aiortc.Started());
  auto t = Make();
  ASSERT_TRUE(t);
  ASSERT_TRUE(t->Start(AnswerOf(aiortc, *t).transport));
  ASSERT_TRUE(recorder_.Wait([&] { return recorder_.secure || !recorder_.failure.empty(); }));
  ASSERT_TRUE(recorder_.failure.empty()) << recorder_.failure;
  ASSERT_TRUE(aiortc.WaitLine("connected"));

  // 65530 to 65545 across the wraparound, all kept, 65534 and 0 lost on the way.
  SendHistory history(kOurVideoSsrc);
  for (int i = 0; i < 16; ++i) {
    const auto seq = static_cast<std::uint16_t>(65530 + i);
    const auto packet = VideoPacket(seq);
    history.Add(packet);
    if (seq != 65534 && seq != 0) ASSERT_TRUE(t->SendRtp(packet));
  }
  // The packets the history answers aiortc's NACKs of our video with, each once.
  const auto resends = [&] {
    std::vector<std::uint16_t> seqs;
    for (const auto& nack : FeedbackLocked(recorder_).nacks) {
      if (nack.MediaSSRC != kOurVideoSsrc) continue;
      history.Resend(nack.Nacks, [&](std::span<const std::uint8_t> p) {
        EXPECT_EQ(std::vector<std::uint8_t>(p.begin(), p.end()), VideoPacket(SequenceOf(p)));
        seqs.push_back(SequenceOf(p));
      });
    }
    std::sort(seqs.begin(), seqs.end());
    seqs.erase(std::unique(seqs.begin(), seqs.end()), seqs.end());
    return seqs;
  };
  ASSERT_TRUE(recorder_.Wait([&] { return resends().size() == 2; }));
  std::vector<rtcp::TransportLayerNack> nacks;
  {
    std::lock_guard lock(recorder_.mu);
    EXPECT_EQ(resends(), (std::vector<std::uint16_t>{0, 65534}));
    nacks = FeedbackLocked(recorder_).nacks;
  }
  for (const auto& nack : nacks) {
    history.Resend(nack.Nacks, [&](std::span<const std::uint8_t> p) { EXPECT_TRUE(t->SendRtp(p)); });
  }
  t->Stop();
}

}  // namespace
}  // namespace webrtc::peer
