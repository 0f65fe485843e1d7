#pragma once
// An ordered list of parameters (URI parameters, URI headers, header parameters such as tag,
// branch, received). Names compare byte for byte; each name stands once, at the place where it
// was first added. A list carries its own reader-writer lock, since the transport layer sets
// Via parameters of messages that other tasks may be reading.
//
// Lists are values held by their owner (a URI, an address header, a Via hop); an absent list
// is std::optional<Params> without value, which differs from an empty list in URI equality.
// Copying a list is its Clone: same names, order and values, its own lock.
//
//   Params p;
//   p.Add("branch", "z9hG4bK.x").Add("rport", std::nullopt);   // rport is a flag
//   p.ToString(';')   // branch=z9hG4bK.x;rport
//
// Round trip: a value that begins and ends with a double quote prints exactly as stored, so a
// parser that keeps a quoted-string value with its quotes ("\"a;b c\"", "\"<urn:uuid:..>\"")
// gets it back byte for byte; a value stored without quotes prints escaped by kEscapeParam
// (URI parameters) or kEscapeHeaderParam (header parameters), which leave token, paramchar
// and IPv6 bytes (+ : [ ] / ! * ' ( ) ` $) as they are.

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/sipstack/sip/escape.h"
#include "pkg/sipstack/sip/values.h"
#include "pkg/sipstack/util/shared_spin_lock.h"

namespace sipstack::sip {

struct Param {
  std::string name;
  MaybeString value;  // absent for a flag
  bool operator==(const Param&) const = default;
};

class Params {
 public:
  Params() = default;
  // The entries in order; a repeated name keeps its first place and takes the later value.
  explicit Params(std::vector<Param> entries);
  Params(std::initializer_list<Param> entries) : Params(std::vector<Param>(entries)) {}
  Params(const Params& other);
  Params(Params&& other) noexcept;
  Params& operator=(const Params& other);
  Params& operator=(Params&& other) noexcept;

  // Appends a new name, or replaces the value of a present one in place.
  Params& Add(std::string_view name, MaybeString value);
  // Add for a parser, of `count` entries under one lock and with room made once: entry(i)
  // gives the i-th name and value (absent for a flag) as views of the text it read, each
  // copied once into its entry.
  template <class Entry>
  Params& AddViews(std::size_t count, Entry entry) {
    std::unique_lock lock(mu_);
    entries_.reserve(entries_.size() + count);
    for (std::size_t i = 0; i < count; ++i) {
      const std::pair<std::string_view, std::optional<std::string_view>> e = entry(i);
      AddViewLocked(e.first, e.second);
    }
    return *this;
  }
  // The value (absent for a flag), or std::nullopt when the name is not present.
  std::optional<MaybeString> Get(std::string_view name) const;
  // The value as text: empty for a flag, an empty value or an absent name.
  std::string Text(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Removes a present name; later names move up. An absent name changes nothing.
  Params& Remove(std::string_view name);
  // Snapshots taken under the lock.
  std::vector<std::string> Keys() const;
  std::vector<Param> Items() const;
  std::size_t Length() const;
  bool Empty() const { return Length() == 0; }

  // Same names with equal values (both absent, or texts byte for byte); order does not count.
  bool Equals(const Params& other) const;
  Params Clone() const { return *this; }

  // Entries joined by `separator`: the name escaped; a flag alone; an empty value as "name=";
  // a value that begins and ends with a double quote unchanged; a value with a blank or tab
  // between double quotes (escaped, blanks kept); any other value escaped.
  // `mode` escapes names and values: kEscapeParam for URI parameters and headers,
  // kEscapeHeaderParam for the parameters of a header.
  std::string ToString(char separator, EscapeMode mode = EscapeMode::kEscapeParam) const;
  void AppendTo(std::string& out, char separator, EscapeMode mode = EscapeMode::kEscapeParam) const;
  // ToString('&').
  std::string String() const { return ToString('&'); }

 private:
  // Needs mu_.
  void AddViewLocked(std::string_view name, std::optional<std::string_view> value);
  std::vector<Param>::iterator FindLocked(std::string_view name);
  std::vector<Param>::const_iterator FindLocked(std::string_view name) const;

  mutable util::SharedSpinLock mu_;
  std::vector<Param> entries_;
};

// Params::Text of a list that may be absent: empty when it is.
inline std::string ParamText(const std::optional<Params>& params, std::string_view name) {
  return params ? params->Text(name) : std::string();
}
// Equality of optional lists: both absent pass, one absent fails, else Params::Equals.
bool ParamsEqual(const std::optional<Params>& a, const std::optional<Params>& b);
// `lead` and the list joined by `separator` when it is present and not empty.
void AppendParamsSuffix(std::string& out, const std::optional<Params>& params, char lead, char separator,
                        EscapeMode mode);
// ";" and the parameters of a header (Via hop, name-address) joined by ";".
inline void AppendHeaderParams(std::string& out, const std::optional<Params>& params) {
  AppendParamsSuffix(out, params, ';', ';', EscapeMode::kEscapeHeaderParam);
}

}  // namespace sipstack::sip
