/*
 * Exercises a SIP stack over loopback: which headers it adds to outgoing messages, how it reports
 * its listeners, what it answers before a handler runs, and how it stops. Helpers build requests
 * through the library or as raw text, and pick single values out of a message. Tests that exchange
 * traffic listen on port 0, so the system picks a free port, and then pass the real ports into the
 * messages they write. Handlers run on the stack's own threads, so what they share with a test
 * body is an atomic or a promise. A fixture owns both threads and stack and stops the stack at the
 * end.
 */
#include "pkg/sipua/stack/sip_stack.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include <fmt/format.h>

#include "pkg/common/async/spawn.h"
#include "pkg/common/async/test_util.h"
#include "pkg/common/async/timer.h"
#include "pkg/sipstack/sip/factories.h"
#include "pkg/sipstack/sip/parser/header_parser.h"
#include "pkg/sipstack/transaction/layer.h"
#include "pkg/sipstack/transport/layer.h"
#include "pkg/sipstack/transport/test_util.h"

namespace sipua::stack {
namespace {

using namespace std::chrono_literals;
using sipstack::transport::testing::Peer;

// The target serves as both Request-URI and To, and To carries no tag, as in a request outside a
// dialog. Parse and build results are dereferenced unchecked, so callers must pass a well-formed
// URI.
sip::RequestPtr Request(const std::string& method, const std::string& to = "sip:peer@127.0.0.1:5999") {
  sip::Address from{std::nullopt, *sip::parser::ParseUri("sip:me@127.0.0.1"), sip::Params{{"tag", "t1"}}};
  sip::Address peer{std::nullopt, *sip::parser::ParseUri(to), std::nullopt};
  return *sip::RequestBuilder().SetMethod(method).SetRecipient(peer.uri).SetFrom(from).SetTo(peer).Build();
}

std::string Value(const sip::Message& m, std::string_view name) {
  auto headers = m.GetHeaders(name);
  if (headers.empty()) return "<none>";
  std::string out;
  for (const auto& h : headers) out += (out.empty() ? "" : "|") + h->Value();
  return out;
}

// Calls AddAutomaticHeaders directly on messages, so no stack, socket or thread is involved.
TEST(SipStackAutomaticHeaders, AllowAndSupportedOnlyWhereTheyBelongUserAgentAndLength) {
  const std::vector<std::string> allow = {"INVITE", "ACK", "BYE", "CANCEL", "INFO", "OPTIONS", "REGISTER"};
  const std::vector<std::string> ext = {"replaces"};
  // configured_ua is an input to the call; allow, supported and user_agent are the values expected
  // afterwards, in the form Value() returns.
  struct Case {
    std::string name;
    sip::MessagePtr message;
    std::string configured_ua;
    std::string allow, supported, user_agent;
  };
  auto response = [](const std::string& method, sip::StatusCode code) -> sip::MessagePtr {
    return sip::NewResponseFromRequest("", *Request(method), code, "X", "");
  };
  auto with = [](sip::MessagePtr m, sip::HeaderPtr h) {
    m->AppendHeader(std::move(h));
    return m;
  };
  // Takes away whatever the builder may have set, so that the values checked later come from
  // AddAutomaticHeaders or from a header the case added itself.
  auto bare = [](sip::MessagePtr m) {
    m->RemoveHeader("User-Agent");
    m->RemoveHeader("Content-Length");
    return m;
  };
  // The expected header text: the entries of the allow list above in the same order, joined by a
  // comma and a space. The two must be changed together.
  const std::string all = "INVITE, ACK, BYE, CANCEL, INFO, OPTIONS, REGISTER";
  // For responses both the method and the status count: 486 to an INVITE carries Allow and
  // Supported while 180 does not, and 200 does for OPTIONS but not for BYE. A message's own Allow
  // or Supported wins over the lists, whereas a configured User-Agent replaces the one present.
  std::vector<Case> cases = {
      {"INVITE", bare(Request("INVITE")), "ua/1", all, "replaces", "ua/1"},
      {"REGISTER", bare(Request("REGISTER")), "ua/1", all, "replaces", "ua/1"},
      {"NOTIFY", bare(Request("NOTIFY")), "ua/1", all, "replaces", "ua/1"},
      {"BYE", bare(Request("BYE")), "ua/1", "<none>", "<none>", "ua/1"},
      {"200 OPTIONS", bare(response("OPTIONS", 200)), "ua/1", all, "replaces", "ua/1"},
      {"180 INVITE", bare(response("INVITE", 180)), "ua/1", "<none>", "<none>", "ua/1"},
      {"486 INVITE", bare(response("INVITE", 486)), "ua/1", all, "replaces", "ua/1"},
      {"200 BYE", bare(response("BYE", 200)), "ua/1", "<none>", "<none>", "ua/1"},
      {"405 MESSAGE", bare(response("MESSAGE", 405)), "ua/1", "<none>", "<none>", "ua/1"},
      {"own Allow kept", with(bare(Request("INVITE")), std::make_shared<sip::AllowHeader>(std::vector<std::string>{"INVITE"})),
       "ua/1", "INVITE", "replaces", "ua/1"},
      {"own Supported kept",
       with(bare(Request("INVITE")), std::make_shared<sip::SupportedHeader>(std::vector<std::string>{"100rel"})), "ua/1",
       all, "100rel", "ua/1"},
      {"configured replaces", with(bare(Request("BYE")), std::make_shared<sip::UserAgentHeader>("other")), "ua/1",
       "<none>", "<none>", "ua/1"},
      {"none configured keeps", with(bare(Request("BYE")), std::make_shared<sip::UserAgentHeader>("other")), "",
       "<none>", "<none>", "other"},
      {"none configured, none present", bare(Request("BYE")), "", "<none>", "<none>", std::string(kDefaultUserAgent)},
  };
  for (auto& c : cases) {
    // Five bytes of body, hence the Content-Length of "5" expected in every case.
    c.message->SetBody("hello", false);
    AddAutomaticHeaders(*c.message, allow, ext, c.configured_ua);
    EXPECT_EQ(Value(*c.message, "Allow"), c.allow) << c.name;
    EXPECT_EQ(Value(*c.message, "Supported"), c.supported) << c.name;
    EXPECT_EQ(Value(*c.message, "User-Agent"), c.user_agent) << c.name;
    EXPECT_EQ(Value(*c.message, "Content-Length"), "5") << c.name;
  }
}

// Members are destroyed in reverse order, so the stack pointer is released before the threads its
// executor belongs to. Keep threads declared first; the constructor also needs it to exist when it
// creates the stack.
struct StackUnderTest {
  explicit StackUnderTest(SipStackConfig config = {}) : threads(3) {
    // Only an empty Host is filled in, so a test can still choose its own; LogLevel is overwritten
    // whatever the caller passed.
    if (config.Host.empty()) config.Host = "127.0.0.1";
    config.LogLevel = 2;
    stack = *SipStack::New(threads.io.get_executor(), std::move(config));
  }
  ~StackUnderTest() {
    // Tests that shut the stack down themselves arrive here with it already stopped.
    if (stack->Running()) stack->Shutdown();
  }
  common::async::testing::Threads threads;
  std::shared_ptr<SipStack> stack;
};

// Sends two requests to a plain UDP peer and inspects the text that arrives: the first has no Via,
// the second brings its own.
TEST(SipStackSend, RequestWithoutViaLeavesWithOneAfterItsRoutesAndABranchAlreadyThereIsKept) {
  StackUnderTest t;
  ASSERT_TRUE(t.stack->Listen("udp", "127.0.0.1:0").has_value());
  Peer peer;
  auto request = Request("OPTIONS", fmt::format("sip:peer@127.0.0.1:{}", peer.Port()));
  // The route names the peer's own port, the same one as in the request's target, so the request
  // reaches the peer whichever of the two decides the next hop.
  request->PrependHeader(std::make_shared<sip::RouteHeader>(
      std::vector<sip::Uri>{*sip::parser::ParseUri(fmt::format("sip:127.0.0.1:{};lr", peer.Port()))}));
  ASSERT_TRUE(t.stack->Send(request).has_value());
  auto [text, from] = peer.Receive();
  const auto route = text.find("\r\nRoute:");
  const auto via = text.find("\r\nVia:");
  ASSERT_NE(via, std::string::npos) << text;
  // This also fails when Route is missing, because npos is larger than any position found for Via.
  EXPECT_LT(route, via) << text;
  // The search starts at the Via header, so a match in an earlier header can not satisfy it.
  // z9hG4bK is the prefix RFC 3261 requires of a branch.
  EXPECT_NE(text.find(";branch=z9hG4bK.", via), std::string::npos) << text;

  auto again = Request("OPTIONS", fmt::format("sip:peer@127.0.0.1:{}", peer.Port()));
  sip::ViaHop hop;
  hop.transport = "UDP";
  hop.host = "127.0.0.1";
  // The hop starts without parameters, so emplace creates the list before the branch is added.
  hop.params.emplace().Add("branch", "z9hG4bK.keep-me");
  again->PrependHeader(std::make_shared<sip::ViaHeader>(std::vector<sip::ViaHop>{hop}));
  ASSERT_TRUE(t.stack->Send(again).has_value());
  EXPECT_NE(peer.Receive().first.find("branch=z9hG4bK.keep-me"), std::string::npos);
}

// Both listeners are open at once on ports the system chose, so their ports differ and the check
// can tell which one is reported. The second is opened as "UDP" and looked up as "udp", so the
// case of the network name must not matter.
TEST(SipStackNetworkInfo, FirstListenerOfANetworkHoldsElseTheDefaultPort) {
  StackUnderTest t;
  auto first = t.stack->Listen("udp", "127.0.0.1:0");
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(t.stack->Listen("UDP", "127.0.0.1:0").has_value());
  EXPECT_EQ(t.stack->GetNetworkInfo("udp").Port, *first);
  EXPECT_EQ(t.stack->GetNetworkInfo("udp").Host, "127.0.0.1");
  // Nothing listens on these networks, so the defaults come back: 5061 for tls and 5060 for tcp.
  EXPECT_EQ(t.stack->GetNetworkInfo("tls").Port, 5061);
  EXPECT_EQ(t.stack->GetNetworkInfo("tcp").Port, 5060);
}

TEST(SipStackNetworkInfo, WebSocketListenersAreToldAndSecureOnesNeedACertificate) {
  StackUnderTest t;
  auto ws = t.stack->Listen("ws", "127.0.0.1:0");
  ASSERT_TRUE(ws.has_value()) << ws.error().Text();
  EXPECT_EQ(t.stack->GetNetworkInfo("ws").Port, *ws);
  // The ws listener must not count for wss, which still reports its default port.
  EXPECT_EQ(t.stack->GetNetworkInfo("wss").Port, 443);
  // With no TLS options given, the call has to return an error that says what is needed, not open
  // a listener.
  auto wss = t.stack->ListenTLS("wss", "127.0.0.1:0", nullptr);
  ASSERT_FALSE(wss.has_value());
  EXPECT_NE(wss.error().Text().find("TLS listen needs certificate and key files"), std::string::npos)
      << wss.error().Text();
}

TEST(SipStackShutdown, StoppedStackSendsNothing) {
  StackUnderTest t;
  t.stack->Shutdown();
  t.stack->Shutdown();  // a second one does nothing
  const std::string stopped = "can not send through stopped server";
  auto request = Request("OPTIONS");
  // Each way of sending has to return the same error text once the stack is stopped.
  EXPECT_EQ(t.stack->Send(request).error().Text(), stopped);
  EXPECT_EQ(t.stack->Request(request).error().Text(), stopped);
  auto response = sip::NewResponseFromRequest("", *request, 200, "OK", "");
  EXPECT_EQ(t.stack->Respond(response).error().Text(), stopped);
  // RespondOnRequest puts the status and reason in front of the underlying error, so its text is
  // longer than that of the direct calls.
  EXPECT_EQ(t.stack->RespondOnRequest(*request, 200, "OK", "", {}).error().Text(),
            "respond '200 OK' failed: " + stopped);
}

// The handler finishes only some time after the transaction layer is done, while a separate
// coroutine notes the state of that layer at the moment the transport layer is done. Together they
// show the order of the two stops and whether Shutdown waits.
TEST(SipStackShutdown, TransactionsStopBeforeTransportAndARunningHandlerIsWaitedFor) {
  StackUnderTest t;
  auto port = t.stack->Listen("udp", "127.0.0.1:0");
  ASSERT_TRUE(port.has_value());
  // A promise can be fulfilled only once, so the test sends exactly one OPTIONS.
  std::promise<void> entered;
  std::atomic<bool> finished{false};
  auto tx_done = t.stack->TransactionLayer()->Done();
  t.stack->OnRequest("OPTIONS", [&](sip::RequestPtr, ServerTxPtr) -> asio::awaitable<void> {
    entered.set_value();
    // Still busy when the layers have stopped.
    co_await tx_done.Wait();
    // The extra delay leaves time for a Shutdown that does not wait to return while finished is
    // still false; without it the check could pass by luck.
    co_await common::async::SleepFor(50ms);
    finished = true;
  });
  std::atomic<bool> tx_first{false};
  std::promise<void> transport_done;
  // Started before Shutdown so that it is already there when the layers stop. It refers to locals
  // of the test, which is why the test waits for transport_done before it ends.
  common::async::Spawn(t.threads.io, [&, tp_done = t.stack->TransportLayer()->Done()]() -> asio::awaitable<void> {
    co_await tp_done.Wait();
    tx_first = tx_done.IsClosed();
    transport_done.set_value();
  });
  Peer peer;
  // {0} is the stack's port and {1} the peer's.
  const std::string options = fmt::format(
      "OPTIONS sip:x@127.0.0.1:{0} SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:{1};branch=z9hG4bK.sd1\r\n"
      "From: <sip:p@127.0.0.1>;tag=1\r\nTo: <sip:x@127.0.0.1>\r\nCall-ID: sd1\r\nCSeq: 1 OPTIONS\r\n"
      "Max-Forwards: 70\r\nContent-Length: 0\r\n\r\n",
      *port, peer.Port());
  peer.SendTo(options, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), *port));
  // Shutdown may begin only when the handler is known to be running, otherwise there might be
  // nothing for it to wait for.
  ASSERT_EQ(entered.get_future().wait_for(10s), std::future_status::ready);
  t.stack->Shutdown();
  // Read directly after Shutdown returns, with no wait of its own, since a wait here would hide an
  // early return.
  EXPECT_TRUE(finished) << "Shutdown returned while a handler still ran";
  ASSERT_EQ(transport_done.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(tx_first) << "the transport layer stopped before the transaction layer";
}

// One request as a peer writes it: the case's changes over a well-formed one.
struct RequestCase {
  std::string name;
  std::string method = "OPTIONS";
  std::string version = "SIP/2.0";
  std::string cseq_method;  // empty: the method
  // Compared exactly with the names in RequestText, so case matters. Content-Length is written
  // apart from them and can not be dropped.
  std::string drop;         // a header left out
  // Inserted as it stands, so each line must bring its own line end.
  std::string extra;        // header lines added
  // The answer's status line; empty: none comes (dropped).
  std::string answer;
  std::string unsupported;  // the Unsupported header's value the answer carries
  bool handled = false;     // the OPTIONS handler ran
};

// The id goes into the branch, the From tag and the Call-ID, so each id makes a separate
// transaction and can be recognised in the answer. For example, "check-1" gives branch
// z9hG4bK.check-1 and tag pcheck-1.
std::string RequestText(const RequestCase& c, std::string_view transport, std::string_view sent_by, sip::Port to,
                        const std::string& id) {
  std::string text = fmt::format("{} sip:stack@127.0.0.1:{} {}\r\n", c.method, to, c.version);
  const std::pair<std::string, std::string> headers[] = {
      {"Via", fmt::format("SIP/2.0/{} {};branch=z9hG4bK.{}", transport, sent_by, id)},
      {"From", fmt::format("<sip:peer@127.0.0.1>;tag=p{}", id)},
      {"To", "<sip:stack@127.0.0.1>"},
      {"Call-ID", id},
      {"CSeq", fmt::format("1 {}", c.cseq_method.empty() ? c.method : c.cseq_method)},
      {"Max-Forwards", "70"},
  };
  for (const auto& [name, value] : headers) {
    if (name != c.drop) text += name + ": " + value + "\r\n";
  }
  // The zero length marks where the message ends on a TCP stream, so the next request can follow
  // directly on the same connection.
  return text + c.extra + "Content-Length: 0\r\n\r\n";
}

// Returns a whole line without its line end, or "" when there is none; an empty start asks for the
// first line. Searching for the line end plus the name keeps a match at the start of a line. In
// "SIP/2.0 200 OK\r\nTo: a\r\n", "To:" is found at 14, the line starts at 16, and "To: a" is
// returned.
std::string Line(const std::string& message, std::string_view start) {
  const auto at = start.empty() ? 0 : message.find(std::string("\r\n") + std::string(start));
  if (at == std::string::npos) return "";
  const auto from = start.empty() ? 0 : at + 2;
  return message.substr(from, message.find("\r\n", from) - from);
}

TEST(SipStackRequestChecks, EachRefusedRequestIsAnsweredByTheStackBeforeAnyHandlerAndEveryAnswerHasAToTag) {
  // Cases without an answer are those the stack must drop silently. In the Require case with two
  // headers, "foo, replaces" and "bar, foo" become "foo, bar": the supported tag is left out and
  // the repeated one is listed once.
  const std::vector<RequestCase> cases = {
      {.name = "well formed", .answer = "SIP/2.0 200 OK", .handled = true},
      {.name = "no handler", .method = "MESSAGE", .answer = "SIP/2.0 405 Method Not Allowed"},
      {.name = "other version", .version = "SIP/3.0", .answer = "SIP/2.0 505 Version Not Supported"},
      {.name = "CSeq of another method", .cseq_method = "ACK", .answer = "SIP/2.0 400 Bad Request"},
      {.name = "CSeq method in another case", .cseq_method = "options", .answer = "SIP/2.0 400 Bad Request"},
      {.name = "no To", .drop = "To", .answer = "SIP/2.0 400 Bad Request"},
      {.name = "no From", .drop = "From", .answer = "SIP/2.0 400 Bad Request"},
      {.name = "no Call-ID", .drop = "Call-ID", .answer = "SIP/2.0 400 Bad Request"},
      {.name = "no CSeq", .drop = "CSeq", .answer = "SIP/2.0 400 Bad Request"},
      {.name = "Contact that does not parse",
       .extra = "Contact: <sip:peer@127.0.0.1\r\n",
       .answer = "SIP/2.0 400 Bad Request"},
      {.name = "no Via", .drop = "Via"},
      {.name = "Via that does not parse", .drop = "Via", .extra = "Via: SIP/2.0/UDP\r\n"},
      {.name = "required tag we support", .extra = "Require: timer\r\n", .answer = "SIP/2.0 200 OK", .handled = true},
      {.name = "required tags we lack",
       .extra = "Require: foo, replaces\r\nRequire: bar, foo\r\n",
       .answer = "SIP/2.0 420 Bad Extension",
       .unsupported = "foo, bar"},
      // RFC 3261 8.2.2.3: not for a CANCEL, which matches nothing here.
      {.name = "CANCEL requiring what we lack",
       .method = "CANCEL",
       .extra = "Require: foo\r\n",
       .answer = "SIP/2.0 481 Transaction Does Not Exist"},
      {.name = "ACK requiring what we lack", .method = "ACK", .extra = "Require: foo\r\n"},
  };
  SipStackConfig config;
  // These make "Require: timer" acceptable and keep replaces out of the Unsupported list.
  config.Extensions = {"replaces", "timer"};
  StackUnderTest t(std::move(config));
  std::atomic<int> handled{0};
  t.stack->OnRequest("OPTIONS", [&](sip::RequestPtr request, ServerTxPtr tx) -> asio::awaitable<void> {
    // Counted before the answer is sent, so the count is already up to date when the test has read
    // that answer.
    ++handled;
    (void)tx->Respond(sip::NewResponseFromRequest("", *request, 200, "OK", ""));
    co_return;
  });
  auto udp = t.stack->Listen("udp", "127.0.0.1:0");
  auto tcp = t.stack->Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(udp && tcp);
  Peer peer;
  // One connection serves all the TCP cases, so a refused or dropped request must leave it open
  // for the next.
  sipstack::transport::testing::TcpPeer stream(*tcp);
  ASSERT_TRUE(stream.Connected());
  // All defaults, so it is a well-formed OPTIONS that reaches the handler and gets a 200.
  const RequestCase marker{.name = "marker"};
  int n = 0;
  for (const std::string transport : {"UDP", "TCP"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(transport + ": " + c.name);
      const int before = handled;
      // The counter runs on across both transports: the 16 cases use check-1 to check-16 over UDP
      // and check-17 to check-32 over TCP, so no transaction is mistaken for an earlier one.
      const std::string id = fmt::format("check-{}", ++n);
      // A dropped request is followed by one that is answered: the first answer is the latter's.
      const std::string marker_id = id + "-marker";
      std::string answer;
      if (transport == "UDP") {
        const auto to = asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), *udp);
        const std::string sent_by = fmt::format("127.0.0.1:{}", peer.Port());
        peer.SendTo(RequestText(c, transport, sent_by, *udp, id), to);
        if (c.answer.empty()) peer.SendTo(RequestText(marker, transport, sent_by, *udp, marker_id), to);
        answer = peer.Receive().first;
      } else {
        ASSERT_TRUE(stream.Send(RequestText(c, transport, stream.LocalAddr(), *tcp, id)));
        if (c.answer.empty())
          ASSERT_TRUE(stream.Send(RequestText(marker, transport, stream.LocalAddr(), *tcp, marker_id)));
        // Reads up to the blank line that closes the headers, which is all the checks below need.
        answer = stream.ReadUntil("\r\n\r\n");
      }
      if (c.answer.empty()) {
        // If the stack had answered the case itself, its own Call-ID would appear here and not the
        // marker's.
        EXPECT_EQ(Line(answer, "Call-ID:"), "Call-ID: " + marker_id) << answer;
        EXPECT_EQ(handled, before + 1) << "only the marker";
        continue;
      }
      EXPECT_EQ(Line(answer, ""), c.answer) << answer;
      EXPECT_EQ(handled, before + (c.handled ? 1 : 0));
      // The request without To is left out, as it gives the answer no To to copy and tag.
      if (c.drop != "To") EXPECT_NE(Line(answer, "To:").find(";tag="), std::string::npos) << answer;
      if (!c.unsupported.empty()) EXPECT_EQ(Line(answer, "Unsupported:"), "Unsupported: " + c.unsupported) << answer;
    }
  }
}

}  // namespace
}  // namespace sipua::stack
