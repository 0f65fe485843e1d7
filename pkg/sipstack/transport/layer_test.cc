// The transport layer's own steps: what it does to an outgoing request's Via, how it refuses
// what it cannot send, and how it stops.

#include <gtest/gtest.h>

#include <fmt/format.h>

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
using testing::Peer;
using testing::ReceiveOrGiveUp;

// An empty `via` leaves the whole Via line out, which gives the message without one that Send must
// refuse; `uri` goes into both the request line and To.
std::string Request(std::string_view via, std::string_view uri) {
  return fmt::format(
      "OPTIONS {} SIP/2.0\r\n{}"
      "From: <sip:probe@127.0.0.1>;tag=1\r\nTo: <{}>\r\nCall-ID: layer-1\r\nCSeq: 1 OPTIONS\r\n"
      "Content-Length: 0\r\n\r\n",
      uri, via.empty() ? std::string() : fmt::format("Via: {}\r\n", via), uri);
}

TEST(TransportLayer, RequestViaIsRewritten) {
  LayerUnderTest t(nullptr, nullptr, asio::ip::make_address("127.0.0.1"), log::Level::kInfo);
  auto first = t.layer->Listen("UDP", "127.0.0.1:0");
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  // The two listens differ in case yet count as one network, so UDP now has two ports. Only with a
  // second one can the checks below tell "first listen" from "latest listen".
  auto second = t.layer->Listen("udp", "127.0.0.1:0");
  ASSERT_TRUE(second.has_value());
  Peer peer;
  const std::string uri = fmt::format("sip:peer@127.0.0.1:{}", peer.Port());

  // No port: the port of the first UDP listen, the layer's address as host.
  auto request = Parse(Request("SIP/2.0/udp 10.1.1.1;branch=z9hG4bKx", uri));
  // The URI's host is an address, so no look-up stands between this call and the peer's Receive.
  ASSERT_TRUE(t.layer->Send(request).has_value());
  auto [text, from] = peer.Receive();
  EXPECT_NE(text.find(fmt::format("Via: SIP/2.0/UDP 127.0.0.1:{};branch=z9hG4bKx\r\n", *first)), std::string::npos)
      << text;
  // The datagram must leave from the very socket that the Via names, or responses sent back to
  // that address would miss it.
  EXPECT_EQ(from.port(), *first);

  // A port is kept; with no socket on it the send fails, and the Via stays rewritten.
  request = Parse(Request("SIP/2.0/udp 10.1.1.1:5099;branch=z9hG4bKy", uri));
  auto sent = t.layer->Send(request);
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(KindOf(sent.error()), ErrorKind::kProtocol);
  // Only the start and the end of the text are compared: the start names the protocol and the
  // target, the end the cause. What stands between the angle brackets is left open.
  EXPECT_TRUE(sent.error().Text().starts_with(
      fmt::format("send SIP message through UDP protocol to 127.0.0.1:{}: transport.ProtocolError<", peer.Port())))
      << sent.error().Text();
  EXPECT_TRUE(sent.error().Text().ends_with("search connection failed: connection on port 5099 not found"))
      << sent.error().Text();
  // The rewrite works on the caller's own message and comes before the search for a socket, so the
  // failed send leaves the new host with the old port 5099.
  EXPECT_EQ(request->ViaHop()->String(), "SIP/2.0/UDP 127.0.0.1:5099;branch=z9hG4bKy");
}

TEST(TransportLayer, RefusesWhatItCannotSend) {
  LayerUnderTest t(nullptr, nullptr, asio::ip::make_address("127.0.0.1"), log::Level::kInfo);
  // With a UDP socket open, a refusal below is due to the message itself and not to the lack of a
  // listener.
  ASSERT_TRUE(t.layer->Listen("udp", "127.0.0.1:0").has_value());
  struct Case {
    std::string name;
    sip::MessagePtr message;
    std::string error;
  };
  auto no_via = Parse(Request("", "sip:peer@127.0.0.1:5060"));
  auto bad_destination = Parse(
      "SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP 10.0.0.5:5060;branch=z9hG4bK1\r\nFrom: <sip:a@b>;tag=1\r\n"
      "To: <sip:c@d>;tag=2\r\nCall-ID: r\r\nCSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n");
  bad_destination->SetDestination("10.0.0.5");
  // The network is taken from the Via, so the error quotes SCTP in upper case, while the Listen
  // case below quotes "sctp" as the caller wrote it.
  auto sctp = Parse(Request("SIP/2.0/SCTP 10.1.1.1;branch=z9hG4bKz", "sip:peer@127.0.0.1:5060"));
  const Case cases[] = {
      {"no Via", no_via, "MalformedMessageError: missing required 'Via' header"},
      {"destination without port", bad_destination,
       "build address target for 10.0.0.5: address 10.0.0.5: missing port in address"},
      {"network without protocol", sctp, "transport.UnsupportedProtocolError: protocol SCTP is not supported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sent = t.layer->Send(c.message);
    ASSERT_FALSE(sent.has_value());
    EXPECT_TRUE(sent.error().Text().starts_with(c.error)) << sent.error().Text();
  }
  struct ListenCase {
    std::string network, addr, error;
  };
  // Port 70000 is above 65535, the highest a 16-bit port can hold, and is refused by its own
  // message. These texts are compared whole, unlike those of Send.
  const ListenCase listens[] = {
      {"sctp", "127.0.0.1:0", "transport.UnsupportedProtocolError: protocol sctp is not supported"},
      {"udp", "127.0.0.1", "address 127.0.0.1: missing port in address"},
      {"udp", "127.0.0.1:70000", "invalid port 70000"},
  };
  for (const auto& c : listens) {
    SCOPED_TRACE(c.network + " " + c.addr);
    auto port = t.layer->Listen(c.network, c.addr);
    ASSERT_FALSE(port.has_value());
    EXPECT_EQ(port.error().Text(), c.error);
  }
  // A second listen on a bound port fails in the socket.
  auto bound = t.layer->Listen("udp", "127.0.0.1:0");
  ASSERT_TRUE(bound.has_value());
  // Listening on port 0 again would just get another free port, so the test asks for the number
  // that the first socket still holds.
  auto again = t.layer->Listen("udp", fmt::format("127.0.0.1:{}", *bound));
  ASSERT_FALSE(again.has_value());
  EXPECT_NE(again.error().Text().find(fmt::format("listen on UDP 127.0.0.1:{} address failed", *bound)),
            std::string::npos)
      << again.error().Text();
}

TEST(TransportLayer, CancelClosesEverything) {
  LayerUnderTest t;
  auto port = t.layer->Listen("udp", "127.0.0.1:0");
  ASSERT_TRUE(port.has_value());
  t.layer->Cancel();
  // A repeated Cancel must do no harm, and Done must still close after it.
  t.layer->Cancel();
  t.layer->Done().BlockingWait();
  EXPECT_FALSE(ReceiveOrGiveUp(t.threads.io, t.layer->Messages()).has_value());
  EXPECT_FALSE(ReceiveOrGiveUp(t.threads.io, t.layer->Errors()).has_value());
  // An empty receive alone could also mean that nothing had arrived; IsClosed shows that the stop
  // really closed the channels.
  EXPECT_TRUE(t.layer->Messages().IsClosed());
  EXPECT_TRUE(t.layer->Errors().IsClosed());
  // The request is well formed and UDP is supported, so the only ground for refusing it is the
  // cancel.
  auto sent = t.layer->Send(Parse(Request("SIP/2.0/UDP 10.1.1.1;branch=z9hG4bKc", "sip:peer@127.0.0.1:5060")));
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().Text(), "transport layer is canceled");
  EXPECT_EQ(t.layer->Listen("udp", "127.0.0.1:0").error().Text(), "transport layer is canceled");
  // These two answers rest on the network's name alone, so they hold after the stop; "Tcp" checks
  // that case is ignored.
  EXPECT_FALSE(t.layer->IsReliable("udp"));
  EXPECT_TRUE(t.layer->IsReliable("Tcp"));
}

}  // namespace
}  // namespace sipstack::transport
