#pragma once
// A SIP request. Without a stored transport, source or destination it works them out from its
// own headers, which is what the transport layer asks to choose protocol and peer:
//
//   Transport(): the top Via's transport (else UDP); the next hop's "transport" URI parameter
//   (first Route URI, else the Request-URI) overrides it; a sips URI turns TCP into TLS and WS
//   into WSS; a UDP request longer than 1300 bytes goes over TCP (RFC 3261 18.1.1).
//   Source(): the top Via's host and port (default port of the transport) with "received" and
//   "rport" applied.
//   Destination(): host and port of the first Route URI, else of the Request-URI.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "pkg/sipstack/log/fields.h"
#include "pkg/sipstack/sip/message.h"
#include "pkg/sipstack/sip/uri.h"
#include "pkg/sipstack/util/block_cache.h"

namespace sipstack::sip {

// A UDP request whose text is longer than this goes over TCP.
inline constexpr std::size_t kUdpMtuLimit = 1300;

class Request : public Message {
 public:
  // Use NewRequest, which takes its arguments by value and moves them here.
  Request(sip::MessageID&& id, RequestMethod&& method, Uri&& recipient, std::string&& sip_version,
          HeaderList&& headers, std::string&& body, const log::Fields& fields);
  // A received request, which the parser makes through MakeReceivedRequest, its lines going to
  // `lines`. The method is stored as received (methods are case-sensitive, RFC 3261 7.1);
  // `recipient` is moved in, unless it is null (a Request-URI left for later, see
  // DeferRecipient).
  Request(ReceivedLines& lines, std::string_view method, Uri* recipient, std::string_view sip_version);

  RequestMethod Method() const;
  void SetMethod(RequestMethod method);
  // The Request-URI (a copy; SetRecipient replaces it).
  Uri Recipient() const;
  void SetRecipient(Uri recipient);
  // For parsers, while the request is filled: the Request-URI is head[at, at + len) of the
  // received head, checked to decode; it is built the first time anything needs it.
  void DeferRecipient(std::uint32_t at, std::uint32_t len);

  // Exact method names (case counts).
  bool IsInvite() const;
  bool IsAck() const override;
  bool IsCancel() const override;

  std::string Transport() const override;
  std::string Source() const override;
  std::string Destination() const override;
  // "METHOD uri SIP/2.0".
  void AppendStartLine(std::string& out) const override;
  log::Fields Fields() const override;
  std::string Short() const override;

  // An independent copy with a new id.
  RequestPtr Clone() const;
  MessagePtr CloneMessage() const override { return Clone(); }

 private:
  // The first Route URI, else the Request-URI.
  Uri NextHopUri() const;
  // Builds a deferred Request-URI; takes mu_ only when there is one.
  void BuildRecipient() const;

  RequestMethod method_;  // under mu_
  mutable Uri recipient_;  // under mu_
  // A deferred Request-URI (DeferRecipient) waits while this is set; cleared under mu_.
  mutable std::atomic<bool> recipient_waiting_{false};
  std::uint32_t recipient_at_ = 0, recipient_len_ = 0;
};

// Every request object is made here, in a block from the per-thread cache of freed ones, from
// the constructor's arguments: a built one by MakeRequest, a received one, with the room for
// its lines, by MakeReceivedRequest.
template <class... Args>
RequestPtr MakeRequest(Args&&... args) {
  return std::allocate_shared<Request>(util::BlockCache<Request>(), std::forward<Args>(args)...);
}
template <class... Args>
RequestPtr MakeReceivedRequest(Args&&... args) {
  return std::allocate_shared<Received<Request>>(util::BlockCache<Received<Request>>(), std::forward<Args>(args)...);
}

// An empty id is replaced by NextMessageID(). Headers go in by AppendHeader in the order given;
// the body is stored as given (no Content-Length is added). Log fields: `fields`, then
// "request_id".
RequestPtr NewRequest(sip::MessageID id, RequestMethod method, Uri recipient, std::string sip_version,
                      HeaderList headers, std::string body, const log::Fields& fields);

}  // namespace sipstack::sip
