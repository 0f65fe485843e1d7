/*
 * Keeps a request's method and recipient under the message's lock and works out its next hop,
 * transport, source and destination. A stored transport, source or destination wins; otherwise
 * they are derived from the Route, Request-URI and Via on each call. A received Request-URI can
 * wait as text, and BuildRecipient turns it into a Uri before the first read. The deriving methods
 * hold no lock themselves, since the getters they call take it.
 */
#include "pkg/sipstack/sip/request.h"

#include <mutex>

#include <fmt/format.h>

#include "pkg/sipstack/sip/core.h"
#include "pkg/sipstack/sip/factories.h"

namespace sipstack::sip {

Request::Request(sip::MessageID&& id, RequestMethod&& method, Uri&& recipient, std::string&& sip_version,
                 HeaderList&& headers, std::string&& body, const log::Fields& fields)
    : Message(true, std::move(id), std::move(sip_version), std::move(headers), std::move(body), fields, "request_id"),
      method_(std::move(method)),
      recipient_(std::move(recipient)) {}

Request::Request(ReceivedLines& lines, std::string_view method, Uri* recipient, std::string_view sip_version)
    : Message(lines, true, sip_version, "request_id"), method_(method) {
  // With null the recipient stays default-constructed; DeferRecipient can then name the text to
  // build it from.
  if (recipient != nullptr) recipient_ = std::move(*recipient);
}

RequestPtr NewRequest(sip::MessageID id, RequestMethod method, Uri recipient, std::string sip_version,
                      HeaderList headers, std::string body, const log::Fields& fields) {
  return MakeRequest(std::move(id), std::move(method), std::move(recipient), std::move(sip_version),
                     std::move(headers), std::move(body), fields);
}

RequestMethod Request::Method() const {
  std::shared_lock lock(mu_);
  return method_;
}

void Request::SetMethod(RequestMethod method) {
  std::unique_lock lock(mu_);
  method_ = std::move(method);
}

Uri Request::Recipient() const {
  // Must run before the shared lock is taken, because it may need the same mutex exclusively.
  BuildRecipient();
  std::shared_lock lock(mu_);
  return recipient_;
}

void Request::SetRecipient(Uri recipient) {
  std::unique_lock lock(mu_);
  recipient_ = std::move(recipient);
  // Clears the wait so that a later BuildRecipient does not overwrite the new recipient with the
  // received one.
  recipient_waiting_.store(false, std::memory_order_release);
}

void Request::DeferRecipient(std::uint32_t at, std::uint32_t len) {
  recipient_at_ = at;
  recipient_len_ = len;
  recipient_waiting_.store(true, std::memory_order_relaxed);
}

void Request::BuildRecipient() const {
  if (!recipient_waiting_.load(std::memory_order_acquire)) return;
  std::unique_lock lock(mu_);
  // Another thread may have built or replaced the recipient between the first check and the lock.
  if (!recipient_waiting_.load(std::memory_order_relaxed)) return;
  DecodeReceivedUri(recipient_at_, recipient_len_, recipient_);
  // Stored after the URI is complete; a reader whose acquire load sees false also sees the
  // finished URI.
  recipient_waiting_.store(false, std::memory_order_release);
}

bool Request::IsInvite() const { return Method() == kInvite; }
bool Request::IsAck() const { return Method() == kAck; }
bool Request::IsCancel() const { return Method() == kCancel; }

// Only the first address of the first Route header counts; without one, the Request-URI is the
// next hop.
Uri Request::NextHopUri() const {
  auto routes = GetHeaders("route");
  if (!routes.empty()) {
    if (auto route = HeaderAs<RouteHeader>(routes.front()); route && !route->addresses.empty()) {
      return route->addresses.front();
    }
  }
  return Recipient();
}

// Later steps override earlier ones: UDP, then the Via transport, then the next hop's transport
// parameter. An encrypted URI then turns TCP into TLS, so a sips URI with transport=tcp gives
// "TLS".
std::string Request::Transport() const {
  if (std::string stored = StoredTransport(); !stored.empty()) return stored;
  std::string transport = "UDP";
  if (auto hop = ViaHop(); hop && !hop->transport.empty()) transport = hop->transport;
  Uri next = NextHopUri();
  if (const Params* params = next.UriParams()) {
    if (auto value = params->Text("transport"); !value.empty()) transport = ToUpperAscii(value);
  }
  if (next.IsEncrypted()) {
    if (transport == "TCP") transport = "TLS";
    else if (transport == "WS") transport = "WSS";
  }
  // RFC 3261 18.1.1: a request that does not fit a path MTU goes over a congestion-controlled
  // transport.
  if (transport == "UDP" && String().size() > kUdpMtuLimit) transport = "TCP";
  return transport;
}

std::string Request::Source() const {
  if (std::string stored = StoredSource(); !stored.empty()) return stored;
  if (!ViaHop()) return {};
  return ViaAddress(Transport());
}

std::string Request::Destination() const {
  if (std::string stored = StoredDestination(); !stored.empty()) return stored;
  Uri next = NextHopUri();
  // Only a SIP or SIPS URI names a host to send to.
  if (next.IsWildcard() || next.IsOpaque()) return {};
  // A port in the URI wins over the transport's default.
  Port port = next.Port() ? *next.Port() : DefaultPort(Transport());
  return JoinHostPort(next.Host(), port);
}

void Request::AppendStartLine(std::string& out) const {
  BuildRecipient();
  std::shared_lock lock(mu_);
  out += method_;
  out.push_back(' ');
  recipient_.AppendTo(out);
  out.push_back(' ');
  // The lock is already held here, hence the unlocked accessor.
  out += SipVersionUnlocked();
}

log::Fields Request::Fields() const {
  return StoredFields().WithFields(
      log::Fields{{"transport", Transport()}, {"source", Source()}, {"destination", Destination()}});
}

std::string Request::Short() const {
  std::vector<log::Fields::Entry> extra{{"method", Method()},
                                        {"recipient", Recipient().String()},
                                        {"transport", Transport()},
                                        {"source", Source()},
                                        {"destination", Destination()}};
  // The sequence is left out when the request has no CSeq.
  if (auto cseq = CSeq()) extra.emplace_back("sequence", static_cast<std::uint64_t>(cseq->seq_no));
  return fmt::format("sip.Request<{}>", Fields().WithFields(log::Fields(std::move(extra))).String());
}

RequestPtr Request::Clone() const { return CloneRequest(*this, "", {}); }

}  // namespace sipstack::sip
