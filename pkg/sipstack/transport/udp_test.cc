// The UDP path over real sockets on the loopback: what the connection handler stamps on a
// received message, which socket a reply leaves from, and what noise does to the socket.

#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>

#include "pkg/sipstack/sip/factories.h"
#include "pkg/sipstack/sip/request.h"
#include "pkg/sipstack/sip/response.h"
#include "pkg/sipstack/transport/test_util.h"

namespace sipstack::transport {
namespace {

using testing::LayerUnderTest;
using testing::Peer;
using testing::ReceiveOrGiveUp;

std::string Options(std::string_view via, std::string_view call_id = "stamp-1") {
  return fmt::format(
      "OPTIONS sip:probe@127.0.0.1 SIP/2.0\r\n"
      "Via: SIP/2.0/UDP {}\r\n"
      "From: <sip:peer@example.com>;tag=1\r\n"
      "To: <sip:probe@127.0.0.1>\r\n"
      "Call-ID: {}\r\n"
      "CSeq: 1 OPTIONS\r\n"
      "Max-Forwards: 70\r\n"
      "Content-Length: 0\r\n\r\n",
      via, call_id);
}

asio::ip::udp::endpoint Listening(LayerUnderTest& t, const std::string& host) {
  auto port = t.layer->Listen("udp", sip::JoinHostPort(host, 0));
  EXPECT_TRUE(port.has_value()) << port.error().Text();
  return {asio::ip::make_address(host), *port};
}

TEST(TransportUdp, ViaStampingOfReceivedRequests) {
  LayerUnderTest t(nullptr, nullptr, asio::ip::make_address("127.0.0.1"), log::Level::kInfo);
  const auto v4 = Listening(t, "127.0.0.1");
  const auto v6 = Listening(t, "::1");
  Peer peer4("127.0.0.1");
  Peer peer6("::1");
  struct Case {
    std::string name;
    const Peer& peer;
    std::string via;
    std::string stamped_via;  // %d: the peer's port
    std::string source;       // %d: the peer's port
  };
  const Case cases[] = {
      {"empty rport", peer4, "10.0.0.5:5060;branch=z9hG4bK1;rport",
       "SIP/2.0/UDP 10.0.0.5:5060;branch=z9hG4bK1;rport={port};received=127.0.0.1", "127.0.0.1:{port}"},
      {"no rport: the Via's port", peer4, "10.0.0.5:5062;branch=z9hG4bK2",
       "SIP/2.0/UDP 10.0.0.5:5062;branch=z9hG4bK2;received=127.0.0.1", "127.0.0.1:5062"},
      {"no Via port: the default port", peer4, "10.0.0.5;branch=z9hG4bK3",
       "SIP/2.0/UDP 10.0.0.5;branch=z9hG4bK3;received=127.0.0.1", "127.0.0.1:5060"},
      {"same host as the packet", peer4, "127.0.0.1:5064;branch=z9hG4bK4", "SIP/2.0/UDP 127.0.0.1:5064;branch=z9hG4bK4",
       "127.0.0.1:5064"},
      {"IPv6 peer with rport", peer6, "[2001:db8::5]:5060;branch=z9hG4bK5;rport",
       "SIP/2.0/UDP [2001:db8::5]:5060;branch=z9hG4bK5;rport={port};received=::1", "[::1]:{port}"},
      {"IPv6 peer without rport", peer6, "[2001:db8::5]:5066;branch=z9hG4bK6",
       "SIP/2.0/UDP [2001:db8::5]:5066;branch=z9hG4bK6;received=::1", "[::1]:5066"},
      {"IPv6 peer that names itself", peer6, "[::1]:5068;branch=z9hG4bK7", "SIP/2.0/UDP [::1]:5068;branch=z9hG4bK7",
       "[::1]:5068"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool six = &c.peer == &peer6;
    c.peer.SendTo(Options(c.via), six ? v6 : v4);
    auto message = ReceiveOrGiveUp(t.threads.io, t.layer->Messages());
    ASSERT_TRUE(message.has_value());
    const sip::Port peer_port = c.peer.Port();
    const auto port = fmt::arg("port", peer_port);
    EXPECT_EQ((*message)->ViaHop()->String(), fmt::format(fmt::runtime(c.stamped_via), port));
    EXPECT_EQ((*message)->Source(), fmt::format(fmt::runtime(c.source), port));
    EXPECT_EQ((*message)->Transport(), "UDP");
    EXPECT_EQ((*message)->Destination(), AddrString(six ? v6 : v4));
    const auto fields = (*message)->Fields();
    ASSERT_NE(fields.Find("connection_key"), nullptr);
    EXPECT_EQ(log::FieldValueString(*fields.Find("connection_key")),
              fmt::format("udp:0.0.0.0:{}", (six ? v6 : v4).port()));
    EXPECT_NE(fields.Find("received_at"), nullptr);
  }
}

TEST(TransportUdp, ResponsePassesUnchangedAndAnswersLeaveTheListeningPort) {
  LayerUnderTest t(nullptr, nullptr, asio::ip::make_address("127.0.0.1"), log::Level::kInfo);
  const auto local = Listening(t, "127.0.0.1");
  Peer peer;
  const std::string response =
      "SIP/2.0 200 OK\r\n"
      "Via: SIP/2.0/UDP 10.0.0.5:5060;branch=z9hG4bK9;rport\r\n"
      "From: <sip:peer@example.com>;tag=1\r\nTo: <sip:probe@127.0.0.1>;tag=2\r\n"
      "Call-ID: resp-1\r\nCSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n";
  peer.SendTo(response, local);
  auto message = ReceiveOrGiveUp(t.threads.io, t.layer->Messages());
  ASSERT_TRUE(message.has_value());
  EXPECT_EQ((*message)->String(), response);
  EXPECT_EQ((*message)->Source(), fmt::format("127.0.0.1:{}", peer.Port()));
  EXPECT_EQ((*message)->Transport(), "UDP");

  // A request's answer goes back through the socket it came in on, to the stamped source.
  peer.SendTo(Options("10.0.0.5:5060;branch=z9hG4bKa;rport", "answer-1"), local);
  auto request = ReceiveOrGiveUp(t.threads.io, t.layer->Messages());
  ASSERT_TRUE(request.has_value());
  auto ok = sip::NewResponseFromRequest("", *sip::AsRequest(*request), 200, "OK", "");
  ASSERT_TRUE(t.layer->Send(ok).has_value());
  auto [text, from] = peer.Receive();
  EXPECT_TRUE(text.starts_with("SIP/2.0 200 OK\r\n")) << text;
  EXPECT_EQ(from, local);
}

// A completed transaction sends its answer again from the bytes it kept: they leave unchanged,
// from the listening socket of the answer's source; stream networks are refused.
TEST(TransportUdp, ResendSendsTheKeptBytesFromTheSourcePort) {
  LayerUnderTest t;
  const auto first = Listening(t, "127.0.0.1");
  const auto second = Listening(t, "127.0.0.1");
  Peer peer;
  const std::string bytes =
      "SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP 10.0.0.5:5060;branch=z9hG4bKc;rport\r\n"
      "From: <sip:peer@example.com>;tag=1\r\nTo: <sip:probe@127.0.0.1>;tag=2\r\n"
      "Call-ID: again-1\r\nCSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n";
  const std::string to = fmt::format("127.0.0.1:{}", peer.Port());
  for (const auto& local : {first, second, first}) {
    SCOPED_TRACE(local.port());
    ASSERT_TRUE(t.layer->Resend({bytes, "UDP", AddrString(local), to}).has_value());
    auto [text, from] = peer.Receive();
    EXPECT_EQ(text, bytes);
    EXPECT_EQ(from, local);
  }
  struct Refusal {
    std::string name;
    sip::SentMessage sent;
  };
  const Refusal refusals[] = {
      {"stream network", {bytes, "TCP", AddrString(first), to}},
      {"no socket on the source port", {bytes, "UDP", "127.0.0.1:1", to}},
      {"bad destination", {bytes, "UDP", AddrString(first), "not an address"}},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.name);
    EXPECT_FALSE(t.layer->Resend(r.sent).has_value());
  }
}

TEST(TransportUdp, NoiseIsDroppedAndTheSocketKeepsServing) {
  LayerUnderTest t;
  const auto local = Listening(t, "127.0.0.1");
  Peer peer;
  struct Case {
    std::string name;
    std::string datagram;
    std::string line;  // the log line that tells it was dropped
  };
  const Case cases[] = {
      {"zero bytes only", std::string(16, '\0'), "skip empty data"},
      {"garbage", "\x01\x02 hello there\r\n\r\n", "ignore error"},
      {"largest datagram", std::string(65507, 'x'), "ignore error"},
      {"request without Via",
       "OPTIONS sip:probe@127.0.0.1 SIP/2.0\r\nFrom: <sip:a@b>;tag=1\r\nTo: <sip:c@d>\r\nCall-ID: novia\r\n"
       "CSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n",
       "ignore message without 'Via' header"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int before = t.log->Count(c.line);
    peer.SendTo(c.datagram, local);
    EXPECT_TRUE(t.log->WaitFor(c.line, before + 1)) << t.log->Dump();
  }
  peer.SendTo(Options("10.0.0.5:5060;branch=z9hG4bKb;rport", "after-noise"), local);
  auto message = ReceiveOrGiveUp(t.threads.io, t.layer->Messages());
  ASSERT_TRUE(message.has_value());
  EXPECT_EQ((*message)->CallID()->Value(), "after-noise");
}

// A message handed up runs up the stages above on the thread that read it, so a socket that
// always has a datagram waiting could keep an event loop of one thread to itself: the read
// lets the loop's other work run between datagrams. Here a timer falls due while a backlog of
// datagrams is being read, and runs long before the backlog is through.
TEST(TransportUdp, ABacklogOfDatagramsLeavesTheLoopToOtherWork) {
  common::async::testing::Threads threads(1);
  auto layer = Layer::New(threads.io.get_executor(), asio::ip::make_address("127.0.0.1"), nullptr, {},
                          log::Logger(std::make_shared<testing::CapturedLog>(), "test", {}, log::Level::kWarning),
                          nullptr);
  auto port = layer->Listen("udp", "127.0.0.1:0");
  ASSERT_TRUE(port.has_value()) << port.error().Text();
  const asio::ip::udp::endpoint to(asio::ip::make_address("127.0.0.1"), *port);
  // Few enough to fit the smallest receive buffer a socket gets without privileges.
  constexpr int kBacklog = 150;
  std::atomic<int> taken{0};
  std::atomic<int> taken_when_fired{-1};
  asio::steady_timer timer(threads.io);
  // The layer's reader on the same loop, so every hand-over finds it waiting. At the first
  // message it arms a timer that is due at once.
  common::async::Spawn(threads.io, [&, messages = layer->Messages()]() -> asio::awaitable<void> {
    while (co_await messages.Receive()) {
      if (taken.fetch_add(1, std::memory_order_relaxed) > 0) continue;
      timer.expires_at(std::chrono::steady_clock::now());
      timer.async_wait([&](const boost::system::error_code&) { taken_when_fired = taken.load(); });
    }
  });
  // The backlog comes in while the loop's one thread is held.
  std::promise<void> release;
  asio::post(threads.io, [held = release.get_future()]() mutable { held.wait(); });
  Peer peer;
  const std::string datagram = Options("10.0.0.5:5060;branch=z9hG4bKqueued", "queued");
  for (int i = 0; i < kBacklog; ++i) peer.SendTo(datagram, to);
  release.set_value();
  for (int i = 0; i < 5000 && (taken.load() < kBacklog || taken_when_fired.load() < 0); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(taken.load(), kBacklog);
  EXPECT_GE(taken_when_fired.load(), 1);
  EXPECT_LT(taken_when_fired.load(), kBacklog / 2) << "the timer waited for the backlog";
  layer->Cancel();
  layer->Done().BlockingWait();
}

}  // namespace
}  // namespace sipstack::transport
