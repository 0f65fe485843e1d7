/*
 * Drives a real Listener over loopback sockets and checks what its clients see: echoed answers,
 * refusals, timeouts, shutdown and TLS. The fixture runs one io_context on two threads, while the
 * test thread stays outside and uses curl, raw sockets and blocking futures. Begin must come
 * first, since it starts the threads and the listener that the helpers use. Two signals join the
 * sides: held_ tells the test that a /hold request has reached the handler, and release_ lets that
 * handler answer.
 */
#include "internal/httpserver/listener.h"

#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "internal/httpserver/test_util.h"
#include "test/fakes/test_pki.h"
#include "test/util/files.h"

namespace httpserver {
namespace {

using namespace std::chrono_literals;
using testing::Curl;
using testing::RawClient;

// A listener on 127.0.0.1:0 served by two threads, with a handler that echoes, throws, or
// holds its answer until the test releases it.
class ListenerTest : public ::testing::Test {
 protected:
  // The order matters. Shutdown blocks on a future, so the io_ threads must still be running;
  // closing release_ then frees a handler still waiting in /hold; dropping the work guard lets
  // run() return once nothing is pending. The joins come last, because destroying a joinable
  // std::thread terminates the process.
  ~ListenerTest() override {
    if (listener_) Shutdown(std::chrono::steady_clock::now() + 1s);
    release_.Close();
    work_.reset();
    for (auto& t : threads_) t.join();
  }

  // The threads start before there is any work, and work_ is what keeps their run() from returning
  // at once. The handler captures this, so the fixture has to outlive the requests.
  void Begin(ListenerOptions options) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    options.host = options.host.empty() ? "127.0.0.1" : options.host;
    listener_ = Listener::New(io_.get_executor(), std::move(options), [this](const Request& r, const Peer& p) {
      return Handle(r, p);
    });
    listener_->Start();
  }

  asio::awaitable<Response> Handle(const Request& request, const Peer& peer) {
    if (request.target() == "/throw") throw std::runtime_error("boom");
    if (request.target() == "/hold") {
      held_.Close();
      co_await release_.Wait();
    }
    co_return TextResponse(request, http::status::ok,
                           std::string(request.target()) + " " + request.body() + " " + peer.address);
  }

  common::Result<void> Shutdown(common::async::Deadline deadline) {
    // Blocks the test thread while the io_ threads run the coroutine, so it would hang without
    // Begin.
    return asio::co_spawn(io_, listener_->Shutdown(deadline), asio::use_future).get();
  }
  std::optional<common::Error> Ended() {
    auto ended = listener_->Ended();
    return asio::co_spawn(io_, ended.Receive(), asio::use_future).get();
  }
  std::string Url(const std::string& path, const std::string& scheme = "http") const {
    return scheme + "://127.0.0.1:" + std::to_string(listener_->Port()) + path;
  }

  // Declared first and so destroyed last: the listener and its acceptor go while their io_context
  // still exists.
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{io_.get_executor()};
  std::vector<std::thread> threads_;
  std::shared_ptr<Listener> listener_;
  common::async::Signal held_, release_;
};

TEST_F(ListenerTest, ServesRequestsAndKeepsConnectionsAlive) {
  Begin({});
  ASSERT_NE(listener_->Port(), 0);
  // Two requests of one curl run: the second reuses the connection; a failing handler is
  // answered 500 and the connection serves on.
  const std::vector<std::string> status = {"-o", "/dev/null", "-w", "%{http_code} %{num_connects}\\n"};
  // curl's --next resets the per-transfer options, so -o and -w are repeated for each URL.
  // num_connects counts the connections a transfer had to open: 1 for the first, 0 for the two
  // that reuse it.
  std::vector<std::string> args = status;
  args.push_back(Url("/throw"));
  for (const auto& url : {Url("/a"), Url("/b")}) {
    args.push_back("--next");
    args.insert(args.end(), status.begin(), status.end());
    args.push_back(url);
  }
  auto r = Curl(args);
  EXPECT_EQ(r.exit, 0);
  EXPECT_EQ(r.out, "500 1\n200 0\n200 0\n");
  r = Curl({"-w", "\\n", "--data-binary", "xyz", Url("/b")});
  EXPECT_EQ(r.out, "/b xyz 127.0.0.1\n");
}

// Oversized and malformed requests are answered and closed; each case on a fresh connection,
// and again as the second request of a kept-alive connection (whose bytes the idle wait reads
// before the request is parsed).
TEST_F(ListenerTest, RefusesOversizedAndMalformedRequests) {
  Begin({.limits = {.header_bytes = 1024, .body_bytes = 2048}});
  struct Case {
    std::string name, request, status_line;
  };
  const std::string head = "POST /x HTTP/1.1\r\nHost: a\r\n";
  // A body of 2048 bytes passes and 2049 does not; the chunk size 900 is hexadecimal, 2304 bytes,
  // with no Content-Length to refuse it by. The accepted case asks for Connection: close itself,
  // because the loop reads until the server closes and a served connection would otherwise be kept
  // alive.
  const std::vector<Case> cases = {
      {"body at the limit", head + "Content-Length: 2048\r\nConnection: close\r\n\r\n" + std::string(2048, 'b'),
       "HTTP/1.1 200 OK"},
      {"body over the limit", head + "Content-Length: 2049\r\n\r\n" + std::string(2049, 'b'),
       "HTTP/1.1 413 Payload Too Large"},
      {"chunked body over the limit",
       head + "Transfer-Encoding: chunked\r\n\r\n900\r\n" + std::string(0x900, 'b') + "\r\n0\r\n\r\n",
       "HTTP/1.1 413 Payload Too Large"},
      {"header over the limit", head + "X-Big: " + std::string(1100, 'h') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"malformed request line", "GET\x01/ HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"malformed header", "GET / HTTP/1.1\r\nNo colon here\r\n\r\n", "HTTP/1.1 400 Bad Request"},
  };
  for (const auto& c : cases) {
    for (const bool kept_alive : {false, true}) {
      SCOPED_TRACE(c.name + (kept_alive ? ", second request" : ""));
      RawClient client(listener_->Port());
      if (kept_alive) {
        ASSERT_TRUE(client.Send("GET /first HTTP/1.1\r\nHost: a\r\n\r\n"));
        // Waiting for the end of the first answer makes the next send a true second request
        // instead of a pipelined one.
        ASSERT_NE(client.ReadUntil("/first  127.0.0.1").find("HTTP/1.1 200 OK"), std::string::npos);
      }
      ASSERT_TRUE(client.Send(c.request));
      auto got = client.ReadUntilClosed();
      ASSERT_TRUE(got.has_value()) << "the connection stays open";
      EXPECT_EQ(got->substr(0, got->find("\r\n")), c.status_line);
    }
  }
  // Two requests in one segment, the second with its body: both answered, in order.
  {
    RawClient client(listener_->Port());
    // The GET has no body, so the bytes right behind its blank line already belong to the POST; a
    // server that dropped what it had read past the first request would lose the second.
    ASSERT_TRUE(client.Send("GET /one HTTP/1.1\r\nHost: a\r\n\r\n" + head +
                            "Content-Length: 3\r\nConnection: close\r\n\r\nxyz"));
    auto got = client.ReadUntilClosed();
    ASSERT_TRUE(got.has_value()) << "the connection stays open";
    const auto one = got->find("/one  127.0.0.1");
    const auto two = got->find("/x xyz 127.0.0.1");
    EXPECT_NE(one, std::string::npos) << *got;
    EXPECT_NE(two, std::string::npos) << *got;
    EXPECT_LT(one, two);
  }
  // The same limits through a real client.
  testutil::TempDir dir;
  testutil::WriteFile(dir.File("big"), std::string(4096, 'b'));
  auto r = Curl({"-w", "%{http_code}\\n", "-o", "/dev/null", "--data-binary", "@" + dir.File("big"), Url("/x")});
  EXPECT_EQ(r.out, "413\n");
  r = Curl({"-w", "%{http_code}\\n", "-o", "/dev/null", "-H", "X-Big: " + std::string(1100, 'h'), Url("/x")});
  EXPECT_EQ(r.out, "431\n");
}

TEST_F(ListenerTest, DefaultLimitsAreTheServiceOnes) {
  Begin({});
  testutil::TempDir dir;
  testutil::WriteFile(dir.File("mib"), std::string(1024 * 1024, 'b'));
  testutil::WriteFile(dir.File("over"), std::string(1024 * 1024 + 1, 'b'));
  struct Case {
    std::vector<std::string> args;
    std::string status;
  };
  // The body limit is inclusive: 1048576 bytes pass and one more is refused. The 7 KiB header
  // value leaves just under 1 KiB for curl's own lines, while the 8 KiB value with its name is
  // already over 8192.
  const std::vector<Case> cases = {
      {{"--data-binary", "@" + dir.File("mib")}, "200\n"},
      {{"--data-binary", "@" + dir.File("over")}, "413\n"},
      {{"-H", "X-A: " + std::string(7 * 1024, 'h')}, "200\n"},
      {{"-H", "X-A: " + std::string(8 * 1024, 'h')}, "431\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status + c.args[1].substr(0, 20));
    auto args = c.args;
    args.insert(args.end(), {"-o", "/dev/null", "-w", "%{http_code}\\n", Url("/x")});
    EXPECT_EQ(Curl(args).out, c.status);
  }
}

// Slow and idle clients are closed by the server (scaled-down times).
TEST_F(ListenerTest, ClosesSlowAndIdleConnections) {
  Begin({.limits = {.header_read = 200ms, .request = 400ms, .idle = 300ms}});
  struct Case {
    std::string name, sent, expect_answer;
  };
  // How far the request got decides which limit ends it: with nothing or half a header sent, the
  // 200 ms header limit; with a complete header and 5 of 10 body bytes, the 400 ms request limit;
  // after a full answer, the 300 ms idle limit.
  const std::vector<Case> cases = {
      {"nothing sent", "", ""},
      {"header never finished", "GET /x HTTP/1.1\r\nHost: a\r\n", ""},
      {"body never finished", "POST /x HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\n12345", ""},
      {"idle after an answer", "GET /idle HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1 200 OK"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(listener_->Port());
    ASSERT_TRUE(client.Connected());
    if (!c.sent.empty()) {
      ASSERT_TRUE(client.Send(c.sent));
    }
    auto got = client.ReadUntilClosed();
    ASSERT_TRUE(got.has_value()) << "the server did not close the connection";
    EXPECT_EQ(got->substr(0, c.expect_answer.size()), c.expect_answer);
    // An empty expectation matches any answer above, so this check is what proves that nothing was
    // sent before the close.
    if (c.expect_answer.empty()) {
      EXPECT_EQ(*got, "");
    }
  }
}

TEST_F(ListenerTest, ShutdownLetsRequestsInFlightFinish) {
  Begin({});
  RawClient idle(listener_->Port());
  ASSERT_TRUE(idle.Connected());
  RawClient busy(listener_->Port());
  ASSERT_TRUE(busy.Send("GET /hold HTTP/1.1\r\nHost: a\r\n\r\n"));
  // Without this wait the shutdown could start before the request is read, and busy would count as
  // idle.
  held_.BlockingWait();
  // Spawned directly, because the Shutdown helper would block here, while the request it waits for
  // needs release_ closed by this same thread.
  auto done = asio::co_spawn(io_, listener_->Shutdown(std::chrono::steady_clock::now() + 20s), asio::use_future);
  // The idle connection closes at once; the end queue says the server was closed.
  EXPECT_EQ(idle.ReadUntilClosed(), std::optional<std::string>(""));
  auto end = Ended();
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->Text(), kServerClosed);
  EXPECT_FALSE(Ended().has_value()) << "the end queue is closed after its one value";
  release_.Close();
  auto answer = busy.ReadUntilClosed();
  ASSERT_TRUE(answer.has_value());
  EXPECT_NE(answer->find("HTTP/1.1 200 OK"), std::string::npos);
  EXPECT_NE(answer->find("Connection: close"), std::string::npos);
  EXPECT_TRUE(done.get().has_value());
  EXPECT_FALSE(RawClient(listener_->Port()).Connected());
}

TEST_F(ListenerTest, ShutdownPastItsDeadlineClosesBusyConnections) {
  Begin({});
  RawClient busy(listener_->Port());
  ASSERT_TRUE(busy.Send("GET /hold HTTP/1.1\r\nHost: a\r\n\r\n"));
  held_.BlockingWait();
  // Nothing closes release_ before the destructor, so the handler outlasts the 100 ms and the
  // deadline ends the wait.
  auto result = Shutdown(std::chrono::steady_clock::now() + 100ms);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().Text(), kShutdownDeadline);
  EXPECT_EQ(busy.ReadUntilClosed(), std::optional<std::string>(""));
}

TEST_F(ListenerTest, BindFailureArrivesOnTheEndQueue) {
  Begin({});
  auto second = Listener::New(io_.get_executor(), {.host = "127.0.0.1", .port = listener_->Port()},
                              [](const Request& r, const Peer&) -> asio::awaitable<Response> {
                                co_return TextResponse(r, http::status::ok, "");
                              });
  second->Start();
  auto ended = second->Ended();
  auto end = asio::co_spawn(io_, ended.Receive(), asio::use_future).get();
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->Text(),
            "listen tcp 127.0.0.1:" + std::to_string(listener_->Port()) + ": bind: Address already in use");
  EXPECT_EQ(second->Port(), 0);
}

TEST_F(ListenerTest, ServesHttpsWithTls12OrLater) {
  auto pki = fakes::MakeTestPki();
  Begin({.tls = true, .tls_cert_file = pki.server_cert, .tls_key_file = pki.server_key});
  auto r = Curl({"-w", "\\n", "--cacert", pki.ca_cert, "--data-binary", "s", Url("/tls", "https")});
  EXPECT_EQ(r.exit, 0);
  EXPECT_EQ(r.out, "/tls s 127.0.0.1\n");
  // The client is allowed the old versions, so only the server can be the one refusing.
  r = Curl({"--cacert", pki.ca_cert, "--ciphers", "DEFAULT@SECLEVEL=0", "--tlsv1.0", "--tls-max", "1.1", Url("/tls", "https")});
  EXPECT_NE(r.exit, 0) << r.out;
  r = Curl({"--cacert", pki.other_ca_cert, Url("/tls", "https")});
  EXPECT_NE(r.exit, 0) << "an unknown authority is refused by the client";
}

TEST_F(ListenerTest, MissingTlsFilesEndTheListenerAtOnce) {
  auto pki = fakes::MakeTestPki();
  Begin({.tls = true, .tls_cert_file = pki.server_cert, .tls_key_file = pki.dir + "/missing.key"});
  auto end = Ended();
  ASSERT_TRUE(end.has_value());
  // rfind with position 0 is a prefix test: the path is checked, and the system's reason after it
  // is left open.
  EXPECT_EQ(end->Text().rfind("open " + pki.dir + "/missing.key: ", 0), 0u) << end->Text();
  EXPECT_EQ(listener_->Port(), 0);
}

}  // namespace
}  // namespace httpserver
