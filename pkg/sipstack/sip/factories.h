#pragma once
// Messages made out of other messages: the request builder for new out-of-dialog requests,
// the ACK and CANCEL of an INVITE, responses to a request, and deep copies.
//
//   auto req = RequestBuilder().SetMethod("OPTIONS").SetRecipient(uri).SetFrom(me).SetTo(peer).Build();
//
// The factories read their sources through the messages' own locks and make new messages no
// other task holds yet. Only Build fails.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "pkg/common/error.h"
#include "pkg/sipstack/log/fields.h"
#include "pkg/sipstack/sip/header.h"
#include "pkg/sipstack/sip/request.h"
#include "pkg/sipstack/sip/response.h"
#include "pkg/sipstack/sip/uri.h"

namespace sipstack::sip {

// The User-Agent of built requests.
inline constexpr std::string_view kDefaultUserAgent = "sipstack";

class RequestBuilder {
 public:
  RequestBuilder();

  // Also the CSeq method.
  RequestBuilder& SetMethod(RequestMethod method);
  // Stores a clone.
  RequestBuilder& SetRecipient(const Uri& recipient);
  // The empty text keeps UDP.
  RequestBuilder& SetTransport(std::string transport);
  // A non-empty list becomes one Route header.
  RequestBuilder& SetRoutes(const std::vector<Uri>& routes);
  // nullptr keeps the random Call-ID.
  RequestBuilder& SetCallID(std::shared_ptr<CallID> call_id);
  // A clone of the address; an empty URI host becomes "localhost". std::nullopt clears.
  RequestBuilder& SetFrom(const std::optional<Address>& address);
  RequestBuilder& SetTo(const std::optional<Address>& address);
  RequestBuilder& SetContact(const std::optional<Address>& address);
  // Under its Name(); a later header of the same name replaces it.
  RequestBuilder& AddHeader(HeaderPtr header);

  // Headers: Route, CSeq, From, To, Call-ID, Contact, Max-Forwards, User-Agent, the added
  // ones, Content-Length 0; no Via (the stack adds it). Fails (kind kBuild) with
  // "undefined method name", "empty recipient", "empty 'From' header", "empty 'To' header",
  // tested in this order, and (kind kInvalidHeader) for a header line holding CR, LF or NUL.
  common::Result<RequestPtr> Build() const;

 private:
  template <class T>
  std::shared_ptr<T> AddressHeaderFor(const std::optional<Address>& address) const;

  std::string protocol_ = "SIP";
  std::string protocol_version_ = "2.0";
  std::string transport_ = "UDP";
  std::string host_ = "localhost";
  RequestMethod method_;
  std::shared_ptr<sip::CSeq> cseq_;
  std::optional<Uri> recipient_;
  std::shared_ptr<sip::CallID> call_id_;
  std::shared_ptr<FromHeader> from_;
  std::shared_ptr<ToHeader> to_;
  std::shared_ptr<ContactHeader> contact_;
  std::shared_ptr<UserAgentHeader> user_agent_;
  std::shared_ptr<MaxForwards> max_forwards_;
  std::shared_ptr<RouteHeader> route_;
  std::map<std::string, HeaderPtr, std::less<>> generic_;
};

// Clones every header of the group `name` of `from` and appends it to `to`.
void CopyHeaders(std::string_view name, const Message& from, Message& to);

// The ACK of an INVITE for its final response. For a 2xx (a request of its own, RFC 3261
// 13.2.2.4): Request-URI from the response's Contact (unless the INVITE went to a transport=ws
// or wss URI), a new branch, Route from the INVITE's Route or else the response's Record-Route
// reversed. For any other response (part of the INVITE transaction, RFC 3261 17.1.1.3): the
// INVITE's Request-URI, its top Via with its branch, and its Route headers. Both: Max-Forwards
// 70, From, Call-ID and CSeq (method ACK) of the INVITE, To of the response, no body.
RequestPtr NewAckRequest(sip::MessageID ack_id, const Request& invite, const Response& response, std::string body,
                         const log::Fields& fields);
// The CANCEL of a request: its Request-URI, its top Via only, its Route, Max-Forwards 70,
// From, To, Call-ID, CSeq (method CANCEL), no body.
RequestPtr NewCancelRequest(sip::MessageID cancel_id, const Request& request, const log::Fields& fields);
// A response copying Record-Route, Via, From, To, Call-ID, CSeq (and Timestamp for 100);
// Content-Length of the body; source and destination swapped from the request's; version
// SIP/2.0. Any but a 100 gets a new To tag when the request's To has none.
ResponsePtr NewResponseFromRequest(sip::MessageID response_id, const Request& request, StatusCode status,
                                   std::string reason, std::string body);
// As NewResponseFromRequest, with a first Record-Route of our own:
// <sip:proxy-call-id=CALLID@host:port;transport=udp;lr> (only when the request has a Call-ID).
ResponsePtr NewResponseFromRequestModified(sip::MessageID response_id, const Request& request, StatusCode status,
                                           std::string reason, std::string body, std::string_view host, Port port);

// Deep copies with the source's id (CopyRequest, CopyResponse) or the given one; `fields`
// go over the source's Fields().
RequestPtr CloneRequest(const Request& request, sip::MessageID id, const log::Fields& fields);
ResponsePtr CloneResponse(const Response& response, sip::MessageID id, const log::Fields& fields);
RequestPtr CopyRequest(const Request& request);
ResponsePtr CopyResponse(const Response& response);

}  // namespace sipstack::sip
