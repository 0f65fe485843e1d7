/*
 * Keeps one instance registered with a service-discovery agent and clears other registrations of
 * its address and port. Requests pass through Do, which opens a connection, runs a coroutine on a
 * local io_context and blocks until it ends; its callers shape the target or body and read the
 * status and JSON. A registration pass lists the catalog, removes duplicates and registers the
 * instance if it was not listed. The first pass runs on the caller's thread, later ones on a
 * worker that shares a stop flag, under the mutex, with the code that ends it.
 */
#include "tools/pkg/consul/consul.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include "pkg/common/netstream/stream.h"
#include "pkg/common/text/text.h"
#include "tools/pkg/logger/plain.h"
#include "tools/pkg/pubsub/tools/encode.h"

namespace consul {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace netstream = common::netstream;
using common::Error;
using common::Fail;
using common::Result;
using nlohmann::json;

namespace {

constexpr auto kRequestTimeout = std::chrono::seconds(10);
// Makes awaited operations give their error code back in a tuple, so that a failed step is
// returned as an Error rather than thrown.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Percent-encodes all but the unreserved characters, '/' included, so that a text can stand as one
// path segment or query value. Taking each char as unsigned keeps the index c >> 4 within 0 to 15
// for bytes above 0x7F: 0xE9 becomes "%E9".
std::string Escape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// The "Go duration" form the agent takes ("1m", "5s", "1.5s").
std::string SecondsText(std::chrono::nanoseconds d) {
  // Fractions are cut off: 1500 ms gives "1s".
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count()) + "s";
}

asio::awaitable<Result<Consul::Response>> Exchange(netstream::Stream& stream, http::request<http::string_body>& request) {
  auto [wec, wn] = co_await http::async_write(stream, request, kTuple);
  if (wec) co_return Fail(wec.message());
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // A body above 16 MiB ends the read with an error. The limit has to be set before the read,
  // which applies it as the body arrives.
  parser.body_limit(16 * 1024 * 1024);
  auto [rec, rn] = co_await http::async_read(stream, buffer, parser, kTuple);
  if (rec) co_return Fail(rec.message());
  co_return Consul::Response{parser.get().result_int(), parser.get().body()};
}

}  // namespace

std::string JoinHostPort(std::string_view host, int64_t port) {
  // Host names and IPv4 addresses hold no colon, so one marks an IPv6 literal. The host must come
  // without brackets, or it would get a second pair.
  const bool v6 = host.find(':') != std::string_view::npos;
  return (v6 ? "[" + std::string(host) + "]" : std::string(host)) + ":" + std::to_string(port);
}

Result<std::shared_ptr<Consul>> Consul::Connect(Settings settings, logger::Logger log) {
  std::shared_ptr<Consul> c(new Consul(std::move(settings), std::move(log)));
  // Viewed in the object's own settings, since the `settings` argument has been moved from by now.
  std::string_view address = c->settings_.Address;
  if (address.empty()) address = "127.0.0.1:8500";
  if (address.starts_with("https://")) {
    c->https_ = true;
    address.remove_prefix(8);
  } else if (address.starts_with("http://")) {
    address.remove_prefix(7);
  }
  while (address.ends_with('/')) address.remove_suffix(1);
  std::string_view host = address, port = c->https_ ? "8501" : "8500";
  if (address.starts_with('[')) {
    // For "[::1]:9000" close is 4: the host is the 3 characters from index 1, and the port begins
    // at close + 2, behind "]:".
    const auto close = address.find(']');
    if (close == std::string_view::npos) return Fail("consul: bad agent address " + c->settings_.Address);
    host = address.substr(1, close - 1);
    if (close + 1 < address.size()) {
      if (address[close + 1] != ':') return Fail("consul: bad agent address " + c->settings_.Address);
      port = address.substr(close + 2);
    }
  } else if (const auto colon = address.rfind(':'); colon != std::string_view::npos) {
    // More than one colon without brackets is refused, because in "::1:8500" the port cannot be
    // told from the address.
    if (address.find(':') != colon) return Fail("consul: bad agent address " + c->settings_.Address);
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
  }
  if (host.empty() || port.empty()) return Fail("consul: bad agent address " + c->settings_.Address);
  c->host_ = host;
  c->port_ = port;
  // The Host header and the error texts take the bracketed form, while host_ stays bare for the
  // resolver and the certificate's name check.
  c->host_header_ = (host.find(':') != std::string_view::npos ? "[" + c->host_ + "]" : c->host_) + ":" + c->port_;
  return c;
}

Consul::~Consul() { StopReRegistration(); }

// Builds one request, runs it to its end and gives back whatever status the agent sent; an error
// means that no complete answer came. Callers judge the status themselves, as GetKV does with 404.
Result<Consul::Response> Consul::Do(std::string_view method, std::string target, std::string body) {
  // Joined with '&' when the target already has a query: "?tag=a" becomes "?tag=a&dc=east".
  if (!settings_.DataCenter.empty())
    target += (target.find('?') == std::string::npos ? "?dc=" : "&dc=") + Escape(settings_.DataCenter);
  http::request<http::string_body> request(http::string_to_verb(method), target, 11);
  request.set(http::field::host, host_header_);
  request.set(http::field::user_agent, "sipserver-consul");
  if (!settings_.Token.empty()) request.set("X-Consul-Token", settings_.Token.Reveal());
  if (!body.empty()) request.set(http::field::content_type, "application/json");
  request.body() = std::move(body);
  // Each call makes its own connection, so the agent is told not to hold it open after the answer.
  request.keep_alive(false);
  // Has to follow the body, from which it derives Content-Length.
  request.prepare_payload();

  // io.run() below drives this context on the calling thread, so the coroutine and its completion
  // handler can refer to the locals of this call.
  asio::io_context io;
  std::optional<Result<Response>> result;
  auto run = [&]() -> asio::awaitable<Result<Response>> {
    asio::ip::tcp::resolver resolver(io);
    auto [ec, endpoints] = co_await resolver.async_resolve(host_, port_, kTuple);
    if (ec) co_return Fail(ec.message());
    std::shared_ptr<asio::ssl::context> tls;
    if (https_) {
      tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
      tls->set_default_verify_paths();
      tls->set_verify_mode(settings_.SkipTLSVerify ? asio::ssl::verify_none : asio::ssl::verify_peer);
    }
    netstream::Stream stream(asio::ip::tcp::socket(io), tls);
    // Armed before the connect, since the deadline applies to operations started after it.
    stream.Tcp().expires_after(kRequestTimeout);
    auto [cec, ep] = co_await stream.Tcp().async_connect(endpoints, kTuple);
    if (cec) co_return Fail(cec.message());
    if (https_) {
      // A valid chain alone would admit a certificate issued for another host, so the name is
      // compared with host_ too. With SkipTLSVerify the handshake goes on without either check.
      if (!settings_.SkipTLSVerify) stream.Tls().set_verify_callback(asio::ssl::host_name_verification(host_));
      // Names the wanted host in the TLS handshake (SNI), so that a server with several
      // certificates can choose; it has to be set before the handshake starts.
      SSL_set_tlsext_host_name(stream.Tls().native_handle(), host_.c_str());
      if (auto hec = co_await stream.Handshake(asio::ssl::stream_base::client)) co_return Fail(hec.message());
    }
    co_return co_await Exchange(stream, request);
  };
  asio::co_spawn(io, run, [&](std::exception_ptr error, Result<Response> r) {
    // An exception that leaves the coroutine ends up here and becomes a fixed text, so none gets
    // out of io.run() this way.
    if (error) {
      result = Fail("consul request failed");
    } else {
      result = std::move(r);
    }
  });
  io.run();
  const std::string what = std::string(method) + " " + (https_ ? "https://" : "http://") + host_header_ + target;
  if (!result || !*result) return Fail(what + ": " + (result ? result->error().Text() : "no answer"));
  return std::move(*result);
}

// For reads where 200 is the one good status; with any other, the agent's own text goes into the
// error.
Result<std::string> Consul::Get(std::string target) {
  auto response = Do("GET", std::move(target));
  if (!response) return std::unexpected(response.error());
  if (response->status != 200)
    return Fail("Unexpected response code: " + std::to_string(response->status) + " (" + response->body + ")");
  return std::move(response->body);
}

Result<void> Consul::RegisterService(const ServiceSettings& settings) {
  const auto& s = settings.Service;
  const auto& hc = settings.HealthCheck;
  json check = {{"Name", hc.Name},
                {"Timeout", hc.Timeout},
                {"Interval", hc.Interval},
                {"DeregisterCriticalServiceAfter", hc.DeregisterAfter},
                {"TLSSkipVerify", hc.SkipTLSVerify},
                {"Status", hc.Status}};
  // Only a probe that was set goes into the JSON; the other kind is left out rather than sent as
  // an empty text.
  if (!hc.HTTP.empty()) check["HTTP"] = hc.HTTP;
  if (!hc.TCP.empty()) check["TCP"] = hc.TCP;
  json body = {{"ID", s.ID},     {"Name", s.Name},       {"Tags", s.Tags}, {"Port", s.Port},
               {"Address", s.Address}, {"Meta", s.Meta}, {"Check", check}};
  // The query makes the agent drop checks left from an earlier registration of this ID that the
  // new body no longer lists.
  auto response = Do("PUT", "/v1/agent/service/register?replace-existing-checks=true", body.dump());
  if (!response) return std::unexpected(response.error());
  if (response->status != 200)
    return Fail("Unexpected response code: " + std::to_string(response->status) + " (" + response->body + ")");
  return {};
}

Result<void> Consul::RegistrationPass(const ServiceSettings& settings) {
  auto listed = GetService(settings.Service.Name, "");
  if (!listed) return std::unexpected(listed.error());
  bool own_listed = false;
  for (const auto& instance : *listed) {
    if (instance.ID == settings.Service.ID) {
      // Skipped ahead of the address test, which the own entry would normally meet, so that it is
      // not removed as its own duplicate.
      own_listed = true;
      continue;
    }
    if (instance.Address != settings.Service.Address || instance.Port != settings.Service.Port) continue;
    if (auto done = DeregisterService(instance.Node, instance.ID); done) {
      logger::PlainPrintf("consul-service-instance deregistered id=%v \n", instance.ID);
    } else {
      logger::PlainPrintf("consul-service-instance deregister failed id=%v err=%v \n", instance.ID, done.error());
    }
  }
  if (own_listed) return {};
  return RegisterService(settings);
}

Result<void> Consul::RegisterAndRemoveDuplicates(const ServiceSettings& settings, std::chrono::nanoseconds period) {
  if (auto pass = RegistrationPass(settings); !pass) return pass;
  if (period <= std::chrono::nanoseconds::zero()) return {};
  if (period < kMinReRegisterPeriod) {
    log_.Warnf("consul re-registration period %dms is below %s, using %s",
               std::chrono::duration_cast<std::chrono::milliseconds>(period).count(),
               SecondsText(kMinReRegisterPeriod), SecondsText(kMinReRegisterPeriod));
    period = kMinReRegisterPeriod;
  }
  // An earlier worker has to end first, since assigning to a joinable std::thread terminates the
  // program. The call also sets stopping_, which is why the flag is cleared after it.
  StopReRegistration();
  std::lock_guard lock(mu_);
  stopping_ = false;
  // The worker has its own copy of the settings but only a plain `this`; the destructor's join
  // keeps the object alive for as long as the thread uses it.
  reregister_ = std::thread([this, settings, period] {
    std::unique_lock lock(mu_);
    for (;;) {
      // True only when stopping_ is set; a full period without it gives false and starts a pass.
      // The predicate also absorbs spurious wake-ups, which would otherwise bring a pass early.
      if (wake_.wait_for(lock, period, [this] { return stopping_; })) return;
      // Released during the requests so that StopReRegistration can set the flag meanwhile; the
      // worker sees it at the next wait.
      lock.unlock();
      // A failure does not end the loop, so an agent that was down is tried again a period later.
      if (auto pass = RegistrationPass(settings); !pass)
        logger::PlainPrintf("error reregister service!! err=%v \n", pass.error());
      lock.lock();
    }
  });
  return {};
}

// Takes the thread out under the lock but joins after releasing it: the worker needs mu_ again to
// see the flag, and a join with the mutex held would deadlock. Without a worker the thread is not
// joinable, so repeated calls do no harm. The join can last as long as the pass under way, and it
// must not be called from the worker itself.
void Consul::StopReRegistration() {
  std::thread task;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    task = std::move(reregister_);
  }
  wake_.notify_all();
  if (task.joinable()) task.join();
}

// Makes one catalog request and then one health request per instance, in turn: 3 instances cost 4
// requests.
Result<std::vector<CatalogService>> Consul::GetService(const std::string& name, const std::string& tag) {
  std::string target = "/v1/catalog/service/" + Escape(name);
  if (!tag.empty()) target += "?tag=" + Escape(tag);
  auto body = Get(target);
  if (!body) return std::unexpected(body.error());
  std::vector<CatalogService> out;
  try {
    for (const auto& entry : json::parse(*body)) {
      CatalogService s;
      // A missing member takes the default given here. One of the wrong type, such as a number for
      // a name, throws and so fails the whole listing.
      s.ID = entry.value("ServiceID", "");
      s.Name = entry.value("ServiceName", "");
      s.Node = entry.value("Node", "");
      s.Address = entry.value("ServiceAddress", "");
      s.Port = entry.value("ServicePort", int64_t{0});
      // A null is taken as no tags; converting it to a vector would throw.
      if (auto t = entry.find("ServiceTags"); t != entry.end() && t->is_array())
        s.Tags = t->get<std::vector<std::string>>();
      if (auto m = entry.find("ServiceMeta"); m != entry.end() && m->is_object())
        s.Meta = m->get<std::map<std::string, std::string>>();
      out.push_back(std::move(s));
    }
  } catch (const json::exception& e) {
    return Fail(std::string("consul: catalog answer: ") + e.what());
  }
  for (auto& s : out) {
    auto health = GetValidCheck(s.Name, s.ID);
    // An instance registered without a check (by another program) has no status; it must not
    // make the listing, and with it every registration pass, fail for everyone.
    if (!health && health.error().Text().starts_with("health check not found")) continue;
    if (!health) return std::unexpected(health.error());
    s.Health = std::move(*health);
  }
  return out;
}

// Asks for entries with a check of this service ID, then takes the status of the check called
// "service:" + id. An entry without that check gives an empty status; no entry at all gives the
// "health check not found" error, which GetService recognises by its opening words, so the two
// texts must change together.
Result<std::string> Consul::GetValidCheck(const std::string& name, const std::string& id) {
  // The filter for ID a is sent as Checks.ServiceID%3D%3D%22a%22.
  auto body = Get("/v1/health/service/" + Escape(name) + "?filter=" + Escape("Checks.ServiceID==\"" + id + "\""));
  if (!body) return std::unexpected(body.error());
  try {
    const json entries = json::parse(*body);
    if (!entries.is_array() || entries.empty()) return Fail("health check not found for service " + name + ":" + id);
    std::string status;
    for (const auto& check : entries[0].value("Checks", json::array()))
      if (check.value("CheckID", "") == "service:" + id) status = check.value("Status", "");
    return status;
  } catch (const json::exception& e) {
    return Fail(std::string("consul: health answer: ") + e.what());
  }
}

Result<void> Consul::DeregisterService(const std::string& node, const std::string& id) {
  json body = {{"Node", node}, {"ServiceID", id}};
  // Do adds the data centre to the query as well; the payload names it too.
  if (!settings_.DataCenter.empty()) body["Datacenter"] = settings_.DataCenter;
  auto response = Do("PUT", "/v1/catalog/deregister", body.dump());
  if (!response) return std::unexpected(response.error());
  if (response->status != 200)
    return Fail("Unexpected response code: " + std::to_string(response->status) + " (" + response->body + ")");
  return {};
}

Result<void> Consul::DeregisterAgentService(const std::string& id) {
  auto response = Do("PUT", "/v1/agent/service/deregister/" + Escape(id));
  if (!response) return std::unexpected(response.error());
  if (response->status != 200)
    return Fail("Unexpected response code: " + std::to_string(response->status) + " (" + response->body + ")");
  return {};
}

// An empty list is a plain false, so an error here means that the catalog could not be read, not
// that the instance is absent.
Result<bool> Consul::IsExists(const std::string& name, const std::string& id) {
  auto body = Get("/v1/catalog/service/" + Escape(name) + "?filter=" + Escape("ServiceID==\"" + id + "\""));
  if (!body) return std::unexpected(body.error());
  try {
    const json entries = json::parse(*body);
    return entries.is_array() && !entries.empty();
  } catch (const json::exception& e) {
    return Fail(std::string("consul: catalog answer: ") + e.what());
  }
}

Result<std::optional<std::string>> Consul::GetKV(const std::string& key) {
  std::string path;
  // Escaped part by part so that the slashes stay separators: "sip/my list" becomes
  // "sip/my%20list".
  for (std::string_view part : common::text::Split(key, '/')) path += (path.empty() ? "" : "/") + Escape(part);
  auto response = Do("GET", "/v1/kv/" + path);
  if (!response) return std::unexpected(response.error());
  // Has to stand before the test for 200, because a missing key is a normal answer and not a
  // failure.
  if (response->status == 404) return std::optional<std::string>();
  if (response->status != 200)
    return Fail("Unexpected response code: " + std::to_string(response->status) + " (" + response->body + ")");
  try {
    const json entries = json::parse(response->body);
    if (!entries.is_array() || entries.empty()) return std::optional<std::string>();
    const auto& value = entries[0]["Value"];
    // A key stored without a value has null here; a value comes as base64 text, "eA==" for "x".
    if (!value.is_string()) return std::optional<std::string>();
    auto decoded = pubsub::tools::DecodeBase64(value.get<std::string>());
    if (!decoded) return Fail("consul: kv value of " + key + ": " + decoded.error().Text());
    return std::optional<std::string>(std::move(*decoded));
  } catch (const json::exception& e) {
    return Fail(std::string("consul: kv answer: ") + e.what());
  }
}

ServiceSettings InstanceRegistration(const config::Config& cfg, std::chrono::system_clock::time_point now) {
  ServiceSettings s;
  s.Service.ID = cfg.ServiceNodeID;
  s.Service.Name = cfg.Consul.ServiceGroup;
  s.Service.Address = cfg.SIP.HostInternalAddr;
  s.Service.Port = cfg.GRPC.Port;
  s.Service.Tags = {"version-" + cfg.ServiceVersion};
  std::string organizations;
  for (const auto& o : cfg.Organizations) organizations += (organizations.empty() ? "" : ",") + o;
  // RFC 3339 in local time without fractions, "Z" for UTC.
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  localtime_r(&t, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &local);
  std::string deploy_at = stamp;
  // Minutes east of UTC: 19800 seconds give 330 and "+05:30", -12600 give -210 and "-03:30". The
  // sign is written on its own and both numbers come from the absolute value, so no second minus
  // can appear.
  const long offset = local.tm_gmtoff / 60;
  if (offset == 0) {
    deploy_at += "Z";
  } else {
    char zone[40];
    std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", offset < 0 ? '-' : '+', std::labs(offset) / 60,
                  std::labs(offset) % 60);
    deploy_at += zone;
  }
  s.Service.Meta = {{"version", cfg.ServiceVersion},
                    {"organizations", organizations},
                    {"deploy_at", deploy_at},
                    {"is_outgoing_calls_enabled", cfg.OutgoingCalls.CallsEnabled ? "true" : "false"}};
  s.HealthCheck.Name = cfg.Consul.ServiceGroup + " check";
  s.HealthCheck.HTTP = cfg.Consul.ServiceCheckProtocol + "://" + JoinHostPort(cfg.SIP.HostInternalAddr, cfg.HTTP.PublicPort) +
                       cfg.Consul.ServiceCheckEndpoint + "?service_node_id=" + cfg.ServiceNodeID;
  s.HealthCheck.Timeout = "1s";
  s.HealthCheck.Interval = "5s";
  // Once the agent has dropped an instance that stayed critical, the next periodic pass finds the
  // own ID missing and registers it again.
  s.HealthCheck.DeregisterAfter = "1m";
  // Concerns the agent's probe of this instance, not this client's connection to the agent, which
  // Settings governs.
  s.HealthCheck.SkipTLSVerify = true;
  // Counts as healthy from the start, without waiting for the first probe.
  s.HealthCheck.Status = "passing";
  return s;
}

// A failed first pass gives an error and no handle. On success the caller has to keep the handle,
// since the destructor of the last one ends the periodic passes.
Result<std::shared_ptr<Consul>> InitConsul(const config::Config& cfg, logger::Logger log) {
  auto agent = Consul::Connect({.Address = cfg.Consul.AgentHTTPADDR, .Token = cfg.Consul.Token}, std::move(log));
  if (!agent) return agent;
  auto registered = (*agent)->RegisterAndRemoveDuplicates(InstanceRegistration(cfg, std::chrono::system_clock::now()),
                                                          cfg.Consul.ReRegisterTime);
  if (!registered) return std::unexpected(registered.error());
  return agent;
}

}  // namespace consul
