#include "pkg/sipstack/sip/parser/message_check.h"

#include <fmt/format.h>

#include "pkg/sipstack/sip/errors.h"
#include "pkg/sipstack/sip/parser/header_name.h"
#include "pkg/sipstack/sip/parser/scanner.h"
#include "pkg/sipstack/sip/request.h"
#include "pkg/sipstack/sip/response.h"

namespace sipstack::sip::parser {

namespace {

std::unexpected<common::Error> Refuse(std::string cause, const Message& msg) {
  return std::unexpected(MakeMessageError(ErrorKind::kMalformedMessage, cause, msg.String()));
}

}  // namespace

common::Result<void> CheckMessage(const Message& msg) {
  const std::string version = msg.SipVersion();
  if (!EqualsIgnoreCase(version, "SIP/2.0")) return Refuse(fmt::format("unsupported SIP version '{}'", version), msg);
  // A line the parser could not read would otherwise look like an absent header: a REGISTER
  // whose Contact is broken would read as a query of the bindings.
  if (const auto& bad = msg.MalformedHeaders(); !bad.empty()) {
    return Refuse(fmt::format("malformed {} header '{}': {}", bad.front().name, bad.front().line, bad.front().cause),
                  msg);
  }
  if (!msg.Via()) return Refuse("missing required 'Via' header", msg);
  if (!msg.From()) return Refuse("missing required 'From' header", msg);
  if (!msg.To()) return Refuse("missing required 'To' header", msg);
  if (!msg.CallID()) return Refuse("missing required 'Call-ID' header", msg);
  const auto cseq = msg.CSeq();
  if (!cseq) return Refuse("missing required 'CSeq' header", msg);
  // Headers of one value (RFC 3261 7.3.1: only a comma-separated list may come in several).
  for (std::string_view name : {"Call-ID", "From", "To", "CSeq", "Max-Forwards", "Content-Length"}) {
    if (msg.GroupSize(name) > 1) return Refuse(fmt::format("more than one '{}' header", name), msg);
  }
  for (const auto& date : msg.GetHeaders("date")) {
    // RFC 3261 20.17: the SIP date is always in GMT.
    const std::string text = date->Value();
    std::string_view value = TrimSpace(text);
    if (value.size() < 3 || value.substr(value.size() - 3) != "GMT") {
      return Refuse(fmt::format("Date header not in GMT: '{}'", value), msg);
    }
  }
  if (const Request* req = dynamic_cast<const Request*>(&msg)) {
    const std::string method = req->Method();
    // Methods are case-sensitive (RFC 3261 7.1), in the CSeq too.
    if (cseq->method_name != method) {
      return Refuse(fmt::format("CSeq method '{}' does not match request method '{}'", cseq->method_name, method), msg);
    }
    const Uri uri = req->Recipient();
    if (uri.Headers() != nullptr && !uri.Headers()->Empty()) {
      return Refuse(fmt::format("Request-URI '{}' must not hold headers", uri.String()), msg);
    }
  } else if (const Response* resp = dynamic_cast<const Response*>(&msg)) {
    const auto code = resp->StatusCode();
    if (code < 100 || code > 699) return Refuse(fmt::format("status code {} out of range", code), msg);
  }
  return {};
}

}  // namespace sipstack::sip::parser
