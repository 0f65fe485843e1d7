#pragma once
// The structured fields that travel with every entry of a stack logger and with every SIP
// message. A Fields value is immutable: every merge makes a new map, so one map may be shared
// by any number of loggers and messages without a lock.

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace sipstack::log {

// A field value: the kinds the stack logs (ids, addresses, counts, flags).
using FieldValue = std::variant<std::nullptr_t, bool, std::int64_t, std::uint64_t, double, std::string>;

// Prints a value in its plain form: texts unquoted, numbers in decimal, null as "<nil>".
std::string FieldValueString(const FieldValue& value);

class Fields {
 public:
  using Entry = std::pair<std::string, FieldValue>;

  Fields() = default;
  Fields(std::initializer_list<Entry> entries);
  explicit Fields(std::vector<Entry> entries);

  bool Empty() const { return !entries_ || entries_->empty(); }
  std::size_t Size() const { return entries_ ? entries_->size() : 0; }
  // nullptr when the key is absent.
  const FieldValue* Find(std::string_view key) const;
  // The entries, sorted by key; each key once.
  const std::vector<Entry>& Entries() const;

  // A new map: this map's entries, then `other`'s; on an equal key `other` wins.
  Fields WithFields(const Fields& other) const;
  // The same with one entry.
  Fields With(std::string key, FieldValue value) const;

  // "key=value" pairs joined by one blank; the empty text for an empty map.
  std::string String() const;

  // True when both share one map (a merge with nothing returns the same map).
  bool SameMap(const Fields& other) const { return entries_ == other.entries_; }

 private:
  std::shared_ptr<const std::vector<Entry>> entries_;
};

}  // namespace sipstack::log
