#pragma once
// SctpChannels: the peer's SCTP association over DTLS application data, and its data channels
// (RFC 8831) opened with the channel establishment protocol (RFC 8832: DATA_CHANNEL_OPEN,
// DATA_CHANNEL_ACK). The platform only needs the channels announced: nothing is sent on them,
// and a message received on one is read and dropped.
//
// It is a plain class with no thread of its own. Its owner feeds it what DTLS decrypted
// (OnDtlsData), ticks it from its loop (Tick), and gets what DTLS must encrypt and send through
// the `send` handler. usrsctp runs in the process without threads (usrsctp_init_nothreads,
// once, on the first association): its timers advance only when some association is ticked,
// and are the process's, so the owners tick with readings of one clock, steady_clock::now().
// (The library also reads the system's clock itself: it retransmits DATA and sends heartbeats
// only once the real time has passed too, so no other clock drives those.)
//
// Threads: the calls of one association are serialised by its owner; different associations
// may be driven from different threads. The handlers run on the thread of the call that
// produced their event, after it has left the library, with no lock of ours held, and may call
// this association again (but not destroy it). A library timer that fires for another
// association while this one is ticked leaves that association's packets queued: they go out
// on its own next call (so tick every association, every 10 to 50 ms).
//
// Roles: the DTLS client opens even stream ids (0, 2, 4 ...) and the server odd ones
// (RFC 8832 section 6). Both sides send INIT, as RFC 8841 allows: an INIT collision is
// resolved by SCTP itself, and a peer that only answers (as the DTLS server) still connects.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "pkg/common/error.h"
#include "tools/pkg/logger/logger.h"

namespace webrtc::peer {

// The DTLS role of this end, which gives the stream ids it opens.
enum class DtlsRole { kClient, kServer };

// A channel, opened by either side.
struct DataChannel {
  std::uint16_t stream_id = 0;
  std::string label;
  std::string protocol;
  bool ordered = true;
  std::optional<std::uint32_t> max_retransmits;  // partial reliability by retransmissions
  std::optional<std::uint32_t> max_packet_life;  // partial reliability by lifetime, in ms
  bool local = false;                            // opened by us (our OPEN, their ACK)
  friend bool operator==(const DataChannel&, const DataChannel&) = default;
};

struct SctpOptions {
  std::uint16_t local_port = 5000;   // our a=sctp-port
  std::uint16_t remote_port = 5000;  // the answer's a=sctp-port
  // The largest SCTP packet handed to DTLS: inside a 1280-byte IPv6 path with the DTLS,
  // UDP, IP and TURN overheads.
  std::uint16_t mtu = 1200;
};

struct SctpHandlers {
  // One SCTP packet for DTLS to encrypt and send; the bytes are valid during the call only.
  std::function<void(std::span<const std::uint8_t>)> send;
  // A channel is open: ours when the peer's ACK arrived, theirs when their OPEN did (after our
  // ACK went out).
  std::function<void(const DataChannel&)> channel_open;
  // The association ended (aborted by the peer, lost, shut down), with the cause; once.
  std::function<void(const std::string&)> closed;
};

class SctpChannels {
 public:
  // One association on its own socket, not started. Fails when usrsctp cannot make the socket.
  static common::Result<std::unique_ptr<SctpChannels>> NewSctpChannels(const SctpOptions& options,
                                                                        SctpHandlers handlers, logger::Logger log);
  ~SctpChannels();  // Close()
  SctpChannels(const SctpChannels&) = delete;
  SctpChannels& operator=(const SctpChannels&) = delete;

  // Starts the association once DTLS is up: sends INIT (RFC 8841 section 10.1) and takes the
  // stream ids of `role`. Fails when called twice or after Close.
  common::Result<void> Start(DtlsRole role);
  // One DTLS application-data record as DTLS decrypted it: one SCTP packet. A packet that is
  // not SCTP of this association (too short, other ports, a bad checksum) is an error and
  // changes nothing; one the library drops for reasons of its own (a wrong verification tag)
  // is silently dropped, as SCTP wants.
  common::Result<void> OnDtlsData(std::span<const std::uint8_t> packet);
  // Runs the library's timers (retransmissions, heartbeats, delayed SACKs) up to `now` and
  // sends what this association has queued.
  void Tick(std::chrono::steady_clock::time_point now);

  // Opens a channel on the next stream id of our role with a DCEP OPEN (sent as soon as the
  // association is up) and returns that id; `channel_open` reports it when the peer's ACK
  // arrives. `max_retransmits`: none for a reliable channel. Fails before Start, after Close,
  // or when the stream ids of our role are spent.
  common::Result<std::uint16_t> OpenChannel(const std::string& label, const std::string& protocol, bool ordered,
                                            std::optional<std::uint32_t> max_retransmits);

  // Aborts the association (an ABORT goes out through `send`) and closes the socket; no
  // handler runs after it. Idempotent.
  void Close();

  // The channels open now, in the order they opened.
  std::vector<DataChannel> Channels() const;
  bool Established() const;
  // Data-channel messages received and dropped (the channels carry nothing for us).
  std::uint64_t DroppedMessages() const;

  struct State;  // what the library's callbacks reach, by the association's key

 private:
  SctpChannels(const SctpOptions& options, SctpHandlers handlers, logger::Logger log);
  // Sends what the library queued for this association and runs the handlers of its events,
  // outside every lock.
  void Flush();

  std::unique_ptr<State> state_;
};

}  // namespace webrtc::peer
