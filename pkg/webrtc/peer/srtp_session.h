#pragma once
// SrtpSession: SRTP and SRTCP (RFC 3711, AES-128 counter mode with an 80-bit HMAC-SHA1 tag)
// of one peer connection on libsrtp, keyed by the DTLS handshake. Packets are protected and
// unprotected in place, in the caller's buffer, which has room for the tag
// (kSrtpTrailer bytes beyond the packet).
//
// Protecting runs on whichever thread has the packet (the call's writers, the ICE thread's
// reports): a short lock keeps libsrtp's outbound streams whole. Unprotecting runs on the ICE
// thread only and takes no lock.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>

#include "pkg/common/error.h"
#include "pkg/webrtc/peer/dtls_session.h"

typedef struct srtp_ctx_t_ srtp_ctx_t;

namespace webrtc::peer {

// What protecting may add to a packet: the tag and a master key index.
inline constexpr std::size_t kSrtpTrailer = 144;

class SrtpSession {
 public:
  static common::Result<std::unique_ptr<SrtpSession>> New(const SrtpKeys& keys);
  ~SrtpSession();
  SrtpSession(const SrtpSession&) = delete;
  SrtpSession& operator=(const SrtpSession&) = delete;

  // `buffer` holds the plain packet in its first `len` bytes and is kSrtpTrailer larger;
  // the protected length, or the libsrtp status that refused it.
  common::Result<std::size_t> ProtectRtp(std::span<uint8_t> buffer, std::size_t len);
  common::Result<std::size_t> ProtectRtcp(std::span<uint8_t> buffer, std::size_t len);
  // The plain length of a received packet, unprotected in place.
  common::Result<std::size_t> UnprotectRtp(std::span<uint8_t> packet);
  common::Result<std::size_t> UnprotectRtcp(std::span<uint8_t> packet);

 private:
  SrtpSession() = default;
  std::mutex out_mu_;  // a leaf: held for one protect
  srtp_ctx_t* out_ = nullptr;
  srtp_ctx_t* in_ = nullptr;
};

}  // namespace webrtc::peer
