#include "pkg/sipstack/sip/parser/message_check.h"

#include <fmt/format.h>

#include "pkg/sipstack/sip/errors.h"
#include "pkg/sipstack/sip/parser/header_name.h"
#include "pkg/sipstack/sip/parser/scanner.h"
#include "pkg/sipstack/sip/request.h"
#include "pkg/sipstack/sip/response.h"

namespace sipstack::sip::parser {

common::Result<void> CheckMessage(const Message& msg) {
  if (auto failed = FirstFailedCheck(msg)) {
    return std::unexpected(MakeMessageError(ErrorKind::kMalformedMessage, failed->cause, msg.String()));
  }
  return {};
}

std::optional<FailedCheck> FirstFailedCheck(const Message& msg) {
  const auto refuse = [](std::string cause, StatusCode answer = 400) {
    return std::optional<FailedCheck>(FailedCheck{answer, std::move(cause)});
  };
  const std::string version = msg.SipVersion();
  if (!EqualsIgnoreCase(version, "SIP/2.0")) {
    return refuse(fmt::format("unsupported SIP version '{}'", version), msg.GroupSize("via") > 0 ? 505 : 0);
  }
  // A line the parser could not read would otherwise look like an absent header: a REGISTER
  // whose Contact is broken would read as a query of the bindings.
  if (const auto& bad = msg.MalformedHeaders(); !bad.empty()) {
    return refuse(fmt::format("malformed {} header '{}': {}", bad.front().name, bad.front().line, bad.front().cause),
                  msg.GroupSize("via") > 0 ? 400 : 0);
  }
  // A line of these kinds that does not parse is recorded above, so a group that is there
  // holds headers of its kind.
  if (msg.GroupSize("via") == 0) return refuse("missing required 'Via' header", 0);
  // Each group by its lower-case name, which GroupSize takes without a copy.
  struct Group {
    std::string_view lower, name;
  };
  constexpr Group kFrom{"from", "From"}, kTo{"to", "To"}, kCallId{"call-id", "Call-ID"}, kCSeq{"cseq", "CSeq"};
  for (const Group& g : {kFrom, kTo, kCallId, kCSeq}) {
    if (msg.GroupSize(g.lower) == 0) return refuse(fmt::format("missing required '{}' header", g.name));
  }
  // Headers of one value (RFC 3261 7.3.1: only a comma-separated list may come in several).
  for (const Group& g : {kCallId, kFrom, kTo, kCSeq, Group{"max-forwards", "Max-Forwards"},
                         Group{"content-length", "Content-Length"}}) {
    if (msg.GroupSize(g.lower) > 1) return refuse(fmt::format("more than one '{}' header", g.name));
  }
  if (msg.GroupSize("date") > 0) {
    for (const auto& date : msg.GetHeaders("date")) {
      // RFC 3261 20.17: the SIP date is always in GMT.
      const std::string text = date->Value();
      std::string_view value = TrimSpace(text);
      if (value.size() < 3 || value.substr(value.size() - 3) != "GMT") {
        return refuse(fmt::format("Date header not in GMT: '{}'", value));
      }
    }
  }
  if (const Request* req = dynamic_cast<const Request*>(&msg)) {
    const std::string method = req->Method();
    // Methods are case-sensitive (RFC 3261 7.1), in the CSeq too. Read as a match key: off the
    // line while it waits, without building the header.
    const MatchKeys keys = msg.ReadMatchKeys();
    if (!keys.cseq || keys.cseq_method != method) {
      return refuse(fmt::format("CSeq method '{}' does not match request method '{}'",
                                keys.cseq ? keys.cseq_method : std::string_view(), method));
    }
    const Uri uri = req->Recipient();
    if (uri.Headers() != nullptr && !uri.Headers()->Empty()) {
      return refuse(fmt::format("Request-URI '{}' must not hold headers", uri.String()));
    }
  } else if (const Response* resp = dynamic_cast<const Response*>(&msg)) {
    const auto code = resp->StatusCode();
    if (code < 100 || code > 699) return refuse(fmt::format("status code {} out of range", code));
  }
  return std::nullopt;
}

}  // namespace sipstack::sip::parser
