/*
 * Converts between address text and Target, and writes TLS settings into listen options. A target
 * parsed by NewTargetFromAddr always carries a port, even 0, so FillTargetHostAndPort leaves that
 * port alone and sets only an absent one. Addr applies the same blank-host rule while leaving the
 * target unchanged.
 */
#include "pkg/sipstack/transport/target.h"

#include <fmt/format.h>

#include "pkg/sipstack/log/fields.h"
#include "pkg/sipstack/sip/core.h"
#include "pkg/sipstack/sip/message.h"

namespace sipstack::transport {
namespace {

bool IsBlank(std::string_view s) { return s.find_first_not_of(" \t\r\n") == std::string_view::npos; }

}  // namespace

std::string Target::Addr() const {
  return sip::JoinHostPort(IsBlank(Host) ? std::string_view("127.0.0.1") : std::string_view(Host), Port.value_or(0));
}

std::string Target::String() const {
  return fmt::format("transport.Target<{}>", log::Fields({{"target_addr", Addr()}}).String());
}

common::Result<Target> NewTargetFromAddr(std::string_view addr) {
  const auto fail = [addr](std::string_view why) { return common::Fail(fmt::format("address {}: {}", addr, why)); };
  std::string_view host, port;
  if (addr.starts_with('[')) {
    const auto close = addr.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in address");
    // Must precede the index below: in "[::1]" the bracket is at 4 and the size is 5, so there is
    // no character after it to read.
    if (close + 1 == addr.size()) return fail("missing port in address");
    if (addr[close + 1] != ':') return fail("unexpected ']' in address");
    host = addr.substr(1, close - 1);
    port = addr.substr(close + 2);
  } else {
    const auto colon = addr.rfind(':');
    if (colon == std::string_view::npos) return fail("missing port in address");
    host = addr.substr(0, colon);
    port = addr.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
    if (host.find_first_of("[]") != std::string_view::npos) return fail("unexpected '[' or ']' in address");
  }
  // Decimal digits only, and never wrapped into 16 bits.
  unsigned value = 0;
  // Five digits reach at most 99999, so the range check sees the true value. Longer text may wrap
  // in the loop, but ok is already false by then. Leading zeros count: "00080" gives 80, "000080"
  // fails.
  bool ok = !port.empty() && port.size() <= 5;
  for (char c : port) {
    if (c < '0' || c > '9') ok = false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (!ok || value > 65535) return common::Fail(fmt::format("invalid port {}", port));
  return Target{std::string(host), static_cast<sip::Port>(value)};
}

Target& FillTargetHostAndPort(std::string_view network, Target& target) {
  if (IsBlank(target.Host)) target.Host = "127.0.0.1";
  if (!target.Port) target.Port = sip::DefaultPort(network);
  return target;
}

std::string_view Unbracket(std::string_view host) {
  // The size check keeps a lone bracket from underflowing the length. The result views the
  // caller's text, which must outlive it.
  if (host.size() > 1 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

void TLSConfig::ApplyListen(ListenOptions& options) const { options.TLS = TLSConfig(Domain, Cert, Key, Pass); }

}  // namespace sipstack::transport
