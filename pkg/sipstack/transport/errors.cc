/*
 * Builds transport errors and answers questions about them. The makers pack two things into one
 * integer kind, a type in the low byte and trait bits above it, next to a text for people. A
 * socket failure takes its traits from the error code; a wrapping error takes them from its cause
 * while it is being made, so the cause need not be kept or searched later. The predicates read
 * only that integer and answer false for errors that are not of a transport type.
 */
#include "pkg/sipstack/transport/errors.h"

#include <cerrno>

#include <boost/asio/error.hpp>
#include <fmt/format.h>

#include "pkg/sipstack/log/fields.h"

namespace sipstack::transport {
namespace {

// The predicate answers, kept above the type in the error's kind value.
enum Trait : int {
  // The bits begin at 256, just past the byte that kTypeMask covers, so a type and its traits
  // cannot overlap. A timed-out socket holds 71 + 256 + 512 + 1024 = 1863.
  kNetwork = 1 << 8,
  kTimeout = 1 << 9,
  kTemporary = 1 << 10,
  kExpired = 1 << 11,      // an expiry on the chain
  kEndOfStream = 1 << 12,  // the peer's end of the stream on the chain
};
constexpr int kTypeMask = 0xFF;
// The value that common::Error stores: type and traits together.
enum class Packed : int {};

common::Error Make(ErrorKind kind, int traits, std::string text) {
  return common::Error(static_cast<Packed>(static_cast<int>(kind) | traits), std::move(text));
}

int Traits(const common::Error& err) { return err.KindValue() & ~kTypeMask; }

// What a wrapping type answers: the network, timeout and temporary answers of its cause when
// the cause is of the network kind (every transport error and socket failure is); expiry and
// end of stream wherever they are on the chain.
int TraitsFromCause(const common::Error& cause) {
  // Expiry and end of stream are copied whatever type the cause has; the other three depend on it.
  // An expiry wrapped by a handler error ends up with network, timeout and expired: the network
  // bit is added here although the expiry itself lacks it.
  const int t = Traits(cause);
  int out = t & (kExpired | kEndOfStream);
  if (IsTransportError(cause)) out |= kNetwork | (t & (kTimeout | kTemporary));
  return out;
}

// An empty value still appears in the text, so the errors of one type list the same keys.
std::string FieldText(std::string_view value) { return value.empty() ? "???" : std::string(value); }

// The keys come out sorted, not in the order given: network is passed first for a connection
// error, yet connection_ptr leads its text.
std::string FieldsPart(std::initializer_list<std::pair<std::string_view, std::string_view>> entries) {
  std::vector<log::Fields::Entry> list;
  for (const auto& [key, value] : entries) list.emplace_back(std::string(key), FieldText(value));
  return log::Fields(std::move(list)).String();
}

}  // namespace

ErrorKind KindOf(const common::Error& err) {
  const int type = err.KindValue() & kTypeMask;
  // The bounds are the first and last real enumerators, 64 and 71, so a new type has to go between
  // them to be recognised.
  if (type < static_cast<int>(ErrorKind::kConnection) || type > static_cast<int>(ErrorKind::kSocket)) {
    return ErrorKind::kNone;
  }
  return static_cast<ErrorKind>(type);
}

bool IsTransportError(const common::Error& err) { return KindOf(err) != ErrorKind::kNone; }

// The type is checked before the bit, as a kind value from elsewhere may use the same high bits
// for something else.
bool IsNetwork(const common::Error& err) { return IsTransportError(err) && (Traits(err) & kNetwork); }
bool IsTimeout(const common::Error& err) { return IsTransportError(err) && (Traits(err) & kTimeout); }
bool IsTemporary(const common::Error& err) { return IsTransportError(err) && (Traits(err) & kTemporary); }
bool IsExpired(const common::Error& err) { return IsTransportError(err) && (Traits(err) & kExpired); }
bool IsEndOfStream(const common::Error& err) { return IsTransportError(err) && (Traits(err) & kEndOfStream); }

common::Error SocketError(const boost::system::error_code& ec) {
  namespace error = boost::asio::error;
  int traits = kNetwork;
  if (ec == error::eof) traits |= kEndOfStream;
  if (ec == error::timed_out) traits |= kTimeout | kTemporary;
  // asio has no constant for ENFILE, so that code is built from the errno number. It takes the
  // category of ec because two error codes are equal only if number and category both agree.
  if (ec == error::would_block || ec == error::try_again || ec == error::interrupted ||
      ec == error::connection_reset || ec == error::connection_aborted || ec == error::no_buffer_space ||
      ec == error::no_memory || ec == error::no_descriptors || ec == boost::system::error_code(ENFILE, ec.category())) {
    traits |= kTemporary;
  }
  return Make(ErrorKind::kSocket, traits, ec == error::eof ? std::string("EOF") : ec.message());
}

common::Error NewConnectionError(const common::Error& cause, std::string_view op, std::string_view net,
                                 std::string_view source, std::string_view dest, std::string_view conn_ptr) {
  return Make(ErrorKind::kConnection, TraitsFromCause(cause),
              fmt::format("transport.ConnectionError<{}> {} failed: {}",
                          FieldsPart({{"network", net}, {"connection_ptr", conn_ptr}, {"source", source},
                                      {"destination", dest}}),
                          op, cause.Text()));
}

common::Error NewProtocolError(const common::Error& cause, std::string_view op, std::string_view proto_ptr) {
  return Make(ErrorKind::kProtocol, TraitsFromCause(cause),
              fmt::format("transport.ProtocolError<{}> {} failed: {}", FieldsPart({{"protocol_ptr", proto_ptr}}), op,
                          cause.Text()));
}

common::Error NewPoolError(const common::Error& cause, std::string_view op, std::string_view pool) {
  return Make(ErrorKind::kPool, TraitsFromCause(cause),
              fmt::format("transport.PoolError<{}> {} failed: {}", FieldsPart({{"pool", pool}}), op, cause.Text()));
}

common::Error NewConnectionHandlerError(const common::Error& cause, std::string_view handler_ptr, std::string_view net,
                                        std::string_view laddr, std::string_view raddr) {
  return Make(ErrorKind::kConnectionHandler, TraitsFromCause(cause),
              fmt::format("transport.ConnectionHandlerError<{}>: {}",
                          FieldsPart({{"handler_ptr", handler_ptr}, {"network", net}, {"local_addr", laddr},
                                      {"remote_addr", raddr}}),
                          cause.Text()));
}

common::Error NewListenerHandlerError(const common::Error& cause, std::string_view handler_ptr, std::string_view net,
                                      std::string_view addr) {
  return Make(ErrorKind::kListenerHandler, TraitsFromCause(cause),
              fmt::format("transport.ListenerHandlerError<{}>: {}",
                          FieldsPart({{"handler_ptr", handler_ptr}, {"network", net}, {"local_addr", addr},
                                      {"remote_addr", ""}}),
                          cause.Text()));
}

// Sets timeout but not network; only an error that wraps this one answers true to IsNetwork.
common::Error NewExpireError(std::string_view text) {
  return Make(ErrorKind::kExpire, kTimeout | kExpired, fmt::format("transport.ExpireError: {}", text));
}

// No trait is set, so IsNetwork and the other trait predicates are false while IsTransportError
// still holds.
common::Error NewUnsupportedProtocolError(std::string_view text) {
  return Make(ErrorKind::kUnsupportedProtocol, 0, fmt::format("transport.UnsupportedProtocolError: {}", text));
}

std::string PtrString(const void* object) { return fmt::format("{}", object); }

}  // namespace sipstack::transport
