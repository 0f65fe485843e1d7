/*
 * Decodes YAML nodes into SDP sessions and formats under loose typing rules. The free functions in
 * yamlweak look up a key and convert one node, and Record wraps them for a whole mapping, keeping
 * the first failure and building the path for error texts. Each decoder checks that its node is a
 * mapping, reads the fields through a Record and ends with Finish, which gives the filled value or
 * the kept error. Nested records are decoded by passing one decoder to another's List call.
 */
#include "pkg/config/sidetables/sdp_yaml.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "pkg/common/text/text.h"
#include "pkg/config/scalars.h"
#include "pkg/flatsdp/text.h"

namespace config {
namespace yamlweak {
namespace {

using common::Result;
using flatsdp::Quote;
using flatsdp::Split;
using flatsdp::Trim;

using common::text::EqualFold;
using common::text::Lower;

// Callers return early on empty nodes, so whatever is neither scalar nor sequence here is a
// mapping.
std::unexpected<common::Error> Mismatch(const std::string& path, std::string_view want, const YAML::Node& node) {
  std::string got = node.IsScalar() ? Quote(node.Scalar()) : node.IsSequence() ? "a list" : "a mapping";
  return common::Fail(fmt::format("'{}' expected {}, got {}", path, want, got));
}

// Integers and switch words are read as the configuration reads texts, so that the tables
// and the configuration agree on them.
std::optional<int64_t> ParseInt(std::string_view text) {
  auto number = config::ParseInteger(Trim(text));
  // The reason is dropped, so a number past 64 bits is reported as "expected an integer" and not
  // as out of range.
  if (!number) return std::nullopt;
  return *number;
}

}  // namespace

bool IsEmpty(const YAML::Node& node) { return !node.IsDefined() || node.IsNull(); }

YAML::Node Field(const YAML::Node& map, std::string_view key) {
  // With no match this default node is returned. yaml-cpp treats it as null, so IsEmpty takes it
  // as absent.
  YAML::Node found;
  if (!map.IsMap()) return found;
  for (const auto& kv : map) {
    // The loop goes on after a match, which makes the last of several keys differing only in case
    // win. Keys that are not scalars are skipped.
    if (kv.first.IsScalar() && EqualFold(kv.first.Scalar(), key)) found = kv.second;
  }
  return found;
}

Result<std::string> Text(const YAML::Node& node, const std::string& path) {
  if (IsEmpty(node)) return std::string();
  if (!node.IsScalar()) return Mismatch(path, "a text", node);
  return node.Scalar();
}

Result<int64_t> Int(const YAML::Node& node, const std::string& path, int64_t min, int64_t max) {
  // An absent number is 0 even when 0 lies outside min to max, because the range check is not
  // reached.
  if (IsEmpty(node)) return 0;
  if (!node.IsScalar()) return Mismatch(path, "an integer", node);
  std::optional<int64_t> value = ParseInt(node.Scalar());
  if (!value) {
    // Switch words count as numbers: "yes" becomes 1 and "off" becomes 0. The blank test is needed
    // because the switch reader takes empty text as off, which would turn a quoted empty text into
    // 0.
    if (auto b = config::ParseLenientSwitch(node.Scalar()); b && !Trim(node.Scalar()).empty()) value = *b ? 1 : 0;
  }
  if (!value) return Mismatch(path, "an integer", node);
  if (*value < min || *value > max) {
    return common::Fail(fmt::format("'{}' value {} is out of range {} to {}", path, *value, min, max));
  }
  return *value;
}

Result<bool> Bool(const YAML::Node& node, const std::string& path) {
  if (IsEmpty(node)) return false;
  if (!node.IsScalar()) return Mismatch(path, "a switch", node);
  auto value = config::ParseLenientSwitch(node.Scalar());
  if (!value) return Mismatch(path, "a switch", node);
  return *value;
}

Result<std::vector<std::string>> Texts(const YAML::Node& node, const std::string& path, bool split_commas) {
  std::vector<std::string> out;
  if (IsEmpty(node)) return out;
  if (node.IsScalar()) {
    if (node.Scalar().empty()) return out;
    // Without splitting, "0-15,16" stays one entry; with it, the text becomes "0-15" and "16".
    if (!split_commas) return std::vector<std::string>{node.Scalar()};
    for (auto part : Split(node.Scalar(), ',')) out.emplace_back(part);
    return out;
  }
  if (!node.IsSequence()) return Mismatch(path, "a list of texts", node);
  for (size_t i = 0; i < node.size(); ++i) {
    // Entries of a sequence are never split at commas, whatever split_commas says. A null entry
    // becomes an empty text, and a nested list or mapping fails with its index in the path, as in
    // "email[1]".
    auto text = Text(node[i], fmt::format("{}[{}]", path, i));
    if (!text) return std::unexpected(text.error());
    out.push_back(std::move(*text));
  }
  return out;
}

Result<std::vector<YAML::Node>> Items(const YAML::Node& node, const std::string& path) {
  std::vector<YAML::Node> out;
  if (IsEmpty(node)) return out;
  if (node.IsSequence()) {
    // Entries are passed on unchecked, nulls included; it is up to the decoder to refuse them.
    for (const auto& item : node) out.push_back(item);
    return out;
  }
  // A lone mapping stands for a list of one. A scalar does not: "Media: audio" is an error.
  if (node.IsMap()) {
    out.push_back(node);
    return out;
  }
  return Mismatch(path, "a list", node);
}

Record::Record(const YAML::Node& node, std::string path) : node_(node), path_(std::move(path)) {}

// Keys are lowered in error texts however the YAML spells them: "Port" under "sdp.media[0]" gives
// "sdp.media[0].port".
std::string Record::Path(std::string_view key) const {
  return path_.empty() ? Lower(key) : path_ + "." + Lower(key);
}

// The qualifier is needed because the member hides the free function of the same name. Check lets
// the value through only while no failure is kept. An absent key reads as empty text and still
// overwrites out, so a default set beforehand does not survive.
void Record::Text(std::string_view key, std::string& out) {
  if (auto v = yamlweak::Text(Field(node_, key), Path(key)); Check(v)) out = std::move(*v);
}

void Record::Bool(std::string_view key, bool& out) {
  if (auto v = yamlweak::Bool(Field(node_, key), Path(key)); Check(v)) out = *v;
}

void Record::Texts(std::string_view key, std::vector<std::string>& out, bool split_commas) {
  if (auto v = yamlweak::Texts(Field(node_, key), Path(key), split_commas); Check(v)) out = std::move(*v);
}

}  // namespace yamlweak

namespace {

using common::Result;
using flatsdp::Attr;
using flatsdp::Bandwidth;
using flatsdp::Connection;
using flatsdp::Format;
using flatsdp::Media;
using flatsdp::Session;
using yamlweak::Field;
using yamlweak::Record;

// Decoders must make this check themselves: Field finds nothing in a node that is not a mapping,
// so a list would otherwise decode as an empty record without error.
std::unexpected<common::Error> NotMap(const std::string& path) {
  return common::Fail(fmt::format("'{}' expected a mapping", path));
}

Result<Connection> DecodeConnection(const YAML::Node& node, const std::string& path) {
  if (!node.IsMap()) return NotMap(path);
  Record d(node, path);
  Connection c;
  d.Text("Network", c.Network);
  d.Text("Type", c.Type);
  d.Text("Address", c.Address);
  // The upper bound is given here, while AddressNum below takes the limit of its own type.
  d.Number("TTL", c.TTL, 0, 255);
  d.Number("AddressNum", c.AddressNum, 0);
  return d.Finish(std::move(c));
}

Result<Bandwidth> DecodeBandwidth(const YAML::Node& node, const std::string& path) {
  if (!node.IsMap()) return NotMap(path);
  Record d(node, path);
  Bandwidth b;
  d.Text("Type", b.Type);
  d.Number("Value", b.Value, 0);
  return d.Finish(std::move(b));
}

Result<Attr> DecodeAttr(const YAML::Node& node, const std::string& path) {
  if (!node.IsMap()) return NotMap(path);
  Record d(node, path);
  Attr a;
  d.Text("Name", a.Name);
  d.Text("Value", a.Value);
  return d.Finish(std::move(a));
}

// When several fields are bad, the error reported is the first in the order of these calls, not in
// the order of the YAML.
Result<Media> DecodeMedia(const YAML::Node& node, const std::string& path) {
  if (!node.IsMap()) return NotMap(path);
  Record d(node, path);
  Media m;
  d.Text("Type", m.Type);
  // -1 is allowed besides the port numbers; an absent port reads as 0, not -1.
  d.Number("Port", m.Port, -1, 65535);
  d.Number("PortNum", m.PortNum, 0);
  d.Text("Proto", m.Proto);
  d.Text("Information", m.Information);
  // A media section takes a list of connections or one mapping; a session takes a single mapping
  // only.
  d.List("Connection", m.Connection, DecodeConnection);
  d.List("Bandwidth", m.Bandwidth, DecodeBandwidth);
  d.List("Attributes", m.Attributes, DecodeAttr);
  d.Text("Mode", m.Mode);
  d.List("Format", m.Format, DecodeFormat);
  d.Text("FormatDescr", m.FormatDescr);
  return d.Finish(std::move(m));
}

}  // namespace

Result<Format> DecodeFormat(const YAML::Node& node, const std::string& path) {
  if (!node.IsMap()) return NotMap(path);
  Record d(node, path);
  Format f;
  // With no bounds given, Number uses the limits of the field's type, so the value cannot be cut
  // off when it is stored.
  d.Number("Payload", f.Payload);
  d.Text("Name", f.Name);
  d.Number("ClockRate", f.ClockRate, 0);
  d.Number("Channels", f.Channels, 0);
  // fmtp and rtcp-fb values hold commas of their own ("0-15,16"): a single text is one line.
  d.Texts("Feedback", f.Feedback, false);
  d.Texts("Params", f.Params, false);
  return d.Finish(std::move(f));
}

Result<Session> DecodeSession(const YAML::Node& node, const std::string& path) {
  if (!node.IsMap()) return NotMap(path);
  Record d(node, path);
  Session s;
  d.Number("Version", s.Version, 0);
  // An absent or null origin is skipped and leaves the default one in place, whereas a list or a
  // text is an error.
  if (YAML::Node origin = d.Node("Origin"); !yamlweak::IsEmpty(origin)) {
    if (!origin.IsMap()) return NotMap(d.Path("Origin"));
    Record o(origin, d.Path("Origin"));
    o.Text("Username", s.Origin.Username);
    o.Text("SessionID", s.Origin.SessionID);
    o.Text("SessionVersion", s.Origin.SessionVersion);
    o.Text("Network", s.Origin.Network);
    o.Text("Type", s.Origin.Type);
    o.Text("Address", s.Origin.Address);
    // This second Record keeps its own failure, which d knows nothing about, so it has to be
    // handed out here. TakeError needs a kept error, hence the Ok test first.
    if (!o.Ok()) return std::unexpected(o.TakeError());
  }
  d.Text("Name", s.Name);
  d.Text("Information", s.Information);
  d.Text("URI", s.URI);
  // Split at commas by default, unlike the format's Feedback and Params.
  d.Texts("Email", s.Email);
  d.Texts("Phone", s.Phone);
  // Decoded by hand because List would also accept a sequence; here DecodeConnection refuses one.
  if (YAML::Node c = d.Node("Connection"); !yamlweak::IsEmpty(c)) {
    auto conn = DecodeConnection(c, d.Path("Connection"));
    if (!conn) return std::unexpected(conn.error());
    s.Connection = std::move(*conn);
  }
  d.List("Bandwidth", s.Bandwidth, DecodeBandwidth);
  d.List("Attributes", s.Attributes, DecodeAttr);
  d.Text("Mode", s.Mode);
  d.List("Media", s.Media, DecodeMedia);
  return d.Finish(std::move(s));
}

}  // namespace config
