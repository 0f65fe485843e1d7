/*
 * Keeps an ordered list of uniquely named parameters behind a reader-writer lock and prints it in
 * escaped form. Every lookup is a linear scan over the entries, done by a helper that expects the
 * lock to be held already; readers hold it shared and changes hold it exclusively. Operations on
 * two lists take one lock at a time and work on local copies. Text output runs from the
 * optional-list helper through AppendTo, which adds each entry to the caller's string.
 */
#include "pkg/sipstack/sip/params.h"

#include <mutex>

#include "pkg/sipstack/sip/escape.h"

namespace sipstack::sip {

// Runs without the lock, since no other thread can know an object under construction. The entries
// a=1, b=2, a=3 become a=3, b=2.
Params::Params(std::vector<Param> entries) {
  entries_.reserve(entries.size());
  for (auto& e : entries) {
    auto it = FindLocked(e.name);
    if (it != entries_.end()) {
      it->value = std::move(e.value);
    } else {
      entries_.push_back(std::move(e));
    }
  }
}

Params::Params(const Params& other) {
  std::shared_lock lock(other.mu_);
  entries_ = other.entries_;
}

Params::Params(Params&& other) noexcept {
  // The source loses its entries, so it needs the exclusive lock even though it is only the
  // right-hand side.
  std::unique_lock lock(other.mu_);
  entries_ = std::move(other.entries_);
}

Params& Params::operator=(const Params& other) {
  if (this == &other) return *this;
  // The local copy lets the source's lock go before this list's lock is taken. Holding both could
  // deadlock when one thread runs a = b while another runs b = a.
  std::vector<Param> copy;
  {
    std::shared_lock lock(other.mu_);
    copy = other.entries_;
  }
  std::unique_lock lock(mu_);
  entries_ = std::move(copy);
  return *this;
}

Params& Params::operator=(Params&& other) noexcept {
  if (this == &other) return *this;
  std::vector<Param> moved;
  {
    std::unique_lock lock(other.mu_);
    moved = std::move(other.entries_);
  }
  std::unique_lock lock(mu_);
  entries_ = std::move(moved);
  return *this;
}

// The iterator is valid only while the caller keeps the lock, because a later insertion or removal
// may move the entries.
std::vector<Param>::iterator Params::FindLocked(std::string_view name) {
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->name == name) return it;
  }
  return entries_.end();
}

std::vector<Param>::const_iterator Params::FindLocked(std::string_view name) const {
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->name == name) return it;
  }
  return entries_.end();
}

Params& Params::Add(std::string_view name, MaybeString value) {
  std::unique_lock lock(mu_);
  auto it = FindLocked(name);
  if (it != entries_.end()) {
    it->value = std::move(value);
  } else {
    entries_.push_back(Param{std::string(name), std::move(value)});
  }
  return *this;
}

// The bytes of both views are copied, so the parsed text may be released afterwards. An absent
// value on a present name clears the old one and turns the entry into a flag.
void Params::AddViewLocked(std::string_view name, std::optional<std::string_view> value) {
  auto it = FindLocked(name);
  if (it == entries_.end()) {
    Param& p = entries_.emplace_back();
    p.name.assign(name);
    if (value) p.value.emplace(*value);
  } else if (value) {
    it->value.emplace(*value);
  } else {
    it->value.reset();
  }
}

std::optional<MaybeString> Params::Get(std::string_view name) const {
  std::shared_lock lock(mu_);
  auto it = FindLocked(name);
  if (it == entries_.end()) return std::nullopt;
  // The stored value is wrapped once more: a flag yields a filled result holding an absent value,
  // which callers can tell from a missing name.
  return it->value;
}

std::string Params::Text(std::string_view name) const {
  std::shared_lock lock(mu_);
  auto it = FindLocked(name);
  if (it == entries_.end() || !it->value) return {};
  return *it->value;
}

bool Params::Has(std::string_view name) const {
  std::shared_lock lock(mu_);
  return FindLocked(name) != entries_.end();
}

Params& Params::Remove(std::string_view name) {
  std::unique_lock lock(mu_);
  auto it = FindLocked(name);
  if (it != entries_.end()) entries_.erase(it);
  return *this;
}

std::vector<std::string> Params::Keys() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> keys;
  keys.reserve(entries_.size());
  for (const auto& e : entries_) keys.push_back(e.name);
  return keys;
}

std::vector<Param> Params::Items() const {
  std::shared_lock lock(mu_);
  return entries_;
}

std::size_t Params::Length() const {
  std::shared_lock lock(mu_);
  return entries_.size();
}

bool Params::Equals(const Params& other) const {
  if (this == &other) return true;
  // Snapshots, so that two lists never hold each other's locks.
  std::vector<Param> mine = Items();
  std::vector<Param> theirs = other.Items();
  // Names are unique within a list, so equal sizes plus every name of one found in the other prove
  // the same set. No second pass in the other direction is needed.
  if (mine.size() != theirs.size()) return false;
  for (const auto& e : mine) {
    bool found = false;
    for (const auto& o : theirs) {
      if (o.name == e.name) {
        found = true;
        if (o.value != e.value) return false;
        break;
      }
    }
    if (!found) return false;
  }
  return true;
}

void Params::AppendTo(std::string& out, char separator, EscapeMode mode) const {
  // The shared lock is held for the whole loop, so the printed text is one consistent state of the
  // list.
  std::shared_lock lock(mu_);
  bool first = true;
  for (const auto& e : entries_) {
    if (!first) out.push_back(separator);
    first = false;
    AppendEscaped(out, e.name, mode);
    if (!e.value) continue;
    const std::string& v = *e.value;
    out.push_back('=');
    // Ends the entry after "name=" and also protects front() and back() below, which need a
    // non-empty string.
    if (v.empty()) continue;
    if (v.front() == '"' && v.back() == '"') {
      // A quoted string is printed as it stands, except bytes that would end the header
      // line: those are escaped so the value can never inject headers.
      for (char c : v) {
        if (c == '\r' || c == '\n' || c == '\0') {
          AppendEscaped(out, std::string_view(&c, 1), mode);
        } else {
          out.push_back(c);
        }
      }
      continue;
    }
    // A bare blank would end the value early for a reader, so hello world is printed as "hello
    // world" within double quotes.
    if (v.find_first_of(" \t") != std::string::npos) {
      out.push_back('"');
      AppendEscaped(out, v, mode);
      out.push_back('"');
      continue;
    }
    AppendEscaped(out, v, mode);
  }
}

std::string Params::ToString(char separator, EscapeMode mode) const {
  std::string out;
  AppendTo(out, separator, mode);
  return out;
}

bool ParamsEqual(const std::optional<Params>& a, const std::optional<Params>& b) {
  if (!a && !b) return true;
  if (!a || !b) return false;
  return a->Equals(*b);
}

void AppendParamsSuffix(std::string& out, const std::optional<Params>& params, char lead, char separator,
                        EscapeMode mode) {
  // The lead goes out only when entries follow, so an empty list leaves no dangling separator.
  if (!params || params->Empty()) return;
  out.push_back(lead);
  params->AppendTo(out, separator, mode);
}

}  // namespace sipstack::sip
