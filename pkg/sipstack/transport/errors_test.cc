/*
 * Checks the errors through their public functions: the exact text that each maker writes, the
 * predicates' answers for bare, wrapped and plain errors, and the separation of transport kinds
 * from message kinds. The tests for texts and predicates walk tables whose rows build an error and
 * carry the expected result beside it. The last test covers the two network-name functions of the
 * layer, which need no error at all.
 */
#include "pkg/sipstack/transport/errors.h"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>

#include "pkg/sipstack/sip/parser/errors.h"
#include "pkg/sipstack/transport/layer.h"

namespace sipstack::transport {
namespace {

namespace error = boost::asio::error;

// The socket error for a peer that closed, used as the innermost cause of the end-of-stream rows.
common::Error Eof() { return SocketError(error::eof); }

TEST(TransportErrors, TextsWithEmptyFields) {
  struct Case {
    common::Error err;
    std::string text;
  };
  const common::Error cause("antiSpam");
  const Case cases[] = {
      {NewConnectionError(cause, "read", "UDP", "", "127.0.0.1:5060", "0x1"),
       "transport.ConnectionError<connection_ptr=0x1 destination=127.0.0.1:5060 network=UDP source=??" "?> read failed: "
       "antiSpam"},
      {NewConnectionError(cause, "close", "", "", "", ""),
       "transport.ConnectionError<connection_ptr=??? destination=??? network=??? source=??" "?> close failed: antiSpam"},
      {NewProtocolError(cause, "search connection", ""), "transport.ProtocolError<protocol_ptr=??" "?> search connection failed: antiSpam"},
      {NewPoolError(cause, "put connection", "transport.ConnectionPool<>"),
       "transport.PoolError<pool=transport.ConnectionPool<>> put connection failed: antiSpam"},
      {NewConnectionHandlerError(cause, "0x2", "UDP", "127.0.0.1:5060", ""),
       "transport.ConnectionHandlerError<handler_ptr=0x2 local_addr=127.0.0.1:5060 network=UDP remote_addr=??" "?>: "
       "antiSpam"},
      {NewListenerHandlerError(cause, "0x3", "TCP", "127.0.0.1:5060"),
       "transport.ListenerHandlerError<handler_ptr=0x3 local_addr=127.0.0.1:5060 network=TCP remote_addr=??" "?>: "
       "antiSpam"},
      {NewExpireError("connection expired"), "transport.ExpireError: connection expired"},
      {NewUnsupportedProtocolError("protocol sctp is not supported"),
       "transport.UnsupportedProtocolError: protocol sctp is not supported"},
      {Eof(), "EOF"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.err.Text(), c.text);
}

// A wrapping error answers network for any transport cause, even one that itself says false. A
// connection error of a plain cause has no trait, yet the handler error around it is a network
// error, since its cause is of a transport type.
TEST(TransportErrors, PredicateTable) {
  struct Case {
    std::string name;
    common::Error err;
    // Rows fill these by position, so reordering them here changes the meaning of each row without
    // a compile error.
    bool network, timeout, temporary, expired, eof;
  };
  const common::Error plain("antiSpam");
  const auto timed_out = SocketError(error::timed_out);
  const auto reset = SocketError(error::connection_reset);
  // Unlike the time-out and the reset, a refusal sets the network bit alone: it is neither a
  // time-out nor temporary.
  const auto refused = SocketError(error::connection_refused);
  const auto expire = NewExpireError("connection expired");
  // Wrapped again in the rows below: the end-of-stream bit is copied from the socket error to the
  // connection error, then to the protocol or handler error.
  const auto conn_eof = NewConnectionError(Eof(), "read", "TCP", "a", "b", "0x1");
  const Case cases[] = {
      {"connection error of a plain cause", NewConnectionError(plain, "read", "UDP", "", "", ""), false, false, false,
       false, false},
      {"connection error of a time-out", NewConnectionError(timed_out, "read", "UDP", "", "", ""), true, true, true,
       false, false},
      {"connection error of a reset", NewConnectionError(reset, "read", "TCP", "", "", ""), true, false, true, false,
       false},
      {"connection error of a refusal", NewConnectionError(refused, "write", "UDP", "", "", ""), true, false, false,
       false, false},
      {"connection error of end of stream", conn_eof, true, false, false, false, true},
      {"protocol error of a connection error", NewProtocolError(conn_eof, "write", ""), true, false, false, false, true},
      {"protocol error of a plain cause", NewProtocolError(plain, "search connection", ""), false, false, false, false,
       false},
      {"pool error of a plain cause", NewPoolError(plain, "put connection", ""), false, false, false, false, false},
      {"handler error of a connection error", NewConnectionHandlerError(NewConnectionError(plain, "read", "", "", "", ""), "", "", "", ""),
       true, false, false, false, false},
      {"handler error of end of stream", NewConnectionHandlerError(conn_eof, "", "", "", ""), true, false, false, false,
       true},
      {"handler error of an expiry", NewConnectionHandlerError(expire, "", "", "", ""), true, true, false, true, false},
      {"handler error of a parser write error", NewConnectionHandlerError(sip::parser::WriteError("stopped"), "", "", "", ""),
       false, false, false, false, false},
      {"listener error of a time-out", NewListenerHandlerError(timed_out, "", "", ""), true, true, true, false, false},
      {"expire error", expire, false, true, false, true, false},
      {"unsupported protocol", NewUnsupportedProtocolError("protocol x is not supported"), false, false, false, false,
       false},
      // A text that holds the letters eof is not an end of stream: only the value is.
      {"handler error whose text says eof", NewConnectionHandlerError(common::Error("unexpected EOF in header"), "", "", "", ""),
       false, false, false, false, false},
      {"wrapped end of stream keeps its traits", conn_eof.Wrap("send SIP message"), true, false, false, false, true},
      {"plain error", plain, false, false, false, false, false},
  };
  for (const auto& c : cases) {
    // Names the row in a failure report, since a failure in any row points at the same lines
    // below.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsNetwork(c.err), c.network);
    EXPECT_EQ(IsTimeout(c.err), c.timeout);
    EXPECT_EQ(IsTemporary(c.err), c.temporary);
    EXPECT_EQ(IsExpired(c.err), c.expired);
    EXPECT_EQ(IsEndOfStream(c.err), c.eof);
    EXPECT_FALSE(IsCanceled(c.err));
  }
}

// Both error families keep their kind in the same integer, so both directions are checked: a
// protocol error is kind 65 and not a message error, while a start-line error reads as kNone here.
// Wrap must leave the kind alone, or an expiry would stop being a transport error once wrapped.
TEST(TransportErrors, KindsStayApartFromMessageErrors) {
  const auto err = NewProtocolError(common::Error("x"), "op", "");
  EXPECT_EQ(KindOf(err), ErrorKind::kProtocol);
  EXPECT_FALSE(sip::IsSyntax(err));
  EXPECT_FALSE(sip::IsMessageError(err));
  EXPECT_EQ(KindOf(sip::parser::InvalidStartLineError("bad")), ErrorKind::kNone);
  EXPECT_TRUE(IsTransportError(NewExpireError("x").Wrap("outer")));
}

// The two functions must agree on each name, and an unknown or empty name gets false from both.
// Spellings such as TcP check that case is ignored.
TEST(TransportErrors, ReliableAndStreamedByNameInAnyCase) {
  struct Case {
    std::string network;
    bool answer;
  };
  const Case cases[] = {{"udp", false}, {"UDP", false}, {"tcp", true}, {"TcP", true}, {"TLS", true},
                        {"ws", true},   {"Wss", true},  {"sctp", false}, {"", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.network);
    EXPECT_EQ(IsReliableNetwork(c.network), c.answer);
    EXPECT_EQ(IsStreamedNetwork(c.network), c.answer);
  }
}

}  // namespace
}  // namespace sipstack::transport
