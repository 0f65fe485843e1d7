#pragma once
// Transport: the secure media transport of one peer connection: a full ICE agent (libnice,
// controlling, one component: RTCP is multiplexed and every section bundled on it; UDP and TCP
// candidates), DTLS-SRTP
// over it, and SRTP/SRTCP. Its agent, handshake and timers run on the process's one ICE
// thread (IceThread), shared by every peer.
//
// Packets are protected and sent on the thread that has them (no hand-off, no queue); received
// ones are unprotected on the ICE thread and handed to the listener there. Before the DTLS
// handshake is done nothing can be sent: a write then is dropped (live media, not queued).
//
// The listener's calls run on the ICE thread: they never wait and take no lock that anyone
// holds across a call into the transport. None comes after Stop returns.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "pkg/common/error.h"
#include "pkg/common/log_limiter.h"
#include "pkg/webrtc/peer/dtls_session.h"
#include "pkg/webrtc/peer/sctp_channels.h"
#include "pkg/webrtc/peer/srtp_session.h"
#include "tools/pkg/logger/logger.h"

typedef struct _NiceAgent NiceAgent;
typedef struct _GSource GSource;
typedef struct _GSList GSList;

namespace webrtc::peer {

// One side's ICE and DTLS parameters as a description carries them.
struct TransportParameters {
  std::string ufrag;
  std::string pwd;
  std::string fingerprint;  // sha-256, "AB:CD:..."
  std::string setup;        // "actpass", "active" or "passive"
  std::vector<std::string> candidates;  // the values of a=candidate ("candidate:" stripped)
  int sctp_port = 0;  // the data channels' a=sctp-port; 0: the default 5000
};

// A STUN or TURN server, resolved to an address (libnice takes no names).
struct IceServer {
  enum class Kind { kStun, kTurnUdp, kTurnTcp, kTurnTls } kind = Kind::kStun;
  std::string address;
  uint16_t port = 3478;
  std::string user;
  std::string credential;
};

struct TransportOptions {
  // Local addresses ICE gathers on; empty: every interface but loopback (IceLocalAddresses).
  std::vector<std::string> local_addresses;
  std::vector<IceServer> servers;
  bool relay_only = false;  // the ice transport policy "relay"
  // The data channels opened once DTLS is up (ordered, reliable, no protocol), on an SCTP
  // association over DTLS; none: no association. Nothing is sent on them; what arrives on
  // them is read and dropped.
  std::vector<std::string> data_channels;
};

// Whether an interface beside loopback is up with an address that ICE would offer.
bool HasNetworkBesideLoopback();
// The local addresses ICE gathers on: the configured ones, or, when none is configured and the
// host has no interface but loopback, 127.0.0.1 (ICE gathers no loopback address of its own,
// so such a host would offer no candidate at all), which is logged.
std::vector<std::string> IceLocalAddresses(const std::vector<std::string>& configured, const logger::Logger& log);

// The platform's ICE servers as the agent takes them: "stun:", "turn:" and "turns:" URLs
// ("?transport=tcp" for TURN over TCP), their hosts resolved to addresses; a URL that cannot
// be read or resolved is left out with a warning.
std::vector<IceServer> IceServersOf(const std::vector<std::string>& urls, const std::string& user,
                                    const std::string& credential, const logger::Logger& log);

class TransportListener {
 public:
  virtual ~TransportListener() = default;
  // A plain RTP or RTCP packet (rtcp-mux: told apart by its second byte), the listener's to
  // rewrite, valid during the call.
  virtual void OnRtp(std::span<uint8_t> packet) = 0;
  virtual void OnRtcp(std::span<uint8_t> packet) = 0;
  // DTLS application data, when the transport has no data channels of its own.
  virtual void OnData(std::span<const uint8_t> /*data*/) {}
  // One of our data channels was acknowledged by the far end, or one of theirs opened.
  virtual void OnDataChannelOpen(const DataChannel& /*channel*/) {}
  // The data channels' association ended (aborted or lost), with the cause; once.
  virtual void OnDataChannelsClosed(const std::string& /*cause*/) {}
  // ICE found a working pair (before DTLS).
  virtual void OnIceConnected() = 0;
  // DTLS done, the fingerprint matched, SRTP keyed: media flows both ways.
  virtual void OnSecure() {}
  // ICE or DTLS failed for good, with the cause (already logged).
  virtual void OnFailed(const std::string& reason) = 0;
};

class Transport {
 public:
  // Gathers the local candidates. The listener must outlive the transport's Stop.
  static common::Result<std::unique_ptr<Transport>> New(logger::Logger log, const TransportOptions& options,
                                                        TransportListener* listener);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Ours, for the offer: setup "actpass", no candidates (the far end learns our addresses
  // from our checks).
  TransportParameters Local() const;
  // The far end's, from its answer: starts the checks; the DTLS role from its setup.
  common::Result<void> Start(const TransportParameters& remote);

  // One plain RTP or RTCP packet out, protected in a buffer of the caller's stack. Any thread.
  common::Result<void> SendRtp(std::span<const uint8_t> packet);
  common::Result<void> SendRtcp(std::span<const uint8_t> packet);
  // Application data through DTLS (the ICE thread only: the data channels run there).
  common::Result<void> SendData(std::span<const uint8_t> data);
  // Whether media can be sent.
  bool Secure() const { return srtp_ready_.load(std::memory_order_acquire); }
  // The data channels open now, and the messages received on them and dropped.
  struct ChannelsState {
    std::vector<DataChannel> open;
    uint64_t dropped_messages = 0;
  };
  ChannelsState DataChannels();

  // Closes DTLS and ICE once; no listener call after it returns. Blocks for the ICE thread:
  // never call it from a thread that the ICE thread waits for.
  void Stop();

 private:
  Transport(logger::Logger log, TransportListener* listener);
  common::Result<void> Build(const TransportOptions& options);
  common::Result<void> Send(std::span<const uint8_t> packet, bool rtcp);
  void SendDatagram(std::span<const uint8_t> datagram);
  // On the ICE thread.
  void OnReceived(uint8_t* data, std::size_t len);
  void OnComponentState(unsigned state);
  void OnDtls(DtlsSession::State state);
  void ArmDtlsTimer();
  void CancelDtlsTimer();
  void StartDataChannels();
  void StopDataChannels();
  void Fail(const std::string& reason);
  common::Result<void> Gather(GSList* remote_candidates);

  logger::Logger log_;
  TransportListener* listener_;
  NiceAgent* agent_ = nullptr;
  unsigned stream_ = 0;
  std::string ufrag_, pwd_;
  std::atomic<bool> stopped_{false};
  std::once_flag stop_once_;

  // The ICE thread's own.
  std::unique_ptr<DtlsSession> dtls_;
  GSource* dtls_timer_ = nullptr;
  bool ice_connected_ = false;
  bool failed_ = false;
  std::vector<uint8_t> receive_buffer_;
  std::vector<std::string> channel_labels_;
  std::vector<std::string> local_addresses_;  // configured (or loopback alone), else none
  std::unique_ptr<SctpChannels> sctp_;
  bool sctp_ticked_ = false;  // on the ICE thread's one ticker
  common::LogLimiter refused_log_;  // received packets SRTP refused

  // Made on the ICE thread when DTLS is done, then read by every sender.
  std::unique_ptr<SrtpSession> srtp_;
  std::atomic<bool> srtp_ready_{false};
};

}  // namespace webrtc::peer
