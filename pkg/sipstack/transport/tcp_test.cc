// SIP over TCP through the layer, against plain sockets of the test on the loopback: framing
// of a byte stream, answers on the accepted connection, dials shared by overlapping sends,
// what goes up when a stream ends or breaks, and the bounds that keep a bad peer from
// holding anything: write queue and deadline, idle expiry, the whitelist and the connection
// cap at accept.

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/resource.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "pkg/ipfilter/ip_filter.h"
#include "pkg/sipstack/sip/factories.h"
#include "pkg/sipstack/sip/parser/message_parser.h"
#include "pkg/sipstack/sip/request.h"
#include "pkg/sipstack/sip/response.h"
#include "pkg/sipstack/transport/errors.h"
#include "pkg/sipstack/transport/test_util.h"

namespace sipstack::transport {
namespace {

using testing::LayerUnderTest;
using testing::Parse;
using testing::AnswerOk;
using testing::CallId;
using testing::ReceiveMessages;
using testing::ReceiveOrGiveUp;
using testing::StreamOptions;
using testing::TcpPeer;
using testing::TcpServer;

// Long enough for anything that would come to come; only used to show that nothing does.
constexpr auto kQuiet = std::chrono::milliseconds(300);

sip::Port ListenTcp(LayerUnderTest& t) {
  auto port = t.layer->Listen("tcp", "127.0.0.1:0");
  EXPECT_TRUE(port.has_value()) << port.error().Text();
  return port.value_or(0);
}

// A layer logging at info with the stream settings given, listening on TCP.
struct TcpListening {
  explicit TcpListening(const StreamSettings& settings)
      : t(nullptr, nullptr, asio::ip::make_address("127.0.0.1"), log::Level::kInfo, settings), port(ListenTcp(t)) {}
  LayerUnderTest t;
  const sip::Port port;
};

TEST(TransportTcp, StreamIsFramedStampedAndAnsweredOnTheAcceptedConnection) {
  LayerUnderTest t(nullptr, nullptr, asio::ip::make_address("127.0.0.1"), log::Level::kInfo);
  const sip::Port port = ListenTcp(t);
  TcpPeer peer(port);
  ASSERT_TRUE(peer.Connected());
  // The first message cut in three, the second behind its tail in the same write.
  const std::string first = StreamOptions("framed-1");
  const std::string second = StreamOptions("framed-2", "sip:probe@127.0.0.1", "v=0\r\n");
  ASSERT_TRUE(peer.Send(first.substr(0, 20)));
  ASSERT_TRUE(peer.Send(first.substr(20, 100)));
  ASSERT_TRUE(peer.Send(first.substr(120) + second));
  const auto got = ReceiveMessages(t, 2);
  ASSERT_EQ(got.size(), 2u) << t.log->Dump();
  EXPECT_EQ(CallId(got[0]), "framed-1");
  EXPECT_EQ(CallId(got[1]), "framed-2");
  EXPECT_EQ(got[1]->Body(), "v=0\r\n");
  const std::string source = peer.LocalAddr();
  const sip::Port peer_port = static_cast<sip::Port>(std::stoi(source.substr(source.rfind(':') + 1)));
  EXPECT_EQ(got[0]->Transport(), "TCP");
  EXPECT_EQ(got[0]->Source(), source);
  EXPECT_EQ(got[0]->Destination(), fmt::format("127.0.0.1:{}", port));
  EXPECT_EQ(got[0]->ViaHop()->String(),
            fmt::format("SIP/2.0/TCP 10.0.0.5:5060;branch=z9hG4bK-framed-1;rport={};received=127.0.0.1", peer_port));
  EXPECT_EQ(log::FieldValueString(*got[0]->Fields().Find("connection_key")), "tcp:" + source);

  // The answer goes back on the connection the request came in on: the peer listens nowhere.
  const std::string answer = AnswerOk(t, got[1], peer);
  EXPECT_TRUE(answer.starts_with("SIP/2.0 200 OK\r\n")) << answer;
  EXPECT_NE(answer.find("Call-ID: framed-2\r\n"), std::string::npos);
}

TEST(TransportTcp, OverlappingSendsToANewAddressShareOneDial) {
  LayerUnderTest t(nullptr, nullptr, asio::ip::make_address("127.0.0.1"), log::Level::kInfo);
  TcpServer server;
  const std::string uri = fmt::format("sip:peer@127.0.0.1:{};transport=tcp", server.Port());
  constexpr int kSenders = 8;
  std::vector<std::thread> senders;
  for (int i = 0; i < kSenders; ++i) {
    senders.emplace_back([&, i] {
      auto request = Parse(StreamOptions(fmt::format("overlap-{}", i), uri));
      auto sent = t.layer->Send(request);
      EXPECT_TRUE(sent.has_value()) << sent.error().Text();
    });
  }
  for (auto& s : senders) s.join();
  auto accepted = server.Accept();
  ASSERT_NE(accepted, nullptr);
  const std::string got = accepted->ReadUntil("OPTIONS sip:peer@", kSenders);
  for (int i = 0; i < kSenders; ++i) EXPECT_NE(got.find(fmt::format("Call-ID: overlap-{}\r\n", i)), std::string::npos);
  EXPECT_FALSE(server.Pending()) << "one connection for every send";

  // What the server answers on that connection comes up as a TCP response.
  ASSERT_TRUE(accepted->Send(
      "SIP/2.0 200 OK\r\nVia: SIP/2.0/TCP 127.0.0.1:5060;branch=z9hG4bK-overlap-0\r\n"
      "From: <sip:peer@example.com>;tag=1\r\nTo: <sip:probe@127.0.0.1>;tag=2\r\nCall-ID: overlap-0\r\n"
      "CSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n"));
  auto response = ReceiveOrGiveUp(t.threads.io, t.layer->Messages());
  ASSERT_TRUE(response.has_value());
  EXPECT_TRUE((*response)->IsResponse());
  EXPECT_EQ((*response)->Transport(), "TCP");
}

TEST(TransportTcp, PeerCloseGivesOneConnectionError) {
  LayerUnderTest t;
  const sip::Port port = ListenTcp(t);
  auto peer = std::make_unique<TcpPeer>(port);
  ASSERT_TRUE(peer->Send(StreamOptions("closing-1")));
  ASSERT_TRUE(ReceiveOrGiveUp(t.threads.io, t.layer->Messages()).has_value());
  peer->Close();
  auto err = ReceiveOrGiveUp(t.threads.io, t.layer->Errors());
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(KindOf(*err), ErrorKind::kConnection) << err->Text();
  EXPECT_TRUE(IsEndOfStream(*err)) << err->Text();
  EXPECT_FALSE(ReceiveOrGiveUp(t.threads.io, t.layer->Errors(), kQuiet).has_value()) << "only one error";
}

TEST(TransportTcp, BrokenStreamIsClosedAndItsLaterBytesAreNeverMessages) {
  LayerUnderTest t;
  const sip::Port port = ListenTcp(t);
  TcpPeer peer(port);
  // A good message, then one announcing a body past the limit, then good messages again.
  std::string bytes = StreamOptions("before-break");
  bytes += "OPTIONS sip:probe@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/TCP 10.0.0.5;branch=z9hG4bK-big\r\n"
           "From: <sip:a@b>;tag=1\r\nTo: <sip:c@d>\r\nCall-ID: big\r\nCSeq: 1 OPTIONS\r\n"
           "Content-Length: 2000000\r\n\r\n";
  bytes += StreamOptions("after-break-1");
  ASSERT_TRUE(peer.Send(bytes));
  peer.Send(StreamOptions("after-break-2"));
  auto first = ReceiveOrGiveUp(t.threads.io, t.layer->Messages());
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(CallId(*first), "before-break");
  EXPECT_TRUE(peer.ReadsEof()) << "the broken stream is closed";
  auto err = ReceiveOrGiveUp(t.threads.io, t.layer->Errors());
  ASSERT_TRUE(err.has_value());
  EXPECT_NE(err->Text().find("parse failed"), std::string::npos) << err->Text();
  EXPECT_FALSE(ReceiveOrGiveUp(t.threads.io, t.layer->Messages(), kQuiet).has_value());
  EXPECT_FALSE(ReceiveOrGiveUp(t.threads.io, t.layer->Errors(), kQuiet).has_value()) << "reported once";
}

TEST(TransportTcp, FailedDialComesUpNamingTheMessage) {
  LayerUnderTest t(nullptr, nullptr, asio::ip::make_address("127.0.0.1"), log::Level::kInfo);
  sip::Port closed;
  {
    TcpServer gone;
    closed = gone.Port();
  }
  auto request = Parse(StreamOptions("refused-1", fmt::format("sip:peer@127.0.0.1:{};transport=tcp", closed)));
  const std::string dial = fmt::format("dial to TCP 127.0.0.1:{}", closed);
  // The dial runs after the send returned; only a refusal that is back before the write was
  // queued (a loaded machine) reaches the caller at once, and then it names the dial too.
  if (auto sent = t.layer->Send(request); !sent) {
    EXPECT_NE(sent.error().Text().find(dial), std::string::npos) << sent.error().Text();
    return;
  }
  bool named = false;
  for (int i = 0; i < 2; ++i) {
    auto err = ReceiveOrGiveUp(t.threads.io, t.layer->Errors());
    ASSERT_TRUE(err.has_value());
    EXPECT_NE(err->Text().find(dial), std::string::npos) << err->Text();
    if (KindOf(*err) == ErrorKind::kProtocol) {
      named = true;
      EXPECT_NE(err->Text().find("send SIP message sip.Request<"), std::string::npos) << err->Text();
      EXPECT_NE(err->Text().find("refused-1"), std::string::npos) << err->Text();
    }
  }
  EXPECT_TRUE(named);
}

// The most a TCP socket's send buffer grows to here (the kernel's autotuning bound).
size_t MostSendBuffered() {
  std::ifstream in("/proc/sys/net/ipv4/tcp_wmem");
  size_t least = 0, initial = 0, most = 0;
  in >> least >> initial >> most;
  return in ? most : 4 * 1024 * 1024;
}

TEST(TransportTcp, PeerThatStopsReadingNeverBlocksSenders) {
  StreamSettings settings;
  // A queue longer than the kernel can take in, so that the queue fills only once the
  // writer waits on the peer, wherever the dial is when the flood begins.
  settings.write_queue_bytes = MostSendBuffered() + 1024 * 1024;
  settings.write_timeout = std::chrono::seconds(3);
  LayerUnderTest t(nullptr, nullptr, asio::ip::make_address("127.0.0.1"), log::Level::kInfo, settings);
  TcpServer server(4096);
  const std::string uri = fmt::format("sip:peer@127.0.0.1:{};transport=tcp", server.Port());
  // One message sent over and over: the flood fills the queue well within the write deadline
  // (a refusal for a closed connection instead means the deadline came first).
  const sip::MessagePtr flood = Parse(StreamOptions("flood", uri, std::string(60000, 'x')));
  std::optional<common::Error> refused;
  for (int i = 0; i < 2000 && !refused; ++i) {
    auto sent = t.layer->Send(flood);
    if (!sent) refused = sent.error();
  }
  ASSERT_TRUE(refused.has_value()) << "the queue cap refuses at last";
  EXPECT_NE(refused->Text().find("write queue full"), std::string::npos) << refused->Text();
  auto accepted = server.Accept();  // accepted, never read
  ASSERT_NE(accepted, nullptr);
  // The write that waits for the peer passes its deadline and comes up.
  bool timed_out = false;
  while (auto err = ReceiveOrGiveUp(t.threads.io, t.layer->Errors())) {
    if (err->Text().find("timed out") != std::string::npos) {
      timed_out = true;
      break;
    }
  }
  EXPECT_TRUE(timed_out) << t.log->Dump();
}

TEST(TransportTcp, IdleConnectionExpiresAndEveryMessageRenewsIt) {
  StreamSettings settings;
  settings.ttl = std::chrono::seconds(1);
  LayerUnderTest t(nullptr, nullptr, asio::ip::make_address("127.0.0.1"), log::Level::kInfo, settings);
  const sip::Port port = ListenTcp(t);
  TcpPeer peer(port);
  // Three messages 600 ms apart: 1.2 s in all, longer than the time to live.
  for (int i = 0; i < 3; ++i) {
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(600));
    ASSERT_TRUE(peer.Send(StreamOptions(fmt::format("renew-{}", i))));
    auto message = ReceiveOrGiveUp(t.threads.io, t.layer->Messages());
    ASSERT_TRUE(message.has_value()) << "message " << i << " on a live connection";
  }
  EXPECT_TRUE(peer.ReadsEof()) << "idle past its time to live";
  EXPECT_FALSE(ReceiveOrGiveUp(t.threads.io, t.layer->Errors(), kQuiet).has_value()) << "an expiry goes nowhere";
}

// Peers that began a message and send the rest a byte at a time are closed once the head
// timeout has passed since they began it, though they keep sending and their connections
// are far from their idle time.
TEST(TransportTcp, SlowPeersAreClosedAtTheHeadTimeout) {
  TcpListening l(StreamSettings{.head_timeout = std::chrono::milliseconds(300)});
  auto& [t, port] = l;
  constexpr int kPeers = 20;
  std::vector<std::unique_ptr<TcpPeer>> peers;
  for (int i = 0; i < kPeers; ++i) {
    peers.push_back(std::make_unique<TcpPeer>(port));
    // A whole message first: the connection is on its long idle time from then on.
    ASSERT_TRUE(peers.back()->Send(StreamOptions(fmt::format("slow-{}", i))));
    ASSERT_TRUE(ReceiveOrGiveUp(t.threads.io, t.layer->Messages()).has_value());
    ASSERT_TRUE(peers.back()->Send("OPTIONS sip:probe@127.0.0.1 SIP/2.0\r\nX-Slow: "));
  }
  // A byte from every open peer, then a short wait for their ends; a head that is never
  // whole (no line end), for longer than any reasonable timeout.
  std::vector<bool> closed(kPeers, false);
  int open = kPeers;
  for (int round = 0; round < 500 && open > 0; ++round) {
    std::vector<pollfd> waits;
    for (int i = 0; i < kPeers; ++i) {
      if (closed[i]) continue;
      if (!peers[i]->Send("x")) {
        closed[i] = true;
        --open;
        continue;
      }
      waits.push_back({peers[i]->Fd(), POLLIN, 0});
    }
    ::poll(waits.data(), waits.size(), 20);
    for (const auto& w : waits) {
      if (!(w.revents & (POLLIN | POLLHUP | POLLERR))) continue;
      for (int i = 0; i < kPeers; ++i) {
        if (peers[i]->Fd() == w.fd && !closed[i]) {
          closed[i] = peers[i]->ReadsEof();
          open -= closed[i];
        }
      }
    }
  }
  EXPECT_EQ(open, 0) << "every slow peer is closed";
  EXPECT_FALSE(ReceiveOrGiveUp(t.threads.io, t.layer->Messages(), kQuiet).has_value());
}

// An accepted connection that sends nothing whole is closed after its short first wait; one
// that has spoken keeps its long idle time. Reads grow their buffer for a large message.
TEST(TransportTcp, AConnectionThatNeverSpeaksIsClosedSoon) {
  TcpListening l(StreamSettings{.first_message_ttl = std::chrono::milliseconds(200)});
  auto& [t, port] = l;
  TcpPeer talker(port);
  const std::string body(100000, 'b');
  ASSERT_TRUE(talker.Send(StreamOptions("talker-1", "sip:probe@127.0.0.1", body)));
  auto first = ReceiveOrGiveUp(t.threads.io, t.layer->Messages());
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ((*first)->Body(), body);
  TcpPeer silent(port);
  ASSERT_TRUE(silent.Connected());
  EXPECT_TRUE(silent.ReadsEof()) << "closed after its first wait";
  ASSERT_TRUE(talker.Send(StreamOptions("talker-2")));
  auto second = ReceiveOrGiveUp(t.threads.io, t.layer->Messages());
  ASSERT_TRUE(second.has_value()) << "a connection that spoke stays";
  EXPECT_EQ(CallId(*second), "talker-2");
}

// More idle connections than the limit keep no new client out: each new one closes the
// oldest that has not sent a whole message yet.
TEST(TransportListener, AtTheLimitTheOldestSilentConnectionMakesRoom) {
  constexpr int kIdle = 4200;
  constexpr int kBatch = 512;
  StreamSettings settings;  // the limit is 4096
  // Long enough for the whole test: only the limit makes room here.
  settings.first_message_ttl = std::chrono::hours(1);
  ASSERT_LT(settings.max_connections, static_cast<std::size_t>(kIdle));
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  const rlim_t need = 2 * kIdle + 256;  // both ends of every connection live in this process
  if (files.rlim_max < need) GTEST_SKIP() << "needs " << need << " descriptors, the hard limit is " << files.rlim_max;
  files.rlim_cur = std::max(files.rlim_cur, need);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
  TcpListening l(settings);
  auto& [t, port] = l;
  std::vector<std::unique_ptr<TcpPeer>> idle;
  std::vector<std::unique_ptr<TcpPeer>> pacers;
  for (int i = 0; i < kIdle; ++i) {
    idle.push_back(std::make_unique<TcpPeer>(port));
    ASSERT_TRUE(idle.back()->Connected()) << i;
    if ((i + 1) % kBatch != 0) continue;
    // The kernel's accept queue is shorter than the flood: a message on a connection made
    // after the batch comes up once the listener has taken every connection before it.
    pacers.push_back(std::make_unique<TcpPeer>(port));
    ASSERT_TRUE(pacers.back()->Send(StreamOptions(fmt::format("pacer-{}", i))));
    ASSERT_TRUE(ReceiveOrGiveUp(t.threads.io, t.layer->Messages()).has_value()) << i;
  }
  TcpPeer client(port);
  ASSERT_TRUE(client.Send(StreamOptions("past-the-idle")));
  auto message = ReceiveOrGiveUp(t.threads.io, t.layer->Messages());
  ASSERT_TRUE(message.has_value()) << t.log->Dump().substr(0, 2000);
  EXPECT_EQ(CallId(*message), "past-the-idle");
  const std::string answer = AnswerOk(t, *message, client);
  EXPECT_TRUE(answer.starts_with("SIP/2.0 200 OK\r\n")) << answer;
  EXPECT_TRUE(idle.front()->ReadsEof()) << "the oldest made room";
  EXPECT_TRUE(t.log->WaitFor("closing the oldest connection that sent no message yet"));
}

TEST(TransportListener, WhitelistClosesRefusedPeersAtAccept) {
  auto filter = std::shared_ptr<ipfilter::IPFilter>(ipfilter::NewIPFilter({"127.0.0.1/32"}, true).value());
  LayerUnderTest t(filter);
  const sip::Port port = ListenTcp(t);
  TcpPeer refused(port, "127.0.0.1", "127.0.0.2");
  EXPECT_TRUE(refused.ReadsEof());
  EXPECT_TRUE(t.log->WaitFor("spam skipped by ipWhiteList in acceptConnections bad IP is 127.0.0.2:"));
  TcpPeer allowed(port);
  ASSERT_TRUE(allowed.Send(StreamOptions("allowed-1")));
  auto message = ReceiveOrGiveUp(t.threads.io, t.layer->Messages());
  ASSERT_TRUE(message.has_value());
  EXPECT_EQ(CallId(*message), "allowed-1");
}

TEST(TransportListener, ConnectionCapRefusesAtAccept) {
  StreamSettings settings;
  settings.max_connections = 2;
  LayerUnderTest t(nullptr, nullptr, asio::ip::make_address("127.0.0.1"), log::Level::kTrace, settings);
  const sip::Port port = ListenTcp(t);
  std::vector<std::unique_ptr<TcpPeer>> peers;
  for (int i = 0; i < 2; ++i) {
    peers.push_back(std::make_unique<TcpPeer>(port));
    ASSERT_TRUE(peers.back()->Send(StreamOptions(fmt::format("capped-{}", i))));
    ASSERT_TRUE(ReceiveOrGiveUp(t.threads.io, t.layer->Messages()).has_value());
  }
  TcpPeer over(port);
  EXPECT_TRUE(over.ReadsEof());
  EXPECT_TRUE(t.log->WaitFor("stream connection limit reached, refusing TCP connection from"));
  // Once one leaves, the next is served again.
  peers.front()->Close();
  ASSERT_TRUE(ReceiveOrGiveUp(t.threads.io, t.layer->Errors()).has_value());
  TcpPeer next(port);
  ASSERT_TRUE(next.Send(StreamOptions("capped-next")));
  auto message = ReceiveOrGiveUp(t.threads.io, t.layer->Messages());
  ASSERT_TRUE(message.has_value());
  EXPECT_EQ(CallId(*message), "capped-next");
}

TEST(TransportListener, ListenFailures) {
  LayerUnderTest t;
  const sip::Port port = ListenTcp(t);
  TLSConfig missing("", "/nonexistent/cert.pem", "/nonexistent/key.pem", "");
  const ListenOption* with_missing[] = {&missing};
  struct Case {
    std::string name;
    std::string network;
    std::string addr;
    std::span<const ListenOption* const> options;
    std::string error;
  };
  const Case cases[] = {
      {"port taken", "tcp", fmt::format("127.0.0.1:{}", port), {}, fmt::format("listen on TCP 127.0.0.1:{} address", port)},
      {"TLS without certificate", "tls", "127.0.0.1:0", {}, "TLS listen needs certificate and key files"},
      {"WSS without certificate", "wss", "127.0.0.1:0", {}, "TLS listen needs certificate and key files"},
      {"certificate file missing", "tls", "127.0.0.1:0", with_missing, "load TLS certficate /nonexistent/cert.pem"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto listened = t.layer->Listen(c.network, c.addr, c.options);
    ASSERT_FALSE(listened.has_value());
    EXPECT_NE(listened.error().Text().find(c.error), std::string::npos) << listened.error().Text();
  }
}

}  // namespace
}  // namespace sipstack::transport
