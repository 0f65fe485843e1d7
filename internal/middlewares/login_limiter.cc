/*
 * Counts failures per login and address in one map and derives the lock from them. A caller asks
 * Locked before checking a password, then reports the outcome through Failed or Succeeded. The
 * public calls take the mutex and read the clock from the options; Prune takes no lock and relies
 * on Failed holding it.
 */
#include "internal/middlewares/login_limiter.h"

namespace middlewares {
namespace {

// The login, a NUL byte and the address: an address holds no NUL byte, so no two pairs share a
// key.
std::string Key(std::string_view login, std::string_view source) {
  std::string key;
  key.reserve(login.size() + 1 + source.size());
  key.append(login);
  key.push_back('\0');
  key.append(source);
  return key;
}

}  // namespace

LoginLimiter::LoginLimiter(Options options) : options_(std::move(options)) {
  if (!options_.now) options_.now = Clock::now;
}

bool LoginLimiter::Locked(std::string_view login, std::string_view source) {
  std::lock_guard lock(mu_);
  const auto it = entries_.find(Key(login, source));
  return it != entries_.end() && options_.now() < it->second.locked_until;
}

void LoginLimiter::Failed(std::string_view login, std::string_view source) {
  std::lock_guard lock(mu_);
  const auto now = options_.now();
  // Pruning comes before the lookup because it may erase this very pair's entry, which would leave
  // the reference dangling.
  if (entries_.size() >= options_.max_keys) Prune(now);
  Entry& entry = entries_[Key(login, source)];
  while (!entry.failures.empty() && entry.failures.front() + options_.window <= now) entry.failures.pop_front();
  entry.failures.push_back(now);
  if (entry.failures.size() >= options_.max_failures) {
    entry.locked_until = now + options_.lock_for;
    // After the lock ends the pair has its full allowance again.
    entry.failures.clear();
  }
}

void LoginLimiter::Succeeded(std::string_view login, std::string_view source) {
  std::lock_guard lock(mu_);
  entries_.erase(Key(login, source));
}

void LoginLimiter::Prune(Clock::time_point now) {
  std::erase_if(entries_, [&](const auto& item) {
    const Entry& e = item.second;
    // The newest failure is at the back, so once it has left the window all have.
    return now >= e.locked_until && (e.failures.empty() || e.failures.back() + options_.window <= now);
  });
}

}  // namespace middlewares
