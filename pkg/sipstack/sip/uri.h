#pragma once
// SIP and SIPS URIs, the "*" of a Contact header, and the opaque URIs of other schemes (the
// tel: of a trunk caller in From or To) as one value type: IsWildcard() and IsOpaque() tell
// the other two forms apart. Neither has a user, password, host, port, parameters or headers,
// and their setters do nothing. An opaque URI is kept and printed as received, since nothing
// here interprets it. Printing a SIP URI escapes user and password as user info, the host as
// a host (an IPv6 host keeps its brackets) and parameter names and values as parameters.
//
//   Uri u;                                  // sip: with an empty host
//   u.SetUser("alice"); u.SetHost("example.com"); u.SetPort(5070);
//   u.EnsureUriParams().Add("transport", "tcp");
//   u.String()                              // sip:alice@example.com:5070;transport=tcp
//   Uri::Opaque("tel", "+4930123").String() // tel:+4930123

#include <optional>
#include <string>
#include <string_view>

#include "pkg/sipstack/sip/params.h"
#include "pkg/sipstack/sip/values.h"

namespace sipstack::sip {

class Uri {
 public:
  Uri() = default;
  static Uri Wildcard();
  // `scheme` ":" `rest`, kept as written. `scheme` is an RFC 3986 scheme other than sip and
  // sips (the parser checks it).
  static Uri Opaque(std::string_view scheme, std::string_view rest);

  bool IsWildcard() const { return wildcard_; }
  bool IsOpaque() const { return !opaque_.empty(); }
  // In lower case: "sip", "sips", "tel", ...; empty for the wildcard.
  std::string Scheme() const;
  // The whole text of an opaque URI as received ("tel:+4930123"); empty for the other forms.
  const std::string& OpaqueText() const { return opaque_; }
  // The sips scheme.
  bool IsEncrypted() const { return encrypted_; }
  void SetEncrypted(bool encrypted);

  const MaybeString& User() const { return user_; }
  void SetUser(MaybeString user);
  const MaybeString& Password() const { return password_; }
  void SetPassword(MaybeString password);
  // As written; may be empty.
  const std::string& Host() const { return host_; }
  void SetHost(std::string host);
  const MaybePort& Port() const { return port_; }
  void SetPort(MaybePort port);

  // The URI parameters (after ";") and URI headers (after "?"); nullptr when absent. The
  // pointers are the URI's own lists: changing through them changes the URI.
  Params* UriParams() { return uri_params_ ? &*uri_params_ : nullptr; }
  const Params* UriParams() const { return uri_params_ ? &*uri_params_ : nullptr; }
  void SetUriParams(std::optional<Params> params);
  Params& EnsureUriParams();
  Params* Headers() { return headers_ ? &*headers_ : nullptr; }
  const Params* Headers() const { return headers_ ? &*headers_ : nullptr; }
  void SetHeaders(std::optional<Params> headers);
  Params& EnsureHeaders();

  // "sip:" or "sips:", user[:password]@ when a non-empty user is present, host, :port,
  // ;params, ?headers; "*" for the wildcard; an opaque URI as received.
  std::string String() const;
  void AppendTo(std::string& out) const;

  // A deep copy; a SIP URI's absent parameter and header lists become empty lists (same
  // text). A wildcard or opaque URI stays without lists.
  Uri Clone() const;
  // Exact: scheme, user, password, host (case counts), port; parameter and header lists by
  // the list rule, an absent list unequal to a present one. A wildcard equals only a wildcard.
  // Opaque URIs equal when their schemes do in any case and the rest is the same bytes.
  bool Equals(const Uri& other) const;

 private:
  // Only a SIP URI has parts to set.
  bool HasParts() const { return !wildcard_ && opaque_.empty(); }

  bool wildcard_ = false;
  bool encrypted_ = false;
  MaybeString user_;
  MaybeString password_;
  std::string host_;
  MaybePort port_;
  std::optional<Params> uri_params_;
  std::optional<Params> headers_;
  std::string opaque_;  // non-empty exactly for an opaque URI (it holds at least the ':')
};

// The address of a Contact header, which may be the wildcard.
using ContactUri = Uri;

// A name-address: display name, URI in angle brackets, parameters after ">" (the tag).
struct Address {
  MaybeString display_name;
  Uri uri;
  std::optional<Params> params;

  // "\"Name\" <uri>;params"; an empty display name prints nothing.
  std::string String() const;
  void AppendTo(std::string& out) const;
  // The display name, the URI's Clone and the list's copy (an absent list stays absent).
  Address Clone() const;
  bool Equals(const Address& other) const;
};

}  // namespace sipstack::sip
