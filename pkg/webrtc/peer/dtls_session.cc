/*
 * Runs a DTLS handshake and its application data over memory, without a socket. Received bytes go
 * into a memory BIO, Drive lets OpenSSL work on them, and what OpenSSL writes leaves through a
 * custom BIO that calls the session's send callback. When OpenSSL reports the handshake complete,
 * FinishHandshake still has to accept the certificate and export the SRTP keys before the state
 * becomes kConnected. Sessions share one SSL_CTX holding the process's certificate, and errors
 * that end a session go through Fail.
 */
#include "pkg/webrtc/peer/dtls_session.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "pkg/common/text/text.h"

namespace webrtc::peer {
namespace {

// OpenSSL's queued errors of this thread, "; "-joined; the queue is left empty.
std::string OpenSslErrors() {
  std::string out;
  char text[256];
  while (unsigned long e = ERR_get_error()) {
    ERR_error_string_n(e, text, sizeof(text));
    if (!out.empty()) out += "; ";
    out += text;
  }
  return out.empty() ? "no detail" : out;
}

// A year: the process keeps its certificate for its whole life. Peers of a WebRTC session
// trust the fingerprint of the description, not the dates, but keep them plausible.
constexpr long kCertificateDays = 365;

// The fingerprint is a hash of the signed certificate's DER, so it can only be taken after
// X509_sign. The context holds its own references to the certificate and the key, which is why
// both are freed here at the end.
DtlsIdentity MakeIdentity() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  if (!key || !cert) throw std::runtime_error("DTLS identity: " + OpenSslErrors());
  // The field counts from zero: 2 means X.509 version 3.
  X509_set_version(cert, 2);
  BIGNUM* serial = BN_new();
  // 63 bits keep the serial number positive and within eight bytes.
  BN_rand(serial, 63, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY);
  BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(cert));
  BN_free(serial);
  // Starting a day back makes the certificate already valid for a peer whose clock is up to 24
  // hours behind.
  X509_gmtime_adj(X509_getm_notBefore(cert), -24 * 3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), kCertificateDays * 24 * 3600);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("webrtc-peer"), -1, -1, 0);
  // Issuer and subject are the same name, as the certificate is signed with its own key.
  X509_set_issuer_name(cert, name);
  X509_set_pubkey(cert, key);
  if (X509_sign(cert, key, EVP_sha256()) == 0) throw std::runtime_error("DTLS identity: " + OpenSslErrors());

  DtlsIdentity id;
  id.ctx = SSL_CTX_new(DTLS_method());
  SSL_CTX_set_min_proto_version(id.ctx, DTLS1_2_VERSION);
  SSL_CTX_use_certificate(id.ctx, cert);
  SSL_CTX_use_PrivateKey(id.ctx, key);
  // 0 is success here.
  if (SSL_CTX_set_tlsext_use_srtp(id.ctx, "SRTP_AES128_CM_SHA1_80") != 0)
    throw std::runtime_error("DTLS identity: use_srtp: " + OpenSslErrors());
  // The far end's certificate is self-signed too: it is checked against the fingerprint of
  // its description once the handshake is done, not against any authority.
  SSL_CTX_set_verify(id.ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT,
                     +[](int, X509_STORE_CTX*) { return 1; });
  SSL_CTX_set_read_ahead(id.ctx, 1);
  // Given a null pointer, i2d_X509 allocates the output itself, so it has to be released with
  // OPENSSL_free.
  unsigned char* der = nullptr;
  const int len = i2d_X509(cert, &der);
  id.fingerprint = Sha256Fingerprint({der, static_cast<size_t>(len)});
  OPENSSL_free(der);
  X509_free(cert);
  EVP_PKEY_free(key);
  return id;
}

// The records DTLS writes leave as datagrams through the session's send callback, one a write.
BIO_METHOD* SendMethod() {
  // Built once, on the first call, and shared by the sessions; the method table must outlive every
  // BIO made from it, so it is not freed.
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "dtls datagrams out");
    BIO_meth_set_write(m, +[](BIO* bio, const char* data, int len) {
      // The BIO carries a pointer to the session's send_ member, not a copy, so the session must
      // stay at its address while the BIO lives.
      auto* send = static_cast<DtlsSession::Send*>(BIO_get_data(bio));
      (*send)({reinterpret_cast<const uint8_t*>(data), static_cast<size_t>(len)});
      // The callback returns nothing, so a write counts as sent in full; a handshake datagram lost
      // on the way is left to the retransmission timer.
      return len;
    });
    BIO_meth_set_ctrl(m, +[](BIO*, int cmd, long, void*) -> long {
      switch (cmd) {
        // OpenSSL flushes after writing a flight and takes a result of 0 as a failure, although
        // nothing is buffered here.
        case BIO_CTRL_FLUSH:
          return 1;
        case BIO_CTRL_DGRAM_QUERY_MTU:
          return 1200;
        default:
          return 0;
      }
    });
    BIO_meth_set_create(m, +[](BIO* bio) {
      // OpenSSL refuses to write to a BIO that is not marked initialised.
      BIO_set_init(bio, 1);
      return 1;
    });
    return m;
  }();
  return method;
}

// RFC 5764 section 4.2: the exporter's label, and its output's order.
constexpr char kExporterLabel[] = "EXTRACTOR-dtls_srtp";
// One direction takes 16 + 14 = 30 bytes, the size of SrtpKey, so both together export 60.
constexpr size_t kKeyLen = 16, kSaltLen = 14;
// Datagrams are at most this large (an Ethernet MTU less IP and UDP headers, with room).
constexpr long kLinkMtu = 1200;
// A DTLS record carries at most 16384 bytes of plaintext, so one read can take a whole record.
constexpr size_t kReadBuffer = 16 * 1024;
// From a first value of one second the timer runs 1, 2, 4, 8, 16, 32 and then 60 seconds.
constexpr unsigned int kMaxRetransmissionUs = 60'000'000;

}  // namespace

// 32 digest bytes become 95 characters: 64 hex digits and 31 colons. The digits are upper case,
// and FinishHandshake compares strings, so the remote fingerprint is brought to upper case as
// well.
std::string Sha256Fingerprint(std::span<const uint8_t> der) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(der.data(), der.size(), md, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    if (i) out.push_back(':');
    out.push_back(kHex[md[i] >> 4]);
    out.push_back(kHex[md[i] & 15]);
  }
  return out;
}

// Initialisation of the local static is thread-safe and happens once; if MakeIdentity throws, the
// next call tries again.
const DtlsIdentity& DtlsIdentity::Shared() {
  static const DtlsIdentity identity = MakeIdentity();
  return identity;
}

DtlsSession::DtlsSession(bool client, std::string remote_fingerprint, Send send, Data data,
                         std::chrono::microseconds first_retransmission)
    : client_(client), first_retransmission_(first_retransmission), remote_fingerprint_(common::text::Upper(remote_fingerprint)), send_(std::move(send)), data_(std::move(data)) {}

common::Result<std::unique_ptr<DtlsSession>> DtlsSession::New(bool client, std::string remote_fingerprint, Send send,
                                                              Data data,
                                                              std::chrono::microseconds first_retransmission) {
  // Refused up front, because without a fingerprint there is nothing to check the far end's
  // certificate against.
  if (remote_fingerprint.empty()) return common::Fail("DTLS: the remote description has no sha-256 fingerprint");
  std::unique_ptr<DtlsSession> s(new DtlsSession(client, std::move(remote_fingerprint), std::move(send),
                                                 std::move(data), first_retransmission));
  ERR_clear_error();
  s->ssl_ = SSL_new(DtlsIdentity::Shared().ctx);
  if (!s->ssl_) return common::Fail("DTLS: " + OpenSslErrors());
  s->in_ = BIO_new(BIO_s_mem());
  BIO_set_mem_eof_return(s->in_, -1);  // empty: "try again", not the end
  BIO* out = BIO_new(SendMethod());
  // This address is stable because the session is already on the heap and can't be copied.
  BIO_set_data(out, &s->send_);
  // ssl_ takes ownership of both BIOs here; in_ stays usable as a plain pointer until SSL_free.
  SSL_set_bio(s->ssl_, s->in_, out);
  SSL_set_app_data(s->ssl_, s.get());
  DTLS_set_timer_cb(s->ssl_, +[](SSL* ssl, unsigned int previous_us) -> unsigned int {
    const auto* self = static_cast<const DtlsSession*>(SSL_get_app_data(ssl));
    // OpenSSL passes 0 when it arms a fresh timer and the last interval after an expiry. Doubling
    // can't overflow, since the previous value is at most 60,000,000.
    if (previous_us == 0) return static_cast<unsigned int>(self->first_retransmission_.count());
    return std::min<unsigned int>(2 * previous_us, kMaxRetransmissionUs);
  });
  // The packet size is fixed by the next call instead of being queried from the BIO.
  SSL_set_options(s->ssl_, SSL_OP_NO_QUERY_MTU);
  DTLS_set_link_mtu(s->ssl_, kLinkMtu);
  if (client) {
    SSL_set_connect_state(s->ssl_);
  } else {
    SSL_set_accept_state(s->ssl_);
  }
  return s;
}

// Frees the two BIOs too, and sends nothing: a goodbye to the far end takes a Close before this.
DtlsSession::~DtlsSession() {
  if (ssl_) SSL_free(ssl_);
}

// Does nothing for a server, which waits for the client's first datagram.
DtlsSession::State DtlsSession::Start() {
  if (!client_ || state_ != State::kHandshaking) return state_;
  return Drive();
}

// Serves both phases: Drive decides whether the bytes continue the handshake or are application
// data. After a failure or a close, datagrams are dropped unread.
DtlsSession::State DtlsSession::OnDatagram(std::span<const uint8_t> datagram) {
  if (state_ == State::kFailed || state_ == State::kClosed) return state_;
  BIO_write(in_, datagram.data(), static_cast<int>(datagram.size()));
  return Drive();
}

std::optional<std::chrono::milliseconds> DtlsSession::NextTimeout() const {
  if (state_ != State::kHandshaking) return std::nullopt;
  timeval tv{};
  if (DTLSv1_get_timeout(ssl_, &tv) != 1) return std::nullopt;
  // Rounds down to whole milliseconds: 1 s and 500,900 µs gives 1500.
  return std::chrono::milliseconds(tv.tv_sec * 1000 + tv.tv_usec / 1000);
}

DtlsSession::State DtlsSession::OnTimeout() {
  if (state_ != State::kHandshaking) return state_;
  ERR_clear_error();
  // Past its retransmissions (RFC 6347 section 4.2.4.1) the handshake gives up.
  if (DTLSv1_handle_timeout(ssl_) < 0) return Fail("DTLS handshake timed out");
  return Drive();
}

// Start, OnDatagram and OnTimeout all end here. It takes the handshake as far as the input allows
// and, once connected, hands over the waiting application data in the same call.
DtlsSession::State DtlsSession::Drive() {
  // SSL_get_error also looks at this thread's error queue, so an old entry from other OpenSSL work
  // could turn a plain "want read" into a failure.
  ERR_clear_error();
  if (state_ == State::kHandshaking) {
    const int r = SSL_do_handshake(ssl_);
    if (r != 1) {
      const int e = SSL_get_error(ssl_, r);
      if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return state_;
      return Fail("DTLS handshake failed: " + OpenSslErrors());
    }
    // FinishHandshake has already set kFailed and the reason when it returns false.
    if (!FinishHandshake()) return state_;
    state_ = State::kConnected;
  }
  // Application data that came with or after the handshake's last flight.
  static thread_local std::vector<uint8_t> buffer(kReadBuffer);
  // The state is tested again for each record because the data callback may call Close.
  while (state_ == State::kConnected) {
    const int n = SSL_read(ssl_, buffer.data(), static_cast<int>(buffer.size()));
    if (n > 0) {
      // The buffer is shared by the sessions of this thread and overwritten by the next read, so
      // the span is good only during the callback.
      if (data_) data_({buffer.data(), static_cast<size_t>(n)});
      continue;
    }
    const int e = SSL_get_error(ssl_, n);
    if (e == SSL_ERROR_ZERO_RETURN) state_ = State::kClosed;  // the far end's close_notify
    ERR_clear_error();
    break;
  }
  return state_;
}

// The only check of who the far end is, since the verify callback accepts any certificate. keys_
// is filled last, so a session that fails here has exported nothing into it.
bool DtlsSession::FinishHandshake() {
  X509* peer = SSL_get1_peer_certificate(ssl_);
  if (!peer) {
    Fail("DTLS: the far end sent no certificate");
    return false;
  }
  unsigned char* der = nullptr;
  const int len = i2d_X509(peer, &der);
  const std::string got = Sha256Fingerprint({der, static_cast<size_t>(len > 0 ? len : 0)});
  OPENSSL_free(der);
  X509_free(peer);
  if (got != remote_fingerprint_) {
    Fail("DTLS: the remote certificate's fingerprint " + got + " is not the one of the remote description (" +
         remote_fingerprint_ + ")");
    return false;
  }
  const SRTP_PROTECTION_PROFILE* profile = SSL_get_selected_srtp_profile(ssl_);
  if (!profile || profile->id != SRTP_AES128_CM_SHA1_80) {
    Fail("DTLS: no SRTP protection profile was agreed");
    return false;
  }
  uint8_t material[2 * (kKeyLen + kSaltLen)];
  // The label's length leaves out its terminating null, and no context value is mixed in; both
  // ends must agree on this to derive the same bytes.
  if (SSL_export_keying_material(ssl_, material, sizeof(material), kExporterLabel, sizeof(kExporterLabel) - 1,
                                 nullptr, 0, 0) != 1) {
    Fail("DTLS: keying material export failed: " + OpenSslErrors());
    return false;
  }
  // client key, server key, client salt, server salt
  SrtpKey client_key{}, server_key{};
  // Offsets in the 60 bytes: client key 0, server key 16, client salt 32, server salt 46. Each
  // SrtpKey is put together from two separate pieces.
  std::copy_n(material, kKeyLen, client_key.begin());
  std::copy_n(material + kKeyLen, kKeyLen, server_key.begin());
  std::copy_n(material + 2 * kKeyLen, kSaltLen, client_key.begin() + kKeyLen);
  std::copy_n(material + 2 * kKeyLen + kSaltLen, kSaltLen, server_key.begin() + kKeyLen);
  // The two ends choose opposite halves, so one's local key is the other's remote.
  keys_.local = client_ ? client_key : server_key;
  keys_.remote = client_ ? server_key : client_key;
  // Unlike a plain memset, this wipe of the stack copy is not optimised away.
  OPENSSL_cleanse(material, sizeof(material));
  return true;
}

common::Result<void> DtlsSession::Write(std::span<const uint8_t> data) {
  if (state_ != State::kConnected) return common::Fail("DTLS: not connected");
  ERR_clear_error();
  if (SSL_write(ssl_, data.data(), static_cast<int>(data.size())) <= 0)
    return common::Fail("DTLS: write failed: " + OpenSslErrors());
  return {};
}

// Sends close_notify without waiting for the answer. A session still in its handshake closes
// silently, a second call sends nothing, and a failed session stays kFailed so that its reason
// still fits the state.
void DtlsSession::Close() {
  if (state_ == State::kConnected) {
    ERR_clear_error();
    SSL_shutdown(ssl_);
  }
  if (state_ != State::kFailed) state_ = State::kClosed;
}

// Keeps the first reason only, and returns the state so that callers can end with it.
DtlsSession::State DtlsSession::Fail(std::string why) {
  if (state_ != State::kFailed) error_ = std::move(why);
  state_ = State::kFailed;
  return state_;
}

}  // namespace webrtc::peer
