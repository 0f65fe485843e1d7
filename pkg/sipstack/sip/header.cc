#include "pkg/sipstack/sip/header.h"

#include <fmt/format.h>

#include "pkg/sipstack/sip/errors.h"

namespace sipstack::sip {

namespace {

bool IsImmutable(HeaderKind kind) {
  switch (kind) {
    case HeaderKind::kCallID:
    case HeaderKind::kMaxForwards:
    case HeaderKind::kExpires:
    case HeaderKind::kContentLength:
    case HeaderKind::kUserAgent:
    case HeaderKind::kContentType:
    case HeaderKind::kAccept:
      return true;
    default:
      return false;
  }
}

template <class List>
void AppendJoined(std::string& out, const List& items) {
  bool first = true;
  for (const auto& item : items) {
    if (!first) out += ", ";
    first = false;
    out += item;
  }
}

}  // namespace

std::string Header::Value() const {
  std::string out;
  AppendValue(out);
  return out;
}

void Header::AppendTo(std::string& out) const {
  out += Name();
  out += ": ";
  AppendValue(out);
}

std::string Header::String() const {
  std::string out;
  AppendTo(out);
  return out;
}

HeaderPtr Header::Clone() const {
  if (IsImmutable(kind_)) return std::const_pointer_cast<Header>(shared_from_this());
  return CloneImpl();
}

bool Header::Equals(const Header& other) const {
  if (this == &other) return true;
  if (kind_ != other.kind_) return false;
  return EqualsSameKind(other);
}

// ---- address headers ----

void AddressHeader::AppendValue(std::string& out) const {
  if (display_name && !display_name->empty()) {
    out.push_back('"');
    out += *display_name;
    out += "\" ";
  }
  if (Kind() == HeaderKind::kContact && address.IsWildcard()) {
    out.push_back('*');
  } else {
    out.push_back('<');
    address.AppendTo(out);
    out.push_back('>');
  }
  AppendHeaderParams(out, params);
}

bool AddressHeader::EqualsSameKind(const Header& other) const {
  const auto& o = static_cast<const AddressHeader&>(other);
  return display_name == o.display_name && address.Equals(o.address) && ParamsEqual(params, o.params);
}

HeaderPtr ToHeader::CloneImpl() const { return std::make_shared<ToHeader>(display_name, address.Clone(), params); }
HeaderPtr FromHeader::CloneImpl() const { return std::make_shared<FromHeader>(display_name, address.Clone(), params); }
HeaderPtr ContactHeader::CloneImpl() const {
  return std::make_shared<ContactHeader>(display_name, address.Clone(), params);
}

// ---- single values ----

HeaderPtr TextHeader::CloneImpl() const { return std::const_pointer_cast<Header>(shared_from_this()); }

bool TextHeader::EqualsSameKind(const Header& other) const {
  return text_ == static_cast<const TextHeader&>(other).text_;
}

void NumberHeader::AppendValue(std::string& out) const { AppendDecimal(out, number_); }

HeaderPtr NumberHeader::CloneImpl() const { return std::const_pointer_cast<Header>(shared_from_this()); }

bool NumberHeader::EqualsSameKind(const Header& other) const {
  return number_ == static_cast<const NumberHeader&>(other).number_;
}

void CSeq::AppendValue(std::string& out) const {
  AppendDecimal(out, seq_no);
  out.push_back(' ');
  out += method_name;
}

HeaderPtr CSeq::CloneImpl() const { return std::make_shared<CSeq>(seq_no, method_name); }

bool CSeq::EqualsSameKind(const Header& other) const {
  const auto& o = static_cast<const CSeq&>(other);
  return seq_no == o.seq_no && method_name == o.method_name;
}

// ---- Via ----

void ViaHop::AppendTo(std::string& out) const {
  out += protocol_name;
  out.push_back('/');
  out += protocol_version;
  out.push_back('/');
  out += transport;
  out.push_back(' ');
  out += host;
  if (port) {
    out.push_back(':');
    AppendDecimal(out, *port);
  }
  AppendHeaderParams(out, params);
}

std::string ViaHop::String() const {
  std::string out;
  AppendTo(out);
  return out;
}

std::string ViaHop::SentBy() const {
  if (!port) return host;
  return fmt::format("{}:{}", host, *port);
}

bool ViaHop::Equals(const ViaHop& other) const {
  if (this == &other) return true;
  return protocol_name == other.protocol_name && protocol_version == other.protocol_version &&
         transport == other.transport && host == other.host && port == other.port &&
         ParamsEqual(params, other.params);
}

void ViaHeader::AppendValue(std::string& out) const {
  bool first = true;
  for (const auto& hop : hops) {
    if (!first) out += ", ";
    first = false;
    hop.AppendTo(out);
  }
}

HeaderPtr ViaHeader::CloneImpl() const { return std::make_shared<ViaHeader>(hops); }

bool ViaHeader::EqualsSameKind(const Header& other) const {
  const auto& o = static_cast<const ViaHeader&>(other);
  if (hops.size() != o.hops.size()) return false;
  for (std::size_t i = 0; i < hops.size(); ++i) {
    if (!hops[i].Equals(o.hops[i])) return false;
  }
  return true;
}

// ---- lists ----

void OptionsHeader::AppendValue(std::string& out) const { AppendJoined(out, options); }

bool OptionsHeader::EqualsSameKind(const Header& other) const {
  return options == static_cast<const OptionsHeader&>(other).options;
}

HeaderPtr RequireHeader::CloneImpl() const { return std::make_shared<RequireHeader>(options); }
HeaderPtr SupportedHeader::CloneImpl() const { return std::make_shared<SupportedHeader>(options); }

void AllowHeader::AppendValue(std::string& out) const { AppendJoined(out, methods); }

HeaderPtr AllowHeader::CloneImpl() const { return std::make_shared<AllowHeader>(methods); }

bool AllowHeader::EqualsSameKind(const Header& other) const {
  return methods == static_cast<const AllowHeader&>(other).methods;
}

void RouteSetHeader::AppendValue(std::string& out) const {
  bool first = true;
  for (const auto& uri : addresses) {
    if (!first) out += ", ";
    first = false;
    out.push_back('<');
    uri.AppendTo(out);
    out.push_back('>');
  }
}

bool RouteSetHeader::EqualsSameKind(const Header& other) const {
  const auto& o = static_cast<const RouteSetHeader&>(other);
  if (addresses.size() != o.addresses.size()) return false;
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    if (!addresses[i].Equals(o.addresses[i])) return false;
  }
  return true;
}

namespace {
std::vector<Uri> CloneUris(const std::vector<Uri>& uris) {
  std::vector<Uri> out;
  out.reserve(uris.size());
  for (const auto& u : uris) out.push_back(u.Clone());
  return out;
}
}  // namespace

HeaderPtr RouteHeader::CloneImpl() const { return std::make_shared<RouteHeader>(CloneUris(addresses)); }
HeaderPtr RecordRouteHeader::CloneImpl() const { return std::make_shared<RecordRouteHeader>(CloneUris(addresses)); }

// ---- generic ----

HeaderPtr GenericHeader::CloneImpl() const { return std::make_shared<GenericHeader>(header_name, contents); }

bool GenericHeader::EqualsSameKind(const Header& other) const {
  const auto& o = static_cast<const GenericHeader&>(other);
  return header_name == o.header_name && contents == o.contents;
}

// ---- checks and conversions ----

common::Result<void> CheckHeader(const Header& header) {
  std::string_view name = header.Name();
  if (name.empty() || name.find_first_of(" \t:\r\n", 0) != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    return common::Fail(ErrorKind::kInvalidHeader, fmt::format("invalid header name '{}'", name));
  }
  std::string value = header.Value();
  for (char c : value) {
    if (c == '\r' || c == '\n' || c == '\0') {
      return common::Fail(ErrorKind::kInvalidHeader,
                          fmt::format("header '{}' holds a CR, LF or NUL character", name));
    }
  }
  return {};
}

common::Result<std::shared_ptr<GenericHeader>> NewGenericHeader(std::string name, std::string contents) {
  auto header = std::make_shared<GenericHeader>(std::move(name), std::move(contents));
  if (auto ok = CheckHeader(*header); !ok) return std::unexpected(ok.error());
  return header;
}

std::shared_ptr<ToHeader> AsToHeader(const Address& address) {
  return std::make_shared<ToHeader>(address.display_name, address.uri.Clone(), address.params);
}

std::shared_ptr<FromHeader> AsFromHeader(const Address& address) {
  return std::make_shared<FromHeader>(address.display_name, address.uri.Clone(), address.params);
}

std::shared_ptr<ContactHeader> AsContactHeader(const Address& address) {
  return std::make_shared<ContactHeader>(address.display_name, address.uri.Clone(), address.params);
}

}  // namespace sipstack::sip
