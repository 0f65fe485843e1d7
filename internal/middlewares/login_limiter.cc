#include "internal/middlewares/login_limiter.h"

namespace middlewares {
namespace {

std::string LoginKey(std::string_view login) { return "u:" + std::string(login); }
std::string SourceKey(std::string_view source) { return "a:" + std::string(source); }

}  // namespace

LoginLimiter::LoginLimiter(Options options) : options_(std::move(options)) {
  if (!options_.now) options_.now = Clock::now;
}

bool LoginLimiter::Locked(std::string_view login, std::string_view source) {
  std::lock_guard lock(mu_);
  const auto now = options_.now();
  return LockedLocked(LoginKey(login), now) || (!source.empty() && LockedLocked(SourceKey(source), now));
}

void LoginLimiter::Failed(std::string_view login, std::string_view source) {
  std::lock_guard lock(mu_);
  const auto now = options_.now();
  if (entries_.size() >= options_.max_keys) Prune(now);
  FailLocked(LoginKey(login), now);
  if (!source.empty()) FailLocked(SourceKey(source), now);
}

void LoginLimiter::Succeeded(std::string_view login) {
  std::lock_guard lock(mu_);
  entries_.erase(LoginKey(login));
}

bool LoginLimiter::LockedLocked(const std::string& key, Clock::time_point now) {
  const auto it = entries_.find(key);
  return it != entries_.end() && now < it->second.locked_until;
}

void LoginLimiter::FailLocked(const std::string& key, Clock::time_point now) {
  Entry& entry = entries_[key];
  while (!entry.failures.empty() && entry.failures.front() + options_.window <= now) entry.failures.pop_front();
  entry.failures.push_back(now);
  if (entry.failures.size() >= options_.max_failures) {
    entry.locked_until = now + options_.lock_for;
    entry.failures.clear();
  }
}

void LoginLimiter::Prune(Clock::time_point now) {
  std::erase_if(entries_, [&](const auto& item) {
    const Entry& e = item.second;
    return now >= e.locked_until && (e.failures.empty() || e.failures.back() + options_.window <= now);
  });
}

}  // namespace middlewares
