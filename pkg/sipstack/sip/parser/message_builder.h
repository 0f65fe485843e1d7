#pragma once
// From a cut head to a message: the start line, then every header line through its parser,
// a bad line dropped with a warning so that one broken header never costs the message.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/common/error.h"
#include "pkg/sipstack/log/logger.h"
#include "pkg/sipstack/sip/message.h"
#include "pkg/sipstack/sip/parser/header_parser.h"
#include "pkg/sipstack/sip/parser/scanner.h"

namespace sipstack::sip::parser {

using sip::MessagePtr;

// A start line read in place: its parts are where they lie in the line, the first line of
// the text given to MessageFiler::Begin.
struct StartLine {
  bool is_request = true;
  RequestLineParts request;
  StatusLineParts status;
};

// Classifies and parses a start line into `out`; the error is the cause without the
// parser's words. With `defer_plain_uri`, a plain Request-URI is only checked (see
// ParseRequestLineAt) and MessageFiler builds it, or leaves it to the request.
common::Result<void> ParseStartLine(std::string_view line, StartLine& out, bool defer_plain_uri = false);

// What becomes of a header line that fails to parse: dropped with a warning (what the
// transport wants: one bad header never costs a call), or the whole message refused.
enum class BadHeaders { kDrop, kRefuse };

// Decodes the header lines a received message kept as text, warning of a line that fails
// as MessageFiler does.
std::shared_ptr<const HeaderDecoder> NewLineDecoder(const log::Logger& log);

// Files header lines, one at a time as the scanner cuts them, into the message of a start
// line. Each line goes through its parser. A bad line of a match key's header (Via, From, To,
// Call-ID, CSeq), a line holding a NUL, and a line of no kind the stack reads that cannot be a
// header at all (no colon, a lone CR or LF) fail the message with the line and the reason, and
// with kRefuse so does every bad line; with kDrop any other bad line is dropped with a
// warning, and one of a kind the stack reads (Contact, Max-Forwards, ...) is recorded in the
// message (Message::MalformedHeaders), which CheckMessage then refuses. So a message refused
// with kRefuse is refused with kDrop as well, by the parser or by CheckMessage. With a `decoder` (and
// kDrop) a line is only checked now where its check needs no header object (the match keys,
// read off the text; the common shapes of the other kinds), and waits in the message until
// first used; Content-Length is parsed now, for the framing, and so is a line its check
// cannot tell. So whether a line fails is known on arrival, never first when it is read. With
// `lengths`, the values of the Content-Length headers (compact form included) go there in
// order, also after the message has failed.
//
//   MessageFiler filer(log, BadHeaders::kDrop, decoder, &lengths);
//   if (auto r = filer.Begin(start, head); !r) ...
//   scanner.Scan(head, start_line_end, filer);
//   common::Result<MessagePtr> msg = filer.Finish();
class MessageFiler {
 public:
  MessageFiler(const log::Logger& log, BadHeaders bad, const std::shared_ptr<const HeaderDecoder>& decoder,
               std::vector<uint32_t>* lengths = nullptr);

  // Whether a plain Request-URI may be left to the request (see ParseStartLine).
  bool Defers() const { return defer_; }
  // Makes the message of `start`. `text` runs from the first byte of the start line over at
  // least every header line; a line filed that lies outside it is copied. Fails only when a
  // Request-URI left unbuilt by ParseStartLine is to be built now and does not parse: the
  // error is its cause.
  common::Result<void> Begin(StartLine& start, std::string_view text);
  // Files one line. Inlined into the scanner's loop.
  [[gnu::always_inline]] void operator()(const RawHeader& h);
  // Whether a line named Content-Length was filed, good or bad.
  bool SawContentLength() const { return saw_length_; }
  // The message as filed so far, also after it failed (for the texts of framing errors).
  const MessagePtr& Filed() const { return msg_; }
  // The message, or the error of the first line that failed it.
  common::Result<MessagePtr> Finish();

 private:
  // The lines a decoder does not take: parsed now.
  void Parse(const RawHeader& h);
  // A Content-Length line, parsed now for the framing.
  void ParseLength(const RawHeader& h);
  void Drop(const RawHeader& h, std::string_view cause);

  const log::Logger& log_;
  const BadHeaders bad_;
  const bool defer_;
  const std::shared_ptr<const HeaderDecoder>& decoder_;
  std::vector<uint32_t>* lengths_;
  MessagePtr msg_;
  std::optional<common::Error> error_;
  std::uint8_t keyed_ = 0;  // the match keys whose header has a line in the message already
  bool saw_length_ = false;
  std::string other_name_;  // the lower-case group name of a header without a kind
};

// The bit of the match key a kind of header carries, 0 for none.
inline std::uint8_t KeyBitOf(HeaderId id) {
  switch (id) {
    case HeaderId::kVia: return MatchKeyBit(MatchKey::kViaBranch);
    case HeaderId::kFrom: return MatchKeyBit(MatchKey::kFromTag);
    case HeaderId::kTo: return MatchKeyBit(MatchKey::kToTag);
    case HeaderId::kCallId: return MatchKeyBit(MatchKey::kCallId);
    case HeaderId::kCSeq: return MatchKeyBit(MatchKey::kCSeq);
    default: return 0;
  }
}

inline void MessageFiler::operator()(const RawHeader& h) {
  // Content-Length is parsed now: the framing reads it at once.
  if (h.id == HeaderId::kContentLength) return ParseLength(h);
  if (defer_ && h.fault.empty()) {
    const std::uint8_t bit = KeyBitOf(h.id);
    LineKey read;
    if (bit != 0 ? ReadLineKey(h.id, h.value, read) : !MayFail(h.id) || LineDecodes(h.id, h.value)) {
      // The first good line of a key's header carries the key.
      msg_->AppendUnparsed(LowerName(h.id), static_cast<std::uint8_t>(h.id), h.line, h.name, h.value,
                           bit != 0 && (keyed_ & bit) == 0 ? &read : nullptr);
      keyed_ |= bit;
      return;
    }
    // Refused, or only decoding tells: parsed now, as any line without a decoder.
  }
  Parse(h);
}

common::Error MalformedMessage(std::string_view cause, const MessagePtr& msg);
common::Error BrokenMessage(std::string_view cause, const MessagePtr& msg);

}  // namespace sipstack::sip::parser
