/*
 * Keeps the recent failure times of each source address under one mutex and refuses a PIN check
 * while an address holds the full bound. Allowed is asked before a check is sent and adds no
 * entry; Failed records a refusal afterwards and now and then sweeps out idle addresses.
 * SourceHost cuts the port off, giving a key that does not change with it.
 */
#include "internal/handlers/dtmf/pin_failures.h"

#include "pkg/sipstack/sip/parser/header_parser.h"

namespace handlers::dtmf {

PinFailures::PinFailures(std::size_t per_window, logger::Logger log, Now now)
    : per_window_(per_window), log_(std::move(log)), now_(std::move(now)) {}

// The edge counts as out: a failure at 0 s is held at 59 s and gone at 60 s.
void PinFailures::Expire(Entry& entry, common::async::Deadline now) const {
  while (!entry.failures.empty() && entry.failures.front() <= now - kWindow) entry.failures.pop_front();
}

bool PinFailures::Allowed(const std::string& source) {
  if (per_window_ == 0) return true;
  const auto now = Time();
  std::lock_guard lock(mu_);
  auto it = by_source_.find(source);
  if (it == by_source_.end()) return true;
  Entry& entry = it->second;
  Expire(entry, now);
  if (entry.failures.size() < per_window_) return true;
  if (!entry.warned || now - *entry.warned >= kWindow) {
    entry.warned = now;
    log_.Warnf("PIN check refused for calls from %s: %d failed PIN checks in the last minute", source,
               entry.failures.size());
  }
  return false;
}

void PinFailures::Failed(const std::string& source) {
  if (per_window_ == 0) return;
  const auto now = Time();
  std::lock_guard lock(mu_);
  Entry& entry = by_source_[source];
  Expire(entry, now);
  entry.failures.push_back(now);
  if (entry.failures.size() > per_window_) entry.failures.pop_front();
  Sweep(now);
}

std::size_t PinFailures::Sources() {
  std::lock_guard lock(mu_);
  Sweep(Time(), true);
  return by_source_.size();
}

void PinFailures::Sweep(common::async::Deadline now, bool always) {
  // A sweep walks the whole table, so it is spaced out: one that left 100 addresses is followed by
  // the next at 216.
  if (!always && by_source_.size() < 2 * swept_size_ + 16) return;
  for (auto it = by_source_.begin(); it != by_source_.end();) {
    Expire(it->second, now);
    // An entry without failures stays while its warning is under a minute old, or the warning
    // would be repeated too soon.
    const bool warned_lately = it->second.warned && now - *it->second.warned < kWindow;
    it = it->second.failures.empty() && !warned_lately ? by_source_.erase(it) : std::next(it);
  }
  swept_size_ = by_source_.size();
}

std::string SourceHost(const std::string& source) {
  // A bare IPv6 address has more than one colon and no port.
  if (!source.starts_with('[') && source.find(':') != source.rfind(':')) return source;
  auto parsed = sipstack::sip::parser::ParseHostPort(source);
  if (!parsed) return source;
  std::string& host = parsed->host;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return std::move(host);
}

}  // namespace handlers::dtmf
