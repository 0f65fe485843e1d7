#include "pkg/webrtc/peer/srtp_session.h"

#include <srtp2/srtp.h>

#include <mutex>
#include <string>

namespace webrtc::peer {
namespace {

// libsrtp's replay window: packets this far behind the newest are still taken (reordering
// on the path, and the platform's retransmissions of what we asked for again).
constexpr unsigned long kReplayWindow = 1024;

// libsrtp keeps one crypto kernel per process, and refuses a second init (bad_param): the
// process's GStreamer SRTP elements may have made it first.
common::Result<void> InitOnce() {
  static const srtp_err_status_t status = srtp_init();
  if (status != srtp_err_status_ok && status != srtp_err_status_bad_param) return common::Fail("SRTP: init failed: " + std::to_string(status));
  return {};
}

srtp_policy_t Policy(const SrtpKey& key, srtp_ssrc_type_t direction) {
  srtp_policy_t p{};
  srtp_crypto_policy_set_rtp_default(&p.rtp);
  srtp_crypto_policy_set_rtcp_default(&p.rtcp);
  p.ssrc.type = direction;
  p.key = const_cast<unsigned char*>(key.data());
  p.window_size = kReplayWindow;
  // A packet sent again for a NACK goes out with the same index.
  p.allow_repeat_tx = direction == ssrc_any_outbound ? 1 : 0;
  return p;
}

common::Result<std::size_t> Done(srtp_err_status_t status, int len, const char* what) {
  if (status != srtp_err_status_ok) return common::Fail(std::string(what) + ": libsrtp status " + std::to_string(status));
  return static_cast<std::size_t>(len);
}

}  // namespace

common::Result<std::unique_ptr<SrtpSession>> SrtpSession::New(const SrtpKeys& keys) {
  if (auto init = InitOnce(); !init) return std::unexpected(init.error());
  std::unique_ptr<SrtpSession> s(new SrtpSession());
  srtp_policy_t out = Policy(keys.local, ssrc_any_outbound);
  srtp_policy_t in = Policy(keys.remote, ssrc_any_inbound);
  if (srtp_create(&s->out_, &out) != srtp_err_status_ok || srtp_create(&s->in_, &in) != srtp_err_status_ok)
    return common::Fail("SRTP: the session cannot be made");
  return s;
}

SrtpSession::~SrtpSession() {
  if (out_) srtp_dealloc(out_);
  if (in_) srtp_dealloc(in_);
}

common::Result<std::size_t> SrtpSession::ProtectRtp(std::span<uint8_t> buffer, std::size_t len) {
  if (buffer.size() < len + SRTP_MAX_TRAILER_LEN) return common::Fail("SRTP protect: no room for the tag");
  int n = static_cast<int>(len);
  std::lock_guard lock(out_mu_);
  return Done(srtp_protect(out_, buffer.data(), &n), n, "SRTP protect");
}

common::Result<std::size_t> SrtpSession::ProtectRtcp(std::span<uint8_t> buffer, std::size_t len) {
  if (buffer.size() < len + SRTP_MAX_TRAILER_LEN) return common::Fail("SRTCP protect: no room for the tag");
  int n = static_cast<int>(len);
  std::lock_guard lock(out_mu_);
  return Done(srtp_protect_rtcp(out_, buffer.data(), &n), n, "SRTCP protect");
}

common::Result<std::size_t> SrtpSession::UnprotectRtp(std::span<uint8_t> packet) {
  int n = static_cast<int>(packet.size());
  return Done(srtp_unprotect(in_, packet.data(), &n), n, "SRTP unprotect");
}

common::Result<std::size_t> SrtpSession::UnprotectRtcp(std::span<uint8_t> packet) {
  int n = static_cast<int>(packet.size());
  return Done(srtp_unprotect_rtcp(in_, packet.data(), &n), n, "SRTCP unprotect");
}

}  // namespace webrtc::peer
