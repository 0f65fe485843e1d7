/*
 * Holds three forms of URI in one value: the wildcard flag, a non-empty opaque text, or else the
 * parts of a SIP URI. The setters go through HasParts, and printing, cloning and comparing settle
 * the first two forms before they touch the parts. Address adds a display name and parameters
 * around a URI and leaves the URI's own work to it.
 */
#include "pkg/sipstack/sip/uri.h"

#include <fmt/format.h>

#include "pkg/sipstack/sip/escape.h"

namespace sipstack::sip {

Uri Uri::Wildcard() {
  Uri u;
  u.wildcard_ = true;
  return u;
}

Uri Uri::Opaque(std::string_view scheme, std::string_view rest) {
  Uri u;
  u.opaque_.reserve(scheme.size() + 1 + rest.size());
  u.opaque_.append(scheme).append(1, ':').append(rest);
  return u;
}

std::string Uri::Scheme() const {
  if (wildcard_) return {};
  if (opaque_.empty()) return encrypted_ ? "sips" : "sip";
  // The first colon ends the scheme, so "TEL:+49" gives "tel".
  return ToLowerAscii(std::string_view(opaque_).substr(0, opaque_.find(':')));
}

void Uri::SetEncrypted(bool encrypted) {
  if (HasParts()) encrypted_ = encrypted;
}
void Uri::SetUser(MaybeString user) {
  if (HasParts()) user_ = std::move(user);
}
void Uri::SetPassword(MaybeString password) {
  if (HasParts()) password_ = std::move(password);
}
void Uri::SetHost(std::string host) {
  if (HasParts()) host_ = std::move(host);
}
void Uri::SetPort(MaybePort port) {
  if (HasParts()) port_ = port;
}
void Uri::SetUriParams(std::optional<Params> params) {
  if (HasParts()) uri_params_ = std::move(params);
}
void Uri::SetHeaders(std::optional<Params> headers) {
  if (HasParts()) headers_ = std::move(headers);
}

// The reference points into this URI, so it dangles once SetUriParams clears the list or the URI
// is gone.
Params& Uri::EnsureUriParams() {
  // A wildcard or opaque URI has no lists; it still hands out one so that callers need no
  // branch, but the list never prints (String gives "*" or the text as received).
  if (!uri_params_) uri_params_.emplace();
  return *uri_params_;
}

Params& Uri::EnsureHeaders() {
  if (!headers_) headers_.emplace();
  return *headers_;
}

void Uri::AppendTo(std::string& out) const {
  if (wildcard_) {
    out.push_back('*');
    return;
  }
  if (IsOpaque()) {
    out += opaque_;
    return;
  }
  out += encrypted_ ? "sips:" : "sip:";
  // The password prints only inside this branch: with an absent or empty user, a stored password
  // leaves no trace in the text.
  if (user_ && !user_->empty()) {
    AppendEscaped(out, *user_, EscapeMode::kEscapeUserInfo);
    if (password_ && !password_->empty()) {
      out.push_back(':');
      AppendEscaped(out, *password_, EscapeMode::kEscapeUserInfo);
    }
    out.push_back('@');
  }
  AppendEscaped(out, host_, EscapeMode::kEscapeHost);
  if (port_) {
    out.push_back(':');
    AppendDecimal(out, *port_);
  }
  AppendParamsSuffix(out, uri_params_, ';', ';', EscapeMode::kEscapeParam);
  // The first header follows "?" and later ones "&", as in "?a=1&b=2".
  AppendParamsSuffix(out, headers_, '?', '&', EscapeMode::kEscapeParam);
}

std::string Uri::String() const {
  std::string out;
  // Only an estimate to save reallocations; a longer text still fits because the string grows.
  out.reserve(32 + host_.size() + opaque_.size());
  AppendTo(out);
  return out;
}

Uri Uri::Clone() const {
  if (IsOpaque()) {
    // Only the text: a list handed out by Ensure* is not part of the value.
    Uri u;
    u.opaque_ = opaque_;
    return u;
  }
  Uri u = *this;
  if (!wildcard_) {
    // An absent list differs from an empty one in Equals, so the clone of a URI that lacked a list
    // is not equal to its source, though both print alike.
    if (!u.uri_params_) u.uri_params_.emplace();
    if (!u.headers_) u.headers_.emplace();
  }
  return u;
}

bool Uri::Equals(const Uri& other) const {
  if (this == &other) return true;
  if (wildcard_ || other.wildcard_) return wildcard_ && other.wildcard_;
  if (IsOpaque() || other.IsOpaque()) {
    if (!IsOpaque() || !other.IsOpaque()) return false;
    const size_t colon = opaque_.find(':');
    // Equal colon positions mean schemes of equal length, and the comparison from the colon on is
    // exact: "TEL:+49" equals "tel:+49", but "tel:1;x=a" does not equal "tel:1;x=A".
    return colon == other.opaque_.find(':') && Scheme() == other.Scheme() &&
           opaque_.compare(colon, std::string::npos, other.opaque_, colon) == 0;
  }
  return encrypted_ == other.encrypted_ && user_ == other.user_ && password_ == other.password_ &&
         host_ == other.host_ && port_ == other.port_ && ParamsEqual(uri_params_, other.uri_params_) &&
         ParamsEqual(headers_, other.headers_);
}

void Address::AppendTo(std::string& out) const {
  if (display_name && !display_name->empty()) {
    out.push_back('"');
    // The name goes between the quotes as stored, so a quote inside it must already carry its
    // backslash.
    out += *display_name;
    out += "\" ";
  }
  // The brackets keep the URI's own parameters apart from those of the address, such as the tag,
  // which follow the ">".
  out.push_back('<');
  uri.AppendTo(out);
  out.push_back('>');
  AppendHeaderParams(out, params);
}

std::string Address::String() const {
  std::string out;
  AppendTo(out);
  return out;
}

Address Address::Clone() const { return Address{display_name, uri.Clone(), params}; }

bool Address::Equals(const Address& other) const {
  if (this == &other) return true;
  return display_name == other.display_name && uri.Equals(other.uri) && ParamsEqual(params, other.params);
}

}  // namespace sipstack::sip
