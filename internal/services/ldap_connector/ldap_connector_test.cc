// The directory connector against a real slapd started by each test (ldap:// and ldaps://,
// StartTLS, a refusing and a silent server), and SRV lists from a dnsmasq on a free port.

#include "internal/services/ldap_connector/ldap_connector.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <mutex>

#include "internal/services/ldap_connector/test_slapd.h"
#include "pkg/tools/aes.h"
#include "test/tools/process/dnsmasq.h"
#include "tools/pkg/logger/test_util.h"

namespace ldap_connector {
namespace {

using testing::Slapd;

// BaseConfig encrypts the technical password under this key and Connector decrypts with it, so
// both must use the same settings. If they differed, NewLdapConnector would return null or bind
// with a garbled password.
const tools::AESSettings kAES{.DefaultKey = "0123456789abcdef0123456789abcdef", .IV = "fedcba9876543210"};

// The order of the members matters: log is built from lines, so lines has to be declared, and so
// initialised, first. The recorder keeps the text of the whole test, and assertions search it for
// the message of their own case.
struct Fixture {
  std::shared_ptr<logger::testing::LineRecorder> lines = std::make_shared<logger::testing::LineRecorder>();
  logger::Logger log = logger::NewLoggerTo({lines}, -1);
};

config::Ldap BaseConfig() { return testing::DirectoryConfig(kAES); }

// The connector keeps its own copy of cfg, so a test may change the same cfg afterwards and build
// a second connector without touching the first. Null comes back when construction fails.
std::unique_ptr<LdapConnector> Connector(Fixture& f, const config::Ldap& cfg, Options options = {}) {
  return LdapConnector::NewLdapConnector(f.log, cfg, kAES, std::move(options));
}

TEST(LdapFilter, AssertionValuesAreEscaped) {
  struct Case {
    std::string user, filter;
  };
  // Only the middle field, the filter segment, reaches the search filter; the segments are joined
  // in list order inside the OR part. The name and the role must not show up in the expected text.
  const std::vector<config::LdapGroup> groups = {{"a", "(memberOf=cn=a)", "admin"}, {"b", "(memberOf=cn=b)", "auditor"}};
  // In the third case ")", "(" and "*" become \29, \28 and \2a while "=" stays, so the login
  // cannot close its own assertion and open another. The last case passes the length 5 because the
  // string would otherwise end at the NUL, after "x\y".
  for (const Case& c : std::vector<Case>{
           {"alice", "(&(uid=alice)(|(memberOf=cn=a)(memberOf=cn=b)))"},
           {"*", "(&(uid=\\2a)(|(memberOf=cn=a)(memberOf=cn=b)))"},
           {"a)(uid=*", "(&(uid=a\\29\\28uid=\\2a)(|(memberOf=cn=a)(memberOf=cn=b)))"},
           {std::string("x\\y\0z", 5), "(&(uid=x\\5cy\\00z)(|(memberOf=cn=a)(memberOf=cn=b)))"},
       }) {
    SCOPED_TRACE(c.user);
    EXPECT_EQ(BuildSearchFilter("uid", c.user, groups), c.filter);
  }
  // With no groups the OR part is empty, which RFC 4526 defines as false, so such a filter selects
  // nobody rather than everybody.
  EXPECT_EQ(BuildSearchFilter("uid", "x", {}), "(&(uid=x)(|))");
}

TEST(LdapRole, HighestRankedGroupWins) {
  Fixture f;
  config::Ldap cfg = BaseConfig();
  // "sip-" is a part of all three sip group values. If roles were compared without regard to case,
  // or an unknown role could win, the rows below would no longer give "operator" and "auditor".
  cfg.Groups.push_back({"sip-", "(description=*)", "Admin"});  // letter case: never chosen
  // Group names are matched as parts of a value, and an empty name is part of any value. Kept in
  // the list, this group would turn the "cn=other" row from no role into "admin".
  cfg.Groups.push_back({"", "(description=*)", "admin"});      // refused at start
  auto c = Connector(f, cfg);
  ASSERT_NE(c, nullptr);
  EXPECT_NE(f.lines->Text().find("LDAP group with an empty Name refused"), std::string::npos);
  struct Case {
    std::vector<std::string> values;
    std::string role;
  };
  // The first row puts the auditor group before the admin one, as the configuration does too, and
  // still expects "admin": rank decides, not the position in either list.
  for (const Case& k : std::vector<Case>{
           {{testing::kAuditorGroup, testing::kAdminGroup, testing::kOperatorGroup}, "admin"},
           {{testing::kOperatorGroup, testing::kAuditorGroup}, "operator"},
           {{testing::kAuditorGroup}, "auditor"},
           {{"cn=cleaners,ou=groups"}, ""},  // an unknown role ranks nothing
           {{"cn=other"}, ""},               // the empty name matches nothing: it was dropped
           {{}, ""},
       }) {
    SCOPED_TRACE(k.role);
    EXPECT_EQ(c->GetUserRole(k.values), k.role);
  }
}

TEST(LdapConnector, ConstructionFailures) {
  Fixture f;
  config::Ldap cfg = BaseConfig();
  cfg.TechUserPassword = config::Secret("not-hex");
  EXPECT_EQ(Connector(f, cfg), nullptr);
  EXPECT_NE(f.lines->Text().find("decrypting password error: "), std::string::npos);

  cfg = BaseConfig();
  // The authority file is looked at only with UseTls, so the flag is set for this case and stays
  // set for the empty file below.
  cfg.UseTls = true;
  cfg.CaCert = "/nonexistent/ca.pem";
  EXPECT_EQ(Connector(f, cfg), nullptr);
  EXPECT_NE(f.lines->Text().find("error while reading /nonexistent/ca.pem"), std::string::npos);

  const testutil::TempDir ca_dir("ldap-ca");
  const std::string empty = ca_dir.File("empty.pem");
  // The temporary stream is closed at the end of this statement, so the text is on disk before the
  // connector reads the file.
  std::ofstream(empty) << "no certificate here\n";
  cfg.CaCert = empty;
  EXPECT_EQ(Connector(f, cfg), nullptr);
  EXPECT_NE(f.lines->Text().find("error on appending certs to cert pool"), std::string::npos);

  cfg = BaseConfig();
  ASSERT_NE(Connector(f, cfg), nullptr);
  EXPECT_NE(f.lines->Text().find("LDAP without TLS"), std::string::npos) << "plain ldap warns at start";
}

// The same logins over ldap:// and ldaps://, each cross-checked with ldapwhoami.
TEST(LdapSlapd, LoginsOverPlainAndTls) {
  Slapd slapd;
  struct Case {
    std::string name, protocol, endpoint;
    bool use_tls;
  };
  // UseTls on an "ldap" endpoint asks for StartTLS after the connect, while "ldaps" speaks TLS
  // from the first byte. Both need the authority file; the plain row sets it as well, without
  // using it.
  for (const Case& k : std::vector<Case>{{"ldap", "ldap", slapd.LdapEndpoint(), false},
                                         {"ldap+StartTLS", "ldap", slapd.LdapEndpoint(), true},
                                         {"ldaps", "ldaps", slapd.LdapsEndpoint(), true}}) {
    SCOPED_TRACE(k.name);
    Fixture f;
    config::Ldap cfg = BaseConfig();
    cfg.LdapProtocol = k.protocol;
    cfg.Endpoints = {k.endpoint};
    cfg.UseTls = k.use_tls;
    cfg.CaCert = slapd.CaCert();
    auto c = Connector(f, cfg);
    ASSERT_NE(c, nullptr);
    auto conn = c->CreateConnection();
    ASSERT_TRUE(conn) << conn.error().Text();
    // The part before the backslash is a domain that is not searched for: "dom\alice" has to find
    // the entry with uid=alice. The search comes before CheckPassword because a bind replaces the
    // identity of the connection.
    auto alice = c->SearchUser("dom\\alice", **conn);
    ASSERT_TRUE(alice) << alice.error().Text();
    EXPECT_EQ(alice->DN, Slapd::PersonDN("alice"));
    // The server stores the attribute as "description"; the capital letter here checks that Values
    // ignores case. Alice belongs to three groups, and the admin one decides.
    EXPECT_EQ(c->GetUserRole(alice->Values("Description")), "admin");
    // ldapwhoami goes over the plain URL in all three rows, so its verdict on the password does
    // not depend on the TLS path under test.
    EXPECT_EQ(slapd.Whoami(slapd.LdapURL(), alice->DN, testing::kAlicePassword), 0);
    EXPECT_TRUE(c->CheckPassword(alice->DN, testing::kAlicePassword, **conn));
    EXPECT_NE(slapd.Whoami(slapd.LdapURL(), alice->DN, "wrong"), 0);
    auto wrong = c->CheckPassword(alice->DN, "wrong", **conn);
    ASSERT_FALSE(wrong);
    EXPECT_NE(wrong.error().Text().find("Invalid credentials"), std::string::npos) << wrong.error().Text();
  }
}

TEST(LdapSlapd, SearchFailures) {
  Slapd slapd({.tls = false});
  Fixture f;
  config::Ldap cfg = BaseConfig();
  cfg.Endpoints = {slapd.LdapEndpoint()};
  auto c = Connector(f, cfg);
  ASSERT_NE(c, nullptr);
  auto conn = c->CreateConnection();
  ASSERT_TRUE(conn) << conn.error().Text();
  // Searched literally: a star or a parenthesis is no wildcard nor filter part.
  auto star = c->SearchUser("dom\\*", **conn);
  ASSERT_FALSE(star);
  EXPECT_EQ(star.error().Text(), "ldap user not found");
  auto paren = c->SearchUser("dom\\alice)(uid=*", **conn);
  ASSERT_FALSE(paren);
  EXPECT_EQ(paren.error().Text(), "ldap user not found");
  // "alice" exists in the directory, so its failure shows that a login needs the domain part. Two
  // backslashes, or one with nothing on either side, end in the same error as an unknown user.
  for (const char* login : {"alice", "a\\b\\c", "\\"}) {
    SCOPED_TRACE(login);
    auto r = c->SearchUser(login, **conn);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "ldap user not found");
  }
  // A member of no configured group is not found either (the filter admits group members only).
  EXPECT_FALSE(c->SearchUser("dom\\nobody2", **conn));
}

TEST(LdapSlapd, LiteralSpecialCharacters) {
  // The second person is a decoy: with the parentheses escaped but the star left as a wildcard,
  // "a*()" would match "abc()" too. The uid check below then proves that the literal entry was
  // returned.
  Slapd slapd({.tls = false}, {{"a*()", "Odd-Pass-3jj0", {testing::kAuditorGroup}}, {"abc()", "x", {testing::kAuditorGroup}}});
  Fixture f;
  config::Ldap cfg = BaseConfig();
  cfg.Endpoints = {slapd.LdapEndpoint()};
  auto c = Connector(f, cfg);
  auto conn = c->CreateConnection();
  ASSERT_TRUE(conn) << conn.error().Text();
  auto odd = c->SearchUser("dom\\a*()", **conn);
  ASSERT_TRUE(odd) << odd.error().Text();
  EXPECT_EQ(odd->Values("uid"), std::vector<std::string>{"a*()"});
  EXPECT_EQ(c->GetUserRole(odd->Values("description")), "auditor");
}

// An empty simple bind is an anonymous one, which "allow bind_anon_dn" lets through: the
// connector must refuse it itself.
TEST(LdapSlapd, EmptyPasswordRefusedBeforeAnyBind) {
  Slapd slapd({.tls = false, .allow_anonymous_dn_bind = true});
  ASSERT_EQ(slapd.Whoami(slapd.LdapURL(), Slapd::PersonDN("alice"), ""), 0) << "the fixture accepts it";
  Fixture f;
  config::Ldap cfg = BaseConfig();
  cfg.Endpoints = {slapd.LdapEndpoint()};
  auto c = Connector(f, cfg);
  auto conn = c->CreateConnection();
  ASSERT_TRUE(conn) << conn.error().Text();
  // The ldapwhoami call above has already logged a bind for alice, so the check compares with this
  // count and not with zero. The technical account's binds carry another DN and are not counted.
  const std::size_t binds = slapd.CountInLog("BIND dn=\"uid=alice");
  EXPECT_FALSE(c->CheckPassword(Slapd::PersonDN("alice"), "", **conn));
  EXPECT_EQ(slapd.CountInLog("BIND dn=\"uid=alice"), binds) << "nothing was sent";
}

TEST(LdapSlapd, StartTlsFailsClosed) {
  Slapd slapd({.tls = false});
  Fixture f;
  config::Ldap cfg = BaseConfig();
  cfg.Endpoints = {slapd.LdapEndpoint()};
  cfg.UseTls = true;
  // A readable authority lets construction succeed, so the failure has to come from the server,
  // which was started without a certificate.
  fakes::TestPki pki = fakes::MakeTestPki();
  cfg.CaCert = pki.ca_cert;
  auto c = Connector(f, cfg);
  ASSERT_NE(c, nullptr);
  // The fixture's readiness probe has already bound as the reader, so the count before the dial is
  // the baseline.
  const std::size_t binds = slapd.CountInLog("BIND dn=");
  auto conn = c->CreateConnection();
  ASSERT_FALSE(conn);
  EXPECT_NE(conn.error().Text().find("cannot dial any LDAP url"), std::string::npos) << conn.error().Text();
  // The logged StartTLS request proves that the connection reached the server; a refused connect
  // would give the same dial error.
  EXPECT_NE(slapd.Log().find("EXT oid=1.3.6.1.4.1.1466.20037"), std::string::npos) << "StartTLS was asked";
  EXPECT_EQ(slapd.CountInLog("BIND dn="), binds) << "nothing sent in clear";
}

TEST(LdapSlapd, LdapsVerifiesTheServer) {
  Slapd slapd;
  Fixture f;
  config::Ldap cfg = BaseConfig();
  cfg.LdapProtocol = "ldaps";
  cfg.Endpoints = {slapd.LdapsEndpoint()};
  cfg.UseTls = true;
  // This authority file is valid but did not sign the server's certificate, so construction passes
  // and the handshake must fail.
  cfg.CaCert = slapd.OtherCaCert();
  auto c = Connector(f, cfg);
  ASSERT_NE(c, nullptr);
  auto conn = c->CreateConnection();
  ASSERT_FALSE(conn);
  EXPECT_NE(conn.error().Text().find("cannot dial any LDAP url"), std::string::npos);
  // The right authority, but a name the certificate does not hold.
  cfg.CaCert = slapd.CaCert();
  cfg.Endpoints = {fmt::format("localhost:{}", slapd.LdapsEndpoint().substr(slapd.LdapsEndpoint().find(':') + 1))};
  auto by_name = Connector(f, cfg)->CreateConnection();
  EXPECT_FALSE(by_name) << "host name checked";
}

TEST(LdapSlapd, DialInOrderAndStoppedServer) {
  Slapd slapd({.tls = false});
  Fixture f;
  config::Ldap cfg = BaseConfig();
  // The test leaves this port without a listener, so the first URL fails and the dial moves on to
  // the second. The URL of the connection tells which one answered.
  const int refused = testproc::FreeTcpPort();
  cfg.Endpoints = {fmt::format("127.0.0.1:{}", refused), slapd.LdapEndpoint()};
  auto c = Connector(f, cfg);
  auto conn = c->CreateConnection();
  ASSERT_TRUE(conn) << conn.error().Text();
  EXPECT_EQ((*conn)->URL(), slapd.LdapURL());

  // A wrong technical password: the bind's error, no connection.
  config::Ldap bad = cfg;
  // The wrong password is encrypted under the right key, so it decrypts at construction and it is
  // the server that rejects it.
  bad.TechUserPassword = config::Secret(*tools::EncryptAES("wrong", "", kAES));
  auto refused_bind = Connector(f, bad)->CreateConnection();
  ASSERT_FALSE(refused_bind);
  EXPECT_NE(refused_bind.error().Text().find("Invalid credentials"), std::string::npos);

  // The connector holds no open connection, so the next CreateConnection dials again and now finds
  // both endpoints closed.
  slapd.Stop();
  auto gone = c->CreateConnection();
  ASSERT_FALSE(gone);
  EXPECT_NE(gone.error().Text().find("cannot dial any LDAP url, last URL error: "), std::string::npos);
  EXPECT_NE(f.lines->Text().find("\"level\":\"[ERROR]\""), std::string::npos) << f.lines->Text();
}

// A server that takes the connection and never answers: the operation timeout ends the bind.
TEST(LdapSlapd, SilentServerTimesOut) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays zero, so the kernel picks a free one at bind; getsockname then reads it back in
  // network byte order, hence the ntohs below.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Nothing calls accept: the kernel completes the TCP handshake for queued connections, so the
  // dial succeeds and the bind waits for an answer that does not come.
  ASSERT_EQ(::listen(fd, 8), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  Fixture f;
  config::Ldap cfg = BaseConfig();
  cfg.Endpoints = {fmt::format("127.0.0.1:{}", ntohs(addr.sin_port))};
  // One second each, instead of the default 5 and 10, keeps the wait short.
  auto c = Connector(f, cfg, {.network_timeout = std::chrono::seconds(1), .operation_timeout = std::chrono::seconds(1), .dns_server = ""});
  auto conn = c->CreateConnection();
  EXPECT_FALSE(conn);
  ::close(fd);
}

TEST(LdapSrv, UrlsFromSrvRecords) {
  int dns_port = 0;
  const testutil::TempDir scratch("ldap-srv");
  const std::string dir = scratch.path();
  // The records are given out of order, with priorities 20, 10 and 30. Sorted with the lowest
  // first they yield first, second, third, as the expected lists show.
  auto dns = testproc::StartDnsmasq({"--srv-host=_ldap._tcp.example.test,second.example.test,3890,20,5",
                                     "--srv-host=_ldap._tcp.example.test,first.example.test,3891,10,5",
                                     "--srv-host=_ldap._tcp.example.test,third.example.test,3892,30,0"},
                                    dns_port, dir + "/dns.log");
  ASSERT_NE(dns, nullptr) << "dnsmasq did not start";
  Fixture f;
  Options options{.dns_server = fmt::format("127.0.0.1:{}", dns_port)};
  struct Case {
    std::string srv;
    std::vector<std::string> urls;
  };
  // The second name lacks the underscores and still yields the same list. Names with too few
  // labels, or without records, give an empty one.
  for (const Case& k : std::vector<Case>{
           {"_ldap._tcp.example.test",
            {"ldap://first.example.test:3891", "ldap://second.example.test:3890", "ldap://third.example.test:3892"}},
           {"ldap.tcp.example.test",
            {"ldap://first.example.test:3891", "ldap://second.example.test:3890", "ldap://third.example.test:3892"}},
           {"_ldap._tcp", {}},
           {"nodots", {}},
           {"_ldap._tcp.missing.test", {}},
       }) {
    SCOPED_TRACE(k.srv);
    config::Ldap cfg = BaseConfig();
    cfg.SRV = k.srv;
    cfg.Endpoints = {"127.0.0.1:1"};  // ignored whenever SRV is set
    auto c = Connector(f, cfg, options);
    EXPECT_EQ(c->GetUrls(), k.urls);
    // An empty list is an error of its own, raised without falling back to the configured
    // endpoint.
    if (k.urls.empty()) {
      auto conn = c->CreateConnection();
      ASSERT_FALSE(conn);
      EXPECT_EQ(conn.error().Text(), "LDAP urls are not found");
    }
  }
}

}  // namespace
}  // namespace ldap_connector
