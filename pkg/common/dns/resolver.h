#pragma once
// DNS through c-ares, shared by the SIP transport (the SRV targets of requests) and the
// directory logins (the SRV list of LDAP servers): SRV records (RFC 2782 order) and host
// addresses, either from the system's resolver configuration or from one fixed server that
// every query goes to over UDP. Lookups wait for their answer (each try is bounded), so they
// are made only for names, never for address literals.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "pkg/common/error.h"

namespace common::dns {

struct SrvRecord {
  std::string Target;  // without the final dot
  std::uint16_t Port = 0;
  std::uint16_t Priority = 0;
  std::uint16_t Weight = 0;
};

class Resolver {
 public:
  // `server` is "ip:port" (or "ip", port 53) of the one server to ask; empty for the system's.
  static common::Result<std::shared_ptr<Resolver>> New(std::string_view server = {});

  // The records of _service._proto.name, by priority and, within one priority, shuffled by
  // weight. An empty answer is an error.
  common::Result<std::vector<SrvRecord>> LookupSRV(std::string_view service, std::string_view proto,
                                                   std::string_view name) const;
  // The addresses of a host name (IPv4 first); an address literal is given back as it is.
  common::Result<std::vector<boost::asio::ip::address>> LookupIP(std::string_view host) const;

  explicit Resolver(std::string server) : server_(std::move(server)) {}

 private:
  std::string server_;  // c-ares server text, empty for the system's configuration
};

// Orders SRV records as RFC 2782 asks: by priority, then by a weighted draw.
std::vector<SrvRecord> OrderSrv(std::vector<SrvRecord> records);

}  // namespace common::dns
