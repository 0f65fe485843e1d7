/*
 * Builds a throwaway directory server for one test, and the connector settings that fit it. The
 * Slapd constructor writes the configuration and the entries into a temporary directory, loads the
 * database while no server is running, then starts slapd and polls it until the technical account
 * can bind; a failed load or start throws. Tests then take its endpoints, cross-check passwords
 * with ldapwhoami and count operations in its log. The loaded entries and DirectoryConfig use the
 * same constants, so a changed DN, password or group has to suit both.
 */
#pragma once
// Tests only: a real slapd on free loopback ports, with a generated configuration, an mdb
// database loaded by slapadd and a certificate from a test authority. Listens on ldap:// and,
// with TLS, ldaps:// too; stopped by its own pid when the fixture goes.
//
// Directory: dc=example,dc=test with the technical account cn=reader, and people under
// ou=people whose "description" values name their groups.

#include <ldap.h>

#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "pkg/config/config.h"
#include "pkg/tools/aes.h"
#include "test/fakes/test_pki.h"
#include "test/tools/process/process.h"
#include "test/util/files.h"

namespace ldap_connector::testing {

inline constexpr char kBase[] = "dc=example,dc=test";
inline constexpr char kReaderDN[] = "cn=reader,dc=example,dc=test";
inline constexpr char kReaderPassword[] = "Reader-Secret-7f3a";
inline constexpr char kAlicePassword[] = "Alice-Pass-91kq";
// DirectoryConfig repeats the "cn=sip-..." beginnings of these values in its filters and names, so
// they must be renamed together.
inline constexpr char kAdminGroup[] = "cn=sip-admins,ou=groups,dc=example,dc=test";
inline constexpr char kOperatorGroup[] = "cn=sip-operators,ou=groups,dc=example,dc=test";
inline constexpr char kAuditorGroup[] = "cn=sip-auditors,ou=groups,dc=example,dc=test";

struct SlapdOptions {
  bool tls = true;
  bool allow_anonymous_dn_bind = false;  // "allow bind_anon_dn": a DN with an empty password binds
};

struct Person {
  std::string uid;
  std::string password;
  std::vector<std::string> groups;
};

// The people every directory of these tests holds.
inline std::vector<Person> DefaultPeople() {
  // Alice's admin group stands between the two lower ones, so neither the first nor the last value
  // gives her role by chance.
  return {
      {"alice", kAlicePassword, {kAuditorGroup, kAdminGroup, kOperatorGroup}},
      {"olga", "Olga-Pass-2kd8", {kOperatorGroup}},
      {"nobody", "Nobody-Pass-5hh1", {"cn=cleaners,ou=groups,dc=example,dc=test"}},
  };
}

class Slapd {
 public:
  explicit Slapd(SlapdOptions options = {}, std::vector<Person> people = DefaultPeople())
      : options_(options) {
    // A null pki_ is what WriteConf and CaCert take as "no TLS", so this has to come before the
    // configuration is written.
    if (options_.tls) pki_ = std::make_unique<fakes::TestPki>(fakes::MakeTestPki());
    WriteConf();
    WriteLdif(people);
    // slapadd writes the database files directly, so it runs after both files exist and before the
    // server opens the database. Its output stays in slapadd.log for a failed load.
    Run(fmt::format("slapadd -q -f {0}/slapd.conf -l {0}/data.ldif > {0}/slapadd.log 2>&1", dir_));
    Start();
  }

  // Ports are chosen anew on each call, so URLs taken before a Stop and a second Start no longer
  // hold, while the loaded data remains.
  void Start() {
    ldap_port_ = testproc::FreeTcpPort();
    std::string urls = fmt::format("ldap://127.0.0.1:{}/", ldap_port_);
    if (options_.tls) {
      ldaps_port_ = testproc::FreeTcpPort();
      // The leading space matters: slapd takes all its URLs as one -h argument, separated by
      // spaces.
      urls += fmt::format(" ldaps://127.0.0.1:{}/", ldaps_port_);
    }
    // -d 256: stay in the foreground and log every operation (the tests read it).
    process_ = testproc::Process::Start({"slapd", "-f", dir_ + "/slapd.conf", "-h", urls, "-d", "256"},
                                        {.log = LogPath()});
    if (!process_) throw std::runtime_error("slapd did not start");
    // Ready once a client can bind; ldapwhoami is also the fixture's independent check.
    for (int i = 0; i < 200; ++i) {
      // Up to 200 probes with 50 ms between them give about 10 seconds of waiting, plus the time
      // of the probes. Each probe that reaches the server logs a bind, which tests that count
      // binds must allow for.
      if (Whoami(LdapURL(), kReaderDN, kReaderPassword) == 0) return;
      ::usleep(50 * 1000);
    }
    throw std::runtime_error("slapd did not answer, see " + LogPath());
  }

  // May be called twice: the reset makes a later call, such as the destructor's after a test has
  // stopped the server, return at once. Wait returns only when the process has ended.
  void Stop() {
    if (!process_) return;
    process_->Signal(SIGTERM);
    process_->Wait();
    process_.reset();
  }

  // The body runs before the members are destroyed, so slapd is gone before its directory is
  // released.
  ~Slapd() { Stop(); }

  std::string LdapURL() const { return fmt::format("ldap://127.0.0.1:{}", ldap_port_); }
  std::string LdapsURL() const { return fmt::format("ldaps://127.0.0.1:{}", ldaps_port_); }
  std::string LdapEndpoint() const { return fmt::format("127.0.0.1:{}", ldap_port_); }
  // Without TLS the port is still 0, so this is usable only when the fixture was started with it.
  std::string LdapsEndpoint() const { return fmt::format("127.0.0.1:{}", ldaps_port_); }
  int LdapPort() const { return ldap_port_; }
  std::string CaCert() const { return pki_ ? pki_->ca_cert : ""; }
  std::string OtherCaCert() const { return pki_ ? pki_->other_ca_cert : ""; }
  std::string LogPath() const { return dir_ + "/slapd.log"; }
  std::string Log() const {
    // The file is read afresh on each call, so the result grows with the running server.
    std::ifstream in(LogPath());
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::size_t CountInLog(std::string_view part) const {
    const std::string log = Log();
    std::size_t n = 0;
    // The search resumes after each hit, so overlapping matches count once. The part must not be
    // empty, or the position would never advance.
    for (auto at = log.find(part); at != std::string::npos; at = log.find(part, at + part.size())) ++n;
    return n;
  }
  static std::string PersonDN(const std::string& uid) {
    return fmt::format("uid={},ou=people,{}", EscapeDNValue(uid), kBase);
  }

  // The exit status of ldapwhoami for a simple bind (0: bound).
  int Whoami(const std::string& url, const std::string& dn, const std::string& password) const {
    std::vector<std::string> args = {"ldapwhoami", "-x", "-H", url, "-D", dn, "-w", password};
    auto p = testproc::Process::Start(args, {.log = dir_ + "/whoami.log"});
    // -1 stands for a tool that did not start, so that case cannot be taken for a successful bind.
    return p ? p->Wait() : -1;
  }

 private:
  static std::string EscapeDNValue(const std::string& v) {
    std::string out;
    for (char c : v) {
      // Characters special in a DN get a backslash: "a,b" becomes "a\,b". The star and parentheses
      // matter only in filters, so "a*()" passes unchanged.
      if (c == '\\' || c == ',' || c == '+' || c == '"' || c == '<' || c == '>' || c == ';' || c == '=') out += '\\';
      out += c;
    }
    return out;
  }

  static void Run(const std::string& command) {
    if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
  }

  void WriteConf() const {
    std::ofstream conf(dir_ + "/slapd.conf");
    conf << "include /etc/ldap/schema/core.schema\n"
            "include /etc/ldap/schema/cosine.schema\n"
            "include /etc/ldap/schema/inetorgperson.schema\n"
            "modulepath /usr/lib/ldap\n"
            "moduleload back_mdb\n";
    conf << "pidfile " << dir_ << "/slapd.pid\nargsfile " << dir_ << "/slapd.args\n";
    // This and the TLS lines are global settings and must precede the "database" line, which opens
    // the section of one database.
    if (options_.allow_anonymous_dn_bind) conf << "allow bind_anon_dn\n";
    if (pki_) {
      conf << "TLSCACertificateFile " << pki_->ca_cert << "\nTLSCertificateFile " << pki_->server_cert
           << "\nTLSCertificateKeyFile " << pki_->server_key << "\n";
    }
    // The password rule comes first because slapd applies the first rule that matches. Anonymous
    // needs "auth" on it, since a client is still anonymous while its bind is being checked.
    conf << "database mdb\nmaxsize 10485760\nsuffix \"" << kBase << "\"\nrootdn \"cn=root," << kBase
         << "\"\nrootpw root-secret\ndirectory " << dir_ << "/db\n"
         << "access to attrs=userPassword by anonymous auth by * none\n"
            "access to * by * read\n";
    // The mdb backend does not create its directory, so it has to exist before slapadd runs.
    std::filesystem::create_directories(dir_ + "/db");
  }

  void WriteLdif(const std::vector<Person>& people) const {
    std::ofstream ldif(dir_ + "/data.ldif");
    // Parents are written before their children, and the empty line ends each entry.
    ldif << "dn: " << kBase << "\nobjectClass: top\nobjectClass: dcObject\nobjectClass: organization\no: example\n"
         << "dc: example\n\n";
    ldif << "dn: " << kReaderDN << "\nobjectClass: person\ncn: reader\nsn: reader\nuserPassword: " << kReaderPassword
         << "\n\n";
    ldif << "dn: ou=people," << kBase << "\nobjectClass: organizationalUnit\nou: people\n\n";
    for (const auto& p : people) {
      ldif << "dn: " << PersonDN(p.uid) << "\nobjectClass: inetOrgPerson\nuid: " << p.uid << "\ncn: " << p.uid
           << "\nsn: " << p.uid << "\nuserPassword: " << p.password << "\n";
      // One line per group makes each a separate value of the attribute, in the order given.
      for (const auto& g : p.groups) ldif << "description: " << g << "\n";
      ldif << "\n";
    }
  }

  SlapdOptions options_;
  testutil::TempDir scratch_{"slapd"};
  // Initialised from scratch_, so it must stay declared after it.
  std::string dir_ = scratch_.path();
  std::unique_ptr<fakes::TestPki> pki_;
  std::unique_ptr<testproc::Process> process_;
  int ldap_port_ = 0;
  int ldaps_port_ = 0;
};

// The directory settings of these tests: the technical account encrypted under `aes`, the
// groups of DefaultPeople (and one whose role is no role of the API), one endpoint.
inline config::Ldap DirectoryConfig(const tools::AESSettings& aes, std::string protocol = "ldap",
                                    std::vector<std::string> endpoints = {}) {
  config::Ldap cfg;
  cfg.Enabled = true;
  cfg.Endpoints = std::move(endpoints);
  cfg.LdapProtocol = std::move(protocol);
  cfg.TechUserDN = kReaderDN;
  // The caller must give the connector the same `aes`, or the password will not decrypt.
  cfg.TechUserPassword = config::Secret(*tools::EncryptAES(kReaderPassword, "", aes));
  cfg.BaseDn = kBase;
  cfg.LoginAttribute = "uid";
  cfg.GroupAttribute = "description";
  // In each segment only the first "=" separates attribute and value; the rest, "cn=sip-admins*",
  // is a prefix match. The cleaners pass the search but their role ranks nothing.
  cfg.Groups = {
      {"sip-auditors", "(description=cn=sip-auditors*)", "auditor"},
      {"sip-operators", "(description=cn=sip-operators*)", "operator"},
      {"sip-admins", "(description=cn=sip-admins*)", "admin"},
      {"cleaners", "(description=cn=cleaners*)", "cleaner"},
  };
  return cfg;
}

}  // namespace ldap_connector::testing
