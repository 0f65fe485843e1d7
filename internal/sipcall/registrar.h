#pragma once
// The registrar and its entries, and the waits of the registrar and the trunk health check.
// The registrar (registrar.cc) answers REGISTER and keeps one entry per user; the health check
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

#include <map>
#include <shared_mutex>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "pkg/common/async/clock.h"
#include "pkg/config/config.h"
#include "pkg/sipstack/sip/header.h"
#include "pkg/common/async/signal.h"
#include "pkg/sipstack/sip/message.h"
#include "pkg/sipua/auth/server_authorizer.h"
#include "pkg/sipua/stack/sip_stack.h"
#include "tools/pkg/logger/logger.h"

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

// The registrar: answers REGISTER (the digest checked when the configuration asks for it) and
// keeps one entry per user until a sweep finds it past. The calls manager builds it, hands it
// the REGISTER requests and runs its sweeps; its entries route no call.
class Registrar {
 public:
  Registrar(const boost::asio::any_io_executor& executor, std::shared_ptr<const config::Config> cfg,
            logger::Logger log);

  // Set before the first request.
  void SetTimings(RegistrarTimings timings) { timings_ = std::move(timings); }
  // 200 with the bindings of the users named, 400 for a Contact of which no entry can be made,
  // 503 with Retry-After when new users would overfill the registry.
  boost::asio::awaitable<void> Handle(sipstack::sip::RequestPtr request, sipua::stack::ServerTxPtr tx);
  std::optional<registryEntry> Entry(const std::string& user) const;
  std::size_t Size() const;
  // Drops the entries past their time.
  void Sweep();
  // A sweep every RegistrySweep until `stop`.
  boost::asio::awaitable<void> RunSweeps(common::async::Signal stop);
  // Ends the authorizer's own sweeper.
  void Stop();

 private:
  // Stores the entries of a REGISTER (lifetime 0: removes that binding), unless they add users
  // to a full registry; gives the current bindings of the users named, as Contacts with the
  // seconds they have left, or nullopt: refused, nothing changed.
  std::optional<sipstack::sip::HeaderList> Store(const std::vector<NewEntry>& asked, common::async::Deadline now);
  common::async::Deadline Now() const;

  const std::shared_ptr<const config::Config> cfg_;
  const logger::Logger log_;
  RegistrarTimings timings_;
  // The digest checker of REGISTER: the one password for every user, qop "auth".
  const std::shared_ptr<sipua::auth::ServerAuthorizer> authorizer_;
  mutable std::shared_mutex mu_;
  std::map<std::string, registryEntry> entries_;
  std::optional<common::async::Deadline> full_warned_;  // under mu_
};

}  // namespace sipcall
