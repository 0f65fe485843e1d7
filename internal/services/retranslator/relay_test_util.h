/*
 * Runs the relay for a test and lets the test play both of its neighbours. SetUp brings up the
 * media controller and its client; Make then builds the relay from Params, which points it at the
 * fixture's sockets, flags, clocks and connector. A packet given to FakeWebRTC goes on the calling
 * thread into the receiver that the relay registered, and comes out at a Peer socket; what the
 * relay sends the other way is kept in FakeWebRTC under one lock until the test reads it. Relay
 * work runs on the fixture's threads, so a test waits for a result through the bounded waits, and
 * TearDown stops the relay before the members go.
 */
#pragma once
// The media relay's test bed: the relay on 127.0.0.1 with every leg, the fake media controller
// behind real gRPC with the fake transcoder and SIP translator forwarders, a stand-in for the
// call's platform connector, the endpoint's six sockets, clocks the test moves and periods
// scaled down.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "internal/services/retranslator/service.h"
#include "internal/services/retranslator/test_util.h"
#include "test/fakes/media_params.h"
#include "test/fakes/platform/media_forwarders.h"

namespace retranslator::testing {

using namespace std::chrono_literals;

// The call's platform connector as the relay uses it: a connected flag, the audio and the
// presentation receivers, the peer's picture loss queue (replaced on a "reconnect"), and a
// record of what the relay wrote and asked.
class FakeWebRTC final : public webrtc::connector::IWebRTCConnection {
 public:
  using Packet = webrtc::connector::Packet;
  // Coroutines of this type end in a common::Result: success of a Task<void> is an empty
  // Result<void>, a failure is common::Fail.
  template <class T>
  using Task = webrtc::connector::Task<T>;

  // Changes only what IsConnected reports. Receivers stay in place, so SendAudio and SendContent
  // still hand packets over while this is false.
  void SetConnected(bool on) { connected_.store(on); }
  // A new peer: a fresh queue, new streams.
  void Reconnect() {
    // Both receivers are copied under the lock and told after it is released: one that calls back
    // into this object would otherwise lock mu_ a second time on the same thread and hang.
    std::shared_ptr<webrtc::peer::PacketReceiver> audio;
    std::shared_ptr<webrtc::peer::PacketReceiver> presentation;
    {
      std::lock_guard lock(mu_);
      // The old queue is closed before it is replaced, so a reader of it can notice the end; it
      // then has to ask GetPLIChan again for the new one.
      pli_.Close();
      pli_ = common::async::Chan<webrtc::peer::PLIReq>(100);
      audio = receiver_;
      presentation = contentReceiver_;
    }
    if (audio) audio->OnNewStream();
    if (presentation) presentation->OnNewStream();
  }
  // A packet of the conference audio or of the presentation as the peer hands it over: to its
  // receiver, on the calling thread; false without one.
  bool SendAudio(Packet packet) { return Hand(receiver_, packet); }
  // Only a reference to the slot is passed here; Hand reads the pointer itself under the lock. The
  // packet is taken by value because OnPacket gets a mutable span and may rewrite the bytes.
  bool SendContent(Packet packet) { return Hand(contentReceiver_, packet); }
  common::async::Chan<webrtc::peer::PLIReq> Pli() const {
    std::lock_guard lock(mu_);
    return pli_;
  }
  void SetMime(std::string mime) {
    std::lock_guard lock(mu_);
    mime_ = std::move(mime);
  }
  // Until the relay has asked for the presentation's type `count` times.
  bool WaitMimeAsked(std::size_t count, std::chrono::milliseconds limit = 20s) const {
    std::unique_lock lock(mu_);
    // The count runs from construction and is never reset, so `count` is a total, not a number of
    // further questions.
    return cv_.wait_for(lock, limit, [&] { return mimeAsked_ >= count; });
  }
  // The failure holds for every later StartScreenSharing until an empty text is set, which means
  // success again.
  void FailStartScreenSharing(std::string text) {
    std::lock_guard lock(mu_);
    startSharingFailure_ = std::move(text);
  }
  std::vector<Packet> Written(const std::string& track) const {
    std::lock_guard lock(mu_);
    auto it = written_.find(track);
    // A copy is returned, so the test can look through it while the relay goes on writing. An
    // unknown track name gives an empty list, just as a track with no packets does.
    return it == written_.end() ? std::vector<Packet>{} : it->second;
  }
  bool WaitWritten(const std::string& track, std::size_t count, std::chrono::milliseconds limit = 20s) const {
    std::unique_lock lock(mu_);
    // The track's entry appears with its first packet, so the predicate must allow for a missing
    // one; a mistyped name shows up only as a timeout.
    return cv_.wait_for(lock, limit, [&] {
      auto it = written_.find(track);
      return it != written_.end() && it->second.size() >= count;
    });
  }
  std::vector<std::string> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::size_t Count(const std::string& call) const {
    std::lock_guard lock(mu_);
    return std::count(calls_.begin(), calls_.end(), call);
  }
  bool WaitCount(const std::string& call, std::size_t count, std::chrono::milliseconds limit = 20s) const {
    std::unique_lock lock(mu_);
    // std::count returns a signed number, hence the cast of `count`. Calls made before the wait
    // count too: to wait for one more call, pass the earlier Count() plus one.
    return cv_.wait_for(lock, limit, [&] { return std::count(calls_.begin(), calls_.end(), call) >= static_cast<long>(count); });
  }
  std::vector<reports::CClientStatMsg> Reports() const {
    std::lock_guard lock(mu_);
    return reports_;
  }

  // ---- IWebRTCConnection ----
  boost::asio::awaitable<void> CloseWebRTCConnection() override { co_return; }
  // A step like this one succeeds at once and leaves no record, so Calls() and Count() tell
  // nothing about it. Recorded are the calls that go through Record.
  common::Result<void> ConfirmPinCode(const std::string&) override { return {}; }
  Task<std::string> ConnectWS(webrtc::connector::ConnectionConfig&, const webrtc::websocket::Config&,
                              const webrtc::websocket::MessageCallback&) override {
    co_return std::string();
  }
  Task<std::string> ConnectWebRTC(const webrtc::connector::ConnectionConfig&, const webrtc::websocket::Config&) override {
    co_return std::string();
  }
  boost::asio::awaitable<void> Disconnect() override { co_return; }
  std::optional<common::async::Chan<webrtc::peer::PLIReq>> GetPLIChan() const override { return Pli(); }
  void SetAudioReceiver(std::shared_ptr<webrtc::peer::PacketReceiver> receiver) override {
    std::lock_guard lock(mu_);
    receiver_ = std::move(receiver);
  }
  void SetVideoContentReceiver(std::shared_ptr<webrtc::peer::PacketReceiver> receiver) override {
    std::lock_guard lock(mu_);
    contentReceiver_ = std::move(receiver);
  }
  bool IsConnected() const override { return connected_.load(); }
  bool IsWsConnected() const override { return true; }
  void RegisterOnWsMessageCallback(const webrtc::websocket::MessageCallback&) override {}
  common::Result<void> ReplaceAudioTrackFromVoiceMessage() override { return {}; }
  common::Result<void> ReplaceAudioTrackToVoiceMessage() override { return {}; }
  common::Result<void> RequestConferenceState(const std::string&) override { return {}; }
  void ResetVideoContentMimeType() override {}
  common::Result<void> SendGiveMeScreenSharing(const std::string&, const std::string&) override { return {}; }
  common::Result<void> SendImHere() override { return {}; }
  common::Result<void> SendReportToWebsocket(const reports::CClientStatMsg& report) override {
    std::lock_guard lock(mu_);
    reports_.push_back(report);
    cv_.notify_all();
    return {};
  }
  Task<void> SetMicMainState(bool, bool) override { co_return common::Result<void>{}; }
  Task<void> SetVideoMainState(bool state, bool) override {
    // The state becomes part of the recorded name, so a test can count switching on and switching
    // off apart from each other.
    Record(state ? "SetVideoMainState(true)" : "SetVideoMainState(false)");
    co_return common::Result<void>{};
  }
  Task<void> StartScreenSharing(bool) override {
    // Recorded before the failure is looked up, so a refused start is counted as well, and a test
    // can see repeated attempts.
    Record("StartScreenSharing");
    std::string failure;
    {
      std::lock_guard lock(mu_);
      failure = startSharingFailure_;
    }
    if (!failure.empty()) co_return common::Fail(failure);
    co_return common::Result<void>{};
  }
  Task<void> StopScreenSharing(bool) override {
    Record("StopScreenSharing");
    co_return common::Result<void>{};
  }
  common::Result<void> SubscribeToConference(const std::string&, const std::string&, const std::string&) override {
    return {};
  }
  common::Result<void> UnsubscribeFromConference(const std::string&, const std::string&) override { return {}; }
  std::string VideoContentMimeType() const override {
    std::lock_guard lock(mu_);
    // Counting inside a const getter is why mimeAsked_, mu_ and cv_ are mutable. The count and the
    // returned type are read under one lock, so a question counted after SetMime got the new type.
    ++mimeAsked_;
    cv_.notify_all();
    return mime_;
  }
  // The track names given to Write here and below are the keys that Written and WaitWritten
  // expect, letter for letter.
  common::Result<void> WriteContentAudioBytes(std::span<const uint8_t> p) override { return Write("content audio", p); }
  common::Result<void> WriteContentVideoBytes(std::span<const uint8_t> p) override { return Write("content video", p); }
  common::Result<void> WriteMainAudioBytes(std::span<const uint8_t> p) override { return Write("main audio", p); }
  common::Result<void> WriteMainVideoBytes(std::span<const uint8_t> p) override { return Write("main video", p); }
  common::Result<void> WritePLIContent() override {
    Record("WritePLIContent");
    return {};
  }
  std::optional<common::async::Signal> WsStopped() const override { return std::nullopt; }

 private:
  // Copies the pointer under the lock and calls the receiver without it. The copy keeps the
  // receiver alive even if it is replaced meanwhile, so one last packet may still reach a receiver
  // that was just taken out.
  bool Hand(const std::shared_ptr<webrtc::peer::PacketReceiver>& slot, Packet& packet) {
    std::shared_ptr<webrtc::peer::PacketReceiver> receiver;
    {
      std::lock_guard lock(mu_);
      receiver = slot;
    }
    if (!receiver) return false;
    receiver->OnPacket(packet);
    return true;
  }
  void Record(const std::string& call) {
    std::lock_guard lock(mu_);
    calls_.push_back(call);
    cv_.notify_all();
  }
  common::Result<void> Write(const std::string& track, std::span<const uint8_t> p) {
    std::lock_guard lock(mu_);
    // The span is valid only for the call, so its bytes are copied into a packet of their own.
    written_[track].emplace_back(p.begin(), p.end());
    cv_.notify_all();
    return {};
  }
  std::atomic<bool> connected_{true};
  // Guards all fields below except cv_; connected_ is atomic and stands apart. It is not
  // recursive, so no method may call another locking one while holding it.
  mutable std::mutex mu_;
  // One condition serves the waits for writes, calls and type questions, so changes use notify_all
  // and each wait checks its own predicate.
  mutable std::condition_variable cv_;
  std::shared_ptr<webrtc::peer::PacketReceiver> receiver_;
  std::shared_ptr<webrtc::peer::PacketReceiver> contentReceiver_;
  common::async::Chan<webrtc::peer::PLIReq> pli_{100};
  std::string mime_ = "video/VP8";
  mutable std::size_t mimeAsked_ = 0;
  std::string startSharingFailure_;
  std::map<std::string, std::vector<Packet>> written_;
  std::vector<std::string> calls_;
  std::vector<reports::CClientStatMsg> reports_;
};

// An endpoint socket the test reads with a bound wait.
class Peer {
 public:
  // The io_context is never run: the socket is used with blocking calls only. Port 0 lets the
  // system choose a free port, which Addr() then reports, so several peers and parallel tests do
  // not collide.
  Peer() : socket_(io_) {
    socket_.open(boost::asio::ip::udp::v4());
    socket_.bind(Endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    // Asks for 1 MiB so that a burst can wait in the socket while the test is busy elsewhere.
    socket_.set_option(boost::asio::socket_base::receive_buffer_size(1 << 20));
  }
  Endpoint Addr() const { return socket_.local_endpoint(); }
  void SendTo(const Endpoint& to, const std::vector<std::uint8_t>& bytes) { socket_.send_to(boost::asio::buffer(bytes), to); }
  // The next datagram, or none within `limit`.
  std::optional<std::vector<std::uint8_t>> Receive(std::chrono::milliseconds limit = 10s) {
    // A blocking receive has no time limit, so the socket is polled every millisecond and read
    // only when something waits. With a zero limit the loop does not run and nothing is returned,
    // even if a datagram is queued.
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (socket_.available() > 0) {
        std::vector<std::uint8_t> buf(2048);
        Endpoint from;
        // The receive fills the 2048-byte buffer first; the resize then cuts it to the datagram's
        // length.
        buf.resize(socket_.receive_from(boost::asio::buffer(buf), from));
        return buf;
      }
      std::this_thread::sleep_for(1ms);
    }
    return std::nullopt;
  }
  // A number of bytes, not of datagrams: use it to tell whether something waits.
  std::size_t Pending() { return socket_.available(); }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::udp::socket socket_;
};

// An RTP packet: version 2, the given fields and payload.
inline std::vector<std::uint8_t> Rtp(std::uint8_t pt, std::uint16_t seq, std::uint32_t ts, std::uint32_t ssrc,
                                     std::vector<std::uint8_t> payload = std::vector<std::uint8_t>(20, 0xAB),
                                     bool marker = false) {
  // The header is 12 bytes with no extension and no CSRC, numbers in network order; with the
  // default payload the packet has 32 bytes. Sequence number 700 is 0x02BC, so bytes 2 and 3 are
  // 0x02 and 0xBC. `pt` must stay below 128, or it sets the marker bit.
  std::vector<std::uint8_t> p = {0x80, static_cast<std::uint8_t>((marker ? 0x80 : 0) | pt),
                                 static_cast<std::uint8_t>(seq >> 8), static_cast<std::uint8_t>(seq),
                                 static_cast<std::uint8_t>(ts >> 24), static_cast<std::uint8_t>(ts >> 16),
                                 static_cast<std::uint8_t>(ts >> 8), static_cast<std::uint8_t>(ts),
                                 static_cast<std::uint8_t>(ssrc >> 24), static_cast<std::uint8_t>(ssrc >> 16),
                                 static_cast<std::uint8_t>(ssrc >> 8), static_cast<std::uint8_t>(ssrc)};
  p.insert(p.end(), payload.begin(), payload.end());
  return p;
}
// The mask takes off the marker: type 97 with the marker is 0xE1, and 0xE1 & 0x7F is 97 again.
// These readers check no length, so the packet must hold the header.
inline std::uint8_t PayloadTypeOf(const std::vector<std::uint8_t>& p) { return p[1] & 0x7F; }
inline std::uint16_t SeqOf(const std::vector<std::uint8_t>& p) { return static_cast<std::uint16_t>(p[2] << 8 | p[3]); }
inline std::uint32_t TsOf(const std::vector<std::uint8_t>& p) {
  // Each byte is widened to 32 unsigned bits before the shift; as a plain int, a first byte of
  // 0x80 or more would run into the sign bit.
  return std::uint32_t(p[4]) << 24 | std::uint32_t(p[5]) << 16 | std::uint32_t(p[6]) << 8 | p[7];
}

using fakes::MakeMedia;

// What a test varies in the call it sets up; Params turns it into the relay's parameters. With
// `video` or `content` off, that medium's parameters stay at their defaults, though its socket
// addresses are still filled in.
struct RelaySetup {
  bool video = true;
  bool content = true;
  bool dual = false;
  bool bfcp = false;
  std::uint8_t dtmfPT = 101;
  medianegotiator::Media audio = MakeMedia("audio", "", 0, 0, "PCMU", 8000);
};

// Members are destroyed in reverse order of declaration, so relay_ is let go before threads_, and
// threads_ before the sockets, the client and the server.
class RelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = fakes::FakeServer::Start({&mc_});
    auto client = grpcclients::NewMediaController(grpcclients::testing::Plain({server_->Address()}), 2000, "org-1",
                                                  log_.Logger());
    ASSERT_TRUE(client.has_value());
    client_ = std::move(*client);
    for (std::size_t i = 0; i < client_->connection().Size(); ++i) {
      // Waiting for every channel here keeps connection set-up out of the tests' own short
      // timings.
      ASSERT_TRUE(client_->connection().Channel(i)->WaitForConnected(std::chrono::system_clock::now() + 20s));
    }
    auto cfg = std::make_shared<config::Config>();
    cfg->SIP.HostInternalAddr = "127.0.0.1";
    cfg->GRPC.Host = "127.0.0.1";
    cfg->GRPC.Port = 7001;
    cfg_ = cfg;
  }
  void TearDown() override {
    // The context is closed first, then the relay, and WaitIdle holds the fixture until the
    // relay's work has ended, as that work uses the sockets and threads about to be destroyed.
    // Only the relay made last is closed here.
    ctx_.Close();
    if (relay_) {
      relay_->CloseRetranslator();
      relay_->WaitIdle();
    }
  }

  retranslator::RetranslatorParams Params(const RelaySetup& s = {}) {
    retranslator::RetranslatorParams p;
    p.CallID = "call-1";
    p.EventID = eventID_;
    p.SignalingSessionID = std::make_shared<AtomicText>("session-1");
    // The flags and the event text are shared pointers, so a test can change them during the call.
    // Plain values such as mimeTypeWait_ are copied and must be set before Make.
    p.IsCamEnabledSignal = camEnabled_;
    p.IsReadyForPli = readyForPli_;
    p.DTMFPayloadType = s.dtmfPT;
    p.SipTranslatorSessionID = "translator-session";
    p.AudioParams = s.audio;
    if (s.video) {
      p.VideoParams = MakeMedia("video", "main", 97, 98, "H264", 90000, 1280, 720, 30, 1024, 512);
    }
    if (s.content) {
      p.ContentParams = MakeMedia("video", "content", 99, 100, "H264", 90000, 1920, 1080, 15, 1024, 768);
    }
    auto addr = [](Peer& peer) { return std::pair{std::string("127.0.0.1"), static_cast<int>(peer.Addr().port())}; };
    std::tie(p.SipCreds.AudioSIPIP, p.SipCreds.AudioSIPPort) = addr(audio_);
    std::tie(p.SipCreds.AudioRTCPIP, p.SipCreds.AudioRTCPPort) = addr(audioRtcp_);
    std::tie(p.SipCreds.VideoSIPIP, p.SipCreds.VideoSIPPort) = addr(video_);
    std::tie(p.SipCreds.VideoRTCPIP, p.SipCreds.VideoRTCPPort) = addr(videoRtcp_);
    std::tie(p.SipCreds.ContentSIPIP, p.SipCreds.ContentSIPPort) = addr(content_);
    std::tie(p.SipCreds.ContentRTCPIP, p.SipCreds.ContentRTCPPort) = addr(contentRtcp_);
    p.IsDualVideoEnabled = s.dual;
    p.IsBFCPCreated = s.bfcp;
    p.WebRTC = webrtc_;
    p.MediaController = client_;
    p.Config = cfg_;
    p.Logger = log_.Logger();
    p.Executor = threads_.io.get_executor();
    p.Clock = clocks_.Get();
    auto& t = p.Timings;
    // Periods of some milliseconds let many rounds fit into one bounded wait: a 20 s limit spans
    // 400 rounds of 50 ms.
    t.monitorPeriod = 50ms;
    t.audioLossPeriod = 50ms;
    t.audioQueueRefresh = 30ms;
    t.pliConnectPoll = 20ms;
    t.cameraPeriod = 60ms;
    t.cameraKeyFrameDelay = 20ms;
    t.videoLossPeriod = 50ms;
    t.outputConnectPoll = 5ms;
    t.readyForPliDelay = 10ms;
    t.readyForPliPoll = 5ms;
    t.videoLivenessPeriod = 20ms;
    t.contentLivenessPeriod = 20ms;
    t.contentKeyFrameDelay = 20ms;
    t.mimeTypeWait = mimeTypeWait_;
    t.bitrateRetry = 10ms;
    t.rtcpKeepAlive = 50ms;
    t.rtcpReport = 50ms;
    return p;
  }

  // The relay on the stand-in connector, or on `link` (the real one).
  std::shared_ptr<service> Make(const RelaySetup& s = {},
                                std::shared_ptr<webrtc::connector::IWebRTCConnection> link = nullptr) {
    auto p = Params(s);
    // With a link the relay does not get webrtc_, which then records nothing for this relay.
    if (link) p.WebRTC = std::move(link);
    auto made = NewRetranslator(p);
    EXPECT_TRUE(made.has_value()) << made.error().Text();
    // A failed set-up is reported as a test failure and gives null, so a caller should check the
    // pointer before using it.
    if (!made) return nullptr;
    relay_ = std::dynamic_pointer_cast<service>(*made);
    return relay_;
  }

  template <class T>
  T Await(boost::asio::awaitable<T> task) {
    // Blocks until the task ends and rethrows its exception, so call it from the test's thread,
    // not from one that runs threads_.io.
    return boost::asio::co_spawn(threads_.io, std::move(task), boost::asio::use_future).get();
  }
  void AwaitVoid(boost::asio::awaitable<void> task) {
    boost::asio::co_spawn(threads_.io, std::move(task), boost::asio::use_future).get();
  }

  // The platform presents on the stand-in: five packets (numbered from 700) through the
  // platform presentation's transcoder to the endpoint's content socket, as they arrived there.
  std::vector<std::vector<std::uint8_t>> PlatformContentAtTheEndpoint() {
    std::vector<std::vector<std::uint8_t>> got;
    auto output = forwarders_.Newest("_kamucontent");
    EXPECT_TRUE(output.has_value());
    if (!output) return got;
    for (std::uint16_t s = 0; s < 5; ++s) EXPECT_TRUE(webrtc_->SendContent(Rtp(96, 700 + s, 0, 0x77)));
    // Waiting for the forwarder first tells a packet lost before the transcoder from one lost on
    // the way to the endpoint.
    EXPECT_TRUE(forwarders_.WaitReceived(output->id, 5));
    for (int i = 0; i < 5; ++i) {
      auto d = content_.Receive();
      // Stops at the first missing packet, so a broken path costs one receive timeout instead of
      // five; the caller sees fewer than five packets.
      if (!d) break;
      got.push_back(std::move(*d));
    }
    return got;
  }

  std::size_t CountLines(const std::string& logger, const std::string& line) {
    auto m = log_.Messages(logger);
    // Counts messages equal to the whole line; a line that merely contains the text does not
    // count.
    return std::count(m.begin(), m.end(), line);
  }
  static bool Eventually(const std::function<bool()>& f, std::chrono::milliseconds limit = 20s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (f()) return true;
      std::this_thread::sleep_for(2ms);
    }
    // One last look after the deadline catches a condition that came true during the final sleep,
    // and makes a zero limit still check once.
    return f();
  }

  grpcclients::testing::LogCapture log_;
  fakes::FakeMediaController mc_;
  // Declared after mc_, which it is built on.
  fakes::platform::MediaForwarders forwarders_{mc_};
  std::unique_ptr<fakes::FakeServer> server_;
  std::shared_ptr<grpcclients::MediaController> client_;
  std::shared_ptr<const config::Config> cfg_;
  std::shared_ptr<FakeWebRTC> webrtc_ = std::make_shared<FakeWebRTC>();
  std::shared_ptr<AtomicText> eventID_ = std::make_shared<AtomicText>("event-1");
  std::shared_ptr<std::atomic<bool>> camEnabled_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> readyForPli_ = std::make_shared<std::atomic<bool>>(false);
  FakeClocks clocks_;
  Duration mimeTypeWait_ = 50ms;
  Peer audio_, audioRtcp_, video_, videoRtcp_, content_, contentRtcp_;
  common::async::testing::Threads threads_{3};
  common::async::Signal ctx_;
  std::shared_ptr<service> relay_;
};

}  // namespace retranslator::testing
