// SIP over WebSocket through the layer, against Beast WebSocket peers of the test on the
// loopback: subprotocol selection, one SIP message per WebSocket message both ways, the
// message limit, plain SIP on a WebSocket port, refused upgrades, and handshakes that never
// finish.

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include "pkg/sipstack/sip/response.h"
#include "pkg/sipstack/transport/errors.h"
#include "pkg/sipstack/transport/test_util.h"
#include "test/util/files.h"

namespace sipstack::transport {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;

using testing::LayerUnderTest;
using testing::Parse;
using testing::AnswerOk;
using testing::CallId;
using testing::ReceiveMessages;
using testing::ReceiveOrGiveUp;
using testing::StreamOptions;
using testing::TcpPeer;
using testing::TcpServer;

// Port 0 lets the system pick a free port, and the return value is the one it picked. A failed
// listen is reported through EXPECT, since ASSERT can't be used in a function that returns a
// value, so the test carries on with port 0.
sip::Port ListenWs(LayerUnderTest& t) {
  auto port = t.layer->Listen("ws", "127.0.0.1:0");
  EXPECT_TRUE(port.has_value()) << port.error().Text();
  return port.value_or(0);
}

// A blocking WebSocket client of the test on its own io_context.
class WsClient {
 public:
  // Connects and runs the handshake offering `protocols` (none when empty).
  WsClient(sip::Port port, std::string protocols) : ws_(io_) {
    // Connecting, like the handshake below, uses the throwing overload: a WsClient that exists has
    // finished its upgrade, and a refusal leaves the constructor as an exception.
    beast::get_lowest_layer(ws_).connect({asio::ip::make_address("127.0.0.1"), port});
    // The decorator runs while the upgrade request is being built, so it has to be set before the
    // handshake. With no protocols the header is left out altogether, which is a different case
    // from offering an unknown one.
    ws_.set_option(websocket::stream_base::decorator([protocols](websocket::request_type& request) {
      if (!protocols.empty()) request.set(http::field::sec_websocket_protocol, protocols);
    }));
    ws_.handshake(response_, fmt::format("127.0.0.1:{}", port), "/");
    // Marks outgoing messages as text; it has no bearing on what the server sends, which Read
    // checks through got_text().
    ws_.text(true);
    const timeval guard{10, 0};
    ::setsockopt(beast::get_lowest_layer(ws_).native_handle(), SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
  }
  // Beast gives an empty string for a header that isn't there, so "" means the server accepted the
  // upgrade without choosing a subprotocol.
  std::string Selected() const { return std::string(response_[http::field::sec_websocket_protocol]); }
  void Send(std::string_view message) { ws_.write(asio::buffer(message.data(), message.size())); }
  // The next message and whether it came as text; what the read failed with otherwise.
  std::pair<std::string, boost::system::error_code> Read() {
    // A new buffer for every call, because Beast appends to the buffer it is given and a reused
    // one would return the previous message again in front of the next.
    beast::flat_buffer buffer;
    boost::system::error_code ec;
    // The overload with an error code lets a test look at a close by the server as a result; the
    // throwing one would end the test there.
    ws_.read(buffer, ec);
    text_ = ws_.got_text();
    return {beast::buffers_to_string(buffer.data()), ec};
  }
  bool GotText() const { return text_; }
  websocket::close_reason CloseReason() const { return ws_.reason(); }

 private:
  // Declared before the stream that is built on it: members are constructed in this order and
  // destroyed in reverse, so the socket is gone before its io_context.
  asio::io_context io_;
  websocket::stream<asio::ip::tcp::socket> ws_;
  websocket::response_type response_;
  bool text_ = false;
};

// Selection first, over short connections that carry no SIP, then framing in both directions on
// one connection that stays open.
TEST(TransportWs, ServerSelectsSipAndCarriesOneMessagePerMessage) {
  LayerUnderTest t(nullptr, nullptr, asio::ip::make_address("127.0.0.1"), log::Level::kInfo);
  const sip::Port port = ListenWs(t);
  struct Case {
    std::string offered;
    std::string selected;
  };
  // The place of "sip" in the list and the space after the comma make no difference, but case
  // does: "SIP" selects nothing. An offer without "sip", or no offer, still gets its upgrade, just
  // with no protocol named in the response.
  const Case cases[] = {{"sip, foo", "sip"}, {"foo,sip", "sip"}, {"foo", ""}, {"", ""}, {"SIP", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offered);
    {
      // The inner block destroys the client before the error is awaited. Its socket closes there,
      // and taking the resulting end of stream in the same round keeps it from being mistaken for
      // the next case's.
      WsClient client(port, c.offered);
      EXPECT_EQ(client.Selected(), c.selected);
    }
    // The client's going ends the stream.
    auto end = ReceiveOrGiveUp(t.threads.io, t.layer->Errors());
    ASSERT_TRUE(end.has_value());
    EXPECT_TRUE(IsEndOfStream(*end)) << end->Text();
  }

  WsClient client(port, "sip");
  // Two messages, the second with a body of 100 KB: each comes up whole.
  const std::string big(100 * 1000, 'b');
  client.Send(StreamOptions("ws-1", "sip:probe@127.0.0.1", "", "WS"));
  client.Send(StreamOptions("ws-2", "sip:probe@127.0.0.1", big, "WS"));
  const auto got = ReceiveMessages(t, 2);
  ASSERT_EQ(got.size(), 2u) << t.log->Dump();
  EXPECT_EQ(CallId(got[0]), "ws-1");
  EXPECT_EQ(got[0]->Transport(), "WS");
  // Just the prefix is compared, because the rest of the key is the client's port, which WsClient
  // doesn't expose.
  EXPECT_TRUE(log::FieldValueString(*got[0]->Fields().Find("connection_key")).starts_with("ws:127.0.0.1:"));
  EXPECT_EQ(got[1]->Body(), big);

  // The answer goes back on the accepted connection as one text message.
  auto ok = sip::NewResponseFromRequest("", *sip::AsRequest(got[0]), 200, "OK", "");
  ASSERT_TRUE(t.layer->Send(ok).has_value());
  auto [answer, ec] = client.Read();
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_TRUE(client.GotText());
  EXPECT_TRUE(answer.starts_with("SIP/2.0 200 OK\r\n")) << answer;
  // The response has no body, so the blank line after its headers is its end. Finding it in what a
  // single Read returned shows that the answer was not spread over several WebSocket messages.
  EXPECT_TRUE(answer.ends_with("\r\n\r\n")) << "one whole message: " << answer;
}

TEST(TransportWs, MessageOverTheLimitClosesWith1009) {
  LayerUnderTest t(nullptr, nullptr, asio::ip::make_address("127.0.0.1"), log::Level::kInfo);
  const sip::Port port = ListenWs(t);
  WsClient client(port, "sip");
  // The body alone is as long as the limit, so the request line and headers in front of it push
  // the whole message over.
  client.Send(StreamOptions("too-big", "sip:probe@127.0.0.1", std::string(MaxWebSocketMessage(), 'x'), "WS"));
  // The server's close frame ends this read with error::closed, and the close reason is filled in
  // from that frame, so it can be checked only afterwards.
  auto [nothing, ec] = client.Read();
  EXPECT_EQ(ec, websocket::error::closed) << ec.message();
  EXPECT_EQ(client.CloseReason().code, websocket::close_code::too_big);
  auto err = ReceiveOrGiveUp(t.threads.io, t.layer->Errors());
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(KindOf(*err), ErrorKind::kConnection) << err->Text();
  // Waits a short while to show that nothing comes up. The connection error has been received by
  // now, so the oversized message has already been dealt with.
  EXPECT_FALSE(ReceiveOrGiveUp(t.threads.io, t.layer->Messages(), std::chrono::milliseconds(300)).has_value());
}

TEST(TransportWs, PlainSipOnTheWebSocketPortIsServedAsTcp) {
  LayerUnderTest t(nullptr, nullptr, asio::ip::make_address("127.0.0.1"), log::Level::kInfo);
  const sip::Port port = ListenWs(t);
  TcpPeer peer(port);
  ASSERT_TRUE(peer.Connected());
  // The first line in pieces, and a second message behind the first: nothing is lost.
  const std::string first = StreamOptions("plain-1");
  // Ten bytes end inside the request line, so the choice between HTTP and SIP may have to be made
  // on an incomplete line. The bytes read for that choice must then reach the SIP parser, or
  // plain-1 would arrive damaged.
  ASSERT_TRUE(peer.Send(first.substr(0, 10)));
  ASSERT_TRUE(peer.Send(first.substr(10) + StreamOptions("plain-2")));
  const auto got = ReceiveMessages(t, 2);
  ASSERT_EQ(got.size(), 2u) << t.log->Dump();
  EXPECT_EQ(CallId(got[0]), "plain-1");
  EXPECT_EQ(CallId(got[1]), "plain-2");
  EXPECT_EQ(got[0]->Transport(), "TCP");
  // The key names the connection as tcp with the peer's own address, although it came in on the
  // port opened for ws.
  EXPECT_EQ(log::FieldValueString(*got[0]->Fields().Find("connection_key")), "tcp:" + peer.LocalAddr());
  // One fallback for two messages: the choice is made once for the connection, not again for
  // plain-2.
  EXPECT_EQ(t.log->Count("fallback to simple TCP connection due to WS upgrade error"), 1);
  const std::string answer = AnswerOk(t, got[1], peer);
  EXPECT_TRUE(answer.starts_with("SIP/2.0 200 OK\r\n")) << answer;
  EXPECT_NE(answer.find("Call-ID: plain-2\r\n"), std::string::npos);
}

// The counterpart of the fallback to TCP: a first line that is HTTP commits the connection to an
// upgrade, so a bad one is answered in HTTP and is not handed to the SIP parser.
TEST(TransportWs, MalformedUpgradeGets400AndIsClosed) {
  LayerUnderTest t(nullptr, nullptr, asio::ip::make_address("127.0.0.1"), log::Level::kInfo);
  const sip::Port port = ListenWs(t);
  const std::string requests[] = {
      "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",  // no upgrade at all
      "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
      "Sec-WebSocket-Version: 13\r\n\r\n",  // no key
      "GET / HTTP/1.1\r\nHost 127.0.0.1\r\n\r\n",  // no header syntax
  };
  for (const auto& request : requests) {
    SCOPED_TRACE(request);
    TcpPeer peer(port);
    ASSERT_TRUE(peer.Send(request));
    const std::string answer = peer.ReadUntil("\r\n\r\n");
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 ")) << answer;
    EXPECT_TRUE(peer.ReadsEof());
  }
  // One wait after the loop covers all the requests, since a message from any of them would still
  // be in the channel.
  EXPECT_FALSE(ReceiveOrGiveUp(t.threads.io, t.layer->Messages(), std::chrono::milliseconds(300)).has_value());
}

TEST(TransportWs, StuckHandshakeIsDroppedAtTheDeadlineAndHoldsNothingUp) {
  StreamSettings settings;
  // Short enough to let the test see the deadline pass. The settings go into the layer's
  // constructor, so they must be complete before it is made.
  settings.handshake_timeout = std::chrono::milliseconds(300);
  LayerUnderTest t(nullptr, nullptr, asio::ip::make_address("127.0.0.1"), log::Level::kInfo, settings);
  const sip::Port port = ListenWs(t);
  TcpPeer stuck(port);                      // connects, sends nothing
  TcpPeer half(port);                       // half a request line, never the rest
  ASSERT_TRUE(half.Send("GET / HT"));
  // The constructor returns once the upgrade is done, while the two connections made earlier may
  // still be waiting in theirs. Accepting therefore can't depend on earlier handshakes finishing
  // within their own time.
  WsClient client(port, "sip");             // served meanwhile
  client.Send(StreamOptions("beside-stuck", "sip:probe@127.0.0.1", "", "WS"));
  auto message = ReceiveOrGiveUp(t.threads.io, t.layer->Messages());
  ASSERT_TRUE(message.has_value());
  EXPECT_EQ(CallId(*message), "beside-stuck");
  EXPECT_TRUE(stuck.ReadsEof()) << "closed at the deadline";
  EXPECT_TRUE(half.ReadsEof());
}

TEST(TransportWs, StopAbortsHandshakesAtOnce) {
  // A deadline far beyond the test's own time-out: the stop may not wait for it.
  StreamSettings settings;
  settings.handshake_timeout = std::chrono::hours(1);
  const testutil::TempDir scratch("transport-ws-stop");
  // Makes a self-signed certificate for the tls round. The key is left without a passphrase, so
  // nothing prompts for one, and the exit status of 0 is checked because the listener needs both
  // files. The openssl program must be on the path.
  ASSERT_EQ(std::system(fmt::format("openssl req -x509 -newkey rsa:2048 -nodes -keyout '{}' -out '{}' -days 1 "
                                    "-subj /CN=localhost 2>/dev/null",
                                    scratch.File("key.pem"), scratch.File("cert.pem"))
                            .c_str()),
            0);
  // Both kinds of listener wait for the client to speak first, so a silent TCP connection is
  // enough to hold either handshake open.
  for (const std::string network : {"ws", "tls"}) {
    SCOPED_TRACE(network);
    LayerUnderTest t(nullptr, nullptr, asio::ip::make_address("127.0.0.1"), log::Level::kTrace, settings);
    sip::Port port = 0;
    if (network == "ws") {
      port = ListenWs(t);
    } else {
      TLSConfig tls("", scratch.File("cert.pem"), scratch.File("key.pem"), "");
      const ListenOption* options[] = {&tls};
      auto listened = t.layer->Listen("tls", "127.0.0.1:0", options);
      ASSERT_TRUE(listened.has_value()) << listened.error().Text();
      port = *listened;
    }
    TcpPeer stuck(port);
    ASSERT_TRUE(stuck.Connected());
    // A client's connect can succeed from the listen queue before the layer has accepted it.
    // Without this wait the stop could come before any handshake had begun, and the test would
    // pass without having tried what it is about.
    ASSERT_TRUE(t.log->WaitFor("accepted connection from"));
    t.Stop();
    EXPECT_TRUE(stuck.ReadsEof()) << "the stop closed the socket in its handshake";
    t.threads.Join();  // returns only once no handshake waits for its deadline
  }
}

TEST(TransportWs, ClientOffersSipAndWritesOneTextMessage) {
  LayerUnderTest t(nullptr, nullptr, asio::ip::make_address("127.0.0.1"), log::Level::kInfo);
  asio::io_context io;
  // Listening before the layer sends, so the dial can't be refused even if the server thread
  // starts late; the connection waits in the queue until accept().
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  const sip::Port port = acceptor.local_endpoint().port();
  std::string offered;
  std::string got;
  bool text = false;
  std::thread server([&] {
    websocket::stream<asio::ip::tcp::socket> ws(acceptor.accept());
    http::request<http::empty_body> request;
    beast::flat_buffer buffer;
    // The upgrade request is read by hand so that its offered protocols can be recorded, then
    // passed to accept(request), which would otherwise try to read one itself.
    http::read(ws.next_layer(), buffer, request);
    offered = std::string(request[http::field::sec_websocket_protocol]);
    ws.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& response) { response.set(http::field::sec_websocket_protocol, "sip"); }));
    ws.accept(request);
    beast::flat_buffer message;
    ws.read(message);
    text = ws.got_text();
    got = beast::buffers_to_string(message.data());
    ws.text(true);
    const std::string ok = fmt::format(
        "SIP/2.0 200 OK\r\nVia: SIP/2.0/WS 127.0.0.1:80;branch=z9hG4bK-ws-out\r\n"
        "From: <sip:peer@example.com>;tag=1\r\nTo: <sip:probe@127.0.0.1>;tag=2\r\nCall-ID: ws-out\r\n"
        "CSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n");
    ws.write(asio::buffer(ok));
    beast::flat_buffer rest;
    boost::system::error_code ec;
    // Keeps the connection open while the test takes the response; returning would destroy the
    // stream and close the socket. How the read ends doesn't matter, so its error is ignored.
    ws.read(rest, ec);  // until the layer stops
  });
  auto request = Parse(StreamOptions("ws-out", fmt::format("sip:peer@127.0.0.1:{};transport=ws", port), "", "WS"));
  ASSERT_TRUE(t.layer->Send(request).has_value());
  auto response = ReceiveOrGiveUp(t.threads.io, t.layer->Messages());
  ASSERT_TRUE(response.has_value()) << t.log->Dump();
  EXPECT_TRUE((*response)->IsResponse());
  EXPECT_EQ((*response)->Transport(), "WS");
  // The stop has to come before the join, as the server thread sits in its last read until the
  // connection goes. The join in turn makes the strings and the flag written by that thread ready
  // to be read here.
  t.Stop();
  server.join();
  EXPECT_EQ(offered, "sip");
  EXPECT_TRUE(text);
  EXPECT_TRUE(got.starts_with("OPTIONS sip:peer@127.0.0.1:")) << got;
  EXPECT_NE(got.find("Call-ID: ws-out\r\n"), std::string::npos);
}

TEST(TransportWs, RefusedClientHandshakeFailsTheSendAsADial) {
  LayerUnderTest t(nullptr, nullptr, asio::ip::make_address("127.0.0.1"), log::Level::kInfo);
  TcpServer server;  // an HTTP server without WebSocket
  auto request = Parse(StreamOptions("ws-refused", fmt::format("sip:peer@127.0.0.1:{};transport=ws", server.Port()), "", "WS"));
  // Success here says nothing about the connection: the refusal is written further down by this
  // same thread, so Send must return before the handshake is decided. The failure arrives through
  // Errors().
  ASSERT_TRUE(t.layer->Send(request).has_value());
  auto accepted = server.Accept();
  ASSERT_NE(accepted, nullptr);
  const std::string upgrade = accepted->ReadUntil("\r\n\r\n");
  EXPECT_TRUE(upgrade.starts_with("GET / HTTP/1.1\r\n")) << upgrade;
  ASSERT_TRUE(accepted->Send("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"));
  const std::string dial = fmt::format("dial to WS 127.0.0.1:{}: ", server.Port());
  bool named = false;
  // Two errors are expected for the one refused dial, both carrying the dial prefix. Either may be
  // the one that names the Call-ID, so their order is left open.
  for (int i = 0; i < 2; ++i) {
    auto err = ReceiveOrGiveUp(t.threads.io, t.layer->Errors());
    ASSERT_TRUE(err.has_value());
    EXPECT_NE(err->Text().find(dial), std::string::npos) << err->Text();
    named = named || err->Text().find("ws-refused") != std::string::npos;
  }
  EXPECT_TRUE(named) << "the failure names the message";
  EXPECT_EQ(accepted->ReadUntil("OPTIONS"), "") << "no SIP written to a server that refused the upgrade";
}

}  // namespace
}  // namespace sipstack::transport
