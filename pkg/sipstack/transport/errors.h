#pragma once
// The transport layer's failures. Each is a common::Error whose kind packs the error's type
// (ErrorKind) with the answers of its predicates, decided once where the error is made: from
// a boost::system::error_code for socket failures, from the cause for the wrapping types.
// Callers classify by the predicates below, never by the text.
//
//   auto err = NewConnectionError(SocketError(ec), "read", "UDP", src, dst, ptr);
//   if (IsEndOfStream(err)) ...   // the peer closed: asio's eof on the chain

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/system/error_code.hpp>

#include "pkg/common/error.h"

namespace sipstack::transport {

// Kinds start above the message model's (sip::ErrorKind), so the two never read as each other.
enum class ErrorKind : std::uint8_t {
  kNone = 0,
  kConnection = 64,
  kProtocol,
  kConnectionHandler,
  kListenerHandler,
  kPool,
  kExpire,
  kUnsupportedProtocol,
  // A socket or address failure of the platform (the network kind), as its own cause.
  kSocket,
};

// The type of a transport error, or kNone for any other error.
ErrorKind KindOf(const common::Error& err);
// Any of the types above: the error is (or wraps) a transport error.
bool IsTransportError(const common::Error& err);

// The predicates. Network, Timeout and Temporary answer the type's own operations (for the
// wrapping types those of their cause); IsExpired and IsEndOfStream look along the whole
// cause chain (an expiry, the peer's end of the stream).
bool IsNetwork(const common::Error& err);
bool IsTimeout(const common::Error& err);
bool IsTemporary(const common::Error& err);
bool IsExpired(const common::Error& err);
bool IsEndOfStream(const common::Error& err);
// No error of this system is a cancellation; kept for the callers that ask.
inline bool IsCanceled(const common::Error&) { return false; }

// A platform failure: its text is the system's message; end of stream, time-outs and the
// temporary failures of the socket API are told from the code itself.
common::Error SocketError(const boost::system::error_code& ec);

// "transport.ConnectionError<network=.. connection_ptr=.. source=.. destination=..> OP failed: CAUSE"
common::Error NewConnectionError(const common::Error& cause, std::string_view op, std::string_view net,
                                 std::string_view source, std::string_view dest, std::string_view conn_ptr);
// "transport.ProtocolError<protocol_ptr=..> OP failed: CAUSE"
common::Error NewProtocolError(const common::Error& cause, std::string_view op, std::string_view proto_ptr);
// "transport.PoolError<pool=..> OP failed: CAUSE"
common::Error NewPoolError(const common::Error& cause, std::string_view op, std::string_view pool);
// "transport.ConnectionHandlerError<handler_ptr=.. local_addr=.. network=.. remote_addr=..>: CAUSE"
common::Error NewConnectionHandlerError(const common::Error& cause, std::string_view handler_ptr, std::string_view net,
                                        std::string_view laddr, std::string_view raddr);
// "transport.ListenerHandlerError<handler_ptr=.. local_addr=.. network=.. remote_addr=???>: CAUSE"
common::Error NewListenerHandlerError(const common::Error& cause, std::string_view handler_ptr, std::string_view net,
                                      std::string_view addr);
// "transport.ExpireError: TEXT"
common::Error NewExpireError(std::string_view text);
// "transport.UnsupportedProtocolError: TEXT"
common::Error NewUnsupportedProtocolError(std::string_view text);

// The identity text of an object: its address in hexadecimal with the prefix 0x.
std::string PtrString(const void* object);

}  // namespace sipstack::transport
