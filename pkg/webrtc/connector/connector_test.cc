// The platform connector against the fake platform: the client API fake for the event and
// the ticket, the fake signalling service, and an answering webrtcbin per offer.

#include "pkg/webrtc/connector/connector.h"

#include <glib.h>
#include <gst/sdp/sdp.h>
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>

#include <algorithm>
#include <mutex>
#include <thread>

#include "pkg/grpcclients/log_capture.h"
#include "pkg/grpcclients/test_util.h"
#include "pkg/webrtc/peer/ice_thread.h"
#include "pkg/webrtc/peer/sctp_channels.h"
#include "test/fakes/platform/aiortc_answerer.h"
#include "test/fakes/platform/answerer.h"
#include "test/fakes/platform/media_check.h"
#include "test/fakes/platform/platform_link.h"
#include "test/fakes/platform/received_audio.h"
#include "test/fakes/platform/sdp_sections.h"
#include "tools/pkg/pubsub/tools/encode.h"

namespace webrtc::connector {
namespace {

using namespace std::chrono_literals;
using fakes::platform::Answerer;
using grpcclients::testing::Await;
using Json = nlohmann::json;

using fakes::platform::ParseOffer;


class ConnectorTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(platform_.Start(log_.Logger(), {"ev-1", "t&#+%1"})); }
  void TearDown() override { platform_.Stop(threads_.io.get_executor()); }

  // ConnectWS by slug, then the subscription, until "server:you_joined" reached the callback.
  void ConnectSignalling() {
    auto callback = [this](model::BaseRequest message) -> asio::awaitable<common::Result<void>> {
      std::lock_guard lock(mu_);
      seen_.push_back(message.Method);
      co_return common::Result<void>{};
    };
    auto session = platform_.ConnectSignalling(threads_.io.get_executor(), "room-slug", callback);
    ASSERT_TRUE(session) << session.error().Text();
    EXPECT_EQ(platform_.config.EventID, "ev-1");
    ASSERT_TRUE(platform_.conn->IsWsConnected());
    ASSERT_TRUE(grpcclients::testing::Eventually([&] { return Seen("server:you_joined"); }, 20s));
  }

  bool Seen(const std::string& method) {
    std::lock_guard lock(mu_);
    return std::find(seen_.begin(), seen_.end(), method) != seen_.end();
  }

  // The params of the last frame of one method that the service received.
  Json LastParams(const std::string& method) {
    auto frames = platform_.signalling->Frames();
    for (auto it = frames.rbegin(); it != frames.rend(); ++it) {
      Json j = Json::parse(*it, nullptr, false);
      if (j.is_object() && j.value("method", "") == method) return j.value("params", Json());
    }
    return Json();
  }

  grpcclients::testing::Threads threads_{2};
  grpcclients::testing::LogCapture log_;
  fakes::platform::PlatformLink platform_;

  std::mutex mu_;
  std::vector<std::string> seen_;
};

TEST_F(ConnectorTest, LoopbackThroughTheFakePlatform) {
  ConnectSignalling();
  // One event lookup by slug, and the ticket for its id.
  ASSERT_EQ(platform_.api.Calls("GetEventBySlug"), 1u);
  auto tickets = platform_.api.Requests<proto::GetTicketRequest>("GetTicket");
  ASSERT_EQ(tickets.size(), 1u);
  EXPECT_EQ(tickets[0].eventid(), "ev-1");
  EXPECT_EQ(tickets[0].userid(), "user-1");
  EXPECT_NE(platform_.signalling->Targets().at(0).find("ticket=t%26%23%2B%251&"), std::string::npos);

  ConnectionConfig media = platform_.MediaConfig();
  media.MicState = true;
  auto connected = Await(threads_.io, platform_.conn->ConnectWebRTC(media, platform_.ws_config));
  ASSERT_TRUE(connected) << connected.error().Text() << "\n" << (platform_.LastAnswerer() ? platform_.LastAnswerer()->AnswerSDP() : "");
  EXPECT_TRUE(platform_.conn->IsConnected());
  EXPECT_EQ(platform_.conn->AudioCodec(), "audio/PCMU");
  // The microphone was switched on after the media connected, and its answer awaited.
  auto methods = platform_.signalling->Methods();
  auto offer_at = std::find(methods.begin(), methods.end(), "client:request:media:sdp_offer");
  ASSERT_NE(offer_at, methods.end());
  EXPECT_NE(std::find(offer_at, methods.end(), "client:request:mic_state_change"), methods.end());
  EXPECT_EQ(std::find(methods.begin(), methods.end(), "client:request:cam_state_change"), methods.end());

  // The offer: the six transceiver records, mids "0" to "5" in order, one data-channel
  // section, no candidates.
  Json params = LastParams("client:request:media:sdp_offer");
  EXPECT_EQ(params["cam_state"], false);
  EXPECT_EQ(params["mic_state"], false);
  EXPECT_EQ(params["noise_suppression_state"], true);
  ASSERT_EQ(params["transceivers"].size(), 6u);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(params["transceivers"][i]["transceiver_id"], std::to_string(i));
  auto offer = model::DecompressSessionDescription(params["offer"].get<std::string>());
  ASSERT_TRUE(offer);
  auto sections = ParseOffer(offer->SDP);
  ASSERT_EQ(sections.size(), 7u);
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(sections[i].mid, std::to_string(i));
    EXPECT_FALSE(sections[i].candidates) << i;
  }
  EXPECT_EQ(sections[6].kind, "application");
  for (int i : {0, 1, 2}) EXPECT_EQ(sections[i].rtpmaps, std::vector<std::string>{"0 PCMU/8000"}) << i;

  auto answerer = platform_.LastAnswerer();
  ASSERT_TRUE(answerer);
  // Media flows once DTLS is done: write until the far end hears us.
  for (int i = 0; i < 1000 && answerer->Received("1").empty(); ++i) {
    ASSERT_TRUE(platform_.conn->WriteMainAudioBytes(fakes::platform::AudioPacket(i)));
    answerer->WaitReceived("1", 1, 10ms);
  }
  ASSERT_FALSE(answerer->Received("1").empty());

  // 1000 packets: the negotiated PT and our SSRC, everything else (sequence numbers with the
  // jump from the first packets included) as written.
  const size_t before = answerer->Received("1").size();
  std::vector<std::vector<uint8_t>> sent;
  for (int i = 2000; i < 3000; ++i) {
    sent.push_back(fakes::platform::AudioPacket(i));
    ASSERT_TRUE(platform_.conn->WriteMainAudioBytes(sent.back()));
    std::this_thread::sleep_for(1ms);  // pacing of the stream, not synchronisation
  }
  ASSERT_TRUE(answerer->WaitReceived("1", before + 1000));
  auto all = answerer->Received("1");
  size_t at = before > 0 ? before - 1 : 0;
  while (at < all.size() && fakes::platform::TimestampOf(all[at]) != fakes::platform::TimestampOf(sent[0])) ++at;
  ASSERT_TRUE(answerer->WaitReceived("1", at + 1000));
  all = answerer->Received("1");
  const uint32_t ssrc = fakes::platform::SSRCOf(all[at]);
  EXPECT_NE(ssrc, 0xEEEEEEEEu);
  for (size_t i = 0; i < sent.size(); ++i) {
    const auto& g = all[at + i];
    const auto& s = sent[i];
    ASSERT_EQ(g.size(), s.size()) << i;
    EXPECT_EQ(g[1] & 0x7f, 0) << i;
    EXPECT_EQ(g[1] & 0x80, s[1] & 0x80) << i;
    EXPECT_EQ(fakes::platform::TimestampOf(g), fakes::platform::TimestampOf(s)) << i;
    EXPECT_EQ(fakes::platform::SequenceOf(g), fakes::platform::SequenceOf(s)) << i;
    EXPECT_EQ(fakes::platform::SSRCOf(g), ssrc) << i;
    ASSERT_TRUE(std::equal(g.begin() + 12, g.end(), s.begin() + 12)) << i;
  }

  // The far end's tone reaches the audio receiver, set on the peer there is, at 1000 Hz.
  ASSERT_TRUE(platform_.conn->PeerClient());
  auto audio = std::make_shared<fakes::platform::ReceivedAudio>();
  platform_.conn->SetAudioReceiver(audio);
  std::vector<int16_t> samples;
  std::optional<uint16_t> last_seq;
  while (samples.size() < 8000) {
    auto packet = Await(threads_.io, audio->packets.Receive(5s));
    ASSERT_TRUE(packet);
    fakes::platform::AppendMuLawSamples(*packet, samples);
    // Numbered by the far end's payloader from a known start, in order.
    const uint16_t seq = fakes::platform::SequenceOf(*packet);
    EXPECT_LT(uint16_t(seq - fakes::platform::kToneFirstSequence), 1000) << seq;
    if (last_seq) {
      EXPECT_LT(uint16_t(seq - *last_seq - 1), 100) << *last_seq << " then " << seq;
    }
    last_seq = seq;
  }
  EXPECT_GT(fakes::platform::Power(samples, 1000, 8000), 100 * fakes::platform::Power(samples, 500, 8000));

  // The far end's VP8 presentation on mid "5" reaches the presentation's receiver, set on the
  // peer there is.
  auto presentation = std::make_shared<fakes::platform::ReceivedAudio>();
  platform_.conn->SetVideoContentReceiver(presentation);
  auto video = Await(threads_.io, presentation->packets.Receive(20s));
  ASSERT_TRUE(video) << answerer->AnswerSDP();
  EXPECT_EQ(platform_.conn->VideoContentMimeType(), "video/vp8");

  // Our picture loss indication for the presentation reaches its sender as RTCP PSFB FMT 1.
  ASSERT_TRUE(platform_.conn->WritePLIContent());
  EXPECT_TRUE(answerer->WaitFeedback(206, 1, 20s)) << [&] {
    std::string seen = "PLI events at the sender of mid 5: " + std::to_string(answerer->PLIsReceived("5")) + "; feedback:";
    for (const auto& f : answerer->FeedbackReceived())
      seen += " " + std::to_string(f.type) + "/" + std::to_string(f.fmt);
    return seen;
  }();

  // A far-end PLI on our main video comes out as a request for "videoMain".
  for (int i = 0; i < 1000 && answerer->Received("3").empty(); ++i) {
    ASSERT_TRUE(platform_.conn->WriteMainVideoBytes(fakes::platform::VideoPacket(i)));
    answerer->WaitReceived("3", 1, 10ms);
  }
  ASSERT_FALSE(answerer->Received("3").empty());
  auto plis = platform_.conn->GetPLIChan();
  ASSERT_TRUE(plis);
  ASSERT_TRUE(answerer->SendPLI("3"));
  auto pli = Await(threads_.io, plis->Receive(20s));
  ASSERT_TRUE(pli);
  EXPECT_EQ(pli->TrackName, "videoMain");

  // After the close the writers drop media without error, and nothing is left to read from.
  Await(threads_.io, platform_.conn->CloseWebRTCConnection());
  EXPECT_FALSE(platform_.conn->IsConnected());
  EXPECT_TRUE(platform_.conn->WriteMainAudioBytes(sent[0]));
  EXPECT_FALSE(platform_.conn->PeerClient());
}

}  // namespace
}  // namespace webrtc::connector

namespace webrtc::connector {
namespace {

// The answer with every candidate's port replaced by one nobody listens on.
std::string WithDeadCandidates(const std::string& compressed) {
  auto answer = model::DecompressSessionDescription(compressed);
  if (!answer) return compressed;
  std::string sdp;
  size_t at = 0;
  while (at < answer->SDP.size()) {
    size_t end = answer->SDP.find('\n', at);
    std::string line = answer->SDP.substr(at, end == std::string::npos ? std::string::npos : end - at + 1);
    at += line.size();
    if (line.starts_with("a=candidate:")) {
      // foundation component transport priority address port "typ" ...
      std::vector<std::string> words;
      size_t w = 0;
      while (w < line.size()) {
        size_t next = line.find(' ', w);
        words.push_back(line.substr(w, next == std::string::npos ? std::string::npos : next - w));
        w = next == std::string::npos ? line.size() : next + 1;
      }
      if (words.size() > 5) words[5] = "9";
      line.clear();
      for (size_t i = 0; i < words.size(); ++i) line += (i ? " " : "") + words[i];
    }
    sdp += line;
  }
  return *model::CompressSessionDescription({"answer", sdp});
}

TEST_F(ConnectorTest, FailedStepsCloseTheSignallingAndStopThePeer) {
  const std::string not_gzip = pubsub::tools::EncodeBase64("plain bytes");
  const std::string not_json = pubsub::tools::EncodeBase64(*pubsub::tools::Zip("{\"type\":"));
  struct Case {
    std::string name;
    std::function<std::optional<std::string>(const std::string&)> answer;
    std::string error;   // the step's error
    std::string reason;  // the close reason logged
    int answer_wait_sec = 20;  // only the silent far end is waited for briefly
  };
  const std::vector<Case> cases = {
      {"no answer", [](const std::string&) { return std::nullopt; }, "errTimeout", "WebrtcConn ReadResponseSDP error",
       1},
      {"bad Base64", [](const std::string&) { return std::string("%%%"); },
       model::DecompressSessionDescription("%%%").error().Text(), "WebrtcConn SetRemoteSDP error"},
      {"bad gzip", [&](const std::string&) { return not_gzip; },
       model::DecompressSessionDescription(not_gzip).error().Text(), "WebrtcConn SetRemoteSDP error"},
      {"bad JSON", [&](const std::string&) { return not_json; },
       model::DecompressSessionDescription(not_json).error().Text(), "WebrtcConn SetRemoteSDP error"},
      {"ICE does not connect", WithDeadCandidates, "checkingTimeoutErr", "WebrtcConn SetRemoteSDP error"},
  };
  // The peers' ICE thread and usrsctp's iterator thread are the process's, made once for all
  // peers: made before any count.
  (void)peer::IceThread::Shared();
  ASSERT_TRUE(peer::SctpChannels::NewSctpChannels({}, {}, log_.Logger()));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform_.ws_config.ReadAnswerTimeoutSec = c.answer_wait_sec;
    platform_.conn = platform_.NewConnector();
    ConnectSignalling();
    platform_.RewriteAnswers(c.answer);
    const size_t closes = platform_.signalling->Closes().size();
    const size_t threads = fakes::platform::ThreadCountBesideGrpc();
    const std::string names = fakes::platform::Joined(fakes::platform::ThreadNames());
    ConnectionConfig media = platform_.MediaConfig();
    media.TimeoutChecking = 2s;
    auto connected = Await(threads_.io, platform_.conn->ConnectWebRTC(media, platform_.ws_config));
    ASSERT_FALSE(connected);
    EXPECT_EQ(connected.error().Text(), c.error);
    // The signalling connection ended with a normal closure.
    auto stopped = platform_.conn->WsStopped();
    ASSERT_TRUE(stopped);
    EXPECT_TRUE(stopped->IsClosed());
    EXPECT_TRUE(platform_.signalling->WaitFor([&] { return platform_.signalling->Closes().size() > closes; }));
    EXPECT_EQ(platform_.signalling->Closes().back(), "1000 normal closure");
    auto messages = log_.Messages("");
    EXPECT_NE(std::find(messages.begin(), messages.end(), "ws disconnected by: " + c.reason), messages.end());
    // The peer is stopped and gone: no queues, no connected flag, its threads ended.
    EXPECT_FALSE(platform_.conn->PeerClient());
    EXPECT_FALSE(platform_.conn->IsConnected());
    EXPECT_TRUE(platform_.conn->WriteMainAudioBytes(fakes::platform::AudioPacket(0)));  // dropped
    // The far end's threads are not ours: it goes first.
    ASSERT_TRUE(grpcclients::testing::Eventually([&] { return platform_.LastAnswerer() != nullptr; }, 20s));
    platform_.ForgetAnswerers();
    // GStreamer's streaming tasks run on GLib's shared thread pool, where a thread whose task
    // ended waits idle for the next one (15 s by default): those belong to no peer and are
    // let go before counting. gRPC's threads (of the platform client) are not counted.
    EXPECT_TRUE(grpcclients::testing::Eventually(
        [&] {
          g_thread_pool_stop_unused_threads();
          return fakes::platform::ThreadCountBesideGrpc() <= threads;
        },
        20s))
        << fakes::platform::Joined(fakes::platform::ThreadNames()) << "; before: " << names;
  }
}

TEST_F(ConnectorTest, ASecondConnectionStopsTheFirstPeerAndStrayFramesAreDropped) {
  ConnectSignalling();
  auto first = Await(threads_.io, platform_.conn->ConnectWebRTC(platform_.MediaConfig(), platform_.ws_config));
  ASSERT_TRUE(first) << first.error().Text();
  auto first_stopped = platform_.conn->PeerStopped();
  ASSERT_TRUE(first_stopped);
  EXPECT_FALSE(first_stopped->IsClosed());

  // A frame that is not JSON is dropped with a warning; the connection goes on.
  platform_.signalling->Push("not json {");
  platform_.signalling->PushEvent("server:mute_all", Json::object());
  ASSERT_TRUE(grpcclients::testing::Eventually([&] { return Seen("server:mute_all"); }, 20s));
  bool warned = false;
  for (const auto& entry : log_.All())
    warned |= entry.value("level", "") == "[WARN]" && entry.value("msg", "").starts_with("dropped a signalling frame");
  EXPECT_TRUE(warned);

  auto second = Await(threads_.io, platform_.conn->ConnectWebRTC(platform_.MediaConfig(), platform_.ws_config));
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_TRUE(first_stopped->IsClosed());
  EXPECT_FALSE(platform_.conn->PeerStopped()->IsClosed());
  EXPECT_TRUE(platform_.conn->IsConnected());
}

TEST_F(ConnectorTest, RequestsWithoutSignallingFailAndSecretsStayOutOfInfoLines) {
  EXPECT_EQ(platform_.conn->SendImHere().error().Text(), "no signalling connection");
  EXPECT_EQ(platform_.conn->SubscribeToConference("e", "s", "2.0").error().Text(), "no signalling connection");
  EXPECT_EQ(Await(threads_.io, platform_.conn->SetMicMainState(true, true)).error().Text(), "no signalling connection");
  EXPECT_FALSE(platform_.conn->WritePLIContent());
  EXPECT_TRUE(platform_.conn->WriteMainVideoBytes(fakes::platform::VideoPacket(0)));  // no peer: dropped
  for (const auto& replaced :
       {platform_.conn->ReplaceAudioTrackToVoiceMessage(), platform_.conn->ReplaceAudioTrackFromVoiceMessage()})
    EXPECT_EQ(replaced.error().Text(), "cannot replace the audio track: no peer client");

  ConnectSignalling();
  auto connected = Await(threads_.io, platform_.conn->ConnectWebRTC(platform_.MediaConfig(), platform_.ws_config));
  ASSERT_TRUE(connected) << connected.error().Text();
  auto answer = platform_.LastAnswerer()->AnswerSDP();
  const std::string pwd_line = answer.substr(answer.find("a=ice-pwd:"), answer.find('\r', answer.find("a=ice-pwd:")) - answer.find("a=ice-pwd:"));
  ASSERT_GT(pwd_line.size(), 10u);
  for (const auto& entry : log_.All()) {
    const std::string line = entry.dump();
    EXPECT_EQ(line.find(pwd_line.substr(10)), std::string::npos) << line;
    EXPECT_EQ(line.find("t&#+%1"), std::string::npos) << line;
    if (entry.value("level", "") != "[DEBUG]") {
      EXPECT_EQ(line.find("fingerprint"), std::string::npos) << line;
    }
  }
  EXPECT_EQ(MaskIcePasswords("v=0\r\na=ice-pwd:secret\r\na=x\r\n"), "v=0\r\na=ice-pwd:***\r\na=x\r\n");
}

// A ticket is for one event: without an event id, given or found by slug, ConnectWS fails
// before asking for one, and no signalling connection opens.
TEST_F(ConnectorTest, ConnectWSWithoutAnEventAsksForNoTicket) {
  struct Case {
    std::string name;
    std::string slug;
    bool event_found;
    std::string error;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"no slug, no event id", "", true, "no event to connect to: neither an event id nor a slug given",
       "WebrtcConn ConnectWS error no event to connect to: neither an event id nor a slug given"},
      {"a slug without an event", "room-gone", false, "event not found", "GetEventIDBySlug error event not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.event_found) platform_.api.Reply("GetEventBySlug", proto::EventResponse());
    platform_.conn = platform_.NewConnector();
    ConnectionConfig config;
    config.UserID = "user-1";
    config.Slug = c.slug;
    auto callback = [](model::BaseRequest) -> asio::awaitable<common::Result<void>> { co_return common::Result<void>{}; };
    const size_t tickets = platform_.api.Calls("GetTicket");
    auto session = Await(threads_.io, platform_.conn->ConnectWS(config, platform_.ws_config, callback));
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error().Text(), c.error);
    EXPECT_EQ(platform_.api.Calls("GetTicket"), tickets);
    EXPECT_TRUE(config.EventID.empty());
    EXPECT_FALSE(platform_.conn->IsWsConnected());
    EXPECT_FALSE(platform_.conn->WsStopped());
    auto messages = log_.Messages("");
    EXPECT_NE(std::find(messages.begin(), messages.end(), c.line), messages.end());
  }
}

// A track of a connected peer whose stream stopped for good ends the signalling connection
// with the reason, so that the call ends; the failure is logged with its cause.
TEST_F(ConnectorTest, AStoppedTrackEndsTheSignallingConnection) {
  ConnectSignalling();
  auto connected = Await(threads_.io, platform_.conn->ConnectWebRTC(platform_.MediaConfig(), platform_.ws_config));
  ASSERT_TRUE(connected) << connected.error().Text();
  auto stopped = platform_.conn->WsStopped();
  ASSERT_TRUE(stopped);
  platform_.conn->PeerClient()->FailSendStream("3");
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(platform_.conn->WriteMainVideoBytes(fakes::platform::VideoPacket(i)));
  ASSERT_TRUE(grpcclients::testing::Eventually([&] { return stopped->IsClosed(); }, 20s));
  auto messages = log_.Messages("");
  EXPECT_NE(std::find(messages.begin(), messages.end(), "ws disconnected by: WebrtcConn peer error"), messages.end());
  EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                          [](const std::string& m) {
                            return m.starts_with("WebrtcConn peer error the videoMain track stopped: ");
                          }),
            1);
}

TEST_F(ConnectorTest, CrossCheckWithAnAiortcAnswerer) {
  fakes::platform::AiortcAnswerer aiortc;
  ASSERT_TRUE(aiortc.Started());
  platform_.signalling->SetOfferAnswerer([&](const std::string& offer) { return aiortc.Answer(offer); });
  ConnectSignalling();
  // Set before there is a peer: the connector hands it to the peer it makes.
  auto audio = std::make_shared<fakes::platform::ReceivedAudio>();
  platform_.conn->SetAudioReceiver(audio);
  auto connected = Await(threads_.io, platform_.conn->ConnectWebRTC(platform_.MediaConfig(), platform_.ws_config));
  ASSERT_TRUE(connected) << connected.error().Text();
  ASSERT_TRUE(aiortc.WaitLine("connected"));
  // The three data channels open at the far end.
  for (const char* label : {"channel vad", "channel stats", "channel speed"}) EXPECT_TRUE(aiortc.WaitLine(label)) << label;

  // Our tone (1000 Hz mu-law, written as RTP) is heard there, theirs here.
  std::thread writer([&] {
    for (int i = 0; i < 150; ++i) {
      (void)platform_.conn->WriteMainAudioBytes(fakes::platform::ToneAudioPacket(i));
      std::this_thread::sleep_for(20ms);  // the stream's own pace
    }
  });
  std::vector<int16_t> samples;
  while (samples.size() < 8000) {
    auto packet = Await(threads_.io, audio->packets.Receive(10s));
    if (!packet) break;
    fakes::platform::AppendMuLawSamples(*packet, samples);
  }
  writer.join();
  ASSERT_GE(samples.size(), 8000u);
  EXPECT_GT(fakes::platform::Power(samples, 1000, 8000), 100 * fakes::platform::Power(samples, 500, 8000));
  EXPECT_TRUE(aiortc.WaitLine("tone 1000")) << [&] {
    std::string all;
    for (const auto& l : aiortc.Lines()) all += l.substr(0, 80) + "\n";
    return all;
  }();

  // The voice message takes mid "1" and gives it back: its requests name the track it carries.
  auto plis = platform_.conn->GetPLIChan();
  ASSERT_TRUE(plis);
  for (bool to_voice : {true, false}) {
    SCOPED_TRACE(to_voice);
    ASSERT_TRUE(to_voice ? platform_.conn->ReplaceAudioTrackToVoiceMessage()
                         : platform_.conn->ReplaceAudioTrackFromVoiceMessage());
    ASSERT_TRUE(aiortc.SendPLI("1"));
    auto request = Await(threads_.io, plis->Receive(20s));
    ASSERT_TRUE(request);
    EXPECT_EQ(request->TrackName, to_voice ? "audioVoiceMessage" : "audioMain");
  }
}

}  // namespace
}  // namespace webrtc::connector
