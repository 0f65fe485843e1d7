// The IVR player against real GStreamer: prompts made by the test (Ogg/Opus tones, PNG
// stills) play in every negotiated codec into the relay's local queue, and the packets decode
// in an independent pipeline of depayloader and decoder to the prompt's tone or picture size.

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "internal/services/mediaplayer/player/player.h"
#include "pkg/common/async/blocking_pool.h"
#include "pkg/common/async/test_util.h"
#include "test/fakes/prompt_files.h"
#include "test/fakes/recording_retranslator.h"
#include "test/util/files.h"
#include "tools/pkg/logger/logger.h"
#include "tools/pkg/logger/test_util.h"

namespace mediaplayer::player {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using medianegotiator::Media;
using retranslator::MediaPacket;
using retranslator::PacketChan;
using namespace std::chrono_literals;

// Runs a launch description to its end in this thread (making test material, decoding).
using fakes::RunToEnd;

// Records the values a switch is given.
class SwitchRecorder {
 public:
  SwitchCallback Callback() {
    return [this](bool on) {
      std::lock_guard lock(mu_);
      values_.push_back(on);
      cv_.notify_all();
    };
  }
  bool WaitCount(std::size_t n, std::chrono::seconds limit = 30s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return values_.size() >= n; });
  }
  std::vector<bool> Values() {
    std::lock_guard lock(mu_);
    return values_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<bool> values_;
};

struct Prompts {
  std::unique_ptr<testutil::TempDir> dir;
  std::map<int, std::string> tones;  // frequency to a 2 s Ogg/Opus file
  std::string shortTone;             // 0.3 s
  std::string still;                 // a 320x240 PNG
};

Prompts& Material() {
  static Prompts p = [] {
    Prompts m;
    m.dir = std::make_unique<testutil::TempDir>("ivr-prompts");
    for (int f : {440, 700, 1000, 1300}) {
      m.tones[f] = m.dir->File(fmt::format("tone{}.ogg", f));
      fakes::MakeTone(m.tones[f], f, 100);
    }
    m.shortTone = m.dir->File("short.ogg");
    fakes::MakeTone(m.shortTone, 500, 15);
    m.still = m.dir->File("still.png");
    RunToEnd("videotestsrc num-buffers=1 ! video/x-raw,width=320,height=240 ! pngenc ! filesink location=" + m.still);
    return m;
  }();
  return p;
}

// The power of `freq` in the samples (Goertzel), normalised by the samples' energy.
double ToneShare(const std::vector<int16_t>& s, int rate, double freq) {
  const double w = 2 * M_PI * freq / rate;
  const double c = 2 * std::cos(w);
  double q1 = 0, q2 = 0, energy = 0;
  for (int16_t v : s) {
    const double q0 = c * q1 - q2 + v;
    q2 = q1, q1 = q0;
    energy += double(v) * v;
  }
  const double power = q1 * q1 + q2 * q2 - q1 * q2 * c;
  return energy > 0 ? power / (energy * s.size() / 2) : 0;
}

struct Decoded {
  std::vector<int16_t> samples;
  int rate = 0;
  std::vector<std::pair<int, int>> frameSizes;
};

// The packets through appsrc ! depayloader ! decoder ! appsink.
Decoded Decode(const std::vector<MediaPacket>& packets, const std::string& caps, const std::string& decode, bool audio) {
  const std::string tail = audio ? "audioconvert ! audio/x-raw,format=S16LE,channels=1" : "videoconvert ! video/x-raw";
  const std::string launch = fmt::format("appsrc name=in format=time caps=\"{}\" ! {} ! {} ! appsink name=out sync=false",
                                         caps, decode, tail);
  GError* error = nullptr;
  GstElement* p = gst_parse_launch(launch.c_str(), &error);
  EXPECT_TRUE(p && !error) << (error ? error->message : "");
  Decoded out;
  if (!p) return out;
  GstElement* in = gst_bin_get_by_name(GST_BIN(p), "in");
  GstElement* sink = gst_bin_get_by_name(GST_BIN(p), "out");
  gst_element_set_state(p, GST_STATE_PLAYING);
  for (const auto& packet : packets) {
    gst_app_src_push_buffer(GST_APP_SRC(in), gst_buffer_new_memdup(packet.data(), packet.size()));
  }
  gst_app_src_end_of_stream(GST_APP_SRC(in));
  while (GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 20 * GST_SECOND)) {
    GstStructure* s = gst_caps_get_structure(gst_sample_get_caps(sample), 0);
    GstBuffer* b = gst_sample_get_buffer(sample);
    GstMapInfo map;
    if (audio) {
      gst_structure_get_int(s, "rate", &out.rate);
      gst_buffer_map(b, &map, GST_MAP_READ);
      auto* v = reinterpret_cast<const int16_t*>(map.data);
      out.samples.insert(out.samples.end(), v, v + map.size / 2);
      gst_buffer_unmap(b, &map);
    } else {
      int w = 0, h = 0;
      gst_structure_get_int(s, "width", &w);
      gst_structure_get_int(s, "height", &h);
      out.frameSizes.emplace_back(w, h);
    }
    gst_sample_unref(sample);
  }
  gst_element_set_state(p, GST_STATE_NULL);
  gst_object_unref(in);
  gst_object_unref(sink);
  gst_object_unref(p);
  return out;
}

uint8_t PayloadType(const MediaPacket& p) { return p.size() > 1 ? p[1] & 0x7F : 0xFF; }
uint32_t Timestamp(const MediaPacket& p) { return (uint32_t{p[4]} << 24) | (uint32_t{p[5]} << 16) | (uint32_t{p[6]} << 8) | p[7]; }
bool Marker(const MediaPacket& p) { return p.size() > 1 && (p[1] & 0x80) != 0; }

// Whether an H.264 RTP packet carries an IDR slice (NAL 5), alone, fragmented or aggregated.
bool HasIdr(const MediaPacket& p) {
  if (p.size() < 13) return false;
  std::size_t at = 12 + 4 * (p[0] & 0x0F);
  if (p[0] & 0x10) at += 4 + 4 * ((p[at + 2] << 8) | p[at + 3]);
  if (at >= p.size()) return false;
  const int nal = p[at] & 0x1F;
  if (nal == 5) return true;
  if (nal == 28) return at + 1 < p.size() && (p[at + 1] & 0x1F) == 5;
  if (nal == 24) {
    for (std::size_t i = at + 1; i + 2 < p.size();) {
      const std::size_t len = (p[i] << 8) | p[i + 1];
      if ((p[i + 2] & 0x1F) == 5) return true;
      i += 2 + len;
    }
  }
  return false;
}

class MediaPlayerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    gst_init(nullptr, nullptr);
    Material();
  }
  void TearDown() override {
    stop_.Close();  // ends the player's watcher, so the threads can be joined
    threads_.Join();
    pool_.reset();  // its last jobs post to the stopped io_context, which still exists
  }

  // A player on queues of the test's own, with switch recorders.
  std::shared_ptr<service> Player(FilesList audio, FilesList video, std::optional<PacketChan> audioQueue,
                                  std::optional<PacketChan> videoQueue) {
    auto p = NewGstProcessor(std::move(audio), std::move(video), audioSwitch_.Callback(), videoSwitch_.Callback(),
                             audioQueue, videoQueue, stop_, log_, {threads_.io.get_executor(), pool_.get()});
    return std::static_pointer_cast<service>(p);
  }
  // A player on the recording relay's queues and switches.
  std::shared_ptr<service> Player(FilesList audio, FilesList video) {
    auto p = NewGstProcessor(
        std::move(audio), std::move(video), [this](bool on) { relay_.SwitchLocalAudioTraffic(on); },
        [this](bool on) { relay_.SwitchLocalVideoTraffic(on); }, relay_.AudioLocalChanel(), relay_.VideoLocalChanel(),
        stop_, log_, {threads_.io.get_executor(), pool_.get()});
    return std::static_pointer_cast<service>(p);
  }

  // The next packet of `q`, or none after `limit`.
  std::optional<MediaPacket> Next(const PacketChan& q, std::chrono::seconds limit = 20s) {
    auto f = asio::co_spawn(threads_.io, q.Receive(common::async::Duration(limit)), asio::use_future);
    return f.get();
  }
  static std::vector<MediaPacket> Drain(const PacketChan& q) {
    std::vector<MediaPacket> out;
    while (auto p = q.TryReceive()) out.push_back(std::move(*p));
    return out;
  }

  // An io_context that runs only when a test runs it; it outlives the pool, whose last jobs post to it.
  asio::io_context notYetRunning_;
  std::unique_ptr<common::async::BlockingPool> pool_ =
      std::make_unique<common::async::BlockingPool>(common::async::BlockingPool::Options{.threads = 2, .queue = 64});
  common::async::testing::Threads threads_{2};
  common::async::Signal stop_;
  std::shared_ptr<logger::testing::LineRecorder> logs_ = std::make_shared<logger::testing::LineRecorder>();
  logger::Logger log_ = logger::NewLoggerTo({logs_}, -1);
  fakes::RecordingRetranslator relay_;
  SwitchRecorder audioSwitch_;
  SwitchRecorder videoSwitch_;
};

struct CodecCase {
  friend void PrintTo(const CodecCase& c, std::ostream* os) { *os << c.label; }
  std::string label;
  Media media;
  std::string caps;    // of the decoding pipeline's appsrc
  std::string decode;  // depayloader ! decoder
  std::optional<int64_t> bitrate;  // what the running encoder reads back
  int tone = 0;        // audio: the prompt's frequency
};

Media Audio(std::string name, uint8_t pt, int clock, int kbps) {
  Media m;
  m.Type = "audio", m.SipPayloadType = pt, m.Name = std::move(name), m.Clockrate = clock, m.Bitrate = kbps;
  return m;
}
Media Video(std::string name, uint8_t pt, int w, int h, int kbps) {
  Media m;
  m.Type = "video", m.SubType = "main", m.SipPayloadType = pt, m.Name = std::move(name), m.Clockrate = 90000;
  m.Width = w, m.Height = h, m.Framerate = 15, m.Bitrate = kbps;
  return m;
}
std::string RtpCaps(const std::string& media, int clock, const std::string& name, int pt) {
  return fmt::format("application/x-rtp,media=(string){},clock-rate=(int){},encoding-name=(string){},payload=(int){}",
                     media, clock, name, pt);
}

class MediaPlayerCodecTest : public MediaPlayerTest, public ::testing::WithParamInterface<CodecCase> {};

// Each negotiated codec: packets with the SIP payload type that decode to the prompt; the
// switch goes false and then true around the play; the encoder's bitrate in its own unit.
TEST_P(MediaPlayerCodecTest, PlaysInTheNegotiatedCodec) {
  const CodecCase& c = GetParam();
  const bool audio = c.media.Type == "audio";
  auto player = Player({{"tone", Material().tones.at(audio ? c.tone : 440)}}, {{"still", Material().still}});
  const PacketChan q = audio ? *relay_.AudioLocalChanel() : *relay_.VideoLocalChanel();
  if (audio) player->PlayAudio(c.media, "tone", false);
  else player->PlayVideo(c.media, "still", true);

  auto first = Next(q);
  ASSERT_TRUE(first.has_value());
  auto running = player->Running(c.media.Type);
  ASSERT_TRUE(running);
  if (c.bitrate) EXPECT_EQ(running->ElementProperty("encoder", "bitrate"), c.bitrate);
  std::vector<MediaPacket> packets{*first};
  if (audio) {
    ASSERT_TRUE(relay_.WaitCalls("SwitchLocalAudioTraffic", 2, 30s));  // the prompt's end
    for (auto& p : Drain(q)) packets.push_back(std::move(p));
  } else {
    for (int frames = Marker(*first); frames < 4;) {  // a few whole frames, then stop
      auto p = Next(q);
      ASSERT_TRUE(p.has_value());
      frames += Marker(*p);
      packets.push_back(std::move(*p));
    }
    player->StopVideo();
  }
  const std::vector<bool> history = audio ? relay_.AudioSwitchHistory() : relay_.VideoSwitchHistory();
  EXPECT_EQ(history, (std::vector<bool>{false, true}));

  for (const auto& p : packets) ASSERT_EQ(PayloadType(p), c.media.SipPayloadType);
  Decoded d = Decode(packets, c.caps, c.decode, audio);
  if (audio) {
    // A 2 s prompt spans 2 s of RTP time (the last packet's own 20 ms included).
    const int rtpClock = c.media.Name == "opus" ? 48000 : 8000;
    const double span = double(Timestamp(packets.back()) - Timestamp(packets.front())) / rtpClock + 0.02;
    EXPECT_NEAR(span, 2.0, 0.05);
    ASSERT_GT(d.samples.size(), std::size_t(d.rate));
    const double at = ToneShare(d.samples, d.rate, c.tone);
    const double off = ToneShare(d.samples, d.rate, c.tone * 1.37);
    EXPECT_GT(at, 0.5) << "tone share at " << c.tone << " Hz";
    EXPECT_LT(off, 0.05);
  } else {
    ASSERT_FALSE(d.frameSizes.empty());
    for (auto [w, h] : d.frameSizes) EXPECT_EQ(std::make_pair(w, h), std::make_pair(c.media.Width, c.media.Height));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Codecs, MediaPlayerCodecTest,
    ::testing::Values(
        CodecCase{"PCMU", Audio("PCMU", 0, 8000, 64), RtpCaps("audio", 8000, "PCMU", 0), "rtppcmudepay ! mulawdec",
                  std::nullopt, 440},
        CodecCase{"PCMA", Audio("PCMA", 8, 8000, 64), RtpCaps("audio", 8000, "PCMA", 8), "rtppcmadepay ! alawdec",
                  std::nullopt, 700},
        CodecCase{"G722", Audio("G722", 9, 8000, 64), RtpCaps("audio", 8000, "G722", 9), "rtpg722depay ! avdec_g722",
                  64000, 1000},
        CodecCase{"opus", Audio("opus", 111, 48000, 32), RtpCaps("audio", 48000, "OPUS", 111),
                  "rtpopusdepay ! opusdec", 32000, 1300},
        CodecCase{"H263", Video("H263", 34, 352, 288, 256), RtpCaps("video", 90000, "H263", 34),
                  "rtph263depay ! avdec_h263", 256000},
        CodecCase{"H263_1998", Video("H263-1998", 96, 352, 288, 256), RtpCaps("video", 90000, "H263-1998", 96),
                  "rtph263pdepay ! avdec_h263", 256000},
        CodecCase{"H264", Video("H264", 97, 320, 240, 300), RtpCaps("video", 90000, "H264", 97),
                  "rtph264depay ! avdec_h264", 300},
        CodecCase{"H264HP", Video("H264HP", 98, 640, 360, 500), RtpCaps("video", 90000, "H264", 98),
                  "rtph264depay ! avdec_h264", 500},
        CodecCase{"H265", Video("H265", 99, 320, 240, 400), RtpCaps("video", 90000, "H265", 99),
                  "rtph265depay ! avdec_h265", 400}),
    [](const auto& info) { return info.param.label; });

TEST_F(MediaPlayerTest, KeyFrameRequestBringsAnIdrOnARunningH264Still) {
  auto player = Player({}, {{"still", Material().still}});
  const PacketChan q = *relay_.VideoLocalChanel();
  player->PlayVideo(Video("H264", 97, 320, 240, 300), "still", true);
  // The first IDR opens the stream; after it only P frames come (key-int-max is huge).
  int framesAfterIdr = -1;
  while (framesAfterIdr < 5) {
    auto p = Next(q);
    ASSERT_TRUE(p.has_value());
    if (HasIdr(*p)) framesAfterIdr = 0;
    else if (framesAfterIdr >= 0 && Marker(*p)) ++framesAfterIdr;
  }
  player->RequestKeyFrameFromVideo();
  bool idr = false;
  for (int i = 0; i < 300 && !idr; ++i) {
    auto p = Next(q);
    ASSERT_TRUE(p.has_value());
    idr = HasIdr(*p);
  }
  EXPECT_TRUE(idr);
  EXPECT_TRUE(logs_->Contains("inserted keyFrame EventTypeCustomUpstream"));
  player->RequestKeyFrameFromVideo();  // nothing for audio only: no audio request exists here
  player->StopVideo();
}

TEST_F(MediaPlayerTest, StopRightAfterPlayStopsThatPrompt) {
  auto player = Player({{"tone", Material().tones.at(440)}}, {});
  player->PlayAudio(Audio("PCMU", 0, 8000, 64), "tone", true);
  player->StopAudio();
  EXPECT_TRUE(logs_->Contains("audio player stopped"));
  // The medium is free at once: the next prompt plays.
  player->PlayAudio(Audio("PCMU", 0, 8000, 64), "tone", true);
  ASSERT_TRUE(Next(*relay_.AudioLocalChanel()).has_value());
  player->StopAudio();
  ASSERT_TRUE(logs_->WaitForCount("audio player finished", 2));  // the first run ended unplayed
  const auto history = relay_.AudioSwitchHistory();
  ASSERT_FALSE(history.empty());
  EXPECT_TRUE(history.back());
  EXPECT_EQ(std::count(history.begin(), history.end(), false), 1);  // only the second prompt played
}

// A looping prompt whose queue is full and never read ends at the call's stop signal, with its
// pipeline at NULL: the streaming thread never waits on the queue.
TEST_F(MediaPlayerTest, LoopingPromptEndsAtTheCallsStopWithAFullQueue) {
  PacketChan small(2);
  auto player = Player({{"tone", Material().tones.at(440)}}, {}, small, std::nullopt);
  player->PlayAudio(Audio("PCMA", 8, 8000, 64), "tone", true);
  ASSERT_TRUE(logs_->WaitFor("local media queue is full"));
  auto running = player->Running("audio");
  ASSERT_TRUE(running);
  EXPECT_GT(running->Dropped(), 0u);
  stop_.Close();
  ASSERT_TRUE(logs_->WaitFor("audio player finished"));
  ASSERT_TRUE(audioSwitch_.WaitCount(2));
  EXPECT_EQ(audioSwitch_.Values(), (std::vector<bool>{false, true}));
  EXPECT_EQ(running->CurrentState(), GST_STATE_NULL);
  EXPECT_TRUE(logs_->Contains("closing controller"));
  // After the call's end nothing plays any more.
  player->PlayAudio(Audio("PCMA", 8, 8000, 64), "tone", true);
  EXPECT_EQ(player->Running("audio"), nullptr);
}

// A looping voice prompt starts its file again at each end and stays paced at its own rate:
// three passes of a 0.3 s prompt take at least most of their 0.9 s. The clock starts before
// the play, so the sink's pacing alone makes the bound: a late first packet under load cannot
// shorten it. Read again by multifilesrc, an Ogg file's timestamps would start over and the
// later passes would come at once.
TEST_F(MediaPlayerTest, LoopingVoicePromptStaysPacedAcrossItsEnds) {
  auto player = Player({{"short", Material().shortTone}}, {});
  const PacketChan q = *relay_.AudioLocalChanel();
  const auto start = std::chrono::steady_clock::now();
  player->PlayAudio(Audio("PCMU", 0, 8000, 64), "short", true);
  for (int i = 0; i < 45; ++i) ASSERT_TRUE(Next(q).has_value()) << i;
  EXPECT_GE(std::chrono::steady_clock::now() - start, 700ms);
  player->StopAudio();
  ASSERT_TRUE(logs_->WaitFor("audio player finished"));
  EXPECT_EQ(relay_.AudioSwitchHistory(), (std::vector<bool>{false, true}));
}

// A prompt started just before its owner lets the player go plays on to its end: the prompt's
// task holds the player from the moment it is started, not from when it first runs.
TEST_F(MediaPlayerTest, PromptStartedByAnOwnerThatLetsGoPlaysToItsEnd) {
  auto player = std::static_pointer_cast<service>(NewGstProcessor(
      {{"short", Material().shortTone}}, {}, [this](bool on) { relay_.SwitchLocalAudioTraffic(on); },
      [this](bool on) { relay_.SwitchLocalVideoTraffic(on); }, relay_.AudioLocalChanel(), relay_.VideoLocalChanel(),
      stop_, log_, {notYetRunning_.get_executor(), pool_.get()}));
  player->PlayAudio(Audio("PCMU", 0, 8000, 64), "short", false);
  player.reset();
  for (int i = 0; i < 3000 && !logs_->Contains("audio player finished"); ++i) notYetRunning_.run_for(10ms);
  EXPECT_TRUE(logs_->Contains("audio player finished"));
  EXPECT_EQ(relay_.AudioSwitchHistory(), (std::vector<bool>{false, true}));
}

TEST_F(MediaPlayerTest, TwoSyncPlaysPlayOneAfterTheOther) {
  auto player = Player({{"short", Material().shortTone}, {"loop", Material().tones.at(700)}}, {});
  auto plays = [player]() -> asio::awaitable<void> {
    co_await player->PlayAudioSync(Audio("PCMU", 0, 8000, 64), "short");
    co_await player->PlayAudioSync(Audio("PCMU", 0, 8000, 64), "short");
  };
  asio::co_spawn(threads_.io, plays, asio::use_future).get();
  EXPECT_EQ(relay_.AudioSwitchHistory(), (std::vector<bool>{false, true, false, true}));
  // While a looping prompt plays, a sync play is refused.
  player->PlayAudio(Audio("PCMU", 0, 8000, 64), "loop", true);
  auto refused = [player]() -> asio::awaitable<void> { co_await player->PlayAudioSync(Audio("PCMU", 0, 8000, 64), "short"); };
  asio::co_spawn(threads_.io, refused, asio::use_future).get();
  EXPECT_TRUE(logs_->Contains("audio is already playing, first stop audio play"));
  player->StopAudio();
}

// Paths that a launch text could not carry play the very file; refusals leave the medium
// with the platform.
TEST_F(MediaPlayerTest, PromptPathsAndRefusals) {
  const fs::path odd = Material().dir->path() / "a b 'q' \"d\" ! 100% %d";
  fs::create_directories(odd);
  const std::string oddFile = (odd / "tone !%s.ogg").string();
  fs::copy_file(Material().tones.at(1000), oddFile, fs::copy_options::overwrite_existing);
  auto player = Player({{"odd", oddFile}, {"empty", ""}, {"missing", oddFile + ".gone"}, {"dir", odd.string()}}, {});
  const PacketChan q = *relay_.AudioLocalChanel();
  std::vector<bool> switched;
  for (int run = 1; bool loop : {false, true}) {
    SCOPED_TRACE(loop ? "multifilesrc" : "filesrc");
    player->PlayAudio(Audio("PCMU", 0, 8000, 64), "odd", loop);
    ASSERT_TRUE(Next(q).has_value());  // this prompt's: its switch went to it already
    player->StopAudio();
    switched.insert(switched.end(), {false, true});
    EXPECT_EQ(relay_.AudioSwitchHistory(), switched);
    // A stopped pipeline may queue a few packets more until it is at NULL: once its run has
    // ended, none of them is taken for the next prompt's.
    ASSERT_TRUE(logs_->WaitForCount("audio player finished", run++));
    Drain(q);
  }
  EXPECT_TRUE(logs_->Contains("playing audio IVR file odd"));

  const std::size_t before = relay_.Count("SwitchLocalAudioTraffic");
  player->PlayAudio(Audio("PCMU", 0, 8000, 64), "nokey", false);
  EXPECT_TRUE(logs_->Contains("can't play audio nokey, file path not found"));
  player->PlayAudio(Audio("PCMU", 0, 8000, 64), "empty", false);
  EXPECT_TRUE(logs_->Contains("can't play audio empty, file path not found"));
  player->PlayAudio(std::nullopt, "odd", false);
  EXPECT_TRUE(logs_->Contains("no audio negotiated, skipping IVR play"));
  player->PlayAudio(Video("H264", 97, 320, 240, 300), "odd", false);
  EXPECT_TRUE(logs_->Contains("media type is not audio, skipping IVR play"));
  EXPECT_EQ(relay_.Count("SwitchLocalAudioTraffic"), before);  // none of them touched the switch

  player->PlayAudio(Audio("pcmu", 0, 8000, 64), "odd", false);
  EXPECT_TRUE(logs_->Contains("unsupported audio codec: pcmu"));
  EXPECT_EQ(relay_.Count("SwitchLocalAudioTraffic"), before + 1);
  EXPECT_TRUE(relay_.AudioSwitch());

  for (const char* key : {"missing", "dir"}) {
    SCOPED_TRACE(key);
    const std::size_t calls = relay_.Count("SwitchLocalAudioTraffic");
    player->PlayAudio(Audio("PCMU", 0, 8000, 64), key, false);
    ASSERT_TRUE(logs_->WaitFor("error start audio controller err=failed to set pipeline to PLAYING: src: "));
    ASSERT_TRUE(relay_.WaitCalls("SwitchLocalAudioTraffic", calls + 2));
    EXPECT_TRUE(relay_.AudioSwitch());
  }
  EXPECT_EQ(player->Running("audio"), nullptr);
}

TEST(MediaPlayerLaunchTextTest, SourcesAndBitrateUnits) {
  auto pcmu = AudioLaunchText(Audio("PCMU", 0, 8000, 64));
  ASSERT_TRUE(pcmu.has_value());
  EXPECT_EQ(*pcmu,
            "filesrc name=src ! oggdemux ! opusdec ! audioresample ! audio/x-raw,rate=8000,channels=1 ! mulawenc ! "
            "rtppcmupay pt=0 ! appsink name=audio");
  auto opus = AudioLaunchText(Audio("opus", 111, 48000, 0));
  ASSERT_TRUE(opus.has_value());
  EXPECT_EQ(opus->find("bitrate"), std::string::npos);  // no negotiated bitrate: the encoder's default
  EXPECT_TRUE(VideoLaunchText(Video("H264", 97, 320, 240, 300), true)->starts_with("multifilesrc name=src loop=true ! "));
  auto h263p = VideoLaunchText(Video("H263-1998", 96, 352, 288, 256), false);
  ASSERT_TRUE(h263p.has_value());
  EXPECT_NE(h263p->find("avenc_h263p name=encoder bitrate=256000 ! video/x-h263,h263version=h263p ! rtph263ppay pt=96"),
            std::string::npos);
  EXPECT_EQ(VideoLaunchText(Video("VP8", 100, 320, 240, 256), false).error().Text(), "unsupported video codec: VP8");
  EXPECT_EQ(SourceLocation("/p/100% %d.ogg", true), "/p/100%% %%d.ogg");
  EXPECT_EQ(SourceLocation("/p/100% %d.ogg", false), "/p/100% %d.ogg");
}

}  // namespace
}  // namespace mediaplayer::player
