#pragma once
// The header family: one kind for each header the stack treats by its structure, and
// GenericHeader for every other header, kept under its name as written. A header prints as
// one line without line end: its name, ": " and its value. Headers are shared objects, always
// held by std::shared_ptr (HeaderPtr): a message hands out the very objects it holds, and
// changes made through them are changes of the message. They carry no lock of their own.
//
// Clone is deep, except for the seven single-value kinds (Call-ID, Max-Forwards, Expires,
// Content-Length, User-Agent, Content-Type, Accept): those are immutable and clone to the same
// object; a new value is set by putting a new header in place of the old one.
//
// Building a header is one allocation (std::make_shared) plus what its texts and lists need:
//
//   auto to = std::make_shared<ToHeader>();
//   to->display_name = "Alice"; to->address = uri; to->params.emplace().Add("tag", "1928301774");
//   auto via = std::make_shared<ViaHeader>(std::vector<ViaHop>{hop});
//   auto cseq = std::make_shared<CSeq>(1, "INVITE");
//
// Text that comes from outside (a display name, a generic header from a trunk profile) is
// checked with CheckHeader or made with NewGenericHeader before it goes into a message: a CR,
// LF or NUL in a header line is refused, so no one can inject headers.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/common/error.h"
#include "pkg/sipstack/sip/params.h"
#include "pkg/sipstack/sip/uri.h"
#include "pkg/sipstack/sip/values.h"

namespace sipstack::sip {

enum class HeaderKind : std::uint8_t {
  kTo,
  kFrom,
  kContact,
  kCallID,
  kCSeq,
  kMaxForwards,
  kExpires,
  kContentLength,
  kVia,
  kRequire,
  kSupported,
  kUserAgent,
  kAllow,
  kContentType,
  kAccept,
  kRoute,
  kRecordRoute,
  kGeneric,
};

class Header;
using HeaderPtr = std::shared_ptr<Header>;
using HeaderList = std::vector<HeaderPtr>;

class Header : public std::enable_shared_from_this<Header> {
 public:
  virtual ~Header() = default;

  HeaderKind Kind() const { return kind_; }
  // The name the kind prints under ("To", "Call-ID", ...); a generic header's name as written.
  virtual std::string_view Name() const = 0;
  virtual void AppendValue(std::string& out) const = 0;
  std::string Value() const;
  // "Name: value".
  std::string String() const;
  void AppendTo(std::string& out) const;

  // A new object (the same one for the immutable kinds). The header must be owned by a
  // std::shared_ptr.
  HeaderPtr Clone() const;
  // Same kind and equal contents (see each kind); the same object is equal to itself.
  bool Equals(const Header& other) const;
  bool Equals(const HeaderPtr& other) const { return other && Equals(*other); }

 protected:
  explicit Header(HeaderKind kind) : kind_(kind) {}
  Header(const Header&) = default;
  Header& operator=(const Header&) = default;
  virtual HeaderPtr CloneImpl() const = 0;
  // `other` has the same kind.
  virtual bool EqualsSameKind(const Header& other) const = 0;

 private:
  HeaderKind kind_;
};

// To, From and Contact: display name (absent when none), URI, parameters after ">". The
// display name is stored as it stands between the quotes, backslash escapes included
// (the wire text "Al\"ice" is stored as Al\"ice), and printed between quotes unchanged.
class AddressHeader : public Header {
 public:
  MaybeString display_name;
  Uri address;
  std::optional<Params> params;

  // "\"Name\" " when the display name is not empty, "<uri>" ("*" for a wildcard Contact),
  // ";params" when present and not empty.
  void AppendValue(std::string& out) const override;

 protected:
  AddressHeader(HeaderKind kind, MaybeString display_name, Uri address, std::optional<Params> params)
      : Header(kind), display_name(std::move(display_name)), address(std::move(address)), params(std::move(params)) {}
  bool EqualsSameKind(const Header& other) const override;
};

class ToHeader final : public AddressHeader {
 public:
  ToHeader() : AddressHeader(HeaderKind::kTo, {}, {}, {}) {}
  ToHeader(MaybeString display_name, Uri address, std::optional<Params> params)
      : AddressHeader(HeaderKind::kTo, std::move(display_name), std::move(address), std::move(params)) {}
  std::string_view Name() const override { return "To"; }

 protected:
  HeaderPtr CloneImpl() const override;
};

class FromHeader final : public AddressHeader {
 public:
  FromHeader() : AddressHeader(HeaderKind::kFrom, {}, {}, {}) {}
  FromHeader(MaybeString display_name, Uri address, std::optional<Params> params)
      : AddressHeader(HeaderKind::kFrom, std::move(display_name), std::move(address), std::move(params)) {}
  std::string_view Name() const override { return "From"; }

 protected:
  HeaderPtr CloneImpl() const override;
};

// `address` may be the wildcard (Uri::Wildcard()), which prints as a bare "*".
class ContactHeader final : public AddressHeader {
 public:
  ContactHeader() : AddressHeader(HeaderKind::kContact, {}, {}, {}) {}
  ContactHeader(MaybeString display_name, ContactUri address, std::optional<Params> params)
      : AddressHeader(HeaderKind::kContact, std::move(display_name), std::move(address), std::move(params)) {}
  std::string_view Name() const override { return "Contact"; }

 protected:
  HeaderPtr CloneImpl() const override;
};

// Base of the immutable single-text kinds (Call-ID, User-Agent, Content-Type, Accept).
class TextHeader : public Header {
 public:
  const std::string& Text() const { return text_; }
  void AppendValue(std::string& out) const override { out += text_; }

 protected:
  TextHeader(HeaderKind kind, std::string text) : Header(kind), text_(std::move(text)) {}
  HeaderPtr CloneImpl() const override;
  bool EqualsSameKind(const Header& other) const override;

 private:
  const std::string text_;
};

class CallID final : public TextHeader {
 public:
  explicit CallID(std::string text) : TextHeader(HeaderKind::kCallID, std::move(text)) {}
  std::string_view Name() const override { return "Call-ID"; }
};

class UserAgentHeader final : public TextHeader {
 public:
  explicit UserAgentHeader(std::string text) : TextHeader(HeaderKind::kUserAgent, std::move(text)) {}
  std::string_view Name() const override { return "User-Agent"; }
};

class ContentType final : public TextHeader {
 public:
  explicit ContentType(std::string text) : TextHeader(HeaderKind::kContentType, std::move(text)) {}
  std::string_view Name() const override { return "Content-Type"; }
};

class Accept final : public TextHeader {
 public:
  explicit Accept(std::string text) : TextHeader(HeaderKind::kAccept, std::move(text)) {}
  std::string_view Name() const override { return "Accept"; }
};

// Base of the immutable single-number kinds (Max-Forwards, Expires, Content-Length).
class NumberHeader : public Header {
 public:
  std::uint32_t Number() const { return number_; }
  void AppendValue(std::string& out) const override;

 protected:
  NumberHeader(HeaderKind kind, std::uint32_t number) : Header(kind), number_(number) {}
  HeaderPtr CloneImpl() const override;
  bool EqualsSameKind(const Header& other) const override;

 private:
  const std::uint32_t number_;
};

class MaxForwards final : public NumberHeader {
 public:
  explicit MaxForwards(std::uint32_t number) : NumberHeader(HeaderKind::kMaxForwards, number) {}
  std::string_view Name() const override { return "Max-Forwards"; }
};

class Expires final : public NumberHeader {
 public:
  explicit Expires(std::uint32_t number) : NumberHeader(HeaderKind::kExpires, number) {}
  std::string_view Name() const override { return "Expires"; }
};

class ContentLength final : public NumberHeader {
 public:
  explicit ContentLength(std::uint32_t number) : NumberHeader(HeaderKind::kContentLength, number) {}
  std::string_view Name() const override { return "Content-Length"; }
};

// "%d %s": sequence number and method as stored. Methods compare exactly (case counts).
class CSeq final : public Header {
 public:
  CSeq() : Header(HeaderKind::kCSeq) {}
  CSeq(std::uint32_t seq_no, RequestMethod method_name)
      : Header(HeaderKind::kCSeq), seq_no(seq_no), method_name(std::move(method_name)) {}
  std::string_view Name() const override { return "CSeq"; }
  void AppendValue(std::string& out) const override;

  std::uint32_t seq_no = 0;
  RequestMethod method_name;

 protected:
  HeaderPtr CloneImpl() const override;
  bool EqualsSameKind(const Header& other) const override;
};

// One entry of a Via header: "SIP/2.0/UDP host:port;params". The host prints as stored (not
// escaped).
struct ViaHop {
  std::string protocol_name = "SIP";
  std::string protocol_version = "2.0";
  std::string transport;
  std::string host;
  MaybePort port;
  std::optional<Params> params;

  std::string String() const;
  void AppendTo(std::string& out) const;
  // The host, and ":port" when a port is present.
  std::string SentBy() const;
  ViaHop Clone() const { return *this; }
  bool Equals(const ViaHop& other) const;
};

class ViaHeader final : public Header {
 public:
  ViaHeader() : Header(HeaderKind::kVia) {}
  explicit ViaHeader(std::vector<ViaHop> hops) : Header(HeaderKind::kVia), hops(std::move(hops)) {}
  std::string_view Name() const override { return "Via"; }
  // The hops joined by ", ".
  void AppendValue(std::string& out) const override;

  std::vector<ViaHop> hops;

 protected:
  HeaderPtr CloneImpl() const override;
  bool EqualsSameKind(const Header& other) const override;
};

// Require and Supported: option tags joined by ", ", compared in order.
class OptionsHeader : public Header {
 public:
  void AppendValue(std::string& out) const override;
  std::vector<std::string> options;

 protected:
  OptionsHeader(HeaderKind kind, std::vector<std::string> options) : Header(kind), options(std::move(options)) {}
  bool EqualsSameKind(const Header& other) const override;
};

class RequireHeader final : public OptionsHeader {
 public:
  explicit RequireHeader(std::vector<std::string> options = {}) : OptionsHeader(HeaderKind::kRequire, std::move(options)) {}
  std::string_view Name() const override { return "Require"; }

 protected:
  HeaderPtr CloneImpl() const override;
};

class SupportedHeader final : public OptionsHeader {
 public:
  explicit SupportedHeader(std::vector<std::string> options = {})
      : OptionsHeader(HeaderKind::kSupported, std::move(options)) {}
  std::string_view Name() const override { return "Supported"; }

 protected:
  HeaderPtr CloneImpl() const override;
};

// Methods joined by ", ", compared exactly and in order.
class AllowHeader final : public Header {
 public:
  explicit AllowHeader(std::vector<RequestMethod> methods = {}) : Header(HeaderKind::kAllow), methods(std::move(methods)) {}
  std::string_view Name() const override { return "Allow"; }
  void AppendValue(std::string& out) const override;

  std::vector<RequestMethod> methods;

 protected:
  HeaderPtr CloneImpl() const override;
  bool EqualsSameKind(const Header& other) const override;
};

// Route and Record-Route: "<uri>" entries joined by ", ", compared in order.
class RouteSetHeader : public Header {
 public:
  void AppendValue(std::string& out) const override;
  std::vector<Uri> addresses;

 protected:
  RouteSetHeader(HeaderKind kind, std::vector<Uri> addresses) : Header(kind), addresses(std::move(addresses)) {}
  bool EqualsSameKind(const Header& other) const override;
};

class RouteHeader final : public RouteSetHeader {
 public:
  explicit RouteHeader(std::vector<Uri> addresses = {}) : RouteSetHeader(HeaderKind::kRoute, std::move(addresses)) {}
  std::string_view Name() const override { return "Route"; }

 protected:
  HeaderPtr CloneImpl() const override;
};

class RecordRouteHeader final : public RouteSetHeader {
 public:
  explicit RecordRouteHeader(std::vector<Uri> addresses = {})
      : RouteSetHeader(HeaderKind::kRecordRoute, std::move(addresses)) {}
  std::string_view Name() const override { return "Record-Route"; }

 protected:
  HeaderPtr CloneImpl() const override;
};

// Any other header, under its name as written (case counts in equality too).
class GenericHeader final : public Header {
 public:
  GenericHeader(std::string header_name, std::string contents)
      : Header(HeaderKind::kGeneric), header_name(std::move(header_name)), contents(std::move(contents)) {}
  std::string_view Name() const override { return header_name; }
  void AppendValue(std::string& out) const override { out += contents; }

  std::string header_name;
  std::string contents;

 protected:
  HeaderPtr CloneImpl() const override;
  bool EqualsSameKind(const Header& other) const override;
};

// The header if it is of kind T, else nullptr (no RTTI: the kind tag decides).
template <class T>
std::shared_ptr<T> HeaderAs(const HeaderPtr& header);

// Refuses a header whose line would hold CR, LF or NUL, and a name that is empty or holds a
// blank, a tab or a colon (kind kInvalidHeader).
common::Result<void> CheckHeader(const Header& header);
// A generic header with outside text, checked as above.
common::Result<std::shared_ptr<GenericHeader>> NewGenericHeader(std::string name, std::string contents);

// New headers from an address: the same display name, a Clone of the URI, a copy of the list.
std::shared_ptr<ToHeader> AsToHeader(const Address& address);
std::shared_ptr<FromHeader> AsFromHeader(const Address& address);
std::shared_ptr<ContactHeader> AsContactHeader(const Address& address);

// ---- implementation of HeaderAs ----
namespace detail {
template <class T>
struct KindOf;
template <> struct KindOf<ToHeader> { static constexpr HeaderKind value = HeaderKind::kTo; };
template <> struct KindOf<FromHeader> { static constexpr HeaderKind value = HeaderKind::kFrom; };
template <> struct KindOf<ContactHeader> { static constexpr HeaderKind value = HeaderKind::kContact; };
template <> struct KindOf<CallID> { static constexpr HeaderKind value = HeaderKind::kCallID; };
template <> struct KindOf<CSeq> { static constexpr HeaderKind value = HeaderKind::kCSeq; };
template <> struct KindOf<MaxForwards> { static constexpr HeaderKind value = HeaderKind::kMaxForwards; };
template <> struct KindOf<Expires> { static constexpr HeaderKind value = HeaderKind::kExpires; };
template <> struct KindOf<ContentLength> { static constexpr HeaderKind value = HeaderKind::kContentLength; };
template <> struct KindOf<ViaHeader> { static constexpr HeaderKind value = HeaderKind::kVia; };
template <> struct KindOf<RequireHeader> { static constexpr HeaderKind value = HeaderKind::kRequire; };
template <> struct KindOf<SupportedHeader> { static constexpr HeaderKind value = HeaderKind::kSupported; };
template <> struct KindOf<UserAgentHeader> { static constexpr HeaderKind value = HeaderKind::kUserAgent; };
template <> struct KindOf<AllowHeader> { static constexpr HeaderKind value = HeaderKind::kAllow; };
template <> struct KindOf<ContentType> { static constexpr HeaderKind value = HeaderKind::kContentType; };
template <> struct KindOf<Accept> { static constexpr HeaderKind value = HeaderKind::kAccept; };
template <> struct KindOf<RouteHeader> { static constexpr HeaderKind value = HeaderKind::kRoute; };
template <> struct KindOf<RecordRouteHeader> { static constexpr HeaderKind value = HeaderKind::kRecordRoute; };
template <> struct KindOf<GenericHeader> { static constexpr HeaderKind value = HeaderKind::kGeneric; };
}  // namespace detail

template <class T>
std::shared_ptr<T> HeaderAs(const HeaderPtr& header) {
  if (!header || header->Kind() != detail::KindOf<T>::value) return nullptr;
  return std::static_pointer_cast<T>(header);
}

}  // namespace sipstack::sip
