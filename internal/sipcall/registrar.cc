// The registrar: REGISTER is checked by the digest authorizer when the configuration asks for
// it, and each user's contact address is kept with its expiry until a sweep finds it past.
// The registry is bookkeeping only: no call is routed to a registered user.

#include <charconv>
#include <set>

#include "internal/metrics/metrics.h"
#include "internal/sipcall/calls_manager.h"
#include "pkg/common/async/spawn.h"
#include "pkg/common/async/timer.h"
#include "pkg/sipstack/sip/factories.h"

namespace sipcall {

namespace sip = sipstack::sip;
using common::async::Deadline;

namespace {

// The lifetime an "expires" value asks for: delta-seconds, digits only and at most 2^32-1
// (RFC 3261 25.1); nullopt for anything else.
std::optional<std::chrono::seconds> Lifetime(std::string_view text) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // 4294967295 passes and is cut down later by newEntry. 4294967296 is all digits too but does not
  // fit 32 bits, so from_chars reports an error and the value is refused, not shortened.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return std::chrono::seconds(value);
}

// `now` plus `lifetime`, held within the clock's range.
Deadline Plus(Deadline now, std::chrono::seconds lifetime) {
  using D = Deadline::duration;
  const auto span = std::chrono::duration_cast<D>(lifetime);
  // The comparison subtracts on the side of max() because now + span could itself overflow before
  // it was compared.
  if (now > Deadline::max() - span) return Deadline::max();
  return now + span;
}

}  // namespace

std::optional<NewEntry> newEntry(const sip::ContactHeader* contact, std::optional<std::uint32_t> expires_header,
                                 Deadline now) {
  // Handle passes null for a header that failed its cast, so the null check must come before any
  // use of the contact.
  if (!contact || contact->address.IsWildcard()) return std::nullopt;
  const auto& user = contact->address.User();
  if (!user || user->empty()) return std::nullopt;
  std::chrono::seconds asked = kDefaultRegistration;
  std::optional<sip::MaybeString> expires;
  if (contact->params) expires = contact->params->Get("expires");
  if (expires) {
    auto lifetime = Lifetime(expires->value_or(""));
    // A malformed "expires" refuses the Contact; it falls back neither to the Expires header nor
    // to the default. A valid one wins over the header: "expires=60" with "Expires: 600" asks for
    // 60 s.
    if (!lifetime) return std::nullopt;
    asked = *lifetime;
  } else if (expires_header) {
    asked = std::chrono::seconds(*expires_header);
  }
  // The contact belongs to the request and is const, so the parameter is removed from a clone.
  // Store adds a fresh "expires" to each Contact it lists.
  auto registered = std::static_pointer_cast<sip::ContactHeader>(contact->Clone());
  if (registered->params) registered->params->Remove("expires");
  // Asking for 7200 s grants 3600 s, while 0 stays 0, which Store reads as a removal. expiresAt is
  // set afterwards because it must follow the granted lifetime, not the one asked for.
  NewEntry made{*user, {contact->address.Host(), contact->address.Port(), Deadline{}, std::move(registered)},
                std::min(asked, kLongestRegistration)};
  made.entry.expiresAt = Plus(now, made.lifetime);
  return made;
}

std::shared_ptr<sipua::auth::ServerAuthorizer> NewRegistrarAuthorizer(const asio::any_io_executor& executor,
                                                                     std::shared_ptr<const config::Config> cfg) {
  std::string realm = cfg->SIP.RegistrarRealm.empty() ? std::string("sipserver") : cfg->SIP.RegistrarRealm;
  // The callback ignores the user name it is given, and its copy of the shared pointer keeps the
  // configuration alive as long as the callback exists.
  return sipua::auth::ServerAuthorizer::NewServerAuthorizer(
      executor,
      [cfg](std::string_view) -> common::Result<sipua::auth::Credential> {
        return sipua::auth::Credential{cfg->SIP.RegistrarPassword, ""};
      },
      std::move(realm), false);
}

// The authorizer is built from cfg_, not from the parameter, which has been moved from by then.
// This relies on cfg_ being declared before authorizer_ in the class.
Registrar::Registrar(const asio::any_io_executor& executor, std::shared_ptr<const config::Config> cfg,
                     logger::Logger log)
    : cfg_(std::move(cfg)), log_(std::move(log)), authorizer_(NewRegistrarAuthorizer(executor, cfg_)) {}

Deadline Registrar::Now() const { return timings_.Now ? timings_.Now() : std::chrono::steady_clock::now(); }

namespace {

// The Contacts of a REGISTER in order (a Contact line may hold several); a header of the
// group that is no Contact header is nullptr, of which no entry can be made.
std::vector<std::shared_ptr<sip::ContactHeader>> Contacts(const sip::Request& request) {
  std::vector<std::shared_ptr<sip::ContactHeader>> out;
  for (const auto& header : request.GetHeaders("Contact")) out.push_back(std::dynamic_pointer_cast<sip::ContactHeader>(header));
  return out;
}

}  // namespace

// Works in two stages: every Contact is turned into an entry first, and Store is called only when
// all of them are usable, so a 400 leaves the registry untouched.
asio::awaitable<void> Registrar::Handle(sip::RequestPtr request, sipua::stack::ServerTxPtr tx) {
  const auto started = std::chrono::steady_clock::now();
  // The destructor records the time in milliseconds on every way out, refusals included. It reads
  // the steady clock directly, so a clock set through the timings does not distort the metric.
  struct Observe {
    std::chrono::steady_clock::time_point started;
    ~Observe() {
      metrics::SetRequestTime("sip_REGISTER",
                              std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count());
    }
  } observe{started};
  if (!tx) co_return;
  if (cfg_->SIP.RegistrarAuthEnabled) {
    // On a failed check Handle sends no response of its own, and the request is not counted.
    if (auto [user, ok] = authorizer_->Authenticate(*request, *tx); !ok) co_return;
  }
  CountRequest(*request);
  const auto contacts = Contacts(*request);
  const std::string contact_text = contacts.empty() || !contacts.front() ? std::string() : contacts.front()->String();
  // The Expires header counts for every Contact without an "expires" of its own.
  std::optional<std::uint32_t> expires_header;
  bool usable = !contacts.empty();
  if (auto headers = request->GetHeaders("Expires"); !headers.empty()) {
    auto expires = std::dynamic_pointer_cast<sip::Expires>(headers.front());
    // Only the first Expires header is read. One that is not of the expected type makes the whole
    // request unusable, even if each Contact has its own "expires".
    usable = usable && expires;
    if (expires) expires_header = expires->Number();
  }
  // One reading serves both newEntry and Store, so a lifetime of 3600 s just granted is listed as
  // exactly 3600.
  const auto now = Now();
  std::vector<NewEntry> asked;
  for (const auto& contact : contacts) {
    if (!usable) break;
    auto made = newEntry(contact.get(), expires_header, now);
    usable = made.has_value();
    if (made) asked.push_back(std::move(*made));
  }
  if (!usable) {
    log_.Errorf("REGISTER failed, contact: %s", contact_text);
    auto refused = sip::NewResponseFromRequest("", *request, 400, "Bad Request", "");
    if (auto sent = tx->Respond(refused); !sent) log_.Errorf("respond '%d %s' failed: %s", 400, "Bad Request", sent.error());
    co_return;
  }
  // An empty list is still success, for example after a removal, and gives a 200 without Contacts;
  // only nullopt means refused.
  auto bindings = Store(asked, now);
  if (!bindings) {
    auto busy = sip::NewResponseFromRequest("", *request, 503, "Service Unavailable", "");
    busy->AppendHeader(std::make_shared<sip::GenericHeader>("Retry-After", std::to_string(kRegistryFullRetryAfter)));
    if (auto sent = tx->Respond(busy); !sent) log_.Errorf("REGISTER response error: %v", sent.error());
    co_return;
  }
  log_.Infof("REGISTER succeeded, contact: %s", contact_text);
  auto ok = sip::NewResponseFromRequest("", *request, 200, "OK", "");
  for (auto& binding : *bindings) ok->AppendHeader(std::move(binding));
  if (auto sent = tx->Respond(ok); !sent) log_.Errorf("REGISTER response error: %v", sent.error());
}

// Room is checked before any entry is written, all under one exclusive lock, so concurrent
// requests cannot overfill the registry together. A configured limit below 1 counts as 1.
std::optional<sip::HeaderList> Registrar::Store(const std::vector<NewEntry>& asked, Deadline now) {
  const auto limit = static_cast<std::size_t>(std::max<std::int64_t>(cfg_->SipLimits.MaxRegistryEntries, 1));
  std::unique_lock lock(mu_);
  // Counts distinct new users, so two Contacts of one new user need one place. Removals and
  // refreshes need none.
  const auto added = [&] {
    std::set<std::string_view> users;
    for (const auto& made : asked)
      if (made.lifetime.count() > 0 && !entries_.contains(made.user)) users.insert(made.user);
    return users.size();
  };
  if (entries_.size() + added() > limit) {
    // Entries past their time make room before a new user is refused.
    std::erase_if(entries_, [now](const auto& item) { return item.second.expiresAt <= now; });
  }
  // The count is taken again because the pruning may have dropped a user named here. With limit 2,
  // an expired alice and a live bob, a REGISTER for alice and carol adds 1 at first, but 2 after
  // alice is dropped: 1 + 2 exceeds 2 and is refused.
  if (const auto more = added(); more > 0 && entries_.size() + more > limit) {
    // At most one warning per second, however many requests are refused.
    if (!full_warned_ || now - *full_warned_ >= std::chrono::seconds(1)) {
      full_warned_ = now;
      log_.Warnf("REGISTER refused: the registry holds its most users (%d); new users get 503 until entries expire",
                 entries_.size());
    }
    return std::nullopt;
  }
  // Contacts are applied in order and a user has one entry, so the last of several Contacts for
  // the same user stays.
  for (const auto& made : asked) {
    auto it = entries_.find(made.user);
    if (made.lifetime.count() > 0) {
      entries_.insert_or_assign(made.user, made.entry);
    } else if (it != entries_.end() && it->second.address == made.entry.address && it->second.port == made.entry.port) {
      entries_.erase(it);  // a removal of another binding, or of none, has nothing to remove
    }
  }
  // Every current binding of the users named, with the time it has left.
  sip::HeaderList bindings;
  std::set<std::string_view> listed;
  for (const auto& made : asked) {
    if (!listed.insert(made.user).second) continue;
    auto it = entries_.find(made.user);
    // An expired entry can still be here when there was no need to prune, for example after a
    // removal that named another address.
    if (it == entries_.end() || it->second.expiresAt <= now || !it->second.contact) continue;
    auto contact = std::static_pointer_cast<sip::ContactHeader>(it->second.contact->Clone());
    if (!contact->params) contact->params.emplace();
    // Rounded up so that a binding with 0.3 s left is listed with 1, not with 0, which would read
    // as removed.
    const auto left = std::chrono::ceil<std::chrono::seconds>(it->second.expiresAt - now);
    contact->params->Add("expires", std::to_string(left.count()));
    bindings.push_back(std::move(contact));
  }
  return bindings;
}

// Returns a copy, so the caller needs no lock afterwards. The entry may be past its time if
// nothing has dropped it yet; Size counts such entries too.
std::optional<registryEntry> Registrar::Entry(const std::string& user) const {
  std::shared_lock lock(mu_);
  auto it = entries_.find(user);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

std::size_t Registrar::Size() const {
  std::shared_lock lock(mu_);
  return entries_.size();
}

void Registrar::Sweep() {
  const auto now = Now();
  std::unique_lock lock(mu_);
  std::erase_if(entries_, [now](const auto& item) { return item.second.expiresAt < now; });
}

// The period is read once at the start, so later changes to the timings have no effect on a
// running loop. It sleeps first: the first sweep comes after one full period.
asio::awaitable<void> Registrar::RunSweeps(common::async::Signal stop) {
  const common::async::Duration every = timings_.RegistrySweep;
  for (;;) {
    const bool slept = co_await common::async::SleepFor(every, stop);
    if (!slept) co_return;
    Sweep();
  }
}

// The loop of RunSweeps is not ended here; it ends through the signal it was given.
void Registrar::Stop() { authorizer_->Stop(); }

}  // namespace sipcall
