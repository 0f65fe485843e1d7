// Trunks and their routes. Create and update check the named call profile while holding the
// trunks lock; the lock order is always trunks, then call profiles.

#include <arpa/inet.h>

#include "internal/services/database/localstorage/service_helpers.h"
#include "pkg/common/text/text.h"

namespace database::localstorage {

using namespace datatypes;

namespace {

using common::text::Lower;

// Compares ranges by hand, so the answer is ASCII only and does not depend on the locale.
bool IsAlnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// host = hostname / IPv4address / IPv6reference (RFC 3261 section 25.1). A route's address
// goes into the Request-URI and the headers of the requests sent to it, so nothing else may
// pass: no blank, no line end, no user part or port of its own.
bool IsSipHost(std::string_view host) {
  if (host.empty()) return false;
  if (host.front() == '[') {
    // The shortest bracketed address is "[::]", four characters.
    if (host.size() < 4 || host.back() != ']') return false;
    const std::string_view inner = host.substr(1, host.size() - 2);
    in6_addr ignored{};
    return inet_pton(AF_INET6, std::string(inner).c_str(), &ignored) == 1;
  }
  // Only one final dot is taken off: "example.org." passes as "example.org", while "." leaves an
  // empty host, whose empty label is refused below.
  if (host.back() == '.') host.remove_suffix(1);  // a fully qualified name
  bool all_digits_and_dots = true;
  std::string_view last_label;
  // Takes one label per round. Each must be non-empty and begin and end with a letter or digit, so
  // "a..b" and "-a.b" fail. The flag and last_label gathered here decide below between an IPv4
  // address and a name.
  for (std::string_view rest = host;;) {
    const auto dot = rest.find('.');
    const std::string_view label = rest.substr(0, dot);
    if (label.empty() || !IsAlnum(label.front()) || !IsAlnum(label.back())) return false;
    for (const char c : label) {
      if (!IsAlnum(c) && c != '-') return false;
      if (c < '0' || c > '9') all_digits_and_dots = false;
    }
    last_label = label;
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  in_addr ignored{};
  if (all_digits_and_dots) return inet_pton(AF_INET, std::string(host).c_str(), &ignored) == 1;
  // toplabel = ALPHA / ALPHA *( alphanum / "-" ) alphanum
  return (last_label.front() < '0' || last_label.front() > '9');
}

// Gives each well-formed route a new identifier and its transport in upper case.
common::Result<std::vector<Route>> CheckRoutes(std::vector<Route> routes) {
  for (auto& route : routes) {
    const std::string transport = Lower(route.Transport);
    if (!IsSipHost(route.Address) || route.Port < 1 || route.Port > 65535 || (transport != "tcp" && transport != "udp")) {
      return Invalid("wrong route format");
    }
    route.ID = NewID();
    route.Transport = transport == "tcp" ? "TCP" : "UDP";
  }
  return routes;
}

}  // namespace

// Returns a copy made under the lock, so the caller can read it while other threads change the
// trunks. It includes the route states set by UpdateTrunkAddrStatusByID.
std::vector<Trunk> Service::GetListOfTrunks() {
  std::lock_guard lock(trunks_.mu);
  return trunks_.data.Trunks;
}

common::Result<Trunk> Service::GetTrunkByID(std::string_view id) {
  std::lock_guard lock(trunks_.mu);
  if (const Trunk* trunk = FindIf(trunks_.data.Trunks, ByID(id))) return *trunk;
  return NotFound(fmt::format("trunk id {} not found", id));
}

common::Result<Trunk> Service::GetTrunkByName(std::string_view name) {
  std::lock_guard lock(trunks_.mu);
  if (const Trunk* trunk = FindIf(trunks_.data.Trunks, ByName(name))) return *trunk;
  return NotFound(fmt::format("trunk name {} not found", name));
}

// Checks everything before building the new table, so a refused trunk leaves both the table and
// the file alone. The trunk returned carries the new trunk and route identifiers, which the caller
// could not know before.
common::Result<Trunk> Service::CreateTrunk(Trunk trunk) {
  std::lock_guard lock(trunks_.mu);
  if (auto refused = Refusal(trunks_)) return std::unexpected(*refused);
  if (FindIf(trunks_.data.Trunks, ByName(trunk.Name))) return Invalid(fmt::format("trunk {} already exists", trunk.Name));
  if (trunk.Name.empty()) return Invalid("empty trunk name");
  if (trunk.CallProfileID.empty()) return Invalid("empty call profile ID");
  if (trunk.Routes.empty()) return Invalid("empty routes list");
  if (!GetCallProfileByID(trunk.CallProfileID)) return Invalid("wrong call profile ID");
  auto routes = CheckRoutes(std::move(trunk.Routes));
  if (!routes) return std::unexpected(routes.error());
  trunk.Routes = std::move(*routes);
  trunk.ID = NewID();
  // The trunk is added to a copy, and only Commit gets to see it; nothing here touches
  // trunks_.data directly.
  TrunksStorage next = trunks_.data;
  next.Trunks.push_back(trunk);
  if (auto written = Commit(trunks_, std::move(next)); !written) return std::unexpected(written.error());
  return trunk;
}

// A partial update: an empty name, call profile ID or route list keeps the stored value.
common::Result<Trunk> Service::UpdateTrunkByID(std::string_view id, Trunk trunk) {
  std::lock_guard lock(trunks_.mu);
  if (auto refused = Refusal(trunks_)) return std::unexpected(*refused);
  if (id == kDefaultID) return Invalid("can not change default trunk");
  TrunksStorage next = trunks_.data;
  // Points into next, not into the live table, so it is valid only until next is moved into
  // Commit.
  Trunk* stored = FindIf(next.Trunks, ByID(id));
  if (stored == nullptr) return NotFound(fmt::format("trunk id {} not found", id));
  // A trunk sent back with its own name is not a duplicate; without the comparison, the lookup
  // would find the trunk itself and refuse the update.
  if (!trunk.Name.empty() && trunk.Name != stored->Name && FindIf(next.Trunks, ByName(trunk.Name))) {
    return Invalid(fmt::format("trunk {} already exists", trunk.Name));
  }
  if (!trunk.CallProfileID.empty() && !GetCallProfileByID(trunk.CallProfileID)) {
    return Invalid("wrong call profile ID");
  }
  auto routes = CheckRoutes(std::move(trunk.Routes));
  if (!routes) return std::unexpected(routes.error());
  if (!trunk.Name.empty()) stored->Name = trunk.Name;
  if (!trunk.CallProfileID.empty()) stored->CallProfileID = trunk.CallProfileID;
  // These three have no "not given" value, so they are overwritten each time: a caller that leaves
  // them out resets them.
  stored->CliNumber = trunk.CliNumber;
  stored->IgnoreIncomingPort = trunk.IgnoreIncomingPort;
  stored->IgnoreIncomingTransport = trunk.IgnoreIncomingTransport;
  // The new list replaces the old one whole, with new identifiers. A status report that still uses
  // an old route identifier then gets "address not found".
  if (!routes->empty()) stored->Routes = std::move(*routes);
  // Copied before the commit, because stored points into next, which is moved away there.
  Trunk updated = *stored;
  if (auto written = Commit(trunks_, std::move(next)); !written) return std::unexpected(written.error());
  return updated;
}

common::Result<void> Service::UpdateTrunkAddrStatusByID(std::string_view trunk_id, std::string_view route_id,
                                                        std::string_view status) {
  // The health check runs every few seconds: the status lives in memory and reaches the
  // file with the next rewrite.
  std::lock_guard lock(trunks_.mu);
  // Changes the live table in place, without Refusal or Commit. Create, update and delete start
  // from a copy of this table, which is how the status gets into their rewrite.
  Trunk* trunk = FindIf(trunks_.data.Trunks, ByID(trunk_id));
  if (trunk == nullptr) return NotFound(fmt::format("trunk id {}, addr id {}: trunk not found", trunk_id, route_id));
  Route* route = FindIf(trunk->Routes, ByID(route_id));
  if (route == nullptr) {
    return NotFound(fmt::format("trunk id {}, addr id {}: address not found", trunk_id, route_id));
  }
  route->Status = status;
  return {};
}

common::Result<void> Service::DeleteTrunkByID(std::string_view id) {
  std::lock_guard lock(trunks_.mu);
  if (auto refused = Refusal(trunks_)) return std::unexpected(*refused);
  if (id == kDefaultID) return Invalid("can not delete default trunk");
  TrunksStorage next = trunks_.data;
  // Nothing erased means an unknown identifier, and the file is then not rewritten.
  if (std::erase_if(next.Trunks, ByID(id)) == 0) return NotFound(fmt::format("trunk id {} not found", id));
  return Commit(trunks_, std::move(next));
}

}  // namespace database::localstorage
