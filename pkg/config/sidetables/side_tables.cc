/*
 * Turns payloads.yml, tenants.yml and organizations.yml into the structs the program reads. The
 * Init functions share their first stages: ReadTable gives a node tree with lowered keys, a Decode
 * function walks it, and a failure in either is wrapped with the stage it came from. The tenant
 * and organization loads then pass their templates through ResolveFormats, which needs the payload
 * table, so InitPayloads has to run before them. An absent SDP template isn't refused while
 * decoding: its names go into a Missing list, and the Init function turns the first of them into
 * the error.
 */
#include "pkg/config/sidetables/side_tables.h"

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <filesystem>

#include "pkg/config/sidetables/sdp_yaml.h"
#include "pkg/config/yaml_reader.h"
#include "pkg/flatsdp/writer.h"

namespace config {
namespace {

using common::Result;
namespace weak = yamlweak;

// Given back as it is, without a Wrapped context, by both the tenant and the organization load;
// the tests compare this exact wording.
constexpr char kMissingPayload[] = "such payload don't exists in list payload.yml";

// Reads and parses one table file; keys come back lowered. The file is read as the main
// configuration file is, and a YAML syntax error counts as a failure to read, as it does there.
Result<YAML::Node> ReadTable(const std::string& folder, const std::string& table) {
  // An empty folder becomes ".", so table "tenants" gives "./tenants.yml".
  const std::filesystem::path path = std::filesystem::path(folder.empty() ? "." : folder) / (table + ".yml");
  return ReadYaml(path.string(), YamlRules{.lower_keys = true});
}

// Returns the bare unexpected rather than a Result, so one helper serves the loaders whatever
// their value type is.
std::unexpected<common::Error> Wrapped(const std::string& context, const common::Error& cause) {
  return common::Fail(fmt::format("{}: {}", context, cause.Text()));
}

// Lists a mapping's pairs in the order the node gives them, so callers can loop with plain string
// keys. `path` is used in the error text alone.
Result<std::vector<std::pair<std::string, YAML::Node>>> Entries(const YAML::Node& node, const std::string& path) {
  std::vector<std::pair<std::string, YAML::Node>> out;
  // Has to come before the IsMap test: an empty node isn't a mapping, yet it means "no entries"
  // here and not a mistake.
  if (weak::IsEmpty(node)) return out;
  if (!node.IsMap()) return common::Fail(fmt::format("'{}' expected a mapping", path));
  for (const auto& kv : node) out.emplace_back(kv.first.Scalar(), kv.second);
  return out;
}

// Puts the payload table's format in place of every template format. Only the payload type
// of a template format counts.
Result<void> ResolveFormats(const Payloads& payloads, flatsdp::Session& session) {
  // Works in place and stops at the first unknown payload type, so a failure leaves the session
  // partly resolved. Both callers then drop the whole table.
  for (auto& media : session.Media) {
    for (auto& format : media.Format) {
      auto it = payloads.find(format.Payload);
      if (it == payloads.end()) return common::Fail(kMissingPayload);
      // Replaces the entire format, not just its gaps: a template that calls payload 8 by a wrong
      // name ends up with the table's name for 8.
      format = flatsdp::CloneFormat(it->second);
    }
  }
  return {};
}

// Builds the table keyed by payload type. An empty document gives an empty table, and a template
// that names a format then fails in ResolveFormats.
Result<Payloads> DecodePayloads(const YAML::Node& doc) {
  auto entries = Entries(doc, "payloads");
  if (!entries) return std::unexpected(entries.error());
  Payloads payloads;
  for (const auto& [key, record] : *entries) {
    // The key arrives as text, so it is put back into a node to be read by the same number rules
    // as a value. The range is what makes the uint8_t cast below lossless: 255 passes, 256 is
    // refused.
    auto number = weak::Int(YAML::Node(key), fmt::format("payloads[{}]", key), 0, 255);
    if (!number) return std::unexpected(number.error());
    std::string path = fmt::format("payloads[{}]", *number);
    auto format = DecodeFormat(record, path);
    if (!format) return std::unexpected(format.error());
    // The key is the payload type; a record that says otherwise is a typing slip that would
    // put one codec's lines under another codec's number.
    if (!weak::IsEmpty(weak::Field(record, "payload")) && format->Payload != *number) {
      // A record under key 8 that says payload 9 ends here; one under key 9 with no payload field
      // passes, and the key supplies the number.
      return common::Fail(fmt::format("'{}' gives payload {}, not its key {}", path, format->Payload, *number));
    }
    // Needed for records without a payload field, and harmless for the rest, whose number was just
    // found equal to the key.
    format->Payload = static_cast<uint8_t>(*number);
    // Should two keys decode to the same number, the later record replaces the earlier one.
    payloads[format->Payload] = std::move(*format);
  }
  return payloads;
}

// `has_sdp` tells an absent template from a decoded one, which the default-constructed Sdp in the
// result can't show.
Result<SipEndpoint> DecodeEndpoint(const YAML::Node& node, const std::string& path, bool& has_sdp) {
  if (!node.IsMap()) return common::Fail(fmt::format("'{}' expected a mapping", path));
  weak::Record r(node, path);
  SipEndpoint e;
  r.Text("Name", e.Name);
  r.Text("Model", e.Model);
  r.Text("SipUri", e.SipUri);
  r.Bool("NsEnabled", e.NsEnabled);
  r.Bool("DualVideo", e.DualVideo);
  YAML::Node sdp = r.Node("Sdp");
  has_sdp = !weak::IsEmpty(sdp);
  // The template is decoded only while the fields before it are good, so an earlier error isn't
  // followed by a second one from the session.
  if (has_sdp && r.Ok()) {
    auto session = DecodeSession(sdp, r.Path("Sdp"));
    if (r.Check(session)) e.Sdp = std::move(*session);
  }
  return r.Finish(std::move(e));
}

// Endpoints that came without a template, as tenant and endpoint names.
using Missing = std::vector<std::pair<std::string, std::string>>;

// Decodes one tenant and adds its endpoints that lack a template to `without_sdp`. The list is
// shared by all tenants of the document, so entries are appended and never cleared here.
Result<Tenant> DecodeTenant(const YAML::Node& node, const std::string& path, Missing& without_sdp) {
  if (!node.IsMap()) return common::Fail(fmt::format("'{}' expected a mapping", path));
  weak::Record r(node, path);
  Tenant t;
  std::vector<std::string> ips;
  r.Text("Name", t.Name);
  r.Text("Domain", t.Domain);
  r.Texts("IpAddresses", ips);
  for (const auto& text : ips) {
    // The error_code overload reports a bad address as a value; the one without it throws.
    boost::system::error_code ec;
    auto address = boost::asio::ip::make_address(text, ec);
    if (ec) return common::Fail(fmt::format("failed parsing ip {}", text));
    t.IpAddresses.push_back(address);
  }
  // The callback takes t.Name by reference for the Missing list, so "Name" has to be read before
  // this list is walked.
  r.List("SipEndpoints", t.SipEndpoints, [&](const YAML::Node& item, const std::string& item_path) {
    bool has_sdp = false;
    auto endpoint = DecodeEndpoint(item, item_path, has_sdp);
    // An endpoint that failed to decode isn't noted, since its own error is the one to report.
    if (endpoint && !has_sdp) without_sdp.emplace_back(t.Name, endpoint->Name);
    return endpoint;
  });
  return r.Finish(std::move(t));
}

// An empty document passes the mapping check; any other document that isn't a mapping is refused
// before Record sees it.
Result<Tenants> DecodeTenants(const YAML::Node& doc, Missing& without_sdp) {
  if (!weak::IsEmpty(doc) && !doc.IsMap()) return common::Fail("'tenants' expected a mapping");
  weak::Record r(doc, "");
  Tenants tenants;
  r.List("Tenants", tenants.Tenants, [&](const YAML::Node& item, const std::string& path) {
    return DecodeTenant(item, path, without_sdp);
  });
  return r.Finish(std::move(tenants));
}

// Works as DecodeEndpoint does: `has_template` reports whether the file gave a template, and the
// caller decides what its absence means.
Result<Group> DecodeGroup(const YAML::Node& node, const std::string& path, bool& has_template) {
  if (!node.IsMap()) return common::Fail(fmt::format("'{}' expected a mapping", path));
  weak::Record r(node, path);
  Group g;
  r.Text("Transport", g.Transport);
  r.Texts("OutgoingTrunks", g.OutgoingTrunks);
  r.Text("PhoneNumber", g.PhoneNumber);
  auto ivr = Entries(r.Node("AudioIVR"), r.Path("AudioIVR"));
  if (r.Check(ivr)) {
    for (const auto& [key, value] : *ivr) {
      auto text = weak::Text(value, fmt::format("{}.{}", r.Path("AudioIVR"), key));
      // Leaves the loop and not the function: the failure has been handed to `r`, and Finish gives
      // the result for the whole record.
      if (!r.Check(text)) break;
      g.AudioIVR[key] = std::move(*text);
    }
  }
  YAML::Node sdp = r.Node("SdpTemplate");
  has_template = !weak::IsEmpty(sdp);
  if (has_template && r.Ok()) {
    auto session = DecodeSession(sdp, r.Path("SdpTemplate"));
    if (r.Check(session)) g.SdpTemplate = std::move(*session);
  }
  return r.Finish(std::move(g));
}

// Carries the list of gaps along with the table, because InitOrganizations looks for the default
// group before it reports a missing template.
struct DecodedOrganizations {
  Organizations organizations;
  Missing without_template;  // organization and group names
};

Result<DecodedOrganizations> DecodeOrganizations(const YAML::Node& doc) {
  auto orgs = Entries(doc, "organizations");
  if (!orgs) return std::unexpected(orgs.error());
  DecodedOrganizations out;
  for (const auto& [org_id, groups_node] : *orgs) {
    auto groups = Entries(groups_node, fmt::format("organizations.{}", org_id));
    if (!groups) return std::unexpected(groups.error());
    // Creates the entry even when the organization has no groups. An empty "default" organization
    // is therefore found later, and the error names its missing group instead.
    Organization& org = out.organizations[org_id];
    for (const auto& [group_name, group_node] : *groups) {
      bool has_template = false;
      auto group = DecodeGroup(group_node, fmt::format("organizations.{}.{}", org_id, group_name), has_template);
      if (!group) return std::unexpected(group.error());
      if (!has_template) out.without_template.emplace_back(org_id, group_name);
      org[group_name] = std::move(*group);
    }
  }
  return out;
}

}  // namespace

common::Result<std::string> SipEndpoint::SessionString() const { return flatsdp::Write(Sdp); }

// The pointer leads into SipEndpoints, so it is good only while the tenant lives and that vector
// isn't changed.
const SipEndpoint* Tenant::GetDefaultSipEndpoint() const {
  for (const auto& e : SipEndpoints) {
    if (e.Name == "default") return &e;
  }
  return nullptr;
}

// As with the endpoint lookup, the pointer leads into the vector and must not outlive it or a
// change to it.
const Tenant* Tenants::GetDefaultTenant() const {
  for (const auto& t : Tenants) {
    if (t.Name == "default") return &t;
  }
  return nullptr;
}

Result<Payloads> InitPayloads(const std::string& folder) {
  auto doc = ReadTable(folder, "payloads");
  if (!doc) return Wrapped("failed to read payloads.yml due to error", doc.error());
  auto payloads = DecodePayloads(*doc);
  if (!payloads) return Wrapped("failed to unmarshal format into formats struct", payloads.error());
  return payloads;
}

Result<Tenants> InitTenants(const Payloads& payloads, const std::string& folder) {
  auto doc = ReadTable(folder, "tenants");
  if (!doc) return Wrapped("failed to read tenants.yml do to error", doc.error());
  Missing without_sdp;
  auto tenants = DecodeTenants(*doc, without_sdp);
  if (!tenants) return Wrapped("failed to unmarshal tenants in to tenants struct", tenants.error());
  // Call control dials out with the default endpoint's template, so an endpoint without
  // one is refused here, at start, rather than at the first call.
  if (!without_sdp.empty()) {
    // Names the first gap in document order. Decoding has finished by now, so a decode error in a
    // later tenant is reported ahead of an earlier missing template.
    const auto& [tenant, endpoint] = without_sdp.front();
    return common::Fail(fmt::format("sip endpoint \"{}\" of tenant \"{}\" has no sdp", endpoint, tenant));
  }
  for (auto& tenant : tenants->Tenants) {
    for (auto& endpoint : tenant.SipEndpoints) {
      if (auto ok = ResolveFormats(payloads, endpoint.Sdp); !ok) return std::unexpected(ok.error());
    }
  }
  return tenants;
}

Result<Organizations> InitOrganizations(const Payloads& payloads, const std::string& folder) {
  auto doc = ReadTable(folder, "organizations");
  if (!doc) return Wrapped("failed to read organizations.yml do to error", doc.error());
  auto decoded = DecodeOrganizations(*doc);
  if (!decoded) return Wrapped("failed to unmarshal organizations in to organizations struct", decoded.error());
  // A reference into `decoded`, so the edits below change the decoded table itself, and the final
  // return copies it into the result.
  Organizations& orgs = decoded->organizations;
  // Keys were lowered on reading, so "Default" in the file is found here too, unlike tenant names,
  // which are values and keep their case.
  auto def = orgs.find("default");
  if (def == orgs.end()) return common::Fail("organization \"default\" not found");
  if (!def->second.contains("default")) return common::Fail("group \"default\" of organization \"default\" not found");
  // Outgoing calls of a group start from its template; a group without one could never call.
  if (!decoded->without_template.empty()) {
    const auto& [org_id, group_name] = decoded->without_template.front();
    return common::Fail(fmt::format("group \"{}\" of organization \"{}\" has no sdp template", group_name, org_id));
  }
  for (auto& [org_id, org] : orgs) {
    for (auto& [group_name, group] : org) {
      // Fills in an empty transport only; "UDP" stays as written, and no check is made of what
      // other text says.
      if (group.Transport.empty()) group.Transport = "TCP";
      if (auto ok = ResolveFormats(payloads, group.SdpTemplate); !ok) return std::unexpected(ok.error());
    }
  }
  return orgs;
}

}  // namespace config
