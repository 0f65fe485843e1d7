#pragma once
// Our own small client of the service-discovery agent's HTTP API: the instance's registration
// with its health check, removal of stale registrations of the same address and port,
// periodic re-registration, deregistration, and key-value reads (the SIP peers' whitelist).
// Calls block (one HTTP request each, 10 s at most); the re-registration runs on a thread of
// its own, which StopReRegistration (and the destructor) stops and joins.
//
//   auto agent = Consul::Connect({.Address = "127.0.0.1:8500", .Token = token});
//   agent.value()->RegisterAndRemoveDuplicates(settings, 30s);
//   auto whitelist = agent.value()->GetKV("sip/whitelist");

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pkg/common/error.h"
#include "pkg/config/config.h"
#include "pkg/config/secret.h"
#include "tools/pkg/logger/logger.h"

namespace consul {

struct Settings {
  std::string Address{};  // the agent's HTTP address: "host:port", "[v6]:port" or "http(s)://..."
  config::Secret Token{};  // sent as X-Consul-Token on every request when set
  std::string DataCenter{};  // not set by the service; "dc" of every request when set
  bool SkipTLSVerify = false;
};

struct Service {
  std::string ID, Name, Node, Address;
  int64_t Port = 0;
  std::vector<std::string> Tags;
  std::map<std::string, std::string> Meta;
};

// A health check (durations as the agent's texts, "5s").
struct HKSettings {
  std::string Name, HTTP, TCP, Timeout, Interval, DeregisterAfter;
  bool SkipTLSVerify = false;
  std::string Status;
};

struct ServiceSettings {
  consul::Service Service;
  HKSettings HealthCheck;
};

// A catalog instance and the status of its service check ("" when it has none).
struct CatalogService : consul::Service {
  std::string Health;
};

// The shortest re-registration period; a shorter one is raised to it with a warning.
inline constexpr std::chrono::seconds kMinReRegisterPeriod{1};

class Consul {
 public:
  // Parses the address; no request is made yet.
  static common::Result<std::shared_ptr<Consul>> Connect(Settings settings, logger::Logger log = {});
  ~Consul();
  Consul(const Consul&) = delete;
  Consul& operator=(const Consul&) = delete;

  const Settings& Config() const { return settings_; }

  common::Result<void> RegisterService(const ServiceSettings& settings);
  // One registration pass now (its failure is given back and nothing periodic starts), then,
  // for a period above zero, a pass every period on a thread of its own.
  common::Result<void> RegisterAndRemoveDuplicates(const ServiceSettings& settings, std::chrono::nanoseconds period);
  // Stops the periodic pass and waits until it has ended; no request follows the return.
  void StopReRegistration();

  // The catalog's instances of `name` (with `tag` when not empty) and their check status. An
  // instance without a service check is listed with an empty status.
  common::Result<std::vector<CatalogService>> GetService(const std::string& name, const std::string& tag);
  common::Result<std::string> GetValidCheck(const std::string& name, const std::string& id);
  // Catalog deregistration (an instance of another run, on any node).
  common::Result<void> DeregisterService(const std::string& node, const std::string& id);
  // Deregistration through the agent that holds the registration (the own instance): a
  // catalog deregistration would be undone by the agent's next sync.
  common::Result<void> DeregisterAgentService(const std::string& id);
  common::Result<bool> IsExists(const std::string& name, const std::string& id);
  // The value of a key; nullopt when the key does not exist or holds no value.
  common::Result<std::optional<std::string>> GetKV(const std::string& key);

  struct Response {
    unsigned status = 0;
    std::string body;
  };

 private:
  Consul(Settings settings, logger::Logger log) : settings_(std::move(settings)), log_(std::move(log)) {}
  common::Result<void> RegistrationPass(const ServiceSettings& settings);
  common::Result<Response> Do(std::string_view method, std::string target, std::string body = {});
  common::Result<std::string> Get(std::string target);

  Settings settings_;
  logger::Logger log_;
  bool https_ = false;
  std::string host_;  // without brackets
  std::string port_;
  std::string host_header_;

  std::mutex mu_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread reregister_;
};

// The registration of this instance, built from the configuration (service ID ServiceNodeID,
// name Consul.ServiceGroup, address SIP.HostInternalAddr, port GRPC.Port, the version tag and
// meta, the HTTP check of /ping with the own identifier) at the time `now`.
ServiceSettings InstanceRegistration(const config::Config& cfg, std::chrono::system_clock::time_point now);

// Connects to the configured agent and registers this instance (with the configured
// re-registration period). The agent's TLS certificate is verified.
common::Result<std::shared_ptr<Consul>> InitConsul(const config::Config& cfg, logger::Logger log);

// "host:port", the host in brackets when it is an IPv6 literal.
std::string JoinHostPort(std::string_view host, int64_t port);

}  // namespace consul
