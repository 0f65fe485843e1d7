#include "internal/sipcall/call_key.h"

namespace sipcall {

namespace sip = sipstack::sip;

namespace {

std::string_view BeforeAt(std::string_view call_id) { return call_id.substr(0, call_id.find('@')); }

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
  auto call_id = request ? request->CallID() : nullptr;
  if (!call_id || call_id->Text().empty()) return common::Fail("bad CallID in session request");
  return call_id->Text();
}

}  // namespace sipcall
