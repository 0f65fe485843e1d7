/*
 * Runs the client against a fake agent and judges it from both ends: by the values it returns and
 * by the requests and catalog entries that the fake recorded. The first case drives the fake with
 * a separate python client, so that the fake is not measured only by the code under test. Cases
 * that register start from one shared configuration, point it at the fake's address and go through
 * InitConsul, changing just the fields they are about.
 */
#include "tools/pkg/consul/consul.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "test/fakes/consul/fake_agent.h"
#include "test/tools/process/process.h"
#include "test/util/files.h"

namespace consul {
namespace {

using fakes::AgentRequest;
using fakes::FakeConsulAgent;
using nlohmann::json;
using namespace std::chrono_literals;

// A fake made without this token serves the cases that are not about it, although TestConfig still
// sets it.
constexpr char kToken[] = "s3cr3t-token";

// Gives a new configuration at each call, so a case can alter its copy without touching another's.
// AgentHTTPADDR is left to the case, because it comes from the fake that the case has started. The
// literals here come back in the expectations, so the two have to change together.
std::shared_ptr<config::Config> TestConfig() {
  auto cfg = std::make_shared<config::Config>();
  cfg->ServiceNodeID = "6a1f8d7e-2c4b-4d1a-9e3f-0a1b2c3d4e5f";
  cfg->ServiceVersion = "5.22.1";
  cfg->Consul.Enabled = true;
  cfg->Consul.Token = config::Secret(kToken);
  cfg->Consul.ServiceGroup = "sip-server";
  cfg->Consul.ServiceCheckProtocol = "http";
  cfg->Consul.ServiceCheckEndpoint = "/ping";
  cfg->SIP.HostInternalAddr = "10.1.2.3";
  cfg->GRPC.Port = 9090;
  cfg->HTTP.PublicPort = 8089;
  cfg->Organizations = {"org-a", "org-b"};
  cfg->OutgoingCalls.CallsEnabled = true;
  return cfg;
}

// The fake answers as the real agent does for a client written against the real one.
TEST(ConsulFakeAgent, AnswersPythonConsulAsAnAgentDoes) {
  FakeConsulAgent agent(kToken);
  agent.SetKV("sip/whitelist", R"(["10.0.0.0/8"])");
  auto py = testproc::Process::Start({"/usr/bin/python3", testutil::SourcePath("tools/pkg/consul/testdata/python_client.py"),
                                      "127.0.0.1", std::to_string(agent.Port()), kToken},
                                     {.pipe_stdout = true, .pipe_stderr = true, .log = ""});
  ASSERT_NE(py, nullptr);
  std::string errors;
  auto line = py->ReadLine(testproc::Process::kStdout);
  while (auto e = py->ReadLine(testproc::Process::kStderr, 2000ms)) errors += *e + "\n";
  // Checked before the line is parsed, so that a script that broke shows its own error output and
  // not a JSON failure here.
  ASSERT_EQ(py->Wait(), 0) << errors;
  ASSERT_TRUE(line.has_value());
  const json out = json::parse(*line);
  ASSERT_EQ(out["catalog"].size(), 2u);
  EXPECT_EQ(out["catalog"][0]["ServiceID"], "py-1");
  EXPECT_EQ(out["catalog"][0]["ServiceAddress"], "10.0.0.7");
  EXPECT_EQ(out["catalog"][0]["ServicePort"], 7001);
  EXPECT_EQ(out["tagged"].size(), 1u);
  ASSERT_EQ(out["health"].size(), 2u);
  // The service's check stands second in the entry, so a client has to search by CheckID, as
  // GetValidCheck does, and cannot take the first one.
  EXPECT_EQ(out["health"][0]["Checks"][1]["CheckID"], "service:py-1");
  EXPECT_EQ(out["kv"], R"(["10.0.0.0/8"])");
  EXPECT_TRUE(out["missing_kv"].is_null());
  EXPECT_EQ(out["catalog_deregistered_2"], true);
  EXPECT_EQ(out["catalog_deregistered"], true);
  EXPECT_EQ(out["after"].size(), 0u);
  // The registration as the python client sends it is what the fake stores and checks.
  for (const auto& r : agent.Requests()) EXPECT_EQ(r.token, kToken) << r.target;
}

TEST(ConsulRegistration, RegistersTheInstanceFieldByField) {
  FakeConsulAgent agent(kToken);
  auto cfg = TestConfig();
  cfg->Consul.AgentHTTPADDR = agent.Address();
  auto handle = InitConsul(*cfg, logger::Logger());
  ASSERT_TRUE(handle.has_value()) << handle.error().Text();
  const json body = agent.Registered(cfg->ServiceNodeID);
  ASSERT_TRUE(body.is_object());
  EXPECT_EQ(body["ID"], cfg->ServiceNodeID);
  EXPECT_EQ(body["Name"], "sip-server");
  EXPECT_EQ(body["Address"], "10.1.2.3");
  EXPECT_EQ(body["Port"], 9090);
  EXPECT_EQ(body["Tags"], json::array({"version-5.22.1"}));
  EXPECT_EQ(body["Meta"]["version"], "5.22.1");
  EXPECT_EQ(body["Meta"]["organizations"], "org-a,org-b");
  EXPECT_EQ(body["Meta"]["is_outgoing_calls_enabled"], "true");
  // Date and time take 19 characters, so "Z" makes 20 and an offset such as "+05:30" makes 25,
  // with the sign at index 19 and the colon at 22. The time zone of the machine decides which form
  // comes.
  const std::string deploy_at = body["Meta"]["deploy_at"];
  // RFC 3339 without fractions: "Z" for UTC, else the offset as +hh:mm.
  EXPECT_TRUE((deploy_at.size() == 20 && deploy_at.back() == 'Z') ||
              (deploy_at.size() == 25 && (deploy_at[19] == '+' || deploy_at[19] == '-') && deploy_at[22] == ':'))
      << deploy_at;
  EXPECT_EQ(deploy_at[10], 'T');
  const json& check = body["Check"];
  EXPECT_EQ(check["Name"], "sip-server check");
  EXPECT_EQ(check["HTTP"], "http://10.1.2.3:8089/ping?service_node_id=" + cfg->ServiceNodeID);
  EXPECT_EQ(check["Timeout"], "1s");
  EXPECT_EQ(check["Interval"], "5s");
  EXPECT_EQ(check["DeregisterCriticalServiceAfter"], "1m");
  EXPECT_EQ(check["TLSSkipVerify"], true);
  EXPECT_EQ(check["Status"], "passing");
  const auto requests = agent.Requests();
  ASSERT_FALSE(requests.empty());
  for (const auto& r : requests) EXPECT_EQ(r.token, kToken) << r.target;
  // A pass lists the catalog before it registers, so the registration has to be its last request.
  EXPECT_EQ(requests.back().target, "/v1/agent/service/register?replace-existing-checks=true");
}

TEST(ConsulRegistration, BracketsIpv6LiteralsInTheCheckAndTheAgentAddress) {
  FakeConsulAgent agent;
  auto cfg = TestConfig();
  cfg->SIP.HostInternalAddr = "fd00::17";
  const auto s = InstanceRegistration(*cfg, std::chrono::system_clock::now());
  EXPECT_EQ(s.HealthCheck.HTTP, "http://[fd00::17]:8089/ping?service_node_id=" + cfg->ServiceNodeID);
  EXPECT_EQ(JoinHostPort("::1", 8500), "[::1]:8500");
  EXPECT_EQ(JoinHostPort("127.0.0.1", 8500), "127.0.0.1:8500");
  // Connect only parses the address, so none of these needs an agent that listens.
  for (const std::string address : {"[::1]:8500", "http://[::1]:8500/", "127.0.0.1", "https://agent.local:8501"})
    EXPECT_TRUE(Consul::Connect({.Address = address}).has_value()) << address;
  // Refused, in turn, for an IPv6 address with a port but no brackets, a bracket left open, text
  // other than a port behind the bracket, and an empty port.
  for (const std::string address : {"::1:8500", "[::1", "[::1]x", "host:"})
    EXPECT_FALSE(Consul::Connect({.Address = address}).has_value()) << address;
}

TEST(ConsulRegistration, RemovesDuplicatesOfTheOwnAddressAndKeepsOthers) {
  FakeConsulAgent agent;
  auto cfg = TestConfig();
  cfg->Consul.AgentHTTPADDR = agent.Address();
  // A duplicate has to match in both address and port. This entry shares both with the own
  // registration, the next shares only the address and the third only the port, so a test of one
  // field alone would remove too much.
  agent.AddInstance("old-node", {{"ID", "stale"}, {"Service", "sip-server"}, {"Address", "10.1.2.3"}, {"Port", 9090}},
                    true);
  agent.AddInstance("n2", {{"ID", "other-port"}, {"Service", "sip-server"}, {"Address", "10.1.2.3"}, {"Port", 9091}},
                    true);
  agent.AddInstance("n3", {{"ID", "other-host"}, {"Service", "sip-server"}, {"Address", "10.1.2.4"}, {"Port", 9090}},
                    true);
  // Registered by something else without a check: listed, never fails the pass.
  agent.AddInstance("n4", {{"ID", "no-check"}, {"Service", "sip-server"}, {"Address", "10.9.9.9"}, {"Port", 1}}, false);
  auto handle = InitConsul(*cfg, logger::Logger());
  ASSERT_TRUE(handle.has_value()) << handle.error().Text();
  EXPECT_FALSE(agent.InCatalog("stale"));
  EXPECT_TRUE(agent.InCatalog("other-port"));
  EXPECT_TRUE(agent.InCatalog("other-host"));
  EXPECT_TRUE(agent.InCatalog("no-check"));
  EXPECT_TRUE(agent.InCatalog(cfg->ServiceNodeID));
  const auto requests = agent.Requests();
  auto deregistration = std::find_if(requests.begin(), requests.end(),
                                     [](const AgentRequest& r) { return r.path == "/v1/catalog/deregister"; });
  ASSERT_NE(deregistration, requests.end());
  // The node has to be the one the entry was listed under, not that of the agent asked. Comparing
  // the whole object also shows that no Datacenter member is sent when none is set.
  EXPECT_EQ(json::parse(deregistration->body), json({{"Node", "old-node"}, {"ServiceID", "stale"}}));

  auto listed = (*handle)->GetService("sip-server", "");
  ASSERT_TRUE(listed.has_value()) << listed.error().Text();
  std::map<std::string, std::string> health;
  for (const auto& s : *listed) health[s.ID] = s.Health;
  EXPECT_EQ(health["no-check"], "");
  EXPECT_EQ(health[cfg->ServiceNodeID], "passing");
  EXPECT_EQ(health["other-port"], "passing");
  // Asked for directly, the missing check is an error, the same one that GetService turns into an
  // empty status.
  auto missing = (*handle)->GetValidCheck("sip-server", "no-check");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(), "health check not found for service sip-server:no-check");
  EXPECT_EQ((*handle)->IsExists("sip-server", cfg->ServiceNodeID).value(), true);
  EXPECT_EQ((*handle)->IsExists("sip-server", "stale").value(), false);
}

TEST(ConsulRegistration, OwnIdAlreadyListedRegistersNothing) {
  FakeConsulAgent agent;
  auto cfg = TestConfig();
  cfg->Consul.AgentHTTPADDR = agent.Address();
  // The entry has the own ID and also the own address and port. The pass must neither remove it as
  // a duplicate nor register it again, which leaves nothing but reads.
  agent.AddInstance(std::string(FakeConsulAgent::kNode),
                    {{"ID", cfg->ServiceNodeID}, {"Service", "sip-server"}, {"Address", "10.1.2.3"}, {"Port", 9090}},
                    true);
  ASSERT_TRUE(InitConsul(*cfg, logger::Logger()).has_value());
  for (const auto& r : agent.Requests()) EXPECT_EQ(r.method, "GET") << r.target;
}

TEST(ConsulRegistration, FailuresAreGivenBack) {
  FakeConsulAgent agent(kToken);
  auto cfg = TestConfig();
  cfg->Consul.AgentHTTPADDR = agent.Address();
  // The listing is the first request of the pass, so the refusal comes there and InitConsul fails
  // before it registers anything.
  cfg->Consul.Token = config::Secret("wrong");
  auto refused = InitConsul(*cfg, logger::Logger());
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().Text().find("Unexpected response code: 403"), std::string::npos) << refused.error().Text();
  EXPECT_EQ(refused.error().Text().find("wrong"), std::string::npos) << "the token is never in an error";
  cfg->Consul.AgentHTTPADDR = "127.0.0.1:" + std::to_string(testproc::FreeUdpPort());
  EXPECT_FALSE(InitConsul(*cfg, logger::Logger()).has_value()) << "an agent that does not answer";
}

TEST(ConsulRegistration, ReRegistersPeriodicallyUntilStopped) {
  FakeConsulAgent agent;
  auto cfg = TestConfig();
  cfg->Consul.AgentHTTPADDR = agent.Address();
  cfg->Consul.ReRegisterTime = std::chrono::milliseconds(10);  // raised to the 1 s floor
  auto handle = InitConsul(*cfg, logger::Logger());
  ASSERT_TRUE(handle.has_value());
  auto registrations = [](const AgentRequest& r) { return r.path == "/v1/agent/service/register"; };
  // The agent drops the registration (a critical check for a minute): the next pass restores it.
  ASSERT_TRUE((*handle)->DeregisterAgentService(cfg->ServiceNodeID).has_value());
  // InitConsul made the first registration, so a second one means that the periodic pass has found
  // the entry gone and restored it.
  EXPECT_TRUE(agent.WaitFor(2, registrations));
  EXPECT_TRUE(agent.InCatalog(cfg->ServiceNodeID));
  (*handle)->StopReRegistration();
  // Counted after the stop has joined the worker, so a request from a pass under way is already
  // included.
  const auto count = agent.Requests().size();
  ASSERT_TRUE((*handle)->DeregisterAgentService(cfg->ServiceNodeID).has_value());
  // The deregistration just made is number count + 1, so one more would come from a late pass. The
  // 2500 ms cover two periods at the 1 s floor, time enough for a worker still running to show
  // itself.
  EXPECT_FALSE(agent.WaitFor(count + 2, [](const AgentRequest&) { return true; }, 2500ms))
      << "a request came after the re-registration was stopped";
  EXPECT_FALSE(agent.InCatalog(cfg->ServiceNodeID));
  const auto requests = agent.Requests();
  EXPECT_EQ(requests.back().target, "/v1/agent/service/deregister/" + cfg->ServiceNodeID);
}

TEST(ConsulKeyValue, ReadsValuesAndTellsMissingFromEmpty) {
  FakeConsulAgent agent;
  // Key reads need a handle but no registration, so Connect is enough here.
  auto handle = Consul::Connect({.Address = agent.Address()});
  ASSERT_TRUE(handle.has_value());
  agent.SetKV("sip/whitelist", R"(["10.0.0.0/8"])");
  // A key without a value reads as nullopt, the same as the absent key below.
  agent.SetKV("sip/empty", std::nullopt);
  EXPECT_EQ((*handle)->GetKV("sip/whitelist").value(), std::optional<std::string>(R"(["10.0.0.0/8"])"));
  EXPECT_EQ((*handle)->GetKV("sip/empty").value(), std::nullopt);
  EXPECT_EQ((*handle)->GetKV("sip/none").value(), std::nullopt);
  // From here on the fake answers these paths with 500. The client has to give an error and not
  // nullopt, or a caller would take a failing agent for a missing key.
  agent.Fail("/v1/kv/", 500);
  auto failed = (*handle)->GetKV("sip/whitelist");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text(), "Unexpected response code: 500 (injected failure)");
}

}  // namespace
}  // namespace consul
