#pragma once
// BFCP in SDP (RFC 4583, RFC 8856): pairing the template's floor-control line with the
// remote's, deciding which side is the floor control server, and the values the BFCP floor
// control manager starts with.

#include <optional>
#include <string>
#include <string_view>

#include "pkg/common/error.h"
#include "pkg/flatsdp/session.h"

namespace medianegotiator {

struct Bfcp {
  std::string BfcpVer;
  std::string FloorCtrl;  // this side's role after negotiation: "c-only" or "s-only"
  int ConfID = 0;
  int UserID = 0;
  int FloorID = 0;
  int Mstrm = 0;  // the label of the stream the floor controls
  bool operator==(const Bfcp&) const = default;
};

std::string String(const std::optional<Bfcp>& bfcp);

using ProtoType = std::string;

// The agreed values, nullopt when the two roles leave no floor control server (no BFCP), or
// an error. `local` is the caller's working copy of the template line and becomes the
// answer line: its floorctrl, confid, userid and floorid are rewritten in place.
using appParamsNegotiate = common::Result<std::optional<Bfcp>> (*)(flatsdp::Media& local,
                                                                   const flatsdp::Media& remote);

common::Result<std::optional<Bfcp>> CompareApplication(flatsdp::Media& local, const flatsdp::Media& remote);
common::Result<std::optional<Bfcp>> bfcpParamsNegotiate(flatsdp::Media& local, const flatsdp::Media& remote);

Bfcp parseBfcpParams(const flatsdp::Media& media);
void setBfcpAttribute(flatsdp::Media& media, std::string_view name, std::string_view value);
// "1 mstrm:2" to (1, 2); RFC 4583's older "m-stream" is read too.
std::pair<int, int> bfcpFloorMstrmConvert(std::string_view floorid);

// Where the remote BFCP end is.
struct BfcpCredentials {
  std::string IP;
  int Port = 0;
  int UserID = 0;
  int ConfID = 0;
  int FloorID = 0;
  int Mstrm = 0;
  bool operator==(const BfcpCredentials&) const = default;
};

BfcpCredentials NewBfcpCredentials(const flatsdp::Session& remote, const Bfcp& bfcp);

}  // namespace medianegotiator
