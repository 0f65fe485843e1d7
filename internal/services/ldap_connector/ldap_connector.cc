/*
 * Connects to an LDAP directory, looks up a login there, checks its password by binding as that
 * entry and turns group values into a role. NewLdapConnector prepares the private configuration
 * that the other methods read. CreateConnection tries the addresses from GetUrls through Dial and
 * returns a connection bound as the technical user, which SearchUser then uses. CheckPassword
 * binds anew on the connection it is given, so searches meant to run as the technical user must
 * come before it.
 */
#include "internal/services/ldap_connector/ldap_connector.h"

#include <ldap.h>
#include <sys/time.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "pkg/common/text/text.h"

#include "pkg/common/dns/resolver.h"

namespace ldap_connector {
namespace {

using common::text::EqualFold;


// Unknown roles and the empty text rank 0, so GetUserRole can start from an empty text and never
// picks a role not listed here.
int RoleRank(std::string_view role) {
  if (role == "admin") return 3;
  if (role == "operator") return 2;
  if (role == "auditor") return 1;
  return 0;
}

timeval ToTimeval(std::chrono::seconds s) { return timeval{.tv_sec = static_cast<time_t>(s.count()), .tv_usec = 0}; }

std::string LdapError(int rc) { return fmt::format("LDAP Result Code {} \"{}\"", rc, ldap_err2string(rc)); }

// The diagnostic the library keeps for the last failed operation, when there is one.
std::string LdapError(LDAP* ld, int rc) {
  // Stays null when the library has no diagnostic. A text it does hand out belongs to the caller
  // and goes back through ldap_memfree.
  char* diag = nullptr;
  ldap_get_option(ld, LDAP_OPT_DIAGNOSTIC_MESSAGE, &diag);
  std::string text = LdapError(rc);
  if (diag != nullptr) {
    if (*diag != '\0') text += fmt::format(": {}", diag);
    ldap_memfree(diag);
  }
  return text;
}

// Looks only for the PEM header; the certificate itself is parsed when Dial builds the TLS
// context.
bool HasPemCertificate(const std::string& pem) {
  return pem.find("-----BEGIN CERTIFICATE-----") != std::string::npos;
}

// An empty password is refused before anything is sent: LDAP treats a simple bind with a name and
// no password as an unauthenticated bind, which a server may answer with success, and a login
// would then pass without a password.
common::Result<void> SimpleBind(LDAP* ld, std::string_view dn, std::string_view password) {
  if (password.empty()) return common::Fail("LDAP Result Code 206 \"Empty password not allowed by the client\"");
  const std::string who(dn);
  std::string secret(password);
  berval cred{.bv_len = secret.size(), .bv_val = secret.data()};
  const int rc = ldap_sasl_bind_s(ld, who.c_str(), LDAP_SASL_SIMPLE, &cred, nullptr, nullptr, nullptr);
  std::fill(secret.begin(), secret.end(), '\0');
  if (rc != LDAP_SUCCESS) return common::Fail(LdapError(ld, rc));
  return {};
}

}  // namespace

// Attribute names ignore case in LDAP, so memberof finds memberOf. An absent attribute gives an
// empty list, the same as one without values.
std::vector<std::string> Entry::Values(std::string_view name) const {
  for (const auto& [attr, values] : Attributes) {
    if (EqualFold(attr, name)) return values;
  }
  return {};
}

// Unbinding also frees the handle, so the connection is its owner and the handle must not be used
// afterwards.
Connection::~Connection() {
  if (ld_ != nullptr) ldap_unbind_ext_s(ld_, nullptr, nullptr);
}

// Returns null, after logging the reason, when the password cannot be decrypted or, with TLS on,
// when the CA file cannot be opened or holds no certificate. A group with an empty name is only
// left out. The caller's configuration is not changed: the decrypted password and the filtered
// groups go into a copy.
std::unique_ptr<LdapConnector> LdapConnector::NewLdapConnector(const logger::Logger& log, const config::Ldap& cfg,
                                                               const tools::AESSettings& aes, Options options) {
  logger::Logger named = log.Named("LDAP");
  auto password = tools::DecryptAES(cfg.TechUserPassword.Reveal(), "", aes);
  if (!password) {
    named.Errorf("decrypting password error: %s", password.error().Text());
    return nullptr;
  }
  config::Ldap own = cfg;
  own.TechUserPassword = config::Secret(std::move(*password));
  own.Groups.clear();
  for (const auto& group : cfg.Groups) {
    // An empty name would be found in every group value and so give its role to anyone.
    if (group.Name.empty()) {
      named.Errorf("LDAP group with an empty Name refused (role %s, segment %s)", group.Role, group.SearchQuerySegment);
      continue;
    }
    own.Groups.push_back(group);
  }
  if (own.UseTls) {
    std::ifstream in(own.CaCert, std::ios::binary);
    std::stringstream pem;
    if (in) pem << in.rdbuf();
    // Catches a file that cannot be opened; an empty one gets past here and is refused by the
    // certificate check below.
    if (!in) {
      named.Errorf("error while reading %s", own.CaCert);
      return nullptr;
    }
    if (!HasPemCertificate(pem.str())) {
      named.Error("error on appending certs to cert pool");
      return nullptr;
    }
  } else if (!EqualFold(own.LdapProtocol, "ldaps")) {
    named.Warnf("LDAP without TLS (%s): directory passwords cross the network in clear", own.LdapProtocol);
  }
  return std::unique_ptr<LdapConnector>(new LdapConnector(std::move(named), std::move(own), std::move(options)));
}

// With SRV set, the configured endpoints are ignored. "_ldap._tcp.example.org" is cut at its first
// two dots into service ldap, protocol tcp and domain example.org, the underscores removed. A name
// with fewer than two dots or a failed lookup gives an empty list, which CreateConnection reports
// as an error. The lookup is made anew at each call, so changed records are noticed.
std::vector<std::string> LdapConnector::GetUrls() const {
  std::vector<std::string> urls;
  if (cfg_.SRV.empty()) {
    for (const auto& endpoint : cfg_.Endpoints) urls.push_back(fmt::format("{}://{}", cfg_.LdapProtocol, endpoint));
    return urls;
  }
  const std::string_view srv = cfg_.SRV;
  const auto first = srv.find('.');
  if (first == std::string_view::npos) return urls;
  const auto second = srv.find('.', first + 1);
  if (second == std::string_view::npos) return urls;
  std::string_view service = srv.substr(0, first);
  std::string_view proto = srv.substr(first + 1, second - first - 1);
  const std::string_view domain = srv.substr(second + 1);
  if (service.starts_with('_')) service.remove_prefix(1);
  if (proto.starts_with('_')) proto.remove_prefix(1);
  auto resolver = common::dns::Resolver::New(options_.dns_server);
  if (!resolver) {
    log_.Errorf("SRV lookup of %s: %s", cfg_.SRV, resolver.error().Text());
    return urls;
  }
  auto records = (*resolver)->LookupSRV(service, proto, domain);
  if (!records) {
    log_.Errorf("SRV lookup of %s: %s", cfg_.SRV, records.error().Text());
    return urls;
  }
  for (const auto& r : *records) urls.push_back(fmt::format("{}://{}:{}", cfg_.LdapProtocol, r.Target, r.Port));
  return urls;
}

// The handle returned is connected but not yet bound, and the caller must close it. On failure it
// is closed here.
common::Result<LDAP*> LdapConnector::Dial(const std::string& url) const {
  LDAP* ld = nullptr;
  int rc = ldap_initialize(&ld, url.c_str());
  if (rc != LDAP_SUCCESS) return common::Fail(fmt::format("{}: {}", url, LdapError(rc)));
  auto fail = [&](int code) {
    // The text is made first because the diagnostic is read from the handle, which the next call
    // frees.
    std::string text = fmt::format("{}: {}", url, LdapError(ld, code));
    ldap_unbind_ext_s(ld, nullptr, nullptr);
    return common::Fail(std::move(text));
  };
  const int version = LDAP_VERSION3;
  const timeval network = ToTimeval(options_.network_timeout);
  const timeval operation = ToTimeval(options_.operation_timeout);
  const int deref = LDAP_DEREF_SEARCHING;
  ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
  ldap_set_option(ld, LDAP_OPT_NETWORK_TIMEOUT, &network);
  ldap_set_option(ld, LDAP_OPT_TIMEOUT, &operation);
  ldap_set_option(ld, LDAP_OPT_DEREF, &deref);
  // Otherwise the library would follow referrals to servers that GetUrls never named.
  ldap_set_option(ld, LDAP_OPT_REFERRALS, LDAP_OPT_OFF);
  if (cfg_.UseTls) {
    // Options of this handle only, made effective by a new TLS context: the process-wide
    // defaults (and other connections) stay as they are.
    const int demand = LDAP_OPT_X_TLS_DEMAND;
    const int min_version = LDAP_OPT_X_TLS_PROTOCOL_TLS1_2;
    const int is_server = 0;
    // The order counts: LDAP_OPT_X_TLS_NEWCTX builds the context from the options set before it,
    // so it has to come last. The first failure ends the chain and leaves its code in rc.
    if ((rc = ldap_set_option(ld, LDAP_OPT_X_TLS_CACERTFILE, cfg_.CaCert.c_str())) != LDAP_OPT_SUCCESS ||
        (rc = ldap_set_option(ld, LDAP_OPT_X_TLS_REQUIRE_CERT, &demand)) != LDAP_OPT_SUCCESS ||
        (rc = ldap_set_option(ld, LDAP_OPT_X_TLS_PROTOCOL_MIN, &min_version)) != LDAP_OPT_SUCCESS ||
        (rc = ldap_set_option(ld, LDAP_OPT_X_TLS_NEWCTX, &is_server)) != LDAP_OPT_SUCCESS) {
      return fail(rc);
    }
  }
  // Connect now, so that an unreachable server is told from a refused bind.
  if ((rc = ldap_connect(ld)) != LDAP_SUCCESS) return fail(rc);
  // With ldaps the connection is under TLS from its first byte; StartTLS is for the plain protocol
  // only.
  if (cfg_.UseTls && !EqualFold(cfg_.LdapProtocol, "ldaps")) {
    // Fails closed: without TLS nothing more is sent on this connection.
    if ((rc = ldap_start_tls_s(ld, nullptr, nullptr)) != LDAP_SUCCESS) return fail(rc);
  }
  return ld;
}

// An address that cannot be dialled is logged and the next one tried. A refused bind ends the
// search at once, so a wrong technical password is not repeated at each server.
common::Result<std::unique_ptr<Connection>> LdapConnector::CreateConnection() const {
  const auto urls = GetUrls();
  if (urls.empty()) return common::Fail("LDAP urls are not found");
  std::string last_error;
  for (const auto& url : urls) {
    auto ld = Dial(url);
    if (!ld) {
      log_.Errorf("LDAP dial %s", ld.error().Text());
      last_error = ld.error().Text();
      continue;
    }
    // The connection takes the handle before the bind, so each way out from here closes it.
    auto conn = std::make_unique<Connection>(*ld, url);
    if (auto bound = SimpleBind(conn->Handle(), cfg_.TechUserDN, cfg_.TechUserPassword.Reveal()); !bound) {
      return std::unexpected(bound.error());  // the connection closes here
    }
    return conn;
  }
  return common::Fail(fmt::format("cannot dial any LDAP url, last URL error: {}", last_error));
}

// Replaces the characters with a meaning in a filter by a backslash and two hexadecimal digits:
// "a*b" becomes "a\2ab" and matches a literal star. Other bytes, UTF-8 included, pass unchanged.
std::string EscapeFilterValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (const char c : value) {
    switch (c) {
      case '*':
      case '(':
      case ')':
      case '\\':
      case '\0':
        out += fmt::format("\\{:02x}", static_cast<unsigned char>(c));
        break;
      default:
        out += c;
    }
  }
  return out;
}

// With attribute uid, user jdoe and segments (ou=a) and (ou=b) the result is
// (&(uid=jdoe)(|(ou=a)(ou=b))). Only the user is escaped; the segments go in as configured, so
// each must be a complete filter in its own parentheses.
std::string BuildSearchFilter(std::string_view login_attribute, std::string_view user,
                              const std::vector<config::LdapGroup>& groups) {
  std::string filter = fmt::format("(&({}={})(|", login_attribute, EscapeFilterValue(user));
  for (const auto& group : groups) filter += group.SearchQuerySegment;
  filter += "))";
  return filter;
}

// The login must hold exactly one backslash: for CORP\jdoe the search is for jdoe, and the part
// before the backslash is not used. Any other form gives kUserNotFound without asking the server,
// the same error as a search that finds nothing.
common::Result<Entry> LdapConnector::SearchUser(std::string_view login, Connection& conn) const {
  const auto slash = login.find('\\');
  if (slash == std::string_view::npos || login.find('\\', slash + 1) != std::string_view::npos) {
    return common::Fail(ErrorKind::kUserNotFound, "ldap user not found");
  }
  const std::string filter = BuildSearchFilter(cfg_.LoginAttribute, login.substr(slash + 1), cfg_.Groups);
  LDAPMessage* result = nullptr;
  timeval operation = ToTimeval(options_.operation_timeout);
  const int rc = ldap_search_ext_s(conn.Handle(), cfg_.BaseDn.c_str(), LDAP_SCOPE_SUBTREE, filter.c_str(), nullptr, 0,
                                   nullptr, nullptr, &operation, LDAP_NO_LIMIT, &result);
  // Set up before the result code is looked at, because a failed search can also leave a message
  // to be freed.
  std::unique_ptr<LDAPMessage, int (*)(LDAPMessage*)> guard(result, ldap_msgfree);
  if (rc != LDAP_SUCCESS) return common::Fail(LdapError(conn.Handle(), rc));
  LDAPMessage* first = ldap_first_entry(conn.Handle(), result);
  if (first == nullptr) return common::Fail(ErrorKind::kUserNotFound, "ldap user not found");
  Entry entry;
  if (char* dn = ldap_get_dn(conn.Handle(), first)) {
    entry.DN = dn;
    ldap_memfree(dn);
  }
  BerElement* ber = nullptr;
  for (char* attr = ldap_first_attribute(conn.Handle(), first, &ber); attr != nullptr;
       attr = ldap_next_attribute(conn.Handle(), first, ber)) {
    // Creates the attribute even when no values follow, so its name is still in the entry.
    auto& values = entry.Attributes[attr];
    if (berval** vals = ldap_get_values_len(conn.Handle(), first, attr)) {
      // The array ends with a null pointer. Values are copied by length, so binary ones with zero
      // bytes stay whole.
      for (berval** v = vals; *v != nullptr; ++v) values.emplace_back((*v)->bv_val, (*v)->bv_len);
      ldap_value_free_len(vals);
    }
    ldap_memfree(attr);
  }
  // The 0 keeps the buffer, which belongs to the message and is freed with it.
  if (ber != nullptr) ber_free(ber, 0);
  return entry;
}

common::Result<void> LdapConnector::CheckPassword(std::string_view dn, std::string_view password,
                                                  Connection& conn) const {
  return SimpleBind(conn.Handle(), dn, password);
}

// The highest role over all values wins: auditor (1) gives way to admin (3), and a later operator
// (2) changes nothing. Within one value, the first configured group whose name occurs in it
// decides, so the order of the groups matters. Without a match the role is empty.
std::string LdapConnector::GetUserRole(const std::vector<std::string>& group_values) const {
  std::string chosen;
  for (const auto& value : group_values) {
    const auto group = std::ranges::find_if(
        cfg_.Groups, [&](const config::LdapGroup& g) { return value.find(g.Name) != std::string::npos; });
    if (group != cfg_.Groups.end() && RoleRank(group->Role) > RoleRank(chosen)) chosen = group->Role;
  }
  return chosen;
}

}  // namespace ldap_connector
