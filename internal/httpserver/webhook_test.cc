// The caller-ID webhook on the public listener with curl, its room check against the fake
// client API: the answer byte for byte, the same answer whatever the room check gives, the
// request dump, the bounds of the check and the watchdog's lines.

#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "internal/httpserver/server.h"
#include "internal/httpserver/test_util.h"
#include "internal/middlewares/test_log.h"
#include "internal/usecase/sip_call_usecase.h"
#include "pkg/grpcclients/api_client.h"
#include "pkg/grpcclients/test_util.h"
#include "test/fakes/fake_api_clients.h"
#include "test/fakes/fake_server.h"

namespace httpserver {
namespace {

using namespace std::chrono_literals;
using testing::Curl;

constexpr char kFlagNumber[] = "4951234567";

std::string Answer(const std::string& caller, const std::string& digits, bool flags) {
  return R"({"module":"dynamic_cid","data":{"action":"static","caller_id":{"name":")" + caller +
         R"(","number":")" + caller + R"("}},"children":{"_":{"module":"resources","data":{"use_local_resources":true,)" +
         R"("to_did":")" + digits + "\"" + (flags ? R"(,"outbound_flags":["gw136"])" : "") + R"(},"children":{}}}})";
}

class WebhookTest : public ::testing::Test {
 protected:
  WebhookTest() {
    auto cfg = std::make_shared<config::Config>();
    cfg->HTTP.PublicHost = "127.0.0.1";
    cfg->HTTP.OutboundFlagNumber = kFlagNumber;
    cfg_ = cfg;
    server_fake_ = fakes::FakeServer::Start({&platform_});
    auto client = grpcclients::NewAPIClient({.addresses = {server_fake_->Address()}}, "org-1", 10s);
    EXPECT_TRUE(client);
    client_ = std::move(*client);
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~WebhookTest() override {
    if (server_) asio::co_spawn(io_, server_->Shutdown(), asio::use_future).get();
    work_.reset();
    for (auto& t : threads_) t.join();
  }
  void Begin(sipcontroller::ControllerOptions webhook = {}) {
    auto server = Server::New(io_.get_executor(), cfg_, captured_.log,
                              {.registry = &registry_,
                               .sip_use_case = std::make_shared<const usecase::SIPCallUseCase>(nullptr, client_.get()),
                               .webhook = webhook});
    ASSERT_TRUE(server.has_value()) << server.error().Text();
    server_ = std::move(*server);
    server_->StartPublicRouter();
    ASSERT_NE(server_->PublicPort(), 0);
  }
  std::string Url(const std::string& query) const {
    return "http://127.0.0.1:" + std::to_string(server_->PublicPort()) + "/v1/sip/veduzarar" + query;
  }
  // curl's answer: the body, then the status on a line of its own.
  std::pair<int, std::string> Get(const std::string& query, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"-g", "-w", "\n%{http_code}\n"};  // -g: brackets as they stand
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(Url(query));
    const std::string out = Curl(args).out;
    const auto cut = out.rfind('\n', out.size() - 2);
    return {std::atoi(out.substr(cut + 1).c_str()), out.substr(0, cut)};
  }
  void RoomIs(const std::string& slug, std::vector<std::string> params) {
    proto::EventResponse room;
    room.mutable_event()->set_id("e1");
    room.mutable_event()->set_slug(slug);
    for (auto& p : params) room.add_params(std::move(p));
    platform_.Reply("GetEventBySipNumber", room);
  }

  fakes::FakeApiClients platform_;
  std::unique_ptr<fakes::FakeServer> server_fake_;
  std::unique_ptr<grpcclients::APIClient> client_;
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{io_.get_executor()};
  std::vector<std::thread> threads_;
  std::shared_ptr<const config::Config> cfg_;
  metrics::Registry registry_;
  middlewares::testing::CapturedLog captured_;
  std::unique_ptr<Server> server_;
};

TEST_F(WebhookTest, AnswerByteForByte) {
  RoomIs("room-1", {"guest_access"});
  Begin();
  struct Case {
    std::string name, query;
    int status;
    std::string body;
  };
  for (const Case& c : std::vector<Case>{
           {"no outbound flag", "?Digits%5BDTMFCollect%5D=1234567&CallerNumber=79991234567&To=4950000000", 200,
            Answer("79991234567", "1234567", false)},
           {"brackets as sent", "?Digits[DTMFCollect]=7654321&CallerNumber=%2B79991234567", 200,
            Answer("+79991234567", "7654321", false)},
           {"the outbound-flag number", "?Digits%5BDTMFCollect%5D=1234567&CallerNumber=79991234567&To=4951234567", 200,
            Answer("79991234567", "1234567", true)},
           {"a quote in the caller", "?Digits%5BDTMFCollect%5D=1&CallerNumber=a%22b", 200, Answer("a\\\"b", "1", false)},
           {"no caller number", "?Digits%5BDTMFCollect%5D=1234567", 500, R"({"error":"query error"})"},
           {"empty digits", "?Digits%5BDTMFCollect%5D=&CallerNumber=79991234567", 500, R"({"error":"query error"})"},
           {"nothing", "", 500, R"({"error":"query error"})"},
       }) {
    SCOPED_TRACE(c.name);
    const auto [status, body] = Get(c.query);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(body, c.body + "\n");
  }
  EXPECT_TRUE(captured_.lines->Contains("got TO 4951234567"));
  EXPECT_TRUE(captured_.lines->Contains("no Digits[DTMFCollect] or CallerNumber"));
  EXPECT_TRUE(captured_.lines->Contains("Send operator "));
  EXPECT_EQ(Get("", {"-X", "POST"}).first, 405);
  EXPECT_FALSE(captured_.lines->Contains("VeduzararRespTime")) << "fast answers leave no watchdog line";
}

// The answer does not depend on the room: unknown, admitting guests, failing, too slow, or
// not checked because too many checks run.
TEST_F(WebhookTest, SameAnswerWhateverTheRoom) {
  Begin({.check_bound = 2s, .max_checks = 1});
  const std::string query = "?Digits%5BDTMFCollect%5D=1234567&CallerNumber=79991234567";
  const std::string want = Answer("79991234567", "1234567", false) + "\n";
  struct Case {
    std::string name;
    std::function<void()> script;
    std::string logged;
  };
  for (const Case& c : std::vector<Case>{
           {"guest room", [&] { RoomIs("room-1", {"guest_access"}); }, "guest access true"},
           {"room without guests", [&] { RoomIs("room-1", {}); }, "guest access false"},
           {"room without slug", [&] { RoomIs("", {"guest_access"}); }, "errNoDTMF"},
           {"unknown room",
            [&] { platform_.Fail("GetEventBySipNumber", grpc::Status(grpc::StatusCode::NOT_FOUND, "no room")); },
            "NOT_FOUND: no room"},
           {"stalled check",
            [&] {
              RoomIs("room-1", {"guest_access"});
              platform_.Delay("GetEventBySipNumber", 20s);
            },
            "given up after 2000 ms"},
       }) {
    SCOPED_TRACE(c.name);
    c.script();
    const auto [status, body] = Get(query);
    EXPECT_EQ(status, 200);
    EXPECT_EQ(body, want);
    EXPECT_TRUE(captured_.lines->Contains(c.logged)) << captured_.lines->Text();
  }
  // The given-up call is cancelled, so it does not hold the platform.
  EXPECT_TRUE(grpcclients::testing::Eventually([&] { return platform_.Cancelled() == 1; }));

  // Past the bound of checks running at once the check is skipped, the answer the same: two
  // requests at once, the first one's check held longer than the second takes to come.
  const std::size_t before = platform_.Calls("GetEventBySipNumber");
  auto first = std::async(std::launch::async, [&] { return Get(query); });
  ASSERT_TRUE(grpcclients::testing::Eventually([&] { return platform_.Calls("GetEventBySipNumber") > before; }));
  const auto second = Get(query);
  EXPECT_EQ(second.second, want);
  EXPECT_EQ(first.get().second, want);
  EXPECT_EQ(platform_.Calls("GetEventBySipNumber"), before + 1);
  EXPECT_TRUE(captured_.lines->Contains("room check of 1234567 skipped, 1 checks running"));
}

TEST_F(WebhookTest, RequestDumpHidesSecretsAndCutsTheBody) {
  RoomIs("room-1", {});
  Begin();
  const std::string body = std::string(4096, 'b') + std::string(904, 'x');
  const auto [status, answer] =
      Get("?Digits%5BDTMFCollect%5D=1&CallerNumber=2",
          {"-X", "GET", "-H", "Authorization: Basic c2VjcmV0LXVzZXI6c2VjcmV0LXBhc3M=", "-H", "Cookie: session=cookie-secret-1",
           "-H", "Proxy-Authorization: Basic cHJveHktc2VjcmV0", "-H", "X-Note: kept", "--data-binary",
           body + "\r\nInjected: line"});
  EXPECT_EQ(status, 200);
  const std::string log = captured_.lines->Text();
  std::string dump;
  for (const auto& line : logger::testing::SplitLines(log)) {
    if (line.find("Got operator query") != std::string::npos) dump = line;
  }
  ASSERT_FALSE(dump.empty()) << log;
  for (const char* secret : {"c2VjcmV0LXVzZXI6c2VjcmV0LXBhc3M=", "cookie-secret-1", "cHJveHktc2VjcmV0", "xxxx",
                             "Injected"}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  }
  EXPECT_NE(dump.find("Authorization: [hidden]"), std::string::npos) << dump;
  EXPECT_NE(dump.find("Cookie: [hidden]"), std::string::npos);
  EXPECT_NE(dump.find("Proxy-Authorization: [hidden]"), std::string::npos);
  EXPECT_NE(dump.find("X-Note: kept"), std::string::npos);
  EXPECT_NE(dump.find("GET /v1/sip/veduzarar?Digits%5BDTMFCollect%5D=1&CallerNumber=2 HTTP/1.1\\r\\n"),
            std::string::npos);
  // The line is cut at the logger's bound, inside the body, with its full length given.
  EXPECT_NE(dump.find(std::string(100, 'b') + "... (cut: "), std::string::npos) << dump;
  EXPECT_EQ(log.find('\r'), std::string::npos) << "no raw line end in the log";
}

TEST_F(WebhookTest, WatchdogLines) {
  RoomIs("room-1", {});
  // The check is held past both lines' times; the answer comes once the check is given up.
  Begin({.warn_after = 50ms, .error_after = 50ms, .check_bound = 1s});
  const std::string query = "?Digits%5BDTMFCollect%5D=1&CallerNumber=2";
  platform_.Delay("GetEventBySipNumber", 20s);
  EXPECT_EQ(Get(query).first, 200);
  EXPECT_TRUE(captured_.lines->Contains("VeduzararRespTimeWarn more 5 seconds"));
  EXPECT_TRUE(captured_.lines->Contains("VeduzararRespTimeErr more 10 seconds"));
}

}  // namespace
}  // namespace httpserver
