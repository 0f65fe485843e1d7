#pragma once
// The datagrams a UDP socket has read and not yet handed up, kept by class so that, when they
// come faster than the stages above take them, a live call's requests and every response go
// first and a flood of registrations is what waits and, past the bound, what is shed.
//
// The class is read from the raw bytes before any parse: the start line and the To header's
// tag. Only a flood pays for what is shed: the answer of a shed request (503 with Retry-After)
// is made of its own header lines, copied.
//
//   DatagramBacklog backlog(limits.backlog, limits.max_wait);
//   if (auto shed = backlog.Push({bytes, from, ClassifyDatagram(bytes), now})) answer or drop *shed;
//   if (IsNewInvite(bytes) && limits.refuse_call(message) names a reason) answer it 503 there;
//   while (auto next = backlog.Pop()) parse next->bytes;

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/udp.hpp>

#include "pkg/sipstack/sip/core.h"
#include "pkg/sipstack/sip/header.h"
#include "pkg/sipstack/sip/message.h"

namespace sipstack::transport {

// Highest first: the order in which waiting datagrams are taken, the reverse of the order
// in which they are shed. Within a class they keep the order they came in; so that a CANCEL
// never overtakes the INVITE it cancels, it is of the INVITE's class (an ACK always has a To
// tag).
enum class DatagramClass : uint8_t {
  kDialog,    // a response; a request whose To has a tag
  kNewCall,   // INVITE, CANCEL, ACK, OPTIONS, BYE without a To tag
  kOther,     // REGISTER and every other request; bytes that are no SIP start line
};
inline constexpr std::size_t kDatagramClasses = 3;

DatagramClass ClassifyDatagram(std::string_view bytes);
// An INVITE without a To tag: a new call, or a copy of one.
bool IsNewInvite(std::string_view bytes);

// What RFC 3261 18.2.1 and RFC 3581 add to the top hop of a request read from `host`:`port`
// (the packet's address and port): "received" for a sent-by that names another address,
// "rport" filled in when asked. Gives whether rport was asked.
bool StampTopHop(sip::ViaHop& hop, std::string_view host, sip::Port port);

// The 503 of a request refused as it is read, made of its own Via, From, To (with a tag added
// when it has none), Call-ID and CSeq lines, its top Via stamped as StampTopHop does, and the
// port it goes to on the sender's address (RFC 3261 18.2.2: the sender's port when the top Via
// asks rport, else the Via's, else the transport's default). The lines of the common shape are
// copied; a request whose top Via only the full decoder reads (an IPv6 sent-by, several hops
// on a line, a compact name, a folded line) is decoded for its answer. Nothing for an ACK, a
// response, or a request without those headers or that does not parse. Retransmissions of one
// request get the same bytes: the tag added is drawn from the request's own lines.
struct ShedAnswer {
  std::string bytes;
  sip::Port port = 0;
};
std::optional<ShedAnswer> MakeShedAnswer(std::string_view request, const boost::asio::ip::udp::endpoint& source,
                                         std::chrono::seconds retry_after);

// How a datagram socket keeps what it has read.
struct DatagramLimits {
  // Datagrams read and not yet handed up, of all classes.
  std::size_t backlog = 512;
  // A datagram below the highest class is shed as it comes when the oldest of its class has
  // waited this long (T1): its sender retransmits by then, and a refusal at once (which a
  // balancer may try elsewhere) serves it better than a wait that long. A machine too loaded to
  // run the reader for a while sheds nothing for it: a drain's datagrams are read together.
  std::chrono::milliseconds max_wait{500};
  // What the 503 of a shed request asks the peer to wait.
  std::chrono::seconds retry_after = std::chrono::seconds(5);
  // Told of each request refused as it is read (`reason`: "read backlog" for one shed, else
  // what `refuse_call` gave), on the socket's read task.
  std::function<void(std::string_view reason)> on_shed;
  // Asked of each INVITE without a To tag as it is read, before it is handed up: a reason
  // refuses it there, answered as a shed request (MakeShedAnswer) and counted under that
  // reason; empty hands it up. Unset: every one is handed up.
  std::function<std::string_view(const sip::Message& invite)> refuse_call;
};

class DatagramBacklog {
 public:
  using Clock = std::chrono::steady_clock;
  struct Entry {
    std::string bytes;
    boost::asio::ip::udp::endpoint from;
    DatagramClass kind = DatagramClass::kOther;
    Clock::time_point read_at;
  };

  // `bound` at least 1.
  DatagramBacklog(std::size_t bound, Clock::duration max_wait);

  // Takes `entry`, or gives back the entry shed: the entry itself when it is below the highest
  // class and the oldest of its class has waited `max_wait` by its read_at; at the bound, the
  // newest of a class below the entry's, whose place it takes, or else the entry itself.
  std::optional<Entry> Push(Entry entry);
  // The oldest entry of the highest class waiting.
  std::optional<Entry> Pop();
  std::size_t Size() const { return size_; }
  bool Empty() const { return size_ == 0; }

 private:
  const std::size_t bound_;
  const Clock::duration max_wait_;
  std::size_t size_ = 0;
  std::array<std::deque<Entry>, kDatagramClasses> queues_;
};

}  // namespace sipstack::transport
