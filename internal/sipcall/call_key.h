#pragma once
// The call key: the name of a call in the live-call table, in the table of call records and
// in the stored record's ID. It is the Call-ID up to its first "@" (all of it without one),
// "_", and the dialog's local tag: "abc@host" with the local tag "xyz" gives "abc_xyz". An
// in-dialog request from the remote side carries the local tag in its To header.

#include <string>

#include "pkg/common/error.h"
#include "pkg/sipstack/sip/request.h"
#include "pkg/sipua/session/session.h"

namespace sipcall {

// "ErrGetCallKeyBySession" when the dialog is missing, has no request, its local address no
// tag, or the Call-ID part or the tag is empty.
common::Result<std::string> getCallKeyBySession(const sipua::session::Session* session);
// "ErrGetCallKeyByReq" when the request has no Call-ID, no To, no To tag, or an empty tag.
common::Result<std::string> getCallKeyByRequest(const sipstack::sip::Request& request);
// The dialog's Call-ID, or "bad CallID in session request" when it is missing or empty.
common::Result<std::string> getCallId(const sipua::session::Session* session);

// The caller: a name (the From display name when present, even empty; else the From URI's
// user; else "Гость") and the whole From value. "bad From field in session request" without
// a From.
struct FromParty {
  std::string name;
  std::string value;
};
common::Result<FromParty> getFromHeader(const sipua::session::Session* session);
// The called party: for an incoming dialog the user part of the INVITE's request URI (the
// dialled room number, empty when there is none); for an outgoing one the first name found in
// the last answer's P-Asserted-Identity, Remote-Party-ID, To display name, To user, To host,
// else "Гость". "bad start-line in session request" without a dialog.
common::Result<std::string> getToHeader(const sipua::session::Session* session);

}  // namespace sipcall
