/*
 * Drives a WsConn against a fake signalling server and checks the request target it sends, how
 * incoming messages are dispatched, and how waits, queues and closes end. The fixture starts the
 * server, builds connections on a small pool of io threads, and records hook and callback calls in
 * one shared, mutex-guarded event list. The test thread blocks on futures and bounded waits, so
 * each step is seen to finish before the next check reads its result. Further cases cover TLS
 * verification and a small CONNECT proxy, both steered through environment variables, which are
 * process-wide and therefore have to be unset again.
 */
#include "pkg/webrtc/websocket/ws_conn.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <condition_variable>
#include <future>
#include <thread>

#include <boost/asio.hpp>
#include <boost/asio/use_future.hpp>

#include "pkg/common/async/test_util.h"
#include "pkg/grpcclients/log_capture.h"
#include "test/fakes/platform/signalling_server.h"
#include "test/fakes/test_pki.h"

namespace webrtc::websocket {
namespace {

using namespace std::chrono_literals;
using fakes::platform::SignallingServer;
using Json = nlohmann::json;

template <class T>
T Await(boost::asio::io_context& io, asio::awaitable<T> task) {
  // The coroutine runs on the io threads while the calling thread blocks in get(), which also
  // rethrows an exception from the task. Calling this from one of those io threads would hold up a
  // thread the task may need.
  return asio::co_spawn(io, std::move(task), asio::use_future).get();
}

// The query values of a request target, percent-decoded.
std::map<std::string, std::string> Query(const std::string& target) {
  // Being a map, a repeated key keeps its last value.
  std::map<std::string, std::string> out;
  // Without a question mark find() gives npos, and npos + 1 wraps to 0, so the whole target is
  // then parsed as the query.
  auto q = target.substr(target.find('?') + 1);
  auto decode = [](std::string_view v) {
    std::string s;
    for (size_t i = 0; i < v.size(); ++i) {
      // An escape needs two more characters: for "%3F" at the very end, i + 2 is the last index
      // and still passes. A cut-off "%3" fails the test and is copied through as it stands.
      if (v[i] == '%' && i + 2 < v.size() + 0) {
        s.push_back(static_cast<char>(std::stoi(std::string(v.substr(i + 1, 2)), nullptr, 16)));
        // Skips the two hex digits; the loop's own increment skips the percent sign.
        i += 2;
      } else {
        s.push_back(v[i]);
      }
    }
    return s;
  };
  size_t at = 0;
  // With at == q.size() one more empty pair is read, so an empty query or a trailing '&' adds an
  // empty key.
  while (at <= q.size()) {
    auto end = q.find('&', at);
    if (end == std::string::npos) end = q.size();
    auto pair = q.substr(at, end - at);
    auto eq = pair.find('=');
    // A pair without '=' has eq == npos, so the key is the whole pair and, since eq + 1 wraps to
    // 0, so is the value.
    out[pair.substr(0, eq)] = decode(pair.substr(eq + 1));
    at = end + 1;
  }
  return out;
}

// Filled from the io threads and read by the test thread. The lambdas given to WsConn hold it by
// shared_ptr, so a late callback still has a live object to write to.
struct Messages {
  std::mutex mu;
  std::condition_variable changed;
  std::vector<std::string> events;  // hook and callback calls, in order
  void Add(std::string event) {
    {
      std::lock_guard lock(mu);
      events.push_back(std::move(event));
    }
    // Notifying after the lock is released lets the woken waiter take the mutex straight away.
    changed.notify_all();
  }
  // Returns a copy, so the caller can compare it without holding the lock while more events
  // arrive.
  std::vector<std::string> Events() {
    std::lock_guard lock(mu);
    return events;
  }
  // Waits (bounded) until `n` events were seen.
  bool WaitCount(size_t n) {
    std::unique_lock lock(mu);
    // The predicate is checked before sleeping and again after each wake-up, so events added
    // earlier count. The result is false if fewer than n arrived within 20 seconds.
    return changed.wait_for(lock, 20s, [&] { return events.size() >= n; });
  }
};

// Gives each test a fresh server, event list and log. Make builds an unconnected WsConn, and
// Connected goes on to complete the handshake.
class WsConnTest : public ::testing::Test {
 protected:
  void SetUp() override { server_ = SignallingServer::Start(); }

  std::shared_ptr<WsConn> Make(const std::string& url, Timings timings = Fast()) {
    // The last value is the one that shows up as socket_version in the request target.
    Config config{url, 5, "v3.1"};
    auto conn = WsConn::New(
        threads_.io.get_executor(), config, timings, log_.Logger(),
        [m = messages_](model::BaseRequest message) -> asio::awaitable<common::Result<void>> {
          m->Add("callback " + message.Method);
          // The one method name whose callback fails, used to show that a refusal is logged and
          // later messages are still delivered.
          if (message.Method == "fail:me") co_return common::Fail("handler refused");
          co_return common::Result<void>{};
        },
        [m = messages_](const std::vector<model::TurnServer>& servers) {
          m->Add("hook " + std::to_string(servers.size()));
        });
    return conn;
  }
  static Timings Fast() {
    // Short times keep the tests that expect a timeout quick; fields not set here keep their
    // defaults.
    Timings t;
    t.answer_timeout = 300ms;
    t.close_linger = 10ms;
    return t;
  }
  std::shared_ptr<WsConn> Connected(Timings timings = Fast()) {
    auto conn = Make(server_->Url(), timings);
    auto id = Await(threads_.io, conn->Connect("ticket-1"));
    EXPECT_TRUE(id) << (id ? "" : id.error().Text());
    // The client can finish its handshake before the server has counted the connection, so this
    // waits for the server's side too. A push made earlier might find no connection to go to. The
    // count of exactly 1 assumes no other connection is open.
    EXPECT_TRUE(server_->WaitFor([&] { return server_->OpenConnections() == 1; }));
    return conn;
  }
  bool LogHas(const std::string& text) {
    for (const auto& m : log_.Messages(""))
      if (m.find(text) != std::string::npos) return true;
    return false;
  }

  // Members are destroyed in reverse order, so the server goes first and the io threads last.
  common::async::testing::Threads threads_{2};
  grpcclients::testing::LogCapture log_;
  std::shared_ptr<Messages> messages_ = std::make_shared<Messages>();
  std::unique_ptr<SignallingServer> server_;
};

// The second ticket contains characters that would otherwise split or end the query, such as '&',
// '#' and '='. A space has to become %20 and a literal '+' %2B, so neither can be mistaken for the
// other.
TEST_F(WsConnTest, PathAndQueryReplacedAndEachValuePercentEncoded) {
  struct Case {
    std::string ticket;
    std::string encoded;  // as it must appear in the target
  };
  for (const Case& c : std::vector<Case>{
           {"Ab0-._~", "Ab0-._~"},  // unreserved: byte-identical
           {"a&b#c+d%e f/=?", "a%26b%23c%2Bd%25e%20f%2F%3D%3F"},
       }) {
    SCOPED_TRACE(c.ticket);
    auto conn = Make(server_->Url());
    auto id = Await(threads_.io, conn->Connect(c.ticket));
    ASSERT_TRUE(id) << id.error().Text();
    ASSERT_TRUE(server_->WaitFor([&] { return !server_->Targets().empty(); }));
    std::string target = server_->Targets().back();
    EXPECT_EQ(target, "/wss?ticket=" + c.encoded + "&session_id=" + *id +
                          "&socket_version=v3.1&subscription_version=2.0");
    // Decoding gives back the original ticket, which shows that the encoding loses nothing.
    EXPECT_EQ(Query(target)["ticket"], c.ticket);
    // A version-1 UUID in its 36-character form.
    ASSERT_EQ(id->size(), 36u);
    // In the 8-4-4-4-12 layout, index 14 opens the third group and holds the version digit; index
    // 19 opens the fourth and holds the variant, which is 8, 9, a or b.
    EXPECT_EQ((*id)[14], '1');
    EXPECT_TRUE((*id)[19] == '8' || (*id)[19] == '9' || (*id)[19] == 'a' || (*id)[19] == 'b');
    conn->Disconnect("test over");
    ASSERT_TRUE(server_->WaitFor([&] { return server_->OpenConnections() == 0; }));
  }
  auto targets = server_->Targets();
  ASSERT_EQ(targets.size(), 2u);
  // The session id is made anew for each connection, not once per process.
  EXPECT_NE(Query(targets[0])["session_id"], Query(targets[1])["session_id"]);
  // The log line shows the target with the ticket masked, and the next check makes sure the
  // encoded ticket does not slip in elsewhere.
  EXPECT_TRUE(LogHas("trying to connect ws://127.0.0.1:" + std::to_string(server_->Port()) + "/wss?ticket=***&session_id="));
  EXPECT_FALSE(LogHas("a%26b"));
}

TEST_F(WsConnTest, BadUrlsFailConnect) {
  // In order: no scheme, a scheme that is not a WebSocket one, an IPv6 bracket that is never
  // closed, and a port that is not a number.
  for (std::string url : {"127.0.0.1:1/wss", "http://127.0.0.1:1/", "ws://[::1/", "ws://127.0.0.1:x/"}) {
    SCOPED_TRACE(url);
    auto conn = Make(url);
    auto id = Await(threads_.io, conn->Connect("t"));
    EXPECT_FALSE(id);
  }
}

TEST_F(WsConnTest, MessagesReachTheHookThenTheCallbackAndHeartbeatsNothing) {
  auto conn = Connected();
  server_->Push(R"({"method":"server:notify:main:heartbeat","params":{}})");
  server_->Push("this is not json");
  // An empty server list reaches the callback but does not call the hook, so this push adds one
  // event where the next adds two.
  server_->PushEvent("server:you_joined", {{"ice_servers", Json::array()}});
  server_->PushEvent("server:you_joined", {{"ice_servers", {{{"urls", {"stun:127.0.0.1:1"}}},
                                                          {{"username", "u"}, {"credential", "c"}, {"urls", {"turn:127.0.0.1:2"}}}}}});
  // Only "server:you_joined" carries ICE servers.
  server_->PushEvent("server:mute_all", {{"ice_servers", {{{"urls", {"stun:127.0.0.1:1"}}}}}});
  // A list of the wrong type is logged and skips the hook, yet the message itself still goes on to
  // the callback.
  server_->PushEvent("server:you_joined", {{"ice_servers", "not a list"}});
  server_->PushEvent("fail:me", Json::object());
  server_->PushEvent("server:conf_complete", Json::object());
  // Eight frames give seven events: the heartbeat and the non-JSON frame give none, the two-server
  // join gives two, and the other five give one apiece.
  ASSERT_TRUE(messages_->WaitCount(7));
  EXPECT_EQ(messages_->Events(), (std::vector<std::string>{
                                     "callback server:you_joined",
                                     "hook 2",
                                     "callback server:you_joined",
                                     "callback server:mute_all",
                                     "callback server:you_joined",
                                     "callback fail:me",
                                     "callback server:conf_complete",
                                 }));
  EXPECT_TRUE(LogHas("dropped a signalling frame that is not JSON"));
  EXPECT_TRUE(LogHas("failed to parse turn server params: json: cannot unmarshal string into field \"ice_servers\""));
  EXPECT_TRUE(LogHas("b.callback error: handler refused"));
  // A heartbeat never satisfies a wait.
  auto answer = Await(threads_.io, conn->ReadAnswerWithMethodName("server:notify:main:heartbeat", 0));
  EXPECT_EQ(answer.error().Text(), "errTimeout");
  conn->Disconnect("test over");
}

TEST_F(WsConnTest, AnswerQueueKeepsTheNewestHundred) {
  auto conn = Connected();
  // Sends 0 to 100, which is 101 messages, and "last" makes 102. A queue of 100 drops the two
  // oldest, so the first "m" left is number 2.
  for (int i = 0; i <= 100; ++i) server_->PushEvent("m", {{"n", i}});
  server_->PushEvent("last", Json::object());
  // Waiting for all 102 callbacks makes sure the evictions have happened before the queue is read.
  ASSERT_TRUE(messages_->WaitCount(102));
  auto first = Await(threads_.io, conn->ReadAnswerWithMethodName("m", 0));
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(Json::parse(*first)["params"]["n"], 2);  // 0 and 1 pushed out by the newest 100
  conn->Disconnect("test over");
}

TEST_F(WsConnTest, AWaitTakesOnlyAnswersThatArrivedAfterItsRequest) {
  auto conn = Connected();
  server_->PushEvent("server:response:your_mic_state_changed", {{"stale", true}});
  ASSERT_TRUE(messages_->WaitCount(1));
  // Taken after the stale answer arrived and before the request goes out, so the mark separates
  // the two. Taken after Send, it could already lie past a quick reply.
  uint64_t mark = conn->ArrivalMark();
  ASSERT_TRUE(conn->Send(model::EncodeRequest(model::kMethodMicStateChange, model::ToJson(model::ChangeStateParams{true}))));
  auto answer = Await(threads_.io, conn->ReadAnswerWithMethodName("server:response:your_mic_state_changed", mark));
  ASSERT_TRUE(answer) << answer.error().Text();
  EXPECT_FALSE(Json::parse(*answer)["params"].contains("stale"));
  // A wait with the old mark still finds the stale one; it is taken only once.
  auto stale = Await(threads_.io, conn->ReadAnswerWithMethodName("server:response:your_mic_state_changed", 0));
  ASSERT_TRUE(stale);
  EXPECT_TRUE(Json::parse(*stale)["params"]["stale"]);
  // Both answers have been consumed by now, so even mark 0 finds nothing.
  EXPECT_EQ(Await(threads_.io, conn->ReadAnswerWithMethodName("server:response:your_mic_state_changed", 0)).error().Text(),
            "errTimeout");
  conn->Disconnect("test over");
}

TEST_F(WsConnTest, AWaitHasOneDeadlineWhileOtherMessagesKeepComing) {
  auto conn = Connected();
  std::atomic<bool> done{false};
  // Unrelated traffic for as long as the wait runs; with a deadline restarted per message
  // the wait would never end.
  std::thread traffic([&] {
    while (!done) {
      server_->PushEvent("server:mute_one", Json::object());
      std::this_thread::sleep_for(20ms);
    }
  });
  // Messages arrive about every 20 ms against a 300 ms limit, so several unrelated ones are seen
  // before the deadline.
  auto answer = Await(threads_.io, conn->ReadAnswerWithMethodName("server:sdp_answer", conn->ArrivalMark()));
  done = true;
  // The thread uses locals of this test by reference and has to end before they go out of scope.
  traffic.join();
  EXPECT_EQ(answer.error().Text(), "errTimeout");
  conn->Disconnect("test over");
}

TEST_F(WsConnTest, AMalformedEnvelopeEndsAWaitWithTheDecodersError) {
  auto conn = Connected();
  uint64_t mark = conn->ArrivalMark();
  // This is valid JSON with a method of the wrong type. Unlike a frame that is not JSON, it is not
  // dropped but ends the wait with an error.
  server_->Push(R"({"method":5})");
  auto answer = Await(threads_.io, conn->ReadAnswerWithMethodName("server:sdp_answer", mark));
  EXPECT_EQ(answer.error().Text(), "json: cannot unmarshal number into field \"method\" of type string");
  conn->Disconnect("test over");
}

TEST_F(WsConnTest, TheEndOfTheConnectionEndsAWaitAtOnce) {
  Timings slow = Fast();
  // With ten minutes to wait, a prompt result can come only from the closed connection and not
  // from the timeout.
  slow.answer_timeout = 600s;
  auto conn = Connected(slow);
  auto pending = asio::co_spawn(threads_.io, conn->ReadAnswerWithMethodName("server:sdp_answer", conn->ArrivalMark()),
                                asio::use_future);
  server_->DropConnections();
  auto answer = pending.get();
  EXPECT_EQ(answer.error().Text(), "connection closed");
  EXPECT_TRUE(conn->FinishCan().IsClosed());
  EXPECT_EQ(conn->Send("late").error().Text(), "connection closed");
  EXPECT_TRUE(LogHas("wsConn disconnect: "));
  EXPECT_TRUE(conn->Disconnect("after the peer"));  // after the peer closed: no failure
}

TEST_F(WsConnTest, DisconnectSendsANormalClosureOnce) {
  auto conn = Connected();
  ASSERT_TRUE(conn->Send(model::EncodeRequest(model::kMethodImHere)));
  ASSERT_TRUE(server_->WaitMethod("client:request:im_here_confirm"));
  EXPECT_TRUE(conn->Disconnect("close webrtc connector"));
  // A second call succeeds too but sends nothing more: the server sees a single close frame.
  EXPECT_TRUE(conn->Disconnect("again"));
  ASSERT_TRUE(server_->WaitFor([&] { return !server_->Closes().empty(); }));
  EXPECT_EQ(server_->Closes(), std::vector<std::string>{"1000 normal closure"});
  // Waits for the connection to finish before the log is searched.
  conn->FinishCan().BlockingWait();
  EXPECT_TRUE(LogHas("ws disconnected by: close webrtc connector"));
}

TEST_F(WsConnTest, SendQueueRefusesTheHundredAndFirst) {
  auto conn = Make(server_->Url());  // never connected: nothing drains the queue
  for (size_t i = 0; i < kSendQueueCapacity; ++i) ASSERT_TRUE(conn->Send("m"));
  EXPECT_EQ(conn->Send("m").error().Text(), "sendQueueOverload");
  // The queue is still full here, so the changed error shows that a closed connection is reported
  // ahead of an overfull queue.
  conn->Disconnect("test over");
  EXPECT_EQ(conn->Send("m").error().Text(), "connection closed");
}

class WsConnTlsTest : public WsConnTest {
 protected:
  void SetUp() override {
    server_ = SignallingServer::Start({.tls = true, .cert_file = pki_.server_cert, .key_file = pki_.server_key});
    // OpenSSL takes its default trust store from this variable, so it has to be set before a
    // connection loads the store.
    setenv("SSL_CERT_FILE", pki_.ca_cert.c_str(), 1);
  }
  void TearDown() override { unsetenv("SSL_CERT_FILE"); }
  // Initialised with the fixture object, which is before SetUp reads the certificate paths.
  fakes::TestPki pki_ = fakes::MakeTestPki();
};

TEST_F(WsConnTlsTest, VerifiesTheServerAgainstTheTrustedAuthorityAndTheHostName) {
  auto conn = Make(server_->Url());
  auto id = Await(threads_.io, conn->Connect("t"));
  ASSERT_TRUE(id) << id.error().Text();
  ASSERT_TRUE(conn->Send(model::EncodeRequest(model::kMethodImHere)));
  EXPECT_TRUE(server_->WaitMethod("client:request:im_here_confirm"));
  conn->Disconnect("test over");

  // The certificate names 127.0.0.1 only.
  auto wrong_name = Make("wss://localhost:" + std::to_string(server_->Port()) + "/");
  auto refused = Await(threads_.io, wrong_name->Connect("t"));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Text().find("tls: "), std::string::npos) << refused.error().Text();

  // Swaps in an authority that did not sign the server's certificate. The refusal also shows that
  // the trust store is read again for a new connection and not kept from the first one.
  setenv("SSL_CERT_FILE", pki_.other_ca_cert.c_str(), 1);
  auto untrusted = Make(server_->Url());
  auto failed = Await(threads_.io, untrusted->Connect("t"));
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().Text().find("certificate verify failed"), std::string::npos) << failed.error().Text();
}

// A CONNECT proxy for one tunnel at a time: records each request head, then relays bytes.
class ConnectProxy {
 public:
  // Port 0 lets the system pick a free port. The first accept is queued before the thread starts,
  // because run() would return at once with no work pending.
  ConnectProxy() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    Accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~ConnectProxy() {
    // stop() makes run() return even though an accept is still pending; without it the join would
    // never finish.
    io_.stop();
    thread_.join();
  }
  int Port() const { return acceptor_.local_endpoint().port(); }
  std::vector<std::string> Heads() {
    std::lock_guard lock(mu_);
    return heads_;
  }

 private:
  void Accept() {
    acceptor_.async_accept([this](boost::system::error_code ec, asio::ip::tcp::socket s) {
      if (ec) return;
      auto client = std::make_shared<asio::ip::tcp::socket>(std::move(s));
      auto head = std::make_shared<asio::streambuf>();
      asio::async_read_until(*client, *head, "\r\n\r\n", [this, client, head](boost::system::error_code ec, size_t n) {
        if (ec) return;
        // n counts up to and including the blank line, while the buffer may already hold bytes
        // beyond it, so just the head is copied.
        std::string text(asio::buffers_begin(head->data()), asio::buffers_begin(head->data()) + n);
        {
          std::lock_guard lock(mu_);
          heads_.push_back(text);
        }
        auto target = text.substr(8, text.find(' ', 8) - 8);  // "CONNECT host:port HTTP/1.1"
        auto upstream = std::make_shared<asio::ip::tcp::socket>(io_);
        // make_address takes numeric addresses and does no name lookup, so the tunnel target has
        // to be an IP address.
        asio::ip::tcp::endpoint ep(asio::ip::make_address(target.substr(0, target.rfind(':'))),
                                   std::stoi(target.substr(target.rfind(':') + 1)));
        upstream->async_connect(ep, [client, upstream](boost::system::error_code ec) {
          if (ec) return;
          auto ok = std::make_shared<std::string>("HTTP/1.1 200 Connection established\r\n\r\n");
          // Relaying starts once the 200 reply is written, so tunnel bytes cannot get ahead of it.
          // Capturing ok keeps the text alive until then.
          asio::async_write(*client, asio::buffer(*ok), [client, upstream, ok](boost::system::error_code, size_t) {
            Relay(client, upstream);
            Relay(upstream, client);
          });
        });
      });
      Accept();
    });
  }
  static void Relay(std::shared_ptr<asio::ip::tcp::socket> from, std::shared_ptr<asio::ip::tcp::socket> to) {
    // The handlers share the sockets and the buffer, which keeps them alive between steps. The
    // next read waits for the write to finish, so the buffer is not overwritten while it is being
    // sent.
    auto buf = std::make_shared<std::array<char, 4096>>();
    from->async_read_some(asio::buffer(*buf), [from, to, buf](boost::system::error_code ec, size_t n) {
      if (ec) {
        boost::system::error_code ignored;
        // Passes on the end of the stream in this direction; the opposite relay can still deliver
        // what remains.
        to->shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
        return;
      }
      asio::async_write(*to, asio::buffer(*buf, n), [from, to, buf](boost::system::error_code ec, size_t) {
        if (!ec) Relay(from, to);
      });
    });
  }

  // Declared first because the acceptor is built on it and has to be destroyed before it.
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> heads_;
};

TEST_F(WsConnTest, TheEnvironmentsProxyIsPassedWithConnectUnlessNoProxyNamesTheHost) {
  ConnectProxy proxy;
  setenv("http_proxy", ("http://user:pw@127.0.0.1:" + std::to_string(proxy.Port())).c_str(), 1);
  // Values inherited from the environment could bypass the proxy and make this part fail.
  unsetenv("no_proxy");
  unsetenv("NO_PROXY");
  auto conn = Make(server_->Url());
  auto id = Await(threads_.io, conn->Connect("t"));
  ASSERT_TRUE(id) << id.error().Text();
  ASSERT_TRUE(conn->Send(model::EncodeRequest(model::kMethodImHere)));
  EXPECT_TRUE(server_->WaitMethod("client:request:im_here_confirm"));
  conn->Disconnect("test over");
  auto heads = proxy.Heads();
  ASSERT_EQ(heads.size(), 1u);
  const std::string hostport = "127.0.0.1:" + std::to_string(server_->Port());
  EXPECT_TRUE(heads[0].starts_with("CONNECT " + hostport + " HTTP/1.1\r\n")) << heads[0];
  // The user and password of the proxy URL travel as a Basic authorization header.
  EXPECT_NE(heads[0].find("Proxy-Authorization: Basic dXNlcjpwdw=="), std::string::npos) << heads[0];

  // The second value shows that list entries are trimmed after the comma and, as the server is not
  // on port 99, that the port of an entry is ignored. The third bypasses the proxy for all hosts.
  for (std::string no_proxy : {"127.0.0.1", "example.org, 127.0.0.1:99", "*"}) {
    SCOPED_TRACE(no_proxy);
    setenv("no_proxy", no_proxy.c_str(), 1);
    auto direct = Make(server_->Url());
    ASSERT_TRUE(Await(threads_.io, direct->Connect("t")));
    direct->Disconnect("test over");
  }
  // Still the one tunnel from before, so the three later connections went direct.
  EXPECT_EQ(proxy.Heads().size(), 1u);
  unsetenv("http_proxy");
  unsetenv("no_proxy");
  EXPECT_EQ(ProxyFor("wss", "example.org"), std::nullopt);
  setenv("HTTPS_PROXY", "127.0.0.1:3128", 1);
  // A leading dot matches the domain itself and its subdomains. "badexample.org" ends in the same
  // letters but has no dot in front of them, so it is still proxied.
  setenv("NO_PROXY", ".example.org", 1);
  EXPECT_EQ(ProxyFor("wss", "example.org"), std::nullopt);
  EXPECT_EQ(ProxyFor("wss", "a.example.org"), std::nullopt);
  EXPECT_EQ(ProxyFor("wss", "badexample.org"), "http://127.0.0.1:3128");
  // HTTPS_PROXY applies to wss; a plain ws connection does not use it.
  EXPECT_EQ(ProxyFor("ws", "badexample.org"), std::nullopt);
  unsetenv("HTTPS_PROXY");
  unsetenv("NO_PROXY");
}

}  // namespace
}  // namespace webrtc::websocket
