// The class of a datagram read from its raw bytes, the 503 made of a shed request's own lines,
// and the backlog's order and shedding; then the read path of a real UDP socket under a burst
// larger than its backlog.

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "pkg/sipstack/sip/response.h"
#include "pkg/sipstack/transport/datagram_backlog.h"
#include "pkg/sipstack/transport/test_util.h"

namespace sipstack::transport {
namespace {

using testing::LayerUnderTest;
using testing::Peer;
using testing::ReceiveOrGiveUp;

// A request of `method` with `to` as its To value and `via` as its top Via.
std::string RequestText(std::string_view method, std::string_view to, std::string_view call_id = "c1",
                    std::string_view via = "SIP/2.0/UDP 10.0.0.5:5070;branch=z9hG4bK-1;rport") {
  return fmt::format(
      "{} sip:user@example.com SIP/2.0\r\nVia: {}\r\nFrom: <sip:a@example.com>;tag=f1\r\nTo: {}\r\n"
      "Call-ID: {}\r\nCSeq: 1 {}\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n",
      method, via, to, call_id, method);
}

TEST(DatagramClass, FromTheRawBytes) {
  using enum DatagramClass;
  struct Case {
    std::string name;
    std::string bytes;
    DatagramClass want;
  };
  const Case cases[] = {
      {"response", "SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP h;branch=z9hG4bK1\r\nTo: <sip:b@h>\r\n\r\n", kDialog},
      {"provisional response", "SIP/2.0 180 Ringing\r\n\r\n", kDialog},
      {"ACK", RequestText("ACK", "<sip:b@h>;tag=t1"), kDialog},
      {"CANCEL of a re-INVITE", RequestText("CANCEL", "<sip:b@h>;tag=t1"), kDialog},
      {"CANCEL of a new call: with its INVITE", RequestText("CANCEL", "<sip:b@h>"), kNewCall},
      {"ACK without a To tag", RequestText("ACK", "<sip:b@h>"), kNewCall},
      {"BYE in a dialog", RequestText("BYE", "<sip:b@h>;tag=t1"), kDialog},
      {"re-INVITE", RequestText("INVITE", "<sip:b@h>;tag=t1"), kDialog},
      {"INFO in a dialog", RequestText("INFO", "<sip:b@h>;tag=t1"), kDialog},
      {"tag after a display name", RequestText("INVITE", "\"Bob\" <sip:b@h>;tag=t1"), kDialog},
      {"tag of an address only decoding reads", RequestText("INVITE", "<tel:+15551234>;x=1;Tag=t1"), kDialog},
      {"tag on a folded line", RequestText("NOTIFY", "<sip:b@h>\r\n ;tag=t1"), kDialog},
      {"compact To", "REGISTER sip:h SIP/2.0\r\nv: SIP/2.0/UDP h;branch=z9hG4bK1\r\nt: <sip:b@h>;tag=x\r\n\r\n",
       kDialog},
      {"new INVITE", RequestText("INVITE", "<sip:b@h>"), kNewCall},
      {"OPTIONS", RequestText("OPTIONS", "<sip:b@h>"), kNewCall},
      {"BYE without a tag", RequestText("BYE", "<sip:b@h>"), kNewCall},
      {"a tag inside the URI is no To tag", RequestText("INVITE", "<sip:b@h;tag=u1>"), kNewCall},
      {"REGISTER", RequestText("REGISTER", "<sip:a@example.com>"), kOther},
      {"MESSAGE outside a dialog", RequestText("MESSAGE", "<sip:b@h>"), kOther},
      {"no To at all", "INVITE sip:b@h SIP/2.0\r\nCall-ID: x\r\n\r\n", kNewCall},
      {"keep-alive", "\r\n\r\n", kOther},
      {"noise", "hello there", kOther},
      {"empty", "", kOther},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ClassifyDatagram(c.bytes), c.want) << c.name;
  }
}

// The answer of a refused request, of every shape of top Via: read by the real parser as the
// request's answer, its top hop stamped as the stack stamps a request it reads (received,
// rport), sent where RFC 3261 18.2.2 and RFC 3581 say, and the same for every copy of the
// request.
TEST(DatagramClass, ShedAnswerIsTheRequestsOwnLines) {
  const std::string via2 = "SIP/2.0/UDP 10.0.0.9:5080;branch=z9hG4bK-proxy";
  // A request of a shape of its own, lines given whole after the start line.
  const auto request = [](std::string_view lines) {
    return fmt::format("REGISTER sip:h SIP/2.0\r\n{}From: <sip:a@h>;tag=f\r\nTo: <sip:a@h>\r\nCall-ID: r9\r\n"
                       "CSeq: 7 REGISTER\r\nContent-Length: 0\r\n\r\n",
                       lines);
  };
  struct Case {
    std::string name;
    std::string request;
    std::optional<sip::Port> port;  // nullopt: no answer
    bool tag_added = true;
  };
  const Case cases[] = {
      {"rport: the sender's port", RequestText("REGISTER", "<sip:a@example.com>", "r1"), 40000},
      {"no rport: the Via's port",
       RequestText("REGISTER", "<sip:a@example.com>", "r2", "SIP/2.0/UDP 10.0.0.5:5070;branch=z9hG4bK-2"), 5070},
      {"no port at all: 5060",
       RequestText("SUBSCRIBE", "<sip:a@example.com>", "r3", "SIP/2.0/UDP h.example;branch=z9hG4bK-3"), 5060},
      {"the sender's own address: nothing added",
       RequestText("OPTIONS", "<sip:b@h>", "r3b", "SIP/2.0/UDP 10.0.0.7:5090;branch=z9hG4bK-3b"), 5090},
      {"a To tag is kept, none added", RequestText("BYE", "<sip:b@h>;tag=t9", "r4"), 40000, false},
      {"two Vias, both copied",
       fmt::format("REGISTER sip:h SIP/2.0\r\nVia: SIP/2.0/UDP 10.0.0.5:5070;branch=z9hG4bK-5;rport\r\nVia: {}\r\n"
                   "From: <sip:a@h>;tag=f\r\nTo: <sip:a@h>\r\nCall-ID: r5\r\nCSeq: 7 REGISTER\r\n\r\n",
                   via2),
       40000},
      {"an IPv6 sent-by",
       RequestText("REGISTER", "<sip:a@h>", "r6", "SIP/2.0/UDP [2001:db8::5]:5070;branch=z9hG4bK-6"), 5070},
      {"an IPv6 sent-by with rport",
       RequestText("INVITE", "<sip:b@h>", "r6b", "SIP/2.0/UDP [2001:db8::5];branch=z9hG4bK-6b;rport"), 40000},
      {"two hops on one line", request(fmt::format("Via: SIP/2.0/UDP 10.0.0.5:5072;branch=z9hG4bK-7, {}\r\n", via2)),
       5072},
      {"the compact form", request("v: SIP/2.0/UDP 10.0.0.5:5073;branch=z9hG4bK-8;rport\r\n"), 40000},
      {"a folded line", request("Via: SIP/2.0/UDP 10.0.0.5:5074\r\n ;branch=z9hG4bK-9\r\n"), 5074},
      {"ACK is never answered", RequestText("ACK", "<sip:b@h>"), std::nullopt},
      {"a response is not answered", "SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP h;branch=z9hG4bK1\r\n\r\n", std::nullopt},
      {"no Call-ID", "REGISTER sip:h SIP/2.0\r\nVia: SIP/2.0/UDP h;branch=z9hG4bK1\r\nFrom: <sip:a@h>;tag=f\r\n"
                     "To: <sip:a@h>\r\nCSeq: 1 REGISTER\r\n\r\n", std::nullopt},
      {"a Via nothing reads", request("Via: SIP/2.0/UDP [::1;branch=z9hG4bK-10\r\n"), std::nullopt},
  };
  const asio::ip::udp::endpoint source(asio::ip::make_address("10.0.0.7"), 40000);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = MakeShedAnswer(c.request, source, std::chrono::seconds(7));
    ASSERT_EQ(answer.has_value(), c.port.has_value());
    if (!answer) continue;
    EXPECT_EQ(answer->port, *c.port);
    // The real parser reads it as the answer of the request, whose top hop the stack stamps.
    const auto request = testing::Parse(c.request);
    const auto response = sip::AsResponse(testing::Parse(answer->bytes));
    ASSERT_TRUE(response) << answer->bytes;
    EXPECT_EQ(response->StatusCode(), 503);
    EXPECT_EQ(response->GetHeaders("Via").size(), request->GetHeaders("Via").size());
    StampTopHop(*request->ViaHop(), "10.0.0.7", 40000);
    EXPECT_EQ(response->ViaHop()->String(), request->ViaHop()->String()) << answer->bytes;
    EXPECT_EQ(testing::CallId(response), testing::CallId(request));
    EXPECT_EQ(response->CSeq()->Value(), request->CSeq()->Value());
    EXPECT_EQ(response->From()->Value(), request->From()->Value());
    const auto to_tag = sip::ParamText(response->To()->params, "tag");
    const auto asked = sip::ParamText(request->To()->params, "tag");
    if (c.tag_added) {
      EXPECT_TRUE(asked.empty());
      EXPECT_EQ(to_tag.size(), 10u) << answer->bytes;
    } else {
      EXPECT_EQ(to_tag, asked);
    }
    ASSERT_EQ(response->GetHeaders("Retry-After").size(), 1u);
    EXPECT_EQ(response->GetHeaders("Retry-After")[0]->Value(), "7");
    // A copy of the request gets the same answer; another request another tag.
    EXPECT_EQ(MakeShedAnswer(c.request, source, std::chrono::seconds(7))->bytes, answer->bytes);
  }
  const auto one = MakeShedAnswer(RequestText("INVITE", "<sip:b@h>", "call-1"), source, std::chrono::seconds(7));
  const auto two = MakeShedAnswer(RequestText("INVITE", "<sip:b@h>", "call-2"), source, std::chrono::seconds(7));
  EXPECT_NE(sip::ParamText(sip::AsResponse(testing::Parse(one->bytes))->To()->params, "tag"),
            sip::ParamText(sip::AsResponse(testing::Parse(two->bytes))->To()->params, "tag"));
}

TEST(DatagramBacklog, HighestFirstAndTheLowestShed) {
  using enum DatagramClass;
  DatagramBacklog backlog(3, std::chrono::hours(1));
  const auto entry = [](std::string name, DatagramClass kind) {
    return DatagramBacklog::Entry{std::move(name), {}, kind, {}};
  };
  struct Step {
    std::string push;
    DatagramClass kind;
    std::string shed;  // empty: none
  };
  const Step steps[] = {
      {"r1", kOther, ""},    {"r2", kOther, ""},   {"r3", kOther, ""},
      {"r4", kOther, "r4"},  // full, and nothing below it
      {"i1", kNewCall, "r3"},  // the newest of the lowest class makes room
      {"b1", kDialog, "r2"},
      {"i2", kNewCall, "r1"},
      {"i3", kNewCall, "i3"},  // only its own class and higher wait
      {"b2", kDialog, "i2"},
      {"b3", kDialog, "i1"},
      {"b4", kDialog, "b4"},
  };
  for (const auto& s : steps) {
    auto shed = backlog.Push(entry(s.push, s.kind));
    EXPECT_EQ(shed ? shed->bytes : std::string(), s.shed) << s.push;
    EXPECT_LE(backlog.Size(), 3u);
  }
  std::vector<std::string> order;
  while (auto next = backlog.Pop()) order.push_back(next->bytes);
  EXPECT_EQ(order, (std::vector<std::string>{"b1", "b2", "b3"}));
  EXPECT_TRUE(backlog.Empty());

  ASSERT_FALSE(backlog.Push(entry("r1", kOther)));
  ASSERT_FALSE(backlog.Push(entry("i1", kNewCall)));
  ASSERT_FALSE(backlog.Push(entry("b1", kDialog)));
  order.clear();
  while (auto next = backlog.Pop()) order.push_back(next->bytes);
  EXPECT_EQ(order, (std::vector<std::string>{"b1", "i1", "r1"}));
}

// Below the highest class a datagram is shed as it comes once the oldest of its class has
// waited the longest wait; the highest class always waits.
TEST(DatagramBacklog, ShedOnArrivalWhenItsClassStandsTooLong) {
  using enum DatagramClass;
  using namespace std::chrono_literals;
  const DatagramBacklog::Clock::time_point t0{};
  DatagramBacklog backlog(16, 100ms);
  struct Step {
    std::string name;
    DatagramClass kind;
    std::chrono::milliseconds at;
    int pops = 0;  // entries taken before the push
    bool shed = false;
  };
  const Step steps[] = {
      {"r1", kOther, 0ms},
      {"r2", kOther, 50ms},
      {"r3", kOther, 100ms, 0, true},  // r1 has waited 100 ms
      {"i1", kNewCall, 100ms},         // its own class waits for nothing
      {"i2", kNewCall, 199ms},
      {"i3", kNewCall, 200ms, 0, true},
      {"b1", kDialog, 10s},  // the highest class is never shed for its wait
      {"b2", kDialog, 20s},
      {"r4", kOther, 140ms, 1, true},  // b1 goes first; r1 still waits
      {"r5", kOther, 140ms, 4, false},  // b2, i1, i2 and r1 have gone: r2 has waited 90 ms
  };
  for (const auto& s : steps) {
    for (int i = 0; i < s.pops; ++i) ASSERT_TRUE(backlog.Pop());
    auto shed = backlog.Push({s.name, {}, s.kind, t0 + s.at});
    EXPECT_EQ(shed.has_value(), s.shed) << s.name;
    if (shed) EXPECT_EQ(shed->bytes, s.name);
  }
  std::vector<std::string> left;
  while (auto next = backlog.Pop()) left.push_back(next->bytes);
  EXPECT_EQ(left, (std::vector<std::string>{"r2", "r5"}));
}

// A burst larger than the backlog, sent while the socket's reader waits for the layer to take
// a message: responses and in-dialog requests come up first, then the new call, then the
// registrations the backlog kept; the others are answered 503 at once, each counted.
TEST(DatagramBacklog, ReadFirstWhenTheBacklogIsFull) {
  constexpr std::size_t kBound = 8;
  constexpr int kRegisters = 20;
  std::atomic<int> counted{0};
  LayerUnderTest t(nullptr, nullptr, asio::ip::make_address("127.0.0.1"), log::Level::kInfo, {},
                   {.backlog = kBound, .max_wait = std::chrono::hours(1), .retry_after = std::chrono::seconds(5),
                    .on_shed = [&counted](std::string_view reason) {
                      EXPECT_EQ(reason, "read backlog");
                      ++counted;
                    },
                    .refuse_call = {}});
  auto port = t.layer->Listen("udp", "127.0.0.1:0");
  ASSERT_TRUE(port.has_value()) << port.error().Text();
  const asio::ip::udp::endpoint server(asio::ip::make_address("127.0.0.1"), *port);
  Peer peer;
  const auto via = [&](int n) {
    return fmt::format("SIP/2.0/UDP 127.0.0.1:{};branch=z9hG4bK-{};rport", peer.Port(), n);
  };

  // The first message is read and waits for the layer's reader, which the test is.
  peer.SendTo(RequestText("OPTIONS", "<sip:b@h>", "first", via(0)), server);
  ASSERT_TRUE(t.log->WaitFor("received SIP message"));
  for (int i = 1; i <= kRegisters; ++i) {
    peer.SendTo(RequestText("REGISTER", "<sip:a@example.com>", fmt::format("reg{}", i), via(i)), server);
  }
  peer.SendTo(RequestText("INVITE", "<sip:b@h>", "call", via(100)), server);
  peer.SendTo(RequestText("BYE", "<sip:b@h>;tag=t1", "live", via(101)), server);
  peer.SendTo(fmt::format("SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP 127.0.0.1:{};branch=z9hG4bK-out\r\n"
                          "From: <sip:s@h>;tag=s1\r\nTo: <sip:p@h>;tag=p1\r\nCall-ID: answer\r\nCSeq: 1 OPTIONS\r\n"
                          "Content-Length: 0\r\n\r\n",
                          *port),
              server);

  std::vector<std::string> order;
  for (std::size_t i = 0; i < 1 + 3 + kBound - 3; ++i) {
    auto message = ReceiveOrGiveUp(t.threads.io, t.layer->Messages());
    ASSERT_TRUE(message.has_value()) << "message " << i;
    order.push_back(testing::CallId(*message));
  }
  EXPECT_EQ(order,
            (std::vector<std::string>{"first", "live", "answer", "call", "reg1", "reg2", "reg3", "reg4", "reg5"}));
  // The registrations past the bound, and the three that made room for the others.
  std::vector<std::string> refused;
  for (int i = 0; i < kRegisters - 5; ++i) {
    auto [bytes, from] = peer.Receive();
    ASSERT_FALSE(bytes.empty()) << "503 " << i;
    EXPECT_EQ(from, server);
    const auto response = sip::AsResponse(testing::Parse(bytes));
    ASSERT_TRUE(response);
    EXPECT_EQ(response->StatusCode(), 503);
    EXPECT_EQ(response->GetHeaders("Retry-After")[0]->Value(), "5");
    refused.push_back(testing::CallId(response));
  }
  std::vector<std::string> want;
  for (int i = 6; i <= kRegisters; ++i) want.push_back(fmt::format("reg{}", i));
  std::sort(refused.begin(), refused.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(refused, want);
  EXPECT_EQ(counted.load(), kRegisters - 5);
}

// While the owner's admission refuses new calls, an INVITE without a To tag is answered 503
// with Retry-After where it is read, each copy with the same bytes, and counted under the
// admission's reason; it never comes up. Every other request comes up, unasked: a re-INVITE,
// BYE, CANCEL and ACK of a call, OPTIONS; and a new INVITE once the admission takes calls again.
TEST(DatagramBacklog, NewCallsTheAdmissionRefusesAreAnsweredWhereRead) {
  std::atomic<bool> refusing{true};
  std::atomic<int> asked{0};
  std::mutex mu;
  std::vector<std::string> counted;  // under mu
  LayerUnderTest t(nullptr, nullptr, asio::ip::make_address("127.0.0.1"), log::Level::kInfo, {},
                   {.retry_after = std::chrono::seconds(5),
                    .on_shed =
                        [&](std::string_view reason) {
                          std::lock_guard lock(mu);
                          counted.emplace_back(reason);
                        },
                    .refuse_call = [&](const sip::Message& invite) -> std::string_view {
                      ++asked;
                      EXPECT_EQ(invite.CSeq()->method_name, "INVITE");
                      return refusing ? "calls in set-up" : "";
                    }});
  auto port = t.layer->Listen("udp", "127.0.0.1:0");
  ASSERT_TRUE(port.has_value()) << port.error().Text();
  const asio::ip::udp::endpoint server(asio::ip::make_address("127.0.0.1"), *port);
  Peer peer;
  const std::string via = fmt::format("SIP/2.0/UDP 127.0.0.1:{};branch=z9hG4bK-new;rport", peer.Port());

  const std::string invite = RequestText("INVITE", "<sip:b@h>", "new", via);
  peer.SendTo(invite, server);
  const auto [busy, from] = peer.Receive();
  EXPECT_EQ(from, server);
  const auto response = sip::AsResponse(testing::Parse(busy));
  ASSERT_TRUE(response) << busy;
  EXPECT_EQ(response->StatusCode(), 503);
  EXPECT_EQ(response->GetHeaders("Retry-After")[0]->Value(), "5");
  EXPECT_EQ(testing::CallId(response), "new");
  EXPECT_EQ(sip::ParamText(response->ViaHop()->params, "rport"), std::to_string(peer.Port()));
  peer.SendTo(invite, server);
  EXPECT_EQ(peer.Receive().first, busy) << "a copy gets the same answer";

  const std::string passing[] = {
      RequestText("INVITE", "<sip:b@h>;tag=t1", "re-invite", via),
      RequestText("BYE", "<sip:b@h>;tag=t1", "bye", via),
      RequestText("CANCEL", "<sip:b@h>", "cancel", via),
      RequestText("ACK", "<sip:b@h>;tag=t1", "ack", via),
      RequestText("OPTIONS", "<sip:b@h>", "options", via),
  };
  for (const auto& request : passing) peer.SendTo(request, server);
  std::vector<std::string> up;
  for (const auto& message : ReceiveMessages(t, std::size(passing))) up.push_back(testing::CallId(message));
  std::sort(up.begin(), up.end());  // by class first: the backlog may hold some at once
  EXPECT_EQ(up, (std::vector<std::string>{"ack", "bye", "cancel", "options", "re-invite"}));
  EXPECT_EQ(asked.load(), 2);

  refusing = false;
  peer.SendTo(RequestText("INVITE", "<sip:b@h>", "taken", via), server);
  const auto taken = ReceiveMessages(t, 1);
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(testing::CallId(taken[0]), "taken");
  std::lock_guard lock(mu);
  EXPECT_EQ(counted, (std::vector<std::string>{"calls in set-up", "calls in set-up"}));
}

}  // namespace
}  // namespace sipstack::transport
