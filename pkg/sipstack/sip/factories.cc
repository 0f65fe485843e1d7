#include "pkg/sipstack/sip/factories.h"

#include "pkg/sipstack/sip/core.h"
#include "pkg/sipstack/sip/errors.h"
#include "pkg/sipstack/util/rand.h"

namespace sipstack::sip {

namespace {

// A clone of the address whose empty URI host becomes `host`.
Address WithHost(const Address& address, const std::string& host) {
  Address a = address.Clone();
  if (a.uri.Host().empty()) a.uri.SetHost(host);
  return a;
}

// Appends a copy of each CSeq header, changing its method on the way.
void CopyCSeq(const Request& from, Message& to, std::string_view method) {
  HeaderList copies;
  from.CopyGroup("cseq", copies);
  for (auto& copy : copies) {
    if (auto cseq = HeaderAs<CSeq>(copy)) cseq->method_name = std::string(method);
    to.AppendHeader(std::move(copy));
  }
}

log::Fields Merge(const log::Fields& base, const log::Fields& extra, log::Fields::Entry last) {
  return base.WithFields(extra).WithFields(log::Fields({std::move(last)}));
}

}  // namespace

// ---- builder ----

RequestBuilder::RequestBuilder()
    : cseq_(std::make_shared<sip::CSeq>(1, "")),
      call_id_(std::make_shared<sip::CallID>(util::RandString(32))),
      user_agent_(std::make_shared<UserAgentHeader>(std::string(kDefaultUserAgent))),
      max_forwards_(std::make_shared<MaxForwards>(70)) {}

RequestBuilder& RequestBuilder::SetMethod(RequestMethod method) {
  method_ = method;
  cseq_->method_name = std::move(method);
  return *this;
}

RequestBuilder& RequestBuilder::SetRecipient(const Uri& recipient) {
  recipient_ = recipient.Clone();
  return *this;
}

RequestBuilder& RequestBuilder::SetTransport(std::string transport) {
  transport_ = transport.empty() ? "UDP" : std::move(transport);
  return *this;
}

RequestBuilder& RequestBuilder::SetRoutes(const std::vector<Uri>& routes) {
  route_ = routes.empty() ? nullptr : std::make_shared<RouteHeader>(routes);
  return *this;
}

RequestBuilder& RequestBuilder::SetCallID(std::shared_ptr<sip::CallID> call_id) {
  if (call_id) call_id_ = std::move(call_id);
  return *this;
}

// The address header of kind T for the builder, or nullptr.
template <class T>
std::shared_ptr<T> RequestBuilder::AddressHeaderFor(const std::optional<Address>& address) const {
  if (!address) return nullptr;
  Address a = WithHost(*address, host_);
  return std::make_shared<T>(std::move(a.display_name), std::move(a.uri), std::move(a.params));
}

RequestBuilder& RequestBuilder::SetFrom(const std::optional<Address>& address) {
  from_ = AddressHeaderFor<FromHeader>(address);
  return *this;
}

RequestBuilder& RequestBuilder::SetTo(const std::optional<Address>& address) {
  to_ = AddressHeaderFor<ToHeader>(address);
  return *this;
}

RequestBuilder& RequestBuilder::SetContact(const std::optional<Address>& address) {
  contact_ = AddressHeaderFor<ContactHeader>(address);
  return *this;
}

RequestBuilder& RequestBuilder::AddHeader(HeaderPtr header) {
  if (header) generic_[std::string(header->Name())] = std::move(header);
  return *this;
}

common::Result<RequestPtr> RequestBuilder::Build() const {
  if (method_.empty()) return common::Fail(ErrorKind::kBuild, "undefined method name");
  if (!recipient_) return common::Fail(ErrorKind::kBuild, "empty recipient");
  if (!from_) return common::Fail(ErrorKind::kBuild, "empty 'From' header");
  if (!to_) return common::Fail(ErrorKind::kBuild, "empty 'To' header");

  HeaderList headers;
  headers.reserve(8 + generic_.size());
  if (route_) headers.push_back(route_);
  headers.push_back(cseq_);
  headers.push_back(from_);
  headers.push_back(to_);
  headers.push_back(call_id_);
  if (contact_) headers.push_back(contact_);
  headers.push_back(max_forwards_);
  headers.push_back(user_agent_);
  for (const auto& [name, header] : generic_) headers.push_back(header);
  // Display names and added headers may come from outside (trunk profiles, caller ids).
  for (const auto& h : headers) {
    if (auto ok = CheckHeader(*h); !ok) return std::unexpected(ok.error());
  }

  auto request = NewRequest("", method_, *recipient_, protocol_ + "/" + protocol_version_, std::move(headers), "", {});
  request->SetBody("", true);
  request->SetTransport(transport_);
  return request;
}

// ---- copies between messages ----

void CopyHeaders(std::string_view name, const Message& from, Message& to) {
  HeaderList copies;
  from.CopyGroup(name, copies);
  for (auto& copy : copies) to.AppendHeader(std::move(copy));
}

RequestPtr NewAckRequest(sip::MessageID ack_id, const Request& invite, const Response& response, std::string body,
                         const log::Fields& fields) {
  (void)body;  // an ACK never carries a body
  const bool success = response.IsSuccess();
  Uri recipient = invite.Recipient();
  if (success) {
    auto contact = response.Contact();
    if (contact && ToLowerAscii(recipient.String()).find("transport=ws") == std::string::npos) {
      recipient = contact->address;
    }
  }

  log::Fields ack_fields = invite.Fields().WithFields(fields).WithFields(
      log::Fields{{"invite_request_id", invite.MessageID()}, {"invite_response_id", response.MessageID()}});
  auto ack = NewRequest(std::move(ack_id), std::string(kAck), std::move(recipient), invite.SipVersion(), {}, "",
                        ack_fields);

  if (success) {
    CopyHeaders("via", invite, *ack);
    if (auto hop = ack->ViaHop()) {
      if (!hop->params) hop->params.emplace();
      hop->params->Add("branch", GenerateBranch());
    }
  } else {
    // RFC 3261 17.1.1.3: the ACK of a non-2xx answer carries only the INVITE's top Via.
    if (auto hop = invite.ViaHop()) ack->AppendHeader(std::make_shared<ViaHeader>(std::vector<ViaHop>{hop->Clone()}));
  }

  auto invite_routes = invite.GetHeaders("route");
  if (!invite_routes.empty() || !success) {
    // A non-2xx ACK follows the INVITE's route (RFC 3261 17.1.1.3), never the answer's.
    CopyHeaders("route", invite, *ack);
  } else {
    auto record_routes = response.GetHeaders("record-route");
    for (auto it = record_routes.rbegin(); it != record_routes.rend(); ++it) {
      auto rr = HeaderAs<RecordRouteHeader>(*it);
      if (!rr) continue;
      std::vector<Uri> uris;
      uris.reserve(rr->addresses.size());
      for (auto u = rr->addresses.rbegin(); u != rr->addresses.rend(); ++u) uris.push_back(u->Clone());
      ack->AppendHeader(std::make_shared<RouteHeader>(std::move(uris)));
    }
  }

  ack->AppendHeader(std::make_shared<MaxForwards>(70));
  CopyHeaders("from", invite, *ack);
  CopyHeaders("to", response, *ack);
  CopyHeaders("call-id", invite, *ack);
  CopyCSeq(invite, *ack, kAck);
  ack->SetBody("", true);
  ack->SetTransport(invite.Transport());
  ack->SetSource(invite.Source());
  ack->SetDestination(invite.Destination());
  return ack;
}

RequestPtr NewCancelRequest(sip::MessageID cancel_id, const Request& request, const log::Fields& fields) {
  log::Fields cancel_fields = Merge(request.Fields(), fields, {"cancelling_request_id", request.MessageID()});
  auto cancel = NewRequest(std::move(cancel_id), std::string(kCancel), request.Recipient(), request.SipVersion(), {},
                           "", cancel_fields);
  if (auto hop = request.ViaHop()) {
    cancel->AppendHeader(std::make_shared<ViaHeader>(std::vector<ViaHop>{hop->Clone()}));
  }
  CopyHeaders("route", request, *cancel);
  cancel->AppendHeader(std::make_shared<MaxForwards>(70));
  CopyHeaders("from", request, *cancel);
  CopyHeaders("to", request, *cancel);
  CopyHeaders("call-id", request, *cancel);
  CopyCSeq(request, *cancel, kCancel);
  cancel->SetBody("", true);
  cancel->SetTransport(request.Transport());
  cancel->SetSource(request.Source());
  cancel->SetDestination(request.Destination());
  return cancel;
}

namespace {

ResponsePtr ResponseFromRequest(sip::MessageID response_id, const Request& request, StatusCode status,
                                std::string reason, std::string body, std::string_view host, std::optional<Port> port) {
  // The headers are gathered first and the response made with them at once: the request's
  // lines that still wait are decoded into the response only, and the response is built
  // without a change of a message already made.
  HeaderList headers;
  headers.reserve(8);
  if (port) {
    if (auto call_id = request.CallID()) {
      const std::string& id = call_id->Text();
      Uri uri;
      uri.SetUser("proxy-call-id=" + id.substr(0, id.find('@')));
      uri.SetHost(std::string(host));
      uri.SetPort(*port);
      uri.EnsureUriParams().Add("transport", ToLowerAscii(request.Transport())).Add("lr", std::nullopt);
      headers.push_back(std::make_shared<RecordRouteHeader>(std::vector<Uri>{std::move(uri)}));
    }
  }
  for (std::string_view name : {"record-route", "via", "from", "to", "call-id", "cseq"}) {
    const std::size_t at = headers.size();
    request.CopyGroup(name, headers);
    // RFC 3261 8.2.6.2: every response but a 100 carries a To tag; one the request has not is
    // ours to add (a dialog's answers get theirs from the request, which then holds it).
    if (name == "to" && status != 100 && at < headers.size()) {
      if (auto to = HeaderAs<ToHeader>(headers[at]); to && !(to->params && to->params->Has("tag"))) {
        if (!to->params) to->params.emplace();
        to->params->Add("tag", util::RandString(8));
      }
    }
  }
  if (status == 100) request.CopyGroup("timestamp", headers);
  headers.push_back(std::make_shared<ContentLength>(static_cast<std::uint32_t>(body.size())));
  // The request's own fields, shared and with their merges still to be made: the response's
  // Fields() puts its own transport and ends over them, as over a copy of the request's Fields().
  // Our version, whatever the request's: a request of another one is answered 505 in it.
  auto response = NewResponse(std::move(response_id), "SIP/2.0", status, std::move(reason),
                              std::move(body), std::move(headers), {});
  response->InheritFields(request);
  response->SetTransport(request.Transport());
  response->SetSource(request.Destination());
  response->SetDestination(request.Source());
  return response;
}

}  // namespace

ResponsePtr NewResponseFromRequest(sip::MessageID response_id, const Request& request, StatusCode status,
                                   std::string reason, std::string body) {
  return ResponseFromRequest(std::move(response_id), request, status, std::move(reason), std::move(body), "",
                             std::nullopt);
}

ResponsePtr NewResponseFromRequestModified(sip::MessageID response_id, const Request& request, StatusCode status,
                                           std::string reason, std::string body, std::string_view host, Port port) {
  return ResponseFromRequest(std::move(response_id), request, status, std::move(reason), std::move(body), host, port);
}

// ---- deep copies ----

RequestPtr CloneRequest(const Request& request, sip::MessageID id, const log::Fields& fields) {
  auto copy = NewRequest(std::move(id), request.Method(), request.Recipient().Clone(), request.SipVersion(),
                         request.CloneHeaders(), request.Body(), request.Fields().WithFields(fields));
  copy->SetTransport(request.Transport());
  copy->SetSource(request.Source());
  copy->SetDestination(request.Destination());
  return copy;
}

ResponsePtr CloneResponse(const Response& response, sip::MessageID id, const log::Fields& fields) {
  auto copy = NewResponse(std::move(id), response.SipVersion(), response.StatusCode(), response.Reason(),
                          response.Body(), response.CloneHeaders(), response.Fields().WithFields(fields));
  copy->SetTransport(response.Transport());
  copy->SetSource(response.Source());
  copy->SetDestination(response.Destination());
  copy->SetPrevious(response.Previous());
  return copy;
}

RequestPtr CopyRequest(const Request& request) { return CloneRequest(request, request.MessageID(), {}); }
ResponsePtr CopyResponse(const Response& response) { return CloneResponse(response, response.MessageID(), {}); }

}  // namespace sipstack::sip
