/*
 * Settles which side acts as floor control server for a local and a remote BFCP media line, and
 * writes the result into the local line. CompareApplication admits only UDP/BFCP and passes on to
 * bfcpParamsNegotiate, which reads both floorctrl texts into roles, lets Decide choose an outcome
 * and edits the local line through setBfcpAttribute. A server keeps its own ids, while a client
 * takes over the remote's. NewBfcpCredentials then joins the agreed ids with the remote's address
 * and port. The local line can be changed even when the negotiation ends in an error.
 */
#include "internal/medianegotiator/bfcp.h"

#include <fmt/format.h>

#include "internal/medianegotiator/text.h"
#include "pkg/flatsdp/helpers.h"
#include "pkg/flatsdp/text.h"

namespace medianegotiator {
namespace {

// A repeated attribute counts only once, by its first occurrence. The pointer refers into
// media.Attributes, so adding or erasing attributes can invalidate it.
const flatsdp::Attr* FirstAttr(const flatsdp::Media& media, std::string_view name) {
  for (const auto& attr : media.Attributes) {
    if (attr.Name == name) return &attr;
  }
  return nullptr;
}

flatsdp::Attr* FirstAttr(flatsdp::Media& media, std::string_view name) {
  for (auto& attr : media.Attributes) {
    if (attr.Name == name) return &attr;
  }
  return nullptr;
}

// Text that does not parse becomes 0, the same value as a missing id, which DefaultIdsToOne later
// turns into 1.
int IntValue(std::string_view text) { return static_cast<int>(ParseInt(text, INT32_MIN, INT32_MAX).value_or(0)); }

enum class Role { kClient, kServer, kBoth, kOther };

// Compares the whole text, case and spacing included, so "C-S" gives kOther and ends as an error
// in Decide.
Role ReadRole(std::string_view text) {
  if (text == "c-only") return Role::kClient;
  if (text == "s-only") return Role::kServer;
  if (text == "c-s" || text == "c-only s-only" || text == "s-only c-only") return Role::kBoth;
  return Role::kOther;
}

enum class Outcome { kServer, kClient, kNone, kError };

// Rows: the remote's role; columns: ours (RFC 8856 section 5: the answerer picks one role
// compatible with the offer; both sides in the same single role leave no server).
Outcome Decide(Role remote, Role local) {
  if (remote == Role::kOther || local == Role::kOther) return Outcome::kError;
  switch (remote) {
    case Role::kClient: return local == Role::kClient ? Outcome::kNone : Outcome::kServer;
    case Role::kServer: return local == Role::kServer ? Outcome::kNone : Outcome::kClient;
    // A remote that offers both roles leaves the choice to us: c-s against c-s makes us the
    // server, and only a client-only local side becomes the client.
    case Role::kBoth: return local == Role::kClient ? Outcome::kClient : Outcome::kServer;
    case Role::kOther: break;
  }
  return Outcome::kError;
}

// Works on parsed values only; the attributes of the media line stay as they are.
void DefaultIdsToOne(Bfcp& bfcp) {
  for (int* id : {&bfcp.ConfID, &bfcp.UserID, &bfcp.FloorID, &bfcp.Mstrm}) {
    if (*id == 0) *id = 1;
  }
}

}  // namespace

std::string String(const std::optional<Bfcp>& bfcp) {
  if (!bfcp) return "BFCP is nil";
  return fmt::format("BFCP credentials: version {}, floorctrl {}, floorid {}, confid {}, mstrm {}, userid {}",
                     bfcp->BfcpVer, bfcp->FloorCtrl, bfcp->FloorID, bfcp->ConfID, bfcp->Mstrm, bfcp->UserID);
}

std::pair<int, int> bfcpFloorMstrmConvert(std::string_view floorid) {
  auto parts = flatsdp::Split(floorid, ' ');
  // Reading parts[0] unchecked relies on Split returning at least one piece, even for empty text.
  int floor = IntValue(parts[0]);
  int stream = 0;
  if (parts.size() >= 2) {
    auto pieces = flatsdp::Split(parts[1], ':');
    if (pieces.size() >= 2 && (pieces[0] == "mstrm" || pieces[0] == "m-stream")) stream = IntValue(pieces[1]);
  }
  return {floor, stream};
}

Bfcp parseBfcpParams(const flatsdp::Media& media) {
  Bfcp bfcp;
  if (const auto* a = FirstAttr(media, "bfcpver")) bfcp.BfcpVer = a->Value;
  if (const auto* a = FirstAttr(media, "floorctrl")) bfcp.FloorCtrl = a->Value;
  if (const auto* a = FirstAttr(media, "confid")) bfcp.ConfID = IntValue(a->Value);
  if (const auto* a = FirstAttr(media, "userid")) bfcp.UserID = IntValue(a->Value);
  if (const auto* a = FirstAttr(media, "floorid")) std::tie(bfcp.FloorID, bfcp.Mstrm) = bfcpFloorMstrmConvert(a->Value);
  return bfcp;
}

// The stream label has no attribute of its own but is the second half of floorid, so "mstrm" is
// looked up and stored there. Unknown names are ignored.
void setBfcpAttribute(flatsdp::Media& media, std::string_view name, std::string_view value) {
  bool known = name == "mstrm" || name == "floorid" || name == "confid" || name == "userid" || name == "bfcpver" ||
               name == "floorctrl";
  if (!known) return;
  flatsdp::Attr* attr = FirstAttr(media, name == "mstrm" ? std::string_view("floorid") : name);
  if (attr == nullptr) {
    if (name == "mstrm") {
      // Floor 0 holds the place until floorid is set; a later "2" turns "0 mstrm:4" into "2
      // mstrm:4".
      media.Attributes.push_back({"floorid", fmt::format("0 mstrm:{}", value)});
    } else {
      media.Attributes.push_back({std::string(name), std::string(value)});
    }
    return;
  }
  // Both halves are read before the value is overwritten so that the half not being set survives:
  // floorid 3 on "1 mstrm:2" gives "3 mstrm:2".
  auto [floor, stream] = bfcpFloorMstrmConvert(attr->Value);
  if (name == "mstrm") {
    attr->Value = fmt::format("{} mstrm:{}", floor, value);
  } else if (name == "floorid") {
    attr->Value = fmt::format("{} mstrm:{}", value, stream);
  } else {
    attr->Value = std::string(value);
  }
}

common::Result<std::optional<Bfcp>> bfcpParamsNegotiate(flatsdp::Media& local, const flatsdp::Media& remote) {
  // RFC 4583: an offer without floorctrl means the offerer is a client only.
  const auto* remote_attr = FirstAttr(remote, "floorctrl");
  std::string remote_role = remote_attr != nullptr ? remote_attr->Value : "c-only";
  std::string local_role;
  if (const auto* a = FirstAttr(local, "floorctrl")) {
    local_role = a->Value;
  } else {
    // Must happen before local is parsed below, so that local_values and the answer line carry the
    // same role.
    setBfcpAttribute(local, "floorctrl", "s-only");
    local_role = "s-only";
  }
  Bfcp local_values = parseBfcpParams(local);
  Bfcp remote_values = parseBfcpParams(remote);
  DefaultIdsToOne(local_values);
  DefaultIdsToOne(remote_values);

  switch (Decide(ReadRole(remote_role), ReadRole(local_role))) {
    case Outcome::kServer: {
      setBfcpAttribute(local, "floorctrl", "s-only");
      local_values.FloorCtrl = "s-only";
      return local_values;
    }
    case Outcome::kClient: {
      setBfcpAttribute(local, "floorctrl", "c-only");
      setBfcpAttribute(local, "confid", fmt::format("{}", remote_values.ConfID));
      setBfcpAttribute(local, "userid", fmt::format("{}", remote_values.UserID));
      setBfcpAttribute(local, "floorid", fmt::format("{}", remote_values.FloorID));
      setBfcpAttribute(local, "mstrm", fmt::format("{}", remote_values.Mstrm));
      // Parsing the rewritten line again returns the remote's ids together with our own bfcpver,
      // which is never copied from the remote.
      return parseBfcpParams(local);
    }
    case Outcome::kNone: return std::nullopt;
    case Outcome::kError: break;
  }
  return common::Fail("error negotiating bfcp: wrong parameters");
}

common::Result<std::optional<Bfcp>> CompareApplication(flatsdp::Media& local, const flatsdp::Media& remote) {
  if (local.Proto == "UDP/BFCP") return bfcpParamsNegotiate(local, remote);
  return common::Fail("not supported application");
}

// Only the first BFCP line of the remote session counts. Without one, the result keeps its
// defaults, and the ids in bfcp are not copied either.
BfcpCredentials NewBfcpCredentials(const flatsdp::Session& remote, const Bfcp& bfcp) {
  BfcpCredentials credentials;
  for (const auto& media : remote.Media) {
    if (!flatsdp::IsBfcpMedia(media)) continue;
    credentials.IP = flatsdp::MediaAddress(remote, media);
    credentials.Port = media.Port;
    credentials.ConfID = bfcp.ConfID;
    credentials.UserID = bfcp.UserID;
    credentials.FloorID = bfcp.FloorID;
    credentials.Mstrm = bfcp.Mstrm;
    break;
  }
  return credentials;
}

}  // namespace medianegotiator
