#pragma once
// The one kind of media socket of a call: a UDP socket bound to one local address, a send
// that never waits, and a read loop that hands every datagram to a callback. It moves
// datagrams and knows nothing of RTP.
//
//   auto stream = NewRtpUDPStream(io.get_executor(), "127.0.0.1", port, port, 3,
//                                 [](std::span<const uint8_t> bytes, const Endpoint& from) {...});
//   (*stream)->AsyncRead(stop);            // until `stop` closes or Close
//   (*stream)->Send(bytes, peer);
//
// The callback runs on the read task with a view of the loop's buffer, valid only during the
// call (CopyDatagram keeps one). Once Close returns, no callback runs any more (Close called
// from inside the callback only keeps later ones from starting).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/udp.hpp>

#include "pkg/common/async/signal.h"
#include "pkg/common/error.h"

namespace sipua::media::rtp {

using Endpoint = boost::asio::ip::udp::endpoint;
using OnPacket = std::function<void(std::span<const std::uint8_t> datagram, const Endpoint& from)>;

// The datagrams one receive call took, in arrival order, oversize ones left out. The bytes are
// the read loop's own buffers, valid only during the callback; a relay may rewrite them in
// place and send them on from there.
class ReceivedBatch {
 public:
  ReceivedBatch(std::span<const std::span<std::uint8_t>> datagrams, std::span<const Endpoint* const> from)
      : datagrams_(datagrams), from_(from) {}
  std::size_t size() const { return datagrams_.size(); }
  bool empty() const { return datagrams_.empty(); }
  std::span<std::uint8_t> operator[](std::size_t i) const { return datagrams_[i]; }
  const Endpoint& From(std::size_t i) const { return *from_[i]; }

 private:
  std::span<const std::span<std::uint8_t>> datagrams_;
  std::span<const Endpoint* const> from_;
};
using OnBatch = std::function<void(const ReceivedBatch& batch)>;

// One datagram of a SendBatch.
struct OutDatagram {
  std::span<const std::uint8_t> bytes;
  Endpoint to;
};

// The largest datagram that passes; a longer one is dropped and counted, never cut.
inline constexpr std::size_t kMaxDatagramSize = 1500;

struct StreamCounters {
  std::uint64_t OversizeDropped = 0;  // received datagrams longer than kMaxDatagramSize
  std::uint64_t SendDropped = 0;      // sends refused by a full socket buffer
};

class RTPStreamController {
 public:
  virtual ~RTPStreamController() = default;

  // Starts the read loop in a task of its own and returns. The loop ends when `ctx` closes,
  // on Close, or when the callback throws ("panic in AsyncRead: ..."). Once per stream.
  virtual void AsyncRead(common::async::Signal ctx) = 0;
  // Stops the read loop and closes the socket; later sends fail. Safe from any thread.
  virtual void Close() = 0;
  virtual Endpoint LocalAddr() const = 0;
  // The read loop on the calling thread, until Close (the executor must be run by other
  // threads).
  virtual void Read() = 0;
  // The destination of the most recent Send; none before the first.
  virtual std::optional<Endpoint> RemoteAddr() const = 0;
  // Writes one datagram without waiting; any number of threads may send at once. A full
  // socket buffer drops and counts the datagram and gives an error.
  virtual common::Result<std::size_t> Send(std::span<const std::uint8_t> datagram, const Endpoint& to) = 0;
  // Writes the datagrams in order with as few system calls as the socket allows (sendmmsg,
  // up to 32 at a time), without waiting; gives how many went out. Datagrams refused by a
  // full socket buffer are dropped and counted, and the error says how many.
  virtual common::Result<std::size_t> SendBatch(std::span<const OutDatagram> datagrams) = 0;
  virtual StreamCounters Counters() const = 0;
};

// Binds a UDP socket to the IP of `host` (all local addresses when `host` is not an IP) and
// `port` (0: a free one; LocalAddr names it). `max_port` only goes into the start-up line;
// `log_level` is the level of the "Media" logger when this is its first use. Fails with
// "ListenUDP: err => <cause>".
common::Result<std::shared_ptr<RTPStreamController>> NewRtpUDPStream(boost::asio::any_io_executor executor,
                                                                     std::string_view host, int port, int max_port,
                                                                     int log_level, OnPacket on_packet);
// The same with a callback that takes each receive call's datagrams at once.
common::Result<std::shared_ptr<RTPStreamController>> NewRtpUDPStream(boost::asio::any_io_executor executor,
                                                                     std::string_view host, int port, int max_port,
                                                                     int log_level, OnBatch on_batch);

// "127.0.0.1:5004", "[::1]:5004".
std::string EndpointText(const Endpoint& endpoint);

}  // namespace sipua::media::rtp
