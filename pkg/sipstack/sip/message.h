#pragma once
// A SIP message (RFC 3261 7): a request from a client to a server, or a response from a
// server to a client. Both are a start line (the Request-Line of a request, the Status-Line
// of a response: see Request and Response), header fields, an empty line that ends them, and
// an optional message body. This is the part both kinds share: the header fields, the body,
// the SIP version, and what the stack adds (an id, the transport, source and destination,
// log fields); and the message's text as it is sent.
//
// Header fields keep the order in which their names first appeared; fields of one name form
// a group (the name compared in lower case, so "Call-ID" and "call-id" meet), and groups
// print in order, each header on a line of its own (RFC 3261 7.3.1 allows the order of
// fields of different names to change, but not of one name). The getters hand out the very
// header objects the message holds (see header.h).
//
// Locks: the message's reader-writer lock guards its own members, the lock of its headers the
// header fields; when both are held the message's comes first. Header objects are not guarded
// by either: a task that changes a header in place relies on no other task using the message
// at that moment (the parser and the transport layer own a message while they fill it).
//
// A message received from the network may hold header lines that the parser left as text
// (received_lines.h): they become header objects the first time anything reads or changes
// their group, and the message reads exactly as one whose lines were all parsed at once. Only
// a received message (Received<Request>, Received<Response>, made by the parser) carries room
// for those lines; a message built here does without.
//
//   auto req = NewRequest("", "INVITE", uri, "SIP/2.0", {via, from, to, call_id, cseq}, "", {});
//   req->SetBody(sdp, true);      // also sets Content-Length to sdp.size()
//   std::string wire = req->String();

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "pkg/sipstack/log/fields.h"
#include "pkg/sipstack/sip/header.h"
#include "pkg/sipstack/sip/received_lines.h"
#include "pkg/sipstack/sip/values.h"
#include "pkg/sipstack/util/shared_spin_lock.h"

namespace sipstack::sip {

// Identifies one message object (not a SIP header): a random UUID in its 36-character form.
using MessageID = std::string;
MessageID NextMessageID();

class Message;
class Request;
class Response;
using MessagePtr = std::shared_ptr<Message>;
using RequestPtr = std::shared_ptr<Request>;
using ResponsePtr = std::shared_ptr<Response>;

// "host:port"; an IPv6 host without brackets gets them.
std::string JoinHostPort(std::string_view host, Port port);

// Applied by the connection handlers to every received message; empty means the identity.
using MessageMapper = std::function<MessagePtr(MessagePtr)>;

// What requests and responses are matched to transactions and dialogs by (RFC 3261 12.2.2,
// 17.1.3, 17.2.3). A text is empty when its header, parameter or value is absent, `cseq`
// std::nullopt without a CSeq. The texts are views, valid while both this object and the
// message live.
class MatchKeys {
 public:
  std::string_view call_id;
  std::optional<std::uint32_t> cseq;
  std::string_view cseq_method;
  std::string_view via_branch;  // of the first Via hop
  std::string_view from_tag;
  std::string_view to_tag;

 private:
  friend class Message;
  std::unique_ptr<char[]> copies_;  // the texts read from header objects
};

class Message {
 public:
  virtual ~Message() = default;
  Message(const Message&) = delete;
  Message& operator=(const Message&) = delete;

  bool IsRequest() const { return is_request_; }
  bool IsResponse() const { return !is_request_; }

  // ---- headers ----
  // Adds at the end of its group; a new name becomes the last group.
  void AppendHeader(HeaderPtr header);
  // Adds at the front of its group; a new name becomes the first group.
  void PrependHeader(HeaderPtr header);
  // Adds at the front of its group and moves the group directly after the group `anchor`;
  // without that group, PrependHeader.
  void PrependHeaderAfter(HeaderPtr header, std::string_view anchor);
  // When a group `name` exists, its headers become `headers`, at the group's place (an empty
  // list keeps the group, which prints nothing); otherwise nothing happens.
  void ReplaceHeaders(std::string_view name, HeaderList headers);
  // Removes the group `name`.
  void RemoveHeader(std::string_view name);
  // The group's headers in order, or an empty list.
  HeaderList GetHeaders(std::string_view name) const;
  // All headers, groups in order.
  HeaderList Headers() const;
  // Headers() with every header Clone()d.
  HeaderList CloneHeaders() const;
  // The header lines, each ending in CR LF.
  std::string HeadersString() const;
  // The count of headers in the group `name`, without building them: a received line that
  // still waits as text counts as one (exact for every kind of one value a line; a waiting
  // Contact line may hold several).
  std::size_t GroupSize(std::string_view name) const;
  // The received lines that failed to parse (see MalformedHeader), in received order.
  const std::vector<MalformedHeader>& MalformedHeaders() const { return received_->Malformed(); }
  // Appends to `out` headers of their own with the group `name`'s headers in order: a clone of
  // each header object, the headers decoded from each line that still waits (which goes on
  // waiting here). For copying a group into another message without decoding it here.
  void CopyGroup(std::string_view name, HeaderList& out) const;

  // Typed getters: the first header of the group when it is of the expected kind (a group
  // whose first header is generic answers nullptr; the group is not searched further).
  std::shared_ptr<sip::CallID> CallID() const;
  std::shared_ptr<FromHeader> From() const;
  std::shared_ptr<ToHeader> To() const;
  std::shared_ptr<sip::CSeq> CSeq() const;
  std::shared_ptr<ContactHeader> Contact() const;
  std::shared_ptr<sip::ContentLength> ContentLength() const;
  std::shared_ptr<sip::ContentType> ContentType() const;
  // The first Via header (its hops are Via()->hops).
  std::shared_ptr<ViaHeader> Via() const;
  // The first hop of the first Via header, nullptr without one. The pointer keeps the header
  // alive; changing the hop changes the message.
  std::shared_ptr<sip::ViaHop> ViaHop() const;
  // The value of the group's first header line while it still waits as received text, as
  // received (folded lines joined); std::nullopt once the group was decoded, and when its first
  // header was parsed on arrival or built here. The view is valid while the message lives.
  // For reading a header's common shape without decoding it (the parser's own scans).
  std::optional<std::string_view> FirstWaitingValue(std::string_view lower_name) const;
  // The match keys, as CallID(), CSeq(), ViaHop(), From() and To() give them. A received
  // message reads them off the lines that still wait as text, which the parser checked on
  // arrival, so matching a message to its transaction builds none of those headers.
  MatchKeys ReadMatchKeys() const;

  // ---- filling a received message (parsers only) ----
  // These take no lock: they are for the one task that builds a new message, before anyone
  // else can see it, and add in received order. `lower_name` is the group's name in lower
  // case (a kind's full name for its compact form).
  // Prepares for header lines cut from `text` (see ReceivedLines::Begin). A message built here
  // and filled as received (tests do) gets room for the lines of its own, on the heap.
  void BeginReceived(std::shared_ptr<const HeaderDecoder> decoder, std::string_view text);
  // Received text up to this size is copied into the message object itself.
  static constexpr std::size_t kInlineText = ReceivedLines::kInlineText;
  // `lasting`: `lower_name` outlives every message (a parser's table of names) and is not
  // copied.
  void AppendReceived(std::string_view lower_name, bool lasting, HeaderPtr header);
  // Keeps the line as text until its group is used; `name` and `value` lie within `line`. A
  // line outside the text given to BeginReceived (a folded one) gets a copy of its own.
  // `lasting_name` is the group's lower-case name when it outlives every message (a parser's
  // table of names); empty, the group is the name as written, in lower case. With `key`, the
  // line is the first of its header and is known to decode; ReadMatchKeys answers from it
  // while it waits.
  // Inlined into the parser's loop over the lines.
  [[gnu::always_inline]] void AppendUnparsed(std::string_view lasting_name, std::uint8_t code, std::string_view line,
                                             std::string_view name, std::string_view value,
                                             const LineKey* key = nullptr);
  // The body as received; Content-Length stays as received.
  void SetReceivedBody(std::string_view body) { body_.assign(body); }
  // Records a received line that failed to parse.
  void AddMalformedHeader(MalformedHeader header) { received_->AddMalformed(std::move(header)); }

  // ---- message base ----
  // Made on first use when none was given: most received messages are never asked.
  const sip::MessageID& MessageID() const {
    if (!id_made_.load(std::memory_order_acquire)) MakeID();
    return id_;
  }
  std::string SipVersion() const;
  void SetSipVersion(std::string version);
  std::string Body() const;
  // Stores the body; with `set_content_length` the Content-Length group becomes one header of
  // the body's length in bytes (appended when there was none).
  void SetBody(std::string body, bool set_content_length);
  // Stored in upper case; the empty text means "not set" and lets Transport() derive it.
  void SetTransport(std::string_view transport);
  // "host:port"; the empty text means "not set".
  void SetSource(std::string source);
  void SetDestination(std::string destination);

  // The transport in upper case, stored or derived (see Request and Response).
  virtual std::string Transport() const = 0;
  virtual std::string Source() const = 0;
  virtual std::string Destination() const = 0;
  // The start line without line end.
  std::string StartLine() const {
    std::string out;
    AppendStartLine(out);
    return out;
  }
  // Appends the start line, without line end, to `out`.
  virtual void AppendStartLine(std::string& out) const = 0;
  // The SIP text: start line, header lines, empty line, body; CR LF the only line end.
  // Nothing is computed: Content-Length prints the value it holds.
  std::string String() const;

  // The stored log fields with "transport", "source" and "destination" over them.
  virtual log::Fields Fields() const = 0;
  // The stored log fields alone (the message's id among them): the map the message holds,
  // shared rather than copied once the id is in it.
  log::Fields StoredFields() const;
  // Merges `fields` into the stored log fields (given values win).
  void WithFields(const log::Fields& fields);
  // What the transport stamps on a received message: the log fields of the connection that
  // read it (one map, shared by its messages) and when it was read. They are kept as given and
  // merged, "received_at" written as "2006-01-02T15:04:05.000000000Z", only once the stored
  // fields are read or merged, as if WithFields had been called here: a message nobody logs
  // never makes the map, nor its id.
  void StampReceived(const log::Fields& connection, std::chrono::system_clock::time_point at);
  // For a message made from `origin` (a response from its request): its stored fields become
  // the origin's StoredFields(), taken as they stand, their merges still to be made. Before
  // anything else is done with the fields.
  void InheritFields(const Message& origin);
  // One line for logs: "sip.Request<key=value ...>" or "sip.Response<...>".
  virtual std::string Short() const = 0;
  virtual bool IsAck() const = 0;
  virtual bool IsCancel() const = 0;
  // An independent copy with a new id.
  virtual MessagePtr CloneMessage() const = 0;

 protected:
  // The log fields get the message's id under `id_key` ("request_id", "response_id") when
  // they are first read or merged, which most messages never are.
  Message(bool is_request, sip::MessageID&& id, std::string&& sip_version, HeaderList&& headers, std::string&& body,
          const log::Fields& fields, std::string_view id_key);
  // A received message: no id, header, body or log field yet; its lines go to `lines`, which
  // lives as long as the message (see Received).
  Message(ReceivedLines& lines, bool is_request, std::string_view sip_version, std::string_view id_key);

  // Under mu_ (shared) for one read each.
  std::string StoredTransport() const;
  std::string StoredSource() const;
  std::string StoredDestination() const;
  // The decoder builds `out` from head[at, at + len), the head given to BeginReceived
  // (which keeps a copy when it has a decoder, the only case a parser leaves text for later).
  void DecodeReceivedUri(std::uint32_t at, std::uint32_t len, Uri& out) const;
  // Needs mu_.
  const std::string& SipVersionUnlocked() const { return sip_version_; }
  // Derives "host:port" from the top Via with received and rport applied; empty without Via.
  std::string ViaAddress(std::string_view transport) const;

  mutable std::shared_mutex mu_;

 private:
  // The stored fields as read: fields_, then what waits to be merged over them.
  log::Fields MergedFieldsLocked() const;  // needs mu_
  log::Fields fields_;       // under mu_
  std::string_view id_key_;  // under mu_; static text, empty once the id is in fields_
  // Merges that wait (under mu_), made in this order over fields_, before the message's own id:
  // an origin's id under its key (InheritFields), then the received stamp.
  struct WaitingFields {
    std::string_view origin_id_key;  // static text; empty: none
    sip::MessageID origin_id;
    bool stamped = false;
    log::Fields connection;
    std::chrono::system_clock::time_point received_at{};
  };
  WaitingFields waiting_;

  struct Group {
    // A lasting name is kept as its view, any other as a copy.
    Group(std::string_view lower_name, std::uint32_t count, std::uint32_t unparsed = 0, bool lasting = false)
        : lasting_name(lasting ? lower_name : std::string_view()),
          own_name(lasting ? std::string() : std::string(lower_name)),
          count(count),
          unparsed(unparsed) {}
    // In lower case.
    std::string_view Name() const { return lasting_name.empty() ? std::string_view(own_name) : lasting_name; }
    std::string_view lasting_name;
    std::string own_name;
    std::uint32_t count = 0;
    std::uint32_t unparsed = 0;  // how many of its slots are unparsed lines
    std::uint8_t key_bits = 0;   // the match keys its first line carries while it waits
  };
  // The group a header of a new name starts: of its kind's lower-case name, which outlives
  // every message (a generic header's name is copied in lower case).
  static Group NewGroupFor(const Header& header);
  // One place in the container: a header, or (header null) waiting received line `line`.
  struct Slot {
    HeaderPtr header;
    std::uint32_t line = 0;
  };
  // For AppendUnparsed once the container is built: files line `index` at once.
  void FileUnparsedLocked(std::uint32_t index);
  // Puts received line `index` into its group; `own_name` is room for a name of its own.
  void FileLineLocked(std::uint32_t index, std::string& own_name) const;
  // Needs headers_mu_ exclusively: builds the container from the received lines.
  void FileReceivedLocked() const;
  // Needs headers_mu_. The index of the group, or -1; `start` its first header.
  int FindGroupLocked(std::string_view name, std::size_t* start) const;
  HeaderPtr FirstLocked(std::string_view lower_name) const;
  template <class T>
  std::shared_ptr<T> FirstAs(std::string_view lower_name) const;
  void AppendLocked(HeaderPtr header);
  void PrependLocked(HeaderPtr header);
  void ReplaceGroupLocked(std::size_t group_index, std::size_t start, HeaderList headers);
  void AppendHeaderLinesLocked(std::string& out) const;
  HeaderList GroupHeadersLocked(std::size_t group_index, std::size_t start) const;
  // Returns the slot's group.
  Group& AddSlotLocked(std::string_view lower_name, HeaderPtr&& header, std::uint32_t line, bool lasting = false) const;
  // ReadMatchKeys for the keys not in `known`, from the headers; the texts are copied.
  void ReadKeysFromHeaders(MatchKeys& keys, std::uint8_t known) const;
  static std::uint64_t NameBit(std::string_view name) {
    if (name.empty()) return 1;
    const auto first = static_cast<unsigned char>(name[0] | 0x20);  // letters in any case
    return std::uint64_t{1} << ((name.size() * 7 + first) & 63);
  }

  // Decoding of unparsed lines; need headers_mu_ held exclusively.
  // Decodes the group `name` (every group when `name` is empty).
  void DecodeLocked(std::string_view name) const;
  void DecodeGroupLocked(std::size_t group_index, std::size_t start) const;
  // Takes headers_mu_ shared and runs `read` when nothing in group `name` (every group when
  // empty) waits to be decoded; else takes it exclusively, decodes, then runs `read`.
  template <class F>
  auto ReadDecoded(std::string_view name, F&& read) const;
  // Takes headers_mu_ exclusively with every line decoded, for a change of the container.
  std::unique_lock<util::SharedSpinLock> LockForChange();

  const bool is_request_;
  // The id is made under id_mu_ by the first MessageID() and published by id_made_ (not a
  // std::once_flag: glibc's call_once makes a futex call every time it runs its function).
  void MakeID() const;
  mutable util::SharedSpinLock id_mu_;
  mutable std::atomic<bool> id_made_{false};
  mutable sip::MessageID id_;  // set once, before the first MessageID() returns

  // The container: groups in order, and their slots one group after the other. Decoding
  // changes slots and groups but not what the message holds, so const readers may do it
  // (under the exclusive lock).
  mutable util::SharedSpinLock headers_mu_;
  // Room for the header lines of a typical message inside the message object itself.
  mutable boost::container::small_vector<Group, 16> groups_;
  // One bit per group name (NameBit): a clear bit means no group of that name. Bits of
  // removed groups stay set, which only costs a walk.
  mutable std::uint64_t group_bits_ = 0;
  mutable boost::container::small_vector<Slot, 16> slots_;
  mutable std::uint32_t unparsed_total_ = 0;  // slots that hold a waiting line
  // What a received message keeps of its head: while its lines are unfiled, they are not in
  // groups_ and slots_ yet. A built message points at one shared set of no lines, which
  // nothing changes, unless BeginReceived gave it lines of its own.
  ReceivedLines* received_;
  std::unique_ptr<ReceivedLines> own_lines_;

  // Under mu_.
  std::string sip_version_;
  std::string body_;
  std::string transport_;
  std::string source_;
  std::string destination_;
};

inline void Message::AppendUnparsed(std::string_view lasting_name, std::uint8_t code, std::string_view line,
                                    std::string_view name, std::string_view value, const LineKey* key) {
  const std::uint32_t index = received_->AddWaiting(lasting_name, code, line, name, value, key);
  ++unparsed_total_;
  if (!received_->Unfiled(std::memory_order_relaxed)) FileUnparsedLocked(index);
}

// A message received from the network: a Request or Response with the room for its received
// lines in the same object. Made by the parser (MakeReceivedRequest, MakeReceivedResponse).
template <class T>
class Received final : public T {
 public:
  // T's constructor for a received message, with the lines that live here.
  template <class... Args>
  explicit Received(Args&&... args) : T(lines_, std::forward<Args>(args)...) {}

 private:
  // Made after T, which only keeps its address until the parser fills it.
  ReceivedLines lines_;
};

// A message as it went out: its text and the ends it went between. A completed server
// transaction keeps this of its final response, to send the same bytes again for every copy
// of its request, instead of the response and the request objects.
struct SentMessage {
  std::string bytes;
  std::string transport;    // upper case
  std::string source;       // "host:port" it left from
  std::string destination;  // "host:port" it went to

  // The text and ends of `message` now (after its send, so with all its sender added).
  static SentMessage Of(const Message& message);
  // The start line, for texts naming the message.
  std::string_view StartLine() const { return std::string_view(bytes).substr(0, bytes.find("\r\n")); }
};

// The request or response behind a message, or nullptr.
RequestPtr AsRequest(const MessagePtr& message);
ResponsePtr AsResponse(const MessagePtr& message);

}  // namespace sipstack::sip
