#include "pkg/sipstack/sip/parser/header_parser.h"

#include <fmt/format.h>

#include "pkg/sipstack/sip/escape.h"
#include "pkg/sipstack/sip/parser/scanner.h"

namespace sipstack::sip::parser {

namespace {

std::unexpected<common::Error> Fail(std::string text) { return std::unexpected(common::Error(std::move(text))); }
std::unexpected<common::Error> Fail(const ScanError& e) { return Fail(e.text); }

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Splits at every single blank, so two blanks in a row make an empty part.
size_t SplitBlanks(std::string_view line, std::string_view* parts, size_t max_parts, size_t& total) {
  size_t n = 0, from = 0;
  total = 0;
  while (true) {
    const size_t sp = line.find(' ', from);
    if (n < max_parts) parts[n++] = line.substr(from, sp == std::string_view::npos ? sp : sp - from);
    ++total;
    if (sp == std::string_view::npos) break;
    from = sp + 1;
  }
  return n;
}

common::Result<std::string> UnescapeWrapped(std::string_view text, EscapeMode mode, std::string_view what) {
  auto r = Unescape(text, mode);
  if (!r) return std::unexpected(r.error().Wrap(what));
  return r;
}

common::Result<void> AddParams(const std::vector<ParamView>& views, bool unescape, Params& out) {
  std::vector<Param> entries;
  entries.reserve(views.size());
  for (const auto& v : views) {
    Param p;
    const bool quoted = v.value && v.value->size() >= 2 && v.value->front() == '"' && v.value->back() == '"';
    if (unescape) {
      auto name = UnescapeWrapped(v.name, EscapeMode::kEscapeParam, "unescape params");
      if (!name) return std::unexpected(name.error());
      p.name = std::move(*name);
      if (v.value && !quoted) {
        auto value = UnescapeWrapped(*v.value, EscapeMode::kEscapeParam, "unescape params");
        if (!value) return std::unexpected(value.error());
        p.value = std::move(*value);
      } else if (v.value) {
        p.value = std::string(*v.value);
      }
    } else {
      p.name = std::string(v.name);
      if (v.value) p.value = std::string(*v.value);
    }
    entries.push_back(std::move(p));
  }
  out = Params(std::move(entries));
  return {};
}

common::Result<Params> ParseParamList(std::string_view text, const ParamSpec& spec, bool unescape,
                                      size_t* consumed = nullptr) {
  std::vector<ParamView> views;
  size_t used = 0;
  if (auto e = ScanParams(text, spec, views, used)) return Fail(*e);
  if (consumed) *consumed = used;
  Params params;
  if (auto r = AddParams(views, unescape, params); !r) return std::unexpected(r.error());
  return params;
}

common::Result<HostPort> HostPortFrom(const HostPortView& view) {
  HostPort out;
  out.port = view.port;
  std::string_view host = view.host;
  const size_t zone = host.find("%25");
  if (!host.empty() && host[0] == '[' && zone != std::string_view::npos) {
    auto a = UnescapeWrapped(host.substr(0, zone), EscapeMode::kEscapeHost, "unescape host");
    if (!a) return std::unexpected(a.error());
    auto z = UnescapeWrapped(host.substr(zone, host.size() - 1 - zone), EscapeMode::kEscapeZone, "unescape zone");
    if (!z) return std::unexpected(z.error());
    auto b = UnescapeWrapped(host.substr(host.size() - 1), EscapeMode::kEscapeHost, "unescape host");
    if (!b) return std::unexpected(b.error());
    out.host = *a + *z + *b;
    return out;
  }
  auto h = UnescapeWrapped(host, EscapeMode::kEscapeHost, "unescape host");
  if (!h) return std::unexpected(h.error());
  out.host = std::move(*h);
  return out;
}

}  // namespace

common::Result<HostPort> ParseHostPort(std::string_view text) {
  HostPortView view;
  if (auto e = ScanHostPort(text, view)) return Fail(*e);
  return HostPortFrom(view);
}

common::Result<ParsedParams> ParseParams(std::string_view text, const ParamSpec& spec, bool unescape) {
  ParsedParams out;
  auto p = ParseParamList(text, spec, unescape, &out.consumed);
  if (!p) return std::unexpected(p.error());
  out.params = std::move(*p);
  return out;
}

common::Result<void> ParseSipUri(std::string_view text, Uri& target) {
  target = Uri();
  SipUriView view;
  if (auto e = ScanSipUri(text, view)) return Fail(*e);
  target.SetEncrypted(view.secure);
  if (view.user) {
    auto user = UnescapeWrapped(*view.user, EscapeMode::kEscapeUserInfo, "unescape username");
    if (!user) return std::unexpected(user.error());
    target.SetUser(std::move(*user));
  }
  if (view.password) {
    auto password = UnescapeWrapped(*view.password, EscapeMode::kEscapeUserInfo, "unescape password");
    if (!password) return std::unexpected(password.error());
    target.SetPassword(std::move(*password));
  }
  auto hp = HostPortFrom(view.host_port);
  if (!hp) return std::unexpected(hp.error());
  target.SetHost(std::move(hp->host));
  target.SetPort(hp->port);
  std::string_view rest = view.params;
  std::string_view headers;
  if (rest.empty()) {
    target.SetUriParams(Params());
    target.SetHeaders(Params());
    return {};
  }
  if (rest[0] == ';') {
    size_t used = 0;
    auto params = ParseParamList(rest, kUriParams, true, &used);
    if (!params) return std::unexpected(params.error());
    target.SetUriParams(std::move(*params));
    headers = rest.substr(used);
  } else {
    target.SetUriParams(Params());
    headers = rest;
  }
  size_t used = 0;
  auto hs = ParseParamList(headers, kUriHeaders, true, &used);
  if (!hs) return std::unexpected(hs.error());
  target.SetHeaders(std::move(*hs));
  if (used != headers.size()) return Fail(fmt::format("internal error: parse of SIP uri ended early! '{}'", text));
  return {};
}

common::Result<Uri> ParseUri(std::string_view text) {
  UriKind kind;
  std::string_view scheme;
  if (auto e = ClassifyUri(text, kind, scheme)) return Fail(*e);
  if (kind == UriKind::kWildcard) return Uri::Wildcard();
  if (kind == UriKind::kOther) return Fail(fmt::format("unsupported URI schema {}", scheme));
  Uri uri;
  if (auto r = ParseSipUri(text, uri); !r) return std::unexpected(r.error());
  return uri;
}

common::Result<RequestLine> ParseRequestLine(std::string_view line) {
  std::string_view parts[3];
  size_t total = 0;
  SplitBlanks(line, parts, 3, total);
  if (total != 3) return Fail(fmt::format("request line should have 2 spaces: '{}'", line));
  RequestLine out;
  out.method = Upper(parts[0]);
  auto uri = ParseUri(parts[1]);
  if (!uri) return std::unexpected(uri.error());
  if (uri->IsWildcard()) return Fail(fmt::format("wildcard URI '*' not permitted in request line: '{}'", line));
  out.recipient = std::move(*uri);
  out.sip_version = std::string(parts[2]);
  return out;
}

common::Result<StatusLine> ParseStatusLine(std::string_view line) {
  std::string_view parts[2];
  size_t total = 0;
  SplitBlanks(line, parts, 2, total);
  if (total < 3) return Fail(fmt::format("status line has too few spaces: '{}'", line));
  StatusLine out;
  out.sip_version = std::string(parts[0]);
  uint64_t code = 0;
  if (auto e = ScanNumber(parts[1], 65535, code)) return Fail(*e);
  out.status_code = static_cast<uint16_t>(code);
  out.reason = std::string(line.substr(parts[0].size() + parts[1].size() + 2));
  return out;
}

common::Result<AddressValue> ParseAddressValue(std::string_view text) {
  AddressView view;
  if (auto e = ScanAddress(text, view)) return Fail(*e);
  AddressValue out;
  if (view.display_name) out.display_name = std::string(*view.display_name);
  auto uri = ParseUri(view.uri);
  if (!uri) return std::unexpected(uri.error());
  out.uri = std::move(*uri);
  if (!view.params.empty()) {
    auto params = ParseParamList(view.params, kAddressParams, false);
    if (!params) return std::unexpected(params.error());
    out.params = std::move(*params);
  }
  return out;
}

common::Result<std::vector<AddressValue>> ParseAddressValues(std::string_view value) {
  std::vector<std::string_view> parts;
  if (auto e = SplitAddresses(value, parts)) return Fail(*e);
  std::vector<AddressValue> out;
  out.reserve(parts.size());
  for (std::string_view part : parts) {
    auto a = ParseAddressValue(part);
    if (!a) return std::unexpected(a.error());
    out.push_back(std::move(*a));
  }
  return out;
}

namespace {

template <class H>
common::Result<HeaderList> OneAddress(std::string_view lower, std::string_view value) {
  std::vector<std::string_view> parts;
  if (auto e = SplitAddresses(value, parts)) return Fail(*e);
  if (parts.size() > 1) return Fail(fmt::format("multiple {}: headers in message:\n{}: {}", lower, lower, value));
  AddressView view;
  if (auto e = ScanAddress(parts[0], view)) return Fail(*e);
  UriKind kind;
  std::string_view scheme;
  if (auto e = ClassifyUri(view.uri, kind, scheme)) return Fail(*e);
  if (kind == UriKind::kWildcard) return Fail(fmt::format("wildcard uri not permitted in {}: header: {}", lower, value));
  if (kind == UriKind::kOther) {
    // A tel: or other URI of a trunk: the model holds only SIP URIs, so the header is kept
    // whole under its name rather than lost.
    return HeaderList{std::make_shared<GenericHeader>(lower == "to" ? "To" : "From", std::string(value))};
  }
  auto a = ParseAddressValue(parts[0]);
  if (!a) return std::unexpected(a.error());
  auto h = std::make_shared<H>(std::move(a->display_name), std::move(a->uri), std::move(a->params));
  return HeaderList{std::move(h)};
}

common::Result<HeaderList> Contacts(std::string_view value) {
  auto addresses = ParseAddressValues(value);
  if (!addresses) return std::unexpected(addresses.error());
  HeaderList out;
  out.reserve(addresses->size());
  for (auto& a : *addresses) {
    if (a.uri.IsWildcard()) {
      if (!a.params.Empty()) {
        return Fail(fmt::format("wildcard contact header should contain no parameters: '{}", value));
      }
      if (a.display_name) return Fail(fmt::format("wildcard contact header should contain no display name {}", value));
    }
    out.push_back(std::make_shared<ContactHeader>(std::move(a.display_name), std::move(a.uri), std::move(a.params)));
  }
  return out;
}

common::Result<HeaderList> CSeqValue(std::string_view value) {
  std::vector<std::string_view> parts;
  SplitByWhitespace(value, parts);
  if (parts.size() != 2) return Fail(fmt::format("CSeq field should have precisely one whitespace section: '{}'", value));
  uint64_t seq = 0;
  if (auto e = ScanNumber(parts[0], 0xffffffffu, seq)) return Fail(*e);
  if (seq > 2147483647u) return Fail(fmt::format("invalid CSeq {}: exceeds maximum permitted value 2**31 - 1", seq));
  std::string_view method = Trim(parts[1]);
  if (method.find(';') != std::string_view::npos) return Fail(fmt::format("unexpected ';' in CSeq body: {}", value));
  return HeaderList{std::make_shared<CSeq>(static_cast<uint32_t>(seq), std::string(method))};
}

common::Result<HeaderList> CallIdValue(std::string_view value) {
  if (value.find_first_of(" \t") != std::string_view::npos) {
    return Fail(fmt::format("unexpected whitespace in CallID header body '{}'", value));
  }
  if (value.find(';') != std::string_view::npos) {
    return Fail(fmt::format("unexpected semicolon in CallID header body '{}'", value));
  }
  if (value.empty()) return Fail("empty Call-ID body");
  return HeaderList{std::make_shared<CallID>(std::string(value))};
}

common::Result<HeaderList> ViaValue(std::string_view value) {
  std::vector<std::string_view> entries;
  SplitCommas(value, entries);
  std::vector<ViaHop> hops;
  hops.reserve(entries.size());
  for (std::string_view entry : entries) {
    ViaHopView v;
    if (auto e = ScanViaHop(entry, v)) return Fail(*e);
    ViaHop hop;
    hop.protocol_name = std::string(v.protocol_name);
    hop.protocol_version = std::string(v.protocol_version);
    hop.transport = std::string(v.transport);
    hop.host = std::string(v.sent_by.host);
    hop.port = v.sent_by.port;
    auto params = ParseParamList(v.params, kViaParams, false);
    if (!params) return std::unexpected(params.error());
    hop.params = std::move(*params);
    hops.push_back(std::move(hop));
  }
  return HeaderList{std::make_shared<ViaHeader>(std::move(hops))};
}

template <class H>
common::Result<HeaderList> NumberValue(std::string_view value) {
  uint64_t n = 0;
  if (auto e = ScanNumber(value, 0xffffffffu, n)) return Fail(*e);
  return HeaderList{std::make_shared<H>(static_cast<uint32_t>(n))};
}

std::vector<std::string> CommaList(std::string_view value) {
  std::vector<std::string> out;
  size_t from = 0;
  while (true) {
    const size_t comma = value.find(',', from);
    out.emplace_back(Trim(value.substr(from, comma == std::string_view::npos ? comma : comma - from)));
    if (comma == std::string_view::npos) break;
    from = comma + 1;
  }
  return out;
}

template <class H>
common::Result<HeaderList> RouteValue(std::string_view value) {
  auto addresses = ParseAddressValues(value);
  if (!addresses) return std::unexpected(addresses.error());
  std::vector<Uri> uris;
  uris.reserve(addresses->size());
  for (auto& a : *addresses) uris.push_back(std::move(a.uri));
  return HeaderList{std::make_shared<H>(std::move(uris))};
}

}  // namespace

common::Result<HeaderList> ParseHeaderValue(HeaderId id, std::string_view name, std::string_view value) {
  switch (id) {
    case HeaderId::kTo: return OneAddress<ToHeader>("to", value);
    case HeaderId::kFrom: return OneAddress<FromHeader>("from", value);
    case HeaderId::kContact: return Contacts(value);
    case HeaderId::kCallId: return CallIdValue(value);
    case HeaderId::kCSeq: return CSeqValue(value);
    case HeaderId::kVia: return ViaValue(value);
    case HeaderId::kMaxForwards: return NumberValue<MaxForwards>(value);
    case HeaderId::kContentLength: return NumberValue<ContentLength>(value);
    case HeaderId::kExpires: return NumberValue<Expires>(value);
    case HeaderId::kUserAgent: return HeaderList{std::make_shared<UserAgentHeader>(std::string(value))};
    case HeaderId::kContentType: return HeaderList{std::make_shared<ContentType>(std::string(value))};
    case HeaderId::kAccept: return HeaderList{std::make_shared<Accept>(std::string(value))};
    case HeaderId::kAllow: return HeaderList{std::make_shared<AllowHeader>(CommaList(value))};
    case HeaderId::kRequire: return HeaderList{std::make_shared<RequireHeader>(CommaList(value))};
    case HeaderId::kSupported: return HeaderList{std::make_shared<SupportedHeader>(CommaList(value))};
    case HeaderId::kRoute: return RouteValue<RouteHeader>(value);
    case HeaderId::kRecordRoute: return RouteValue<RecordRouteHeader>(value);
    case HeaderId::kOther: break;
  }
  return HeaderList{std::make_shared<GenericHeader>(std::string(name), std::string(value))};
}

common::Result<HeaderList> ParseHeader(std::string_view line) {
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return Fail(fmt::format("field name with no value in header: {}", line));
  const std::string_view name = Trim(line.substr(0, colon));
  const std::string_view value = Trim(line.substr(colon + 1));
  return ParseHeaderValue(LookupHeaderName(name), name, value);
}

}  // namespace sipstack::sip::parser
