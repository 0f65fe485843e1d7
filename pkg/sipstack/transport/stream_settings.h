#pragma once
// The deadlines and bounds of stream connections (TCP, TLS, WebSocket): apart from the
// stream code, so that whoever configures the transport needs none of it.

#include <chrono>
#include <cstddef>

namespace sipstack::transport {

using Duration = std::chrono::steady_clock::duration;

// Deadlines and bounds of the stream connections of one protocol; tests scale them down.
struct StreamSettings {
  // An idle connection is dropped after this long; every message passed up renews it.
  Duration ttl = std::chrono::hours(1);
  // An accepted connection that has not sent a whole message yet is dropped after this long;
  // its first message moves it to `ttl`.
  Duration first_message_ttl = std::chrono::seconds(32);
  // A message begun must be whole within this long, or its connection is dropped: a peer
  // that sends a byte now and then holds nothing for long.
  Duration head_timeout = std::chrono::seconds(32);
  // Dial and handshakes of an outgoing connection.
  Duration connect_timeout = std::chrono::seconds(10);
  // The server handshake of an accepted connection (TLS, WebSocket).
  Duration handshake_timeout = std::chrono::seconds(10);
  // One write to the socket.
  Duration write_timeout = std::chrono::seconds(10);
  // Bytes queued on one connection and not yet written.
  std::size_t write_queue_bytes = 4u << 20;
  // Connections of one protocol. An accept beyond it closes the oldest accepted connection
  // that has not sent a whole message yet, or else is refused.
  std::size_t max_connections = 4096;
};

}  // namespace sipstack::transport
