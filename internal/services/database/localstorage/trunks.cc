// Trunks and their routes. Create and update check the named call profile while holding the
// trunks lock; the lock order is always trunks, then call profiles.

#include "internal/services/database/localstorage/service_helpers.h"
#include "pkg/common/text/text.h"

namespace database::localstorage {

using namespace datatypes;

namespace {

using common::text::Lower;

// Gives each well-formed route a new identifier and its transport in upper case.
common::Result<std::vector<Route>> CheckRoutes(std::vector<Route> routes) {
  for (auto& route : routes) {
    const std::string transport = Lower(route.Transport);
    if (route.Address.empty() || route.Port < 1 || route.Port > 65535 || (transport != "tcp" && transport != "udp")) {
      return Invalid("wrong route format");
    }
    route.ID = NewID();
    route.Transport = transport == "tcp" ? "TCP" : "UDP";
  }
  return routes;
}

}  // namespace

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
  TrunksStorage next = trunks_.data;
  next.Trunks.push_back(trunk);
  if (auto written = Commit(trunks_, std::move(next)); !written) return std::unexpected(written.error());
  return trunk;
}

common::Result<Trunk> Service::UpdateTrunkByID(std::string_view id, Trunk trunk) {
  std::lock_guard lock(trunks_.mu);
  if (auto refused = Refusal(trunks_)) return std::unexpected(*refused);
  if (id == kDefaultID) return Invalid("can not change default trunk");
  TrunksStorage next = trunks_.data;
  Trunk* stored = FindIf(next.Trunks, ByID(id));
  if (stored == nullptr) return NotFound(fmt::format("trunk id {} not found", id));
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
  stored->CliNumber = trunk.CliNumber;
  stored->IgnoreIncomingPort = trunk.IgnoreIncomingPort;
  stored->IgnoreIncomingTransport = trunk.IgnoreIncomingTransport;
  if (!routes->empty()) stored->Routes = std::move(*routes);
  Trunk updated = *stored;
  if (auto written = Commit(trunks_, std::move(next)); !written) return std::unexpected(written.error());
  return updated;
}

common::Result<void> Service::UpdateTrunkAddrStatusByID(std::string_view trunk_id, std::string_view route_id,
                                                        std::string_view status) {
  // The health check runs every few seconds: the status lives in memory and reaches the
  // file with the next rewrite.
  std::lock_guard lock(trunks_.mu);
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
  if (std::erase_if(next.Trunks, ByID(id)) == 0) return NotFound(fmt::format("trunk id {} not found", id));
  return Commit(trunks_, std::move(next));
}

}  // namespace database::localstorage
