#include "internal/services/database/localstorage/yaml_codec.h"

#include <fmt/format.h>
#include <re2/re2.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <array>
#include <concepts>
#include <map>
#include <optional>
#include <type_traits>

#include "pkg/common/text/text.h"
#include "pkg/common/text/utf8.h"
#include "pkg/config/scalars.h"
#include "pkg/config/yaml_reader.h"

namespace database::localstorage {

using namespace datatypes;

namespace {

// The key table of each record: the file keys in the order they are written.
template <class R>
struct Schema;

template <>
struct Schema<User> {
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("id", r.ID);
    v("name", r.Name);
    v("mail", r.Mail);
    v("role", r.Role);
    v("password", r.Password);
    v("passwordExpires", r.PasswordExpires);
    v("enabled", r.Enabled);
  }
};

template <>
struct Schema<AccessRights> {
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("url", r.URL);
    v("method", r.Method);
    v("access", r.Access);
  }
};

template <>
struct Schema<Route> {
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("id", r.ID);
    v("address", r.Address);
    v("port", r.Port);
    v("transport", r.Transport);
    v("status", r.Status);
  }
};

template <>
struct Schema<Trunk> {
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("id", r.ID);
    v("name", r.Name);
    v("routes", r.Routes);
    v("callProfileID", r.CallProfileID);
    v("cliNumber", r.CliNumber);
    v("ignoreIncomingPort", r.IgnoreIncomingPort);
    v("ignoreIncomingTransport", r.IgnoreIncomingTransport);
  }
};

template <>
struct Schema<CallProfile> {
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("id", r.ID);
    v("name", r.Name);
    v("dualVideo", r.DualVideo);
    v("bandwidth", r.Bandwidth);
    v("audio", r.Audio);
    v("video", r.Video);
    v("content", r.Content);
  }
};

template <>
struct Schema<CallPolicy> {
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("denyCallsToCloudRooms", r.DenyCallsToCloudRooms);
    v("denyCallsTo3rdPartyCloudRooms", r.DenyCallsTo3rdPartyCloudRooms);
    v("denyCallsTo3rdPartyOnpremRooms", r.DenyCallsTo3rdPartyOnpremRooms);
  }
};

template <>
struct Schema<Settings> {
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("callPolicy", r.CallPolicy);
  }
};

template <>
struct Schema<DeniedOrganization> {
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("organizationID", r.OrganizationID);
    v("name", r.Name);
    v("callDeniedAudioIvrPath", r.CallDeniedAudioIvrPath);
    v("callDeniedVideoIvrPath", r.CallDeniedVideoIvrPath);
  }
};

template <>
struct Schema<CloudCallPolicy> {
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("denyCallsToOnpremRooms", r.DenyCallsToOnpremRooms);
  }
};

template <>
struct Schema<CloudSettings> {
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("cloudCallPolicy", r.CloudCallPolicy);
  }
};

template <>
struct Schema<SettingsStorage> {
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("settings", r.Settings);
    v("cloudsettings", r.CloudSettings);
  }
};

template <>
struct Schema<UsersStorage> {
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("routes", r.Routes);
    v("users", r.Users);
  }
};

template <>
struct Schema<CallProfilesStorage> {
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("callprofiles", r.CallProfiles);
  }
};

template <>
struct Schema<TrunksStorage> {
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("trunks", r.Trunks);
  }
};

template <class R>
concept Record = requires { sizeof(Schema<R>); };

// ---- writing ----

class Encoder {
 public:
  explicit Encoder(YAML::Emitter& out) : out_(out) {}

  void operator()(const char* key, const std::string& text) {
    out_ << YAML::Key << key << YAML::Value;
    Text(text);
  }
  void operator()(const char* key, bool flag) { out_ << YAML::Key << key << YAML::Value << flag; }
  void operator()(const char* key, std::int64_t number) {
    out_ << YAML::Key << key << YAML::Value << static_cast<long long>(number);
  }
  void operator()(const char* key, const Time& time) {
    out_ << YAML::Key << key << YAML::Value << time.Format();
  }
  void operator()(const char* key, const std::vector<std::string>& list) {
    out_ << YAML::Key << key << YAML::Value;
    if (list.empty()) {
      out_ << YAML::Flow << YAML::BeginSeq << YAML::EndSeq;
      return;
    }
    out_ << YAML::BeginSeq;
    for (const auto& text : list) Text(text);
    out_ << YAML::EndSeq;
  }
  template <Record R>
  void operator()(const char* key, const std::vector<R>& list) {
    out_ << YAML::Key << key << YAML::Value;
    if (list.empty()) {
      out_ << YAML::Flow << YAML::BeginSeq << YAML::EndSeq;
      return;
    }
    out_ << YAML::BeginSeq;
    for (const auto& record : list) Map(record);
    out_ << YAML::EndSeq;
  }
  template <Record R>
  void operator()(const char* key, const R& record) {
    out_ << YAML::Key << key << YAML::Value;
    Map(record);
  }

  template <Record R>
  void Map(const R& record) {
    out_ << YAML::BeginMap;
    Schema<R>::Fields(record, *this);
    out_ << YAML::EndMap;
  }

 private:
  void Text(const std::string& text) {
    if (NeedsQuotes(text)) out_ << YAML::DoubleQuoted;
    out_ << text;
  }

  YAML::Emitter& out_;
};

template <Record S>
std::string EncodeStorage(const S& storage) {
  YAML::Emitter out;
  Encoder encoder(out);
  encoder.Map(storage);
  return std::string(out.c_str()) + "\n";
}

// ---- reading ----

// Keys are matched without regard to ASCII case.
using common::text::EqualFold;
using common::text::Lower;
using common::text::Trim;

struct FileRules {
  bool every_key_required;
  bool split_list_text;
};

class Decoder {
 public:
  Decoder(const YAML::Node& map, std::string path, const FileRules& rules, std::vector<std::string>& problems)
      : map_(map), path_(std::move(path)), rules_(rules), problems_(problems) {}

  template <class T>
  void operator()(const char* key, T& out) {
    known_.push_back(key);
    const std::optional<YAML::Node> node = Find(key);
    if (!node) {
      if (!rules_.every_key_required) return;
      problems_.push_back(Where(fmt::format("missing key \"{}\"", key)));
      return;
    }
    Value(*node, Join(key), out);
  }

  template <Record R>
  static void DecodeRecord(const YAML::Node& node, const std::string& path, const FileRules& rules,
                     std::vector<std::string>& problems, R& out) {
    if (!node.IsMap()) {
      problems.push_back(fmt::format("{}: expected a mapping", path));
      return;
    }
    Decoder decoder(node, path, rules, problems);
    Schema<R>::Fields(out, decoder);
    decoder.CheckKeys();
  }

 private:
  std::optional<YAML::Node> Find(std::string_view key) const {
    for (const auto& entry : map_) {
      if (entry.first.IsScalar() && EqualFold(entry.first.Scalar(), key)) return entry.second;
    }
    return std::nullopt;
  }

  // A rewrite writes the record's own keys once each: a key it does not know, or one given
  // twice (in any case), would be lost by it, so the file is reported instead.
  void CheckKeys() {
    for (const auto& entry : map_) {
      if (!entry.first.IsScalar()) {
        problems_.push_back(Where("a key that is not a text"));
        continue;
      }
      const std::string& key = entry.first.Scalar();
      if (std::ranges::none_of(known_, [&](const char* k) { return EqualFold(key, k); })) {
        problems_.push_back(Where(fmt::format("unknown key \"{}\"", key)));
      }
    }
    for (const char* k : known_) {
      const auto given = std::ranges::count_if(
          map_, [&](const auto& entry) { return entry.first.IsScalar() && EqualFold(entry.first.Scalar(), k); });
      if (given > 1) problems_.push_back(Where(fmt::format("key \"{}\" given {} times", k, given)));
    }
  }

  std::string Where(const std::string& what) const { return path_.empty() ? what : fmt::format("{}: {}", path_, what); }

  std::string Join(std::string_view key) const {
    return path_.empty() ? std::string(key) : fmt::format("{}.{}", path_, key);
  }

  void Problem(const std::string& path, std::string what) {
    problems_.push_back(fmt::format("{}: {}", path, what));
  }

  void Value(const YAML::Node& node, const std::string& path, std::string& out) {
    if (node.IsNull()) {
      out.clear();
    } else if (!node.IsScalar()) {
      Problem(path, "expected a text");
    } else if (Keepable(node.Scalar(), path)) {
      out = node.Scalar();
    }
  }

  void Value(const YAML::Node& node, const std::string& path, bool& out) {
    if (node.IsNull()) {
      out = false;
      return;
    }
    if (!node.IsScalar()) return Problem(path, "expected a flag");
    // The side tables' rule, so that hand-edited files of both kinds agree.
    if (const auto flag = config::ParseLenientSwitch(node.Scalar())) {
      out = *flag;
    } else {
      Problem(path, fmt::format("cannot read \"{}\" as a flag", node.Scalar()));
    }
  }

  void Value(const YAML::Node& node, const std::string& path, std::int64_t& out) {
    if (node.IsNull()) {
      out = 0;
      return;
    }
    if (!node.IsScalar()) return Problem(path, "expected a number");
    const std::string text = Lower(Trim(node.Scalar()));
    if (ParseInteger(text, out)) return;
    if (text == "true" || text == "false") {
      out = text == "true" ? 1 : 0;
      return;
    }
    Problem(path, fmt::format("cannot read \"{}\" as an integer", node.Scalar()));
  }

  void Value(const YAML::Node& node, const std::string& path, Time& out) {
    if (node.IsNull()) {
      out = Time();
      return;
    }
    if (!node.IsScalar()) return Problem(path, "expected a time");
    auto parsed = Time::Parse(Trim(node.Scalar()));
    if (!parsed) return Problem(path, parsed.error().Text());
    out = *parsed;
  }

  void Value(const YAML::Node& node, const std::string& path, std::vector<std::string>& out) {
    out.clear();
    if (node.IsNull()) return;
    if (node.IsScalar()) {
      const std::string& text = node.Scalar();
      if (!Keepable(text, path)) return;
      if (!rules_.split_list_text) {
        out.push_back(text);
        return;
      }
      // A list written as one text ("admin,operator") is one entry per comma-separated part.
      if (text.empty()) return;
      for (std::string_view part : common::text::Split(text, ',')) out.emplace_back(Trim(part));
      return;
    }
    if (!node.IsSequence()) return Problem(path, "expected a list");
    std::size_t index = 0;
    for (const auto& item : node) {
      std::string text;
      Value(item, fmt::format("{}[{}]", path, index++), text);
      out.push_back(std::move(text));
    }
  }

  template <Record R>
  void Value(const YAML::Node& node, const std::string& path, std::vector<R>& out) {
    out.clear();
    // The writer gives an empty list as []; a key without a value where records belong is
    // what a file cut short after that key looks like.
    if (node.IsNull()) return Problem(path, "no value where a list of records belongs");
    if (node.IsMap()) {  // a single record where a list is expected
      out.emplace_back();
      DecodeRecord(node, fmt::format("{}[0]", path), rules_, problems_, out.back());
      return;
    }
    if (!node.IsSequence()) return Problem(path, "expected a list");
    std::size_t index = 0;
    for (const auto& item : node) {
      out.emplace_back();
      DecodeRecord(item, fmt::format("{}[{}]", path, index++), rules_, problems_, out.back());
    }
  }

  template <Record R>
  void Value(const YAML::Node& node, const std::string& path, R& out) {
    if (node.IsNull()) {
      if (rules_.every_key_required) Problem(path, "missing value");
      return;
    }
    DecodeRecord(node, path, rules_, problems_, out);
  }

  // Whether the YAML writer writes the text as it is, or else the problem: what was decoded
  // must write back unchanged, and the writer replaces the noncharacters U+FDD0 to U+FDEF and
  // U+xFFFE, U+xFFFF of every plane. The file's bytes are UTF-8, but the reader decodes the
  // escapes "\_" and "\N" to the single bytes A0 and 85, which the writer would write as they
  // are, into a file that no longer reads.
  bool Keepable(std::string_view text, const std::string& path) {
    while (!text.empty()) {
      char32_t cp = 0;
      const std::size_t n = common::text::Utf8SequenceLength(text, &cp);
      if (n == 0) {
        Problem(path, "a text that is not UTF-8");
        return false;
      }
      if ((cp >= 0xFDD0 && cp <= 0xFDEF) || (cp & 0xFFFE) == 0xFFFE) {
        Problem(path, "a text holding a Unicode noncharacter");
        return false;
      }
      text.remove_prefix(n);
    }
    return true;
  }

  static bool ParseInteger(std::string_view text, std::int64_t& out) {
    auto number = config::ParseInteger(text);  // the configuration reader's rule, so both agree
    if (!number) return false;
    out = *number;
    return true;
  }

  YAML::Node map_;
  std::vector<const char*> known_;  // the record's keys, as the schema names them
  std::string path_;
  const FileRules& rules_;
  std::vector<std::string>& problems_;
};

template <Record S>
Decoded<S> Decode(const YAML::Node& root, const FileRules& rules) {
  Decoded<S> decoded;
  Decoder::DecodeRecord(root, "", rules, decoded.problems, decoded.value);
  return decoded;
}

constexpr FileRules kStrictRules{.every_key_required = true, .split_list_text = true};
constexpr FileRules kLooseRules{.every_key_required = false, .split_list_text = false};

}  // namespace

template <class Storage>
std::string Decoded<Storage>::ProblemsText() const {
  std::string out;
  for (const auto& problem : problems) {
    if (!out.empty()) out += "; ";
    out += problem;
  }
  return out;
}

template struct Decoded<SettingsStorage>;
template struct Decoded<UsersStorage>;
template struct Decoded<CallProfilesStorage>;
template struct Decoded<TrunksStorage>;

std::string EncodeSettings(const SettingsStorage& storage) { return EncodeStorage(storage); }
std::string EncodeUsers(const UsersStorage& storage) { return EncodeStorage(storage); }
std::string EncodeCallProfiles(const CallProfilesStorage& storage) { return EncodeStorage(storage); }
std::string EncodeTrunks(const TrunksStorage& storage) { return EncodeStorage(storage); }

namespace {

// The line of the first byte that is not text (invalid UTF-8, or a NUL byte), with what it
// is; nullopt when the whole file is text.
std::optional<std::string> NotText(std::string_view text) {
  std::size_t line = 1;
  for (std::string_view rest = text; !rest.empty();) {
    if (rest.front() == '\0') return fmt::format("line {}: a NUL byte", line);
    const std::size_t n = common::text::Utf8SequenceLength(rest);
    if (n == 0) return fmt::format("line {}: invalid UTF-8", line);
    if (rest.front() == '\n') ++line;
    rest.remove_prefix(n);
  }
  return std::nullopt;
}

}  // namespace

common::Result<YAML::Node> ParseStorageDocument(std::string_view text) {
  // The YAML reader keeps invalid UTF-8 as it is, which the writer then replaces, and a NUL
  // byte ends what it reads: such a file would be written back changed, so it is refused.
  if (auto bad = NotText(text)) return common::Fail(*bad);
  // Keys keep their case (the records match them without regard to it), and the files have
  // no size bound beyond the 16 MiB of a file: a users file holds every user.
  auto root = config::LoadYaml(text, config::YamlRules{.max_nodes = 0, .syntax_error_prefix = ""});
  if (!root) return root;
  if (!root->IsMap()) return common::Fail("the file does not hold a YAML mapping");
  return root;
}

Decoded<SettingsStorage> DecodeSettings(const YAML::Node& root) {
  return Decode<SettingsStorage>(root, kStrictRules);
}
Decoded<UsersStorage> DecodeUsers(const YAML::Node& root) { return Decode<UsersStorage>(root, kStrictRules); }
Decoded<CallProfilesStorage> DecodeCallProfiles(const YAML::Node& root) {
  return Decode<CallProfilesStorage>(root, kLooseRules);
}
Decoded<TrunksStorage> DecodeTrunks(const YAML::Node& root) { return Decode<TrunksStorage>(root, kLooseRules); }

namespace {

template <class R>
std::vector<std::string> RepeatedIDsOf(const std::vector<R>& records, std::string_view list) {
  std::vector<std::string> problems;
  std::map<std::string_view, std::size_t> first;  // id to the first record that has it
  for (std::size_t i = 0; i < records.size(); ++i) {
    const auto [at, fresh] = first.emplace(records[i].ID, i);
    if (!fresh) {
      problems.push_back(
          fmt::format("{}[{}].id: \"{}\" is the id of {}[{}] too", list, i, records[i].ID, list, at->second));
    }
  }
  return problems;
}

}  // namespace

std::vector<std::string> RepeatedIDs(const SettingsStorage&) { return {}; }
std::vector<std::string> RepeatedIDs(const UsersStorage& storage) { return RepeatedIDsOf(storage.Users, "users"); }
std::vector<std::string> RepeatedIDs(const CallProfilesStorage& storage) {
  return RepeatedIDsOf(storage.CallProfiles, "callprofiles");
}
std::vector<std::string> RepeatedIDs(const TrunksStorage& storage) { return RepeatedIDsOf(storage.Trunks, "trunks"); }

bool NeedsQuotes(std::string_view text) {
  if (text.empty()) return true;
  // A plain scalar keeps no control character as written: a carriage return or a line feed
  // is read back as a line break and one at the end is dropped.
  if (std::ranges::any_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; })) {
    return true;
  }
  static constexpr std::array<std::string_view, 12> kWords = {
      "~", "null", "true", "false", "yes", "no", "y", "n", "on", "off", "<<", "="};
  if (std::ranges::find(kWords, Lower(text)) != kWords.end()) return true;
  // The integer, float and timestamp forms of YAML 1.1 and 1.2 together ("0123", "1_000",
  // "0x1F", "1:20", "1e3", ".5", "10.0.0.1", "2025-03-10", "2025-03-10 14:05:09").
  static const re2::RE2 kNumberOrTime(
      "[-+]?[0-9][0-9_]*"
      "|[-+]?0b[01_]+|[-+]?0o[0-7_]+|[-+]?0x[0-9a-fA-F_]+"
      "|[-+]?[0-9][0-9_]*(:[0-5]?[0-9])+(\\.[0-9_]*)?"
      "|[-+]?([0-9][0-9_]*)?\\.[0-9._]*([eE][-+]?[0-9]+)?"
      "|[-+]?[0-9][0-9_]*(\\.[0-9_]*)?[eE][-+]?[0-9]+"
      "|[-+]?\\.(inf|Inf|INF)|\\.(nan|NaN|NAN)"
      "|[0-9]{4}-[0-9]{1,2}-[0-9]{1,2}(([Tt]|[ \\t]+)[0-9]{1,2}:[0-9]{2}:[0-9]{2}(\\.[0-9]*)?"
      "([ \\t]*(Z|[-+][0-9]{1,2}(:[0-9]{2})?))?)?");
  return re2::RE2::FullMatch(re2::StringPiece(text.data(), text.size()), kNumberOrTime);
}

}  // namespace database::localstorage
