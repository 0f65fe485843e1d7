/*
 * Runs real servers on the loopback address and talks to them over HTTP with curl. The fixture
 * drives an io_context on a second thread, which leaves the test thread free to block on curl or
 * on futures. Begin builds and starts the server under test; the destructor shuts it down before
 * ending the thread. The cases cover the fixed answers, the metrics page, a repeated metrics
 * registration and a port already in use.
 */
#include "internal/httpserver/server.h"

#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/httpserver/test_util.h"
#include "internal/metrics/metrics.h"
#include "test/util/files.h"

namespace httpserver {
namespace {

using testing::Curl;

class PublicServerTest : public ::testing::Test {
 protected:
  PublicServerTest() {
    auto cfg = std::make_shared<config::Config>();
    cfg->HTTP.PublicHost = "127.0.0.1";
    // Port 0 lets the system choose a free port, which Url reads back from the server.
    cfg->HTTP.PublicPort = 0;
    cfg->ServiceNodeID = "3f1c2a9e-0000-4000-8000-00000000abcd";
    cfg->ServiceVersion = "v2-14-3-prod2";
    cfg_ = cfg;
    // Started in the constructor body, when the members it uses have been initialised.
    threads_.emplace_back([this] { io_.run(); });
  }
  ~PublicServerTest() override {
    // Shutdown needs the running io_context, so it must finish before the guard is released.
    // server_ is null in a test that never called Begin.
    if (server_) asio::co_spawn(io_, server_->Shutdown(), asio::use_future).get();
    // Without the guard run() returns once its work is done; the threads must be joined before io_
    // is destroyed.
    work_.reset();
    for (auto& t : threads_) t.join();
  }
  void Begin() {
    // The fixture's own registry keeps the registrations of one test from colliding with those of
    // another.
    auto server = Server::New(io_.get_executor(), cfg_, logger::Logger(), {.registry = &registry_});
    ASSERT_TRUE(server.has_value()) << server.error().Text();
    server_ = std::move(*server);
    server_->StartPublicRouter();
    // The port must be known as soon as StartPublicRouter returns, since Url is used right after.
    ASSERT_NE(server_->PublicPort(), 0);
  }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(server_->PublicPort()) + path;
  }

  asio::io_context io_;
  // Keeps run() from returning while there is nothing to do, for example before Begin.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{io_.get_executor()};
  std::vector<std::thread> threads_;
  std::shared_ptr<const config::Config> cfg_;
  metrics::Registry registry_;
  // Declared last and so destroyed first, while the registry and io_context it refers to still
  // exist.
  std::unique_ptr<Server> server_;
};

TEST_F(PublicServerTest, AnswersTheHealthCheckAndServiceInfo) {
  Begin();
  struct Case {
    std::vector<std::string> args;
    std::string path;
    std::string status_and_type;
    std::string body;
  };
  const std::string id = cfg_->ServiceNodeID;
  const std::string refused = "\"service_node_id is not equal to executed one in this instance\"\n";
  // The third ping replaces the hyphen at index 8 of the identifier with "%2D", so it passes only
  // if the parameter is decoded before the comparison.
  const std::vector<Case> cases = {
      {{}, "/ping?service_node_id=" + id, "204 ", ""},
      {{}, "/ping?a=1&service_node_id=" + id + "&b=2", "204 ", ""},
      {{}, "/ping?service_node_id=" + id.substr(0, 8) + "%2D" + id.substr(9), "204 ", ""},
      {{}, "/ping?service_node_id=someone-else", "400 application/json", refused},
      {{}, "/ping?service_node_id=", "400 application/json", refused},
      {{}, "/ping", "400 application/json", refused},
      {{}, "/service-info",  "200 application/json",
       R"({"stand":"prod2","version":{"Major":2,"Minor":14,"Patch":3},"rawVersion":"v2-14-3-prod2"})" "\n"},
      {{}, "/unknown", "404 application/json", "{\"code\":404,\"message\":\"Method not found\"}\n"},
      {{"-X", "POST"}, "/ping", "405 application/json", "{\"message\":\"Method Not Allowed\"}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto args = c.args;
    // curl writes a newline, the status and the content type after the body. A 204 has no content
    // type, hence the expected "204 " with its trailing blank.
    args.insert(args.end(), {"-w", "\\n%{http_code} %{content_type}\\n", Url(c.path)});
    auto r = Curl(args);
    EXPECT_EQ(r.out, c.body + "\n" + c.status_and_type + "\n");
  }
}

// The metrics page is read by the Prometheus project's own parser.
TEST_F(PublicServerTest, ServesMetricsThatPrometheusParses) {
  Begin();
  metrics::SipCallsOnline().Inc();
  // Gives the labelled counter a sample with known labels, which the search at the end looks for.
  metrics::IncRequestCounter("INVITE", "4711");
  testutil::TempDir dir;
  auto r = Curl({"-o", dir.File("metrics.txt"), "-w", "%{http_code} %{content_type}\\n", Url("/metrics")});
  EXPECT_EQ(r.out, "200 text/plain; version=0.0.4; charset=utf-8\n");
  auto parser = testproc::Process::Start(
      {"/usr/bin/python3", testutil::SourcePath("internal/metrics/testdata/parse_exposition.py"), dir.File("metrics.txt")},
      {.pipe_stdout = true, .pipe_stderr = false, .log = ""});
  ASSERT_NE(parser, nullptr);
  // The output is read before waiting for the exit, so the parser cannot block on a full pipe.
  auto line = parser->ReadLine(testproc::Process::kStdout);
  ASSERT_EQ(parser->Wait(), 0);
  ASSERT_TRUE(line.has_value());
  auto families = nlohmann::json::parse(*line);
  std::map<std::string, nlohmann::json> by_name;
  for (const auto& f : families) by_name[f["name"]] = f;
  ASSERT_TRUE(by_name.contains("sip_calls_online")) << *line;
  EXPECT_EQ(by_name["sip_calls_online"]["type"], "gauge");
  ASSERT_TRUE(by_name.contains("sip_total_requests")) << *line;
  // The samples are searched rather than indexed, so their order and other label sets do not
  // matter.
  bool found = false;
  for (const auto& s : by_name["sip_total_requests"]["samples"])
    found = found || (s["labels"]["method"] == "INVITE" && s["labels"]["event_id"] == "4711");
  EXPECT_TRUE(found) << *line;
}

TEST_F(PublicServerTest, SecondRegistrationOfTheMetricsFailsTheServer) {
  // Takes the metric names in this registry, so the registration inside New has to fail.
  ASSERT_TRUE(metrics::RegisterMetrics(registry_).has_value());
  auto server = Server::New(io_.get_executor(), cfg_, logger::Logger(), {.registry = &registry_});
  EXPECT_FALSE(server.has_value());
}

TEST_F(PublicServerTest, BusyPortEndsThePublicListener) {
  Begin();
  auto cfg = std::make_shared<config::Config>(*cfg_);
  cfg->HTTP.PublicPort = server_->PublicPort();
  // A separate registry, because registering again in the first one would make New fail before the
  // port matters.
  metrics::Registry other;
  auto second = Server::New(io_.get_executor(), cfg, logger::Logger(), {.registry = &other});
  // New succeeds although the port is taken, as the listener has not been started yet; the error
  // arrives later through NotifyPublicServer.
  ASSERT_TRUE(second.has_value());
  (*second)->StartPublicRouter();
  auto ended = (*second)->NotifyPublicServer();
  auto end = asio::co_spawn(io_, ended.Receive(), asio::use_future).get();
  ASSERT_TRUE(end.has_value());
  EXPECT_NE(end->Text().find("Address already in use"), std::string::npos) << end->Text();
  // Its shutdown still works and reports nothing left to stop.
  EXPECT_TRUE(asio::co_spawn(io_, (*second)->Shutdown(), asio::use_future).get().has_value());
}

}  // namespace
}  // namespace httpserver
