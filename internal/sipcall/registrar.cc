// The registrar: REGISTER is checked by the digest authorizer when the configuration asks for
// it, and each user's contact address is kept with its expiry until a sweep finds it past.
// The registry is bookkeeping only: no call is routed to a registered user.

#include <charconv>
#include <limits>

#include "internal/metrics/metrics.h"
#include "internal/sipcall/calls_manager.h"
#include "pkg/common/async/spawn.h"
#include "pkg/common/async/timer.h"
#include "pkg/sipstack/sip/factories.h"

namespace sipcall {

namespace sip = sipstack::sip;
using common::async::Deadline;

namespace {

// The lifetime of an "expires" value: nullopt when it is no decimal integer; a value past the
// longest lifetime (or past what 64 bits hold) is the longest lifetime.
std::optional<std::chrono::seconds> Lifetime(std::string_view text) {
  std::string_view digits = text;
  const bool negative = !digits.empty() && digits.front() == '-';
  if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) digits.remove_prefix(1);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec == std::errc::result_out_of_range || value > kLongestRegistration.count()) {
    return negative ? -kLongestRegistration : kLongestRegistration;
  }
  return std::chrono::seconds(negative ? -value : value);
}

// `now` plus `lifetime`, held within the clock's range.
Deadline Plus(Deadline now, std::chrono::seconds lifetime) {
  using D = Deadline::duration;
  const auto span = std::chrono::duration_cast<D>(lifetime);
  if (span > D::zero() && now > Deadline::max() - span) return Deadline::max();
  if (span < D::zero() && now < Deadline::min() - span) return Deadline::min();
  return now + span;
}

}  // namespace

std::optional<NewEntry> newEntry(const sip::ContactHeader* contact, Deadline now) {
  if (!contact || contact->address.IsWildcard()) return std::nullopt;
  const auto& user = contact->address.User();
  if (!user || user->empty()) return std::nullopt;
  NewEntry made{*user, {contact->address.Host(), contact->address.Port(), Deadline{}}};
  std::optional<sip::MaybeString> expires;
  if (contact->params) expires = contact->params->Get("expires");
  if (!expires) {
    made.entry.expiresAt = Plus(now, kDefaultRegistration);
  } else if (auto lifetime = Lifetime(expires->value_or(""))) {
    made.entry.expiresAt = Plus(now, *lifetime);
  }
  return made;
}

std::shared_ptr<sipua::auth::ServerAuthorizer> NewRegistrarAuthorizer(const asio::any_io_executor& executor,
                                                                     std::shared_ptr<const config::Config> cfg) {
  std::string realm = cfg->SIP.RegistrarRealm.empty() ? std::string("sipserver") : cfg->SIP.RegistrarRealm;
  return sipua::auth::ServerAuthorizer::NewServerAuthorizer(
      executor,
      [cfg](std::string_view) -> common::Result<sipua::auth::Credential> {
        return sipua::auth::Credential{cfg->SIP.RegistrarPassword, ""};
      },
      std::move(realm), false);
}

Deadline CallsManager::RegistrarNow() const {
  return registrar_timings_.Now ? registrar_timings_.Now() : std::chrono::steady_clock::now();
}

asio::awaitable<void> CallsManager::registerHandler(RequestPtr request, ServerTxPtr tx) {
  const auto started = std::chrono::steady_clock::now();
  struct Observe {
    std::chrono::steady_clock::time_point started;
    ~Observe() {
      metrics::SetRequestTime("sip_REGISTER",
                              std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count());
    }
  } observe{started};
  if (!tx) co_return;
  if (config_->SIP.RegistrarAuthEnabled) {
    if (auto [user, ok] = authorizer->Authenticate(*request, *tx); !ok) co_return;
  }
  CountRequest(*request);
  auto contact = request->Contact();
  const std::string contact_text = contact ? contact->String() : std::string();
  const auto now = RegistrarNow();
  auto made = newEntry(contact.get(), now);
  if (!made) {
    log_.Errorf("REGISTER failed, contact: %s", contact_text);
    Respond(*request, tx, 400);
    co_return;
  }
  if (!StoreRegistryEntry(made->user, made->entry, now)) {
    auto busy = sip::NewResponseFromRequest("", *request, 503, "Service Unavailable", "");
    busy->AppendHeader(std::make_shared<sip::GenericHeader>("Retry-After", std::to_string(kRegistryFullRetryAfter)));
    if (auto sent = tx->Respond(busy); !sent) log_.Errorf("REGISTER response error: %v", sent.error());
    co_return;
  }
  log_.Infof("REGISTER succeeded, contact: %s", contact_text);
  auto ok = sip::NewResponseFromRequest("", *request, 200, "OK", "");
  ok->AppendHeader(contact->Clone());
  if (auto sent = tx->Respond(ok); !sent) log_.Errorf("REGISTER response error: %v", sent.error());
}

bool CallsManager::StoreRegistryEntry(const std::string& user, const registryEntry& entry, Deadline now) {
  const auto limit = static_cast<std::size_t>(std::max<std::int64_t>(config_->SipLimits.MaxRegistryEntries, 1));
  std::unique_lock lock(sipRegistryMutex);
  if (auto it = sipRegistry.find(user); it != sipRegistry.end()) {
    it->second = entry;
    return true;
  }
  if (sipRegistry.size() < limit) {
    sipRegistry.emplace(user, entry);
    return true;
  }
  // A removal of a user the registry does not hold has nothing to remove.
  if (entry.expiresAt <= now) return true;
  if (!registry_full_warned_ || now - *registry_full_warned_ >= std::chrono::seconds(1)) {
    registry_full_warned_ = now;
    log_.Warnf("REGISTER refused: the registry holds its most users (%d); new users get 503 until entries expire",
               sipRegistry.size());
  }
  return false;
}

std::optional<registryEntry> CallsManager::RegistryEntry(const std::string& user) const {
  std::shared_lock lock(sipRegistryMutex);
  auto it = sipRegistry.find(user);
  if (it == sipRegistry.end()) return std::nullopt;
  return it->second;
}

std::size_t CallsManager::RegistrySize() const {
  std::shared_lock lock(sipRegistryMutex);
  return sipRegistry.size();
}

void CallsManager::SweepRegistry() {
  const auto now = RegistrarNow();
  std::unique_lock lock(sipRegistryMutex);
  std::erase_if(sipRegistry, [now](const auto& item) { return item.second.expiresAt < now; });
}

asio::awaitable<void> CallsManager::registrySweep() {
  const common::async::Duration every = registrar_timings_.RegistrySweep;
  const common::async::Signal stop = stop_;
  for (;;) {
    const bool slept = co_await common::async::SleepFor(every, stop);
    if (!slept) co_return;
    SweepRegistry();
  }
}

void CallsManager::StartBackgroundTasks() {
  auto self = shared_from_this();
  background_.Add(2);
  const auto done = [wg = background_] { wg.Done(); };
  common::async::Spawn(executor_, [self]() -> asio::awaitable<void> { co_await self->registrySweep(); },
                       {.name = "registry sweep", .on_exit = done});
  common::async::Spawn(executor_, [self]() -> asio::awaitable<void> { co_await self->trunksHealthCheck(); },
                       {.name = "trunks health check", .on_exit = done});
}

}  // namespace sipcall
