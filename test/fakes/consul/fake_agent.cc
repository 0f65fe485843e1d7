/*
 * Answers a client's HTTP requests from a catalog and a key-value map held in memory, on one io
 * thread. Handle takes each request through fixed stages: find the token, run the hook, record the
 * request, apply an injected failure, check the token, then route by method and path. The test's
 * thread seeds and inspects the same state directly, under the mutex that Handle holds while it
 * answers. Changes to the catalog or the keys raise one shared index, which the read endpoints
 * report in a header.
 */
#include "test/fakes/consul/fake_agent.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "internal/httpserver/query.h"
#include "tools/pkg/pubsub/tools/encode.h"

namespace fakes {

using httpserver::Request;
using httpserver::Response;
using nlohmann::json;
namespace http = boost::beast::http;

namespace {

Response Answer(const Request& request, http::status status, std::string body,
                std::string_view type = "application/json") {
  return httpserver::TextResponse(request, status, std::move(body), type);
}

// The value of a filter of the form Field=="value"; nullopt for any other form.
std::optional<std::string> FilterValue(const std::string& filter, std::string_view field) {
  // For the field ServiceID the head is 12 characters long, so the 18 characters of
  // ServiceID=="web-1" give substr(12, 5), which is web-1.
  const std::string head = std::string(field) + "==\"";
  // The size test rejects a filter that is only the head: its last quote is the opening one, and
  // the length computed below would wrap around.
  if (!filter.starts_with(head) || !filter.ends_with('"') || filter.size() < head.size() + 1) return std::nullopt;
  return filter.substr(head.size(), filter.size() - head.size() - 1);
}

// The agent reads the keys of a request body without regard to case ("name" is "Name"); the
// body in the canonical case of the published API. Meta keys are the user's and stay as sent.
json Canonical(const json& body) {
  static const std::map<std::string, std::string> kNames = {
      {"id", "ID"}, {"name", "Name"}, {"address", "Address"}, {"port", "Port"}, {"tags", "Tags"},
      {"meta", "Meta"}, {"check", "Check"}, {"checks", "Checks"}, {"http", "HTTP"}, {"tcp", "TCP"},
      {"interval", "Interval"}, {"timeout", "Timeout"}, {"ttl", "TTL"}, {"script", "Script"},
      {"deregistercriticalserviceafter", "DeregisterCriticalServiceAfter"}, {"tlsskipverify", "TLSSkipVerify"},
      {"status", "Status"}, {"node", "Node"}, {"serviceid", "ServiceID"}, {"datacenter", "Datacenter"},
      {"enabletagoverride", "EnableTagOverride"}};
  // A body that failed to parse arrives here as a discarded value, not an object. It goes back
  // unchanged, and the caller's is_object test turns it into a 400.
  if (!body.is_object()) return body;
  json out = json::object();
  for (const auto& [key, value] : body.items()) {
    std::string lower;
    // The cast to unsigned char matters because tolower is undefined for negative values, which
    // bytes above 127 can be as plain char.
    for (char c : key) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const auto it = kNames.find(lower);
    const std::string name = it == kNames.end() ? key : it->second;
    // Check is the one nested object whose keys are rewritten too. Names missing from the table
    // keep the spelling they were sent with.
    out[name] = name == "Check" ? Canonical(value) : value;
  }
  return out;
}

}  // namespace

FakeConsulAgent::FakeConsulAgent(std::string token, std::string host)
    : token_(std::move(token)), host_(std::move(host)), work_(io_.get_executor()) {
  // Port 0 asks for a free port, which Port() then reads from the listener. The handler captures
  // this, so the listener has to be shut down before the members go.
  listener_ = httpserver::Listener::New(io_.get_executor(), {.host = host_, .port = 0},
                                        [this](const Request& r, const httpserver::Peer&)
                                            -> boost::asio::awaitable<Response> { co_return Handle(r); });
  listener_->Start();
  thread_ = std::thread([this] { io_.run(); });
}

FakeConsulAgent::~FakeConsulAgent() {
  // The shutdown runs as a coroutine on io_, so the io thread must still be running while get()
  // waits for it. Releasing the work guard or stopping io_ first could leave this wait without an
  // end. For the same reason the agent must not be destroyed from its own thread, for example
  // inside a hook.
  boost::asio::co_spawn(io_, listener_->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(1)),
                        boost::asio::use_future)
      .get();
  work_.reset();
  io_.stop();
  thread_.join();
}

int FakeConsulAgent::Port() const { return listener_->Port(); }
std::string FakeConsulAgent::Address() const { return host_ + ":" + std::to_string(Port()); }

void FakeConsulAgent::AddInstance(const std::string& node, const json& service, bool with_check) {
  std::lock_guard lock(mu_);
  // The registration stays null, so Registered() returns null for such an instance although
  // InCatalog() finds it. The service must hold ID and Service, because later reads use operator[]
  // on const JSON, which requires the key to exist. An entry with the same ID is not replaced
  // here.
  Instance instance{node, service, std::nullopt, nullptr};
  if (with_check) instance.check = json{{"Name", "check"}, {"Status", "passing"}};
  catalog_.push_back(std::move(instance));
  ++index_;
}

void FakeConsulAgent::SetKV(const std::string& key, std::optional<std::string> value) {
  std::lock_guard lock(mu_);
  // Storing nullopt keeps the key, so a read answers 200 with a null Value; after DeleteKV the
  // same read answers 404.
  kv_[key] = std::move(value);
  ++index_;
}

void FakeConsulAgent::DeleteKV(const std::string& key) {
  std::lock_guard lock(mu_);
  kv_.erase(key);
  ++index_;
}

void FakeConsulAgent::OnRequest(std::function<void(const AgentRequest&)> hook) {
  std::lock_guard lock(mu_);
  hook_ = std::move(hook);
}

void FakeConsulAgent::Fail(const std::string& prefix, unsigned status, int count) {
  std::lock_guard lock(mu_);
  failures_.emplace_back(prefix, status, count);
}

json FakeConsulAgent::Registered(const std::string& id) const {
  std::lock_guard lock(mu_);
  for (const auto& i : catalog_)
    if (i.service["ID"] == id) return i.registration;
  return nullptr;
}

bool FakeConsulAgent::InCatalog(const std::string& id) const {
  std::lock_guard lock(mu_);
  for (const auto& i : catalog_)
    if (i.service["ID"] == id) return true;
  return false;
}

std::vector<AgentRequest> FakeConsulAgent::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

bool FakeConsulAgent::WaitFor(std::size_t count, const std::function<bool(const AgentRequest&)>& match,
                              std::chrono::milliseconds guard) const {
  // The predicate runs with mu_ held, so `match` must not call back into the agent. Requests
  // recorded before this call count as well.
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, guard, [&] {
    std::size_t n = 0;
    for (const auto& r : requests_) n += match(r) ? 1 : 0;
    return n >= count;
  });
}

// Tags, Address, Port and Meta fall back to defaults, so a seeded instance may omit them. The node
// address is host_ whatever the node's name, and the two index fields are constants that do not
// follow index_.
json FakeConsulAgent::CatalogEntry(const Instance& i) const {
  return {{"ID", "0b9c0a5e-7c7e-4c55-a7b1-000000000001"},
          {"Node", i.node},
          {"Address", host_},
          {"Datacenter", "dc1"},
          {"TaggedAddresses", json::object()},
          {"NodeMeta", json::object()},
          {"ServiceKind", ""},
          {"ServiceID", i.service["ID"]},
          {"ServiceName", i.service["Service"]},
          {"ServiceTags", i.service.value("Tags", json::array())},
          {"ServiceAddress", i.service.value("Address", "")},
          {"ServiceWeights", {{"Passing", 1}, {"Warning", 1}}},
          {"ServiceMeta", i.service.value("Meta", json::object())},
          {"ServicePort", i.service.value("Port", 0)},
          {"ServiceEnableTagOverride", false},
          {"CreateIndex", 10},
          {"ModifyIndex", 10}};
}

json FakeConsulAgent::HealthEntry(const Instance& i) const {
  // Every entry carries its node's own check; the service check only when it has one.
  json checks = json::array({{{"Node", i.node},
                              {"CheckID", "serfHealth"},
                              {"Name", "Serf Health Status"},
                              {"Status", "passing"},
                              {"ServiceID", ""},
                              {"ServiceName", ""}}});
  // A check registered without a Status is listed as critical, while one seeded through
  // AddInstance is passing. The status then stays as it is until the instance is replaced.
  if (i.check) {
    checks.push_back({{"Node", i.node},
                      {"CheckID", "service:" + i.service["ID"].get<std::string>()},
                      {"Name", i.check->value("Name", "")},
                      {"Status", i.check->value("Status", "critical")},
                      {"ServiceID", i.service["ID"]},
                      {"ServiceName", i.service["Service"]}});
  }
  return {{"Node", {{"Node", i.node}, {"Address", host_}, {"Datacenter", "dc1"}}},
          {"Service", i.service},
          {"Checks", checks}};
}

Response FakeConsulAgent::Handle(const Request& request) {
  std::unique_lock lock(mu_);
  AgentRequest seen{std::string(request.method_string()),
                    httpserver::PercentDecode(httpserver::TargetPath(request.target())),
                    std::string(request.target()), std::string(request["X-Consul-Token"]), request.body()};
  // The agent takes the token from its header or, as older clients send it, from the query.
  // Catalog writes may carry it in the body too.
  if (seen.token.empty()) seen.token = httpserver::QueryParam(seen.target, "token");
  if (seen.token.empty()) {
    // With exceptions turned off, an empty or non-JSON body parses to a discarded value, fails the
    // is_object test and leaves the token empty.
    const json body = json::parse(request.body(), nullptr, false);
    if (body.is_object() && body.contains("WriteRequest") && body["WriteRequest"].is_object())
      seen.token = body["WriteRequest"].value("Token", "");
  }
  if (hook_) {
    // The hook is copied and called without the lock, so it can use the agent's own methods, such
    // as SetKV or Requests, without deadlock, and can even replace itself. What it changes already
    // shows in the answer to this request, which is not yet recorded while the hook runs. A hook
    // that blocks holds up the only io thread, and with it the other requests.
    auto hook = hook_;
    lock.unlock();
    hook(seen);
    lock.lock();
  }
  // Recording comes before the failure and token checks, so refused requests are counted too. A
  // waiter needs mu_ to wake, and Handle keeps it until it returns; once WaitFor succeeds, the
  // effect of the matching request on the catalog is therefore visible.
  requests_.push_back(seen);
  changed_.notify_all();
  const std::string& path = seen.path;
  const std::string target = seen.target;
  // The first rule with a matching prefix and uses left wins. After Fail("/v1/kv/", 500, 2) two
  // key reads get 500 while the count goes from 2 to 0, and the third is handled normally. Used-up
  // rules stay in the list and are passed over. A failure also takes precedence over the 403 for a
  // wrong token.
  for (auto& [prefix, status, count] : failures_) {
    if (count > 0 && path.starts_with(prefix)) {
      --count;
      return Answer(request, static_cast<http::status>(status), "injected failure", "text/plain");
    }
  }
  if (!token_.empty() && seen.token != token_) {
    return Answer(request, http::status::forbidden, "ACL not found", "text/plain");
  }
  Response answer;
  const auto put = request.method() == http::verb::put;
  const auto get = request.method() == http::verb::get;
  if (put && path == "/v1/agent/service/register") {
    json body = Canonical(json::parse(request.body(), nullptr, false));
    if (!body.is_object() || !body.contains("Name")) return Answer(request, http::status::bad_request, "bad body");
    // Without an ID the name serves as one: a body with only Name "web" is registered under the ID
    // "web".
    const std::string id = body.value("ID", body["Name"].get<std::string>());
    // Registering an ID again replaces the old entry instead of adding a second. The match ignores
    // the node, so an instance seeded under another node with this ID goes as well.
    std::erase_if(catalog_, [&](const Instance& i) { return i.service["ID"] == id; });
    Instance instance{std::string(kNode),
                      {{"ID", id},
                       {"Service", body["Name"]},
                       {"Address", body.value("Address", "")},
                       {"Port", body.value("Port", 0)},
                       {"Tags", body.value("Tags", json::array())},
                       {"Meta", body.value("Meta", json::object())}},
                      std::nullopt,
                      body};
    // One check is kept per instance: Check if it is an object, otherwise the first element of
    // Checks.
    if (body.contains("Check") && body["Check"].is_object()) {
      instance.check = body["Check"];
    } else if (body.contains("Checks") && body["Checks"].is_array() && !body["Checks"].empty()) {
      instance.check = body["Checks"][0];
    }
    catalog_.push_back(std::move(instance));
    ++index_;
    return Answer(request, http::status::ok, "", "text/plain");
  }
  if (put && path.starts_with("/v1/agent/service/deregister/")) {
    const std::string id = path.substr(std::string_view("/v1/agent/service/deregister/").size());
    const auto before = catalog_.size();
    // Only instances of the agent's own node can be removed here. One seeded under another node
    // stays, and the unchanged size turns the request into a 404.
    std::erase_if(catalog_, [&](const Instance& i) { return i.node == kNode && i.service["ID"] == id; });
    if (catalog_.size() == before) return Answer(request, http::status::not_found, "Unknown service ID " + id, "text/plain");
    ++index_;
    return Answer(request, http::status::ok, "", "text/plain");
  }
  if (put && path == "/v1/catalog/deregister") {
    json body = Canonical(json::parse(request.body(), nullptr, false));
    if (!body.is_object() || !body.contains("Node")) return Answer(request, http::status::bad_request, "bad body");
    const std::string node = body["Node"], id = body.value("ServiceID", "");
    // Without a ServiceID every instance of the node is removed. Unlike the agent endpoint above,
    // this one answers 200 even when nothing matched.
    std::erase_if(catalog_, [&](const Instance& i) { return i.node == node && (id.empty() || i.service["ID"] == id); });
    ++index_;
    return Answer(request, http::status::ok, "true");
  }
  const std::string filter = httpserver::QueryParam(target, "filter");
  if (get && path.starts_with("/v1/catalog/service/")) {
    const std::string name = path.substr(std::string_view("/v1/catalog/service/").size());
    const std::string tag = httpserver::QueryParam(target, "tag");
    const auto id = FilterValue(filter, "ServiceID");
    // An unsupported filter is refused, not ignored, so a client that sends one sees an error
    // instead of an unfiltered list.
    if (!filter.empty() && !id) return Answer(request, http::status::bad_request, "Failed to create boolean expression evaluator", "text/plain");
    // An unknown service name is not an error: the answer is 200 with an empty array.
    json out = json::array();
    for (const auto& i : catalog_) {
      if (i.service["Service"] != name) continue;
      if (id && i.service["ID"] != *id) continue;
      if (!tag.empty()) {
        const auto tags = i.service.value("Tags", json::array());
        if (std::find(tags.begin(), tags.end(), tag) == tags.end()) continue;
      }
      out.push_back(CatalogEntry(i));
    }
    answer = Answer(request, http::status::ok, out.dump());
  } else if (get && path.starts_with("/v1/health/service/")) {
    const std::string name = path.substr(std::string_view("/v1/health/service/").size());
    const auto id = FilterValue(filter, "Checks.ServiceID");
    if (!filter.empty() && !id) return Answer(request, http::status::bad_request, "Failed to create boolean expression evaluator", "text/plain");
    json out = json::array();
    for (const auto& i : catalog_) {
      if (i.service["Service"] != name) continue;
      // A filter on Checks.ServiceID keeps the entries with a check of that service.
      if (id && !(i.check && i.service["ID"] == *id)) continue;
      out.push_back(HealthEntry(i));
    }
    answer = Answer(request, http::status::ok, out.dump());
  } else if (get && path.starts_with("/v1/kv/")) {
    const std::string key = path.substr(std::string_view("/v1/kv/").size());
    const auto it = kv_.find(key);
    // A missing key does not return early, so its 404 also carries the index headers set at the
    // end.
    if (it == kv_.end()) {
      answer = Answer(request, http::status::not_found, "", "text/plain");
    } else {
      json value = it->second ? json(pubsub::tools::EncodeBase64(*it->second)) : json(nullptr);
      answer = Answer(request, http::status::ok,
                      json::array({{{"LockIndex", 0}, {"Key", key}, {"Flags", 0}, {"Value", value},
                                    {"CreateIndex", 5}, {"ModifyIndex", 5}}})
                          .dump());
    }
  } else {
    return Answer(request, http::status::not_found, "404 page not found", "text/plain");
  }
  // Only the three read endpoints get here; writes, refusals and injected failures have returned
  // already. The index is shared, so a key change also raises the value reported for service
  // listings: it starts at 1, and one registration and one SetKV make it 3. An index in the query
  // is not looked at, so reads are answered without waiting for a change.
  answer.set("X-Consul-Index", std::to_string(index_));
  answer.set("X-Consul-Knownleader", "true");
  answer.set("X-Consul-Lastcontact", "0");
  return answer;
}

}  // namespace fakes
