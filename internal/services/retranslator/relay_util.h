#pragma once
// What the relay's legs share: an address several tasks read while control replaces it, the
// resolution of the endpoint's "%s:%d" texts, the platform's codec numbers, one start of a
// leg (its stop and done signals), the drop counters and the rate-limited packet-path lines.

#include <atomic>
#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "pkg/common/async/signal.h"
#include "pkg/common/error.h"
#include "pkg/common/locked_value.h"
#include "pkg/common/log_limiter.h"
#include "pkg/sipua/media/rtp/stream.h"
#include "tools/pkg/logger/logger.h"

namespace retranslator {

using Endpoint = sipua::media::rtp::Endpoint;
using Stream = std::shared_ptr<sipua::media::rtp::RTPStreamController>;

// Datagrams a leg handles from one receive call, at most.
inline constexpr std::size_t kBatch = 32;
// The platform's number of VP8, the codec of every stream the platform's tracks carry.
inline constexpr int kVP8 = 3;

inline std::int64_t Nanos(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// An address published by control tasks and read per batch by a packet task.
using SharedEndpoint = common::LockedValue<std::optional<Endpoint>>;

// The endpoint's address of one of the call's sockets as its SDP names it (where we send),
// and the one source whose datagrams are taken there: the SDP's address or, for an endpoint
// behind NAT, the first source that sends. Datagrams of any other source are not the
// endpoint's. Once the SDP's address itself sends, it is the source (the endpoint is not
// behind NAT after all); the source taken is forgotten when a renegotiation names another
// address. An RTCP socket follows its medium's RTP: behind NAT it takes only a source on the
// address the endpoint's RTP comes from, so that a stranger cannot stand in for an endpoint
// that sends no RTCP.
// Load reads an immutable snapshot of the SDP's address: a packet path sending to it never
// waits for the control step that stores a new one.
class EndpointSource {
 public:
  std::optional<Endpoint> Load() const {
    const std::shared_ptr<const Endpoint> sdp = sdpSnapshot_.load(std::memory_order_acquire);
    if (!sdp) return std::nullopt;
    return *sdp;
  }
  void Store(std::optional<Endpoint> addr) {
    std::lock_guard lock(mu_);
    if (addr != sdp_) taken_.reset();
    sdp_ = addr;
    sdpSnapshot_.store(addr ? std::make_shared<const Endpoint>(*addr) : nullptr, std::memory_order_release);
  }
  void Follow(std::shared_ptr<const EndpointSource> media) {
    std::lock_guard lock(mu_);
    media_ = std::move(media);
  }
  // Whether a datagram from `from` is the endpoint's; the first source is taken.
  bool Accept(const Endpoint& from) {
    std::lock_guard lock(mu_);
    if (taken_ == from) return true;
    if (from != sdp_) {
      if (taken_) return false;
      if (media_ && media_->TakenAddress() != from.address()) return false;
    }
    taken_ = from;
    return true;
  }
  std::optional<boost::asio::ip::address> TakenAddress() const {
    std::lock_guard lock(mu_);
    if (!taken_) return std::nullopt;
    return taken_->address();
  }

 private:
  mutable std::mutex mu_;
  std::optional<Endpoint> sdp_;
  std::atomic<std::shared_ptr<const Endpoint>> sdpSnapshot_;  // sdp_ as Load reads it
  std::optional<Endpoint> taken_;
  std::shared_ptr<const EndpointSource> media_;  // the RTP source an RTCP source follows
};

// The line of a datagram dropped because another source than the endpoint's sent it.
std::string ForeignSourceLine(const Endpoint& from);

// "host:port" as a UDP address: literal IPs at once, names through the resolver (once per
// call set-up or renegotiation, never on a packet path).
common::Result<Endpoint> ResolveUDPAddr(const std::string& host, int port);

// The codec numbers of the transcoder and SIP translator schemas; nullopt for a name outside
// the table (the caller picks its default).
std::optional<int> CodecNumber(std::string_view name);
// The number of a MIME type as the platform's presentation track names it (any case).
std::optional<int> MimeCodecNumber(std::string_view mime);

// A signal closed when either of two closes (a leg's stop: its own stop or the call's
// context); the watches run on `executor`.
common::async::Signal AnyOf(const boost::asio::any_io_executor& executor, const common::async::Signal& a,
                            const common::async::Signal& b);

// One start of a leg or direction: closing `stop` ends it; `done` closes once its way out
// (output removal included) has run.
struct Run {
  common::async::Signal stop;
  common::async::Signal done;
};

// Counts of what a leg dropped, per reason; read by tests and the statistics.
struct DropCounters {
  std::atomic<std::uint64_t> undecodable{0};         // not RTP version 2, too short
  std::atomic<std::uint64_t> payloadTypeMismatch{0};  // not the negotiated payload type
  std::atomic<std::uint64_t> sendFailed{0};
  std::atomic<std::uint64_t> notConnected{0};         // for the platform while the peer is down
  std::atomic<std::uint64_t> dtmfOverflow{0};         // oldest DTMF key dropped
  std::atomic<std::uint64_t> foreignSource{0};        // from a source that is not the endpoint
};

// Lines of a packet path: at most one a second per reason, the held-back count with the next.
class PacketLog {
 public:
  PacketLog(logger::Logger log, common::LogLimiter::Clock::time_point (*now)() = common::LogLimiter::Clock::now)
      : log_(std::move(log)), limiter_([now] { return now(); }) {}
  PacketLog(logger::Logger log, std::function<common::LogLimiter::Clock::time_point()> now)
      : log_(std::move(log)), limiter_(std::move(now)) {}
  void Warn(std::string_view reason, const std::string& line) { Write(false, reason, line); }
  // The same with the line made only when it is written (a flood costs no formatting).
  template <class MakeLine>
    requires std::invocable<MakeLine>
  void Warn(std::string_view reason, MakeLine make) {
    std::uint64_t suppressed = 0;
    if (!limiter_.Allow(reason, suppressed)) return;
    suppressed > 0 ? log_.Warnw(make(), "suppressed", suppressed) : log_.Warn(make());
  }
  void Error(std::string_view reason, const std::string& line) { Write(true, reason, line); }
  const logger::Logger& Log() const { return log_; }

 private:
  void Write(bool error, std::string_view reason, const std::string& line) {
    std::uint64_t suppressed = 0;
    if (!limiter_.Allow(reason, suppressed)) return;
    if (suppressed > 0) {
      error ? log_.Errorw(line, "suppressed", suppressed) : log_.Warnw(line, "suppressed", suppressed);
    } else {
      error ? log_.Error(line) : log_.Warn(line);
    }
  }
  logger::Logger log_;
  common::LogLimiter limiter_;
};

}  // namespace retranslator
