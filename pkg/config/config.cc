/*
 * Turns a YAML file and environment variables into one read-only Config, or into one error that
 * lists the faults found together. NewConfig reads the file into a tree of nodes, wraps it with
 * the environment in a Source and has DecodeAll fill the sections by walking tables of named
 * members. Source settles where a value comes from, and the function that Bind made for the field
 * converts it to the member's type. Faults gather in a shared Problems instead of stopping the
 * decoding. Range checks run after the sections are filled, since some compare one setting with
 * another.
 */
#include "pkg/config/config.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <span>
#include <type_traits>
#include <utility>

#include <yaml-cpp/yaml.h>

#include "pkg/common/text/text.h"
#include "pkg/config/scalars.h"
#include "pkg/config/yaml_tree.h"
#include "pkg/sipstack/util/rand.h"
#include "tools/pkg/logger/logger.h"
#include "tools/pkg/version/version.h"

namespace config {
namespace {

// Goes before the upper-case key path with "_" between them: "sip.sipport" is looked up as
// SIP_SERVER_SIP_SIPPORT.
constexpr std::string_view kEnvPrefix = "SIP_SERVER";

using common::text::Lower;
using common::text::Upper;

// What went wrong while decoding; reported all at once so that one start shows every fault.
struct Problems {
  std::vector<std::string> missing;    // field paths
  std::vector<std::string> malformed;  // "path (why)"

  void Malformed(const std::string& path, const std::string& why) { malformed.push_back(path + " (" + why + ")"); }
  bool empty() const { return missing.empty() && malformed.empty(); }
  std::string Text() const {
    std::string out;
    // A title appears only when its list has entries, and "; " only when something stands before
    // it, so one kind of fault alone gives no stray separator. An example with both: "missing:
    // Log; malformed: SIP.SipPort (must be from 0 to 65535)".
    auto join = [&](std::string_view title, const std::vector<std::string>& items) {
      if (items.empty()) return;
      if (!out.empty()) out += "; ";
      out += title;
      for (size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        out += items[i];
      }
    };
    join("missing: ", missing);
    join("malformed: ", malformed);
    return out;
  }
};

// ---- Weak conversions of one value into one field's kind. They give the reason of a
// failure, or nothing. A reason never shows the value: a damaged file can fold a secret into
// the value of a neighbouring key, and the error goes to a log.

using Why = std::optional<std::string>;

// Names the kind and nothing of the content, which keeps the reasons fit for a log. Scalars and
// null share "a value", as the callers need the word just to tell a scalar from a list or a
// mapping.
const char* KindName(const Node& n) {
  switch (n.kind) {
    case Node::Kind::kSeq: return "a list";
    case Node::Kind::kMap: return "a mapping";
    default: return "a value";
  }
}

// Numbers are taken from the node's own text rather than printed again from the parsed value, so a
// text field that looks like a number is not reformatted. A boolean becomes "1" or "0", not the
// word: a bare true in a text field is stored as "1". A list or mapping is refused and leaves
// `out` untouched.
Why ToText(const Node& n, std::string& out) {
  switch (n.kind) {
    case Node::Kind::kText:
    case Node::Kind::kInt:
    case Node::Kind::kFloat: out = n.text; return {};
    case Node::Kind::kBool: out = n.b ? "1" : "0"; return {};
    case Node::Kind::kNull: out.clear(); return {};
    default: return std::string("expected a text, got ") + KindName(n);
  }
}

Why ToInteger(const Node& n, int64_t& out) {
  switch (n.kind) {
    case Node::Kind::kInt: out = n.i; return {};
    case Node::Kind::kBool: out = n.b ? 1 : 0; return {};
    case Node::Kind::kFloat:
      // The bounds sit just inside the int64_t range of about 9.22e18, so the cast below is
      // defined for whatever passes. NaN needs its own test because both comparisons are false for
      // it.
      if (n.f < -9.2e18 || n.f > 9.2e18 || std::isnan(n.f)) {
        return std::string("cannot parse the number as an integer: value out of range");
      }
      // 3.0 is taken as 3, but 3.5 is refused rather than rounded.
      if (std::trunc(n.f) != n.f) return std::string("cannot parse the number as an integer: it has a fraction");
      out = static_cast<int64_t>(n.f);
      return {};
    case Node::Kind::kText: {
      // An empty text stands for zero, as it stands for false in ToSwitch. It can come from the
      // file or a default, not from a variable, because Source treats an empty variable as unset.
      if (n.text.empty()) {
        out = 0;
        return {};
      }
      auto parsed = ParseInteger(n.text);
      if (!parsed) return "cannot parse the text as an integer: " + parsed.error().Text();
      out = *parsed;
      return {};
    }
    default: return std::string("expected an integer, got ") + KindName(n);
  }
}

// Numbers count as true when they are not zero, but a text must match one of the listed spellings
// exactly: "TRUE" passes and "tRUE" is refused. Values from the environment arrive as texts, so
// they follow the stricter rule: 2 in the file is true, while "2" in a variable is an error.
Why ToSwitch(const Node& n, bool& out) {
  switch (n.kind) {
    case Node::Kind::kBool: out = n.b; return {};
    case Node::Kind::kInt: out = n.i != 0; return {};
    case Node::Kind::kFloat: out = n.f != 0; return {};
    case Node::Kind::kText: {
      // The words of a strict boolean parser: yes/no/on/off are texts here, not switches.
      static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
      static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
      if (n.text.empty()) {
        out = false;
        return {};
      }
      for (auto w : kTrue) {
        if (n.text == w) return out = true, Why{};
      }
      for (auto w : kFalse) {
        if (n.text == w) return out = false, Why{};
      }
      return std::string("cannot parse the text as a switch (true or false)");
    }
    default: return std::string("expected a switch, got ") + KindName(n);
  }
}

Why ToDuration(const Node& n, std::chrono::nanoseconds& out) {
  switch (n.kind) {
    // This holds for a number in the file. The same digits in a variable arrive as a text and go
    // through ParseDuration instead.
    case Node::Kind::kInt: out = std::chrono::nanoseconds(n.i); return {};  // a bare number counts nanoseconds
    case Node::Kind::kFloat:
      // NaN is caught by the first comparison, since it differs from itself. Infinity passes that
      // one and is stopped by the bounds, so the cast never sees either.
      if (std::trunc(n.f) != n.f || n.f < -9.2e18 || n.f > 9.2e18) {
        return std::string("cannot parse the number as a duration");
      }
      out = std::chrono::nanoseconds(static_cast<int64_t>(n.f));
      return {};
    case Node::Kind::kText: {
      auto parsed = ParseDuration(n.text);
      if (!parsed) return parsed.error().Text();
      out = *parsed;
      return {};
    }
    default: return std::string("expected a duration, got ") + KindName(n);
  }
}

Why ToTextList(const Node& n, std::vector<std::string>& out) {
  // Emptied first, so the value replaces a list the record already held instead of adding to it.
  out.clear();
  switch (n.kind) {
    case Node::Kind::kSeq:
      for (size_t i = 0; i < n.items.size(); ++i) {
        std::string item;
        // The first bad entry ends the list and is named by its index from 0. Entries before it
        // stay in `out`, which does no harm because the reported fault makes NewConfig fail.
        if (auto why = ToText(n.items[i], item)) return "entry " + std::to_string(i) + ": " + *why;
        out.push_back(std::move(item));
      }
      return {};
    case Node::Kind::kText: {
      // One text holds the whole list, split at each ",": how a list fits in a variable.
      if (n.text.empty()) return {};
      size_t start = 0;
      for (;;) {
        const size_t comma = n.text.find(',', start);
        // Nothing is trimmed or skipped: "a, b,,c" gives "a", " b", "" and "c". At the last part
        // `comma` is npos, and the huge count that results is clamped by substr to the end of the
        // text.
        out.push_back(n.text.substr(start, comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
      return {};
    }
    case Node::Kind::kInt:
    case Node::Kind::kFloat:
    case Node::Kind::kBool: {
      std::string item;
      // The result can be ignored, because the three kinds that reach this line are ones ToText
      // accepts. A single scalar thus becomes a list of one entry.
      ToText(n, item);
      out.push_back(std::move(item));
      return {};
    }
    default: return std::string("expected a list, got ") + KindName(n);
  }
}

// ---- One table per record: the field names as the file writes them (matched without regard
// to case) and the member each fills.

// Where a record's keys come from: a section (environment, file, defaults) or a mapping
// inside a list (the file only).
using Lookup = std::function<std::optional<Node>(const std::string& key_lower)>;

// One row of a record's table. The setter hides the member's type behind a common signature, so
// members of different types can share one array and one loop.
template <class R>
struct FieldSpec {
  // A view, not a copy: the text must live as long as the table, which string literals do. Faults
  // are reported in this spelling, and lookups use its lower-case form.
  std::string_view name;
  std::function<void(R&, const Node&, const std::string& path, Problems&)> set;
};

// Declared ahead because the functions depend on each other in a ring: Bind decodes the nested
// groups with DecodeRecord and LdapGroupTable, and LdapGroupTable is itself built with Bind.
template <class R>
void DecodeRecord(R& out, std::span<const FieldSpec<R>> table, const Lookup& lookup, const std::string& path,
                  Problems& problems);

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

std::span<const FieldSpec<LdapGroup>> LdapGroupTable();

// Picks the conversion from the member's type at compile time, so a table row is just a name and a
// member pointer. The lambda keeps the member pointer and receives the record on each call, which
// lets one table serve any number of records. A failed conversion is reported under the full path
// and does not stop the fields that follow.
template <class R, class M>
FieldSpec<R> Bind(std::string_view name, M R::*member) {
  return {name, [member](R& record, const Node& value, const std::string& path, Problems& problems) {
            M& field = record.*member;
            Why why;
            if constexpr (std::is_same_v<M, std::string>) {
              why = ToText(value, field);
            } else if constexpr (std::is_same_v<M, Secret>) {
              std::string text;
              // A secret's reason never carries its value.
              if (ToText(value, text)) why = std::string("expected a text, got ") + KindName(value);
              field = Secret(std::move(text));
            } else if constexpr (std::is_same_v<M, int64_t>) {
              why = ToInteger(value, field);
            } else if constexpr (std::is_same_v<M, bool>) {
              why = ToSwitch(value, field);
            } else if constexpr (std::is_same_v<M, std::chrono::nanoseconds>) {
              why = ToDuration(value, field);
            } else if constexpr (std::is_same_v<M, std::vector<std::string>>) {
              why = ToTextList(value, field);
            } else if constexpr (std::is_same_v<M, std::vector<LdapGroup>>) {
              field.clear();
              // A group list can be written in the file only: a variable for this key arrives as a
              // text and is refused here.
              if (value.kind != Node::Kind::kSeq) {
                why = std::string("expected a list of records, got ") + KindName(value);
              } else {
                for (size_t i = 0; i < value.items.size(); ++i) {
                  const Node& item = value.items[i];
                  // Uses the index in the file. The index in `field` can be lower, because an
                  // entry that is not a mapping is reported and skipped without adding a record.
                  const std::string item_path = path + "[" + std::to_string(i) + "]";
                  if (item.kind != Node::Kind::kMap) {
                    problems.Malformed(item_path, std::string("expected a mapping, got ") + KindName(item));
                    continue;
                  }
                  // Reads straight from the mapping, past Source, so neither variables nor
                  // defaults reach the fields of a group. A key with a null value counts as absent
                  // and is reported as missing.
                  Lookup in_item = [&item](const std::string& key) -> std::optional<Node> {
                    auto found = item.fields.find(key);
                    if (found == item.fields.end() || found->second.kind == Node::Kind::kNull) return std::nullopt;
                    return found->second;
                  };
                  // The record is added first and then filled in place. The reference stays valid
                  // because the vector does not grow again until this call has returned.
                  DecodeRecord(field.emplace_back(), LdapGroupTable(), in_item, item_path, problems);
                }
              }
            } else {
              // The condition depends on M, so it fails only when Bind is used with a type none of
              // the branches above handles. A new field type therefore stops the build until a
              // conversion is added.
              static_assert(!sizeof(M), "no decoding for this kind of field");
            }
            if (why) problems.Malformed(path, *why);
          }};
}

// Walks the table, not the input: each row must find a value, and a row without one is a fault. An
// optional setting is therefore one that has an entry in Defaults. Keys the table does not list
// pass unnoticed here and are collected by UnknownKeys.
template <class R>
void DecodeRecord(R& out, std::span<const FieldSpec<R>> table, const Lookup& lookup, const std::string& path,
                  Problems& problems) {
  for (const auto& spec : table) {
    const std::string field_path = path.empty() ? std::string(spec.name) : path + "." + std::string(spec.name);
    // The tree, the defaults and the bindings are all searched by lower-case keys, which is what
    // makes the file's spelling irrelevant.
    auto value = lookup(Lower(spec.name));
    if (!value) {
      problems.missing.push_back(field_path);
      continue;
    }
    spec.set(out, *value, field_path, problems);
  }
}

// The table sits inside a function and is built on the first call. Bind needs to reach it from
// code that is compiled before the groups' rows can be written down.
std::span<const FieldSpec<LdapGroup>> LdapGroupTable() {
  static const FieldSpec<LdapGroup> table[] = {
      Bind("Name", &LdapGroup::Name),
      Bind("SearchQuerySegment", &LdapGroup::SearchQuerySegment),
      Bind("Role", &LdapGroup::Role),
  };
  return table;
}

// RegistrarRealm and MediaSilenceTimeoutSec have defaults, and three addresses can come from bound
// variables; the other keys must be in the file. The rows hold std::function objects built during
// static initialisation, so NewConfig must not be called from another file's static initialiser.
const FieldSpec<SIP> kSIPTable[] = {
    Bind("ClientHost", &SIP::ClientHost),
    Bind("SipPort", &SIP::SipPort),
    Bind("RegistrarAuthEnabled", &SIP::RegistrarAuthEnabled),
    Bind("RegistrarPassword", &SIP::RegistrarPassword),
    Bind("RegistrarRealm", &SIP::RegistrarRealm),
    Bind("UserName", &SIP::UserName),
    Bind("HostRemoteAddr", &SIP::HostRemoteAddr),
    Bind("HostInternalAddr", &SIP::HostInternalAddr),
    Bind("MinSipUdpPort", &SIP::MinSipUdpPort),
    Bind("MaxSipUdpPort", &SIP::MaxSipUdpPort),
    Bind("MinLocalUdpPort", &SIP::MinLocalUdpPort),
    Bind("MaxLocalUdpPort", &SIP::MaxLocalUdpPort),
    Bind("ConnectTimeoutSec", &SIP::ConnectTimeoutSec),
    Bind("AudioChannels", &SIP::AudioChannels),
    Bind("EnableIPWhiteList", &SIP::EnableIPWhiteList),
    Bind("InviteIPWhitelist", &SIP::InviteIPWhitelist),
    Bind("DefaultIvrRoom", &SIP::DefaultIvrRoom),
    Bind("MediaSilenceTimeoutSec", &SIP::MediaSilenceTimeoutSec),
};

// Each of these keys has a default, so the section can be left out of the file. A key added here
// without one becomes mandatory and stops configurations that worked before.
const FieldSpec<SipLimits> kSipLimitsTable[] = {
    Bind("StreamHeadTimeoutSec", &SipLimits::StreamHeadTimeoutSec),
    Bind("StreamFirstMessageIdleSec", &SipLimits::StreamFirstMessageIdleSec),
    Bind("TransactionMemoryMB", &SipLimits::TransactionMemoryMB),
    Bind("MaxInviteTransactions", &SipLimits::MaxInviteTransactions),
    Bind("MaxCallsInSetup", &SipLimits::MaxCallsInSetup),
    Bind("RetryAfterSec", &SipLimits::RetryAfterSec),
    Bind("PinFailuresPerMinute", &SipLimits::PinFailuresPerMinute),
    Bind("MaxRegistryEntries", &SipLimits::MaxRegistryEntries),
};

// The certificate and key settings must be present even with UseTLS off. They may then be an empty
// text, but a null counts as missing.
const FieldSpec<HTTPServerConfig> kHTTPTable[] = {
    Bind("SwaggerHost", &HTTPServerConfig::SwaggerHost),
    Bind("LocalHost", &HTTPServerConfig::LocalHost),
    Bind("LocalPort", &HTTPServerConfig::LocalPort),
    Bind("PublicHost", &HTTPServerConfig::PublicHost),
    Bind("PublicPort", &HTTPServerConfig::PublicPort),
    Bind("UseTLS", &HTTPServerConfig::UseTLS),
    Bind("HttpsClientCert", &HTTPServerConfig::HttpsClientCert),
    Bind("HttpsClientKey", &HTTPServerConfig::HttpsClientKey),
    Bind("OutboundFlagNumber", &HTTPServerConfig::OutboundFlagNumber),
    Bind("DiagnosticsHost", &HTTPServerConfig::DiagnosticsHost),
    Bind("DiagnosticsPort", &HTTPServerConfig::DiagnosticsPort),
};

const FieldSpec<Endpoint> kGRPCTable[] = {
    Bind("Host", &Endpoint::Host),
    Bind("Port", &Endpoint::Port),
};

// GwGRPCTimeout alone has a default here. The certificate paths are required as keys in any case,
// but their files are examined only when GwUseTLS is on.
const FieldSpec<CAPIGrpcClient> kApiGrpcClientTable[] = {
    Bind("GwAddress", &CAPIGrpcClient::GwAddress),
    Bind("GwUseTLS", &CAPIGrpcClient::GwUseTLS),
    Bind("GwCaCert", &CAPIGrpcClient::GwCaCert),
    Bind("GwClientCert", &CAPIGrpcClient::GwClientCert),
    Bind("GwClientKey", &CAPIGrpcClient::GwClientKey),
    Bind("GwInsecureSkipVerify", &CAPIGrpcClient::GwInsecureSkipVerify),
    Bind("GwGRPCTimeout", &CAPIGrpcClient::GwGRPCTimeout),
    Bind("CookieName", &CAPIGrpcClient::CookieName),
    Bind("CookieDomain", &CAPIGrpcClient::CookieDomain),
};

// Neither key has a default or a bound variable, so a file without this section gets a single
// fault that names "Log".
const FieldSpec<Log> kLogTable[] = {
    Bind("Level", &Log::Level),
    Bind("UDP", &Log::UDP),
};

const FieldSpec<Webrtc> kWebrtcTable[] = {
    Bind("VideoCodec", &Webrtc::VideoCodec),
    Bind("ContentCodec", &Webrtc::ContentCodec),
    Bind("AudioCodec", &Webrtc::AudioCodec),
    Bind("LatencyMs", &Webrtc::LatencyMs),
};

const FieldSpec<WsClient> kWsClientTable[] = {
    Bind("ReadAnswerTimeoutSec", &WsClient::ReadAnswerTimeoutSec),
    Bind("URL", &WsClient::URL),
    Bind("Version", &WsClient::Version),
};

const FieldSpec<IVRConfig> kIVRConfigTable[] = {
    Bind("WaitingRoomWaitMusicEnabled", &IVRConfig::WaitingRoomWaitMusicEnabled),
};

const FieldSpec<Consul> kConsulTable[] = {
    Bind("Enabled", &Consul::Enabled),
    Bind("AgentHTTPADDR", &Consul::AgentHTTPADDR),
    Bind("Token", &Consul::Token),
    Bind("ServiceGroup", &Consul::ServiceGroup),
    Bind("ServiceWhiteListKey", &Consul::ServiceWhiteListKey),
    Bind("ServiceCheckProtocol", &Consul::ServiceCheckProtocol),
    Bind("ServiceCheckEndpoint", &Consul::ServiceCheckEndpoint),
    Bind("ReRegisterTime", &Consul::ReRegisterTime),
};

const FieldSpec<OutgoingCalls> kOutgoingCallsTable[] = {
    Bind("CallsEnabled", &OutgoingCalls::CallsEnabled),
};

const FieldSpec<MK> kMKTable[] = {
    Bind("MKAdresses", &MK::MKAdresses),
    Bind("MKUseTLS", &MK::MKUseTLS),
    Bind("MKCACert", &MK::MKCACert),
    Bind("MKClientCert", &MK::MKClientCert),
    Bind("MKClientKey", &MK::MKClientKey),
    Bind("DefaultGRPCTimeout", &MK::DefaultGRPCTimeout),
    Bind("MKInsecureSkipVerify", &MK::MKInsecureSkipVerify),
};

const FieldSpec<Database> kDatabaseTable[] = {
    Bind("Settings", &Database::Settings),
    Bind("Users", &Database::Users),
    Bind("CallProfiles", &Database::CallProfiles),
    Bind("Trunks", &Database::Trunks),
    Bind("AdminPassword", &Database::AdminPassword),
    Bind("LegacyPasswordSalt", &Database::LegacyPasswordSalt),
};

// Groups is the one field in these tables that holds nested records. TechUserDN and
// TechUserPassword default to empty texts and can also come from bound variables, so they may stay
// out of the file.
const FieldSpec<Ldap> kLdapTable[] = {
    Bind("Enabled", &Ldap::Enabled),
    Bind("SRV", &Ldap::SRV),
    Bind("Endpoints", &Ldap::Endpoints),
    Bind("LdapProtocol", &Ldap::LdapProtocol),
    Bind("UseTls", &Ldap::UseTls),
    Bind("CaCert", &Ldap::CaCert),
    Bind("TechUserDN", &Ldap::TechUserDN),
    Bind("TechUserPassword", &Ldap::TechUserPassword),
    Bind("BaseDn", &Ldap::BaseDn),
    Bind("LoginAttribute", &Ldap::LoginAttribute),
    Bind("GroupAttribute", &Ldap::GroupAttribute),
    Bind("Groups", &Ldap::Groups),
};

const FieldSpec<AES> kAESTable[] = {
    Bind("Key", &AES::Key),
    Bind("IV", &AES::IV),
};

// The top level: scalar keys and the two prompt maps (the sections are decoded by their
// own tables, see DecodeAll).
const FieldSpec<ReadableConfig> kTopTable[] = {
    Bind("Organization", &ReadableConfig::Organization),
    Bind("Organizations", &ReadableConfig::Organizations),
    Bind("ServiceVersion", &ReadableConfig::ServiceVersion),
    Bind("SipStationAddress", &ReadableConfig::SipStationAddress),
};

// Keys with a default, and the variables bound to keys besides the prefix rule.
Node TextNode(std::string text) {
  Node n;
  n.kind = Node::Kind::kText;
  n.text = std::move(text);
  return n;
}

// Fills the text as well as the number, so the node also serves a text field, where ToText reads
// `text`.
Node IntNode(int64_t v) {
  Node n;
  n.kind = Node::Kind::kInt;
  n.i = v;
  n.text = std::to_string(v);
  return n;
}

Node BoolNode(bool v) {
  Node n;
  n.kind = Node::Kind::kBool;
  n.b = v;
  n.text = v ? "true" : "false";
  return n;
}

// Keys are lower-case paths joined by dots, the form Source::Get receives; an entry in any other
// form would never match. An entry does two things: it makes the key optional, and it makes it
// known, so that its prefixed variable works even when the file lacks the key. An empty text as
// the default marks a setting that may stay unset without being reported.
std::map<std::string, Node> Defaults() {
  return {
      {"organization", TextNode("")},
      {"serviceversion", TextNode(std::string(version::BuildVersion()))},
      {"sipstationaddress", TextNode("")},
      {"wsclient.readanswertimeoutsec", IntNode(5)},
      {"ivrconfig.waitingroomwaitmusicenabled", BoolNode(false)},
      {"http.swaggerhost", TextNode("")},
      {"http.outboundflagnumber", TextNode("")},
      {"http.diagnosticshost", TextNode("0.0.0.0")},
      {"http.diagnosticsport", IntNode(8080)},
      {"ldap.techuserdn", TextNode("")},
      {"ldap.techuserpassword", TextNode("")},
      {"apigrpcclient.gwgrpctimeout", IntNode(10000)},
      {"mk.mkinsecureskipverify", BoolNode(false)},
      {"webrtc.latencyms", IntNode(30)},
      {"database.adminpassword", TextNode("")},
      {"database.legacypasswordsalt", TextNode("")},
      {"aes.key", TextNode(std::string(kDefaultAESKey))},
      {"aes.iv", TextNode(std::string(kDefaultAESIV))},
      {"siplimits.streamheadtimeoutsec", IntNode(32)},
      {"siplimits.streamfirstmessageidlesec", IntNode(32)},
      {"siplimits.transactionmemorymb", IntNode(256)},
      {"siplimits.maxinvitetransactions", IntNode(50000)},
      {"siplimits.maxcallsinsetup", IntNode(16)},
      {"siplimits.retryaftersec", IntNode(5)},
      {"siplimits.pinfailuresperminute", IntNode(10)},
      {"siplimits.maxregistryentries", IntNode(100000)},
      {"sip.registrarrealm", TextNode("sipserver")},
      {"sip.mediasilencetimeoutsec", IntNode(30)},
  };
}

// One variable may feed several keys, as the LAN address does for three. A binding also makes its
// key known, so the prefixed variable works too and wins over the bound one.
const std::map<std::string, std::string>& Bindings() {
  static const std::map<std::string, std::string> bindings = {
      {"grpc.host", "KAMU_HOST_LAN_IP"},
      {"sip.clienthost", "KAMU_HOST_LAN_IP"},
      {"sip.hostinternaladdr", "KAMU_HOST_LAN_IP"},
      {"sip.hostremoteaddr", "KAMU_HOST_WAN_IP"},
      {"ldap.techuserdn", "LDAP_TECH_USER"},
      {"ldap.techuserpassword", "LDAP_TECH_PASS"},
      {"serviceversion", "SIPSERVER_VERSION"},
  };
  return bindings;
}

// The value of a key path (lower case, dot-joined), first match wins: the prefixed variable
// (only for keys the file, a default or a binding makes known), the bound variable, the
// file, the default. A variable that is set but empty counts as unset.
class Source {
 public:
  // Keeps references to the tree and the environment, so both must outlive this object. The
  // defaults are built once here, not at each lookup.
  Source(const Node& root, const Environment& env) : root_(root), env_(env), defaults_(Defaults()) {}

  std::optional<Node> Get(const std::string& path) const {
    // A key written with a null value still gives a node and so counts as known. A line such as
    // "SipPort:" with nothing after it therefore opens the key to its variable without setting a
    // value.
    const Node* in_file = FileNode(path);
    const auto binding = Bindings().find(path);
    const bool known = in_file != nullptr || defaults_.contains(path) || binding != Bindings().end();
    if (known) {
      // Values from the environment are texts whatever the field's type, and the field's
      // conversion parses them. SIP_SERVER_SIP_SIPPORT=5070 beats a number in the file, but counts
      // only if the file has the key, as "sip.sipport" has neither default nor binding.
      if (auto v = Env(EnvName(path))) return TextNode(std::move(*v));
    }
    if (binding != Bindings().end()) {
      if (auto v = Env(binding->second)) return TextNode(std::move(*v));
    }
    // Null in the file means "not given" and falls through to the default. An empty text is a
    // value and hides the default.
    if (in_file != nullptr && in_file->kind != Node::Kind::kNull) return *in_file;
    if (auto d = defaults_.find(path); d != defaults_.end()) return d->second;
    return std::nullopt;
  }

  // The node at `path` in the file, or null.
  const Node* FileNode(const std::string& path) const {
    const Node* at = &root_;
    size_t start = 0;
    // Goes down one mapping for each part of the path: "ldap.groups" finds "ldap" at the top, then
    // "groups" inside it. A part that is absent, or a scalar or list where a mapping is needed,
    // ends the walk with null. The pointer refers into the tree and is valid as long as the tree
    // is.
    while (true) {
      if (at->kind != Node::Kind::kMap) return nullptr;
      const size_t dot = path.find('.', start);
      auto found = at->fields.find(path.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
      if (found == at->fields.end()) return nullptr;
      at = &found->second;
      if (dot == std::string::npos) return at;
      start = dot + 1;
    }
  }

 private:
  // Dots become underscores because shells do not accept a dot in a variable's name.
  static std::string EnvName(const std::string& path) {
    std::string name = std::string(kEnvPrefix) + "_" + Upper(path);
    for (char& c : name) {
      if (c == '.') c = '_';
    }
    return name;
  }

  std::optional<std::string> Env(const std::string& name) const {
    auto v = env_(name);
    // As a consequence, a variable cannot blank out a value from the file; that takes an empty
    // text in the file itself.
    if (!v || v->empty()) return std::nullopt;
    return v;
  }

  const Node& root_;
  const Environment& env_;
  std::map<std::string, Node> defaults_;
};

template <class R>
void DecodeSection(const Source& source, std::string_view name, std::span<const FieldSpec<R>> table, R& out,
                   Problems& problems) {
  const std::string section = Lower(name);
  const Node* in_file = source.FileNode(section);
  // Null is let through, since a section heading with nothing below it can still be filled by
  // variables and defaults. A scalar or list ends the section here, so its fields do not add a row
  // of misleading "missing" faults.
  if (in_file != nullptr && in_file->kind != Node::Kind::kMap && in_file->kind != Node::Kind::kNull) {
    problems.Malformed(std::string(name), std::string("expected a mapping, got ") + KindName(*in_file));
    return;
  }
  // Collected apart from the shared list, because only the complete count shows whether to name
  // the fields or the section.
  Problems own;
  Lookup lookup = [&](const std::string& key) { return source.Get(section + "." + key); };
  DecodeRecord(out, table, lookup, std::string(name), own);
  // A section that is not there at all is named once, not field by field.
  const bool present = (in_file != nullptr && in_file->kind == Node::Kind::kMap) || own.missing.size() < table.size();
  // Without "Log" both of its 2 fields are missing, so the section is named once. Without "HTTP"
  // the defaults still fill 4 of 11 fields, so the other 7 are named one by one. An empty mapping
  // in the file counts as present and gets the detailed list.
  if (!present) {
    problems.missing.push_back(std::string(name));
  } else {
    problems.missing.insert(problems.missing.end(), own.missing.begin(), own.missing.end());
  }
  // Copied in either case: values from variables can be malformed even when the file has no such
  // section.
  problems.malformed.insert(problems.malformed.end(), own.malformed.begin(), own.malformed.end());
}

// A map section: every key the file gives (any key may appear), each open to the prefixed
// variable of its own path.
void DecodeMapSection(const Source& source, std::string_view name, std::map<std::string, std::string>& out,
                      Problems& problems) {
  const std::string section = Lower(name);
  const Node* in_file = source.FileNode(section);
  if (in_file == nullptr || in_file->kind == Node::Kind::kNull) {
    // There are no defaults for these maps, so the section has to be in the file, if only as an
    // empty mapping.
    problems.missing.push_back(std::string(name));
    return;
  }
  if (in_file->kind != Node::Kind::kMap) {
    problems.Malformed(std::string(name), std::string("expected a mapping, got ") + KindName(*in_file));
    return;
  }
  out.clear();
  // The file alone decides which keys exist. A variable can replace the value of a listed key but
  // cannot add a new one.
  for (const auto& [key, ignored] : in_file->fields) {
    auto value = source.Get(section + "." + key);
    if (!value) {
      // Reached when the file gives the key a null value and no variable fills it.
      problems.missing.push_back(std::string(name) + "." + key);
      continue;
    }
    if (auto why = ToText(*value, out[key])) problems.Malformed(std::string(name) + "." + key, *why);
  }
}

// ---- Values that decode but that no setting can take, each named by its key.

// Listener ports: a value past 16 bits would be cut to another port by the socket layer.
void CheckPort(Problems& problems, std::string_view key, int64_t port) {
  // A port of 70596 would keep its low 16 bits and turn into 5060. Zero is accepted.
  if (port < 0 || port > 65535) problems.Malformed(std::string(key), "must be from 0 to 65535");
}

// A stretch of UDP ports for the media of calls: the allocator starts at the first and hands
// out blocks that start below the second, 0 standing for no upper bound.
void CheckPortRange(Problems& problems, std::string_view min_key, int64_t min, std::string_view max_key, int64_t max) {
  const bool min_ok = min >= 1 && min <= 65535;
  const bool max_ok = max >= 0 && max <= 65535;
  if (!min_ok) problems.Malformed(std::string(min_key), "must be from 1 to 65535");
  if (!max_ok) problems.Malformed(std::string(max_key), "must be from 0 (no upper bound) to 65535");
  // The two ends are compared only when each is valid by itself, so one mistake gives one message.
  // 20000 with 0 passes as open-ended, 20000 with 20000 passes, and 20000 with 10000 is reported
  // under the key of the upper end.
  if (min_ok && max_ok && max != 0 && max < min)
    problems.Malformed(std::string(max_key), "must be 0 (no upper bound) or not below " + std::string(min_key));
}

// A file the service reads at start (a certificate, a key, an authority): named when it
// cannot be read, rather than failing later as some other file.
void CheckReadableFile(Problems& problems, std::string_view key, const std::string& path, std::string_view needed_by) {
  // Asked for only when the switch in `needed_by` is on, so the message names that switch as the
  // reason an empty path is refused.
  if (path.empty()) {
    problems.Malformed(std::string(key), "must name a file when " + std::string(needed_by) + " is on");
    return;
  }
  // Tests for read permission without opening the file, and the system's reason goes into the
  // message. The path is shown there, so this check suits settings that hold a file name, not the
  // content of a key.
  if (::access(path.c_str(), R_OK) != 0) {
    problems.Malformed(std::string(key), "cannot read \"" + path + "\": " + std::strerror(errno));
  }
}

// The host part of a SIP station address ("host", "host:port", "host;params"): trunk
// detection compares it with the address requests come from, so it must be an address.
bool IsIPv4Literal(std::string_view text) {
  const std::string host(text.substr(0, text.find_first_of(":;")));
  in_addr ignored{};
  return ::inet_pton(AF_INET, host.c_str(), &ignored) == 1;
}

// Needs the sections and the top level decoded first. A field that was missing or malformed is
// checked with whatever value it still holds, so one key can turn up in both lists of the error.
void CheckSettings(const ReadableConfig& out, Problems& problems) {
  CheckPort(problems, "SIP.SipPort", out.SIP.SipPort);
  CheckPort(problems, "HTTP.LocalPort", out.HTTP.LocalPort);
  CheckPort(problems, "HTTP.PublicPort", out.HTTP.PublicPort);
  CheckPort(problems, "HTTP.DiagnosticsPort", out.HTTP.DiagnosticsPort);
  CheckPort(problems, "GRPC.Port", out.GRPC.Port);
  CheckPortRange(problems, "SIP.MinSipUdpPort", out.SIP.MinSipUdpPort, "SIP.MaxSipUdpPort", out.SIP.MaxSipUdpPort);
  CheckPortRange(problems, "SIP.MinLocalUdpPort", out.SIP.MinLocalUdpPort, "SIP.MaxLocalUdpPort",
                 out.SIP.MaxLocalUdpPort);
  // The logger takes the low eight bits as a signed number, so 255 is debug too; any other
  // value would silence every line, the fatal line of a failed start included.
  if ((out.Log.Level < -1 || out.Log.Level > 5) && out.Log.Level != 255)
    problems.Malformed("Log.Level", "must be from -1 (debug) to 5 (fatal)");
  // With the switch off the paths are not looked at, so stale file names in an unused TLS setup do
  // not stop the start. The same holds for the two blocks that follow.
  if (out.HTTP.UseTLS) {
    CheckReadableFile(problems, "HTTP.HttpsClientCert", out.HTTP.HttpsClientCert, "HTTP.UseTLS");
    CheckReadableFile(problems, "HTTP.HttpsClientKey", out.HTTP.HttpsClientKey, "HTTP.UseTLS");
  }
  if (out.ApiGrpcClient.GwUseTLS) {
    CheckReadableFile(problems, "ApiGrpcClient.GwCaCert", out.ApiGrpcClient.GwCaCert, "ApiGrpcClient.GwUseTLS");
    CheckReadableFile(problems, "ApiGrpcClient.GwClientCert", out.ApiGrpcClient.GwClientCert,
                      "ApiGrpcClient.GwUseTLS");
    CheckReadableFile(problems, "ApiGrpcClient.GwClientKey", out.ApiGrpcClient.GwClientKey, "ApiGrpcClient.GwUseTLS");
  }
  if (out.MK.MKUseTLS) {
    CheckReadableFile(problems, "MK.MKCACert", out.MK.MKCACert, "MK.MKUseTLS");
    CheckReadableFile(problems, "MK.MKClientCert", out.MK.MKClientCert, "MK.MKUseTLS");
    CheckReadableFile(problems, "MK.MKClientKey", out.MK.MKClientKey, "MK.MKUseTLS");
  }
  // A host name is not resolved: every request would seem to come from elsewhere and take
  // the default trunk.
  if (!out.SipStationAddress.empty() && !IsIPv4Literal(out.SipStationAddress))
    problems.Malformed("SipStationAddress", "must be an IPv4 address, with or without a port: a host name is not resolved");
}

// The keys of `section` in the file that `table` does not read, as "<name>.<key>".
template <class R>
void AddUnknown(const Node* section, const std::string& name, std::span<const FieldSpec<R>> table,
                std::vector<std::string>& unknown) {
  // An absent, null or wrongly shaped section has no keys to name; DecodeSection is what reports
  // the wrong shape.
  if (section == nullptr || section->kind != Node::Kind::kMap) return;
  for (const auto& [key, value] : section->fields) {
    // The table's name is lowered for the comparison because the tree's keys are already lower
    // case. The reported name is thus the section as the table spells it and the key in lower
    // case.
    const bool known = std::ranges::any_of(table, [&](const FieldSpec<R>& f) { return Lower(f.name) == key; });
    if (!known) unknown.push_back(name.empty() ? key : name + "." + key);
    // Ldap is the one record with records inside it, so its groups get a second look with their
    // own table. The nested call is for LdapGroup, for which this branch is not compiled, so the
    // recursion ends after one level.
    if constexpr (std::is_same_v<R, Ldap>) {
      if (key != "groups" || value.kind != Node::Kind::kSeq) continue;
      for (size_t i = 0; i < value.items.size(); ++i)
        AddUnknown(&value.items[i], name + ".Groups[" + std::to_string(i) + "]", LdapGroupTable(), unknown);
    }
  }
}

// Fills `out` section by section and returns the faults instead of throwing, so the caller must
// test the result before it uses `out`. The order of the calls sets the order of the faults in the
// message. A new section needs a line here, one in UnknownKeys and its name in kSections.
Problems DecodeAll(const Source& source, ReadableConfig& out) {
  Problems problems;
  // Takes the table as an array reference, so its length is deduced, and the same R for table and
  // target makes the compiler refuse a table paired with the wrong record.
  auto section = [&]<class R, size_t N>(std::string_view name, const FieldSpec<R> (&table)[N], R& into) {
    DecodeSection(source, name, std::span<const FieldSpec<R>>(table, N), into, problems);
  };
  section("SIP", kSIPTable, out.SIP);
  section("HTTP", kHTTPTable, out.HTTP);
  section("GRPC", kGRPCTable, out.GRPC);
  section("ApiGrpcClient", kApiGrpcClientTable, out.ApiGrpcClient);
  section("Log", kLogTable, out.Log);
  section("Webrtc", kWebrtcTable, out.Webrtc);
  section("WsClient", kWsClientTable, out.WsClient);
  section("IVRConfig", kIVRConfigTable, out.IVRConfig);
  DecodeMapSection(source, "AudioFiles", out.AudioFiles, problems);
  DecodeMapSection(source, "VideoFiles", out.VideoFiles, problems);
  section("Consul", kConsulTable, out.Consul);
  section("OutgoingCalls", kOutgoingCallsTable, out.OutgoingCalls);
  section("MK", kMKTable, out.MK);
  // Top-level keys have no section in front, so the variable for "organization" is
  // SIP_SERVER_ORGANIZATION. The empty path given below keeps a leading dot out of the reported
  // names.
  Lookup top = [&](const std::string& key) { return source.Get(key); };
  DecodeRecord(out, std::span<const FieldSpec<ReadableConfig>>(kTopTable), top, "", problems);
  section("Database", kDatabaseTable, out.Database);
  section("Ldap", kLdapTable, out.Ldap);
  section("AES", kAESTable, out.AES);
  section("SipLimits", kSipLimitsTable, out.SipLimits);
  // Has to follow the last section, since it reads settings from several of them.
  CheckSettings(out, problems);
  // A bound of zero would refuse every connection or request.
  const SipLimits& limits = out.SipLimits;
  for (const auto& [key, value] : {std::pair{"SipLimits.StreamHeadTimeoutSec", limits.StreamHeadTimeoutSec},
                                   std::pair{"SipLimits.StreamFirstMessageIdleSec", limits.StreamFirstMessageIdleSec},
                                   std::pair{"SipLimits.TransactionMemoryMB", limits.TransactionMemoryMB},
                                   std::pair{"SipLimits.MaxInviteTransactions", limits.MaxInviteTransactions},
                                   std::pair{"SipLimits.MaxCallsInSetup", limits.MaxCallsInSetup},
                                   std::pair{"SipLimits.MaxRegistryEntries", limits.MaxRegistryEntries}}) {
    // Tested one by one, so several bad limits are all named in the same error.
    if (value < 1) problems.Malformed(key, "must be 1 or more");
  }
  if (limits.RetryAfterSec < 1 || limits.RetryAfterSec > 3600)
    problems.Malformed("SipLimits.RetryAfterSec", "must be from 1 to 3600");
  // Zero is allowed here, unlike for the limits in the loop above, and so is zero for the silence
  // timeout that follows.
  if (limits.PinFailuresPerMinute < 0) problems.Malformed("SipLimits.PinFailuresPerMinute", "must be 0 or more");
  if (out.SIP.MediaSilenceTimeoutSec < 0) problems.Malformed("SIP.MediaSilenceTimeoutSec", "must be 0 or more");
  // The peer hands it to GStreamer as an unsigned number of milliseconds.
  if (out.Webrtc.LatencyMs < 0 || out.Webrtc.LatencyMs > 10000)
    problems.Malformed("Webrtc.LatencyMs", "must be from 0 to 10000");
  // The webhook compares the dialled number with it as it stands.
  if (const std::string& n = out.HTTP.OutboundFlagNumber;
      !n.empty() && (n.size() != 10 || n.find_first_not_of("0123456789") != std::string::npos)) {
    // Length and content are both tested: "8001234567" passes, while "+800123456" has 10
    // characters but is refused for its plus sign.
    problems.Malformed("HTTP.OutboundFlagNumber", "must be empty or 10 digits");
  }
  // Checked here rather than at the first encryption, so a wrong setting stops the start.
  const size_t key_size = out.AES.Key.Reveal().size();
  // These are the three key lengths AES defines, for 128, 192 and 256 bits. The setting's text is
  // measured as it stands, so 32 hexadecimal digits count as 32 bytes, not 16.
  if (key_size != 16 && key_size != 24 && key_size != 32) problems.Malformed("AES.Key", "must be 16, 24 or 32 bytes");
  // AES works on blocks of 16 bytes whatever the key length, so the IV has one valid size.
  if (out.AES.IV.size() != 16) problems.Malformed("AES.IV", "must be 16 bytes");
  return problems;
}

// Every key of the file that no setting reads: the sections' own keys and the top level's
// (sections and the top-level settings). The prompt maps take any key.
std::vector<std::string> UnknownKeys(const Node& root) {
  // An unknown key does not fail the load: NewConfig stores the list in the Config, where a
  // mistyped name can be noticed.
  std::vector<std::string> unknown;
  if (root.kind != Node::Kind::kMap) return unknown;
  // Looks inside one section. A section the file lacks is skipped, as it has no keys to compare.
  auto section = [&]<class R, size_t N>(std::string_view name, const FieldSpec<R> (&table)[N]) {
    auto found = root.fields.find(Lower(name));
    if (found != root.fields.end())
      AddUnknown(&found->second, std::string(name), std::span<const FieldSpec<R>>(table, N), unknown);
  };
  section("SIP", kSIPTable);
  section("HTTP", kHTTPTable);
  section("GRPC", kGRPCTable);
  section("ApiGrpcClient", kApiGrpcClientTable);
  section("Log", kLogTable);
  section("Webrtc", kWebrtcTable);
  section("WsClient", kWsClientTable);
  section("IVRConfig", kIVRConfigTable);
  section("Consul", kConsulTable);
  section("OutgoingCalls", kOutgoingCallsTable);
  section("MK", kMKTable);
  section("Database", kDatabaseTable);
  section("Ldap", kLdapTable);
  section("AES", kAESTable);
  section("SipLimits", kSipLimitsTable);
  // The names allowed at the top level, in lower case like the tree's keys. The two prompt maps
  // appear here but have no section call above, because their keys are free. A section left out of
  // this list would itself be reported as unknown.
  static constexpr std::string_view kSections[] = {"sip", "http", "grpc", "apigrpcclient", "log", "webrtc",
                                                   "wsclient", "ivrconfig", "audiofiles", "videofiles", "consul",
                                                   "outgoingcalls", "mk", "database", "ldap", "aes", "siplimits"};
  for (const auto& [key, value] : root.fields) {
    const bool known = std::ranges::find(kSections, key) != std::end(kSections) ||
                       std::ranges::any_of(kTopTable, [&](const auto& f) { return Lower(f.name) == key; });
    if (!known) unknown.push_back(key);
  }
  // Sorted so that the order does not depend on which section was searched first.
  std::ranges::sort(unknown);
  return unknown;
}

bool HasYamlExtension(std::string_view path) {
  const size_t slash = path.rfind('/');
  const size_t dot = path.rfind('.');
  // A dot before the last slash belongs to a directory: "/etc/sip.d/config" has no extension
  // although it contains a dot.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return false;
  const std::string ext = Lower(path.substr(dot + 1));
  return ext == "yml" || ext == "yaml";
}

}  // namespace

// Wraps the process environment in the function type that NewConfig takes, so a caller can pass
// another lookup in its place. The value is copied into a string at once, because the buffer
// behind getenv can change when the environment is modified.
Environment ProcessEnvironment() {
  return [](const std::string& name) -> std::optional<std::string> {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
}

// Gives a new random identifier on each call. NewConfig calls it once per load, so a node's ID
// does not carry over from one load to the next.
std::string NewServiceNodeID() { return sipstack::util::NewUUIDv4(); }

common::Result<std::shared_ptr<const Config>> NewConfig(std::string_view path) {
  // The temporary lookup lives until this call returns. That is long enough, as the Source that
  // refers to it is local to the call and the Config does not keep it.
  return NewConfig(path, ProcessEnvironment());
}

common::Result<std::shared_ptr<const Config>> NewConfig(std::string_view path, const Environment& env) {
  if (path.empty()) return common::Fail("\"-config\" is a mandatory parameter");
  auto config = std::make_shared<Config>();
  config->ServiceNodeID = NewServiceNodeID();

  // Before the service logger exists (its level is not read yet): a line of the same form,
  // at info level, on standard output.
  if (auto startup = logger::NewLogger({}); startup) startup->Infof("using config file: %s", path);

  const std::string file(path);
  const auto read_error = [&](std::string_view why) {
    return common::Fail("conf [" + file + "] read err: " + std::string(why));
  };
  // Tested before the file is opened, so a wrong extension is reported even when the file does not
  // exist.
  if (!HasYamlExtension(path)) return read_error("unsupported config type: the file name must end in .yml or .yaml");
  auto root = ReadYamlFile(file);
  if (!root) return read_error(root.error().Text());
  // An empty file gives a null root and is let through. DecodeAll then names the missing sections
  // and keys, which says more than a complaint about the file's shape.
  if (root->kind != Node::Kind::kMap && root->kind != Node::Kind::kNull) {
    return read_error("the top level of the file is not a mapping");
  }

  // Refers to the tree and to `env` without copying them, and both stay in place until the
  // function returns.
  const Source source(*root, env);
  Problems problems = DecodeAll(source, *config);
  // A half-filled Config is dropped here, so a caller gets either a complete one or an error.
  if (!problems.empty()) return common::Fail("unable to unmarshall the config " + problems.Text());

  // This default is another setting's value, so it cannot stand in Defaults. It is filled in after
  // decoding, when HostInternalAddr is final whether it came from the file or a variable.
  if (config->HTTP.SwaggerHost.empty()) config->HTTP.SwaggerHost = config->SIP.HostInternalAddr;
  config->UnknownKeys = UnknownKeys(*root);
  // Handed out as const: the object is complete at this point, and the holders share it for
  // reading without a lock.
  return std::shared_ptr<const Config>(std::move(config));
}

}  // namespace config
