/*
 * Connects a client to an event over two links: a websocket for signalling and a GStreamer peer
 * for media. ConnectWS has to come first, because ConnectWebRTC sends its offer and reads the
 * answer over that websocket, and the TURN servers for the peer arrive through the websocket's
 * hook. state_mu_ guards both link pointers, the receivers, the TURN list and the codec names;
 * Peer and Ws return copies made under it, which keep a link alive while a call uses it. Building
 * and stopping a pipeline happen on separate threads.
 */
#include "pkg/webrtc/connector/connector.h"

#include <thread>
#include <type_traits>

#include <boost/asio/this_coro.hpp>

#include "pkg/common/async/spawn.h"
#include "tools/pkg/pubsub/tools/encode.h"

namespace webrtc::connector {
namespace {

// Runs a blocking GStreamer step (building a pipeline, taking it to NULL) on a thread of its
// own and resumes the awaiting task on its executor: the Asio threads never wait for a
// pipeline, and a peer is never stopped from one of its own streaming threads.
// `step` is moved to the thread.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> OffLoop(F& step) {
  using R = std::invoke_result_t<F&>;
  // The single slot holds the result if the step ends before Receive starts waiting.
  common::async::Chan<R> done(1);
  std::thread([f = std::move(step), done]() mutable { done.TrySend(f()); }).detach();
  auto result = co_await done.Receive();
  co_return std::move(*result);
}

// Moves the pointer out of `stopping`, so the caller's variable is null afterwards and the thread
// owns that reference. The variable must outlive the task; DropPeer ensures this by awaiting the
// call from its own frame.
asio::awaitable<void> StopPeer(std::shared_ptr<peer::Client>& stopping) {
  if (!stopping) co_return;
  auto stop = [client = std::move(stopping)]() mutable {
    client->Stop();
    client.reset();  // the last reference may go here, off the Asio threads
    // OffLoop sends the step's result through a channel, so a step has to return a value even when
    // there is nothing to tell.
    return true;
  };
  co_await OffLoop(stop);
}

common::Error NoSignalling() { return common::Error("no signalling connection"); }

}  // namespace

// Copies the SDP line by line and replaces the value of each ICE password line, keeping its line
// ending: "a=ice-pwd:abc\r\n" becomes "a=ice-pwd:***\r\n". The key must stand at the very start of
// a line to match. Other lines are copied unchanged, including any DTLS fingerprint.
std::string MaskIcePasswords(std::string_view sdp) {
  static constexpr std::string_view kKey = "a=ice-pwd:";
  std::string out;
  out.reserve(sdp.size());
  size_t at = 0;
  while (at < sdp.size()) {
    size_t end = sdp.find('\n', at);
    // The line includes its '\n', so adding its size below moves to the next line. A last line
    // without one runs to the end of the text and ends the loop.
    std::string_view line = sdp.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at + 1);
    if (line.starts_with(kKey)) {
      out += kKey;
      out += "***";
      if (line.ends_with("\r\n")) {
        out += "\r\n";
      } else if (line.ends_with('\n')) {
        out += '\n';
      }
    } else {
      out += line;
    }
    at += line.size();
  }
  return out;
}

Options OptionsFromConfig(const config::Webrtc& /*webrtc*/) { return {}; }

// The connector has to be owned by a shared_ptr, as it is here: the TURN hook and the failure
// watch hold it through weak_from_this, and with an empty weak pointer both would do nothing.
std::shared_ptr<webrtcConn> NewWebrtcConn(const grpcclients::APIClient* api_client, logger::Logger log,
                                          Options options) {
  return std::make_shared<webrtcConn>(api_client, std::move(log), std::move(options));
}

webrtcConn::webrtcConn(const grpcclients::APIClient* api_client, logger::Logger log, Options options)
    : apiClient_(api_client), logger_(std::move(log)), options_(std::move(options)) {}

// A connector dropped without Disconnect still ends its connection and its peer (the peer's
// own destructor takes the pipeline to NULL).
webrtcConn::~webrtcConn() {
  if (wsConn_) wsConn_->Disconnect("close webrtc connector");
}

std::shared_ptr<peer::Client> webrtcConn::Peer() const {
  std::lock_guard lock(state_mu_);
  return peerClient_;
}

std::shared_ptr<websocket::WsConn> webrtcConn::Ws() const {
  std::lock_guard lock(state_mu_);
  return wsConn_;
}

// Only stores the list for the next peer. ConnectWebRTC copies it before building, so a peer that
// already exists keeps the servers it was built with.
void webrtcConn::youJoinedCallback(const std::vector<model::TurnServer>& servers) {
  std::lock_guard lock(state_mu_);
  turns_ = servers;
}

asio::awaitable<void> webrtcConn::DropPeer() {
  std::shared_ptr<peer::Client> previous;
  {
    std::lock_guard lock(state_mu_);
    // Taking the pointer out under the lock means that of two callers at once only one stops the
    // peer, and the other finds null. The stop itself waits until the lock is released, since a
    // mutex must not be held across a suspension.
    previous = std::exchange(peerClient_, nullptr);
  }
  co_await StopPeer(previous);
}

// ---- signalling ----

// The callback is copied before the first suspension: the caller's may be gone by the time the
// task resumes.
Task<std::string> webrtcConn::ConnectWS(ConnectionConfig& config, const websocket::Config& ws_config,
                                        const websocket::MessageCallback& callback) {
  websocket::MessageCallback on_message = callback;
  auto executor = co_await asio::this_coro::executor;
  // The slug is looked up only when there is no event id. The id found is written into the
  // caller's config, so connecting again with the same config skips the lookup; the config must
  // therefore outlive this task.
  if (!config.Slug.empty() && config.EventID.empty()) {
    auto event = co_await apiClient_->GetEventBySlug(config.Slug);
    if (!event) {
      logger_.Errorf("GetEventIDBySlug error %v", event.error());
      co_return std::unexpected(event.error());
    }
    config.EventID = event->event().id();
  }
  // A ticket is for one event: without its id there is nothing to connect to.
  if (config.EventID.empty()) {
    const common::Error none("no event to connect to: neither an event id nor a slug given");
    logger_.Errorf("WebrtcConn ConnectWS error %v", none);
    co_return std::unexpected(none);
  }
  auto ticket = co_await apiClient_->GetTicket(config.EventID, config.UserID);
  if (!ticket) {
    logger_.Errorf("GetTicket error %v", ticket.error());
    co_return std::unexpected(ticket.error());
  }
  // A shared pointer in the hook could let the connector and its websocket keep each other alive,
  // and the destructor that closes the websocket would then not run.
  std::weak_ptr<webrtcConn> weak = weak_from_this();
  websocket::YouJoinedCallback hook = [weak](const std::vector<model::TurnServer>& servers) {
    if (auto self = weak.lock()) self->youJoinedCallback(servers);
  };
  auto ws = websocket::WsConn::New(executor, ws_config, logger_, std::move(on_message), std::move(hook));
  std::shared_ptr<websocket::WsConn> replaced;
  {
    std::lock_guard lock(state_mu_);
    // The new connection is stored before Connect is awaited, so a Disconnect during the handshake
    // already reaches it.
    replaced = std::exchange(wsConn_, ws);
  }
  // A reconnection ends the connection it replaces; nothing else would.
  if (replaced) replaced->Disconnect("replaced by a new connection");
  std::string ticket_text = ticket->ticket();
  auto session_id = co_await ws->Connect(ticket_text);
  if (!session_id) {
    logger_.Errorf("WebrtcConn Connect error %v", session_id.error());
    co_return std::unexpected(session_id.error());
  }
  isWsConnected_.store(true);
  co_return *session_id;
}

// The requests of this class all leave through here, whether or not their caller waits for an
// answer. Success means that the websocket took the frame, not that the server acted on it.
common::Result<void> webrtcConn::sendWsMessage(std::string_view method, const std::optional<model::OrderedJson>& params,
                                               uint64_t* mark) {
  auto ws = Ws();
  if (!ws) return std::unexpected(NoSignalling());
  std::string frame = model::EncodeRequest(method, params);
  // The mark is read before the send, so an answer that comes at once cannot slip in ahead of it.
  // mu_ keeps other senders out between the two steps.
  std::lock_guard lock(mu_);
  if (mark) *mark = ws->ArrivalMark();
  return ws->Send(std::move(frame));
}

// Sends a request and, when `wait` is set, suspends until a message named `answer` is read with
// the mark taken at the send. Without `wait` it returns right after the send, and `answer` is not
// used.
Task<void> webrtcConn::SendAndMaybeWait(std::string_view method, std::optional<model::OrderedJson> params, bool wait,
                                        std::string_view answer) {
  auto ws = Ws();
  if (!ws) co_return std::unexpected(NoSignalling());
  uint64_t mark = 0;
  if (auto sent = sendWsMessage(method, params, &mark); !sent) co_return sent;
  if (!wait) co_return common::Result<void>{};
  // Owned by this coroutine's frame, so the name stays valid through the wait whatever `answer`
  // pointed to.
  std::string wanted(answer);
  auto got = co_await ws->ReadAnswerWithMethodName(wanted, mark);
  if (!got) co_return std::unexpected(got.error());
  co_return common::Result<void>{};
}

common::Result<void> webrtcConn::ConfirmPinCode(const std::string& access_code) {
  return sendWsMessage(model::kMethodAccessCodeCheck, model::AccessCodeCheckParams(access_code));
}

common::Result<void> webrtcConn::RequestConferenceState(const std::string& session_id) {
  return sendWsMessage(model::kMethodConfSpeakersState, model::ConfSpeakersStateParams(session_id));
}

common::Result<void> webrtcConn::SendGiveMeScreenSharing(const std::string& user_id, const std::string& session_id) {
  model::ScreenSharingParams params{user_id, session_id, "5", ""};
  return sendWsMessage(model::kMethodGetScreenSharing, model::ToJson(params));
}

common::Result<void> webrtcConn::SendImHere() { return sendWsMessage(model::kMethodImHere, std::nullopt); }

common::Result<void> webrtcConn::SendReportToWebsocket(const reports::CClientStatMsg& report) {
  auto encoded = pubsub::tools::Encode(reports::ToJson(report), true);
  // A report that cannot be encoded is returned as an error before anything is sent.
  if (!encoded) return std::unexpected(encoded.error());
  return sendWsMessage(model::kMethodClientStatZip, model::OrderedJson(*encoded));
}

// With `wait` set, this finishes only after the server's message about the changed state or an
// error. ConnectWebRTC uses it that way, so its success includes the server's reply.
Task<void> webrtcConn::SetMicMainState(bool state, bool wait) {
  std::optional<model::OrderedJson> params = model::ToJson(model::ChangeStateParams{state});
  co_return co_await SendAndMaybeWait(model::kMethodMicStateChange, params, wait, model::kServerMicStateChanged);
}

Task<void> webrtcConn::SetVideoMainState(bool state, bool wait) {
  std::optional<model::OrderedJson> params = model::ToJson(model::ChangeStateParams{state});
  co_return co_await SendAndMaybeWait(model::kMethodCamStateChange, params, wait, model::kServerCamStateChanged);
}

Task<void> webrtcConn::StartScreenSharing(bool wait) {
  std::optional<model::OrderedJson> none;
  co_return co_await SendAndMaybeWait(model::kMethodScreenSharingOn, none, wait, model::kServerScreenSharingOn);
}

Task<void> webrtcConn::StopScreenSharing(bool wait) {
  std::optional<model::OrderedJson> none;
  co_return co_await SendAndMaybeWait(model::kMethodScreenSharingOff, none, wait, model::kServerScreenSharingOff);
}

common::Result<void> webrtcConn::SubscribeToConference(const std::string& event_id, const std::string& session_id,
                                                       const std::string& version) {
  return sendWsMessage(model::kMethodSubscribe, model::ToJson(model::SubscribeParams{event_id, session_id, version}));
}

common::Result<void> webrtcConn::UnsubscribeFromConference(const std::string& event_id, const std::string& session_id) {
  return sendWsMessage(model::kMethodUnsubscribe, model::ToJson(model::SubscribeParams{event_id, session_id, ""}));
}

// Reaches the current websocket only. Without one the callback is dropped, and a later ConnectWS
// installs the callback passed to it, so after a reconnection this has to be called again.
void webrtcConn::RegisterOnWsMessageCallback(const websocket::MessageCallback& callback) {
  if (auto ws = Ws()) ws->RegisterOnMessageCallback(callback);
}

// The signal belongs to the websocket held at this moment, so it must be fetched again after a
// reconnection. std::nullopt means that ConnectWS has not yet stored a connection.
std::optional<common::async::Signal> webrtcConn::WsStopped() const {
  if (auto ws = Ws()) return ws->FinishCan();
  return std::nullopt;
}

// ---- media connection ----

common::Result<void> webrtcConn::sendInitSDP(const std::string& offer,
                                             const std::vector<model::Transceiver>& transceivers, uint64_t& mark) {
  model::SDPReq request;
  request.Offer = offer;
  request.Transceivers = transceivers;
  // The mark set here has to go to readResponseSDP, so that the wait is tied to this offer and not
  // to an earlier one.
  return sendWsMessage(model::kMethodSDPOffer, model::ToJson(request), &mark);
}

// Waits for the answer to the offer that sendInitSDP sent. A missing websocket, a failed read and
// a message that does not decode all come back as errors. The answer is returned still packed;
// ConnectWebRTC unpacks it for its debug line only.
Task<std::string> webrtcConn::readResponseSDP(uint64_t mark) {
  auto ws = Ws();
  if (!ws) co_return std::unexpected(NoSignalling());
  std::string method(model::kServerSDPAnswer);
  auto raw = co_await ws->ReadAnswerWithMethodName(method, mark);
  if (!raw) co_return std::unexpected(raw.error());
  model::DecodedMessage decoded = model::DecodeMessage(*raw);
  if (decoded.error) co_return std::unexpected(*decoded.error);
  // The whole message holds the DTLS fingerprint and the ICE password: its method only here.
  logger_.Infof("sdp answer from webrtc: %s", decoded.message.Method);
  co_return model::AnswerFromParams(decoded.message.Params);
}

// Works in a fixed order: stop the old peer, build the new one, store it with its receivers, start
// the failure watch, exchange offer and answer, then switch on camera and microphone. A step that
// fails from the build onwards goes through `fail`, and the later steps are skipped. `config` is a
// reference read after suspensions, so the caller must keep it alive until the task ends.
Task<std::string> webrtcConn::ConnectWebRTC(const ConnectionConfig& config, const websocket::Config&) {
  // Ends both links, not just the media one: after a failure the caller has to go through
  // ConnectWS again before another attempt.
  auto fail = [this](const common::Error& error, std::string_view step) -> asio::awaitable<common::Error> {
    logger_.Errorf("WebrtcConn %s error %v", step, error);
    if (auto ws = Ws()) ws->Disconnect("WebrtcConn " + std::string(step) + " error");
    // A peer of a failed connection takes no media: it is stopped now, not at the next close.
    co_await DropPeer();
    isConnected_->store(false);
    co_return error;
  };

  // The peer of an earlier connection is stopped before the next one is built.
  co_await DropPeer();
  // Cleared after the old peer has stopped, because peers are handed this same flag and a late
  // write by the old one could otherwise stand for the new connection.
  isConnected_->store(false);

  std::vector<model::TurnServer> turns;
  {
    std::lock_guard lock(state_mu_);
    turns = turns_;
  }
  // Runs on another thread while this task is suspended, so `config` and the connector must stay
  // alive until OffLoop resumes. The TURN list is a copy and needs no lock there.
  auto build = [&config, turns, this] {
    return peer::Client::NewClient(config.VideoCodec, config.ContentCodec, config.AudioCodec, config.TracksType,
                                   config.IceTransportPolicy, turns, logger_, isConnected_, options_.peer);
  };
  auto built = co_await OffLoop(build);
  if (!built) co_return std::unexpected(co_await fail(built.error(), "NewClient"));
  std::shared_ptr<peer::Client> client = built->client;
  std::shared_ptr<peer::PacketReceiver> audio;
  std::shared_ptr<peer::PacketReceiver> presentation;
  {
    std::lock_guard lock(state_mu_);
    peerClient_ = client;
    // These copies let OnNewStream run below without the lock, so a receiver that calls back into
    // the connector cannot deadlock on it.
    audio = audioReceiver_;
    presentation = videoContentReceiver_;
    client->SetAudioReceiver(audio);
    client->SetVideoContentReceiver(presentation);
  }
  // Before the answer: the new peer has received nothing yet.
  if (audio) audio->OnNewStream();
  if (presentation) presentation->OnNewStream();
  // Started before the offer goes out, so a track that fails during the exchange also ends the
  // signalling connection.
  common::async::Spawn(co_await asio::this_coro::executor,
                       watchPeer(weak_from_this(), client->Failures(), client->Stopped()),
                       {.name = "peer failure watcher"});

  // The level is tested first so that the masked copy of the SDP is built only when it will be
  // logged.
  if (logger_.Enabled(logger::Level::kDebug)) logger_.Debugf("Local WEBRTC SDP: %s", MaskIcePasswords(client->LocalSDP()));
  uint64_t mark = 0;
  if (auto sent = sendInitSDP(built->offer, client->GetTransceivers(), mark); !sent)
    co_return std::unexpected(co_await fail(sent.error(), "SendInitSDP"));

  auto answer = co_await readResponseSDP(mark);
  if (!answer) co_return std::unexpected(co_await fail(answer.error(), "ReadResponseSDP"));
  if (logger_.Enabled(logger::Level::kDebug)) {
    // Unpacked for the log alone: SetRemoteSDP below gets the answer as it was received.
    auto description = model::DecompressSessionDescription(*answer);
    logger_.Debugf("Remote WEBRTC SDP: %s", description ? MaskIcePasswords(description->SDP) : std::string("(unreadable)"));
  }

  auto applied = co_await client->SetRemoteSDP(*answer, config.TimeoutChecking);
  if (!applied) co_return std::unexpected(co_await fail(applied.error(), "SetRemoteSDP"));

  // Both switches wait for the server, camera first. An error from either fails the whole
  // connection, even though the SDP exchange has already succeeded.
  if (config.CamState) {
    auto on = co_await SetVideoMainState(true, true);
    if (!on) co_return std::unexpected(co_await fail(on.error(), "SetVideoMainState"));
  }
  if (config.MicState) {
    auto on = co_await SetMicMainState(true, true);
    if (!on) co_return std::unexpected(co_await fail(on.error(), "SetMicMainState"));
  }
  {
    // Written only after every step has passed, so after a failed attempt VideoCodec and
    // AudioCodec still give the values of the last successful one.
    std::lock_guard lock(state_mu_);
    videoCodec_ = config.VideoCodec;
    audioCodec_ = config.AudioCodec;
  }
  logger_.Info("Connect OK");
  co_return std::string();
}

// A peer whose track stopped for good ends the signalling connection, on whose end the call
// ends; a peer stopped first ends the watch. The watch holds neither the peer nor the
// connector.
asio::awaitable<void> webrtcConn::watchPeer(std::weak_ptr<webrtcConn> weak, common::async::Chan<std::string> failures,
                                            common::async::Signal stopped) {
  auto failure = co_await failures.Receive(stopped);
  if (!failure) co_return;
  auto self = weak.lock();
  if (!self) co_return;
  self->logger_.Errorf("WebrtcConn peer error %s", *failure);
  if (auto ws = self->Ws()) ws->Disconnect("WebrtcConn peer error");
}

// Ends the media link only and leaves the websocket alone, so ConnectWebRTC can be called again
// without a new ConnectWS.
asio::awaitable<void> webrtcConn::CloseWebRTCConnection() {
  co_await DropPeer();
  isConnected_->store(false);
}

// Closes signalling first and then stops the peer. wsConn_ keeps its pointer, so WsStopped still
// returns the signal of the connection just closed.
asio::awaitable<void> webrtcConn::Disconnect() {
  if (auto ws = Ws()) ws->Disconnect("close webrtc connector");
  co_await CloseWebRTCConnection();
  isConnected_->store(false);
}

// The peer takes its receivers under the lock they are swapped under, so that a peer being set
// up at the same time never keeps a receiver this replaces.
void webrtcConn::SetAudioReceiver(std::shared_ptr<peer::PacketReceiver> receiver) {
  std::lock_guard lock(state_mu_);
  if (peerClient_) peerClient_->SetAudioReceiver(receiver);
  audioReceiver_ = std::move(receiver);
}

// A receiver set while there is no peer is kept, and the next ConnectWebRTC attaches it to the
// peer it builds.
void webrtcConn::SetVideoContentReceiver(std::shared_ptr<peer::PacketReceiver> receiver) {
  std::lock_guard lock(state_mu_);
  if (peerClient_) peerClient_->SetVideoContentReceiver(receiver);
  videoContentReceiver_ = std::move(receiver);
}

// The channel is the current peer's, so it has to be fetched again after each ConnectWebRTC.
std::optional<common::async::Chan<peer::PLIReq>> webrtcConn::GetPLIChan() const {
  if (auto client = Peer()) return client->PLIChan();
  return std::nullopt;
}

std::shared_ptr<peer::Client> webrtcConn::PeerClient() const { return Peer(); }

// std::nullopt covers both the time before a peer is stored and the time after DropPeer has taken
// it away, so callers cannot tell the two apart.
std::optional<common::async::Signal> webrtcConn::PeerStopped() const {
  if (auto client = Peer()) return client->Stopped();
  return std::nullopt;
}

std::string webrtcConn::VideoContentMimeType() const {
  if (auto client = Peer()) return client->VideoContentMimeType();
  return "";
}

void webrtcConn::ResetVideoContentMimeType() {
  if (auto client = Peer()) client->ResetVideoContentMimeType();
}

std::string webrtcConn::VideoCodec() const {
  std::lock_guard lock(state_mu_);
  return videoCodec_;
}

std::string webrtcConn::AudioCodec() const {
  std::lock_guard lock(state_mu_);
  return audioCodec_;
}

// The local pointer keeps the peer alive through the write even if DropPeer takes it out of the
// connector meanwhile.
common::Result<void> webrtcConn::WriteBytes(std::span<const uint8_t> packet, const model::TrackType& track) {
  auto client = Peer();
  if (!client) return {};  // no media connection: the packet is dropped
  return client->WriteBytes(packet, track);
}

common::Result<void> webrtcConn::WriteMainAudioBytes(std::span<const uint8_t> packet) {
  return WriteBytes(packet, model::kAudioMain);
}
common::Result<void> webrtcConn::WriteContentAudioBytes(std::span<const uint8_t> packet) {
  return WriteBytes(packet, model::kAudioContent);
}
common::Result<void> webrtcConn::WriteMainVideoBytes(std::span<const uint8_t> packet) {
  return WriteBytes(packet, model::kVideoMain);
}
common::Result<void> webrtcConn::WriteContentVideoBytes(std::span<const uint8_t> packet) {
  return WriteBytes(packet, model::kVideoContent);
}

// Unlike WriteBytes, this reports a missing peer as an error, so the caller learns that no switch
// took place.
common::Result<void> webrtcConn::ReplaceAudioTrack(const model::TrackType& track) {
  auto client = Peer();
  if (!client) return common::Fail("cannot replace the audio track: no peer client");
  return client->ReplaceAudioTrack(track);
}

common::Result<void> webrtcConn::ReplaceAudioTrackFromVoiceMessage() { return ReplaceAudioTrack(model::kAudioMain); }

// ReplaceAudioTrackFromVoiceMessage is the way back: it selects the main audio track again.
common::Result<void> webrtcConn::ReplaceAudioTrackToVoiceMessage() {
  return ReplaceAudioTrack(model::kAudioVoiceMessage);
}

// A missing peer is an error here too, so a request that went nowhere is not taken for one that
// was sent.
common::Result<void> webrtcConn::WritePLIContent() {
  auto client = Peer();
  if (!client) return common::Fail("no peer client to write the picture loss indication to");
  return client->WritePLIContent();
}

}  // namespace webrtc::connector
