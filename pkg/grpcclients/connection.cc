/*
 * Turns the settings of one service into a fixed set of gRPC channels and chooses among them for
 * each call. New checks all addresses first, then loads the credentials once, then creates one
 * channel per address; the first error ends it and nothing half-built is returned. The channel
 * list does not change after construction, so Pick and State can run on many threads with only an
 * atomic turn counter and an atomic closed flag between them. State reports the closed flag, while
 * Pick does not look at it, so a caller has to ask IsClosed itself.
 */
#include "pkg/grpcclients/connection.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/tls_certificate_provider.h>
#include <grpcpp/security/tls_certificate_verifier.h>
#include <grpcpp/security/tls_credentials_options.h>
#include <grpcpp/support/channel_arguments.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "pkg/common/text/text.h"

namespace grpcclients {

namespace {

// gRPC's own reconnect back-off grows to two minutes; a platform service that comes back
// should be used again within seconds.
constexpr int kMaxReconnectBackoffMs = 5000;

// The role given in `what` goes into the error text, so that the message tells which of the
// configured files is meant. An empty file is no error at this point: it gives an empty string,
// which the PEM checks then turn down.
common::Result<std::string> ReadFile(const std::string& path, std::string_view what) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // Saved before the message is built, since formatting may change errno.
    const int err = errno;
    return common::Fail(fmt::format("cannot read {} \"{}\": {}", what, path,
                                    err != 0 ? std::strerror(err) : "open failed"));
  }
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return common::Fail(fmt::format("cannot read {} \"{}\"", what, path));
  return text.str();
}

// These deleters let unique_ptr free the OpenSSL objects on every early return.
struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Bio = std::unique_ptr<BIO, BioFree>;

// The BIO reads straight from the string without copying it, so the string must outlive the BIO
// and stay unchanged meanwhile.
Bio MemoryBio(const std::string& text) {
  return Bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// Never let OpenSSL prompt on the terminal for a pass phrase: an encrypted key simply fails.
int NoPassword(char*, int, int, void*) { return 0; }

// Checks that the certificate file starts with a certificate and that the key file holds the
// matching private key.
common::Result<void> CheckKeyPair(const ConnectionSettings& s, const std::string& cert_pem,
                                  const std::string& key_pem) {
  // Only the first certificate in the file is compared with the key. Further chain certificates
  // are not examined here but still go to gRPC with the rest of the text.
  auto cert_bio = MemoryBio(cert_pem);
  std::unique_ptr<X509, X509Free> cert(PEM_read_bio_X509(cert_bio.get(), nullptr, NoPassword, nullptr));
  if (!cert) return common::Fail(fmt::format("no certificate in client certificate file \"{}\"", s.client_cert));
  auto key_bio = MemoryBio(key_pem);
  std::unique_ptr<EVP_PKEY, PkeyFree> key(
      PEM_read_bio_PrivateKey(key_bio.get(), nullptr, NoPassword, nullptr));
  if (!key) return common::Fail(fmt::format("no private key in client key file \"{}\"", s.client_key));
  // Compares the certificate's public key with the private key. A mixed-up pair thus stops the
  // start instead of showing later as failing handshakes.
  if (X509_check_private_key(cert.get(), key.get()) != 1) {
    return common::Fail(fmt::format("client key file \"{}\" does not match client certificate file \"{}\"",
                                    s.client_key, s.client_cert));
  }
  return {};
}

// Every certificate of the authority file, written again as PEM; other blocks and
// certificates that do not parse are skipped.
std::string UsableCertificates(const std::string& ca_pem) {
  auto bio = MemoryBio(ca_pem);
  std::string roots;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    // The first read that gives no block ends the loop, normally at the end of the file.
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) break;
    if (std::strcmp(name, "CERTIFICATE") == 0) {
      // d2i_X509 moves the pointer it is given past what it has read. It gets a copy, because
      // `data` must still point to the start of the block when it is freed below.
      const unsigned char* p = data;
      std::unique_ptr<X509, X509Free> cert(d2i_X509(nullptr, &p, len));
      if (cert) {
        Bio out(BIO_new(BIO_s_mem()));
        if (PEM_write_bio_X509(out.get(), cert.get()) == 1) {
          // The text lies inside the BIO's own buffer and has no terminating zero, so it is copied
          // by length before `out` goes out of scope.
          char* text = nullptr;
          const long n = BIO_get_mem_data(out.get(), &text);
          roots.append(text, static_cast<size_t>(n));
        }
      }
    }
    // Each successful read allocates these three anew and leaves them to the caller. They are
    // freed for skipped blocks too, so a `continue` added above would leak them.
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  return roots;
}

// A colon is not allowed, which is what rejects "x:y:z": it splits at the last colon into host
// "x:y" and port "z".
bool IsHostChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '-' || c == '_';
}

bool IsIPv6Char(char c) {
  return (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || (c >= '0' && c <= '9') || c == ':' ||
         c == '.';
}

}  // namespace

common::Result<std::string> ParseAddress(std::string_view address) {
  auto bad = [&](std::string_view why) {
    return common::Fail(fmt::format("invalid gRPC address \"{}\": {}", address, why));
  };
  std::string_view rest = address;
  constexpr std::string_view kDns = "dns:///";
  if (rest.starts_with(kDns)) rest.remove_prefix(kDns.size());
  if (rest.empty()) return bad("empty");

  std::string_view host;
  std::string_view port;
  if (rest.front() == '[') {
    const size_t close = rest.find(']');
    if (close == std::string_view::npos) return bad("unclosed '['");
    host = rest.substr(1, close - 1);
    // Brackets are kept for IPv6, so "[localhost]:5000" is refused for want of a colon in the
    // host.
    if (host.empty() || host.find(':') == std::string_view::npos) return bad("bad host");
    for (char c : host) {
      if (!IsIPv6Char(c)) return bad("bad host");
    }
    // For "[::1]:5000" the bracket closes at index 4, the host is "::1", this is ":5000" and the
    // port becomes "5000".
    std::string_view after = rest.substr(close + 1);
    if (after.empty()) return bad("missing port");
    if (after.front() != ':') return bad("bad host");
    port = after.substr(1);
  } else {
    // Splitting at the last colon turns "::1:5000" into host "::1" and port "5000"; the host check
    // then refuses it, so IPv6 needs brackets.
    const size_t colon = rest.rfind(':');
    if (colon == std::string_view::npos) return bad("missing port");
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
    if (host.empty()) return bad("missing host");
    for (char c : host) {
      if (!IsHostChar(c)) return bad("bad host");
    }
  }
  if (!common::text::ParseInt(port, 1, 65535)) return bad("bad port");
  return std::string(address);
}

common::Result<std::shared_ptr<grpc::ChannelCredentials>> MakeCredentials(
    const ConnectionSettings& s) {
  if (!s.use_tls) return grpc::InsecureChannelCredentials();

  auto cert = ReadFile(s.client_cert, "client certificate file");
  if (!cert) return std::unexpected(cert.error());
  auto key = ReadFile(s.client_key, "client key file");
  if (!key) return std::unexpected(key.error());
  if (auto pair = CheckKeyPair(s, *cert, *key); !pair) return std::unexpected(pair.error());
  auto ca = ReadFile(s.ca_cert, "authority file");
  if (!ca) return std::unexpected(ca.error());
  std::string roots = UsableCertificates(*ca);
  // Must not go on with an empty text: gRPC takes empty root certificates as a request for its
  // default roots, and the configured authority would silently be replaced by those.
  if (roots.empty()) {
    return common::Fail(fmt::format("authority file \"{}\" holds no usable certificate", s.ca_cert));
  }

  if (!s.insecure_skip_verify) {
    grpc::SslCredentialsOptions options;
    options.pem_root_certs = std::move(roots);
    options.pem_private_key = std::move(*key);
    options.pem_cert_chain = std::move(*cert);
    return grpc::SslCredentials(options);
  }
  // Skipping the check still presents the client pair; the server's chain and name are not
  // looked at.
  namespace ex = grpc::experimental;
  ex::TlsChannelCredentialsOptions options;
  // The client pair reaches the handshake through this provider, and only because the pairs are
  // watched below; without that the server would see no client certificate.
  options.set_certificate_provider(std::make_shared<ex::StaticDataCertificateProvider>(
      roots, std::vector<ex::IdentityKeyCertPair>{{std::move(*key), std::move(*cert)}}));
  options.watch_root_certs();
  options.watch_identity_key_cert_pairs();
  // Three separate checks are turned off: the chain during the handshake, the verifier that runs
  // after it (by default a host name check), and the host check made for each call. Leaving one on
  // could still refuse the server.
  options.set_verify_server_certs(false);
  options.set_certificate_verifier(std::make_shared<ex::NoOpCertificateVerifier>());
  options.set_check_call_host(false);
  auto creds = ex::TlsCredentials(options);
  if (!creds) return common::Fail("cannot build TLS credentials");
  return creds;
}

common::Result<std::shared_ptr<Connection>> Connection::New(const ConnectionSettings& settings) {
  if (settings.addresses.empty()) return common::Fail("no gRPC address configured");
  std::vector<std::string> targets;
  for (const auto& address : settings.addresses) {
    auto target = ParseAddress(address);
    if (!target) return std::unexpected(target.error());
    targets.push_back(std::move(*target));
  }
  auto creds = MakeCredentials(settings);
  if (!creds) return std::unexpected(creds.error());

  std::vector<std::shared_ptr<grpc::Channel>> channels;
  for (const auto& target : targets) {
    grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, kMaxReconnectBackoffMs);
    // With a single address gRPC keeps its default policy, which stays on one of the resolved IPs.
    if (targets.size() > 1) args.SetServiceConfigJSON(std::string(kRoundRobinServiceConfig));
    auto channel = grpc::CreateCustomChannel(target, *creds, args);
    if (!channel) return common::Fail(fmt::format("cannot create a gRPC channel to \"{}\"", target));
    channels.push_back(std::move(channel));
  }
  // The constructor is private, so make_shared could not call it.
  return std::shared_ptr<Connection>(new Connection(std::move(channels)));
}

size_t Connection::Pick() {
  const size_t n = channels_.size();
  if (n == 1) return 0;
  // Relaxed order is enough, since the counter only hands out turns and publishes no other data.
  // It may wrap around, being unsigned.
  const size_t first = next_.fetch_add(1, std::memory_order_relaxed) % n;
  // The value n stands for "none found", as valid indexes end at n - 1. Example with n = 3 and
  // first = 1: channel 1 is failing, 2 is idle and 0 is READY. Channel 2 is asked to connect and
  // noted as not failing, then 0 is noted as ready and returned.
  size_t not_failing = n;
  size_t ready = n;
  // Goes the full round even after a READY channel is found, so that idle channels further on are
  // asked to connect as well.
  for (size_t i = 0; i < n; ++i) {
    const size_t k = (first + i) % n;
    const auto state = channels_[k]->GetState(false);
    if (state == GRPC_CHANNEL_READY) {
      if (ready == n) ready = k;
    } else if (state == GRPC_CHANNEL_IDLE) {
      channels_[k]->GetState(true);  // connect in the background
      if (not_failing == n) not_failing = k;
    } else if (state == GRPC_CHANNEL_CONNECTING) {
      if (not_failing == n) not_failing = k;
    }
  }
  if (ready != n) return ready;
  if (not_failing != n) return not_failing;
  return first;
}

grpc_connectivity_state Connection::State() const {
  if (IsClosed()) return GRPC_CHANNEL_SHUTDOWN;
  bool connecting = false;
  bool idle = false;
  bool failing = false;
  for (const auto& channel : channels_) {
    // Passing false only reads the state, so asking for it does not start a connection. One READY
    // channel settles the answer; otherwise the flags collect what the others report.
    switch (channel->GetState(false)) {
      case GRPC_CHANNEL_READY: return GRPC_CHANNEL_READY;
      case GRPC_CHANNEL_CONNECTING: connecting = true; break;
      case GRPC_CHANNEL_IDLE: idle = true; break;
      case GRPC_CHANNEL_TRANSIENT_FAILURE: failing = true; break;
      default: break;
    }
  }
  if (connecting) return GRPC_CHANNEL_CONNECTING;
  if (idle) return GRPC_CHANNEL_IDLE;
  if (failing) return GRPC_CHANNEL_TRANSIENT_FAILURE;
  return GRPC_CHANNEL_SHUTDOWN;
}

}  // namespace grpcclients
