#pragma once
// Where a protocol listens or sends to, and the TLS settings of a listen call.

#include <optional>
#include <string>
#include <string_view>

#include "pkg/common/error.h"
#include "pkg/sipstack/sip/values.h"

namespace sipstack::transport {

struct Target {
  std::string Host;  // a name or an address; may be blank
  sip::MaybePort Port;

  // host:port; a blank host is 127.0.0.1, an absent port 0, an IPv6 host bracketed.
  std::string Addr() const;
  // "transport.Target<target_addr=...>"
  std::string String() const;
};

// Splits "host:port" at the last colon ("[v6]:port" for IPv6); fails without a port or with
// a port that is not a decimal number of 0 to 65535 ("invalid port %s").
common::Result<Target> NewTargetFromAddr(std::string_view addr);

// The host without the brackets of an IPv6 reference ("[::1]" -> "::1").
std::string_view Unbracket(std::string_view host);

// A blank host becomes 127.0.0.1, an absent port the network's default port.
Target& FillTargetHostAndPort(std::string_view network, Target& target);

struct TLSConfig;
struct ListenOptions;

// Writes one listen option into the options of a listen call.
class ListenOption {
 public:
  virtual ~ListenOption() = default;
  virtual void ApplyListen(ListenOptions& options) const = 0;
};

struct TLSConfig : ListenOption {
  std::string Domain;  // carried; no listener reads it
  std::string Cert;    // path of the certificate file (PEM)
  std::string Key;     // path of the private key file (PEM)
  std::string Pass;    // carried; no listener reads it

  TLSConfig() = default;
  TLSConfig(std::string domain, std::string cert, std::string key, std::string pass)
      : Domain(std::move(domain)), Cert(std::move(cert)), Key(std::move(key)), Pass(std::move(pass)) {}
  void ApplyListen(ListenOptions& options) const override;
};

struct ListenOptions {
  std::optional<TLSConfig> TLS;
};

}  // namespace sipstack::transport
