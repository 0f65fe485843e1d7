#pragma once
// The registrar's entries and the waits of the registrar and the trunk health check. The
// registrar (registrar.cc) answers REGISTER and keeps one entry per user; the health check
// (trunks_health.cc) sends OPTIONS to every trunk route and stores each route's status.
//
//   auto made = newEntry(request->Contact().get(), now);   // nullopt: no usable Contact (400)
//   if (made) registry[made->user] = made->entry;

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "pkg/common/async/clock.h"
#include "pkg/config/config.h"
#include "pkg/sipstack/sip/header.h"
#include "pkg/sipua/auth/server_authorizer.h"

namespace sipcall {

// One registered user's contact address.
struct registryEntry {
  std::string address;                      // host of the Contact URI
  sipstack::sip::MaybePort port;            // port of the Contact URI, when it has one
  common::async::Deadline expiresAt{};      // the zero time: already past
};

struct NewEntry {
  std::string user;  // the user part of the Contact URI
  registryEntry entry;
};

// The lifetime of a registration without an "expires" parameter, and the longest one: a larger
// or overflowing value is taken as this.
inline constexpr std::chrono::seconds kDefaultRegistration{3600};
inline constexpr std::chrono::seconds kLongestRegistration{4294967295LL};

// The entry of a REGISTER's Contact at `now`: none without Contact or without a user part in
// its URI (a wildcard has none). It expires at `now` plus the Contact's "expires" in seconds
// (a decimal integer, at most kLongestRegistration), plus 3600 s without one, and at the zero
// time when the value is no number. The Expires header is not looked at.
std::optional<NewEntry> newEntry(const sipstack::sip::ContactHeader* contact, common::async::Deadline now);

// The digest checker of REGISTER: SIP.RegistrarPassword for every user, realm
// SIP.RegistrarRealm, qop "auth". Its sweeper runs on `executor` until its Stop.
std::shared_ptr<sipua::auth::ServerAuthorizer> NewRegistrarAuthorizer(const boost::asio::any_io_executor& executor,
                                                                     std::shared_ptr<const config::Config> cfg);

// The waits of the registrar and the health check; tests scale them down and move the clock.
struct RegistrarTimings {
  std::chrono::milliseconds RegistrySweep = std::chrono::hours(3);  // between two sweeps
  std::chrono::milliseconds HealthCheck{5000};                       // between two health rounds
  std::chrono::milliseconds OptionsTimeout{5000};                    // for one route's answer
  // The registrar's clock; empty: the steady clock.
  std::function<common::async::Deadline()> Now;
};

// The Retry-After, in seconds, of the 503 to a REGISTER of a new user when the registry is full.
inline constexpr int kRegistryFullRetryAfter = 600;

}  // namespace sipcall
