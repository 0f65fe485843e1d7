#pragma once
// Turns received bytes into SIP messages. `PacketParser` parses one datagram per call;
// `Parser` frames a byte stream (TCP, TLS, WebSocket) and hands every finished message or
// error to its sink before `Write` returns, so framing never depends on how the bytes were
// cut. Both scan in place: whole messages in one write are never copied before they are
// cut into lines; only the unfinished tail of a write is kept.
//
// The steps, in RFC 3261's words where it has one: the start line (Request-Line or
// Status-Line, 7.1 and 7.2) is read first; then the header fields, each unfolded (7.3.1: a
// line that begins with a blank or a tab continues the one before), up to the empty line
// (7.5); then the message body, framed by Content-Length (18.3; 20.14). The parser's own
// words for the rest:
//   head         the start line and the header fields, up to the empty line ("blank line"
//                in the code: the CR LF CR LF that ends them).
//   cut          splitting the head into its lines (scanner.h).
//   file         putting a cut line into its message, as a header or as text (MessageFiler).
//   waiting line a header line left as text in the message until its group is first used
//                (received_lines.h); it is checked on arrival, so it is known to decode.
//   decode       turning a waiting line into headers (HeaderDecoder).
//   match keys   Call-ID, CSeq, top Via branch, From and To tags: what a message is matched
//                to its transaction and dialog by (17.1.3, 17.2.3, 12.2.2), read off the
//                waiting lines without building their headers.
//   plain shape  the common form of a value (no escapes, no quoted pairs, ...), checked in one
//                pass; any other form takes the general scan (value_scan.h).
//   fault        why a cut line cannot be a header at all (no colon, a lone CR or LF, a NUL).
//   refused      the message is not delivered: its error goes to the caller instead.
//   recorded     a bad line of a kind the stack reads is dropped and kept in the message
//                (Message::MalformedHeaders), for CheckMessage to refuse.
//   framing      finding where a message of a stream ends; a framing error breaks the stream.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/common/error.h"
#include "pkg/sipstack/log/logger.h"
#include "pkg/sipstack/sip/message.h"
#include "pkg/sipstack/sip/parser/header_parser.h"
#include "pkg/sipstack/sip/parser/message_builder.h"
#include "pkg/sipstack/sip/parser/limits.h"
#include "pkg/sipstack/sip/parser/scanner.h"

namespace sipstack::sip::parser {

namespace detail {
// What both parsers keep: their logger, the decoder of the lines a message leaves for later,
// the limits, and the scanner and buffers reused from message to message.
struct ParserCore {
  // `owner` names the parser in the log fields.
  ParserCore(const log::Logger& log, Limits limits, const void* owner);
  ParserCore(const ParserCore&) = delete;
  ParserCore& operator=(const ParserCore&) = delete;

  log::Logger log;
  std::shared_ptr<const HeaderDecoder> decoder;
  Limits limits;
  HeadScanner scanner;  // refers to `limits`
  std::vector<uint32_t> lengths;  // of the message being filed
};
}  // namespace detail

class PacketParser {
 public:
  explicit PacketParser(const log::Logger& log = {}, Limits limits = {}, BadHeaders bad_headers = BadHeaders::kDrop);

  // One datagram gives exactly one message or one error. The bytes may be reused as soon as
  // the call returns.
  common::Result<MessagePtr> ParseMessage(std::string_view datagram);
  void Stop() { stopped_ = true; }
  std::string String() const;

 private:
  BadHeaders bad_headers_;
  detail::ParserCore core_;
  bool stopped_ = false;
};

class Parser {
 public:
  using Sink = std::function<void(common::Result<MessagePtr>)>;

  explicit Parser(Sink sink, const log::Logger& log = {}, Limits limits = {});

  // Takes the bytes (the caller may reuse them on return) and delivers, in order, every
  // message and error they complete. Returns the count of bytes taken.
  common::Result<size_t> Write(std::string_view bytes);
  // Ends the parser for good; an unfinished message is reported as broken.
  void Stop();
  // Back to a fresh stream; unparsed bytes are dropped.
  void Reset();
  // After a framing error (a bad or missing Content-Length, a limit passed) the stream's
  // message boundaries are lost: every later write fails and the owner should drop the
  // connection.
  bool Broken() const { return broken_; }
  // The bytes held of a message (or a start line) that earlier writes began and did not end.
  size_t Buffered() const { return buf_.size(); }
  std::string String() const;

 private:
  enum class State { kStartLine, kHead, kBody };

  // Parses what `data` completes; returns the bytes consumed. Offsets are relative to data.
  size_t Drain(std::string_view data);
  void Fail(common::Error err);
  void Frame(common::Error err);

  Sink sink_;
  detail::ParserCore core_;
  std::string buf_;  // the unfinished tail of earlier writes
  State state_ = State::kStartLine;
  bool report_ = false;  // an invalid line of the current run was already reported
  bool stopped_ = false;
  bool broken_ = false;
  // Within the unfinished message, relative to its first byte.
  size_t head_begin_ = 0;   // first header line
  size_t search_from_ = 0;  // where the search for the blank line goes on
  size_t body_begin_ = 0;
  size_t body_len_ = 0;
  std::optional<StartLine> pending_;  // start line read, header block not yet complete
  MessagePtr message_;                // header block read, body not yet complete
  std::optional<common::Error> refused_;  // or instead the error that refused that message
};

}  // namespace sipstack::sip::parser
