#pragma once
// HTTP digest authentication with MD5 as SIP uses it (RFC 2617, RFC 3261 22.4): the formulas,
// and the reading and writing of the challenge (WWW-Authenticate, Proxy-Authenticate) and
// credentials (Authorization, Proxy-Authorization) header values.
//
//   HA1 = H(username:realm:password)
//   qop=auth      response = H(HA1:nonce:nc:cnonce:auth:H(method:uri))
//   qop=auth-int  response = H(HA1:nonce:nc:cnonce:auth-int:H(method:uri:H(body)))
//   no qop        response = H(HA1:nonce:H(method:uri))                      (RFC 2069)
//
// H is MD5 written as 32 lower-case hexadecimal digits. Values are read with the parameter
// scanner of the message model and quoted with its quoting, so a realm or user name holding
// a quote or a comma goes through both ways unchanged.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/common/error.h"

namespace sipua::auth {

// MD5 of `text` as 32 lower-case hexadecimal digits.
std::string Md5Hex(std::string_view text);
// `n` random bytes from the CSPRNG as 2n lower-case hexadecimal digits (nonces, cnonces).
std::string RandomHex(std::size_t n);

std::string DigestHA1(std::string_view username, std::string_view realm, std::string_view password);

// The qop a response is computed under; kNone is the RFC 2069 form.
enum class Qop { kNone, kAuth, kAuthInt };

struct DigestInput {
  std::string_view ha1 = {};
  std::string_view nonce = {};
  std::string_view nc = {};  // 8 hexadecimal digits; unused without qop
  std::string_view cnonce = {};
  Qop qop = Qop::kNone;
  std::string_view method = {};
  std::string_view uri = {};
  std::string_view body = {};  // only auth-int reads it
};
std::string DigestResponse(const DigestInput& in);

// The parameters of one digest header value in their order, names in lower case (RFC 2617
// names are case-insensitive) and values without their quotes.
struct DigestParams {
  std::vector<std::pair<std::string, std::string>> entries;
  const std::string* Get(std::string_view name) const;
};

// Reads "Digest name=value, ..." (the scheme in any case). Fails with "not a digest value: %s"
// for another scheme or no parameters, "malformed digest value: %s" for a list the scanner
// refuses or a parameter without value, and "duplicate digest parameter %s".
common::Result<DigestParams> ParseDigest(std::string_view value);

// A challenge. `algorithm` is as written (empty when absent); `qop` holds the offered options.
struct Challenge {
  std::string realm;
  std::string nonce;
  std::string opaque;
  std::string domain;
  std::string algorithm;
  std::string stale;
  std::vector<std::string> qop;
  bool qop_present = false;

  bool IsMD5() const;  // algorithm MD5 in any case, or absent
};
// Also fails with "digest challenge without %s" for a missing realm or nonce.
common::Result<Challenge> ParseChallenge(std::string_view value);

// Credentials as a client sends them.
struct Credentials {
  std::string username;
  std::string realm;
  std::string nonce;
  std::string uri;
  std::string response;
  std::string algorithm;
  std::string opaque;
  std::string cnonce;
  std::string nc;   // 8 hexadecimal digits when qop is given
  std::string qop;  // empty, "auth" or "auth-int"

  Qop QopKind() const;
};
// Also fails with "digest credentials without %s" for a missing username, realm, nonce, uri or
// response (or cnonce and nc under a qop), "invalid digest qop %s" and "invalid digest nc %s".
common::Result<Credentials> ParseCredentials(std::string_view value);

// One parameter of a header value being written.
struct DigestField {
  std::string_view name;
  std::string_view value;
  bool quoted;
};
// "Digest " and the parameters joined by "," without blanks, quoted ones between double quotes
// by the message model's quoting, the others as tokens.
std::string FormatDigest(const std::vector<DigestField>& fields);

// The nonce count as a number (8 hexadecimal digits).
std::optional<std::uint32_t> ParseNonceCount(std::string_view nc);

}  // namespace sipua::auth
