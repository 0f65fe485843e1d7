#pragma once
// A fake service-discovery agent for tests: the HTTP endpoints of the agent's published API
// that the service uses (agent service registration and deregistration, catalog listing and
// deregistration, health listing with the two filter forms the service sends, key-value
// reads), over one catalog held in memory, on 127.0.0.1 (or a given address) and a free port.
// It records every request. A test cross-checks it once with python3-consul, a client written
// for the real agent.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "internal/httpserver/listener.h"

namespace fakes {

struct AgentRequest {
  std::string method;  // "PUT", "GET"
  std::string path;    // decoded, without the query
  std::string target;  // as sent
  std::string token;   // X-Consul-Token, or the "token" query parameter ("" when absent)
  std::string body;
};

class FakeConsulAgent {
 public:
  static constexpr std::string_view kNode = "fake-node";

  // `token`: when not empty, requests without it are refused 403 as an agent with ACLs does.
  // `host`: the address it listens on (and gives as its node's).
  explicit FakeConsulAgent(std::string token = "", std::string host = "127.0.0.1");
  ~FakeConsulAgent();

  std::string Address() const;  // "<host>:<port>"
  int Port() const;

  // Puts an instance into the catalog directly (as registered by another run or another
  // node). `service` holds ID, Service (the name), Address, Port, Tags and Meta.
  void AddInstance(const std::string& node, const nlohmann::json& service, bool with_check);
  // A key with a value; with nullopt a key that exists but holds no value.
  void SetKV(const std::string& key, std::optional<std::string> value);
  void DeleteKV(const std::string& key);
  // The next `count` requests whose path starts with `prefix` are answered `status`.
  void Fail(const std::string& prefix, unsigned status, int count = 1);

  // Runs for every request before it is answered (on the agent's thread).
  void OnRequest(std::function<void(const AgentRequest&)> hook);

  // The registration body of a service ID as the agent received it; null when not registered.
  nlohmann::json Registered(const std::string& id) const;
  bool InCatalog(const std::string& id) const;
  std::vector<AgentRequest> Requests() const;
  // Waits until at least `count` recorded requests satisfy `match`.
  bool WaitFor(std::size_t count, const std::function<bool(const AgentRequest&)>& match,
               std::chrono::milliseconds guard = std::chrono::seconds(30)) const;

 private:
  struct Instance {
    std::string node;
    nlohmann::json service;  // ID, Service, Address, Port, Tags, Meta
    std::optional<nlohmann::json> check;
    nlohmann::json registration;  // the body received, when registered through the agent
  };
  httpserver::Response Handle(const httpserver::Request& request);
  nlohmann::json CatalogEntry(const Instance& instance) const;
  nlohmann::json HealthEntry(const Instance& instance) const;

  std::string token_;
  std::string host_;
  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::shared_ptr<httpserver::Listener> listener_;
  std::thread thread_;

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::vector<Instance> catalog_;
  std::map<std::string, std::optional<std::string>> kv_;
  std::vector<AgentRequest> requests_;
  std::vector<std::tuple<std::string, unsigned, int>> failures_;
  uint64_t index_ = 1;
  std::function<void(const AgentRequest&)> hook_;
};

}  // namespace fakes
