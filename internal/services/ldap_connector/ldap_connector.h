#pragma once
// Directory logins of the administration API over libldap: the server list (an SRV name
// looked up through c-ares, or the configured endpoints), a dial in order, the technical
// bind, the user's search and bind, and the role from the user's groups. Every call blocks
// (each network step is bounded by the timeouts): run them on the blocking pool. The
// connector keeps only configuration; each login opens its own connection.

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/common/error.h"
#include "pkg/config/config.h"
#include "pkg/config/secret.h"
#include "pkg/tools/aes.h"
#include "tools/pkg/logger/logger.h"

typedef struct ldap LDAP;

namespace ldap_connector {

// The kinds of error that callers tell apart.
enum class ErrorKind {
  kUserNotFound = 1,  // the search found no entry for the login ("ldap user not found")
};

struct Options {
  std::chrono::seconds network_timeout{5};     // per URL: TCP connect and TLS handshake
  std::chrono::seconds operation_timeout{10};  // per bind, search or StartTLS
  std::string dns_server;                      // "ip:port" for the SRV lookup; empty: the system's
};

// One directory entry: its name and attribute values (attribute names as the server sent them).
struct Entry {
  std::string DN;
  std::map<std::string, std::vector<std::string>> Attributes;
  // The values of `name`, matched without regard to case.
  std::vector<std::string> Values(std::string_view name) const;
};

// An open connection; closed (unbound) when destroyed.
class Connection {
 public:
  explicit Connection(LDAP* ld, std::string url) : ld_(ld), url_(std::move(url)) {}
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  LDAP* Handle() const { return ld_; }
  const std::string& URL() const { return url_; }

 private:
  LDAP* ld_;
  std::string url_;
};

class LdapConnector {
 public:
  // Null (after an error line) when the technical password does not decrypt or, with UseTls,
  // the authority file cannot be read or holds no certificate.
  static std::unique_ptr<LdapConnector> NewLdapConnector(const logger::Logger& log, const config::Ldap& cfg,
                                                         const tools::AESSettings& aes, Options options = {});

  // Dialled and bound as the technical account.
  common::Result<std::unique_ptr<Connection>> CreateConnection() const;
  common::Result<Entry> SearchUser(std::string_view login, Connection& conn) const;
  // The bind's error when the password does not open the entry; an empty password is
  // refused before anything is sent (an empty simple bind is an anonymous one).
  common::Result<void> CheckPassword(std::string_view dn, std::string_view password, Connection& conn) const;
  std::string GetUserRole(const std::vector<std::string>& group_values) const;

  // The URLs tried, in order.
  std::vector<std::string> GetUrls() const;
  const config::Ldap& Config() const { return cfg_; }

 private:
  LdapConnector(logger::Logger log, config::Ldap cfg, Options options) : log_(std::move(log)), cfg_(std::move(cfg)), options_(std::move(options)) {}
  common::Result<LDAP*> Dial(const std::string& url) const;

  logger::Logger log_;
  config::Ldap cfg_;  // TechUserPassword decrypted; groups with an empty Name dropped
  Options options_;
};

// RFC 4515 assertion value: "*", "(", ")", "\" and NUL as a backslash and two hex digits.
std::string EscapeFilterValue(std::string_view value);
// "(&(<attr>=<escaped user>)(|<segments>))"
std::string BuildSearchFilter(std::string_view login_attribute, std::string_view user,
                              const std::vector<config::LdapGroup>& groups);

}  // namespace ldap_connector
