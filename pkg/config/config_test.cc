/*
 * Checks NewConfig from the outside: each test builds YAML text, writes it to a folder of its own,
 * loads it and compares either the fields or the error text. FullFile gives a list of entries that
 * loads without error; With and Without return changed copies of it, Render turns the list into
 * YAML, and Load writes and reads it. Load passes a map in place of the process environment, so
 * variables of the machine cannot change a result; the last test alone reads the real one. Where
 * cases differ only in data, a test walks a table and SCOPED_TRACE names the failing row.
 */
#include "pkg/config/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <set>

#include <re2/re2.h>

#include "tools/pkg/logger/arg.h"
#include "tools/pkg/version/version.h"

namespace config {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// One key of the main file: its section ("" for the top level), its key and its YAML value
// as written (raw, so a test can quote or not).
struct Entry {
  // Compared with regard to case by Render, With and Without, though the loader ignores case:
  // "sip" and "SIP" would be rendered as two sections of one file.
  std::string section;
  std::string key;
  // Render puts this text unchanged after "key: ", so it must be valid YAML at that place. A
  // nested value starts with a line break and brings its own indentation, as Ldap.Groups does with
  // four spaces under a key that stands at two.
  std::string raw;
};

// A complete main file: every key the configuration requires, each with a value of its kind.
std::vector<Entry> FullFile() {
  // The list leaves out most keys that have a default, so loading it also shows those defaults.
  // The TLS switches are false, which is why names such as cert.pem need not exist: turning a
  // switch on makes the loader open the files. A new required key must be added here, or nearly
  // all tests that expect success fail together. The three secrets are repeated literally in the
  // tests that search errors for them.
  return {
      {"SIP", "ClientHost", "0.0.0.0"},
      {"SIP", "SipPort", "5060"},
      {"SIP", "RegistrarAuthEnabled", "false"},
      {"SIP", "RegistrarPassword", "reg-secret-1"},
      {"SIP", "UserName", "sipserver"},
      {"SIP", "HostRemoteAddr", "203.0.113.7"},
      {"SIP", "HostInternalAddr", "10.0.0.7"},
      {"SIP", "MinSipUdpPort", "20000"},
      {"SIP", "MaxSipUdpPort", "30000"},
      {"SIP", "MinLocalUdpPort", "40000"},
      {"SIP", "MaxLocalUdpPort", "50000"},
      {"SIP", "ConnectTimeoutSec", "10"},
      {"SIP", "AudioChannels", "1"},
      {"SIP", "EnableIPWhiteList", "true"},
      {"SIP", "InviteIPWhitelist", "[\"10.0.0.0/8\"]"},
      {"SIP", "DefaultIvrRoom", "0000000"},
      {"HTTP", "LocalHost", "127.0.0.1"},
      {"HTTP", "LocalPort", "8081"},
      {"HTTP", "PublicHost", "0.0.0.0"},
      {"HTTP", "PublicPort", "8082"},
      {"HTTP", "UseTLS", "false"},
      {"HTTP", "HttpsClientCert", "cert.pem"},
      {"HTTP", "HttpsClientKey", "key.pem"},
      {"GRPC", "Host", "0.0.0.0"},
      {"GRPC", "Port", "9090"},
      {"ApiGrpcClient", "GwAddress", "[\"capi:443\"]"},
      {"ApiGrpcClient", "GwUseTLS", "false"},
      {"ApiGrpcClient", "GwCaCert", "ca.pem"},
      {"ApiGrpcClient", "GwClientCert", "c.pem"},
      {"ApiGrpcClient", "GwClientKey", "k.pem"},
      {"ApiGrpcClient", "GwInsecureSkipVerify", "false"},
      {"ApiGrpcClient", "CookieName", "sid"},
      {"ApiGrpcClient", "CookieDomain", "example.org"},
      {"Log", "Level", "0"},
      {"Log", "UDP", "\"\""},
      {"Webrtc", "VideoCodec", "H264"},
      {"Webrtc", "ContentCodec", "VP8"},
      {"Webrtc", "AudioCodec", "opus"},
      {"WsClient", "URL", "wss://signal.example.org"},
      {"WsClient", "Version", "\"2.0\""},
      {"AudioFiles", "Welcome", "audio/welcome.ogg"},
      {"VideoFiles", "Waiting", "video/waiting.png"},
      {"Consul", "Enabled", "false"},
      {"Consul", "AgentHTTPADDR", "127.0.0.1:8500"},
      {"Consul", "Token", "consul-secret-2"},
      {"Consul", "ServiceGroup", "sipserver"},
      {"Consul", "ServiceWhiteListKey", "sipserver/whitelist"},
      {"Consul", "ServiceCheckProtocol", "http"},
      {"Consul", "ServiceCheckEndpoint", "/ping"},
      {"Consul", "ReRegisterTime", "30s"},
      {"OutgoingCalls", "CallsEnabled", "true"},
      {"MK", "MKAdresses", "[\"mk:443\"]"},
      {"MK", "MKUseTLS", "false"},
      {"MK", "MKCACert", "ca.pem"},
      {"MK", "MKClientCert", "c.pem"},
      {"MK", "MKClientKey", "k.pem"},
      {"MK", "DefaultGRPCTimeout", "3000"},
      {"", "Organizations", "[\"org-1\", \"org-2\"]"},
      {"Database", "Settings", "db/settings.yml"},
      {"Database", "Users", "db/users.yml"},
      {"Database", "CallProfiles", "db/call_profiles.yml"},
      {"Database", "Trunks", "db/trunks.yml"},
      {"Ldap", "Enabled", "false"},
      {"Ldap", "SRV", "_ldap._tcp.example.org"},
      {"Ldap", "Endpoints", "[\"ldap://dir.example.org\"]"},
      {"Ldap", "LdapProtocol", "tcp"},
      {"Ldap", "UseTls", "false"},
      {"Ldap", "CaCert", "ldap-ca.pem"},
      {"Ldap", "TechUserPassword", "ldap-secret-3"},
      {"Ldap", "BaseDn", "dc=example,dc=org"},
      {"Ldap", "LoginAttribute", "uid"},
      {"Ldap", "GroupAttribute", "memberOf"},
      {"Ldap", "Groups", "\n    - Name: admins\n      SearchQuerySegment: cn=admins\n      Role: admin"},
  };
}

// Writes the entries as a YAML file, sections in their first order.
std::string Render(const std::vector<Entry>& entries) {
  // Top-level lines are gathered apart and written before the sections, so an entry without a
  // section may stand anywhere in the list without cutting a section in two.
  std::string top;
  // The map below is sorted by name; this vector keeps the order in which the sections first
  // appear.
  std::vector<std::string> order;
  std::map<std::string, std::string> bodies;
  for (const auto& e : entries) {
    if (e.section.empty()) {
      top += e.key + ": " + e.raw + "\n";
      continue;
    }
    // This test must come before the next line, since indexing the map creates the entry. The
    // other way round no section would enter the order, and none would be written.
    if (!bodies.contains(e.section)) order.push_back(e.section);
    // An entry appended far from its section still joins the one body, so a test may push {"SIP",
    // "RegistrarRealm", ...} at the end of the list and the file keeps a single SIP section.
    bodies[e.section] += "  " + e.key + ": " + e.raw + "\n";
  }
  std::string out = top;
  for (const auto& s : order) out += s + ":\n" + bodies[s];
  return out;
}

// Gives each test an empty folder and the helpers that write and load a main file in it. gtest
// makes a new fixture object per test, so nothing written by one test is seen by another.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process number keeps test processes that run side by side apart, and the test's name
    // keeps tests of one process apart. A name holds no slash here, so it is one path component.
    dir_ = std::filesystem::temp_directory_path() /
           ("config_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  // gtest calls this after a failed ASSERT too, so an early return from a test does not leave its
  // files. The removal is recursive and takes the folder and the FIFO of ReadFailures as well.
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Returns the full path of the written file. A second call with the same name replaces the
  // content, so the tables may load one case after another through main.yml. The extension
  // matters: the loader refuses a name such as main.json before its content counts.
  std::string Write(const std::string& text, const std::string& name = "main.yml") {
    const auto path = (dir_ / name).string();
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file. With a named stream the text could still sit in its buffer when the caller loads the
    // path.
    std::ofstream(path) << text;
    return path;
  }

  common::Result<std::shared_ptr<const Config>> Load(const std::string& text,
                                                     const std::map<std::string, std::string>& env = {}) {
    // The map is passed even when empty. Calling NewConfig with the path alone would read the
    // process environment, and a KAMU_HOST_LAN_IP set on the machine would then change the
    // expected values.
    return NewConfig(Write(text), MapEnv(env));
  }

  // The map is taken by value and moved into the returned function, which therefore owns its data
  // and may outlive the caller's map.
  static Environment MapEnv(std::map<std::string, std::string> env) {
    return [env = std::move(env)](const std::string& name) -> std::optional<std::string> {
      auto found = env.find(name);
      if (found == env.end()) return std::nullopt;
      // A variable mapped to "" comes back as an empty string, not as nullopt. The two differ on
      // purpose: the cases about a variable that is set but empty need the loader itself to treat
      // it as unset.
      return found->second;
    };
  }

  // Set in SetUp, so it is valid in a test's body, including tables there that build an expected
  // text from it.
  std::filesystem::path dir_;
};

// Drops a key from the entries; "Section" alone drops the whole section.
std::vector<Entry> Without(std::vector<Entry> entries, const std::vector<std::string>& keys) {
  // Three forms match: "MK" drops the section's entries, "SIP.SipPort" drops one key, and
  // "Organizations" drops a top-level key. A name that matches no entry is passed over without a
  // failure, so a misspelt one would leave the file complete.
  std::erase_if(entries, [&](const Entry& e) {
    for (const auto& k : keys) {
      if (k == e.section || k == e.section + "." + e.key || (e.section.empty() && k == e.key)) return true;
    }
    return false;
  });
  return entries;
}

// Sets a key (adding it when missing).
std::vector<Entry> With(std::vector<Entry> entries, const std::string& section, const std::string& key,
                        const std::string& raw) {
  // Works on its own copy, so the caller's list stays as it was and can serve the next case. An
  // existing key is replaced in place; appending a second one would render the same key twice in a
  // section.
  for (auto& e : entries) {
    if (e.section == section && e.key == key) {
      e.raw = raw;
      return entries;
    }
  }
  entries.push_back({section, key, raw});
  return entries;
}

// The counterpart to the tests of single rules: one load of the full list, with samples of each
// kind of field and of the defaults for keys the list leaves out.
TEST_F(ConfigTest, FullFileDecodes) {
  auto cfg = Load(Render(FullFile()));
  // Fatal, because the next line dereferences the result, which holds a configuration only on
  // success. The tests that read fields after a load follow the same pattern.
  ASSERT_TRUE(cfg) << cfg.error().Text();
  const Config& c = **cfg;
  EXPECT_EQ(c.SIP.ClientHost, "0.0.0.0");
  EXPECT_EQ(c.SIP.SipPort, 5060);
  EXPECT_EQ(c.SIP.RegistrarPassword.Reveal(), "reg-secret-1");
  EXPECT_EQ(c.SIP.InviteIPWhitelist, std::vector<std::string>{"10.0.0.0/8"});
  EXPECT_EQ(c.HTTP.PublicPort, 8082);
  EXPECT_EQ(c.ApiGrpcClient.GwAddress, std::vector<std::string>{"capi:443"});
  // The file gives this required key as a quoted empty text. That counts as given: only an absent
  // key is reported as missing.
  EXPECT_EQ(c.Log.UDP, "");
  EXPECT_EQ(c.WsClient.Version, "2.0");
  EXPECT_EQ(c.WsClient.ReadAnswerTimeoutSec, 5);  // default
  EXPECT_FALSE(c.IVRConfig.WaitingRoomWaitMusicEnabled);  // section absent: default
  // Written as "30s" in the file; the field counts nanoseconds, and chrono compares the two units
  // exactly.
  EXPECT_EQ(c.Consul.ReRegisterTime, std::chrono::seconds(30));
  EXPECT_EQ(c.Consul.Token.Reveal(), "consul-secret-2");
  EXPECT_TRUE(c.OutgoingCalls.CallsEnabled);
  EXPECT_EQ(c.MK.DefaultGRPCTimeout, 3000);
  EXPECT_EQ(c.Organization, "");
  EXPECT_EQ(c.Organizations, (std::vector<std::string>{"org-1", "org-2"}));
  // The build's own version unless the file or SIPSERVER_VERSION gives one.
  EXPECT_EQ(c.ServiceVersion, version::BuildVersion());
  // A prefix match leaves room for whatever the build appends to the project's version.
  EXPECT_THAT(c.ServiceVersion, testing::StartsWith(SIP_PROJECT_VERSION));
  EXPECT_EQ(c.SipStationAddress, "");
  EXPECT_EQ(c.HTTP.DiagnosticsHost, "0.0.0.0");
  EXPECT_EQ(c.HTTP.DiagnosticsPort, 8080);
  EXPECT_TRUE(c.UnknownKeys.empty());
  EXPECT_EQ(c.Database.CallProfiles, "db/call_profiles.yml");
  EXPECT_EQ(c.Ldap.TechUserDN, "");
  ASSERT_EQ(c.Ldap.Groups.size(), 1u);
  EXPECT_EQ(c.Ldap.Groups[0].SearchQuerySegment, "cn=admins");
  EXPECT_EQ(c.Ldap.Groups[0].Role, "admin");
  // keys are lowered on reading, map keys included
  EXPECT_EQ(c.AudioFiles, (std::map<std::string, std::string>{{"welcome", "audio/welcome.ogg"}}));
  // The file's key is "Waiting". Code that looks up a prompt must use the lower-case name.
  EXPECT_EQ(c.VideoFiles, (std::map<std::string, std::string>{{"waiting", "video/waiting.png"}}));
  // the AES settings are optional and default to the values installations had built in
  EXPECT_EQ(c.AES.Key.Reveal(), kDefaultAESKey);
  EXPECT_EQ(c.AES.IV, kDefaultAESIV);
}

// Where a key's value comes from: prefixed variable > bound variable > file > default.
TEST_F(ConfigTest, Precedence) {
  using Get = std::function<std::string(const Config&)>;
  // Each getter turns one field into text, so that rows about texts, numbers and a secret fit into
  // one table with a single type of expected value.
  const Get client_host = [](const Config& c) { return c.SIP.ClientHost; };
  const Get internal = [](const Config& c) { return c.SIP.HostInternalAddr; };
  const Get grpc_host = [](const Config& c) { return c.GRPC.Host; };
  const Get remote = [](const Config& c) { return c.SIP.HostRemoteAddr; };
  const Get org = [](const Config& c) { return c.Organization; };
  const Get version = [](const Config& c) { return c.ServiceVersion; };
  const Get timeout = [](const Config& c) { return std::to_string(c.WsClient.ReadAnswerTimeoutSec); };
  const Get tech_pass = [](const Config& c) { return c.Ldap.TechUserPassword.Reveal(); };
  const Get channels = [](const Config& c) { return std::to_string(c.SIP.AudioChannels); };
  // For a row with error set, get is not called, since no configuration exists to read from.
  struct Case {
    std::string name;
    std::vector<Entry> file;
    std::map<std::string, std::string> env;
    Get get;
    std::string want;  // or, when `error` is set, a part of the error
    bool error = false;
  };
  const auto full = FullFile();
  // The rows climb the order of sources. The prefixed variable works only for a key the loader
  // already knows from the file, a binding or a default. HostRemoteAddr has a binding, so
  // SIP_SERVER_SIP_HOSTREMOTEADDR supplies it even when the file lacks it. AudioChannels has
  // neither binding nor default, so once it is dropped from the file,
  // SIP_SERVER_SIP_AUDIOCHANNELS=2 is not consulted and the key is reported missing.
  const Case cases[] = {
      {"file value", full, {}, client_host, "0.0.0.0"},
      {"bound variable over file", full, {{"KAMU_HOST_LAN_IP", "10.1.2.3"}}, client_host, "10.1.2.3"},
      {"one binding feeds three keys: internal address", full, {{"KAMU_HOST_LAN_IP", "10.1.2.3"}}, internal,
       "10.1.2.3"},
      {"one binding feeds three keys: grpc host", full, {{"KAMU_HOST_LAN_IP", "10.1.2.3"}}, grpc_host, "10.1.2.3"},
      {"prefixed over bound", full,
       {{"KAMU_HOST_LAN_IP", "10.1.2.3"}, {"SIP_SERVER_SIP_CLIENTHOST", "192.0.2.9"}}, client_host, "192.0.2.9"},
      {"prefixed reaches its key alone", full,
       {{"KAMU_HOST_LAN_IP", "10.1.2.3"}, {"SIP_SERVER_SIP_CLIENTHOST", "192.0.2.9"}}, internal, "10.1.2.3"},
      {"prefixed over file", full, {{"SIP_SERVER_SIP_HOSTREMOTEADDR", "198.51.100.1"}}, remote, "198.51.100.1"},
      {"bound variable set but empty", full, {{"KAMU_HOST_LAN_IP", ""}}, client_host, "0.0.0.0"},
      {"prefixed set but empty falls to bound", full,
       {{"SIP_SERVER_SIP_CLIENTHOST", ""}, {"KAMU_HOST_LAN_IP", "10.1.2.3"}}, client_host, "10.1.2.3"},
      {"bound variable supplies a key missing from the file", Without(full, {"SIP.HostRemoteAddr"}),
       {{"KAMU_HOST_WAN_IP", "198.51.100.2"}}, remote, "198.51.100.2"},
      {"prefixed variable reaches a bound key missing from the file", Without(full, {"SIP.HostRemoteAddr"}),
       {{"SIP_SERVER_SIP_HOSTREMOTEADDR", "198.51.100.3"}}, remote, "198.51.100.3"},
      {"prefixed variable cannot supply an unknown key", Without(full, {"SIP.AudioChannels"}),
       {{"SIP_SERVER_SIP_AUDIOCHANNELS", "2"}}, channels, "SIP.AudioChannels", true},
      {"default", full, {}, org, ""},
      {"file over default", With(full, "", "Organization", "acme"), {}, org, "acme"},
      {"prefixed over default", full, {{"SIP_SERVER_ORGANIZATION", "from-env"}}, org, "from-env"},
      {"bound version over default", full, {{"SIPSERVER_VERSION", "1.2.3"}}, version, "1.2.3"},
      {"prefixed version over bound", full, {{"SIPSERVER_VERSION", "1.2.3"}, {"SIP_SERVER_SERVICEVERSION", "9.9.9"}},
       version, "9.9.9"},
      {"default number", full, {}, timeout, "5"},
      {"file number over default", With(full, "WsClient", "ReadAnswerTimeoutSec", "9"), {}, timeout, "9"},
      {"prefixed number over file", With(full, "WsClient", "ReadAnswerTimeoutSec", "9"),
       {{"SIP_SERVER_WSCLIENT_READANSWERTIMEOUTSEC", "11"}}, timeout, "11"},
      {"bound secret", full, {{"LDAP_TECH_PASS", "from-bound"}}, tech_pass, "from-bound"},
      {"prefixed secret over bound", full, {{"LDAP_TECH_PASS", "from-bound"}, {"SIP_SERVER_LDAP_TECHUSERPASSWORD", "p"}},
       tech_pass, "p"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = Load(Render(c.file), c.env);
    if (c.error) {
      // Must be fatal: asking a successful result for its error has no meaning, and the continue
      // below keeps the failed result from being dereferenced.
      ASSERT_FALSE(cfg);
      EXPECT_THAT(cfg.error().Text(), HasSubstr(c.want));
      continue;
    }
    ASSERT_TRUE(cfg) << cfg.error().Text();
    EXPECT_EQ(c.get(**cfg), c.want);
  }
}

// Someone who fixes a file should see all gaps in one run, so the loader collects the missing keys
// instead of stopping at the first. The rows drop keys at different depths and look for each name
// in the single error.
TEST_F(ConfigTest, RequiredKeysGiveOneErrorNamingEveryMissingField) {
  struct Case {
    std::string name;
    std::vector<std::string> drop;
    std::vector<std::string> named;  // every one in the one error
  };
  // The names are matched as substrings, so "MK" is satisfied by the bare section name as well as
  // by a key below it. The WsClient row shows the finer form: the section has a key with a
  // default, so the two keys without one are named singly.
  const Case cases[] = {
      {"a key nothing reads", {"SIP.AudioChannels"}, {"SIP.AudioChannels"}},
      {"keys of several sections",
       {"SIP.AudioChannels", "ApiGrpcClient.CookieName", "Consul.Token", "Ldap.BaseDn"},
       {"SIP.AudioChannels", "ApiGrpcClient.CookieName", "Consul.Token", "Ldap.BaseDn"}},
      {"a whole section", {"MK"}, {"MK"}},
      {"a map section", {"AudioFiles"}, {"AudioFiles"}},
      {"a top-level list", {"Organizations"}, {"Organizations"}},
      {"a section with a default keeps asking for the rest", {"WsClient"}, {"WsClient.URL", "WsClient.Version"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = Load(Render(Without(FullFile(), c.drop)));
    ASSERT_FALSE(cfg);
    EXPECT_THAT(cfg.error().Text(), HasSubstr("unable to unmarshall the config "));
    for (const auto& field : c.named) EXPECT_THAT(cfg.error().Text(), HasSubstr(field));
  }

  // A record in the Ldap groups list needs every field too.
  auto cfg = Load(Render(With(FullFile(), "Ldap", "Groups", "\n    - Name: a\n      Role: r\n    - Name: b")));
  // The first record lacks only its search segment, the second lacks that and the role. The error
  // gives the record's position counted from 0, hence [0] once and [1] twice.
  ASSERT_FALSE(cfg);
  EXPECT_THAT(cfg.error().Text(), HasSubstr("Ldap.Groups[0].SearchQuerySegment"));
  EXPECT_THAT(cfg.error().Text(), HasSubstr("Ldap.Groups[1].SearchQuerySegment"));
  EXPECT_THAT(cfg.error().Text(), HasSubstr("Ldap.Groups[1].Role"));

  // Keys with a default may be left out; so may the whole IVRConfig and AES sections.
  cfg = Load(Render(Without(FullFile(), {"Ldap.TechUserDN", "Ldap.TechUserPassword", "HTTP.SwaggerHost"})));
  EXPECT_TRUE(cfg) << cfg.error().Text();
}

// The kinds: weak typing, durations, lists from one text, strict switch words.
TEST_F(ConfigTest, Kinds) {
  using Get = std::function<std::string(const Config&)>;
  const Get port = [](const Config& c) { return std::to_string(c.SIP.SipPort); };
  // Compared as a count of nanoseconds, so the unit handling shows in the number: "1h30m" is 5400
  // seconds and must give 5400000000000.
  const Get rereg = [](const Config& c) { return std::to_string(c.Consul.ReRegisterTime.count()); };
  const Get whitelist_on = [](const Config& c) { return std::string(c.SIP.EnableIPWhiteList ? "on" : "off"); };
  const Get user = [](const Config& c) { return c.SIP.UserName; };
  // Each item is wrapped in angle brackets so that the split is visible: two items give "<a><b>",
  // one unsplit text gives "<a,b>", and an empty list gives "".
  const Get list = [](const Config& c) {
    std::string out;
    for (const auto& item : c.SIP.InviteIPWhitelist) out += "<" + item + ">";
    return out;
  };
  struct Case {
    std::string name;
    std::string section, key, raw;  // the file's value
    std::map<std::string, std::string> env;
    Get get;
    std::string want;  // value, or a part of the error
    bool error = false;
  };
  // The same characters can mean different things by source. A bare 30 in the file is a YAML
  // number and is taken as nanoseconds, while "30" in quotes or 45 from a variable is a text and
  // needs a unit. Likewise true given for a text becomes "1", because YAML reads it as a switch,
  // but yes stays "yes" and is refused where a switch is needed. The hexadecimal row is 0x13c4 =
  // 4096 + 768 + 192 + 4 = 5060.
  const Case cases[] = {
      {"integer", "SIP", "SipPort", "5070", {}, port, "5070"},
      {"integer from quoted text", "SIP", "SipPort", "\"5070\"", {}, port, "5070"},
      {"integer from variable", "SIP", "SipPort", "5070", {{"SIP_SERVER_SIP_SIPPORT", "5080"}}, port, "5080"},
      {"hexadecimal integer", "SIP", "SipPort", "0x13c4", {}, port, "5060"},
      {"integer from switch", "SIP", "SipPort", "true", {}, port, "1"},
      {"integral float", "SIP", "SipPort", "5070.0", {}, port, "5070"},
      {"empty text is zero", "SIP", "SipPort", "\"\"", {}, port, "0"},
      {"float with a fraction", "SIP", "SipPort", "5070.5", {}, port, "SIP.SipPort", true},
      {"not a number", "SIP", "SipPort", "five", {}, port, "SIP.SipPort (cannot parse the text as an integer: invalid syntax)", true},
      {"past 64 bits", "SIP", "SipPort", "99999999999999999999", {}, port, "SIP.SipPort (cannot parse the number as an integer: value out of range)", true},
      {"list for an integer", "SIP", "SipPort", "[1]", {}, port, "SIP.SipPort (expected an integer, got a list)",
       true},
      {"highest port", "SIP", "SipPort", "65535", {}, port, "65535"},
      {"negative port", "SIP", "SipPort", "-5060", {}, port, "SIP.SipPort (must be from 0 to 65535)", true},
      {"port past 16 bits", "SIP", "SipPort", "70000", {}, port, "SIP.SipPort (must be from 0 to 65535)", true},
      {"port past 16 bits from variable", "SIP", "SipPort", "5060", {{"SIP_SERVER_SIP_SIPPORT", "65536"}}, port,
       "SIP.SipPort (must be from 0 to 65535)", true},
      {"duration with unit", "Consul", "ReRegisterTime", "1m", {}, rereg, "60000000000"},
      {"duration of several units", "Consul", "ReRegisterTime", "1h30m", {}, rereg, "5400000000000"},
      {"duration with a fraction", "Consul", "ReRegisterTime", "1.5s", {}, rereg, "1500000000"},
      {"negative duration", "Consul", "ReRegisterTime", "-2s", {}, rereg, "-2000000000"},
      {"bare number is nanoseconds", "Consul", "ReRegisterTime", "30", {}, rereg, "30"},
      {"quoted number without unit", "Consul", "ReRegisterTime", "\"30\"", {}, rereg,
       "Consul.ReRegisterTime (time: missing unit in duration)", true},
      {"variable without unit", "Consul", "ReRegisterTime", "30s", {{"SIP_SERVER_CONSUL_REREGISTERTIME", "45"}},
       rereg, "missing unit", true},
      {"variable with unit", "Consul", "ReRegisterTime", "30s", {{"SIP_SERVER_CONSUL_REREGISTERTIME", "45s"}},
       rereg, "45000000000"},
      {"unknown unit", "Consul", "ReRegisterTime", "2d", {}, rereg, "Consul.ReRegisterTime (time: unknown unit in duration)", true},
      {"switch true", "SIP", "EnableIPWhiteList", "true", {}, whitelist_on, "on"},
      {"switch TRUE", "SIP", "EnableIPWhiteList", "TRUE", {}, whitelist_on, "on"},
      {"switch quoted false", "SIP", "EnableIPWhiteList", "\"false\"", {}, whitelist_on, "off"},
      {"switch from number", "SIP", "EnableIPWhiteList", "0", {}, whitelist_on, "off"},
      {"switch from t", "SIP", "EnableIPWhiteList", "\"t\"", {}, whitelist_on, "on"},
      {"switch from variable", "SIP", "EnableIPWhiteList", "true", {{"SIP_SERVER_SIP_ENABLEIPWHITELIST", "false"}},
       whitelist_on, "off"},
      {"yes is no switch", "SIP", "EnableIPWhiteList", "yes", {}, whitelist_on,
       "SIP.EnableIPWhiteList (cannot parse the text as a switch (true or false))", true},
      {"no is no switch", "SIP", "EnableIPWhiteList", "no", {}, whitelist_on, "SIP.EnableIPWhiteList (cannot parse the text as a switch", true},
      {"on is no switch", "SIP", "EnableIPWhiteList", "on", {}, whitelist_on, "SIP.EnableIPWhiteList (cannot parse the text as a switch", true},
      {"off is no switch", "SIP", "EnableIPWhiteList", "off", {}, whitelist_on, "SIP.EnableIPWhiteList (cannot parse the text as a switch", true},
      {"Yes from variable is no switch", "SIP", "EnableIPWhiteList", "true",
       {{"SIP_SERVER_SIP_ENABLEIPWHITELIST", "Yes"}}, whitelist_on, "SIP.EnableIPWhiteList (cannot parse the text as a switch", true},
      {"text from number", "SIP", "UserName", "1234", {}, user, "1234"},
      {"text from switch true", "SIP", "UserName", "true", {}, user, "1"},
      {"text from switch false", "SIP", "UserName", "false", {}, user, "0"},
      {"yes stays a text", "SIP", "UserName", "yes", {}, user, "yes"},
      {"list for a text", "SIP", "UserName", "[a, b]", {}, user, "SIP.UserName (expected a text, got a list)", true},
      {"mapping for a text", "SIP", "UserName", "{a: b}", {}, user, "expected a text, got a mapping", true},
      {"list", "SIP", "InviteIPWhitelist", "[10.0.0.0/8, 192.168.0.0/16]", {}, list, "<10.0.0.0/8><192.168.0.0/16>"},
      {"empty list", "SIP", "InviteIPWhitelist", "[]", {}, list, ""},
      {"list from one text", "SIP", "InviteIPWhitelist", "\"10.0.0.0/8,192.168.0.0/16\"", {}, list,
       "<10.0.0.0/8><192.168.0.0/16>"},
      {"list from variable", "SIP", "InviteIPWhitelist", "[]",
       {{"SIP_SERVER_SIP_INVITEIPWHITELIST", "10.0.0.0/8,192.168.0.0/16"}}, list, "<10.0.0.0/8><192.168.0.0/16>"},
      {"list from one value", "SIP", "InviteIPWhitelist", "\"10.0.0.0/8\"", {}, list, "<10.0.0.0/8>"},
      {"list of lists", "SIP", "InviteIPWhitelist", "[[a]]", {}, list, "SIP.InviteIPWhitelist (entry 0", true},
      {"mapping for a list", "SIP", "InviteIPWhitelist", "{a: b}", {}, list, "expected a list, got a mapping", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = Load(Render(With(FullFile(), c.section, c.key, c.raw)), c.env);
    if (c.error) {
      // The message is evaluated only when the load succeeded against expectation, so the
      // dereference is valid there, and it shows which value was accepted.
      ASSERT_FALSE(cfg) << c.get(**cfg);
      EXPECT_THAT(cfg.error().Text(), HasSubstr("unable to unmarshall the config "));
      EXPECT_THAT(cfg.error().Text(), HasSubstr(c.want));
      continue;
    }
    ASSERT_TRUE(cfg) << cfg.error().Text();
    EXPECT_EQ(c.get(**cfg), c.want);
  }
}

// Mixes both classes of problem in one file: a key and a section that are missing, and a number
// and a switch that are malformed. All four must be in one error, so neither class may end the
// check before the other has run.
TEST_F(ConfigTest, EveryProblemIsReportedAtOnce) {
  auto file = With(Without(FullFile(), {"SIP.AudioChannels", "MK"}), "SIP", "SipPort", "five");
  file = With(file, "Consul", "Enabled", "yes");
  auto cfg = Load(Render(file));
  ASSERT_FALSE(cfg);
  // The reference points into the result, so cfg must not be assigned again while text is in use.
  const std::string& text = cfg.error().Text();
  EXPECT_THAT(text, HasSubstr("SIP.AudioChannels"));
  EXPECT_THAT(text, HasSubstr("MK"));
  EXPECT_THAT(text, HasSubstr("SIP.SipPort"));
  EXPECT_THAT(text, HasSubstr("Consul.Enabled"));
  // The error may end up in a log that holds one record per line; a line break would split it.
  EXPECT_EQ(text.find('\n'), std::string::npos) << "one line";
}

// Varies the case of sections, of keys, of keys inside list records and of keys in a map section,
// since each level is matched separately.
TEST_F(ConfigTest, KeysIgnoreCaseAtEveryLevel) {
  struct Case {
    std::string name;
    std::string section, key;
  };
  const Case cases[] = {
      {"as written", "SIP", "ClientHost"},
      {"section lower", "sip", "ClientHost"},
      {"key upper", "SIP", "CLIENTHOST"},
      {"both lower", "sip", "clienthost"},
      {"mixed", "sIp", "cLiEnThOsT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto file = Without(FullFile(), {"SIP.ClientHost"});
    // All SIP entries take the new spelling, not just the key under test. Otherwise Render would
    // write both "SIP:" and "sip:", and the case would be about a doubled section instead of
    // spelling.
    for (auto& e : file) {
      if (e.section == "SIP") e.section = c.section;
    }
    file.push_back({c.section, c.key, "192.0.2.44"});
    auto cfg = Load(Render(file));
    ASSERT_TRUE(cfg) << cfg.error().Text();
    EXPECT_EQ((*cfg)->SIP.ClientHost, "192.0.2.44");
  }
  // inside the records of a list, and the keys of a map section
  auto file = With(FullFile(), "Ldap", "Groups", "\n    - NAME: a\n      searchquerysegment: q\n      rOlE: r");
  for (auto& e : file) {
    // The comma joins two assignments into one statement, so both hang on the if.
    if (e.section == "AudioFiles") e.section = "AUDIOFILES", e.key = "WeLcOmE";
    // An empty section picks out Organizations, the sole top-level entry of the full list. A
    // second one there would be renamed as well and doubled.
    if (e.section == "") e.key = "ORGANIZATIONS";
  }
  auto cfg = Load(Render(file));
  ASSERT_TRUE(cfg) << cfg.error().Text();
  ASSERT_EQ((*cfg)->Ldap.Groups.size(), 1u);
  EXPECT_EQ((*cfg)->Ldap.Groups[0].Name, "a");
  EXPECT_EQ((*cfg)->Ldap.Groups[0].SearchQuerySegment, "q");
  EXPECT_EQ((*cfg)->Ldap.Groups[0].Role, "r");
  EXPECT_EQ((*cfg)->AudioFiles.at("welcome"), "audio/welcome.ogg");
  EXPECT_EQ((*cfg)->Organizations.size(), 2u);
}

// A map section has no fixed keys, so its entries are known from the file alone. WELCOME matches
// an entry and replaces its path; GOODBYE matches none, and the exact comparison of the map shows
// that it was not added.
TEST_F(ConfigTest, MapSectionEntriesTakeTheirPrefixedVariable) {
  auto cfg = Load(Render(FullFile()), {{"SIP_SERVER_AUDIOFILES_WELCOME", "other.ogg"},
                                       {"SIP_SERVER_AUDIOFILES_GOODBYE", "not-known.ogg"}});
  ASSERT_TRUE(cfg) << cfg.error().Text();
  EXPECT_EQ((*cfg)->AudioFiles, (std::map<std::string, std::string>{{"welcome", "other.ogg"}}));
}

TEST_F(ConfigTest, SwaggerHostFallsBackToTheInternalAddress) {
  struct Case {
    std::string name;
    std::vector<Entry> file;
    std::map<std::string, std::string> env;
    std::string want;
  };
  const Case cases[] = {
      {"left out", FullFile(), {}, "10.0.0.7"},
      {"empty", With(FullFile(), "HTTP", "SwaggerHost", "\"\""), {}, "10.0.0.7"},
      {"given", With(FullFile(), "HTTP", "SwaggerHost", "docs.example.org"), {}, "docs.example.org"},
      {"internal address from its variable", FullFile(), {{"KAMU_HOST_LAN_IP", "10.9.9.9"}}, "10.9.9.9"},
      {"from the prefixed variable", FullFile(), {{"SIP_SERVER_HTTP_SWAGGERHOST", "env.example.org"}},
       "env.example.org"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = Load(Render(c.file), c.env);
    ASSERT_TRUE(cfg) << cfg.error().Text();
    EXPECT_EQ((*cfg)->HTTP.SwaggerHost, c.want);
  }
}

// Loads one unchanged file five times, so a difference between the identities can come only from
// the loader.
TEST_F(ConfigTest, ServiceNodeIDIsAFreshLowerCaseV4UUIDPerCall) {
  const std::string path = Write(Render(FullFile()));
  // The third group must start with 4, the version, and the fourth with 8, 9, a or b, the variant
  // bits. Upper-case digits are refused too, as the classes list a to f alone.
  const RE2 v4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 5; ++i) {
    auto cfg = NewConfig(path, MapEnv({}));
    ASSERT_TRUE(cfg) << cfg.error().Text();
    EXPECT_TRUE(RE2::FullMatch((*cfg)->ServiceNodeID, v4)) << (*cfg)->ServiceNodeID;
    seen.insert((*cfg)->ServiceNodeID);
  }
  EXPECT_EQ(seen.size(), 5u);
  // Calls the generator directly, without reading a file each time, and keeps the first five in
  // the set: 5 + 10000 values without a repeat give 10005. With 122 random bits in each, a chance
  // repeat is out of practical reach.
  for (int i = 0; i < 10000; ++i) seen.insert(NewServiceNodeID());
  EXPECT_EQ(seen.size(), 10005u);
}

// Covers what fails before any key is looked at. The expected texts begin with "]" because they
// are joined to "conf [" and the path, which checks that the message names the file.
TEST_F(ConfigTest, ReadFailures) {
  struct Case {
    std::string name;
    std::string file_name;
    // Empty for three rows: the missing file must stay missing, and the folder and the FIFO are
    // made in the loop, as Write can create regular files only.
    std::string text;  // written unless empty
    std::string want;
  };
  const Case cases[] = {
      {"missing file", "absent.yml", "", "] read err: open "},
      {"broken YAML", "broken.yml", "SIP:\n  ClientHost: [unclosed\n", "] read err: yaml: "},
      {"tab indentation", "tabs.yml", "SIP:\n\tClientHost: x\n", "] read err: yaml: "},
      {"top level is a list", "list.yml", "- a\n- b\n", "] read err: the top level of the file is not a mapping"},
      {"not a YAML file name", "main.json", "{}", "] read err: unsupported config type"},
      {"a folder", "folder.yml", "", "] read err: read "},
      // Waiting for a writer would hold the start for ever.
      {"a FIFO", "fifo.yml", "", "] read err: read " + (dir_ / "fifo.yml").string() + ": not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = (dir_ / c.file_name).string();
    // Write returns the same path as computed above; the assignment changes nothing but keeps the
    // path tied to the file just written.
    if (!c.text.empty()) path = Write(c.text, c.file_name);
    if (c.name == "a folder") std::filesystem::create_directories(path);
    // Opening a FIFO for reading blocks until some process opens it for writing, and none does
    // here. If the loader lost its check of the file type, this case would hang instead of
    // failing.
    if (c.name == "a FIFO") {
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    }
    auto cfg = NewConfig(path, MapEnv({}));
    ASSERT_FALSE(cfg);
    EXPECT_THAT(cfg.error().Text(), HasSubstr("conf [" + path + c.want));
  }
  // No path at all is a mistake on the command line, so the message speaks of the parameter and
  // carries no "conf [...]" part. It is compared whole.
  auto cfg = NewConfig("", MapEnv({}));
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error().Text(), "\"-config\" is a mandatory parameter");

  // An empty file lacks every key; the error names the sections, or their keys when a section has
  // an optional key.
  cfg = NewConfig(Write("", "empty.yaml"), MapEnv({}));
  ASSERT_FALSE(cfg);
  // SIP is named key by key, as it has optional keys such as RegistrarRealm. The text also fixes
  // the order: ClientHost first, then SipPort, as in the record.
  EXPECT_THAT(cfg.error().Text(), HasSubstr("unable to unmarshall the config missing: SIP.ClientHost, SIP.SipPort"));
}

// No error ever shows the value of a secret, whatever is wrong with it or around it.
TEST_F(ConfigTest, ErrorsNeverShowSecrets) {
  struct Case {
    std::string name;
    std::string text;
    std::map<std::string, std::string> env;
  };
  auto file = FullFile();
  // Secrets could leak in two ways: through the decoder's message about a value of the wrong kind,
  // and through the YAML parser's message about a broken line. The rows use list and mapping forms
  // for the first, and an unclosed quote or bracket next to a secret for the second. The last row
  // brings the secrets in by variables and lets another key fail.
  const Case cases[] = {
      {"registrar password given as a list", Render(With(file, "SIP", "RegistrarPassword", "[reg-secret-1]"))},
      {"consul token given as a mapping", Render(With(file, "Consul", "Token", "{consul-secret-2: x}"))},
      {"directory password as a list from the file",
       Render(With(file, "Ldap", "TechUserPassword", "[ldap-secret-3, ldap-secret-3]"))},
      {"other keys wrong beside the secrets", Render(With(Without(file, {"MK"}), "SIP", "SipPort", "x"))},
      {"broken YAML on a secret's line",
       Render(With(file, "Consul", "Token", "\"consul-secret-2\n  ServiceGroup: [x")), {}},
      {"broken YAML after a secret", Render(file) + "Extra: [consul-secret-2\n"},
      {"secrets from variables beside a missing key", Render(Without(file, {"SIP.AudioChannels"})),
       {{"SIP_SERVER_SIP_REGISTRARPASSWORD", "reg-secret-1"}, {"LDAP_TECH_PASS", "ldap-secret-3"},
        {"SIP_SERVER_CONSUL_TOKEN", "consul-secret-2"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = Load(c.text, c.env);
    // Each row must fail; a file that loaded would have no error to search and the row would prove
    // nothing.
    ASSERT_FALSE(cfg);
    for (const char* secret : {"reg-secret-1", "consul-secret-2", "ldap-secret-3"}) {
      EXPECT_THAT(cfg.error().Text(), Not(HasSubstr(secret)));
    }
  }
}

// A secret cannot be handed to the logger or turned into text without Reveal().
static_assert(!std::is_constructible_v<logger::Arg, Secret>);
// Checked by the compiler, so an implicit conversion added to Secret breaks the build of this test
// before any test runs.
static_assert(!std::is_convertible_v<Secret, std::string>);
// Needed beside the check for std::string: a conversion to a view alone would be enough to pass a
// secret to functions that take std::string_view.
static_assert(!std::is_convertible_v<Secret, std::string_view>);

// The section may be absent, partly given or whole. A key from a variable together with the
// default vector shows that the two settings are resolved independently.
TEST_F(ConfigTest, AESSettingsAreOptionalKeys) {
  auto file = FullFile();
  file.push_back({"AES", "Key", "0123456789abcdef0123456789abcdef"});
  file.push_back({"AES", "IV", "fedcba9876543210"});
  auto cfg = Load(Render(file));
  ASSERT_TRUE(cfg) << cfg.error().Text();
  EXPECT_EQ((*cfg)->AES.Key.Reveal(), "0123456789abcdef0123456789abcdef");
  EXPECT_EQ((*cfg)->AES.IV, "fedcba9876543210");
  // The file has no AES section here; the variable still counts because the key has a default and
  // is therefore known. The value is 32 characters long, as the length check applies to variables
  // too.
  cfg = Load(Render(FullFile()), {{"SIP_SERVER_AES_KEY", "k-from-env-0123456789abcdef01234"}});
  ASSERT_TRUE(cfg) << cfg.error().Text();
  EXPECT_EQ((*cfg)->AES.Key.Reveal(), "k-from-env-0123456789abcdef01234");
  EXPECT_EQ((*cfg)->AES.IV, kDefaultAESIV);
  // The built-in values must pass the same length rules as given ones; otherwise a file without an
  // AES section could not be loaded.
  EXPECT_EQ(kDefaultAESKey.size(), 32u);
  EXPECT_EQ(kDefaultAESIV.size(), 16u);

  struct Case {
    std::string key, iv;
    std::string want;  // empty: accepted
  };
  // The keys have 16, 24, 15 and 16 bytes, the vectors 16, 16, 16 and 8. The last two rows each
  // break one rule only, so the error can be tied to its key.
  const Case cases[] = {
      {"0123456789abcdef", "fedcba9876543210", ""},
      {"0123456789abcdef01234567", "fedcba9876543210", ""},
      {"short-key-value", "fedcba9876543210", "AES.Key (must be 16, 24 or 32 bytes)"},
      {"0123456789abcdef", "short-iv", "AES.IV (must be 16 bytes)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + " " + c.iv);
    auto with = FullFile();
    with.push_back({"AES", "Key", c.key});
    with.push_back({"AES", "IV", c.iv});
    cfg = Load(Render(with));
    if (c.want.empty()) {
      EXPECT_TRUE(cfg) << cfg.error().Text();
      continue;
    }
    ASSERT_FALSE(cfg);
    EXPECT_THAT(cfg.error().Text(), HasSubstr(c.want));
    // Also checked when the vector is at fault: the accepted key beside it must not appear in the
    // error either.
    EXPECT_THAT(cfg.error().Text(), Not(HasSubstr(c.key)));
  }
}

// Settings the file may leave out: the client API's call time limit, the media controller's
// certificate check, the WebRTC peer's jitter buffer and the storage's password settings.
TEST_F(ConfigTest, OptionalClientAndStorageSettings) {
  // The unchanged list names none of these settings, so this load shows their defaults before the
  // second one overrides them.
  auto cfg = Load(Render(FullFile()));
  ASSERT_TRUE(cfg) << cfg.error().Text();
  EXPECT_EQ((*cfg)->ApiGrpcClient.GwGRPCTimeout, 10000);
  EXPECT_EQ((*cfg)->Webrtc.LatencyMs, 30);
  EXPECT_FALSE((*cfg)->MK.MKInsecureSkipVerify);
  EXPECT_EQ((*cfg)->Database.AdminPassword.Reveal(), "");
  EXPECT_EQ((*cfg)->Database.LegacyPasswordSalt, "");

  auto file = FullFile();
  file.push_back({"ApiGrpcClient", "GwGRPCTimeout", "2500"});
  file.push_back({"MK", "MKInsecureSkipVerify", "true"});
  file.push_back({"Webrtc", "LatencyMs", "45"});
  // The two password settings come from variables although the file's Database section lacks them;
  // having defaults makes them known keys. The salt is 17 characters long.
  cfg = Load(Render(file), {{"SIP_SERVER_DATABASE_ADMINPASSWORD", "admin-secret-9"},
                            {"SIP_SERVER_DATABASE_LEGACYPASSWORDSALT", "0123456789abcdefg"}});
  ASSERT_TRUE(cfg) << cfg.error().Text();
  EXPECT_EQ((*cfg)->ApiGrpcClient.GwGRPCTimeout, 2500);
  EXPECT_TRUE((*cfg)->MK.MKInsecureSkipVerify);
  EXPECT_EQ((*cfg)->Webrtc.LatencyMs, 45);
  EXPECT_EQ((*cfg)->Database.AdminPassword.Reveal(), "admin-secret-9");
  EXPECT_EQ((*cfg)->Database.LegacyPasswordSalt, "0123456789abcdefg");

  // Each value lies one step outside the accepted range, whose ends 0 and 10000 are both included.
  for (const char* bad : {"-1", "10001"}) {
    auto with = FullFile();
    with.push_back({"Webrtc", "LatencyMs", bad});
    cfg = Load(Render(with));
    ASSERT_FALSE(cfg) << bad;
    EXPECT_THAT(cfg.error().Text(), HasSubstr("Webrtc.LatencyMs (must be from 0 to 10000)"));
  }
}

// The bounds that keep peers from holding the SIP side, stream deadlines, live transactions,
// calls in set-up and PIN failures: an optional section whose keys are range-checked.
TEST_F(ConfigTest, SipLimitsHaveDefaultsAndAreRangeChecked) {
  auto cfg = Load(Render(FullFile()));
  ASSERT_TRUE(cfg) << cfg.error().Text();
  // A reference into the configuration that cfg owns. Assigning cfg again below may free it, so
  // all reads through this name must come before the second load.
  const config::SipLimits& defaults = (*cfg)->SipLimits;
  EXPECT_EQ(defaults.StreamHeadTimeoutSec, 32);
  EXPECT_EQ(defaults.StreamFirstMessageIdleSec, 32);
  EXPECT_EQ(defaults.TransactionMemoryMB, 256);
  EXPECT_EQ(defaults.MaxInviteTransactions, 50000);
  EXPECT_EQ(defaults.MaxRegistryEntries, 100000);
  EXPECT_EQ(defaults.MaxCallsInSetup, 16);
  EXPECT_EQ(defaults.RetryAfterSec, 5);
  EXPECT_EQ(defaults.PinFailuresPerMinute, 10);
  EXPECT_EQ((*cfg)->SIP.RegistrarRealm, "sipserver");

  auto file = FullFile();
  file.push_back({"SIP", "RegistrarRealm", "registrar.example.com"});
  file.push_back({"SipLimits", "MaxRegistryEntries", "7"});
  file.push_back({"SipLimits", "StreamHeadTimeoutSec", "5"});
  file.push_back({"SipLimits", "MaxInviteTransactions", "100"});
  file.push_back({"SipLimits", "MaxCallsInSetup", "3"});
  file.push_back({"SipLimits", "RetryAfterSec", "3600"});
  file.push_back({"SipLimits", "PinFailuresPerMinute", "0"});
  // The file now has a SipLimits section without this key, and the variable fills it: the lookup
  // works per key, not per section.
  cfg = Load(Render(file), {{"SIP_SERVER_SIPLIMITS_TRANSACTIONMEMORYMB", "2000"}});
  ASSERT_TRUE(cfg) << cfg.error().Text();
  EXPECT_EQ((*cfg)->SipLimits.StreamHeadTimeoutSec, 5);
  EXPECT_EQ((*cfg)->SipLimits.MaxInviteTransactions, 100);
  EXPECT_EQ((*cfg)->SipLimits.TransactionMemoryMB, 2000);
  EXPECT_EQ((*cfg)->SipLimits.MaxRegistryEntries, 7);
  EXPECT_EQ((*cfg)->SipLimits.MaxCallsInSetup, 3);
  EXPECT_EQ((*cfg)->SipLimits.RetryAfterSec, 3600);
  EXPECT_EQ((*cfg)->SipLimits.PinFailuresPerMinute, 0);
  EXPECT_EQ((*cfg)->SIP.RegistrarRealm, "registrar.example.com");

  struct Case {
    const char* key;
    const char* value;
    const char* why;
  };
  // The values sit just outside the limits, so a comparison that is off by one is noticed. The
  // accepted side is covered above by RetryAfterSec 3600 and PinFailuresPerMinute 0, where 0 is a
  // valid setting that turns the bound off.
  const Case refused[] = {
      {"StreamHeadTimeoutSec", "0", "must be 1 or more"},
      {"StreamFirstMessageIdleSec", "0", "must be 1 or more"},
      {"TransactionMemoryMB", "0", "must be 1 or more"},
      {"MaxInviteTransactions", "0", "must be 1 or more"},
      {"MaxRegistryEntries", "0", "must be 1 or more"},
      {"MaxCallsInSetup", "0", "must be 1 or more"},
      {"RetryAfterSec", "0", "must be from 1 to 3600"},
      {"RetryAfterSec", "3601", "must be from 1 to 3600"},
      {"PinFailuresPerMinute", "-1", "must be 0 or more"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(std::string(c.key) + "=" + c.value);
    auto with = FullFile();
    with.push_back({"SipLimits", c.key, c.value});
    cfg = Load(Render(with));
    ASSERT_FALSE(cfg);
    // Compares the key and the reason as one piece, for example "SipLimits.RetryAfterSec (must be
    // from 1 to 3600)", so a reason given for another key would not satisfy it.
    EXPECT_THAT(cfg.error().Text(), HasSubstr(std::string("SipLimits.") + c.key + " (" + c.why + ")"));
  }
}

// The webhook's outbound-flag number: none by default, else exactly 10 digits.
// The silence after which a call we send audio to is ended: 30 s unless set, 0 for never.
TEST_F(ConfigTest, MediaSilenceTimeout) {
  auto cfg = Load(Render(FullFile()));
  ASSERT_TRUE(cfg) << cfg.error().Text();
  EXPECT_EQ((*cfg)->SIP.MediaSilenceTimeoutSec, 30);
  // Zero must come through as 0 and not be replaced by the default of 30, because it is the way to
  // switch the time limit off.
  for (const auto& [value, want] : {std::pair{"0", 0}, std::pair{"5", 5}}) {
    auto file = FullFile();
    file.push_back({"SIP", "MediaSilenceTimeoutSec", value});
    cfg = Load(Render(file));
    ASSERT_TRUE(cfg) << cfg.error().Text();
    EXPECT_EQ((*cfg)->SIP.MediaSilenceTimeoutSec, want);
  }
  auto file = FullFile();
  // The nearest value below the accepted range; there is no second meaning for negative numbers.
  file.push_back({"SIP", "MediaSilenceTimeoutSec", "-1"});
  cfg = Load(Render(file));
  ASSERT_FALSE(cfg);
  EXPECT_THAT(cfg.error().Text(), HasSubstr("SIP.MediaSilenceTimeoutSec (must be 0 or more)"));
}

// The value is either nothing or ten digits, so both a wrong length and a wrong character must be
// refused.
TEST_F(ConfigTest, OutboundFlagNumber) {
  auto cfg = Load(Render(FullFile()));
  ASSERT_TRUE(cfg) << cfg.error().Text();
  EXPECT_EQ((*cfg)->HTTP.OutboundFlagNumber, "");
  struct Case {
    std::string value;
    bool accepted;
  };
  // The first value is unquoted and thus a YAML number, yet must arrive as the text of its ten
  // digits. After the two wrong lengths, the last three rows are ten characters long as text: a
  // plus sign, a space and a trailing line break each take the place of one digit, so a check of
  // the length alone would let them through.
  for (const Case& c : std::vector<Case>{{"4951234567", true},
                                         {"\"\"", true},
                                         {"495123456", false},
                                         {"49512345678", false},
                                         {"+495123456", false},
                                         {"49512 4567", false},
                                         {"\"495123456\\n\"", false}}) {
    SCOPED_TRACE(c.value);
    auto with = FullFile();
    with.push_back({"HTTP", "OutboundFlagNumber", c.value});
    cfg = Load(Render(with));
    if (c.accepted) {
      EXPECT_TRUE(cfg) << cfg.error().Text();
      continue;
    }
    ASSERT_FALSE(cfg);
    EXPECT_THAT(cfg.error().Text(), HasSubstr("HTTP.OutboundFlagNumber (must be empty or 10 digits)"));
  }
  // A value from a variable reaches the same field and passes the same rule.
  cfg = Load(Render(FullFile()), {{"SIP_SERVER_HTTP_OUTBOUNDFLAGNUMBER", "4957654321"}});
  ASSERT_TRUE(cfg) << cfg.error().Text();
  EXPECT_EQ((*cfg)->HTTP.OutboundFlagNumber, "4957654321");
}

// Values that decode but that no setting can take: refused at start, each error naming its key.
TEST_F(ConfigTest, SettingsOutOfRangeAreRefusedByName) {
  // Holds just a PEM header line and no certificate. It is accepted below as authority,
  // certificate and key alike, since the configuration check asks only whether the file can be
  // read and leaves its content to the TLS code.
  const std::string ca = Write("-----BEGIN CERTIFICATE-----\n", "ca.pem");
  // Lies in the test's own folder and is never written, so it is certain not to exist.
  const std::string missing = (dir_ / "absent.pem").string();
  struct Case {
    // Applied in order on top of the full list, so a row needs to name only what differs from it.
    std::vector<Entry> set;  // the changes to the full file
    std::string error;       // the whole error; empty: accepted
  };
  const std::string prefix = "unable to unmarshall the config malformed: ";
  // Ranges are checked against the pair: a minimum of 30001 exceeds the list's maximum of 30000
  // and is reported under the maximum's key, while 30000 for both is accepted. A maximum of 0
  // means no upper bound and skips that comparison. Log levels are judged after reduction to eight
  // signed bits: 255 becomes -1 and is accepted, 99 stays 99 and is refused. A host name is
  // refused for SipStationAddress with or without a port.
  const Case cases[] = {
      {{{"HTTP", "PublicPort", "70000"}}, prefix + "HTTP.PublicPort (must be from 0 to 65535)"},
      {{{"HTTP", "LocalPort", "-1"}}, prefix + "HTTP.LocalPort (must be from 0 to 65535)"},
      {{{"GRPC", "Port", "70000"}}, prefix + "GRPC.Port (must be from 0 to 65535)"},
      {{{"HTTP", "DiagnosticsPort", "65536"}}, prefix + "HTTP.DiagnosticsPort (must be from 0 to 65535)"},
      {{{"HTTP", "DiagnosticsPort", "0"}, {"HTTP", "DiagnosticsHost", "127.0.0.1"}}, ""},
      {{{"SIP", "MinSipUdpPort", "30001"}},
       prefix + "SIP.MaxSipUdpPort (must be 0 (no upper bound) or not below SIP.MinSipUdpPort)"},
      {{{"SIP", "MinSipUdpPort", "30000"}}, ""},
      {{{"SIP", "MaxLocalUdpPort", "39999"}},
       prefix + "SIP.MaxLocalUdpPort (must be 0 (no upper bound) or not below SIP.MinLocalUdpPort)"},
      {{{"SIP", "MaxLocalUdpPort", "0"}}, ""},
      {{{"SIP", "MinLocalUdpPort", "0"}}, prefix + "SIP.MinLocalUdpPort (must be from 1 to 65535)"},
      {{{"SIP", "MaxSipUdpPort", "70000"}}, prefix + "SIP.MaxSipUdpPort (must be from 0 (no upper bound) to 65535)"},
      {{{"Log", "Level", "99"}}, prefix + "Log.Level (must be from -1 (debug) to 5 (fatal))"},
      {{{"Log", "Level", "6"}}, prefix + "Log.Level (must be from -1 (debug) to 5 (fatal))"},
      {{{"Log", "Level", "-2"}}, prefix + "Log.Level (must be from -1 (debug) to 5 (fatal))"},
      {{{"Log", "Level", "-1"}}, ""},
      {{{"Log", "Level", "5"}}, ""},
      {{{"Log", "Level", "255"}}, ""},  // the low eight bits: debug
      {{{"", "SipStationAddress", "station.example.org"}},
       prefix + "SipStationAddress (must be an IPv4 address, with or without a port: a host name is not resolved)"},
      {{{"", "SipStationAddress", "station.example.org:5060"}},
       prefix + "SipStationAddress (must be an IPv4 address, with or without a port: a host name is not resolved)"},
      {{{"", "SipStationAddress", "10.0.0.5:5060"}}, ""},
      {{{"", "SipStationAddress", "10.0.0.5"}}, ""},
      {{{"ApiGrpcClient", "GwUseTLS", "true"}, {"ApiGrpcClient", "GwCaCert", missing},
        {"ApiGrpcClient", "GwClientCert", ca}, {"ApiGrpcClient", "GwClientKey", ca}},
       prefix + "ApiGrpcClient.GwCaCert (cannot read \"" + missing + "\": No such file or directory)"},
      {{{"ApiGrpcClient", "GwUseTLS", "true"}, {"ApiGrpcClient", "GwCaCert", ca},
        {"ApiGrpcClient", "GwClientCert", "\"\""}, {"ApiGrpcClient", "GwClientKey", ca}},
       prefix + "ApiGrpcClient.GwClientCert (must name a file when ApiGrpcClient.GwUseTLS is on)"},
      {{{"ApiGrpcClient", "GwUseTLS", "true"}, {"ApiGrpcClient", "GwCaCert", ca},
        {"ApiGrpcClient", "GwClientCert", ca}, {"ApiGrpcClient", "GwClientKey", ca}},
       ""},
      {{{"MK", "MKUseTLS", "true"}, {"MK", "MKCACert", ca}, {"MK", "MKClientCert", ca}, {"MK", "MKClientKey", missing}},
       prefix + "MK.MKClientKey (cannot read \"" + missing + "\": No such file or directory)"},
      {{{"HTTP", "UseTLS", "true"}, {"HTTP", "HttpsClientCert", missing}, {"HTTP", "HttpsClientKey", ca}},
       prefix + "HTTP.HttpsClientCert (cannot read \"" + missing + "\": No such file or directory)"},
  };
  for (const auto& c : cases) {
    auto file = FullFile();
    std::string trace;
    for (const auto& e : c.set) {
      // Each change builds on the one before, so a row may turn on a TLS switch and set its three
      // files together.
      file = With(file, e.section, e.key, e.raw);
      trace += e.section + "." + e.key + "=" + e.raw + " ";
    }
    SCOPED_TRACE(trace);
    auto cfg = Load(Render(file));
    if (c.error.empty()) {
      EXPECT_TRUE(cfg) << cfg.error().Text();
      continue;
    }
    ASSERT_FALSE(cfg);
    // Compared whole, not as a part: this also shows that the one bad value causes no second
    // complaint about another key.
    EXPECT_EQ(cfg.error().Text(), c.error);
  }
}

// Keys no setting reads are listed once each (the application warns about them); the prompt
// maps take any key.
TEST_F(ConfigTest, UnknownKeysAreListed) {
  auto file = FullFile();
  file.push_back({"SIP", "SipPrt", "5070"});
  file.push_back({"HTTP", "PublicPrt", "1"});
  file.push_back({"", "Organisation", "x"});
  file.push_back({"Extra", "Key", "1"});
  file.push_back({"AudioFiles", "Goodbye", "audio/bye.ogg"});
  // Replaces the list's only group by the same record with one extra key, so the record stays
  // complete and the load does not fail for a missing field.
  file = With(file, "Ldap", "Groups", "\n    - Name: admins\n      SearchQuerySegment: cn=admins\n      Role: admin\n      Rle: x");
  auto cfg = Load(Render(file));
  ASSERT_TRUE(cfg) << cfg.error().Text();
  // Known parts of a path keep the spelling of the record and the unknown key appears in lower
  // case. The section Extra is listed once by itself, without the key inside it. Sorting is by
  // byte value, which puts the capitals H, L and S before e and o. Goodbye is absent from the list
  // because a prompt map accepts any key.
  EXPECT_EQ((*cfg)->UnknownKeys, (std::vector<std::string>{"HTTP.publicprt", "Ldap.Groups[0].rle", "SIP.sipprt",
                                                           "extra", "organisation"}));
}

// Aliases may not blow a small file up into a huge tree.
TEST_F(ConfigTest, AliasBombIsRefused) {
  // Nine short lines: a0 has ten items and each later list refers ten times to the one before.
  // Expanded, a1 has 100 items, a4 has 100000 and a8 has a thousand million, so the node limit
  // must stop the reading before the tree is built.
  std::string text = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i < 9; ++i) {
    text += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
    // Writes ten references such as "*a0, *a0", with the comma before each one but the first.
    for (int j = 0; j < 10; ++j) text += std::string(j ? ", " : "") + "*a" + std::to_string(i - 1);
    text += "]\n";
  }
  auto cfg = Load(text);
  ASSERT_FALSE(cfg);
  EXPECT_THAT(cfg.error().Text(), HasSubstr("read err: the document has more than 100000 nodes"));
}

// A damaged file never crashes the reader: every mutation gives a configuration or an error.
TEST_F(ConfigTest, DamagedFilesFailCleanly) {
  const std::string good = Render(FullFile());
  // The fixed seed gives the same 300 damaged texts in each run, so a failure can be repeated.
  std::mt19937 rng(7);
  // The literal is split before "0aZ." because a hexadecimal escape takes all hex digits that
  // follow: joined, \xff would swallow the 0 and the a.
  const char alphabet[] = ":-[]{}&*!|>'\"#%@`,? \n\t\\\x00\xff" "0aZ.";
  for (int round = 0; round < 300; ++round) {
    std::string text = good;
    // From 1 to 8 edits. Each removes at most 16 bytes, so a round removes at most 128, far fewer
    // than the text has; it never becomes empty and the remainder by its size below stays defined.
    const int edits = 1 + static_cast<int>(rng() % 8);
    for (int e = 0; e < edits; ++e) {
      const size_t at = rng() % text.size();
      switch (rng() % 3) {
        // The array contains a zero byte of its own, so its length comes from sizeof, less one for
        // the terminator. A function that stops at the first zero would leave out the characters
        // after it.
        case 0: text[at] = alphabet[rng() % (sizeof alphabet - 1)]; break;
        case 1: text.insert(at, 1, alphabet[rng() % (sizeof alphabet - 1)]); break;
        // The count may reach past the end; erase then stops at the last character.
        default: text.erase(at, 1 + rng() % 16); break;
      }
    }
    auto cfg = Load(text);
    // Either outcome is right, as some edits leave a valid file. The round checks that the loader
    // returns at all, and that an error has a text without the secrets.
    if (!cfg) {
      EXPECT_FALSE(cfg.error().Text().empty());
      for (const char* secret : {"reg-secret-1", "consul-secret-2", "ldap-secret-3"}) {
        EXPECT_THAT(cfg.error().Text(), Not(HasSubstr(secret))) << text;
      }
    }
  }
}

// The real process environment, read (never written) by NewConfig. Variables are set here,
// in a test of one thread, before anything else runs.
TEST_F(ConfigTest, ReadsTheProcessEnvironment) {
  // The final 1 overwrites a value that may already be set, so the expected text does not depend
  // on the machine.
  ASSERT_EQ(::setenv("SIP_SERVER_SIP_USERNAME", "from-process", 1), 0);
  // The form without an environment argument, which reads getenv. The variable is removed right
  // after the load and before the first fatal check, so a failure cannot leave it set for tests
  // that run later in the same process.
  auto cfg = NewConfig(Write(Render(FullFile())));
  ::unsetenv("SIP_SERVER_SIP_USERNAME");
  ASSERT_TRUE(cfg) << cfg.error().Text();
  EXPECT_EQ((*cfg)->SIP.UserName, "from-process");
}

}  // namespace
}  // namespace config
