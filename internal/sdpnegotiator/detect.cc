// Which trunk an incoming INVITE belongs to, by the address it came from.

#include <re2/re2.h>

#include <fmt/format.h>

#include "internal/medianegotiator/text.h"
#include "internal/sdpnegotiator/service.h"
#include "pkg/ipfilter/ip_filter.h"

namespace sdpnegotiator {
namespace {

// The same ID names both the default trunk and the default call profile.
constexpr std::string_view kDefaultID = "00000000-0000-0000-0000-000000000000";
constexpr std::string_view kRouteHeader = "X-Kamu-External-Route";

sipstack::sip::ViaHop Hop(std::string transport, std::string host, sipstack::sip::Port port) {
  sipstack::sip::ViaHop hop;
  hop.protocol_name = "SIP";
  hop.protocol_version = "2.0";
  hop.transport = std::move(transport);
  hop.host = std::move(host);
  hop.port = port;
  return hop;
}

const RE2& RouteRegexp() {
  // The host group is greedy and takes everything up to the last colon, so
  // "[2001:db8::1]:5061/TCP" keeps its IPv6 colons. Five digits can still exceed 65535, so the
  // caller checks the range. Being static, the pattern is compiled once.
  static const RE2 re(R"((?i)^(.+):(\d{1,5})/(tcp|udp)$)");
  return re;
}

}  // namespace

// Gives the hop as the receiver saw it: received replaces the host and rport the port, each on its
// own. Without them the sent-by values stay.
sipstack::sip::ViaHop RealSource(const sipstack::sip::ViaHop& hop) {
  sipstack::sip::ViaHop source = hop;
  if (!hop.params) return source;
  if (auto received = hop.params->Text("received"); !received.empty()) {
    source.host = std::move(received);
  }
  // Two levels of absence: the parameter may be missing, or present without a value as in
  // ";rport". Both keep the sent-by port, as does a number outside 1 to 65535.
  if (auto rport = hop.params->Get("rport"); rport && *rport) {
    if (auto port = medianegotiator::ParseInt(**rport, 1, 65535)) source.port = static_cast<sipstack::sip::Port>(*port);
  }
  return source;
}

sipstack::sip::ViaHop getViaOverProxy(const sipstack::sip::Request& request) {
  auto headers = request.GetHeaders(kRouteHeader);
  if (!headers.empty() && headers.front()) {
    std::string value = headers.front()->Value();
    std::string host, port_text, transport;
    if (RE2::FullMatch(value, RouteRegexp(), &host, &port_text, &transport)) {
      if (auto port = medianegotiator::ParseInt(port_text, 1, 65535)) {
        return Hop(medianegotiator::Upper(transport), host, static_cast<sipstack::sip::Port>(*port));
      }
    }
  }
  return Hop("TCP", "0.0.0.0", 5060);
}

Service::Service(database::DBService& db, logger::Logger log, Options options)
    : db_(db),
      log_(std::move(log)),
      station_ip_(ipfilter::GetIPByRegex(options.SipStationAddress)),
      now_(options.Now ? std::move(options.Now) : Clock(SystemMillis)) {}

std::unique_ptr<SDPNegotiator> NewSDPNegotiator(database::DBService& db, logger::Logger log, Options options) {
  return std::make_unique<Service>(db, std::move(log), std::move(options));
}

common::Result<Detection> Service::DetectTrunkAndCallProfile(const sipstack::sip::Request& request, bool proxy_mode) {
  auto trunks = db_.GetListOfTrunks();
  if (trunks.empty()) return common::Fail(fmt::format("no trunks in db: {}", "the trunks list is empty"));

  auto via = request.ViaHop();
  if (!via) return common::Fail("no Via found in sip request");
  sipstack::sip::ViaHop source = RealSource(*via);
  if (proxy_mode) {
    // Anyone can write the route header; only the station's own requests are believed.
    bool from_station = !station_ip_.empty() && source.host == station_ip_;
    source = from_station ? getViaOverProxy(request) : Hop("TCP", "0.0.0.0", 5060);
  }

  database::datatypes::Route route;
  // A host name yields an empty address, so "pbx.example" matches no route that has one.
  route.Address = ipfilter::GetIPByRegex(source.host);
  route.Port = source.port.value_or(5060);
  route.Transport = source.transport;

  // Trunks are tried in list order and the first matching route wins, so a trunk that ignores port
  // or transport can hide a stricter one listed later.
  for (const auto& trunk : trunks) {
    for (const auto& r : trunk.Routes) {
      if (r.Address != route.Address) continue;
      if (!trunk.IgnoreIncomingPort && r.Port != route.Port) continue;
      if (!trunk.IgnoreIncomingTransport && !medianegotiator::EqualFold(r.Transport, route.Transport)) continue;
      auto profile = db_.GetCallProfileByID(trunk.CallProfileID);
      // A matched trunk whose profile is gone still takes the call, with the default profile.
      if (!profile) profile = db_.GetCallProfileByID(kDefaultID);
      if (!profile) return common::Fail("no trunk`s and default call profile found in db");
      return Detection{trunk, route, *profile};
    }
  }

  // Nothing matched. Here a missing profile is an error, as there is no further fallback.
  auto trunk = db_.GetTrunkByID(kDefaultID);
  if (!trunk) return common::Fail("no default trunk found in db");
  auto profile = db_.GetCallProfileByID(trunk->CallProfileID);
  if (!profile) return common::Fail("no default call profile found in db");
  return Detection{*trunk, route, *profile};
}

}  // namespace sdpnegotiator
