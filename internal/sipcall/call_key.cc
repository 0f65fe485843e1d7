/*
 * Derives the names of a call and its parties from the SIP messages its dialog holds. Both key
 * builders join the same two parts, so a key built from a dialog equals the one built from a later
 * request that carries the same Call-ID and tag; a change to one format has to be made in the
 * other too. The functions keep no state between calls. A missing dialog or message ends in an
 * error value or a fallback name, not in a null being followed.
 */
#include "internal/sipcall/call_key.h"

#include "pkg/sipstack/sip/parser/header_parser.h"

namespace sipcall {

namespace sip = sipstack::sip;

namespace {

// Without an "@" find gives npos, and substr then takes the whole text. The result borrows the
// argument's characters and must not outlive them.
std::string_view BeforeAt(std::string_view call_id) { return call_id.substr(0, call_id.find('@')); }

constexpr std::string_view kGuest = "Гость";

// The display name of the first header `name` when its value reads as an address.
std::string DisplayNameOf(const sip::Message& message, std::string_view name) {
  auto headers = message.GetHeaders(std::string(name));
  if (headers.empty()) return "";
  // A value that does not parse counts the same as a missing header, so the caller moves on to its
  // next source.
  auto parsed = sip::parser::ParseAddressValue(headers.front()->Value());
  if (!parsed || !parsed->display_name) return "";
  return *parsed->display_name;
}

}  // namespace

common::Result<std::string> getCallKeyBySession(const sipua::session::Session* session) {
  const auto fail = [] { return common::Fail("ErrGetCallKeyBySession"); };
  if (!session) return fail();
  auto request = session->Request();
  if (!request) return fail();
  auto call_id = request->CallID();
  const std::string tag = sip::ParamText(session->LocalURI().params, "tag");
  if (!call_id || tag.empty()) return fail();
  const std::string_view part = BeforeAt(call_id->Text());
  // A Call-ID such as "@host" has nothing before the "@".
  if (part.empty()) return fail();
  return std::string(part) + "_" + tag;
}

common::Result<std::string> getCallKeyByRequest(const sip::Request& request) {
  const auto fail = [] { return common::Fail("ErrGetCallKeyByReq"); };
  auto call_id = request.CallID();
  auto to = request.To();
  if (!call_id || !to) return fail();
  const std::string tag = sip::ParamText(to->params, "tag");
  if (tag.empty()) return fail();
  return std::string(BeforeAt(call_id->Text())) + "_" + tag;
}

common::Result<std::string> getCallId(const sipua::session::Session* session) {
  auto request = session ? session->Request() : nullptr;
  // A null at one step passes on to the next, so one check below covers them.
  auto call_id = request ? request->CallID() : nullptr;
  if (!call_id || call_id->Text().empty()) return common::Fail("bad CallID in session request");
  return call_id->Text();
}

common::Result<FromParty> getFromHeader(const sipua::session::Session* session) {
  auto request = session ? session->Request() : nullptr;
  auto from = request ? request->From() : nullptr;
  if (!from) return common::Fail("bad From field in session request");
  FromParty party{.name = std::string(kGuest), .value = from->Value()};
  if (from->display_name) {
    party.name = *from->display_name;
  } else if (const auto& user = from->address.User()) {
    party.name = *user;
  }
  return party;
}

common::Result<std::string> getToHeader(const sipua::session::Session* session) {
  const auto fail = [] { return common::Fail("bad start-line in session request"); };
  if (!session) return fail();
  if (session->GetDirection() == sipua::session::kIncoming) {
    auto request = session->Request();
    if (!request) return fail();
    const sip::Uri recipient = request->Recipient();
    return recipient.User() ? *recipient.User() : std::string();
  }
  auto response = session->Response();
  if (!response) return std::string(kGuest);
  for (const char* header : {"P-Asserted-Identity", "Remote-Party-ID"}) {
    // A header holding an address without a display name gives "", and the next header is tried.
    if (auto name = DisplayNameOf(*response, header); !name.empty()) return name;
  }
  if (auto to = response->To()) {
    // Unlike in getFromHeader, an empty display name is passed over here for the URI's user.
    if (to->display_name && !to->display_name->empty()) return *to->display_name;
    if (const auto& user = to->address.User(); user && !user->empty()) return *user;
    if (!to->address.Host().empty()) return to->address.Host();
  }
  return std::string(kGuest);
}

}  // namespace sipcall
