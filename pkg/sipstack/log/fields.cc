/*
 * Builds, searches and merges maps held as key-sorted vectors behind a shared pointer.
 * Construction sorts the entries and removes repeated keys; the binary search in Find and the
 * single-pass merge in WithFields both depend on that order. A merge writes a new vector, or
 * shares an existing one when either side is empty.
 */
#include "pkg/sipstack/log/fields.h"

#include <algorithm>

#include <fmt/format.h>

namespace sipstack::log {

namespace {

using Entry = Fields::Entry;

bool KeyLess(const Entry& a, const Entry& b) { return a.first < b.first; }

// Sorts by key; of equal keys the last one given stays.
void Normalise(std::vector<Entry>& entries) {
  // The sort must be stable: equal keys stay in the order given, so the later value overwrites the
  // earlier one below. a=1, b=2, a=3 becomes a=3, b=2.
  std::stable_sort(entries.begin(), entries.end(), KeyLess);
  std::vector<Entry> out;
  out.reserve(entries.size());
  for (auto& e : entries) {
    if (!out.empty() && out.back().first == e.first) {
      out.back().second = std::move(e.second);
    } else {
      out.push_back(std::move(e));
    }
  }
  entries.swap(out);
}

const std::vector<Entry>& EmptyEntries() {
  // One lasting vector, so that Entries can return a reference even when no map is held.
  static const std::vector<Entry> empty;
  return empty;
}

}  // namespace

std::string FieldValueString(const FieldValue& value) {
  struct Visitor {
    std::string operator()(std::nullptr_t) const { return "<nil>"; }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(std::int64_t v) const { return fmt::format("{}", v); }
    std::string operator()(std::uint64_t v) const { return fmt::format("{}", v); }
    std::string operator()(double v) const { return fmt::format("{}", v); }
    std::string operator()(const std::string& s) const { return s; }
  };
  return std::visit(Visitor{}, value);
}

Fields::Fields(std::initializer_list<Entry> entries) : Fields(std::vector<Entry>(entries)) {}

Fields::Fields(std::vector<Entry> entries) {
  // Leaves the pointer null, the same state as a default-constructed Fields.
  if (entries.empty()) return;
  Normalise(entries);
  entries_ = std::make_shared<const std::vector<Entry>>(std::move(entries));
}

const FieldValue* Fields::Find(std::string_view key) const {
  if (!entries_) return nullptr;
  auto it = std::lower_bound(entries_->begin(), entries_->end(), key,
                             [](const Entry& e, std::string_view k) { return e.first < k; });
  if (it == entries_->end() || it->first != key) return nullptr;
  return &it->second;
}

const std::vector<Entry>& Fields::Entries() const { return entries_ ? *entries_ : EmptyEntries(); }

Fields Fields::WithFields(const Fields& other) const {
  if (other.Empty()) return *this;
  if (Empty()) return other;
  std::vector<Entry> merged;
  merged.reserve(Size() + other.Size());
  // Neither side is empty here, so both pointers are set.
  const auto& a = *entries_;
  const auto& b = *other.entries_;
  std::size_t i = 0, j = 0;
  while (i < a.size() || j < b.size()) {
    if (j == b.size() || (i < a.size() && a[i].first < b[j].first)) {
      merged.push_back(a[i++]);
    } else if (i == a.size() || b[j].first < a[i].first) {
      merged.push_back(b[j++]);
    } else {
      // Equal keys: the value of `other` is taken and both sides move on, which keeps each key
      // once.
      merged.push_back(b[j++]);
      ++i;
    }
  }
  Fields out;
  out.entries_ = std::make_shared<const std::vector<Entry>>(std::move(merged));
  return out;
}

Fields Fields::With(std::string key, FieldValue value) const {
  return WithFields(Fields({Entry(std::move(key), std::move(value))}));
}

std::string Fields::String() const {
  std::string out;
  for (const auto& [key, value] : Entries()) {
    // A written pair holds at least '=', so the text is empty only before the first one.
    if (!out.empty()) out.push_back(' ');
    out += key;
    out.push_back('=');
    out += FieldValueString(value);
  }
  return out;
}

}  // namespace sipstack::log
