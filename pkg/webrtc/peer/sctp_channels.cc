/*
 * Runs WebRTC data channel signalling over usrsctp, with DTLS as the packet carrier and no threads
 * of its own. Packets enter through OnDtlsData and time through Tick; the library's callbacks
 * merely queue output and received data in the association's State. Flush then handles the queue
 * under the process-wide lock and runs the owner's handlers after releasing it. Start has to come
 * before OpenChannel, and a channel counts as open once its DCEP OPEN is acknowledged, by either
 * side. Application messages on the channels are counted and dropped.
 */
#include "pkg/webrtc/peer/sctp_channels.h"

#include <arpa/inet.h>
#include <usrsctp.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <unordered_map>

#include <fmt/format.h>

#include "pkg/common/log_limiter.h"

namespace webrtc::peer {

namespace {

// Payload protocol identifiers (RFC 8831 section 8)
constexpr std::uint32_t kPpidControl = 50;
// Handle compares against these to tell a known message type from an unknown one. Both are
// dropped, but an unknown one also gives a warning.
constexpr std::uint32_t kPpidString = 51;
constexpr std::uint32_t kPpidBinaryPartial = 52;
constexpr std::uint32_t kPpidBinary = 53;
constexpr std::uint32_t kPpidStringPartial = 54;
constexpr std::uint32_t kPpidStringEmpty = 56;
constexpr std::uint32_t kPpidBinaryEmpty = 57;

// DCEP (RFC 8832 section 5)
constexpr std::uint8_t kMessageAck = 0x02;
constexpr std::uint8_t kMessageOpen = 0x03;
// A flag bit, combined with one of the three kinds below: 0x81 is an unordered channel with
// limited retransmissions.
constexpr std::uint8_t kChannelUnordered = 0x80;
constexpr std::uint8_t kChannelReliable = 0x00;
constexpr std::uint8_t kChannelRexmit = 0x01;
constexpr std::uint8_t kChannelTimed = 0x02;
// Message type 1, channel type 1, priority 2, reliability 4, label length 2 and protocol length 2
// bytes; the label and the protocol follow.
constexpr std::size_t kOpenHeaderSize = 12;

// Streams each side may open: what WebRTC stacks ask for in their INIT.
constexpr std::uint16_t kStreams = 1024;
// A DCEP message longer than this (a label and a protocol of 64 KiB each at most) is refused
// while it is reassembled.
constexpr std::size_t kMaxControlMessage = kOpenHeaderSize + 2 * 0xffff;

// Two ports of 2 bytes, a verification tag of 4 and a checksum of 4. A chunk header adds type,
// flags and a 2-byte length, so the shortest packet accepted has 16 bytes.
constexpr std::size_t kCommonHeaderSize = 12;
constexpr std::size_t kChunkHeaderSize = 4;

// Network byte order, whatever the host's: the bytes 0x13 0x88 give 5000. The caller must have
// checked that enough bytes are there.
std::uint16_t Get16(const std::uint8_t* b) { return static_cast<std::uint16_t>(b[0] << 8 | b[1]); }
std::uint32_t Get32(const std::uint8_t* b) {
  return std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 | std::uint32_t{b[2]} << 8 | b[3];
}

}  // namespace

// What the library hands us for one association, queued under the library's lock while its
// callbacks run and taken by the association's own calls.
struct SctpChannels::State {
  struct Received {
    bool notification = false;
    std::uint16_t stream = 0;
    std::uint32_t ppid = 0;
    bool end_of_record = false;
    std::vector<std::uint8_t> bytes;
  };
  struct Channel {
    DataChannel info;
    // False from OpenChannel until the peer's ACK arrives; a channel the peer opened is stored as
    // true at once.
    bool open = false;
  };

  State(const SctpOptions& o, SctpHandlers h, logger::Logger l)
      : options(o), handlers(std::move(h)), log(std::move(l)) {}

  SctpOptions options;
  SctpHandlers handlers;
  logger::Logger log;
  common::LogLimiter limiter;
  std::uintptr_t key = 0;  // the AF_CONN address and the socket's ulp_info
  struct socket* sock = nullptr;
  std::vector<std::uint8_t> scratch;  // a received packet with its checksum zeroed
  bool flushing = false;              // the owner's thread only

  // Under the library's lock (`closed` is written only by the owner's Close, which may read it
  // without the lock):
  bool started = false;
  bool closed = false;
  bool established = false;
  // Latched by the first cause of a close, so that a shutdown reported by several notifications
  // gives one closed event.
  bool close_reported = false;
  // Our next stream id, even or odd by DTLS role and raised by 2 per channel.
  std::uint16_t next_stream = 0;
  // How many streams the association allows us, known once it is up; SendOpen refuses ids at or
  // above it.
  std::uint16_t outbound_streams = 0;
  std::vector<std::vector<std::uint8_t>> outbox;  // SCTP packets for DTLS
  std::vector<Received> inbox;                    // messages and notifications
  std::map<std::uint16_t, std::vector<std::uint8_t>> partial;  // DCEP messages in pieces
  std::map<std::uint16_t, Channel> channels;                    // by stream id
  std::vector<std::uint16_t> pending_open;  // our OPENs waiting for the association
  std::vector<DataChannel> opened;          // channel_open events to run
  // Ids of the open channels in the order they opened. Channels() looks each up in `channels` with
  // at(), which throws on a missing id, so whoever drops an open channel must remove it from both.
  std::vector<std::uint16_t> open_order;
  std::string closed_cause;                 // the closed event to run
  std::uint64_t dropped = 0;

  // Handling of what arrived, under the library's lock.
  void Process();
  void Handle(Received& r);
  void OnNotification(const std::vector<std::uint8_t>& bytes);
  void OnControl(std::uint16_t stream, const std::vector<std::uint8_t>& bytes);
  void OnOpen(std::uint16_t stream, const std::vector<std::uint8_t>& bytes);
  void OnStreamsReset(std::span<const std::uint16_t> streams);
  bool SendControl(std::uint16_t stream, std::span<const std::uint8_t> message);
  void SendOpen(std::uint16_t stream);
  void Closed(std::string cause);
  // The limiter is asked by `reason`, not by the finished text, so messages that vary only in
  // stream or size share one limit. The format runs after the limiter has agreed.
  template <class... A>
  void Warn(std::string_view reason, fmt::format_string<A...> format, A&&... args) {
    std::uint64_t suppressed = 0;
    if (!limiter.Allow(reason, suppressed)) return;
    log.Warnw(fmt::format(format, std::forward<A>(args)...), "suppressed", suppressed);
  }
};

namespace {

// usrsctp is one library state per process: this is its one owner. It initialises the library
// once, holds the lock that every call into it takes (its callbacks run inside those calls, so
// they run under it too), keeps the process's timer clock, and finds the association of a
// callback by its key (the AF_CONN address and the socket's ulp_info): a callback for an
// association that has closed finds nothing and is dropped.
class Library {
 public:
  static Library& Get() {
    static Library* library = new Library();  // never destroyed: the library has no clean end
    return *library;
  }

  // Not recursive. The callbacks run with it held and must not take it, and the owner's handlers
  // must run without it, since they may call back into SctpChannels.
  std::mutex mu;
  // Pointers that own nothing: an entry has to be gone before its State is destroyed, which Close,
  // called by the destructor, sees to.
  std::unordered_map<std::uintptr_t, SctpChannels::State*> live;
  // Counted up and not reused, so a late callback with an old key cannot reach a newer
  // association. Starting at 1 keeps the key from being a null pointer.
  std::uintptr_t next_key = 1;
  bool ticked = false;
  std::chrono::steady_clock::time_point last_tick;

  SctpChannels::State* Find(void* key) {
    auto it = live.find(reinterpret_cast<std::uintptr_t>(key));
    return it == live.end() ? nullptr : it->second;
  }

 private:
  Library() {
    // Without threads the library has no timer of its own: retransmissions and timeouts move only
    // when Tick calls usrsctp_handle_timers. Port 0 means no UDP encapsulation; packets leave
    // through OnOutput.
    usrsctp_init_nothreads(0, &Library::OnOutput, nullptr);
    // Features data channels do not use, off: less for a peer to reach.
    usrsctp_sysctl_set_sctp_ecn_enable(0);
    usrsctp_sysctl_set_sctp_asconf_enable(0);
    usrsctp_sysctl_set_sctp_auth_enable(0);
    // No ABORT answers to packets of no association: DTLS carries only ours.
    usrsctp_sysctl_set_sctp_blackhole(2);
  }

  // Copies the packet, because it is sent after the library's call has returned and the lock is
  // released. The result is 0 even when the key finds no association: that packet is simply
  // discarded.
  static int OnOutput(void* key, void* buffer, std::size_t length, std::uint8_t /*tos*/, std::uint8_t /*set_df*/) {
    if (auto* state = Get().Find(key)) {
      const auto* bytes = static_cast<const std::uint8_t*>(buffer);
      state->outbox.emplace_back(bytes, bytes + length);
    }
    return 0;
  }
};

int OnReceive(struct socket* /*sock*/, union sctp_sockstore /*addr*/, void* data, std::size_t length,
              struct sctp_rcvinfo info, int flags, void* ulp_info) {
  if (data == nullptr) return 1;
  if (auto* state = Library::Get().Find(ulp_info)) {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    // The payload protocol id arrives in network byte order. MSG_EOR marks the last piece of a
    // message, which Handle needs in order to join a DCEP message delivered in parts.
    state->inbox.push_back({(flags & MSG_NOTIFICATION) != 0, info.rcv_sid, ntohl(info.rcv_ppid),
                            (flags & MSG_EOR) != 0, std::vector<std::uint8_t>(bytes, bytes + length)});
  }
  // Freed whether or not an association was found; the bytes queued above are a copy.
  std::free(data);  // the library's, handed over
  return 1;
}

struct sockaddr_conn ConnAddress(std::uintptr_t key, std::uint16_t port) {
  struct sockaddr_conn address {};
  address.sconn_family = AF_CONN;
  address.sconn_port = htons(port);
  // The key travels as a number in a pointer's clothing and is not dereferenced here. The library
  // passes it back as the first argument of OnOutput.
  address.sconn_addr = reinterpret_cast<void*>(key);
  return address;
}

// The option's size is taken from T, so `value` must have exactly the type the option expects.
// `what` names the option in the error.
template <class T>
common::Result<void> SetOption(struct socket* sock, int level, int name, const T& value, std::string_view what) {
  if (usrsctp_setsockopt(sock, level, name, &value, sizeof value) != 0) {
    return common::Fail(fmt::format("sctp: setting {}: {}", what, std::strerror(errno)));
  }
  return {};
}

}  // namespace

void SctpChannels::State::Process() {
  // What the handling sends may make the library deliver more: a batch at a time.
  while (!inbox.empty()) {
    // Moved out first, because Handle may send, and the library may then call OnReceive, which
    // appends to `inbox`; a loop over `inbox` itself would lose its iterators. Anything added
    // meanwhile is the next batch.
    std::vector<Received> batch = std::move(inbox);
    inbox.clear();
    for (Received& r : batch) Handle(r);
  }
}

void SctpChannels::State::Handle(Received& r) {
  if (r.notification) return OnNotification(r.bytes);
  if (r.ppid != kPpidControl) {
    // The channels carry nothing for us: text, binary, empty or of a protocol we do not know.
    if (r.end_of_record) ++dropped;
    const bool known = r.ppid == kPpidString || r.ppid == kPpidBinaryPartial || r.ppid == kPpidBinary ||
                       r.ppid == kPpidStringPartial || r.ppid == kPpidStringEmpty || r.ppid == kPpidBinaryEmpty;
    if (!known) Warn("unknown ppid", "sctp: message of payload protocol {} on stream {} dropped", r.ppid, r.stream);
    return;
  }
  // A DCEP message the library delivered in pieces is put together first.
  auto& pieces = partial[r.stream];
  // Checked before the bytes are added, so the buffer of a stream stays within 131082 bytes: the
  // 12-byte header and two strings of 65535.
  if (pieces.size() + r.bytes.size() > kMaxControlMessage) {
    Warn("dcep too long", "sctp: DCEP message on stream {} longer than {} bytes dropped", r.stream,
         kMaxControlMessage);
    partial.erase(r.stream);
    return;
  }
  pieces.insert(pieces.end(), r.bytes.begin(), r.bytes.end());
  if (!r.end_of_record) return;
  // Taken out before the erase, after which `pieces` refers to nothing.
  const std::vector<std::uint8_t> message = std::move(pieces);
  partial.erase(r.stream);
  OnControl(r.stream, message);
}

void SctpChannels::State::OnNotification(const std::vector<std::uint8_t>& bytes) {
  union sctp_notification n;
  // The header must be complete before sn_type is read. The copy may fill just part of the union,
  // so each case checks the size of its own structure before using its fields.
  if (bytes.size() < sizeof n.sn_header) return;
  std::memcpy(&n, bytes.data(), std::min(bytes.size(), sizeof n));
  switch (n.sn_header.sn_type) {
    case SCTP_ASSOC_CHANGE: {
      if (bytes.size() < sizeof n.sn_assoc_change) return;
      const auto& change = n.sn_assoc_change;
      switch (change.sac_state) {
        case SCTP_COMM_UP:
          // Only the first report counts; a repeated one changes nothing.
          if (established) return;
          established = true;
          outbound_streams = change.sac_outbound_streams;
          log.Debugw("sctp association up", "outbound_streams", change.sac_outbound_streams, "inbound_streams",
                     change.sac_inbound_streams);
          // Channels asked for before the association was up, opened in the order they were
          // requested. outbound_streams has to be set by now, since SendOpen compares against it.
          for (std::uint16_t stream : pending_open) SendOpen(stream);
          pending_open.clear();
          return;
        case SCTP_COMM_LOST: return Closed("association lost");
        case SCTP_SHUTDOWN_COMP: return Closed("association shut down");
        case SCTP_CANT_STR_ASSOC: return Closed("association could not be started");
        case SCTP_RESTART: log.Warn("sctp association restarted by the peer"); return;
        default: return;
      }
    }
    case SCTP_SHUTDOWN_EVENT: return Closed("association shut down by the peer");
    case SCTP_STREAM_RESET_EVENT: {
      const auto& reset = n.sn_strreset_event;
      if (bytes.size() < sizeof reset) return;
      // Only resets of the peer's outgoing streams, which are incoming to us, mean that it closed
      // channels. The notice that our own reset went through lacks this flag and ends here.
      if ((reset.strreset_flags & SCTP_STREAM_RESET_INCOMING_SSN) == 0) return;
      if ((reset.strreset_flags & (SCTP_STREAM_RESET_DENIED | SCTP_STREAM_RESET_FAILED)) != 0) return;
      // The stream ids follow the fixed part of the event, two bytes each: 6 bytes after it are 3
      // ids.
      const std::size_t count = (std::min<std::size_t>(bytes.size(), reset.strreset_length) - sizeof reset) / 2;
      std::vector<std::uint16_t> streams(count);
      std::memcpy(streams.data(), bytes.data() + sizeof reset, count * 2);
      OnStreamsReset(streams);
      return;
    }
    default: return;
  }
}

// The peer closed these channels by resetting its outgoing streams (RFC 8831 section 6.7): we
// reset ours of the same ids, which closes them both ways.
void SctpChannels::State::OnStreamsReset(std::span<const std::uint16_t> streams) {
  std::vector<std::uint16_t> ours;
  for (std::uint16_t stream : streams) {
    auto it = channels.find(stream);
    // An id without a channel, such as one closed before, is passed over and not reset again.
    if (it == channels.end()) continue;
    log.Debugw("data channel closed by the peer", "label", it->second.info.label, "stream", stream);
    // Both records go together, to keep Channels() from looking up an id that has no entry.
    std::erase(open_order, stream);
    channels.erase(it);
    ours.push_back(stream);
  }
  if (ours.empty() || sock == nullptr) return;
  // The request is a structure with a variable tail: the fixed part, then one 16-bit id per
  // stream. Three channels add 6 bytes, and srs_number_streams has to agree with that.
  std::vector<std::uint8_t> request(sizeof(struct sctp_reset_streams) + ours.size() * 2);
  auto* reset = reinterpret_cast<struct sctp_reset_streams*>(request.data());
  reset->srs_assoc_id = SCTP_ALL_ASSOC;
  reset->srs_flags = SCTP_STREAM_RESET_OUTGOING;
  reset->srs_number_streams = static_cast<std::uint16_t>(ours.size());
  std::memcpy(request.data() + sizeof(struct sctp_reset_streams), ours.data(), ours.size() * 2);
  if (usrsctp_setsockopt(sock, IPPROTO_SCTP, SCTP_RESET_STREAMS, request.data(),
                         static_cast<socklen_t>(request.size())) != 0) {
    Warn("stream reset", "sctp: resetting {} closed streams: {}", ours.size(), std::strerror(errno));
  }
}

void SctpChannels::State::OnControl(std::uint16_t stream, const std::vector<std::uint8_t>& bytes) {
  if (bytes.empty()) return Warn("dcep", "sctp: empty DCEP message on stream {}", stream);
  if (bytes[0] == kMessageOpen) return OnOpen(stream, bytes);
  if (bytes[0] != kMessageAck) {
    return Warn("dcep", "sctp: DCEP message of type {} on stream {} ignored", bytes[0], stream);
  }
  auto it = channels.find(stream);
  // An ACK is valid once, for a channel we opened ourselves. One for a stream without a channel,
  // for a channel of the peer or for one already open gives a warning and no second channel_open
  // event.
  if (it == channels.end() || !it->second.info.local || it->second.open) {
    return Warn("dcep", "sctp: DCEP ACK on stream {}, which waits for none", stream);
  }
  it->second.open = true;
  open_order.push_back(stream);
  opened.push_back(it->second.info);
}

// Validates the peer's OPEN, acknowledges it and records the channel as open. A message that fails
// a check gets a warning and no ACK, and leaves `channels` as it was.
void SctpChannels::State::OnOpen(std::uint16_t stream, const std::vector<std::uint8_t>& bytes) {
  if (bytes.size() < kOpenHeaderSize) {
    return Warn("dcep", "sctp: DCEP OPEN of {} bytes on stream {}, shorter than {}", bytes.size(), stream,
                kOpenHeaderSize);
  }
  const std::uint8_t type = bytes[1];
  const std::uint32_t reliability = Get32(&bytes[4]);
  const std::size_t label_size = Get16(&bytes[8]);
  const std::size_t protocol_size = Get16(&bytes[10]);
  // The lengths must account for the message exactly: a label of 4 and no protocol need 16 bytes.
  // This keeps the reads below within the message and refuses trailing bytes.
  if (kOpenHeaderSize + label_size + protocol_size != bytes.size()) {
    return Warn("dcep", "sctp: DCEP OPEN on stream {}: label of {} and protocol of {} bytes in {} bytes", stream,
                label_size, protocol_size, bytes.size());
  }
  // Without the order flag the kind remains: 0x82 becomes 0x02, a channel limited by time, and the
  // flag makes it unordered below.
  const std::uint8_t kind = type & ~kChannelUnordered;
  if (kind != kChannelReliable && kind != kChannelRexmit && kind != kChannelTimed) {
    return Warn("dcep", "sctp: DCEP OPEN on stream {} of channel type {} ignored", stream, type);
  }
  if (channels.contains(stream)) {
    return Warn("dcep", "sctp: DCEP OPEN on stream {}, which has a channel already", stream);
  }
  DataChannel channel;
  channel.stream_id = stream;
  channel.label.assign(reinterpret_cast<const char*>(&bytes[kOpenHeaderSize]), label_size);
  channel.protocol.assign(reinterpret_cast<const char*>(&bytes[kOpenHeaderSize + label_size]), protocol_size);
  channel.ordered = (type & kChannelUnordered) == 0;
  // The one reliability field means a retransmission count or a lifetime, depending on the kind;
  // for a reliable channel it is ignored and both limits stay unset.
  if (kind == kChannelRexmit) channel.max_retransmits = reliability;
  if (kind == kChannelTimed) channel.max_packet_life = reliability;
  const std::uint8_t ack[] = {kMessageAck};
  // The ACK goes first: if it cannot be sent, the channel is not recorded and no event is raised.
  if (!SendControl(stream, ack)) return;
  channels[stream] = {channel, true};
  open_order.push_back(stream);
  opened.push_back(std::move(channel));
}

// Hands one DCEP message to the library, under its lock. The resulting packet reaches `outbox`
// through OnOutput and leaves with the next round of Flush.
bool SctpChannels::State::SendControl(std::uint16_t stream, std::span<const std::uint8_t> message) {
  // DCEP messages go reliably and in order on the channel's own stream (RFC 8832 section 6).
  struct sctp_sendv_spa spa {};
  spa.sendv_flags = SCTP_SEND_SNDINFO_VALID;
  spa.sendv_sndinfo.snd_sid = stream;
  // In network byte order, matching the ntohl in OnReceive.
  spa.sendv_sndinfo.snd_ppid = htonl(kPpidControl);
  // Marks the end of the record, so that the peer sees a whole message.
  spa.sendv_sndinfo.snd_flags = SCTP_EOR;
  if (usrsctp_sendv(sock, message.data(), message.size(), nullptr, 0, &spa, sizeof spa, SCTP_SENDV_SPA, 0) < 0) {
    Warn("dcep send", "sctp: sending a DCEP message on stream {}: {}", stream, std::strerror(errno));
    return false;
  }
  return true;
}

void SctpChannels::State::SendOpen(std::uint16_t stream) {
  auto it = channels.find(stream);
  if (it == channels.end()) return;
  const DataChannel& c = it->second.info;
  // Ids count from 0: with 256 streams allowed, 255 is the last that works. The channel is
  // forgotten and no channel_open event follows, though OpenChannel may have returned its id long
  // before.
  if (stream >= outbound_streams) {
    log.Errorw("data channel not opened: the peer allows fewer streams", "label", c.label, "stream", stream,
               "outbound_streams", outbound_streams);
    channels.erase(it);
    return;
  }
  // Tests whether a limit was given, not its value: a limit of 0 retransmissions on an unordered
  // channel gives type 0x81 with reliability 0, while no limit gives 0x80.
  std::uint8_t type = c.max_retransmits ? kChannelRexmit : kChannelReliable;
  if (!c.ordered) type |= kChannelUnordered;
  const std::uint32_t reliability = c.max_retransmits.value_or(0);
  // The fields are big-endian, as OnOpen reads them. OpenChannel has limited both strings to 65535
  // bytes, so two bytes hold each length: 300 is written as 0x01 0x2C.
  std::vector<std::uint8_t> open = {kMessageOpen, type, 0, 0,  // priority 0
                                    static_cast<std::uint8_t>(reliability >> 24),
                                    static_cast<std::uint8_t>(reliability >> 16),
                                    static_cast<std::uint8_t>(reliability >> 8),
                                    static_cast<std::uint8_t>(reliability),
                                    static_cast<std::uint8_t>(c.label.size() >> 8),
                                    static_cast<std::uint8_t>(c.label.size()),
                                    static_cast<std::uint8_t>(c.protocol.size() >> 8),
                                    static_cast<std::uint8_t>(c.protocol.size())};
  open.insert(open.end(), c.label.begin(), c.label.end());
  open.insert(open.end(), c.protocol.begin(), c.protocol.end());
  // A channel whose OPEN could not be sent would wait for an ACK that never comes, so it is
  // removed.
  if (!SendControl(stream, open)) channels.erase(it);
}

// Keeps the first cause and leaves the event to Flush, because the lock is held here and a handler
// must not run under it.
void SctpChannels::State::Closed(std::string cause) {
  if (close_reported) return;
  close_reported = true;
  established = false;
  closed_cause = std::move(cause);
}

common::Result<std::unique_ptr<SctpChannels>> SctpChannels::NewSctpChannels(const SctpOptions& options,
                                                                              SctpHandlers handlers,
                                                                              logger::Logger log) {
  std::unique_ptr<SctpChannels> channels(new SctpChannels(options, std::move(handlers), std::move(log)));
  State& s = *channels->state_;
  Library& library = Library::Get();
  // Declared after `channels` on purpose: on an early return the lock is released before
  // `channels` is destroyed, whose Close takes the same mutex. The other order would deadlock.
  std::lock_guard lock(library.mu);
  s.key = library.next_key++;
  s.sock = usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, &OnReceive, nullptr, 0, reinterpret_cast<void*>(s.key));
  if (s.sock == nullptr) return common::Fail(fmt::format("sctp: making the socket: {}", std::strerror(errno)));
  // Registered before any further call, so that callbacks made from now on find the association.
  library.live.emplace(s.key, &s);
  usrsctp_register_address(reinterpret_cast<void*>(s.key));

  // One function for all the steps, so that a failure in any of them reaches the single clean-up
  // below.
  const auto set_up = [&]() -> common::Result<void> {
    if (usrsctp_set_non_blocking(s.sock, 1) != 0) {
      return common::Fail(fmt::format("sctp: non-blocking socket: {}", std::strerror(errno)));
    }
    // Closing aborts at once: nothing of a closed association lingers in the library.
    const struct linger linger {1, 0};
    if (auto r = SetOption(s.sock, SOL_SOCKET, SO_LINGER, linger, "SO_LINGER"); !r) return r;
    // Lets either side reset single streams, which is how a data channel is closed.
    const struct sctp_assoc_value reset {SCTP_ALL_ASSOC, SCTP_ENABLE_RESET_STREAM_REQ};
    if (auto r = SetOption(s.sock, IPPROTO_SCTP, SCTP_ENABLE_STREAM_RESET, reset, "stream reset"); !r) return r;
    const int on = 1;
    if (auto r = SetOption(s.sock, IPPROTO_SCTP, SCTP_NODELAY, on, "SCTP_NODELAY"); !r) return r;
    if (auto r = SetOption(s.sock, IPPROTO_SCTP, SCTP_RECVRCVINFO, on, "SCTP_RECVRCVINFO"); !r) return r;
    // Notifications are off until asked for. These are the three types OnNotification handles; a
    // new case there needs its type added here.
    for (std::uint16_t type : {SCTP_ASSOC_CHANGE, SCTP_SHUTDOWN_EVENT, SCTP_STREAM_RESET_EVENT}) {
      struct sctp_event event {};
      event.se_assoc_id = SCTP_ALL_ASSOC;
      event.se_on = 1;
      event.se_type = type;
      if (auto r = SetOption(s.sock, IPPROTO_SCTP, SCTP_EVENT, event, "events"); !r) return r;
    }
    struct sctp_initmsg init {};
    // These are what we ask for and accept. The number agreed with the peer can be lower and
    // arrives with SCTP_COMM_UP.
    init.sinit_num_ostreams = kStreams;
    init.sinit_max_instreams = kStreams;
    if (auto r = SetOption(s.sock, IPPROTO_SCTP, SCTP_INITMSG, init, "SCTP_INITMSG"); !r) return r;
    struct sockaddr_conn local = ConnAddress(s.key, s.options.local_port);
    if (usrsctp_bind(s.sock, reinterpret_cast<struct sockaddr*>(&local), sizeof local) != 0) {
      return common::Fail(fmt::format("sctp: binding port {}: {}", s.options.local_port, std::strerror(errno)));
    }
    return {};
  };
  if (auto r = set_up(); !r) {
    usrsctp_close(s.sock);
    s.sock = nullptr;
    usrsctp_deregister_address(reinterpret_cast<void*>(s.key));
    library.live.erase(s.key);
    return std::unexpected(r.error());
  }
  return channels;
}

SctpChannels::SctpChannels(const SctpOptions& options, SctpHandlers handlers, logger::Logger log)
    : state_(std::make_unique<State>(options, std::move(handlers), std::move(log))) {}

SctpChannels::~SctpChannels() { Close(); }

// Begins the handshake, once per association. Both sides may call it, as both connect actively;
// the INIT is queued by the library and sent by the Flush at the end.
common::Result<void> SctpChannels::Start(DtlsRole role) {
  State& s = *state_;
  {
    std::lock_guard lock(Library::Get().mu);
    if (s.closed) return common::Fail("sctp: start after close");
    if (s.started) return common::Fail("sctp: started already");
    s.started = true;
    // The DTLS client uses even ids and the server odd ones (RFC 8832), so both can open channels
    // at the same time without choosing the same stream.
    s.next_stream = role == DtlsRole::kClient ? 0 : 1;
    struct sockaddr_conn remote = ConnAddress(s.key, s.options.remote_port);
    // The socket is non-blocking, so EINPROGRESS is the normal outcome: the association comes up
    // later, with SCTP_COMM_UP.
    if (usrsctp_connect(s.sock, reinterpret_cast<struct sockaddr*>(&remote), sizeof remote) != 0 &&
        errno != EINPROGRESS) {
      return common::Fail(fmt::format("sctp: connecting to port {}: {}", s.options.remote_port, std::strerror(errno)));
    }
    // The path's MTU is what DTLS carries, not what the library would discover.
    struct sctp_paddrparams params {};
    std::memcpy(&params.spp_address, &remote, sizeof remote);
    params.spp_flags = SPP_PMTUD_DISABLE;
    params.spp_pathmtu = s.options.mtu;
    // A failure here gives a warning only: the association has already been started by the
    // connect.
    if (auto r = SetOption(s.sock, IPPROTO_SCTP, SCTP_PEER_ADDR_PARAMS, params, "the path MTU"); !r) {
      s.Warn("mtu", "{}", r.error().Text());
    }
  }
  Flush();
  return {};
}

// Takes one decrypted SCTP packet. Length, ports and checksum are verified before the library sees
// it, and each failure is returned to the caller.
common::Result<void> SctpChannels::OnDtlsData(std::span<const std::uint8_t> packet) {
  State& s = *state_;
  if (packet.size() < kCommonHeaderSize + kChunkHeaderSize) {
    return common::Fail(fmt::format("sctp: packet of {} bytes, shorter than a header and a chunk", packet.size()));
  }
  const std::uint16_t source = Get16(&packet[0]);
  const std::uint16_t destination = Get16(&packet[2]);
  if (source != s.options.remote_port || destination != s.options.local_port) {
    return common::Fail(fmt::format("sctp: packet from port {} to {}, the association is {} to {}", source,
                                    destination, s.options.remote_port, s.options.local_port));
  }
  // The library drops a packet of a bad checksum silently: checked here so that it is an error.
  s.scratch.assign(packet.begin(), packet.end());
  // The checksum is computed over the packet with its own field, bytes 8 to 11, set to zero. That
  // is done in a copy, because the library gets the packet unchanged. `scratch` is used without
  // the lock, so calls for one association must not overlap.
  std::memset(&s.scratch[8], 0, 4);
  const std::uint32_t computed = usrsctp_crc32c(s.scratch.data(), s.scratch.size());
  std::uint32_t carried;
  std::memcpy(&carried, &packet[8], 4);
  // Both values are compared as they lie in memory, with no conversion of byte order.
  if (computed != carried) return common::Fail("sctp: packet of a bad checksum");
  {
    std::lock_guard lock(Library::Get().mu);
    if (s.closed) return common::Fail("sctp: packet after close");
    // The callbacks run inside this call and fill `inbox` and `outbox`; the Flush below handles
    // them.
    usrsctp_conninput(reinterpret_cast<void*>(s.key), packet.data(), packet.size(), 0);
  }
  Flush();
  return {};
}

// Advances a clock that all associations share: whichever ticks first after some time moves the
// timers for every one, and the others add just what has passed since. Packets this produces for
// another association wait in its outbox until that one flushes.
void SctpChannels::Tick(std::chrono::steady_clock::time_point now) {
  {
    Library& library = Library::Get();
    std::lock_guard lock(library.mu);
    if (state_->closed) return;
    if (!library.ticked) {
      library.ticked = true;
      // The very first tick only sets the starting point, as there is no earlier time to measure
      // from.
      library.last_tick = now;
    } else if (now > library.last_tick) {
      // Whole milliseconds only, the rest carried to the next tick.
      const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - library.last_tick);
      if (elapsed.count() > 0) {
        // Moved by the milliseconds handed over, not to `now`. With ticks at 10.7 and 20.9 ms
        // after the start the library gets 10 and 10, and last_tick stands at 20, so the 0.9 is
        // not lost.
        library.last_tick += elapsed;
        usrsctp_handle_timers(static_cast<std::uint32_t>(std::min<std::int64_t>(elapsed.count(), UINT32_MAX)));
      }
    }
  }
  Flush();
}

// Reserves a stream id and returns it at once, even while the association is still coming up. The
// channel is usable from the channel_open event on, which waits for the peer's ACK.
common::Result<std::uint16_t> SctpChannels::OpenChannel(const std::string& label, const std::string& protocol,
                                                        bool ordered, std::optional<std::uint32_t> max_retransmits) {
  State& s = *state_;
  if (label.size() > 0xffff || protocol.size() > 0xffff) {
    return common::Fail("sctp: a channel's label and protocol are at most 65535 bytes each");
  }
  std::uint16_t stream;
  {
    std::lock_guard lock(Library::Get().mu);
    if (s.closed) return common::Fail("sctp: channel opened after close");
    if (!s.started) return common::Fail("sctp: channel opened before start");
    // Each role has 512 ids, 0 to 1022 or 1 to 1023. Ids of closed channels are not used again, so
    // this limits the channels opened over the association's life. The counter stops at 1024 or
    // 1025 and cannot wrap.
    if (s.next_stream >= kStreams) return common::Fail("sctp: the stream ids of our role are spent");
    stream = s.next_stream;
    s.next_stream += 2;
    s.channels[stream] = {DataChannel{stream, label, protocol, ordered, max_retransmits, std::nullopt, true}, false};
    if (s.established) {
      s.SendOpen(stream);
    } else {
      s.pending_open.push_back(stream);
    }
  }
  Flush();
  return stream;
}

// May be called again, the later calls doing nothing. Closing from our side raises no closed
// event: Flush stops as soon as it sees `closed`.
void SctpChannels::Close() {
  State& s = *state_;
  std::vector<std::vector<std::uint8_t>> abort;
  {
    Library& library = Library::Get();
    std::lock_guard lock(library.mu);
    if (s.closed) return;
    s.closed = true;
    if (s.sock != nullptr) {
      // Has to precede the erase from `live`: the ABORT comes out through OnOutput, which must
      // still find this association to queue it.
      usrsctp_close(s.sock);  // with SO_LINGER 0: an ABORT, if an association was up or starting
      s.sock = nullptr;
    }
    usrsctp_deregister_address(reinterpret_cast<void*>(s.key));
    library.live.erase(s.key);
    // Taken under the lock and sent after it, since Flush no longer sends anything for a closed
    // association. Packets queued earlier and not yet sent go along, ahead of the ABORT.
    abort = std::move(s.outbox);
  }
  if (s.handlers.send) {
    for (const auto& packet : abort) s.handlers.send(packet);
  }
}

// Repeats until a round yields nothing: handle what arrived, take the results under the lock, then
// run the handlers without it. The methods that drive the library end with this call, so their
// effects are out when they return, unless a handler made the call.
void SctpChannels::Flush() {
  State& s = *state_;
  if (s.flushing) return;  // a handler called us: the loop below takes what that call queued
  s.flushing = true;
  for (;;) {
    std::vector<std::vector<std::uint8_t>> packets;
    std::vector<DataChannel> opened;
    std::string closed;
    {
      std::lock_guard lock(Library::Get().mu);
      if (s.closed) break;
      s.Process();
      // Swapped into locals, so that a handler can queue new packets and events in State while
      // these are being worked through.
      packets.swap(s.outbox);
      opened.swap(s.opened);
      closed.swap(s.closed_cause);
    }
    if (packets.empty() && opened.empty() && closed.empty()) break;
    // A handler may close the association: nothing runs after that.
    for (const auto& packet : packets) {
      if (s.handlers.send && !s.closed) s.handlers.send(packet);
    }
    for (const auto& channel : opened) {
      // Reading `closed` without the lock is allowed here, because only the owner's own Close
      // writes it.
      if (s.closed) break;
      s.log.Infow("data channel open", "label", channel.label, "stream", channel.stream_id, "local", channel.local);
      if (s.handlers.channel_open) s.handlers.channel_open(channel);
    }
    if (!closed.empty() && !s.closed) {
      s.log.Infow("sctp association closed", "cause", closed);
      if (s.handlers.closed) s.handlers.closed(closed);
    }
  }
  s.flushing = false;
}

// Lists open channels only, oldest first; those still waiting for an ACK are left out. Like the
// two getters below it takes the lock, which a handler can do because Flush has released it by
// then.
std::vector<DataChannel> SctpChannels::Channels() const {
  std::lock_guard lock(Library::Get().mu);
  std::vector<DataChannel> out;
  for (std::uint16_t stream : state_->open_order) out.push_back(state_->channels.at(stream).info);
  return out;
}

bool SctpChannels::Established() const {
  std::lock_guard lock(Library::Get().mu);
  return state_->established;
}

std::uint64_t SctpChannels::DroppedMessages() const {
  std::lock_guard lock(Library::Get().mu);
  return state_->dropped;
}

}  // namespace webrtc::peer
