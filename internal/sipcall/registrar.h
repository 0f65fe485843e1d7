#pragma once
// The registrar's entries and the waits of the registrar and the trunk health check. The
// registrar (registrar.cc) answers REGISTER and keeps one entry per user; the health check
// (trunks_health.cc) sends OPTIONS to every trunk route and stores each route's status.
//
//   auto made = newEntry(contact.get(), expires_header, now);   // nullopt: unusable (400)
//   if (made) registry[made->user] = made->entry;               // lifetime 0: erase instead

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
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
  // The Contact as registered, without its "expires": the 200 lists it with the time left.
  std::shared_ptr<const sipstack::sip::ContactHeader> contact;
};

struct NewEntry {
  std::string user;  // the user part of the Contact URI
  registryEntry entry;
  std::chrono::seconds lifetime{};  // granted; 0 removes the user's binding to this contact
};

// The lifetime of a registration that asks for none, and the longest one granted: a longer
// one asked for is shortened to it.
inline constexpr std::chrono::seconds kDefaultRegistration{3600};
inline constexpr std::chrono::seconds kLongestRegistration{3600};

// The entry of one Contact of a REGISTER at `now`: none without Contact, without a user part
// in its URI (a wildcard has none), or with an "expires" that is no delta-seconds (digits
// only, at most 2^32-1): each of these is a 400. The lifetime asked for is the Contact's
// "expires", else the request's Expires header (`expires_header`), else 3600 s; the one
// granted is at most kLongestRegistration.
std::optional<NewEntry> newEntry(const sipstack::sip::ContactHeader* contact, std::optional<std::uint32_t> expires_header,
                                 common::async::Deadline now);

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
