#pragma once
// The three side tables beside the main configuration: payload formats, tenants and
// organizations. They are loaded once at start, payloads first, and then only read; every
// format of their SDP templates is taken from the payload table when they load, so a
// template names a payload type and the table decides its rtpmap, rtcp-fb and fmtp lines.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "pkg/common/error.h"
#include "pkg/flatsdp/session.h"

namespace config {

// Payload type to its format, from "payloads.yml".
using Payloads = std::map<uint8_t, flatsdp::Format>;

struct SipEndpoint {
  std::string Name;
  std::string Model;
  std::string SipUri;
  bool NsEnabled = false;
  bool DualVideo = false;
  flatsdp::Session Sdp;  // the endpoint's template

  // A copy of the template, free to change.
  flatsdp::Session Session() const { return flatsdp::CloneSdp(Sdp); }
  // The template as SDP text; fails where the writer does (no origin address, say).
  common::Result<std::string> SessionString() const;
  void SetSession(flatsdp::Session session) { Sdp = std::move(session); }
};

struct Tenant {
  std::string Name;
  std::string Domain;
  std::vector<boost::asio::ip::address> IpAddresses;
  std::vector<SipEndpoint> SipEndpoints;

  // The first endpoint named exactly "default", or null.
  const SipEndpoint* GetDefaultSipEndpoint() const;
};

struct Tenants {
  std::vector<Tenant> Tenants;

  // The first tenant named exactly "default", or null: names are values and keep their case.
  const Tenant* GetDefaultTenant() const;
};

struct Group {
  std::string Transport;  // "TCP" when the file leaves it empty
  std::map<std::string, std::string> AudioIVR;
  std::vector<std::string> OutgoingTrunks;
  std::string PhoneNumber;
  flatsdp::Session SdpTemplate;

  flatsdp::Session GetSdp() const { return flatsdp::CloneSdp(SdpTemplate); }
};

// Group name to group. Organization ids and group names are lowered on reading, so only a
// lower-case lookup finds them.
using Organization = std::map<std::string, Group>;
using Organizations = std::map<std::string, Organization>;

// Each reads "<table>.yml" from `folder` (the current folder when empty). A failure stops
// the load at once; no partial table is given back.
common::Result<Payloads> InitPayloads(const std::string& folder);
common::Result<Tenants> InitTenants(const Payloads& payloads, const std::string& folder);
common::Result<Organizations> InitOrganizations(const Payloads& payloads, const std::string& folder);

}  // namespace config
