/*
 * Computes digest responses and converts digest header values to and from structs. Reading goes in
 * two layers: ParseDigest turns a value into lower-case names and unquoted values, and
 * ParseChallenge or ParseCredentials copies the known names out and checks what is required.
 * Writing goes through the message model's parameter list, so quoting matches what the reader
 * undoes. The functions share no state and report bad input through their results.
 */
#include "pkg/sipua/auth/digest.h"

#include <array>
#include <vector>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "pkg/common/text/text.h"
#include "pkg/sipstack/sip/escape.h"
#include "pkg/sipstack/sip/params.h"
#include "pkg/sipstack/sip/parser/value_scan.h"
#include "pkg/sipstack/util/rand.h"

namespace sipua::auth {

namespace {

namespace parser = sipstack::sip::parser;
using common::text::EqualFold;

// Builds the colon-separated text that the formulas hash, for instance "INVITE:sip:r" from a
// method and a uri.
std::string Join(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto part : parts) {
    if (!out.empty()) out += ':';
    out += part;
  }
  return out;
}

// Anything but kAuthInt is named "auth", so kNone must be dealt with before this is called, as
// DigestResponse does.
std::string_view QopName(Qop qop) { return qop == Qop::kAuthInt ? "auth-int" : "auth"; }

// An empty text passes, so callers must check the length themselves.
bool IsHex(std::string_view text) {
  for (char c : text) {
    if (common::text::HexDigitValue(c) < 0) return false;
  }
  return true;
}

// The value of `name`, or the empty text.
std::string Take(const DigestParams& params, std::string_view name) {
  // An absent parameter and an empty one look the same in the result; where the difference
  // matters, the parsers ask Get instead.
  const std::string* value = params.Get(name);
  return value ? *value : std::string();
}

}  // namespace

std::string Md5Hex(std::string_view text) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest.data(), &length, EVP_md5(), nullptr);
  // The buffer fits the largest digest the library has, so just the first `length` bytes are used:
  // 16 for MD5, giving 32 digits.
  return common::text::LowerHex({reinterpret_cast<const char*>(digest.data()), length});
}

std::string RandomHex(std::size_t n) {
  std::vector<unsigned char> bytes(n);
  sipstack::util::RandomBytes(bytes);
  return common::text::LowerHex({reinterpret_cast<const char*>(bytes.data()), bytes.size()});
}

std::string DigestHA1(std::string_view username, std::string_view realm, std::string_view password) {
  return Md5Hex(Join({username, realm, password}));
}

std::string DigestResponse(const DigestInput& in) {
  // The form without qop ignores nc, cnonce and body, even if the caller filled them in.
  if (in.qop == Qop::kNone) return Md5Hex(Join({in.ha1, in.nonce, Md5Hex(Join({in.method, in.uri}))}));
  // For auth-int the body enters as its own MD5 text, so changing the body changes the response.
  const std::string ha2 = in.qop == Qop::kAuthInt ? Md5Hex(Join({in.method, in.uri, Md5Hex(in.body)}))
                                                  : Md5Hex(Join({in.method, in.uri}));
  return Md5Hex(Join({in.ha1, in.nonce, in.nc, in.cnonce, QopName(in.qop), ha2}));
}

// The comparison is exact and stored names are lower case, so `name` must be given in lower case.
// The pointer refers into `entries` and is invalid once that vector grows or is destroyed.
const std::string* DigestParams::Get(std::string_view name) const {
  for (const auto& [n, v] : entries) {
    if (n == name) return &v;
  }
  return nullptr;
}

common::Result<DigestParams> ParseDigest(std::string_view value) {
  const std::string_view trimmed = common::text::Trim(value);
  constexpr std::string_view kScheme = "Digest";
  // The size test comes first so that the character after the scheme exists. That character must
  // be a blank or tab, which refuses "Digestrealm=...".
  const bool digest = trimmed.size() > kScheme.size() && EqualFold(trimmed.substr(0, kScheme.size()), kScheme) &&
                      (trimmed[kScheme.size()] == ' ' || trimmed[kScheme.size()] == '\t');
  const std::string_view list = digest ? common::text::Trim(trimmed.substr(kScheme.size())) : std::string_view();
  if (list.empty()) return common::Fail(fmt::format("not a digest value: {}", value));

  std::vector<parser::ParamView> views;
  std::size_t consumed = 0;
  static constexpr parser::ParamSpec kDigestParams{0, ',', 0, false};
  if (auto err = parser::ScanParams(list, kDigestParams, views, consumed)) {
    return common::Fail(fmt::format("malformed digest value: {}", value));
  }
  DigestParams out;
  for (const auto& view : views) {
    // The scanner can accept an item that lacks a name or a value; both are needed here, so a bare
    // `nonce` is refused.
    if (view.name.empty() || !view.value) return common::Fail(fmt::format("malformed digest value: {}", value));
    // Lowering the name before the lookup makes `realm` and `Realm` count as duplicates.
    std::string name = common::text::Lower(view.name);
    if (out.Get(name)) return common::Fail(fmt::format("duplicate digest parameter {}", name));
    out.entries.emplace_back(std::move(name), parser::UnquoteValue(*view.value));
  }
  return out;
}

bool Challenge::IsMD5() const { return algorithm.empty() || EqualFold(algorithm, "MD5"); }

common::Result<Challenge> ParseChallenge(std::string_view value) {
  auto params = ParseDigest(value);
  if (!params) return std::unexpected(params.error());
  Challenge c;
  c.realm = Take(*params, "realm");
  c.nonce = Take(*params, "nonce");
  c.opaque = Take(*params, "opaque");
  c.domain = Take(*params, "domain");
  c.algorithm = Take(*params, "algorithm");
  c.stale = Take(*params, "stale");
  // Presence is recorded apart from the options, so a client can tell qop="" from no qop at all.
  if (const std::string* qop = params->Get("qop")) {
    c.qop_present = true;
    // "auth, auth-int" gives two trimmed options; empty pieces between commas are dropped.
    for (auto option : common::text::Split(*qop, ',')) {
      option = common::text::Trim(option);
      if (!option.empty()) c.qop.emplace_back(option);
    }
  }
  // Get tests presence alone, so realm="" is accepted while a missing realm is not.
  for (std::string_view required : {"realm", "nonce"}) {
    if (!params->Get(required)) return common::Fail(fmt::format("digest challenge without {}", required));
  }
  return c;
}

Qop Credentials::QopKind() const {
  if (qop.empty()) return Qop::kNone;
  // Every other non-empty value maps to kAuth; ParseCredentials lets through just the two known
  // names, so this holds for what it returns.
  return EqualFold(qop, "auth-int") ? Qop::kAuthInt : Qop::kAuth;
}

common::Result<Credentials> ParseCredentials(std::string_view value) {
  auto params = ParseDigest(value);
  if (!params) return std::unexpected(params.error());
  // The first missing name in this order is the one reported.
  for (std::string_view required : {"username", "realm", "nonce", "uri", "response"}) {
    if (!params->Get(required)) return common::Fail(fmt::format("digest credentials without {}", required));
  }
  Credentials c;
  c.username = Take(*params, "username");
  c.realm = Take(*params, "realm");
  c.nonce = Take(*params, "nonce");
  c.uri = Take(*params, "uri");
  c.response = Take(*params, "response");
  c.algorithm = Take(*params, "algorithm");
  c.opaque = Take(*params, "opaque");
  c.cnonce = Take(*params, "cnonce");
  c.nc = Take(*params, "nc");
  c.qop = Take(*params, "qop");
  // An absent or empty qop ends the checks here, so nc and cnonce may then be missing or of any
  // form.
  if (c.qop.empty()) return c;
  if (!EqualFold(c.qop, "auth") && !EqualFold(c.qop, "auth-int")) {
    return common::Fail(fmt::format("invalid digest qop {}", c.qop));
  }
  for (std::string_view required : {"cnonce", "nc"}) {
    if (!params->Get(required)) return common::Fail(fmt::format("digest credentials without {}", required));
  }
  if (!ParseNonceCount(c.nc)) return common::Fail(fmt::format("invalid digest nc {}", c.nc));
  return c;
}

std::string FormatDigest(const std::vector<DigestField>& fields) {
  sipstack::sip::Params params;
  for (const auto& f : fields) params.Add(f.name, f.quoted ? sipstack::sip::Quote(f.value) : std::string(f.value));
  return "Digest " + params.ToString(',', sipstack::sip::EscapeMode::kEscapeHeaderParam);
}

std::optional<std::uint32_t> ParseNonceCount(std::string_view nc) {
  // Exactly eight hexadecimal digits always fit 32 bits, so the loop below cannot overflow.
  if (nc.size() != 8 || !IsHex(nc)) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : nc) {
    // Setting bit 0x20 turns 'A' to 'F' into lower case, so 'A' and 'a' both give 10. IsHex has
    // already ruled out other characters, which this arithmetic would misread.
    const int d = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
    // Each digit moves the earlier ones up four bits: "0000001A" gives 1, then 1 * 16 + 10 = 26.
    v = v << 4 | static_cast<std::uint32_t>(d);
  }
  return v;
}

}  // namespace sipua::auth
