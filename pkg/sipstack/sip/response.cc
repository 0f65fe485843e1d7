/*
 * Keeps a response's status, reason and earlier responses under the message's mu_ and works out
 * the rest from its headers. Getters take the lock shared and return copies, setters take it
 * exclusively. Transport feeds Destination, and both feed the log text of Fields and Short, which
 * hold no lock of their own while they call the getters.
 */
#include "pkg/sipstack/sip/response.h"

#include <mutex>

#include <fmt/format.h>

#include "pkg/sipstack/sip/factories.h"

namespace sipstack::sip {

Response::Response(sip::MessageID&& id, std::string&& sip_version, sip::StatusCode status, std::string&& reason,
                   std::string&& body, HeaderList&& headers, const log::Fields& fields)
    : Message(false, std::move(id), std::move(sip_version), std::move(headers), std::move(body), fields, "response_id"),
      status_(status),
      reason_(std::move(reason)) {}

// The reason is copied out of its view into reason_, so the response does not depend on that text
// afterwards.
Response::Response(ReceivedLines& lines, std::string_view sip_version, sip::StatusCode status,
                   std::string_view reason)
    : Message(lines, false, sip_version, "response_id"), status_(status), reason_(reason) {}

ResponsePtr NewResponse(sip::MessageID id, std::string sip_version, sip::StatusCode status, std::string reason,
                        std::string body, HeaderList headers, const log::Fields& fields) {
  return MakeResponse(std::move(id), std::move(sip_version), status, std::move(reason), std::move(body),
                      std::move(headers), fields);
}

sip::StatusCode Response::StatusCode() const {
  std::shared_lock lock(mu_);
  return status_;
}

void Response::SetStatusCode(sip::StatusCode status) {
  std::unique_lock lock(mu_);
  status_ = status;
}

std::string Response::Reason() const {
  std::shared_lock lock(mu_);
  return reason_;
}

void Response::SetReason(std::string reason) {
  std::unique_lock lock(mu_);
  reason_ = std::move(reason);
}

// The list is a copy, but its pointers still lead to the same response objects.
std::vector<ResponsePtr> Response::Previous() const {
  std::shared_lock lock(mu_);
  return previous_;
}

// Replaces the whole list; nothing is appended to what was there.
void Response::SetPrevious(std::vector<ResponsePtr> previous) {
  std::unique_lock lock(mu_);
  previous_ = std::move(previous);
}

// A response without a CSeq answers false here and in IsCancel, since the null test comes before
// the method is read.
bool Response::IsAck() const {
  auto cseq = CSeq();
  return cseq && cseq->method_name == kAck;
}

bool Response::IsCancel() const {
  auto cseq = CSeq();
  return cseq && cseq->method_name == kCancel;
}

// There is no lower bound, so 0 or 99 count as provisional as well as 100 to 199.
bool Response::IsProvisional() const { return StatusCode() < 200; }
bool Response::IsSuccess() const { return StatusCode() >= 200 && StatusCode() < 300; }
bool Response::IsRedirection() const { return StatusCode() >= 300 && StatusCode() < 400; }
bool Response::IsClientError() const { return StatusCode() >= 400 && StatusCode() < 500; }
bool Response::IsServerError() const { return StatusCode() >= 500 && StatusCode() < 600; }
// There is no upper bound either: 700 counts as a global error.
bool Response::IsGlobalError() const { return StatusCode() >= 600; }

// Empty text counts as absent at both steps, so a top Via with an empty transport ends at UDP too.
std::string Response::Transport() const {
  if (std::string stored = StoredTransport(); !stored.empty()) return stored;
  if (auto hop = ViaHop(); hop && !hop->transport.empty()) return hop->transport;
  return "UDP";
}

std::string Response::Source() const { return StoredSource(); }

std::string Response::Destination() const {
  if (std::string stored = StoredDestination(); !stored.empty()) return stored;
  return ViaAddress(Transport());
}

// One shared lock covers version, status and reason, so the line cannot mix values from before and
// after a setter. The members are read directly because StatusCode() or Reason() would lock mu_
// again on the same thread. The text is added to what `out` already holds, with no line end.
void Response::AppendStartLine(std::string& out) const {
  std::shared_lock lock(mu_);
  out += SipVersionUnlocked();
  out.push_back(' ');
  AppendDecimal(out, status_);
  out.push_back(' ');
  out += reason_;
}

log::Fields Response::Fields() const {
  return StoredFields().WithFields(
      log::Fields{{"transport", Transport()}, {"source", Source()}, {"destination", Destination()}});
}

std::string Response::Short() const {
  std::vector<log::Fields::Entry> extra{{"status", static_cast<std::uint64_t>(StatusCode())},
                                        {"reason", Reason()},
                                        {"transport", Transport()},
                                        {"source", Source()},
                                        {"destination", Destination()}};
  // Without a CSeq both entries are left out rather than logged empty.
  if (auto cseq = CSeq()) {
    extra.emplace_back("method", cseq->method_name);
    extra.emplace_back("sequence", static_cast<std::uint64_t>(cseq->seq_no));
  }
  return fmt::format("sip.Response<{}>", Fields().WithFields(log::Fields(std::move(extra))).String());
}

ResponsePtr Response::Clone() const { return CloneResponse(*this, "", {}); }

}  // namespace sipstack::sip
