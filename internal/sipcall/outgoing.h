#pragma once
// Outgoing calls: the pure steps of placing them (the number to dial, the call group, the
// group's trunk entries, the request line of a SIP terminal, the From user), and what a sent
// INVITE hands to the completion that builds its call. The calls manager's HandleGrpcOutgoingCall
// and HandleRestOutgoingCall (outgoing.cc) run them.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/services/database/datatypes/records.h"
#include "internal/sipcall/calls_manager.h"
#include "pkg/common/error.h"
#include "pkg/config/sidetables/side_tables.h"
#include "pkg/flatsdp/session.h"
#include "pkg/sipstack/sip/uri.h"
#include "proto/api_client/api_client.pb.h"

namespace sipcall {

// The trunk used when a call names none.
inline constexpr std::string_view kDefaultTrunkID = "00000000-0000-0000-0000-000000000000";
inline constexpr int kDefaultSipPort = 5060;

// True when a text from outside (a phone number, a remote, a CLI number) holds a byte below
// 0x20 or DEL: such a text never reaches a SIP message.
bool HasControlCharacter(std::string_view text);

// The number dialled for a requested phone number: "+7" and ten digits become "8" and the
// ten digits, any other "+7" number "810" and the number without "+"; any other number is
// dialled as received.
std::string DialledNumber(const std::string& phone);

// The group of a phone call: the organization's group of that name, else its "default"
// group, else group "default" of organization "default"; null when none of them exists.
const config::Group* ChooseGroup(const config::Organizations& organizations, const std::string& organization_id,
                                 const std::string& group_id);

// One entry of a group's trunk list: "host" (port 5060) or "host:port" (a port that is not a
// number gives 0); none for an entry with two colons or more.
struct TrunkEntry {
  std::string host;
  int port = kDefaultSipPort;
};
std::optional<TrunkEntry> ParseTrunkEntry(const std::string& entry);

// The request line of a call to a SIP terminal, from the operator's "remote" and the trunk.
struct RequestLine {
  sipstack::sip::Uri uri;
  std::string transport;  // as written in the URI's parameter, "tcp" without one

  std::string User() const;
  int Port() const;
};
common::Result<RequestLine> prepareRequestLine(const std::string& remote, const database::datatypes::Trunk& trunk);

// The From user of a call to a SIP terminal: the trunk's CLI number, else the room's PSTN PIN,
// else "1000".
std::string TerminalFromUser(const database::datatypes::Trunk& trunk, const proto::EventResponse& event);

// What the INVITE of an outgoing call leaves for its completion.
struct OutgoingSetup {
  sipua::session::SessionPtr session;
  flatsdp::Session offer;
  std::shared_ptr<CallPorts> ports;
  std::string remote;         // the remote party text (log field "from")
  std::string trunk_address;  // "host:port/TRANSPORT"
  std::map<std::string, std::string> audio_files;
  // Filled by the path that placed it.
  std::string id;
  proto::EventResponse event;
  std::string record_remote;
  database::datatypes::Trunk trunk;
  database::datatypes::CallProfile profile;
  flatsdp::Session sdp_template;
  OutgoingCallParams params;
  logger::Logger log;
};

}  // namespace sipcall
