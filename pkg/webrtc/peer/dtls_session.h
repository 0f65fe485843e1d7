#pragma once
// DtlsSession: the DTLS-SRTP handshake of one peer connection (RFC 5764) on OpenSSL, with no
// socket of its own: received records go in (OnDatagram), records to send come out through
// the send callback, one datagram a call, and the owner runs the retransmission timer
// (NextTimeout, OnTimeout). Once the handshake is done and the remote certificate matched the
// fingerprint of the remote description (RFC 8122), the SRTP keys are exported from it;
// application data (the data channels' SCTP) goes in and out the same way.
//
// One thread drives a session (the ICE thread); it has no lock. The certificate is one
// self-signed ECDSA P-256 key and certificate per process (DtlsIdentity).

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "pkg/common/error.h"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;
typedef struct bio_st BIO;

namespace webrtc::peer {

// The process's DTLS certificate and its "sha-256" fingerprint as SDP writes it
// ("AB:CD:..."), made on first use.
struct DtlsIdentity {
  static const DtlsIdentity& Shared();
  SSL_CTX* ctx = nullptr;  // DTLS with the certificate, use_srtp offered
  std::string fingerprint;
};

// The SRTP keying material of one direction: master key (16 bytes) then salt (14 bytes), the
// order libsrtp takes them in.
using SrtpKey = std::array<uint8_t, 30>;
struct SrtpKeys {
  SrtpKey local;   // what we protect with
  SrtpKey remote;  // what the far end protects with
};

// The sha-256 fingerprint of DER bytes, "AB:CD:..." (for tests and the identity).
std::string Sha256Fingerprint(std::span<const uint8_t> der);

class DtlsSession {
 public:
  using Send = std::function<void(std::span<const uint8_t>)>;
  using Data = std::function<void(std::span<const uint8_t>)>;
  enum class State { kHandshaking, kConnected, kFailed, kClosed };

  // `client`: we start the handshake (the answer's a=setup:passive); else we wait for it.
  // `remote_fingerprint`: the remote description's sha-256 fingerprint, any case.
  // `first_retransmission`: the retransmission timer's first value, doubled on each expiry up
  // to a minute (RFC 6347 section 4.2.4.1); tests make it short.
  static common::Result<std::unique_ptr<DtlsSession>> New(
      bool client, std::string remote_fingerprint, Send send, Data data,
      std::chrono::microseconds first_retransmission = std::chrono::seconds(1));
  ~DtlsSession();
  DtlsSession(const DtlsSession&) = delete;
  DtlsSession& operator=(const DtlsSession&) = delete;

  // Starts the handshake (a client's first flight).
  State Start();
  // One received DTLS datagram (first byte 20 to 63).
  State OnDatagram(std::span<const uint8_t> datagram);
  // The retransmission timer: how long from now, none when it is not running.
  std::optional<std::chrono::milliseconds> NextTimeout() const;
  State OnTimeout();
  // Application data out (once connected).
  common::Result<void> Write(std::span<const uint8_t> data);
  // The close_notify alert, once.
  void Close();

  State state() const { return state_; }
  // Why the session failed.
  const std::string& Error() const { return error_; }
  // Once connected.
  const SrtpKeys& Keys() const { return keys_; }
  bool IsClient() const { return client_; }

 private:
  DtlsSession(bool client, std::string remote_fingerprint, Send send, Data data,
              std::chrono::microseconds first_retransmission);
  State Drive();
  State Fail(std::string why);
  bool FinishHandshake();

  bool client_;
  std::chrono::microseconds first_retransmission_;
  std::string remote_fingerprint_;
  Send send_;
  Data data_;
  SSL* ssl_ = nullptr;
  BIO* in_ = nullptr;  // the received records, owned by ssl_
  State state_ = State::kHandshaking;
  std::string error_;
  SrtpKeys keys_{};
};

}  // namespace webrtc::peer
