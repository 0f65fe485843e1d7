#pragma once
// IWebRTCConnection: one call's connection to the platform conference, the signalling
// WebSocket and the WebRTC peer behind one interface. Call control connects it and reacts to
// its events, the media relay writes and reads media through it, the DTMF handler and the
// watchers switch the microphone through it. webrtcConn is the implementation.
//
//   auto conn = NewWebrtcConn(api, log, OptionsFromConfig(cfg.Webrtc));
//   auto session_id = co_await conn->ConnectWS(config, ws_config, on_message);
//   co_await conn->SubscribeToConference(event_id, conf_session_id, "2.0");
//   ... "server:you_joined" arrives (its ICE servers are kept) ...
//   co_await conn->ConnectWebRTC(config, ws_config);
//   conn->WriteMainAudioBytes(packet);
//   co_await conn->Disconnect();
//
// The contract: a request made without a signalling connection fails ("no signalling
// connection"); an answer wait takes only answers that arrive after its request;
// ConnectWebRTC stops the peer it replaces, and stops the new peer when any of its steps
// fails; the SDP offer and answer are logged at debug level only, with their ICE passwords
// masked.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "pkg/common/async/chan.h"
#include "pkg/common/async/signal.h"
#include "pkg/common/error.h"
#include "pkg/config/config.h"
#include "pkg/grpcclients/api_client.h"
#include "pkg/webrtc/model/messages.h"
#include "pkg/webrtc/peer/client.h"
#include "pkg/webrtc/reports/client_stat_msg.h"
#include "pkg/webrtc/websocket/ws_conn.h"
#include "tools/pkg/logger/logger.h"

namespace webrtc::connector {

namespace asio = boost::asio;
using Packet = peer::Packet;
template <class T>
using Task = asio::awaitable<common::Result<T>>;

// The settings of ConnectWS and ConnectWebRTC.
struct ConnectionConfig {
  std::string UserID;   // the platform user of the SIP participant (for the ticket)
  std::string EventID;  // filled in by ConnectWS from the slug when empty
  std::string Slug;
  std::string VideoCodec;    // MIME type of the main video track
  std::string ContentCodec;  // MIME type of the presentation track
  std::string AudioCodec;    // MIME type of the audio tracks, the only audio codec offered
  std::string TracksType;    // "rtp" for pass-through tracks
  std::string WsToken;       // carried, not used
  bool CamState = false;     // switch the camera on after connecting
  bool MicState = false;     // switch the microphone on after connecting
  int IceTransportPolicy = 0;  // 0 all candidates, 1 relay only
  std::chrono::steady_clock::duration TimeoutChecking = std::chrono::seconds(10);  // ICE connect wait
};

class IWebRTCConnection {
 public:
  virtual ~IWebRTCConnection() = default;

  // Stops and drops the peer; the connected flag false.
  virtual asio::awaitable<void> CloseWebRTCConnection() = 0;
  virtual common::Result<void> ConfirmPinCode(const std::string& access_code) = 0;
  // Event lookup by slug, ticket, the signalling connection; returns its session id.
  virtual Task<std::string> ConnectWS(ConnectionConfig& config, const websocket::Config& ws_config,
                                      const websocket::MessageCallback& callback) = 0;
  // Peer, offer and answer, ICE, then camera and microphone; returns an empty text.
  virtual Task<std::string> ConnectWebRTC(const ConnectionConfig& config, const websocket::Config& ws_config) = 0;
  // Closes the signalling connection, then the peer.
  virtual asio::awaitable<void> Disconnect() = 0;
  // Where the conference audio of this and every later peer goes, on the peer's streaming
  // thread (peer::PacketReceiver); none: nowhere.
  virtual void SetAudioReceiver(std::shared_ptr<peer::PacketReceiver> receiver) = 0;
  // The same for the received presentation.
  virtual void SetVideoContentReceiver(std::shared_ptr<peer::PacketReceiver> receiver) = 0;
  // The current peer's picture loss requests, or none without a peer.
  virtual std::optional<common::async::Chan<peer::PLIReq>> GetPLIChan() const = 0;
  virtual bool IsConnected() const = 0;
  virtual bool IsWsConnected() const = 0;
  virtual void RegisterOnWsMessageCallback(const websocket::MessageCallback& callback) = 0;
  // The caller's voice on mid "1" from the voice message's sample track, and back to the
  // audioMain track; an error without a peer.
  virtual common::Result<void> ReplaceAudioTrackFromVoiceMessage() = 0;
  virtual common::Result<void> ReplaceAudioTrackToVoiceMessage() = 0;
  virtual common::Result<void> RequestConferenceState(const std::string& session_id) = 0;
  virtual void ResetVideoContentMimeType() = 0;
  virtual common::Result<void> SendGiveMeScreenSharing(const std::string& user_id, const std::string& session_id) = 0;
  virtual common::Result<void> SendImHere() = 0;
  virtual common::Result<void> SendReportToWebsocket(const reports::CClientStatMsg& report) = 0;
  virtual Task<void> SetMicMainState(bool state, bool wait) = 0;
  virtual Task<void> SetVideoMainState(bool state, bool wait) = 0;
  virtual Task<void> StartScreenSharing(bool wait) = 0;
  virtual Task<void> StopScreenSharing(bool wait) = 0;
  virtual common::Result<void> SubscribeToConference(const std::string& event_id, const std::string& session_id,
                                                     const std::string& version) = 0;
  virtual common::Result<void> UnsubscribeFromConference(const std::string& event_id,
                                                         const std::string& session_id) = 0;
  virtual std::string VideoContentMimeType() const = 0;
  virtual common::Result<void> WriteContentAudioBytes(std::span<const uint8_t> packet) = 0;
  virtual common::Result<void> WriteContentVideoBytes(std::span<const uint8_t> packet) = 0;
  virtual common::Result<void> WriteMainAudioBytes(std::span<const uint8_t> packet) = 0;
  virtual common::Result<void> WriteMainVideoBytes(std::span<const uint8_t> packet) = 0;
  virtual common::Result<void> WritePLIContent() = 0;
  // The signalling connection's end signal; none before ConnectWS.
  virtual std::optional<common::async::Signal> WsStopped() const = 0;
};

// Settings of the stack that the platform leaves to us, handed to every peer.
struct Options {
  peer::Options peer;
};

// The options the service's configuration sets. The Webrtc section's LatencyMs is still read,
// but nothing takes it: the peer passes packets through and keeps no jitter buffer.
Options OptionsFromConfig(const config::Webrtc& webrtc);

class webrtcConn final : public IWebRTCConnection, public std::enable_shared_from_this<webrtcConn> {
 public:
  webrtcConn(const grpcclients::APIClient* api_client, logger::Logger log, Options options);
  ~webrtcConn() override;

  asio::awaitable<void> CloseWebRTCConnection() override;
  common::Result<void> ConfirmPinCode(const std::string& access_code) override;
  Task<std::string> ConnectWS(ConnectionConfig& config, const websocket::Config& ws_config,
                              const websocket::MessageCallback& callback) override;
  Task<std::string> ConnectWebRTC(const ConnectionConfig& config, const websocket::Config& ws_config) override;
  asio::awaitable<void> Disconnect() override;
  std::optional<common::async::Chan<peer::PLIReq>> GetPLIChan() const override;
  void SetAudioReceiver(std::shared_ptr<peer::PacketReceiver> receiver) override;
  void SetVideoContentReceiver(std::shared_ptr<peer::PacketReceiver> receiver) override;
  bool IsConnected() const override { return isConnected_->load(); }
  bool IsWsConnected() const override { return isWsConnected_.load(); }
  void RegisterOnWsMessageCallback(const websocket::MessageCallback& callback) override;
  common::Result<void> ReplaceAudioTrackFromVoiceMessage() override;
  common::Result<void> ReplaceAudioTrackToVoiceMessage() override;
  common::Result<void> RequestConferenceState(const std::string& session_id) override;
  void ResetVideoContentMimeType() override;
  common::Result<void> SendGiveMeScreenSharing(const std::string& user_id, const std::string& session_id) override;
  common::Result<void> SendImHere() override;
  common::Result<void> SendReportToWebsocket(const reports::CClientStatMsg& report) override;
  Task<void> SetMicMainState(bool state, bool wait) override;
  Task<void> SetVideoMainState(bool state, bool wait) override;
  Task<void> StartScreenSharing(bool wait) override;
  Task<void> StopScreenSharing(bool wait) override;
  common::Result<void> SubscribeToConference(const std::string& event_id, const std::string& session_id,
                                             const std::string& version) override;
  common::Result<void> UnsubscribeFromConference(const std::string& event_id, const std::string& session_id) override;
  std::string VideoContentMimeType() const override;
  common::Result<void> WriteContentAudioBytes(std::span<const uint8_t> packet) override;
  common::Result<void> WriteContentVideoBytes(std::span<const uint8_t> packet) override;
  common::Result<void> WriteMainAudioBytes(std::span<const uint8_t> packet) override;
  common::Result<void> WriteMainVideoBytes(std::span<const uint8_t> packet) override;
  common::Result<void> WritePLIContent() override;
  std::optional<common::async::Signal> WsStopped() const override;

  // The current peer's stop signal, or none.
  std::optional<common::async::Signal> PeerStopped() const;
  // The current peer, or none (for tests).
  std::shared_ptr<peer::Client> PeerClient() const;
  std::string VideoCodec() const;
  std::string AudioCodec() const;

 private:
  std::shared_ptr<peer::Client> Peer() const;
  std::shared_ptr<websocket::WsConn> Ws() const;
  void youJoinedCallback(const std::vector<model::TurnServer>& servers);
  static asio::awaitable<void> watchPeer(std::weak_ptr<webrtcConn> weak, common::async::Chan<std::string> failures,
                                         common::async::Signal stopped);
  // Drops the peer and stops it.
  asio::awaitable<void> DropPeer();
  common::Result<void> sendInitSDP(const std::string& offer, const std::vector<model::Transceiver>& transceivers,
                                   uint64_t& mark);
  Task<std::string> readResponseSDP(uint64_t mark);
  // Queues one request; `mark`, when given, is the arrival mark taken just before it, from
  // which its answer is awaited.
  common::Result<void> sendWsMessage(std::string_view method, const std::optional<model::OrderedJson>& params,
                                     uint64_t* mark = nullptr);
  Task<void> SendAndMaybeWait(std::string_view method, std::optional<model::OrderedJson> params, bool wait,
                              std::string_view answer);
  common::Result<void> WriteBytes(std::span<const uint8_t> packet, const model::TrackType& track);
  common::Result<void> ReplaceAudioTrack(const model::TrackType& track);

  const grpcclients::APIClient* apiClient_;
  logger::Logger logger_;
  const Options options_;
  std::shared_ptr<std::atomic<bool>> isConnected_ = std::make_shared<std::atomic<bool>>(false);
  std::atomic<bool> isWsConnected_{false};

  mutable std::mutex state_mu_;  // peerClient_, wsConn_, turns_, the codecs and the receivers: swapped whole
  std::shared_ptr<peer::Client> peerClient_;
  std::shared_ptr<peer::PacketReceiver> audioReceiver_;
  std::shared_ptr<peer::PacketReceiver> videoContentReceiver_;
  std::shared_ptr<websocket::WsConn> wsConn_;
  std::vector<model::TurnServer> turns_;
  std::string videoCodec_;
  std::string audioCodec_;

  std::mutex mu_;  // serialises the sending of signalling messages
};

// A connector with nothing connected. `api_client` must outlive it.
std::shared_ptr<webrtcConn> NewWebrtcConn(const grpcclients::APIClient* api_client, logger::Logger log,
                                          Options options = {});

// The SDP text with the value of every "a=ice-pwd:" line replaced by "***", for the log.
std::string MaskIcePasswords(std::string_view sdp);

}  // namespace webrtc::connector
