// The calls manager on a loopback port: call keys, the live-call table, the answers it gives
// out of calls, the stop (503 to new calls, the bounded wait for live ones), a listener that
// cannot open, and the lines of TCP peers that close or fail. A plain UDP socket plays the SIP
// peer.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "internal/metrics/metrics.h"
#include "internal/middlewares/test_log.h"
#include "internal/services/database/localstorage/test_storage.h"
#include "internal/sipcall/call_key.h"
#include "internal/sipcall/calls_manager.h"
#include "pkg/common/async/signal.h"
#include "pkg/sipstack/sip/parser/message_parser.h"
#include "pkg/sipstack/sip/request.h"
#include "test/callctl/call_rig.h"
#include "test/callctl/recording_call.h"
#include "test/tools/process/process.h"

namespace sipcall {
namespace {

namespace sip = sipstack::sip;
using namespace std::chrono_literals;

// Gives null both when the text does not parse and when it parses to something other than a
// request, since the cast then fails. Callers have to check for null before they dereference.
sip::RequestPtr Parse(const std::string& text) {
  sipstack::sip::parser::PacketParser parser;
  auto message = parser.ParseMessage(text);
  if (!message) return nullptr;
  return std::dynamic_pointer_cast<sip::Request>(*message);
}

// `to_params` is pasted straight after the closing bracket of the To URI, so it brings its own
// semicolon: ";tag=xyz" makes an in-dialog request, "" one outside a dialog. `method` fills both
// the request line and CSeq, which have to agree. `port` goes into Via and Contact; a test that
// expects an answer passes the port of its own socket, while the default does for text that is
// only parsed.
std::string Request(std::string_view method, std::string_view call_id, std::string_view to_params,
                    std::string_view branch = "z9hG4bK-1", int port = 9) {
  return fmt::format(
      "{0} sip:sipserver@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:{4};branch={3}\r\n"
      "From: <sip:peer@127.0.0.1>;tag=peer1\r\nTo: <sip:sipserver@127.0.0.1>{2}\r\nCall-ID: {1}\r\n"
      "CSeq: 1 {0}\r\nContact: <sip:peer@127.0.0.1:{4}>\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n",
      method, call_id, to_params, branch, port);
}

TEST(CallKeyTest, FromInDialogRequest) {
  struct Case {
    std::string call_id, to_params, key;  // an empty key: the error
  };
  // The key is the Call-ID up to its first "@", an underscore, then the To tag: "a@b@c" with tag
  // "t" gives "a_t". An empty part before the "@" is accepted and gives "_xyz", but a tag that is
  // absent, empty or without a value is an error.
  const std::vector<Case> cases = {
      {"abc@host", ";tag=xyz", "abc_xyz"},
      {"abc", ";tag=xyz", "abc_xyz"},
      {"@host", ";tag=xyz", "_xyz"},
      {"a@b@c", ";tag=t", "a_t"},
      {"abc@host", "", ""},
      {"abc@host", ";tag=", ""},
      {"abc@host", ";tag", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call_id + c.to_params);
    auto request = Parse(Request("BYE", c.call_id, c.to_params));
    ASSERT_NE(request, nullptr);
    auto key = getCallKeyByRequest(*request);
    if (c.key.empty()) {
      ASSERT_FALSE(key);
      EXPECT_EQ(key.error().Text(), "ErrGetCallKeyByReq");
    } else {
      ASSERT_TRUE(key) << key.error().Text();
      EXPECT_EQ(*key, c.key);
    }
  }
  // A null session has to come back as an error value, with a text that differs between the two
  // functions.
  EXPECT_EQ(getCallKeyBySession(nullptr).error().Text(), "ErrGetCallKeyBySession");
  EXPECT_EQ(getCallId(nullptr).error().Text(), "bad CallID in session request");
}

// A live call that closes when the test lets it.
class FakeCall : public callctl::RecordingCall {
 public:
  using RecordingCall::RecordingCall;
  // A handshake with the test: `closing` is closed by OnClose once it has been entered, `release`
  // by the test to let OnClose return. Until `release` is closed the coroutine stays suspended and
  // the call counts as still closing.
  common::async::Signal closing, release;
  std::string reason_;

 protected:
  // `reason_` is written before `closing` is closed, so a test thread that has come back from
  // waiting on `closing` can read it. Swapping the two lines would make that read a race.
  asio::awaitable<void> OnClose(const std::string& reason) override {
    reason_ = reason;
    closing.Close();
    co_await release.Wait();
  }
};

// A SIP peer on a UDP socket of 127.0.0.1.
class Peer : public callctl::SipPeer {
 public:
  // The next final response (provisional ones are skipped); empty after the guard.
  std::string Final(int guard_ms = 20000) {
    // The guard starts afresh for each message, so a run of provisional responses can make the
    // whole wait longer than `guard_ms`. An empty text means the time ran out and is handed on as
    // it is.
    for (;;) {
      std::string text = Next(std::chrono::milliseconds(guard_ms));
      if (text.empty() || !text.starts_with("SIP/2.0 1")) return text;
    }
  }
};

using callctl::HeaderValue;
using callctl::StatusLine;

class CallsManagerTest : public database::localstorage::StorageTest {
 protected:
  // The threads run the io_context before there is anything to do on it; `work_`, set up before
  // this body, keeps `run()` from returning early. Two threads serve it, so coroutines advance
  // while the test's own thread blocks in Stop or on a future.
  CallsManagerTest() {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    port_ = testproc::FreeSipPort();
    auto cfg = std::make_shared<config::Config>();
    cfg->SIP.HostRemoteAddr = "127.0.0.1";
    cfg->SIP.ClientHost = "127.0.0.1";
    cfg->SIP.SipPort = port_;
    cfg->SIP.UserName = "sipserver";
    cfg_ = cfg;
    db_ = Start();
    auto manager = NewSipCallsManager(io_.get_executor(), cfg_, *db_, captured_.log,
                                      fmt::format("sip:sipserver@127.0.0.1:{}", port_),
                                      fmt::format("127.0.0.1:{}", port_), "sipserver", 10s, nullptr, nullptr, tenants_,
                                      organizations_, payloads_);
    manager_ = *manager;
  }
  // The order matters. Stop makes Start end, and its future is waited for while the io threads
  // still run it. Only then are the manager and the work guard let go, so that `run()` can return
  // and the threads be joined; destroying a joinable thread would terminate the process.
  // `started_` is not valid when the test never started the manager or has already taken the
  // result with `get()`. Tests that stopped the manager themselves get a second Stop here.
  ~CallsManagerTest() override {
    manager_->Stop(0ms);
    if (started_.valid()) started_.wait();
    manager_.reset();
    work_.reset();
    for (auto& t : threads_) t.join();
  }

  // Starts the manager; gives false when Start ended at once (a listener failed).
  bool StartManager() {
    started_ = asio::co_spawn(io_, manager_->Start(nullptr), asio::use_future);
    // Start is serving once OPTIONS is answered (sent again as a SIP client would, until then).
    Peer probe;
    // A datagram sent before the listener is open is lost, hence the repeats: 200 attempts of
    // 100ms each, about 20 seconds in all. Running out of attempts gives false too, so false alone
    // does not prove that Start has ended.
    for (int attempt = 0; attempt < 200; ++attempt) {
      if (started_.wait_for(0s) == std::future_status::ready) return false;
      probe.Send(port_, Request("OPTIONS", "probe", "", "z9hG4bK-probe", probe.port));
      if (!probe.Final(100).empty()) return true;
    }
    return false;
  }

  // Declared first and so destroyed last, after the members that refer to it.
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::vector<std::thread> threads_;
  middlewares::testing::CapturedLog captured_;
  int port_ = 0;
  std::shared_ptr<const config::Config> cfg_;
  std::unique_ptr<database::localstorage::Service> db_;
  config::Tenants tenants_;
  config::Organizations organizations_;
  config::Payloads payloads_;
  std::shared_ptr<CallsManager> manager_;
  // The outcome of Start, valid from StartManager until a test calls `get()` on it.
  std::future<common::Result<void>> started_;
};

TEST_F(CallsManagerTest, AnswersOutOfCalls) {
  ASSERT_TRUE(StartManager());
  Peer peer;
  struct Case {
    std::string method, to_params, status;
  };
  // The position of a case counts: its number, from 1, becomes part of its Call-ID, and the log
  // check after the loop names one of them.
  const std::vector<Case> cases = {
      {"OPTIONS", "", "SIP/2.0 200 OK"},
      // "sipserver" is no room number.
      {"INVITE", "", "SIP/2.0 404 Not Found"},
      {"BYE", ";tag=nocall", "SIP/2.0 481 Call/Transaction Does Not Exist"},
      {"BYE", "", "SIP/2.0 481 Call/Transaction Does Not Exist"},
      {"INFO", ";tag=nocall", "SIP/2.0 481 Call/Transaction Does Not Exist"},
      {"UPDATE", ";tag=nocall", "SIP/2.0 405 Method Not Allowed"},
      // The registrar keeps the Contact's user.
      {"REGISTER", "", "SIP/2.0 200 OK"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + c.to_params);
    // A new branch and Call-ID for each case keep the server from taking a request for a
    // retransmission of the one before and repeating the old answer.
    const std::string branch = "z9hG4bK-case" + std::to_string(++n);
    peer.Send(port_, Request(c.method, "call" + std::to_string(n) + "@peer", c.to_params, branch, peer.port));
    const std::string response = peer.Final();
    EXPECT_EQ(StatusLine(response), c.status) << response;
    EXPECT_EQ(HeaderValue(response, "User-Agent"), "sipserver");
    if (c.method == "OPTIONS") {
      EXPECT_EQ(HeaderValue(response, "Allow"), "INVITE, ACK, BYE, CANCEL, INFO, OPTIONS, REGISTER");
      EXPECT_EQ(HeaderValue(response, "Supported"), "replaces, outbound");
    }
  }
  // INFO is the fifth case, so its Call-ID is "call5@peer"; with the tag "nocall" the key becomes
  // "call5_nocall". A case inserted before it changes this number.
  EXPECT_TRUE(captured_.lines->Contains("infoHandler: no sip call call5_nocall"));
  EXPECT_TRUE(captured_.lines->Contains(fmt::format("Listen => sip:sipserver@127.0.0.1:{}", port_)));
}

// Works on the table alone, without starting the manager. The gauge is reached through a global
// function and may not begin at zero, so its values are compared with the one read at the start.
TEST_F(CallsManagerTest, LiveCallTable) {
  auto& online = metrics::SipCallsOnline();
  const double before = online.Get();
  auto a = std::make_shared<FakeCall>(manager_, "a_1", "eid-a", "event-1");
  auto b = std::make_shared<FakeCall>(manager_, "b_2", "eid-b", "event-1");
  manager_->AddCall("a_1", a);
  manager_->AddCall("b_2", b);
  EXPECT_EQ(online.Get(), before + 2);
  EXPECT_EQ(manager_->GetCall("a_1"), a);
  EXPECT_EQ(manager_->GetCall("c_3"), nullptr);
  // Both calls share "event-1", so the first id has to pick the call; the next line shows that a
  // matching first id is not enough when the event differs.
  EXPECT_EQ(manager_->GetCallByIDs("eid-b", "event-1"), b);
  EXPECT_EQ(manager_->GetCallByIDs("eid-b", "event-2"), nullptr);
  // Deleting a key that is not in the table must leave the gauge alone, or it would drift below
  // the real number of calls.
  manager_->DeleteCall("c_3");
  EXPECT_EQ(online.Get(), before + 2);
  manager_->DeleteCall("a_1");
  manager_->DeleteCall("b_2");
  EXPECT_EQ(online.Get(), before);

  database::datatypes::Call record;
  record.ID = "a_1";
  record.Status = "ACTIVE";
  // The live call "a_1" has already been deleted, so this also shows that records are kept apart
  // from the live-call table.
  manager_->StoreCallRecord("a_1", record);
  EXPECT_EQ(manager_->CallRecord("a_1")->Status, "ACTIVE");
  manager_->RemoveCallRecord("a_1");
  EXPECT_FALSE(manager_->CallRecord("a_1"));
}

TEST_F(CallsManagerTest, StopRefusesNewCallsAndClosesLiveOnes) {
  ASSERT_TRUE(StartManager());
  auto call = std::make_shared<FakeCall>(manager_, "live_1", "eid", "event");
  manager_->AddCall("live_1", call);
  // Stop blocks until the live call has closed, so it gets a thread of its own. The bound of an
  // hour makes sure that the release below ends the wait, not the timeout.
  std::thread stopper([this] { manager_->Stop(3600s); });
  // Once the call is being closed, Stop is known to be under way; an INVITE sent earlier could
  // still be handled as usual.
  call->closing.BlockingWait();
  EXPECT_EQ(call->reason_, "service stopped");
  Peer peer;
  // The same INVITE gets 404 from a manager that is not stopping, so the 503 shows that the
  // refusal comes before the look at the number called.
  peer.Send(port_, Request("INVITE", "late@peer", "", "z9hG4bK-late", peer.port));
  EXPECT_EQ(StatusLine(peer.Final()), "SIP/2.0 503 Service Unavailable");
  // Has to come before the join, which would otherwise last until Stop's bound of an hour.
  call->release.Close();
  stopper.join();
  EXPECT_EQ(manager_->GetCall("live_1"), nullptr);
  // Taking the result here also leaves `started_` invalid, so the fixture's destructor does not
  // wait on it again.
  EXPECT_TRUE(started_.get()) << "Start ends with Stop";
  const std::string log = captured_.lines->Text();
  EXPECT_LT(log.find("start wait for sipCalls stop"), log.find("end wait for sipCalls stop; shutdown SipUA"));
  EXPECT_EQ(log.find("calls open"), std::string::npos) << log;
  EXPECT_FALSE(manager_->SipStack()->Running());
}

TEST_F(CallsManagerTest, StopWaitsABoundedTimeAndNamesTheCallsLeft) {
  ASSERT_TRUE(StartManager());
  auto stuck = std::make_shared<FakeCall>(manager_, "stuck_1", "eid", "event");
  manager_->AddCall("stuck_1", stuck);
  // Nothing releases the call during this time, so only the 50ms bound can end the wait; the log
  // line then gives the count and the key of the call left open.
  manager_->Stop(50ms);
  const std::string log = captured_.lines->Text();
  EXPECT_NE(log.find("sipCalls stop wait ended after 50ms with 1 calls open: stuck_1"), std::string::npos) << log;
  EXPECT_NE(log.find("end wait for sipCalls stop; shutdown SipUA"), std::string::npos);
  EXPECT_FALSE(manager_->SipStack()->Running());
  // Comes after the checks, so that the call stays stuck throughout Stop; it lets the suspended
  // OnClose run to its end.
  stuck->release.Close();
}

TEST_F(CallsManagerTest, ListenerThatCannotOpenEndsStart) {
  // The UDP port is taken by another socket of the test.
  testproc::BoundSocket holder(SOCK_DGRAM);
  // A copy of the fixture's config with only the port changed, for a second manager. The fixture's
  // own manager is never started in this test.
  auto cfg = std::make_shared<config::Config>(*cfg_);
  cfg->SIP.SipPort = holder.port;
  auto manager = *NewSipCallsManager(io_.get_executor(), cfg, *db_, captured_.log, "sip:sipserver@127.0.0.1",
                                     fmt::format("127.0.0.1:{}", holder.port), "sipserver", 10s, nullptr, nullptr,
                                     tenants_, organizations_, payloads_);
  // Blocks the test thread until Start returns, which it has to do by itself here, as nobody calls
  // Stop before.
  auto started = asio::co_spawn(io_, manager->Start(nullptr), asio::use_future).get();
  ASSERT_FALSE(started);
  EXPECT_TRUE(captured_.lines->Contains(started.error().Text()));
  EXPECT_EQ(manager->SipUA(), nullptr);
  manager->Stop(0ms);  // finds nothing to stop
}

// A TCP connection to `port` that closes in order at once, or, once an OPTIONS of its own was
// answered (so the server reads it), with a reset.
void ConnectAndClose(int port, bool reset, int n) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  if (reset) {
    const std::string options = fmt::format(
        "OPTIONS sip:sipserver@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/TCP 127.0.0.1:9;branch=z9hG4bK-tcp-{0}\r\n"
        "From: <sip:peer@127.0.0.1>;tag=tcp{0}\r\nTo: <sip:sipserver@127.0.0.1>\r\nCall-ID: tcp-{0}\r\n"
        "CSeq: 1 OPTIONS\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n",
        n);
    ASSERT_EQ(send(fd, options.data(), options.size(), 0), static_cast<ssize_t>(options.size()));
    // Waits at most 20 seconds, so a silent server fails the test instead of hanging it. The
    // answer arrives on this same connection, whatever port the Via names.
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 20000), 1) << "no answer to the OPTIONS";
    char answer[4096];
    ASSERT_GT(recv(fd, answer, sizeof answer, 0), 0);
    // Lingering switched on with a time of zero makes `close` drop the connection with a RST;
    // without it the peer would see an orderly end of stream.
    const linger abort{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  }
  close(fd);
}

// Peers that close their TCP connections in order write debug lines only; failed connections
// are warned of a line a second at most, with the count held back, each at debug.
TEST(ConnectionLinesTest, OrderlyClosesAreQuietAndErrorsLimited) {
  // The clock given to the rig, moved only by the test, so the first burst of resets falls within
  // a single instant however long it really takes. The lambda holds a reference to it, so it has
  // to be declared before the rig and outlive it.
  std::atomic<std::chrono::milliseconds> now{1000s};
  callctl::RigOptions options;
  options.timings.Now = [&now] { return now.load(); };
  callctl::CallRig rig(options);
  constexpr int kCloses = 60;
  for (int i = 0; i < kCloses; ++i) ConnectAndClose(rig.SipPort(), false, i);
  // The server notices the closes in its own time, so the test waits for the full count before it
  // checks that no error lines were written.
  ASSERT_TRUE(rig.Log().WaitForCount("SipStack connection closed by the peer: ", kCloses)) << rig.Log().Text();
  EXPECT_EQ(rig.Log().Count("SipStack connection error"), 0) << rig.Log().Text();
  std::istringstream lines(rig.Log().Text());
  for (std::string line; std::getline(lines, line);)
    EXPECT_FALSE(line.find("\"level\":\"[WARN]\"") != std::string::npos && line.find("EOF") != std::string::npos) << line;

  constexpr int kResets = 20;
  for (int i = 0; i < kResets; ++i) ConnectAndClose(rig.SipPort(), true, i);
  // Two different texts are counted: "error: " is written for each of the 20 resets, "error
  // detected err: " is the limited warning. With the clock standing still, one warning gets out
  // and 19 are held back.
  ASSERT_TRUE(rig.Log().WaitForCount("SipStack connection error: ", kResets)) << rig.Log().Text();
  EXPECT_EQ(rig.Log().Count("SipStack connection error detected err: "), 1) << rig.Log().Text();
  // One second on, the limit lets the next warning through. The 21st reset brings it, and it
  // carries the 19 held back before; the number depends on `kResets` being 20.
  now = now.load() + 1s;
  ConnectAndClose(rig.SipPort(), true, kResets);
  ASSERT_TRUE(rig.Log().WaitForCount("SipStack connection error: ", kResets + 1));
  ASSERT_TRUE(rig.Log().WaitForCount("SipStack connection error detected err: ", 2));
  EXPECT_EQ(rig.Log().Count("\"suppressed\":19"), 1) << rig.Log().Text();
}

}  // namespace
}  // namespace sipcall
