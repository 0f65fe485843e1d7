#include "pkg/sipstack/sip/message.h"

#include <array>
#include <mutex>

#include <fmt/format.h>

#include "pkg/sipstack/sip/core.h"
#include "pkg/sipstack/sip/request.h"
#include "pkg/sipstack/sip/response.h"
#include "pkg/sipstack/util/rand.h"

namespace sipstack::sip {

namespace {

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// `lower` is already lower case.
bool EqualsLower(std::string_view lower, std::string_view name) {
  if (lower.size() != name.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (lower[i] != Lower(name[i])) return false;
  }
  return true;
}

// A decimal port number, or std::nullopt (not a number, or above 65535: never wrapped).
std::optional<Port> ParsePort(std::string_view s) {
  if (s.empty() || s.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return static_cast<Port>(value);
}

}  // namespace

std::string JoinHostPort(std::string_view host, Port port) {
  // An IPv6 address (a received value has no brackets) gets them, or the port would read as
  // part of the address.
  if (host.find(':') != std::string_view::npos && !host.starts_with('[')) {
    return fmt::format("[{}]:{}", host, port);
  }
  return fmt::format("{}:{}", host, port);
}

MessageID NextMessageID() {
  std::array<unsigned char, 16> b{};
  util::RandomBytes(b);
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  static constexpr char kHexDigits[] = "0123456789abcdef";
  MessageID id(36, '-');
  std::size_t at = 0;
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (at == 8 || at == 13 || at == 18 || at == 23) ++at;  // the dashes
    id[at++] = kHexDigits[b[i] >> 4];
    id[at++] = kHexDigits[b[i] & 15];
  }
  return id;
}

Message::Message(bool is_request, sip::MessageID id, std::string sip_version, HeaderList headers, std::string body)
    : is_request_(is_request),
      id_(id.empty() ? NextMessageID() : std::move(id)),
      sip_version_(std::move(sip_version)),
      body_(std::move(body)) {
  headers_.reserve(headers.size());
  groups_.reserve(headers.size());
  for (auto& h : headers) {
    if (h) AppendLocked(std::move(h));
  }
}

// ---- container ----

int Message::FindGroupLocked(std::string_view name, std::size_t* start) const {
  std::size_t offset = 0;
  for (std::size_t i = 0; i < groups_.size(); ++i) {
    if (EqualsLower(groups_[i].name, name)) {
      if (start) *start = offset;
      return static_cast<int>(i);
    }
    offset += groups_[i].count;
  }
  return -1;
}

void Message::AppendLocked(HeaderPtr header) {
  std::size_t start = 0;
  int g = FindGroupLocked(header->Name(), &start);
  if (g < 0) {
    groups_.push_back(Group{ToLowerAscii(header->Name()), 1});
    headers_.push_back(std::move(header));
    return;
  }
  auto& group = groups_[static_cast<std::size_t>(g)];
  headers_.insert(headers_.begin() + static_cast<std::ptrdiff_t>(start + group.count), std::move(header));
  ++group.count;
}

void Message::PrependLocked(HeaderPtr header) {
  std::size_t start = 0;
  int g = FindGroupLocked(header->Name(), &start);
  if (g < 0) {
    groups_.insert(groups_.begin(), Group{ToLowerAscii(header->Name()), 1});
    headers_.insert(headers_.begin(), std::move(header));
    return;
  }
  headers_.insert(headers_.begin() + static_cast<std::ptrdiff_t>(start), std::move(header));
  ++groups_[static_cast<std::size_t>(g)].count;
}

void Message::AppendHeader(HeaderPtr header) {
  if (!header) return;
  std::unique_lock lock(headers_mu_);
  AppendLocked(std::move(header));
}

void Message::PrependHeader(HeaderPtr header) {
  if (!header) return;
  std::unique_lock lock(headers_mu_);
  PrependLocked(std::move(header));
}

void Message::PrependHeaderAfter(HeaderPtr header, std::string_view anchor) {
  if (!header) return;
  std::unique_lock lock(headers_mu_);
  std::size_t anchor_start = 0;
  int a = FindGroupLocked(anchor, &anchor_start);
  if (a < 0) {
    PrependLocked(std::move(header));
    return;
  }
  std::size_t own_start = 0;
  int g = FindGroupLocked(header->Name(), &own_start);
  auto anchor_index = static_cast<std::size_t>(a);
  if (g < 0) {
    std::size_t at = anchor_start + groups_[anchor_index].count;
    groups_.insert(groups_.begin() + static_cast<std::ptrdiff_t>(anchor_index + 1), Group{ToLowerAscii(header->Name()), 1});
    headers_.insert(headers_.begin() + static_cast<std::ptrdiff_t>(at), std::move(header));
    return;
  }
  auto own_index = static_cast<std::size_t>(g);
  // Front of its own group first, then move the whole group behind the anchor.
  headers_.insert(headers_.begin() + static_cast<std::ptrdiff_t>(own_start), std::move(header));
  ++groups_[own_index].count;
  if (own_index == anchor_index || own_index == anchor_index + 1) return;

  Group group = groups_[own_index];
  HeaderList moved(headers_.begin() + static_cast<std::ptrdiff_t>(own_start),
                   headers_.begin() + static_cast<std::ptrdiff_t>(own_start + group.count));
  headers_.erase(headers_.begin() + static_cast<std::ptrdiff_t>(own_start),
                 headers_.begin() + static_cast<std::ptrdiff_t>(own_start + group.count));
  groups_.erase(groups_.begin() + static_cast<std::ptrdiff_t>(own_index));
  // The anchor moved up by one group when ours stood before it.
  std::size_t new_anchor = own_index < anchor_index ? anchor_index - 1 : anchor_index;
  std::size_t at = 0;
  for (std::size_t i = 0; i <= new_anchor; ++i) at += groups_[i].count;
  groups_.insert(groups_.begin() + static_cast<std::ptrdiff_t>(new_anchor + 1), std::move(group));
  headers_.insert(headers_.begin() + static_cast<std::ptrdiff_t>(at), moved.begin(), moved.end());
}

void Message::ReplaceGroupLocked(std::size_t group_index, std::size_t start, HeaderList headers) {
  auto& group = groups_[group_index];
  auto first = headers_.begin() + static_cast<std::ptrdiff_t>(start);
  headers_.erase(first, first + group.count);
  std::erase(headers, nullptr);
  headers_.insert(headers_.begin() + static_cast<std::ptrdiff_t>(start), headers.begin(), headers.end());
  group.count = static_cast<std::uint32_t>(headers.size());
}

void Message::ReplaceHeaders(std::string_view name, HeaderList headers) {
  std::unique_lock lock(headers_mu_);
  std::size_t start = 0;
  int g = FindGroupLocked(name, &start);
  if (g < 0) return;
  ReplaceGroupLocked(static_cast<std::size_t>(g), start, std::move(headers));
}

void Message::RemoveHeader(std::string_view name) {
  std::unique_lock lock(headers_mu_);
  std::size_t start = 0;
  int g = FindGroupLocked(name, &start);
  if (g < 0) return;
  auto& group = groups_[static_cast<std::size_t>(g)];
  auto first = headers_.begin() + static_cast<std::ptrdiff_t>(start);
  headers_.erase(first, first + group.count);
  groups_.erase(groups_.begin() + g);
}

HeaderList Message::GetHeaders(std::string_view name) const {
  std::shared_lock lock(headers_mu_);
  std::size_t start = 0;
  int g = FindGroupLocked(name, &start);
  if (g < 0) return {};
  auto first = headers_.begin() + static_cast<std::ptrdiff_t>(start);
  return HeaderList(first, first + groups_[static_cast<std::size_t>(g)].count);
}

HeaderList Message::Headers() const {
  std::shared_lock lock(headers_mu_);
  return headers_;
}

HeaderList Message::CloneHeaders() const {
  HeaderList out = Headers();
  for (auto& h : out) h = h->Clone();
  return out;
}

void Message::AppendHeaderLinesLocked(std::string& out) const {
  for (const auto& h : headers_) {
    h->AppendTo(out);
    out += "\r\n";
  }
}

std::string Message::HeadersString() const {
  std::shared_lock lock(headers_mu_);
  std::string out;
  AppendHeaderLinesLocked(out);
  return out;
}

HeaderPtr Message::FirstLocked(std::string_view lower_name) const {
  std::size_t start = 0;
  int g = FindGroupLocked(lower_name, &start);
  if (g < 0 || groups_[static_cast<std::size_t>(g)].count == 0) return nullptr;
  return headers_[start];
}

template <class T>
std::shared_ptr<T> Message::FirstAs(std::string_view lower_name) const {
  std::shared_lock lock(headers_mu_);
  return HeaderAs<T>(FirstLocked(lower_name));
}

std::shared_ptr<sip::CallID> Message::CallID() const { return FirstAs<sip::CallID>("call-id"); }
std::shared_ptr<FromHeader> Message::From() const { return FirstAs<FromHeader>("from"); }
std::shared_ptr<ToHeader> Message::To() const { return FirstAs<ToHeader>("to"); }
std::shared_ptr<sip::CSeq> Message::CSeq() const { return FirstAs<sip::CSeq>("cseq"); }
std::shared_ptr<ContactHeader> Message::Contact() const { return FirstAs<ContactHeader>("contact"); }
std::shared_ptr<sip::ContentLength> Message::ContentLength() const {
  return FirstAs<sip::ContentLength>("content-length");
}
std::shared_ptr<sip::ContentType> Message::ContentType() const { return FirstAs<sip::ContentType>("content-type"); }
std::shared_ptr<ViaHeader> Message::Via() const { return FirstAs<ViaHeader>("via"); }
std::shared_ptr<sip::ViaHop> Message::ViaHop() const {
  auto via = Via();
  if (!via || via->hops.empty()) return nullptr;
  return std::shared_ptr<sip::ViaHop>(via, &via->hops.front());
}

// ---- message base ----

std::string Message::SipVersion() const {
  std::shared_lock lock(mu_);
  return sip_version_;
}

void Message::SetSipVersion(std::string version) {
  std::unique_lock lock(mu_);
  sip_version_ = std::move(version);
}

std::string Message::Body() const {
  std::shared_lock lock(mu_);
  return body_;
}

void Message::SetBody(std::string body, bool set_content_length) {
  auto length = static_cast<std::uint32_t>(body.size());
  {
    std::unique_lock lock(mu_);
    body_ = std::move(body);
  }
  if (!set_content_length) return;
  auto header = std::make_shared<sip::ContentLength>(length);
  std::unique_lock lock(headers_mu_);
  std::size_t start = 0;
  int g = FindGroupLocked("content-length", &start);
  if (g < 0) {
    AppendLocked(std::move(header));
    return;
  }
  ReplaceGroupLocked(static_cast<std::size_t>(g), start, HeaderList{std::move(header)});
}

void Message::SetTransport(std::string_view transport) {
  std::string upper = ToUpperAscii(transport);
  std::unique_lock lock(mu_);
  transport_ = std::move(upper);
}

void Message::SetSource(std::string source) {
  std::unique_lock lock(mu_);
  source_ = std::move(source);
}

void Message::SetDestination(std::string destination) {
  std::unique_lock lock(mu_);
  destination_ = std::move(destination);
}

std::string Message::StoredTransport() const {
  std::shared_lock lock(mu_);
  return transport_;
}
std::string Message::StoredSource() const {
  std::shared_lock lock(mu_);
  return source_;
}
std::string Message::StoredDestination() const {
  std::shared_lock lock(mu_);
  return destination_;
}
log::Fields Message::StoredFields() const {
  std::shared_lock lock(mu_);
  return fields_;
}

void Message::WithFields(const log::Fields& fields) {
  std::unique_lock lock(mu_);
  fields_ = fields_.WithFields(fields);
}

std::string Message::String() const {
  std::string out = StartLine();
  out += "\r\n";
  std::shared_lock lock(mu_);
  {
    std::shared_lock headers_lock(headers_mu_);
    out.reserve(out.size() + headers_.size() * 48 + body_.size() + 2);
    AppendHeaderLinesLocked(out);
  }
  out += "\r\n";
  out += body_;
  return out;
}

std::string Message::ViaAddress(std::string_view transport) const {
  auto hop = ViaHop();
  if (!hop) return {};
  std::string host = hop->host;
  Port port = hop->port ? *hop->port : DefaultPort(transport);
  if (hop->params) {
    if (auto received = hop->params->Get("received"); received && *received && !(*received)->empty()) {
      host = **received;
    }
    if (auto rport = hop->params->Get("rport"); rport && *rport) {
      if (auto p = ParsePort(**rport)) port = *p;
    }
  }
  return JoinHostPort(host, port);
}

RequestPtr AsRequest(const MessagePtr& message) {
  if (!message || !message->IsRequest()) return nullptr;
  return std::static_pointer_cast<Request>(message);
}

ResponsePtr AsResponse(const MessagePtr& message) {
  if (!message || !message->IsResponse()) return nullptr;
  return std::static_pointer_cast<Response>(message);
}

}  // namespace sipstack::sip
