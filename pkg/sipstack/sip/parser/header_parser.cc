#include "pkg/sipstack/sip/parser/header_parser.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "pkg/sipstack/sip/escape.h"
#include "pkg/sipstack/sip/parser/scanner.h"

namespace sipstack::sip::parser {

namespace {

std::unexpected<common::Error> Fail(std::string text) { return std::unexpected(common::Error(std::move(text))); }
std::unexpected<common::Error> Fail(const ScanError& e) { return Fail(e.text); }

// Splits at every single blank, so two blanks in a row make an empty part.
size_t SplitBlanks(std::string_view line, std::string_view* parts, size_t max_parts, size_t& total) {
  size_t n = 0, from = 0;
  total = 0;
  while (true) {
    const size_t sp = line.find(' ', from);
    if (n < max_parts) parts[n++] = Slice(line, from, sp == std::string_view::npos ? line.size() : sp);
    ++total;
    if (sp == std::string_view::npos) break;
    from = sp + 1;
  }
  return n;
}

// Decodes `text` into `out`; a failure names `what` before its cause.
common::Result<void> UnescapeTo(std::string_view text, EscapeMode mode, std::string_view what, std::string& out) {
  if (auto e = UnescapeInto(text, mode, out)) return std::unexpected(e->Wrap(what));
  return {};
}

bool HasPercent(std::string_view text) {
  return !text.empty() && std::memchr(text.data(), '%', text.size()) != nullptr;
}

// The views of the list being built; lists never nest, so one buffer per thread serves all.
std::vector<ParamView>& ScratchViewsInUse() {
  thread_local std::vector<ParamView> views;
  return views;
}
std::vector<ParamView>& ScratchViews() {
  std::vector<ParamView>& views = ScratchViewsInUse();
  views.clear();
  return views;
}

// The entries of a scanned list as the model stores them. `unescape` decodes names and
// values except quoted values, which print back unchanged.
common::Result<std::vector<Param>> ToEntries(const std::vector<ParamView>& views, bool unescape) {
  std::vector<Param> entries;
  entries.reserve(views.size());
  for (const auto& v : views) {
    Param& p = entries.emplace_back();
    const bool quoted = v.value && v.value->size() >= 2 && v.value->front() == '"' && v.value->back() == '"';
    if (!unescape) {
      p.name.assign(v.name);
      if (v.value) p.value.emplace(*v.value);
      continue;
    }
    if (auto r = UnescapeTo(v.name, EscapeMode::kEscapeParam, "unescape params", p.name); !r) {
      return std::unexpected(r.error());
    }
    if (v.value && !quoted) {
      if (auto r = UnescapeTo(*v.value, EscapeMode::kEscapeParam, "unescape params", p.value.emplace()); !r) {
        return std::unexpected(r.error());
      }
    } else if (v.value) {
      p.value.emplace(*v.value);
    }
  }
  return entries;
}

// Adds entries that need no decoding straight into their list.
void AddViews(const std::vector<ParamView>& views, Params& out) {
  out.AddViews(views.size(), [&views](size_t i) { return std::pair(views[i].name, views[i].value); });
}

// Scans a list into ScratchViews(); `decode` tells whether an entry needs unescaping (a name
// or value without a '%' decodes to itself).
common::Result<std::vector<ParamView>*> ScanList(std::string_view text, const ParamSpec& spec, bool unescape,
                                                 bool& decode, size_t* consumed) {
  std::vector<ParamView>& views = ScratchViews();
  size_t used = 0;
  if (auto e = ScanParams(text, spec, views, used)) return Fail(*e);
  if (consumed) *consumed = used;
  decode = unescape && HasPercent(text.substr(0, used));
  return &views;
}

common::Result<Params> ParseParamList(std::string_view text, const ParamSpec& spec, bool unescape,
                                      size_t* consumed = nullptr) {
  bool decode = false;
  auto views = ScanList(text, spec, unescape, decode, consumed);
  if (!views) return std::unexpected(views.error());
  auto entries = ToEntries(**views, decode);
  if (!entries) return std::unexpected(entries.error());
  return Params(std::move(*entries));
}

// Fills a list that lives in its owner already: Params are never moved on the hot path. A
// list to decode is decoded whole before it is added, so a bad escape adds nothing.
common::Result<void> FillParams(std::string_view text, const ParamSpec& spec, bool unescape, Params& out,
                                size_t* consumed = nullptr) {
  if (text.empty()) {
    if (consumed) *consumed = 0;
    return {};
  }
  bool decode = false;
  auto views = ScanList(text, spec, unescape, decode, consumed);
  if (!views) return std::unexpected(views.error());
  if (!decode) {
    AddViews(**views, out);
    return {};
  }
  auto entries = ToEntries(**views, true);
  if (!entries) return std::unexpected(entries.error());
  for (auto& e : *entries) out.Add(e.name, std::move(e.value));
  return {};
}

// A list made in place in its owner's optional, without a lock taken (nobody else sees it);
// on failure the optional is left as it was.
common::Result<void> EmplaceParams(std::string_view text, const ParamSpec& spec, bool unescape,
                                   std::optional<Params>& out) {
  if (text.empty()) {
    out.emplace();
    return {};
  }
  bool decode = false;
  auto views = ScanList(text, spec, unescape, decode, nullptr);
  if (!views) return std::unexpected(views.error());
  if (!decode) {
    AddViews(**views, out.emplace());
    return {};
  }
  auto entries = ToEntries(**views, true);
  if (!entries) return std::unexpected(entries.error());
  out.emplace(std::move(*entries));
  return {};
}

// The host of a scanned host-port, decoded into `out`. A bracketed IPv6 host may carry a
// zone ("%25eth0"), which decodes under its own rules.
common::Result<void> HostInto(std::string_view host, std::string& out) {
  if (!host.empty() && host[0] == '[') {
    const size_t zone = host.find("%25");
    if (zone != std::string_view::npos) {
      std::string a, z, b;
      if (auto r = UnescapeTo(host.substr(0, zone), EscapeMode::kEscapeHost, "unescape host", a); !r) return r;
      if (auto r = UnescapeTo(host.substr(zone, host.size() - 1 - zone), EscapeMode::kEscapeZone, "unescape zone", z);
          !r) {
        return r;
      }
      if (auto r = UnescapeTo(host.substr(host.size() - 1), EscapeMode::kEscapeHost, "unescape host", b); !r) return r;
      out = a + z + b;
      return {};
    }
  }
  return UnescapeTo(host, EscapeMode::kEscapeHost, "unescape host", out);
}

// The entries of a list that ScanPlainParams accepted whole, as ScanParams cuts them; 0 when
// they are more than kPlainListMax (the caller then scans the list).
constexpr size_t kPlainListMax = 8;
size_t CutPlainList(std::string_view text, ParamView (&out)[kPlainListMax]) {
  size_t count = 0;
  size_t at = 1;  // past the ';'
  while (true) {
    if (count == kPlainListMax) return 0;
    size_t end = at;
    size_t eq = std::string_view::npos;
    for (; end < text.size() && text[end] != ';'; ++end) {
      if (text[end] == '=') eq = end;
    }
    if (eq == std::string_view::npos) {
      out[count++] = ParamView{Slice(text, at, end), std::nullopt};
    } else {
      out[count++] = ParamView{Slice(text, at, eq), Slice(text, eq + 1, end)};
    }
    if (end == text.size()) return count;
    at = end + 1;
  }
}

// Whether a URI is as default-constructed, so that resetting it can be skipped (a URI
// parsed where it lives is nearly always fresh).
bool IsFresh(const Uri& u) {
  return !u.IsWildcard() && !u.IsOpaque() && !u.IsEncrypted() && !u.User() && !u.Password() && u.Host().empty() &&
         !u.Port() && u.UriParams() == nullptr && u.Headers() == nullptr;
}

// Whether ParseSipUri takes `text` by its plain path, which cannot fail: the plain shape
// with a parameter list short enough to be cut without a scan.
bool IsDeferrablePlainUri(std::string_view text) {
  if (PlainSipUriEnd(text) != text.size()) return false;
  // A plain URI holds ';' only where its parameters begin.
  const auto* params = static_cast<const char*>(std::memchr(text.data(), ';', text.size()));
  return params == nullptr ||
         std::count(params, text.data() + text.size(), ';') <= static_cast<std::ptrdiff_t>(kPlainListMax);
}

}  // namespace

common::Result<HostPort> ParseHostPort(std::string_view text) {
  HostPortView view;
  if (auto e = ScanHostPort(text, view)) return Fail(*e);
  HostPort out;
  out.port = view.port;
  if (auto r = HostInto(view.host, out.host); !r) return std::unexpected(r.error());
  return out;
}

common::Result<ParsedParams> ParseParams(std::string_view text, const ParamSpec& spec, bool unescape) {
  ParsedParams out;
  auto p = ParseParamList(text, spec, unescape, &out.consumed);
  if (!p) return std::unexpected(p.error());
  out.params = std::move(*p);
  return out;
}

common::Result<void> ParseSipUri(std::string_view text, Uri& target) {
  if (!IsFresh(target)) target = Uri();
  SipUriView view;
  // A plain URI's userinfo and host decode to themselves.
  const bool plain = ScanPlainSipUri(text, view) == text.size();
  if (!plain) {
    if (auto e = ScanSipUri(text, view)) return Fail(*e);
  }
  target.SetEncrypted(view.secure);
  if (view.user) {
    std::string user;
    if (plain) {
      user.assign(*view.user);
    } else if (auto r = UnescapeTo(*view.user, EscapeMode::kEscapeUserInfo, "unescape username", user); !r) {
      return r;
    }
    target.SetUser(std::move(user));
  }
  if (view.password) {
    std::string password;
    if (plain) {
      password.assign(*view.password);
    } else if (auto r = UnescapeTo(*view.password, EscapeMode::kEscapeUserInfo, "unescape password", password); !r) {
      return r;
    }
    target.SetPassword(std::move(password));
  }
  std::string host;
  if (plain) {
    host.assign(view.host_port.host);
  } else if (auto r = HostInto(view.host_port.host, host); !r) {
    return r;
  }
  target.SetHost(std::move(host));
  target.SetPort(view.host_port.port);
  std::string_view rest = view.params;
  std::string_view headers = rest;
  Params& params = target.EnsureUriParams();
  Params& uri_headers = target.EnsureHeaders();
  // A plain URI's parameters were checked whole by its scan: they are only cut here.
  if (plain && !rest.empty()) {
    ParamView views[kPlainListMax];
    if (const size_t count = CutPlainList(rest, views); count != 0) {
      params.AddViews(count, [&views](size_t i) { return std::pair(views[i].name, views[i].value); });
      return {};
    }
  }
  if (!rest.empty() && rest[0] == ';') {
    size_t used = 0;
    if (auto r = FillParams(rest, kUriParams, true, params, &used); !r) return r;
    headers = rest.substr(used);
  }
  size_t used = 0;
  if (auto r = FillParams(headers, kUriHeaders, true, uri_headers, &used); !r) return r;
  if (used != headers.size()) return Fail(fmt::format("internal error: parse of SIP uri ended early! '{}'", text));
  return {};
}

namespace {

// RFC 3986 scheme: ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ).
bool IsScheme(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  for (char c : s) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

// The bytes an RFC 3986 URI may hold besides ALPHA and DIGIT: unreserved, gen-delims and
// sub-delims; '%' begins an escape.
bool IsUriByte(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) ||
         (c != '\0' && std::strchr("-._~:/?#[]@!$&'()*+,;=%", c) != nullptr);
}

// A URI of another scheme than sip and sips, kept as written: a trunk names its callers by
// tel: URIs. Only its syntax is checked, so that what prints back is a URI a peer can read.
common::Result<void> OpaqueUriInto(std::string_view text, std::string_view scheme, Uri& uri) {
  if (!IsScheme(scheme)) return Fail(fmt::format("unsupported URI schema {}", scheme));
  const std::string_view rest = text.substr(scheme.size() + 1);
  // RFC 3261 absoluteURI: an opaque part is at least one byte.
  if (rest.empty()) return Fail(fmt::format("nothing after ':' in URI {}", text));
  for (size_t i = 0; i < rest.size(); ++i) {
    const char c = rest[i];
    if (!IsUriByte(c)) return Fail(fmt::format("invalid character {} in URI {}", Quote(rest.substr(i, 1)), text));
    if (c == '%' && (i + 2 >= rest.size() || !std::isxdigit(static_cast<unsigned char>(rest[i + 1])) ||
                     !std::isxdigit(static_cast<unsigned char>(rest[i + 2])))) {
      return Fail(fmt::format("invalid URL escape {}", Quote(rest.substr(i, 3))));
    }
  }
  uri = Uri::Opaque(scheme, rest);
  return {};
}

}  // namespace

common::Result<void> ParseUriInto(std::string_view text, Uri& target) {
  // "sip:" or "sips:" in any case: what ClassifyUri tells a SIP URI by.
  const auto lower = [&text](size_t i) { return static_cast<char>(text[i] | 0x20); };
  if (text.size() >= 5 && lower(0) == 's' && lower(1) == 'i' && lower(2) == 'p' &&
      (text[3] == ':' || (lower(3) == 's' && text[4] == ':'))) {
    return ParseSipUri(text, target);
  }
  UriKind kind;
  std::string_view scheme;
  if (auto e = ClassifyUri(text, kind, scheme)) return Fail(*e);
  if (kind == UriKind::kWildcard) {
    target = Uri::Wildcard();
    return {};
  }
  if (kind == UriKind::kOther) return Fail(fmt::format("unsupported URI schema {}", scheme));
  return ParseSipUri(text, target);
}

common::Result<void> ParseAnyUriInto(std::string_view text, Uri& target) {
  UriKind kind;
  std::string_view scheme;
  if (auto e = ClassifyUri(text, kind, scheme)) return Fail(*e);
  if (kind == UriKind::kOther) return OpaqueUriInto(text, scheme, target);
  if (kind == UriKind::kWildcard) {
    target = Uri::Wildcard();
    return {};
  }
  return ParseSipUri(text, target);
}

common::Result<Uri> ParseUri(std::string_view text) {
  Uri uri;
  if (auto r = ParseUriInto(text, uri); !r) return std::unexpected(r.error());
  return uri;
}

bool RequestLineBlanks(std::string_view line, size_t& first, size_t& last) {
  constexpr size_t npos = std::string_view::npos;
  first = last = npos;
  unsigned count = 0;  // of the blanks, counted up to three for every sixteen bytes
  // The blanks `bits` of the bytes from `at` on.
  const auto take = [&](uint32_t bits, size_t at) {
    if (bits == 0) return;
    if (first == npos) first = at + static_cast<size_t>(__builtin_ctz(bits));
    last = at + 31 - static_cast<size_t>(__builtin_clz(bits));
    const uint32_t more = bits & (bits - 1);
    count += 1 + (more != 0) + ((more & (more - 1)) != 0);
  };
  const char* p = line.data();
  const size_t n = line.size();
  size_t i = 0;
#if defined(__SSE2__)
  // Sixteen bytes a step; the last step reads the last sixteen and drops what was seen.
  const auto blanks = [p](size_t at) { return ByteBits16(p + at, ' '); };
  if (n >= 16) {
    for (; i + 16 <= n; i += 16) take(blanks(i), i);
    if (i < n) take(blanks(n - 16) >> (i - (n - 16)), i);
    return count == 2;
  }
#endif
  for (; i < n; ++i) {
    if (p[i] == ' ') take(1, i);
  }
  return count == 2;
}

common::Result<void> ParseRequestLineAt(std::string_view line, size_t first, size_t last, RequestLineParts& out,
                                        bool defer_plain_uri) {
  const std::string_view uri = Slice(line, first + 1, last);
  out.method_len = static_cast<uint32_t>(first);
  out.recipient_deferred = defer_plain_uri && IsDeferrablePlainUri(uri);
  if (out.recipient_deferred) {
    out.recipient_at = static_cast<uint32_t>(first + 1);
    out.recipient_len = static_cast<uint32_t>(uri.size());
  } else if (auto r = ParseAnyUriInto(uri, out.recipient); !r) {
    return r;
  }
  if (out.recipient.IsWildcard()) {
    return Fail(fmt::format("wildcard URI '*' not permitted in request line: '{}'", line));
  }
  out.version_at = static_cast<uint32_t>(last + 1);
  out.version_len = static_cast<uint32_t>(line.size() - last - 1);
  return {};
}

common::Result<RequestLine> ParseRequestLine(std::string_view line) {
  size_t first = 0, last = 0;
  if (!RequestLineBlanks(line, first, last)) return Fail(fmt::format("request line should have 2 spaces: '{}'", line));
  RequestLineParts parts;
  if (auto r = ParseRequestLineAt(line, first, last, parts, false); !r) return std::unexpected(r.error());
  RequestLine out;
  out.method.assign(line.substr(0, parts.method_len));
  out.recipient = std::move(parts.recipient);
  out.sip_version.assign(line.substr(parts.version_at, parts.version_len));
  return out;
}

common::Result<void> ParseStatusLineParts(std::string_view line, StatusLineParts& out) {
  std::string_view parts[2];
  size_t total = 0;
  SplitBlanks(line, parts, 2, total);
  if (total < 3) return Fail(fmt::format("status line has too few spaces: '{}'", line));
  uint64_t code = 0;
  if (auto e = ScanNumber(parts[1], 65535, code)) return Fail(*e);
  out.version_len = static_cast<uint32_t>(parts[0].size());
  out.status_code = static_cast<uint16_t>(code);
  out.reason_at = static_cast<uint32_t>(parts[0].size() + parts[1].size() + 2);
  out.reason_len = static_cast<uint32_t>(line.size() - out.reason_at);
  return {};
}

common::Result<StatusLine> ParseStatusLine(std::string_view line) {
  StatusLineParts parts;
  if (auto r = ParseStatusLineParts(line, parts); !r) return std::unexpected(r.error());
  StatusLine out;
  out.sip_version.assign(line.substr(0, parts.version_len));
  out.status_code = parts.status_code;
  out.reason.assign(line.substr(parts.reason_at, parts.reason_len));
  return out;
}

namespace {

// One address into its three parts, each filled where it lives.
common::Result<void> AddressInto(std::string_view text, MaybeString& display_name, Uri& uri, Params& params) {
  AddressView view;
  if (auto e = ScanAddress(text, view)) return Fail(*e);
  if (view.display_name) display_name.emplace(*view.display_name);
  if (auto r = ParseUriInto(view.uri, uri); !r) return r;
  return FillParams(view.params, kAddressParams, false, params);
}

}  // namespace

common::Result<AddressValue> ParseAddressValue(std::string_view text) {
  AddressValue out;
  if (auto r = AddressInto(text, out.display_name, out.uri, out.params); !r) return std::unexpected(r.error());
  return out;
}

common::Result<std::vector<AddressValue>> ParseAddressValues(std::string_view value) {
  std::vector<std::string_view> parts;
  if (auto e = SplitAddresses(value, parts)) return Fail(*e);
  std::vector<AddressValue> out(parts.size());
  for (size_t i = 0; i < parts.size(); ++i) {
    if (auto r = AddressInto(parts[i], out[i].display_name, out[i].uri, out[i].params); !r) {
      return std::unexpected(r.error());
    }
  }
  return out;
}

namespace {

using Out = HeaderList;

// A From or To: one address, never the wildcard; its URI a SIP one or an opaque one.
struct OneAddressView {
  AddressView address;
  UriKind kind = UriKind::kSip;
  std::string_view scheme;
};
// An address list whose commas cut an address apart: a part before the last that holds no
// '<' and no ':' is neither an address nor a URI, so its comma stood in a display name that
// was not quoted ("Bell, Alexander <sip:...>").
common::Result<void> CheckUnquotedComma(std::string_view lower, std::string_view value,
                                        const std::vector<std::string_view>& parts) {
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    if (parts[i].find_first_of("<:") == std::string_view::npos) {
      return Fail(fmt::format("bad display name in {}: header: a comma outside quotes: {}", lower, value));
    }
  }
  return {};
}

common::Result<void> ScanOneAddress(std::string_view lower, std::string_view value, OneAddressView& out) {
  thread_local std::vector<std::string_view> parts;
  if (auto e = SplitAddresses(value, parts)) return Fail(*e);
  if (parts.size() > 1) {
    if (auto r = CheckUnquotedComma(lower, value, parts); !r) return r;
    return Fail(fmt::format("multiple {}: headers in message:\n{}: {}", lower, lower, value));
  }
  if (auto e = ScanAddress(parts[0], out.address)) return Fail(*e);
  if (auto e = ClassifyUri(out.address.uri, out.kind, out.scheme)) return Fail(*e);
  if (out.kind == UriKind::kWildcard) {
    return Fail(fmt::format("wildcard uri not permitted in {}: header: {}", lower, value));
  }
  return {};
}

template <class H>
common::Result<void> OneAddress(std::string_view lower, std::string_view value, Out& out) {
  OneAddressView v;
  if (auto r = ScanOneAddress(lower, value, v); !r) return r;
  const AddressView& view = v.address;
  auto h = std::make_shared<H>();
  if (view.display_name) h->display_name.emplace(*view.display_name);
  auto r = v.kind == UriKind::kSip ? ParseSipUri(view.uri, h->address) : OpaqueUriInto(view.uri, v.scheme, h->address);
  if (!r) return r;
  if (auto p = EmplaceParams(view.params, kAddressParams, false, h->params); !p) return p;
  out.push_back(std::move(h));
  return {};
}

common::Result<void> Contacts(std::string_view value, Out& out) {
  thread_local std::vector<std::string_view> parts;
  if (auto e = SplitAddresses(value, parts)) return Fail(*e);
  if (auto r = CheckUnquotedComma("contact", value, parts); !r) return r;
  const size_t before = out.size();
  for (std::string_view part : parts) {
    auto h = std::make_shared<ContactHeader>();
    AddressView view;
    common::Result<void> r;
    if (auto e = ScanAddress(part, view)) {
      r = Fail(*e);
    } else {
      if (view.display_name) h->display_name.emplace(*view.display_name);
      r = ParseAnyUriInto(view.uri, h->address);
      if (r) r = EmplaceParams(view.params, kAddressParams, false, h->params);
    }
    if (r && h->address.IsWildcard()) {
      if (!h->params->Empty()) {
        r = Fail(fmt::format("wildcard contact header should contain no parameters: '{}", value));
      } else if (h->display_name) {
        r = Fail(fmt::format("wildcard contact header should contain no display name {}", value));
      }
    }
    if (!r) {
      out.resize(before);
      return r;
    }
    out.push_back(std::move(h));
  }
  return {};
}

common::Result<void> ScanCSeq(std::string_view value, uint32_t& seq, std::string_view& method) {
  std::string_view parts[2];
  if (SplitByWhitespace(value, parts, 2) != 2) {
    return Fail(fmt::format("CSeq field should have precisely one whitespace section: '{}'", value));
  }
  uint64_t n = 0;
  if (auto e = ScanNumber(parts[0], 0xffffffffu, n)) return Fail(*e);
  if (n > 2147483647u) return Fail(fmt::format("invalid CSeq {}: exceeds maximum permitted value 2**31 - 1", n));
  method = TrimSpace(parts[1]);
  if (method.find(';') != std::string_view::npos) return Fail(fmt::format("unexpected ';' in CSeq body: {}", value));
  seq = static_cast<uint32_t>(n);
  return {};
}

common::Result<void> CSeqValue(std::string_view value, Out& out) {
  uint32_t seq = 0;
  std::string_view method;
  if (auto r = ScanCSeq(value, seq, method); !r) return r;
  out.push_back(std::make_shared<CSeq>(seq, std::string(method)));
  return {};
}

// Whether `text` holds a blank, a tab or a semicolon: sixteen bytes a step (the last step
// reads the last sixteen again), or eight, each compared at once by the zero-byte test on the
// word XOR-ed with the byte.
bool HasBlankOrSemicolon(std::string_view text) {
  const char* p = text.data();
  size_t n = text.size();
#if defined(__SSE2__)
  if (n >= 16) {
    for (size_t at = 0;; at += 16) {
      if (at + 16 > n) at = n - 16;
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at));
      const auto eq = [&v](char c) { return _mm_cmpeq_epi8(v, _mm_set1_epi8(c)); };
      const __m128i hit = _mm_or_si128(_mm_or_si128(eq(' '), eq('\t')), eq(';'));
      if (_mm_movemask_epi8(hit) != 0) return true;
      if (at + 16 == n) return false;
    }
  }
#endif
  constexpr uint64_t kOnes = 0x0101010101010101ULL, kHighs = 0x8080808080808080ULL;
  const auto zeros = [](uint64_t v) { return (v - kOnes) & ~v & kHighs; };  // non-zero when a byte of v is zero
  for (; n >= 8; p += 8, n -= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    if ((zeros(w ^ (kOnes * ' ')) | zeros(w ^ (kOnes * '\t')) | zeros(w ^ (kOnes * ';'))) != 0) return true;
  }
  for (; n > 0; ++p, --n) {
    if (*p == ' ' || *p == '\t' || *p == ';') return true;
  }
  return false;
}

common::Result<void> ScanCallId(std::string_view value) {
  if (value.empty()) return Fail("empty Call-ID body");
  if (!HasBlankOrSemicolon(value)) return {};
  // A blank is reported before a semicolon, wherever each stands.
  if (value.find_first_of(" \t") != std::string_view::npos) {
    return Fail(fmt::format("unexpected whitespace in CallID header body '{}'", value));
  }
  return Fail(fmt::format("unexpected semicolon in CallID header body '{}'", value));
}

common::Result<void> CallIdValue(std::string_view value, Out& out) {
  if (auto r = ScanCallId(value); !r) return r;
  out.push_back(std::make_shared<CallID>(std::string(value)));
  return {};
}

// Each hop of a Via value, scanned: on_hop(index, count, view) takes it further.
template <class OnHop>
common::Result<void> ScanViaHops(std::string_view value, OnHop&& on_hop) {
  thread_local std::vector<std::string_view> entries;
  SplitCommas(value, entries);
  for (size_t i = 0; i < entries.size(); ++i) {
    ViaHopView v;
    if (auto e = ScanViaHop(entries[i], v)) return Fail(*e);
    if (auto r = on_hop(i, entries.size(), v); !r) return r;
  }
  return {};
}

common::Result<void> ViaValue(std::string_view value, Out& out) {
  auto via = std::make_shared<ViaHeader>();
  auto r = ScanViaHops(value, [&via](size_t i, size_t count, const ViaHopView& v) -> common::Result<void> {
    if (i == 0) via->hops.reserve(count);
    ViaHop& hop = via->hops.emplace_back();
    if (auto p = EmplaceParams(v.params, kViaParams, false, hop.params); !p) return p;
    // A new hop holds "SIP" and "2.0" already, which nearly every hop has.
    if (hop.protocol_name != v.protocol_name) hop.protocol_name.assign(v.protocol_name);
    if (hop.protocol_version != v.protocol_version) hop.protocol_version.assign(v.protocol_version);
    hop.transport.assign(v.transport);
    hop.host.assign(v.sent_by.host);
    hop.port = v.sent_by.port;
    return {};
  });
  if (!r) return r;
  out.push_back(std::move(via));
  return {};
}

// RFC 3261 20.22: Max-Forwards is an integer from 0 to 255.
constexpr uint64_t kMaxForwardsLimit = 255;

template <class H>
common::Result<void> NumberValue(std::string_view value, uint64_t max, Out& out) {
  uint64_t n = 0;
  if (auto e = ScanNumber(value, max, n)) return Fail(*e);
  out.push_back(std::make_shared<H>(static_cast<uint32_t>(n)));
  return {};
}

// A token byte of RFC 3261 25.1.
bool IsTokenByte(char c) { return IsPlain(c, kPlainToken) || c == '%'; }

// RFC 3261 20.15: m-type SLASH m-subtype *(SEMI m-attribute EQUAL m-value), an m-value a
// token or a quoted string, blanks allowed around the separators.
common::Result<void> ScanMediaType(std::string_view value) {
  const size_t n = value.size();
  size_t i = 0;
  const auto token = [&] {
    const size_t at = i;
    while (i < n && IsTokenByte(value[i])) ++i;
    return i > at;
  };
  const auto blanks = [&] {
    while (i < n && (value[i] == ' ' || value[i] == '\t')) ++i;
  };
  const auto separator = [&](char c) {
    blanks();
    if (i == n || value[i] != c) return false;
    ++i;
    blanks();
    return true;
  };
  const auto bad = [&value] { return Fail(fmt::format("invalid media type in Content-Type header: '{}'", value)); };
  if (!token() || !separator('/') || !token()) return bad();
  while (true) {
    blanks();
    if (i == n) return {};
    if (!separator(';') || !token() || !separator('=')) return bad();
    if (i < n && value[i] == '"') {
      for (++i; i < n && value[i] != '"'; ++i) {
        if (value[i] == '\\') ++i;  // a quoted pair
      }
      if (i >= n) return bad();
      ++i;
    } else if (!token()) {
      return bad();
    }
  }
}

common::Result<void> ContentLengthValue(std::string_view value, Out& out) {
  uint32_t number = 0;
  auto header = ParseContentLength(value, number);
  if (!header) return std::unexpected(std::move(header.error()));
  out.push_back(std::move(*header));
  return {};
}

std::vector<std::string> CommaList(std::string_view value) {
  std::vector<std::string> out;
  out.reserve(1 + static_cast<size_t>(std::count(value.begin(), value.end(), ',')));
  size_t from = 0;
  while (true) {
    const size_t comma = value.find(',', from);
    out.emplace_back(TrimSpace(value.substr(from, comma == std::string_view::npos ? comma : comma - from)));
    if (comma == std::string_view::npos) break;
    from = comma + 1;
  }
  return out;
}

template <class H>
common::Result<void> RouteValue(std::string_view value, Out& out) {
  thread_local std::vector<std::string_view> parts;
  if (auto e = SplitAddresses(value, parts)) return Fail(*e);
  auto h = std::make_shared<H>();
  h->addresses.resize(parts.size());
  for (size_t i = 0; i < parts.size(); ++i) {
    // Display names and the parameters after '>' of a route entry are not kept.
    MaybeString display_name;
    Params params;
    if (auto r = AddressInto(parts[i], display_name, h->addresses[i], params); !r) return r;
  }
  out.push_back(std::move(h));
  return {};
}

template <class H>
common::Result<void> Text(std::string_view value, Out& out) {
  out.push_back(std::make_shared<H>(std::string(value)));
  return {};
}

// These mirror the parsers above step by step, on views only; any doubt answers false and the
// line goes through the parser, so a key read here is the one its header would give.

// The value of the last entry named `name` (a repeated name takes the later value, see
// Params::Add); empty for a flag or none.
std::string_view LastValue(const std::vector<ParamView>& views, std::string_view name) {
  std::string_view out;
  for (const auto& v : views) {
    if (v.name == name) out = v.value.value_or(std::string_view());
  }
  return out;
}

// ScanParams of a non-empty list, as EmplaceParams and FillParams scan it.
bool ScanListOnly(std::string_view text, const ParamSpec& spec, size_t* consumed = nullptr) {
  std::vector<ParamView>& views = ScratchViews();
  size_t used = 0;
  if (ScanParams(text, spec, views, used)) return false;
  if (consumed) *consumed = used;
  return true;
}

// ParseSipUri without escapes.
bool PlainSipUri(std::string_view text) {
  if (HasPercent(text)) return false;
  SipUriView view;
  if (ScanSipUri(text, view) || !IsPlainHost(view.host_port.host)) return false;
  std::string_view headers = view.params;
  if (!headers.empty() && headers[0] == ';') {
    size_t used = 0;
    if (!ScanListOnly(headers, kUriParams, &used)) return false;
    headers = headers.substr(used);
  }
  size_t used = 0;
  return headers.empty() || (ScanListOnly(headers, kUriHeaders, &used) && used == headers.size());
}

// The common From or To, `["name"] <sip:user@host[:port][;params]>[;params]`, in one pass;
// false for any other shape, which the general check then takes.
bool PlainAddressKey(std::string_view value, LineKey& out) {
  const size_t n = value.size();
  if (n == 0 || IsSpace(value[0])) return false;
  size_t i = 0;
  if (value[0] == '"') {
    for (i = 1; i < n && value[i] != '"'; ++i) {
      if (value[i] == '\\' || value[i] == ',') return false;
    }
    if (i == n) return false;
    for (++i; i < n && IsSpace(value[i]);) ++i;
  } else {
    for (; i < n && value[i] != '<'; ++i) {
      if (value[i] == '"' || value[i] == ',') return false;
    }
  }
  if (i == n || value[i] != '<') return false;
  const std::string_view rest = Slice(value, i + 1, n);
  const size_t uri_end = PlainSipUriEnd(rest);
  if (uri_end >= rest.size() || rest[uri_end] != '>') return false;
  for (i += uri_end + 2; i < n && IsSpace(value[i]);) ++i;
  out.text = {};
  if (i == n) return true;
  return value[i] == ';' && ScanPlainParams(value, i, "tag", out.text, true) == n;
}

// OneAddress of a SIP URI; the key is the tag.
bool AddressKey(std::string_view lower, std::string_view value, LineKey& out) {
  if (PlainAddressKey(value, out)) return true;
  OneAddressView v;
  if (!ScanOneAddress(lower, value, v) || v.kind != UriKind::kSip || !PlainSipUri(v.address.uri)) return false;
  out.text = {};
  if (v.address.params.empty()) return true;
  if (!ScanListOnly(v.address.params, kAddressParams)) return false;
  out.text = LastValue(ScratchViewsInUse(), "tag");
  return true;
}

// Contacts, RouteValue: every address of a SIP URI without escapes, none the wildcard.
bool AddressesDecode(std::string_view lower, std::string_view value) {
  LineKey unused;
  if (PlainAddressKey(value, unused)) return true;
  thread_local std::vector<std::string_view> parts;
  if (SplitAddresses(value, parts) || !CheckUnquotedComma(lower, value, parts)) return false;
  for (std::string_view part : parts) {
    AddressView v;
    UriKind kind;
    std::string_view scheme;
    if (ScanAddress(part, v) || ClassifyUri(v.uri, kind, scheme) || kind != UriKind::kSip || !PlainSipUri(v.uri)) {
      return false;
    }
    if (!v.params.empty() && !ScanListOnly(v.params, kAddressParams)) return false;
  }
  return true;
}

// The sent protocol and sent-by of the common Via hop, `proto/version/transport host[:port]`,
// in one pass: the index past them, npos for any other shape. `transport`, `host` and `port`
// get theirs (the host up to the last colon; without a port, up to the end of the span).
size_t ScanPlainViaHead(std::string_view value, std::string_view& transport, std::string_view& host,
                        std::optional<Port>& port) {
  constexpr size_t kNo = std::string_view::npos;
  const size_t n = value.size();
  // The three parts of the sent protocol, each ended by its own byte; nearly every hop
  // begins with the same two.
  constexpr std::string_view kSip20 = "SIP/2.0/";
  size_t i = 0;
  int parts = 3;
  if (n > kSip20.size() && std::memcmp(value.data(), kSip20.data(), kSip20.size()) == 0) {
    i = kSip20.size();
    parts = 1;
  }
  for (; parts > 0; --parts) {
    const char stop = parts == 1 ? ' ' : '/';
    const size_t at = i;
    i = SpanPlain(value, i, kPlainToken);
    if (i == at || i == n || (value[i] != stop && !(stop == ' ' && value[i] == '\t'))) return kNo;
    if (parts == 1) transport = Slice(value, at, i);
    ++i;
  }
  while (i < n && (value[i] == ' ' || value[i] == '\t')) ++i;
  const size_t host_at = i;
  size_t first_colon = kNo, last_colon = kNo;
  i = SpanPlainHostPort(value, i, first_colon, last_colon);
  const size_t host_end = last_colon == kNo ? i : last_colon;
  if (host_end == host_at) return kNo;
  host = Slice(value, host_at, host_end);
  port.reset();
  if (last_colon != kNo && last_colon + 1 < i) {
    uint16_t number = 0;
    if (!ScanPlainPort(value, last_colon + 1, i, number)) return kNo;
    port = number;
  }
  return i;
}

// The common Via, one hop `proto/version/transport host[:port][;params]`, in one pass; false
// for any other shape.
bool PlainViaKey(std::string_view value, LineKey& out) {
  const size_t n = value.size();
  std::string_view transport, host;
  std::optional<Port> port;
  const size_t i = ScanPlainViaHead(value, transport, host, port);
  if (i == std::string_view::npos) return false;
  out.text = {};
  if (i == n) return true;
  return value[i] == ';' && ScanPlainParams(value, i, "branch", out.text) == n;
}

// ViaValue; the key is the first hop's branch.
bool ViaKey(std::string_view value, LineKey& out) {
  if (PlainViaKey(value, out)) return true;
  out.text = {};
  auto r = ScanViaHops(value, [&out](size_t i, size_t, const ViaHopView& v) -> common::Result<void> {
    if (v.params.empty()) return {};
    if (!ScanListOnly(v.params, kViaParams)) return Fail("");
    if (i == 0) out.text = LastValue(ScratchViewsInUse(), "branch");
    return {};
  });
  return r.has_value();
}

// The common CSeq, `digits method`, in one pass; false for any other shape.
bool PlainCSeqKey(std::string_view value, LineKey& out) {
  const size_t n = value.size();
  size_t i = 0;
  uint32_t number = 0;
  for (; i < n && IsPlain(value[i], kPlainDigit); ++i) {
    if (i == 9) return false;  // nine digits never pass 2**31 - 1
    number = number * 10 + static_cast<uint32_t>(value[i] - '0');
  }
  if (i == 0 || i == n || (value[i] != ' ' && value[i] != '\t')) return false;
  while (i < n && (value[i] == ' ' || value[i] == '\t')) ++i;
  const size_t method_at = i;
  i = SpanPlain(value, i, kPlainToken);
  if (i == method_at || i != n) return false;
  out.number = number;
  out.text = Slice(value, method_at, n);
  return true;
}

bool CSeqKey(std::string_view value, LineKey& out) {
  return PlainCSeqKey(value, out) || ScanCSeq(value, out.number, out.text).has_value();
}

bool CallIdKey(std::string_view value, LineKey& out) {
  out.text = value;
  return !value.empty() && !HasBlankOrSemicolon(value);  // what ScanCallId accepts
}

}  // namespace

bool ReadPlainSentBy(std::string_view value, PlainSentBy& out) {
  const size_t i = ScanPlainViaHead(value, out.transport, out.host, out.port);
  if (i == std::string_view::npos || i == value.size() || value[i] != ';') return false;
  // A colon that ends the span without a port after it is left to the decoder.
  const bool whole = out.host.data() + out.host.size() == value.data() + i;
  if (out.host.find(':') != std::string_view::npos || (!out.port && !whole)) return false;
  std::string_view branch;
  if (ScanPlainParams(value, i, "branch", branch) != value.size()) return false;
  out.params = Slice(value, i, value.size());
  return true;
}

bool ReadLineKey(HeaderId id, std::string_view value, LineKey& out) {
  switch (id) {
    case HeaderId::kVia: out.key = MatchKey::kViaBranch; return ViaKey(value, out);
    case HeaderId::kFrom: out.key = MatchKey::kFromTag; return AddressKey("from", value, out);
    case HeaderId::kTo: out.key = MatchKey::kToTag; return AddressKey("to", value, out);
    case HeaderId::kCallId: out.key = MatchKey::kCallId; return CallIdKey(value, out);
    case HeaderId::kCSeq: out.key = MatchKey::kCSeq; return CSeqKey(value, out);
    default: return false;
  }
}

bool LineDecodes(HeaderId id, std::string_view value) {
  switch (id) {
    case HeaderId::kContact: return AddressesDecode("contact", value);
    case HeaderId::kRoute:
    case HeaderId::kRecordRoute: return AddressesDecode({}, value);
    case HeaderId::kMaxForwards:
    case HeaderId::kExpires: {
      const uint64_t max = id == HeaderId::kMaxForwards ? kMaxForwardsLimit : 0xffffffffu;
      // Up to nine digits, as nearly every value, read here; a longer one by ScanNumber.
      if (value.empty() || value.size() > 9) {
        uint64_t n = 0;
        return !ScanNumber(value, max, n);
      }
      uint64_t n = 0;
      for (const char c : value) {
        if (!IsPlain(c, kPlainDigit)) return false;
        n = n * 10 + static_cast<uint64_t>(c - '0');
      }
      return n <= max;
    }
    case HeaderId::kContentType: return ScanMediaType(value).has_value();
    case HeaderId::kTo:
    case HeaderId::kFrom:
    case HeaderId::kCallId:
    case HeaderId::kCSeq:
    case HeaderId::kVia:
    case HeaderId::kContentLength: return false;
    default: return true;  // kept as text, or a list of tokens: never refused
  }
}

// Content-Length headers are immutable, and the messages of a connection carry few values (0,
// the size of the usual offer), so each thread hands out again the last header it made of a
// value instead of making a new one.
common::Result<HeaderPtr> ParseContentLength(std::string_view value, uint32_t& number) {
  uint64_t n = 0;
  if (auto e = ScanNumber(value, 0xffffffffu, n)) return Fail(*e);
  number = static_cast<uint32_t>(n);
  struct Entry {
    uint32_t number = 0;
    HeaderPtr header;
  };
  thread_local std::array<Entry, 64> made;
  Entry& e = made[number % made.size()];
  if (!e.header || e.number != number) e = Entry{number, std::make_shared<ContentLength>(number)};
  return e.header;
}

common::Result<void> ParseHeaderValue(HeaderId id, std::string_view name, std::string_view value, HeaderList& out) {
  switch (id) {
    case HeaderId::kTo: return OneAddress<ToHeader>("to", value, out);
    case HeaderId::kFrom: return OneAddress<FromHeader>("from", value, out);
    case HeaderId::kContact: return Contacts(value, out);
    case HeaderId::kCallId: return CallIdValue(value, out);
    case HeaderId::kCSeq: return CSeqValue(value, out);
    case HeaderId::kVia: return ViaValue(value, out);
    case HeaderId::kMaxForwards: return NumberValue<MaxForwards>(value, kMaxForwardsLimit, out);
    case HeaderId::kContentLength: return ContentLengthValue(value, out);
    case HeaderId::kExpires: return NumberValue<Expires>(value, 0xffffffffu, out);
    case HeaderId::kUserAgent: return Text<UserAgentHeader>(value, out);
    case HeaderId::kContentType:
      if (auto r = ScanMediaType(value); !r) return r;
      return Text<ContentType>(value, out);
    case HeaderId::kAccept: return Text<Accept>(value, out);
    case HeaderId::kAllow: out.push_back(std::make_shared<AllowHeader>(CommaList(value))); return {};
    case HeaderId::kRequire: out.push_back(std::make_shared<RequireHeader>(CommaList(value))); return {};
    case HeaderId::kSupported: out.push_back(std::make_shared<SupportedHeader>(CommaList(value))); return {};
    case HeaderId::kRoute: return RouteValue<RouteHeader>(value, out);
    case HeaderId::kRecordRoute: return RouteValue<RecordRouteHeader>(value, out);
    case HeaderId::kOther: break;
    default:
      // A compact form is kept under the full name, the name of its group.
      if (IsTextKind(id) && name.size() == 1) name = CanonicalName(id);
      break;
  }
  out.push_back(std::make_shared<GenericHeader>(std::string(name), std::string(value)));
  return {};
}

common::Result<HeaderList> ParseHeader(std::string_view line) {
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return Fail(fmt::format("field name with no value in header: {}", line));
  const std::string_view name = TrimSpace(line.substr(0, colon));
  const std::string_view value = TrimSpace(line.substr(colon + 1));
  HeaderList out;
  if (auto r = ParseHeaderValue(LookupHeaderName(name), name, value, out); !r) return std::unexpected(r.error());
  return out;
}

}  // namespace sipstack::sip::parser
