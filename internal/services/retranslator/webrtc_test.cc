// The relay with the real platform connector and WebRTC peer against the fake platform's
// signalling service and answering peer: the endpoint's audio reaches mid "1" as it was sent,
// the platform's 1000 Hz tone reaches the endpoint on one numbering line across an IVR switch
// and a new peer.

#include <gmock/gmock.h>

#include <fstream>

#include "internal/services/retranslator/platform_relay_test_util.h"
#include "test/fakes/platform/aiortc_answerer.h"
#include "test/fakes/platform/media_check.h"
#include "test/util/files.h"
#include "tools/pkg/pubsub/tools/shell_decode.h"

namespace retranslator {
namespace {

using namespace std::chrono_literals;
using testing::Rtp;

class RelayWebRTCTest : public testing::PlatformRelayTest {
 protected:
  // The platform's tone reaches the endpoint at 1000 Hz with the endpoint's payload type, on
  // one numbering line across an IVR switch and a new peer.
  void ToneOnOneLineAcrossASwitchAndANewPeer(service& relay) {
    std::vector<int16_t> samples;
    std::vector<std::vector<std::uint8_t>> line;
    auto take = [&](std::size_t n) {
      for (std::size_t i = 0; i < n; ++i) {
        auto d = audio_.Receive(10s);
        ASSERT_TRUE(d.has_value()) << line.size();
        EXPECT_EQ(testing::PayloadTypeOf(*d), 0);
        line.push_back(*d);
      }
    };
    take(100);
    for (const auto& p : line) fakes::platform::AppendMuLawSamples(p, samples);
    EXPECT_GT(fakes::platform::Power(samples, 1000, 8000), 100 * fakes::platform::Power(samples, 500, 8000));

    relay.SwitchLocalAudioTraffic(false);
    auto ivr = *relay.AudioLocalChanel();
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(ivr.TrySend(Rtp(0, static_cast<std::uint16_t>(9000 + i), 160u * i, 7, std::vector<std::uint8_t>(160, 0xFF))));
    // Platform audio still in flight before the switch may come first; the IVR packets follow.
    while (line.size() < 400) {
      auto d = audio_.Receive(10s);
      ASSERT_TRUE(d.has_value());
      line.push_back(*d);
      if ((*d)[12] == 0xFF && d->size() == 172) break;
    }
    take(19);
    relay.SwitchLocalAudioTraffic(true);
    take(50);

    ASSERT_TRUE(ConnectMedia());  // a new peer replaces the old one
    take(100);
    for (std::size_t i = 1; i < line.size(); ++i) {
      EXPECT_EQ(testing::SeqOf(line[i]), static_cast<std::uint16_t>(testing::SeqOf(line[i - 1]) + 1)) << i;
      EXPECT_LT(static_cast<std::uint32_t>(testing::TsOf(line[i]) - testing::TsOf(line[i - 1])), 8000u) << i;
    }
  }

  std::mutex mu_;
  std::vector<std::shared_ptr<fakes::platform::AiortcAnswerer>> aiortc_;
};

TEST_F(RelayWebRTCTest, AudioBothWaysThroughThePeer) {
  ASSERT_TRUE(ConnectMedia());
  auto relay = MakeOnPeer();
  relay->StartAudio(ctx_);
  auto answerer = Last();
  ASSERT_TRUE(answerer);

  // The endpoint's audio reaches mid "1" with its payloads in order.
  const auto to = relay->audioLeg()->stream()->LocalAddr();
  auto pcmu = [](int i) {
    auto p = fakes::platform::AudioPacket(i);
    p[1] = static_cast<std::uint8_t>(p[1] & 0x80);  // PCMU, as the call agreed
    return p;
  };
  for (int i = 0; i < 2000 && answerer->Received("1").empty(); ++i) {
    audio_.SendTo(to, pcmu(i));
    answerer->WaitReceived("1", 1, 10ms);
  }
  ASSERT_FALSE(answerer->Received("1").empty());
  const std::size_t before = answerer->Received("1").size();
  // Ten packets at a time, each group awaited at the peer before the next goes: a burst of 200
  // can overflow a socket buffer on a loaded machine, and that loss is not the relay's.
  for (int i = 3000; i < 3200; i += 10) {
    const std::size_t had = answerer->Received("1").size();
    for (int j = i; j < i + 10; ++j) audio_.SendTo(to, pcmu(j));
    answerer->WaitReceived("1", had + 10, 2s);
  }
  const auto got = answerer->Received("1");
  // Sent as received: the payload of each numbered packet, in the order sent.
  std::vector<std::uint16_t> seqs;
  for (std::size_t i = before; i < got.size(); ++i) {
    const std::uint16_t seq = fakes::platform::SequenceOf(got[i]);
    if (seq < 3000 || seq >= 3200) continue;
    seqs.push_back(seq);
    const auto want = pcmu(seq);
    EXPECT_TRUE(std::equal(got[i].begin() + 12, got[i].end(), want.begin() + 12)) << seq;
  }
  ASSERT_GE(seqs.size(), 150u);
  EXPECT_TRUE(std::is_sorted(seqs.begin(), seqs.end()));

  ToneOnOneLineAcrossASwitchAndANewPeer(*relay);
}

// Once more with aiortc answering every offer, a new one for each peer.
TEST_F(RelayWebRTCTest, AudioBothWaysThroughAnAiortcPeer) {
  platform_.signalling->SetOfferAnswerer([this](const std::string& offer) -> std::optional<std::string> {
    auto peer = std::make_shared<fakes::platform::AiortcAnswerer>();
    auto answer = peer->Answer(offer);
    std::lock_guard lock(mu_);
    aiortc_.push_back(peer);
    return answer;
  });
  ASSERT_TRUE(ConnectMedia());
  auto relay = MakeOnPeer();
  relay->StartAudio(ctx_);
  std::shared_ptr<fakes::platform::AiortcAnswerer> peer;
  {
    std::lock_guard lock(mu_);
    ASSERT_FALSE(aiortc_.empty());
    peer = aiortc_.back();
  }
  ASSERT_TRUE(peer->WaitLine("connected"));
  // The endpoint's 1000 Hz tone (PCMU, as the call agreed) is heard at 1000 Hz on mid "1".
  const auto to = relay->audioLeg()->stream()->LocalAddr();
  for (int i = 0; i < 100; ++i) {
    auto packet = fakes::platform::ToneAudioPacket(i);
    packet[1] = static_cast<std::uint8_t>(packet[1] & 0x80);
    audio_.SendTo(to, packet);
    std::this_thread::sleep_for(20ms);  // the stream's own pace
  }
  EXPECT_TRUE(peer->WaitLine("tone 1000"));
  ToneOnOneLineAcrossASwitchAndANewPeer(*relay);
}

// The statistics report as the platform reads it (gzip and Base64 undone by the shell's
// tools) is the golden record: main video received, the camera off, no presentation.
TEST_F(RelayWebRTCTest, ReportReadFromTheSignallingServiceIsGolden) {
  auto relay = MakeOnPeer({.content = false});
  relay->StartRetranslator(ctx_);
  ASSERT_TRUE(relay->StartVideo(ctx_, nullptr));
  std::string params;
  ASSERT_TRUE(Eventually([&] {
    for (const auto& frame : platform_.signalling->Frames()) {
      auto j = nlohmann::json::parse(frame, nullptr, false);
      if (j.is_object() && j.value("method", "") == "client:request:client_stat_zip") {
        params = j.value("params", "");
        return true;
      }
    }
    return false;
  }));
  const std::string report = pubsub::tools::testing::ShellDecode(params, true);
  std::ifstream golden(testutil::SourcePath("internal/services/retranslator/testdata/client_report.json"));
  std::string want;
  std::getline(golden, want);
  EXPECT_EQ(report, want);
}

}  // namespace
}  // namespace retranslator
