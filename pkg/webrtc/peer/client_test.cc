#include "pkg/webrtc/peer/client.h"

#include <gst/sdp/sdp.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "pkg/common/async/test_util.h"
#include "pkg/grpcclients/log_capture.h"
#include "pkg/webrtc/peer/transport.h"
#include "test/fakes/platform/aiortc_answerer.h"
#include "test/fakes/platform/answerer.h"
#include "test/fakes/platform/media_check.h"
#include "test/fakes/platform/received_audio.h"
#include "test/fakes/platform/sdp_sections.h"
#include "test/tools/process/loopback_only.h"

namespace webrtc::peer {
namespace {

using namespace std::chrono_literals;

using fakes::platform::ParseOffer;

class ClientTest : public ::testing::Test {
 protected:
  common::Result<Client::Built> Make(const std::string& audio_codec, Options options = {},
                                     const std::string& tracks_type = "rtp", const std::string& video_codec = "video/VP8") {
    options.local_addresses = {"127.0.0.1"};
    return Client::NewClient(video_codec, video_codec, audio_codec, tracks_type, 0, {}, log_.Logger(), connected_,
                             options);
  }
  // Connects `built` to `answerer` and writes audio until the far end hears it (so DTLS is
  // done too): "" once heard, else what failed.
  std::string ConnectAndHear(const Client::Built& built, fakes::platform::Answerer& answerer) {
    auto answer = answerer.Answer(built.offer);
    if (!answer) return "no answer";
    auto connected =
        boost::asio::co_spawn(threads_.io, built.client->SetRemoteSDP(*answer, 20s), boost::asio::use_future).get();
    if (!connected) return connected.error().Text();
    for (int i = 0; i < 1000 && answerer.Received("1").empty(); ++i) {
      (void)built.client->WriteBytes(fakes::platform::AudioPacket(i), model::kAudioMain);
      answerer.WaitReceived("1", 1, 10ms);
    }
    return answerer.Received("1").empty() ? "not heard" : "";
  }
  // A client connected to `answerer`, its audio heard there; none on failure.
  std::shared_ptr<Client> Connected(fakes::platform::Answerer& answerer) {
    auto built = Make("audio/PCMU");
    if (!built || !ConnectAndHear(*built, answerer).empty()) return nullptr;
    return built->client;
  }
  common::async::testing::Threads threads_{2};
  grpcclients::testing::LogCapture log_;
  std::shared_ptr<std::atomic<bool>> connected_ = std::make_shared<std::atomic<bool>>(false);
};

TEST_F(ClientTest, OfferHasSixMidsInOrderADataChannelAndNoCandidates) {
  auto built = Make("audio/PCMU");
  ASSERT_TRUE(built) << built.error().Text();
  auto media = ParseOffer(built->client->LocalSDP());
  ASSERT_EQ(media.size(), 7u);
  const std::vector<std::pair<std::string, std::string>> want = {
      {"audio", "recvonly"}, {"audio", "sendonly"}, {"audio", "sendonly"},
      {"video", "sendonly"}, {"video", "sendonly"}, {"video", "recvonly"}};
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(media[i].mid, std::to_string(i));
    EXPECT_EQ(media[i].kind, want[i].first);
    EXPECT_EQ(media[i].direction, want[i].second);
    EXPECT_FALSE(media[i].candidates);
  }
  EXPECT_EQ(media[6].kind, "application");
  // The compressed offer is the same description.
  auto offer = model::DecompressSessionDescription(built->offer);
  ASSERT_TRUE(offer);
  EXPECT_EQ(offer->Type, "offer");
  EXPECT_EQ(offer->SDP, built->client->LocalSDP());
  EXPECT_EQ(built->client->GetTransceivers().size(), 6u);
  built->client->Stop();
}

TEST_F(ClientTest, AudioSectionsOfferOnlyTheCallsCodec) {
  struct Case {
    std::string codec;
    std::string rtpmap;
  };
  for (const Case& c : std::vector<Case>{
           {"audio/PCMU", "0 PCMU/8000"},
           {"audio/pcmu", "0 PCMU/8000"},
           {"audio/PCMA", "8 PCMA/8000"},
           {"audio/G722", "9 G722/8000"},
           {"audio/opus", "111 OPUS/48000/2"},
       }) {
    SCOPED_TRACE(c.codec);
    auto built = Make(c.codec);
    ASSERT_TRUE(built) << built.error().Text();
    auto media = ParseOffer(built->client->LocalSDP());
    ASSERT_GE(media.size(), 6u);
    for (int i : {0, 1, 2}) EXPECT_EQ(media[i].rtpmaps, std::vector<std::string>{c.rtpmap}) << i;
    for (int i : {3, 4}) EXPECT_EQ(media[i].rtpmaps, std::vector<std::string>{"96 VP8/90000"}) << i;
    EXPECT_GE(media[5].rtpmaps.size(), 3u);
    built->client->Stop();
  }
}

// A sending video section offers only its track's codec, whenever the offer is made: the
// platform's answer can pick no codec the track's packets do not carry. The receiving section
// offers the stack's video codecs.
TEST_F(ClientTest, SendingVideoSectionsOfferOnlyTheirTracksCodec) {
  struct Case {
    std::string codec;
    std::string rtpmap;
  };
  for (const Case& c : std::vector<Case>{{"video/VP8", "96 VP8/90000"},
                                         {"video/H264", "102 H264/90000"},
                                         {"video/VP9", "98 VP9/90000"}}) {
    SCOPED_TRACE(c.codec);
    auto built = Make("audio/PCMU", {}, "rtp", c.codec);
    ASSERT_TRUE(built) << built.error().Text();
    auto media = ParseOffer(built->client->LocalSDP());
    ASSERT_GE(media.size(), 6u);
    for (int i : {3, 4}) EXPECT_EQ(media[i].rtpmaps, std::vector<std::string>{c.rtpmap}) << "mid " << i;
    EXPECT_GE(media[5].rtpmaps.size(), 3u);
    built->client->Stop();
  }
}

// Each write takes its own kind of track: pass-through packets for "rtp" tracks, samples for
// "sample" tracks and the voice message's, which is never pass-through.
TEST_F(ClientTest, WritesRefuseUnknownTracksAndTheWrongKind) {
  std::vector<uint8_t> packet(20, 0);
  packet[0] = 0x80;
  sipua::media::rtp::Packet object;
  object.Payload = std::span<const uint8_t>(packet).subspan(12);
  const std::vector<uint8_t> sample(160, 0xFF);
  struct Case {
    std::string tracks_type;
    model::TrackType track;
    std::string bytes;  // the error of WriteBytes and WriteRTP, "" for none
    std::string sample;  // the error of WriteSample
  };
  for (const Case& c : std::vector<Case>{
           {"rtp", "nope", "trackNotFound", "trackNotFound"},
           {"rtp", model::kAudioMain, "", "trackTypeIncorrect"},
           {"rtp", model::kVideoContent, "", "trackTypeIncorrect"},
           {"rtp", model::kAudioVoiceMessage, "trackTypeIncorrect", ""},
           {"sample", model::kAudioMain, "trackTypeIncorrect", ""},
           {"sample", model::kVideoMain, "trackTypeIncorrect", ""},
           {"sample", model::kAudioVoiceMessage, "trackTypeIncorrect", ""},
       }) {
    SCOPED_TRACE(c.tracks_type + " " + c.track);
    auto built = Make("audio/PCMU", {}, c.tracks_type);
    ASSERT_TRUE(built);
    auto text = [](const common::Result<void>& r) { return r ? std::string() : r.error().Text(); };
    EXPECT_EQ(text(built->client->WriteBytes(packet, c.track)), c.bytes);
    EXPECT_EQ(text(built->client->WriteRTP(object, c.track)), c.bytes);
    EXPECT_EQ(text(built->client->WriteSample(sample, c.track, 0ms, 0)), c.sample);
    built->client->Stop();
  }
  auto built = Make("audio/PCMU");
  ASSERT_TRUE(built);
  auto audio = std::make_shared<fakes::platform::ReceivedAudio>();
  built->client->SetAudioReceiver(audio);
  built->client->Stop();
  EXPECT_TRUE(built->client->Stopped().IsClosed());
  // A stopped peer takes no media, and keeps no receiver for any.
  EXPECT_FALSE(built->client->WriteBytes(packet, model::kAudioMain));
  EXPECT_EQ(audio.use_count(), 1);
  built->client->SetAudioReceiver(audio);
  EXPECT_EQ(audio.use_count(), 1);
}

// Only mid "1"'s own track or the voice message's go on its sender; a failure is logged.
TEST_F(ClientTest, ReplaceAudioTrackTakesOnlyTheAudioTracksOfMidOne) {
  auto built = Make("audio/PCMU");
  ASSERT_TRUE(built);
  struct Case {
    model::TrackType track;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{{model::kAudioVoiceMessage, ""},
                                         {model::kAudioVoiceMessage, ""},
                                         {model::kAudioMain, ""},
                                         {"nope", "trackNotFound"},
                                         {model::kAudioContent, "track audioContent cannot replace the track of mid 1"},
                                         {model::kVideoMain, "track videoMain cannot replace the track of mid 1"}}) {
    SCOPED_TRACE(c.track);
    auto replaced = built->client->ReplaceAudioTrack(c.track);
    EXPECT_EQ(replaced ? std::string() : replaced.error().Text(), c.error);
    if (!c.error.empty()) {
      EXPECT_EQ(log_.All().back().value("level", ""), "[ERROR]");
      EXPECT_EQ(log_.All().back().value("msg", ""), "ReplaceAudioTrack error " + c.error);
    }
  }
  built->client->Stop();
}

// A track whose packets SRTP refuses stops for good: reported once, with the refusal, and
// logged once; the other tracks go on. For every sending track.
TEST_F(ClientTest, AStoppedTrackStreamIsReportedOnce) {
  struct Case {
    model::TrackType track;
    std::string mid;
  };
  for (const Case& c : std::vector<Case>{{model::kAudioMain, "1"},
                                         {model::kAudioContent, "2"},
                                         {model::kVideoMain, "3"},
                                         {model::kVideoContent, "4"}}) {
    SCOPED_TRACE(c.track);
    const size_t start = log_.Lines();
    fakes::platform::Answerer answerer;
    auto client = Connected(answerer);
    ASSERT_TRUE(client);
    client->FailSendStream(c.mid);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(client->WriteBytes(fakes::platform::AudioPacket(5000 + i), c.track));
    auto failure = boost::asio::co_spawn(threads_.io, client->Failures().Receive(20s), boost::asio::use_future).get();
    ASSERT_TRUE(failure);
    EXPECT_TRUE(failure->starts_with("the " + c.track + " track stopped: SRTP protect")) << *failure;
    for (int i = 3; i < 6; ++i) (void)client->WriteBytes(fakes::platform::AudioPacket(5000 + i), c.track);
    // The peer stays up with its other tracks.
    const auto other = c.mid == "1" ? std::pair(model::kAudioContent, std::string("2")) : std::pair(model::kAudioMain, std::string("1"));
    const size_t heard = answerer.Received(other.second).size();
    for (int i = 0; i < 1000 && answerer.Received(other.second).size() == heard; ++i) {
      ASSERT_TRUE(client->WriteBytes(fakes::platform::AudioPacket(6000 + i), other.first));
      answerer.WaitReceived(other.second, heard + 1, 10ms);
    }
    EXPECT_GT(answerer.Received(other.second).size(), heard);
    client->Stop();
    EXPECT_FALSE(client->Failures().TryReceive()) << "reported once";
    std::vector<std::string> messages;
    const auto all = log_.All();
    for (size_t i = start; i < all.size(); ++i) messages.push_back(all[i].value("msg", ""));
    EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                            [&](const std::string& m) {
                              return m.starts_with("the " + c.track + " track stopped: SRTP protect") &&
                                     m.ends_with("; the call ends");
                            }),
              1);
  }
}

using fakes::platform::AudioPacket;
using fakes::platform::MuLawDecode;
using fakes::platform::Power;
using fakes::platform::SequenceOf;
using fakes::platform::TimestampOf;

// A 20 ms mu-law frame numbered `i`, its bytes i + k (the payload of AudioPacket(i)).
std::vector<uint8_t> Frame(int i, size_t size = 160) {
  std::vector<uint8_t> frame(size);
  for (size_t k = 0; k < size; ++k) frame[k] = static_cast<uint8_t>(i + k);
  return frame;
}
std::vector<uint8_t> PayloadOf(const std::vector<uint8_t>& packet) { return {packet.begin() + 12, packet.end()}; }
// The samples the set-up writes until the far end hears them.
const std::vector<uint8_t> kSilence(160, 0xFF);

class LoopbackTest : public ClientTest {
 protected:
  virtual std::string TracksType() const { return "rtp"; }
  void SetUp() override {
    auto built = Make("audio/PCMU", {}, TracksType());
    ASSERT_TRUE(built) << built.error().Text();
    client_ = built->client;
    auto answer = answerer_.Answer(built->offer);
    ASSERT_TRUE(answer);
    auto connected = boost::asio::co_spawn(threads_.io, client_->SetRemoteSDP(*answer, 20s), boost::asio::use_future).get();
    if (!connected)
      for (const auto& m : log_.Messages("")) ADD_FAILURE() << m;
    ASSERT_TRUE(connected) << connected.error().Text() << "\n" << answerer_.AnswerSDP();
    EXPECT_TRUE(connected_->load());
    // ICE is up; media flows once DTLS is done too: write until the far end hears us.
    for (int i = 0; i < 1000 && answerer_.Received("1").empty(); ++i) {
      ASSERT_TRUE(TracksType() == "sample" ? client_->WriteSample(kSilence, model::kAudioMain, 0ms, 0)
                                           : client_->WriteBytes(AudioPacket(i), model::kAudioMain));
      answerer_.WaitReceived("1", 1, 10ms);
    }
    ASSERT_FALSE(answerer_.Received("1").empty());
  }
  void TearDown() override {
    if (client_) client_->Stop();
  }
  fakes::platform::Answerer answerer_;
  std::shared_ptr<Client> client_;
};

TEST_F(LoopbackTest, AudioBothWays) {
  const int pt = client_->NegotiatedPayloadTypes()["1"];
  EXPECT_EQ(pt, 0);
  // 1000 packets through the pass-through track: the negotiated PT and our SSRC stamped,
  // everything else as written.
  const size_t before = answerer_.Received("1").size();
  std::vector<std::vector<uint8_t>> sent;
  for (int i = 2000; i < 3000; ++i) {
    sent.push_back(AudioPacket(i));
    ASSERT_TRUE(client_->WriteBytes(sent.back(), model::kAudioMain));
    std::this_thread::sleep_for(2ms);  // pacing of the stream, not synchronisation
  }
  // The first of ours is found by its timestamp, which travels unchanged.
  auto first_of_ours = [&](const std::vector<std::vector<uint8_t>>& all) -> size_t {
    for (size_t i = before > 0 ? before - 1 : 0; i < all.size(); ++i)
      if (std::equal(all[i].begin() + 4, all[i].begin() + 8, sent[0].begin() + 4)) return i;
    return all.size();
  };
  ASSERT_TRUE(answerer_.WaitReceived("1", before + 1000));
  auto all = answerer_.Received("1");
  size_t at = first_of_ours(all);
  for (int round = 0; at + 1000 > all.size() && round < 10; ++round) {
    answerer_.WaitReceived("1", at + 1000);
    all = answerer_.Received("1");
  }
  ASSERT_GE(all.size(), at + 1000);
  std::vector<std::vector<uint8_t>> got(all.begin() + at, all.begin() + at + 1000);
  uint32_t ssrc = got[0][8] << 24 | got[0][9] << 16 | got[0][10] << 8 | got[0][11];
  EXPECT_NE(ssrc, 0xEEEEEEEEu);
  for (size_t i = 0; i < got.size(); ++i) {
    const auto& g = got[i];
    const auto& s = sent[i];
    ASSERT_EQ(g.size(), s.size()) << i;
    ASSERT_EQ(std::vector<uint8_t>(g.begin() + 4, g.begin() + 8), std::vector<uint8_t>(s.begin() + 4, s.begin() + 8)) << i;
    EXPECT_EQ(g[1] & 0x7f, pt);
    EXPECT_EQ(g[1] & 0x80, s[1] & 0x80) << i;
    // Timestamps as written; sequence numbers keep their steps (webrtcbin's send path moves
    // them by one constant offset).
    EXPECT_EQ(std::vector<uint8_t>(g.begin() + 4, g.begin() + 8), std::vector<uint8_t>(s.begin() + 4, s.begin() + 8)) << i;
    EXPECT_EQ(uint16_t((g[2] << 8 | g[3]) - (got[0][2] << 8 | got[0][3])), uint16_t(i)) << i;
    EXPECT_EQ(uint32_t(g[8] << 24 | g[9] << 16 | g[10] << 8 | g[11]), ssrc);
    EXPECT_EQ(std::vector<uint8_t>(g.end() - 160, g.end()), std::vector<uint8_t>(s.end() - 160, s.end())) << i;
  }

  // The far end's tone reaches the audio receiver at 1000 Hz.
  auto audio = std::make_shared<fakes::platform::ReceivedAudio>();
  client_->SetAudioReceiver(audio);
  std::vector<int16_t> samples;
  while (samples.size() < 8000) {
    auto packet = boost::asio::co_spawn(threads_.io, audio->packets.Receive(), boost::asio::use_future).get();
    ASSERT_TRUE(packet);
    size_t header = 12 + 4 * ((*packet)[0] & 0x0f);
    for (size_t k = header; k < packet->size(); ++k) samples.push_back(MuLawDecode((*packet)[k]));
  }
  EXPECT_GT(Power(samples, 1000, 8000), 100 * Power(samples, 500, 8000));

  client_->Stop();
  EXPECT_FALSE(client_->WriteBytes(sent[0], model::kAudioMain));  // a stopped peer takes no media
}

// Packets through a connected track: repeats and packets too late for SRTP are dropped with a
// line, the stream goes on; a restarted stream goes on from the last number sent.
TEST_F(LoopbackTest, RepeatedAndLatePacketsNeverStopATrack) {
  struct Case {
    model::TrackType track;
    std::string mid;
  };
  for (const Case& c : std::vector<Case>{{model::kAudioMain, "1"}, {model::kVideoMain, "3"}, {model::kVideoContent, "4"}}) {
    SCOPED_TRACE(c.track);
    int seq = 5000;
    auto write = [&](int s) { ASSERT_TRUE(client_->WriteBytes(AudioPacket(s), c.track)); };
    // The seq numbers of AudioPacket(i) are i: a start, a repeat, one far back, a restart.
    for (; seq < 5020; ++seq) write(seq);
    const size_t before = answerer_.Received(c.mid).size();
    for (int s : {seq - 1, seq - 1, seq - 100, seq - 30000, seq - 29999, seq - 29998, seq - 29997}) write(s);
    for (int i = 0; i < 20; ++i) write(seq - 29996 + i);
    EXPECT_TRUE(answerer_.WaitReceived(c.mid, before + 20)) << answerer_.Received(c.mid).size() - before;
    for (int i = 0; i < 50; ++i) write(seq - 29976 + i);
    EXPECT_TRUE(answerer_.WaitReceived(c.mid, before + 70));
  }
  auto failure = client_->Failures().TryReceive();
  EXPECT_FALSE(failure) << *failure;
}

// On a host whose only interface is loopback, ICE offers 127.0.0.1 and connects to the
// platform's media beside it, without being told any address. The test runs itself again in a
// network namespace of its own, which has loopback alone.
TEST_F(ClientTest, IceConnectsOnAHostWithOnlyLoopback) {
  if (testproc::RanAgainWithOnlyLoopback()) return;
  ASSERT_FALSE(HasNetworkBesideLoopback());
  auto built = Client::NewClient("video/VP8", "video/VP8", "audio/PCMU", "rtp", 0, {}, log_.Logger(), connected_, {});
  ASSERT_TRUE(built) << built.error().Text();
  fakes::platform::Answerer answerer;
  EXPECT_EQ(ConnectAndHear(*built, answerer), "");
  auto messages = log_.Messages("");
  EXPECT_NE(std::find(messages.begin(), messages.end(), "no network interface but loopback: ICE offers 127.0.0.1"),
            messages.end());
  built->client->Stop();
}

// Gathering on every interface, ICE reaches a far end that listens on loopback alone (the
// platform's media beside us): our UDP sockets send through their own interface only, so the
// pair that works is TCP's (RFC 6544), as it was with webrtcbin's agent.
TEST_F(ClientTest, IceConnectsFromEveryInterfaceToAFarEndOnLoopback) {
  if (!HasNetworkBesideLoopback()) GTEST_SKIP() << "this host has only loopback";
  auto built = Client::NewClient("video/VP8", "video/VP8", "audio/PCMU", "rtp", 0, {}, log_.Logger(), connected_, {});
  ASSERT_TRUE(built) << built.error().Text();
  fakes::platform::Answerer answerer;
  EXPECT_EQ(ConnectAndHear(*built, answerer), "");
  built->client->Stop();
}

class SampleTracksTest : public LoopbackTest {
 protected:
  std::string TracksType() const override { return "sample"; }
};

// Samples written to a sample track arrive as RTP of the negotiated payload type and our SSRC,
// numbered on one after the other, their timestamps a sample's duration apart; video in
// pieces behind its payload descriptor, the frame's last piece marked.
TEST_F(SampleTracksTest, SamplesArriveAsRtpOfTheNegotiatedType) {
  struct Case {
    model::TrackType track;
    std::string mid;
    std::chrono::nanoseconds duration;
    size_t size;        // of a sample
    size_t packets;     // of a sample
    uint32_t ts_step;   // between samples
  };
  for (const Case& c : std::vector<Case>{
           {model::kAudioMain, "1", 0ms, 160, 1, 160},  // the packet duration: 20 ms
           {model::kAudioMain, "1", 40ms, 320, 1, 320},
           {model::kAudioContent, "2", 0ms, 160, 1, 160},
           {model::kVideoMain, "3", 0ms, 2500, 3, 90000},  // 1 s
           {model::kVideoContent, "4", 40ms, 1000, 1, 3600},
       }) {
    SCOPED_TRACE(c.track + " " + std::to_string(c.duration.count()));
    const size_t before = answerer_.Received(c.mid).size();
    constexpr int kSamples = 20;
    for (int i = 0; i < kSamples; ++i) {
      ASSERT_TRUE(client_->WriteSample(Frame(i, c.size), c.track, c.duration, 7));
      std::this_thread::sleep_for(2ms);  // pacing of the stream, not synchronisation
    }
    // The set-up's samples may still be arriving: ours start after them.
    std::vector<std::vector<uint8_t>> all;
    size_t start = before;
    for (int round = 0; round < 10; ++round) {
      answerer_.WaitReceived(c.mid, start + kSamples * c.packets);
      all = answerer_.Received(c.mid);
      while (start < all.size() && PayloadOf(all[start]) == kSilence) ++start;
      if (all.size() >= start + kSamples * c.packets) break;
    }
    std::vector<std::vector<uint8_t>> got(all.begin() + start, all.end());
    ASSERT_EQ(got.size(), kSamples * c.packets);
    const int pt = client_->NegotiatedPayloadTypes()[c.mid];
    for (size_t p = 0; p < got.size(); ++p) {
      SCOPED_TRACE(p);
      const size_t sample = p / c.packets;
      const bool last = p % c.packets == c.packets - 1;
      EXPECT_EQ(got[p][1] & 0x7f, pt);
      EXPECT_EQ(fakes::platform::SSRCOf(got[p]), fakes::platform::SSRCOf(got[0]));
      EXPECT_EQ(uint16_t(SequenceOf(got[p]) - SequenceOf(got[0])), p);
      EXPECT_EQ(TimestampOf(got[p]) - TimestampOf(got[0]), sample * c.ts_step);
      if (c.packets == 1 && c.track != model::kVideoContent) EXPECT_EQ(PayloadOf(got[p]), Frame(sample, c.size));
      if (c.mid == "3" || c.mid == "4") EXPECT_EQ((got[p][1] & 0x80) != 0, last);
    }
  }
  auto failure = client_->Failures().TryReceive();
  EXPECT_FALSE(failure) << *failure;
}

// After ReplaceAudioTrack("audioVoiceMessage") mid "1" carries the voice message's samples and
// none of the pass-through packets, numbered on from the last packet sent.
// ReplaceAudioTrack("audioMain") brings the pass-through packets back.
TEST_F(LoopbackTest, ReplaceAudioTrackSwitchesTheSenderOfMidOne) {
  // Written side by side: the pass-through packets (payload i + k) and the voice message's
  // samples (all 0x55); only the track on the sender goes out.
  const std::vector<uint8_t> voice(160, 0x55);
  auto write_both = [&](int from, int count) {
    for (int i = from; i < from + count; ++i) {
      ASSERT_TRUE(client_->WriteBytes(AudioPacket(i), model::kAudioMain));
      ASSERT_TRUE(client_->WriteSample(voice, model::kAudioVoiceMessage, 0ms, 0));
      std::this_thread::sleep_for(2ms);  // pacing of the stream, not synchronisation
    }
  };
  // The packets from the first with `first_payload` on (the stream before it may still be
  // arriving), and the one before them.
  struct Received {
    std::vector<std::vector<uint8_t>> packets;
    std::vector<uint8_t> previous;
  };
  auto received_from = [&](size_t before, const std::vector<uint8_t>& first_payload, size_t count) {
    std::vector<std::vector<uint8_t>> all;
    size_t start = before;
    for (int round = 0; round < 10; ++round) {
      answerer_.WaitReceived("1", start + count);
      all = answerer_.Received("1");
      while (start < all.size() && PayloadOf(all[start]) != first_payload) ++start;
      if (all.size() >= start + count) break;
    }
    Received r;
    if (start > 0 && start <= all.size()) r.previous = all[start - 1];
    if (start < all.size()) r.packets.assign(all.begin() + start, all.end());
    return r;
  };
  struct Step {
    model::TrackType track;
    int from;
  };
  for (const Step& step : std::vector<Step>{{model::kAudioVoiceMessage, 3000}, {model::kAudioMain, 3100}}) {
    SCOPED_TRACE(step.track);
    const size_t before = answerer_.Received("1").size();
    ASSERT_TRUE(client_->ReplaceAudioTrack(step.track));
    write_both(step.from, 50);
    auto received = received_from(before, step.track == model::kAudioMain ? Frame(step.from) : voice, 50);
    const auto& got = received.packets;
    ASSERT_EQ(got.size(), 50u);
    ASSERT_FALSE(received.previous.empty());
    const uint16_t last_sent = SequenceOf(received.previous);
    for (size_t i = 0; i < got.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(PayloadOf(got[i]), step.track == model::kAudioMain ? Frame(step.from + i) : voice);
      EXPECT_EQ(SequenceOf(got[i]), uint16_t(last_sent + 1 + i));
      EXPECT_EQ(got[i][1] & 0x7f, 0);
    }
    if (step.track == model::kAudioVoiceMessage) {
      EXPECT_EQ(TimestampOf(got.back()) - TimestampOf(got[0]), 49u * 160);
      EXPECT_NE(got[0][1] & 0x80, 0) << "a talkspurt starts";
    }
  }
  auto failure = client_->Failures().TryReceive();
  EXPECT_FALSE(failure) << *failure;
}

// The same against aiortc, by content: our pass-through 500 Hz, the voice message's 1000 Hz
// samples in its place, then 500 Hz again, as the far end hears them second by second. The
// picture-loss requests of mid "1" name the track it carries.
TEST_F(ClientTest, VoiceMessageReplacesTheCallersAudioAtAiortc) {
  fakes::platform::AiortcAnswerer aiortc(/*every_second=*/true);
  ASSERT_TRUE(aiortc.Started());
  auto built = Make("audio/PCMU");
  ASSERT_TRUE(built) << built.error().Text();
  auto client = built->client;
  auto answer = aiortc.Answer(built->offer);
  ASSERT_TRUE(answer);
  auto connected = boost::asio::co_spawn(threads_.io, client->SetRemoteSDP(*answer, 20s), boost::asio::use_future).get();
  ASSERT_TRUE(connected) << connected.error().Text();
  ASSERT_TRUE(aiortc.WaitLine("connected"));
  auto pli_track = [&] {
    EXPECT_TRUE(aiortc.SendPLI("1"));
    auto request = boost::asio::co_spawn(threads_.io, client->PLIChan().Receive(10s), boost::asio::use_future).get();
    return request ? request->TrackName : std::string("(none)");
  };
  int packet = 0;
  // Two seconds of the stream at its own pace: pass-through packets, the voice message's
  // samples (the same tone as frames), or both side by side.
  auto play = [&](double pass_hz, double voice_hz) {
    for (int i = 0; i < 100; ++i, ++packet) {
      (void)client->WriteBytes(fakes::platform::ToneAudioPacket(packet, pass_hz), model::kAudioMain);
      (void)client->WriteSample(PayloadOf(fakes::platform::ToneAudioPacket(packet, voice_hz)), model::kAudioVoiceMessage,
                                0ms, 0);
      std::this_thread::sleep_for(20ms);  // the stream's own pace
    }
  };
  auto lines = [&] {
    std::string all;
    for (const auto& l : aiortc.Lines()) all += l.substr(0, 80) + "\n";
    return all;
  };
  play(500, 1000);
  ASSERT_TRUE(aiortc.WaitLine("tone 500")) << lines();
  EXPECT_EQ(pli_track(), model::kAudioMain);
  ASSERT_TRUE(client->ReplaceAudioTrack(model::kAudioVoiceMessage));
  EXPECT_EQ(pli_track(), model::kAudioVoiceMessage);
  size_t mark = aiortc.Lines().size();
  play(500, 1000);
  play(500, 1000);
  EXPECT_TRUE(aiortc.WaitLine("tone 1000", 10s, mark)) << lines();
  ASSERT_TRUE(client->ReplaceAudioTrack(model::kAudioMain));
  EXPECT_EQ(pli_track(), model::kAudioMain);
  mark = aiortc.Lines().size();
  play(500, 1000);
  play(500, 1000);
  EXPECT_TRUE(aiortc.WaitLine("tone 500", 10s, mark)) << lines();
  client->Stop();
}

// Sample tracks against aiortc, by content: the tone written as samples to audioMain is heard
// on mid "1".
TEST_F(ClientTest, SamplesAreHeardAtAiortc) {
  fakes::platform::AiortcAnswerer aiortc;
  ASSERT_TRUE(aiortc.Started());
  auto built = Make("audio/PCMU", {}, "sample");
  ASSERT_TRUE(built) << built.error().Text();
  auto client = built->client;
  auto answer = aiortc.Answer(built->offer);
  ASSERT_TRUE(answer);
  auto connected = boost::asio::co_spawn(threads_.io, client->SetRemoteSDP(*answer, 20s), boost::asio::use_future).get();
  ASSERT_TRUE(connected) << connected.error().Text();
  ASSERT_TRUE(aiortc.WaitLine("connected"));
  for (int i = 0; i < 150; ++i) {
    ASSERT_TRUE(client->WriteSample(PayloadOf(fakes::platform::ToneAudioPacket(i, 1000)), model::kAudioMain, 0ms, 0));
    std::this_thread::sleep_for(20ms);  // the stream's own pace
  }
  EXPECT_TRUE(aiortc.WaitLine("tone 1000")) << [&] {
    std::string all;
    for (const auto& l : aiortc.Lines()) all += l.substr(0, 80) + "\n";
    return all;
  }();
  client->Stop();
}

}  // namespace
}  // namespace webrtc::peer
