#include "pkg/sipstack/sip/parser/message_parser.h"

#include <fmt/format.h>

#include <cstring>

#include "pkg/sipstack/sip/parser/errors.h"

namespace sipstack::sip::parser {

namespace {

bool IsBlankText(std::string_view s) { return TrimSpace(s).empty(); }

// Names the limit that a head too large to finish broke, judged on its first
// max_head_bytes + 1 bytes only, so the verdict is the same however the bytes arrived.
std::string HeadOverflow(std::string_view head, const Limits& limits) {
  head = head.substr(0, limits.max_head_bytes + 1);
  size_t lines = 0, longest = 0, from = 0;
  while (from < head.size()) {
    size_t eol = FindCrlf(head, from);
    const size_t end = eol == std::string_view::npos ? head.size() : eol;
    longest = std::max(longest, end - from);
    ++lines;
    from = end + 2;
  }
  if (longest > limits.max_line_bytes) return fmt::format("header line exceeds {} bytes", limits.max_line_bytes);
  if (lines > limits.max_headers + 1) return fmt::format("more than {} header lines", limits.max_headers);
  return fmt::format("header block exceeds {} bytes", limits.max_head_bytes);
}

std::string ParserName(const void* p) { return fmt::format("Parser {}", p); }

// The verdict on the Content-Length headers of a stream message: the length, or the error
// of a message that cannot be framed.
struct LengthVerdict {
  size_t length = 0;
  std::optional<common::Error> error;
};

common::Error MultipleLengths(const MessagePtr& msg, const std::vector<uint32_t>& lengths, const std::string& parser) {
  std::string text =
      fmt::format("multiple 'Content-Length' headers on message '{}'; parser: {}:\n", msg->Short(), parser);
  for (uint32_t n : lengths) text += fmt::format("\tContent-Length: {}", n);
  return MalformedMessage(text, msg);
}

// `parser` names the parser in errors; `saw_length`: a Content-Length line came, good or bad.
LengthVerdict StreamLength(const MessagePtr& msg, const std::vector<uint32_t>& lengths, bool saw_length,
                           const void* parser, const Limits& limits) {
  LengthVerdict v;
  if (lengths.empty() && saw_length) {
    v.error = MalformedMessage("invalid 'Content-Length' header", msg);
  } else if (lengths.empty()) {
    v.error = MalformedMessage("missing required 'Content-Length' header", msg);
  } else if (lengths.size() > 1) {
    v.error = MultipleLengths(msg, lengths, ParserName(parser));
  } else if (lengths[0] > limits.max_body_bytes) {
    v.error = InvalidMessageFormat(fmt::format("{} refused message: Content-Length {} exceeds the limit of {} bytes",
                                               ParserName(parser), lengths[0], limits.max_body_bytes));
  } else {
    v.length = lengths[0];
  }
  return v;
}

}  // namespace

namespace detail {

ParserCore::ParserCore(const log::Logger& log, Limits limits, const void* owner)
    : log(log.WithPrefix("parser.Parser").WithFields({{"parser_ptr", fmt::format("{}", owner)}})),
      decoder(NewLineDecoder(this->log)),
      limits(limits),
      scanner(this->limits) {}

}  // namespace detail

// ---- datagrams ----

PacketParser::PacketParser(const log::Logger& log, Limits limits, BadHeaders bad_headers)
    : bad_headers_(bad_headers), core_(log, limits, this) {}

std::string PacketParser::String() const { return ParserName(this); }

common::Result<MessagePtr> PacketParser::ParseMessage(std::string_view data) {
  if (stopped_) return std::unexpected(WriteError(fmt::format("cannot write data to stopped {}", String())));
  // The start line is read first, so that the message is there to take each header line as
  // it is cut. One scan cuts the lines and finds the blank line that ends them; when it
  // does not run (a bad start line) or a limit stops it, the blank line is searched on its
  // own. The errors come in their order: no blank line, a head too large, a bad start line, a
  // bad head.
  MessageFiler filer(core_.log, bad_headers_, core_.decoder, &core_.lengths);
  const size_t eol = FindCrlf(data, 0);
  const std::string_view start_line = data.substr(0, eol);
  StartLine start;
  common::Result<void> started;
  size_t blank = std::string_view::npos;
  std::string_view fault;
  if (eol != std::string_view::npos && (started = ParseStartLine(start_line, start, filer.Defers()))) {
    // The message keeps a copy of its head: of the whole datagram when that is small enough to
    // stay inside the message object, else of the head alone, found first.
    const bool whole = data.size() <= Message::kInlineText;
    if (!whole) blank = FindBlankLine(data, eol);
    if (whole || (blank != std::string_view::npos && blank + 4 <= core_.limits.max_head_bytes)) {
      const std::string_view text = whole ? data : data.substr(0, blank);
      started = filer.Begin(start, text);
      if (started) fault = core_.scanner.Scan(text, eol + 2, filer, whole ? &blank : nullptr);
    }
  }
  if (blank == std::string_view::npos) blank = FindBlankLine(data, 0);
  if (blank == std::string_view::npos) {
    return std::unexpected(InvalidMessageFormat(
        fmt::format("{} cannot write data: double CRLF sequence not found in the input data", String())));
  }
  std::string_view head = data.substr(0, blank);
  if (head.size() + 4 > core_.limits.max_head_bytes) {
    return std::unexpected(
        InvalidMessageFormat(fmt::format("{} refused message: {}", String(), HeadOverflow(head, core_.limits))));
  }
  if (!started) {
    core_.log.Tracef("{} failed to read start line '{}'", String(), start_line);
    return std::unexpected(InvalidStartLineError(
        fmt::format("{} failed to parse first line of message: {}", String(), started.error().Text())));
  }
  if (!fault.empty()) {
    return std::unexpected(InvalidMessageFormat(fmt::format("{} refused message: {}", String(),
                                                            HeadOverflow(head, core_.limits))));
  }
  auto built = filer.Finish();
  if (!built) return std::unexpected(built.error());
  MessagePtr msg = std::move(*built);

  // A datagram's body is what follows the blank line, cut to Content-Length when the
  // message has one (RFC 3261 18.3): trailing bytes are dropped, a short body refused, and
  // the body is kept byte for byte, white space alone included, so that it still matches
  // its Content-Length when the message is sent on. Without Content-Length, a rest of white
  // space only is no body.
  std::string_view body = data.substr(blank + 4);
  const std::vector<uint32_t>& lengths = core_.lengths;
  if (lengths.size() > 1) return std::unexpected(MultipleLengths(msg, lengths, String()));
  if (lengths.empty() && filer.SawContentLength()) {
    return std::unexpected(MalformedMessage("invalid 'Content-Length' header", msg));
  }
  if (lengths.size() == 1) {
    if (lengths[0] > body.size()) {
      return std::unexpected(BrokenMessage(
          fmt::format("read message body failed: body of {} bytes is shorter than its Content-Length {}",
                      body.size(), lengths[0]),
          msg));
    }
    body = body.substr(0, lengths[0]);
  }
  if (body.size() > core_.limits.max_body_bytes) {
    return std::unexpected(InvalidMessageFormat(fmt::format(
        "{} refused message: body of {} bytes exceeds the limit of {} bytes", String(), body.size(),
        core_.limits.max_body_bytes)));
  }
  if (lengths.size() == 1 || !IsBlankText(body)) msg->SetReceivedBody(body);
  return msg;
}

// ---- streams ----

Parser::Parser(Sink sink, const log::Logger& log, Limits limits) : sink_(std::move(sink)), core_(log, limits, this) {}

std::string Parser::String() const { return ParserName(this); }

void Parser::Fail(common::Error err) { sink_(std::unexpected(std::move(err))); }

void Parser::Frame(common::Error err) {
  broken_ = true;
  buf_.clear();
  buf_.shrink_to_fit();
  pending_.reset();
  message_.reset();
  refused_.reset();
  state_ = State::kStartLine;
  Fail(std::move(err));
}

common::Result<size_t> Parser::Write(std::string_view bytes) {
  if (stopped_) return std::unexpected(WriteError(fmt::format("cannot write data to stopped {}", String())));
  if (broken_) {
    return std::unexpected(
        WriteError(fmt::format("{} cannot write data: stream broken after a framing error", String())));
  }
  if (buf_.empty()) {
    // The common case: parse straight from the caller's bytes and keep only the tail.
    const size_t used = Drain(bytes);
    if (!broken_) buf_.assign(bytes.substr(used));
  } else {
    buf_.append(bytes);
    const size_t used = Drain(buf_);
    if (!broken_) buf_.erase(0, used);
  }
  return bytes.size();
}

size_t Parser::Drain(std::string_view data) {
  size_t pos = 0;  // first byte of the unfinished message or line
  while (!broken_) {
    std::string_view rest = data.substr(pos);
    switch (state_) {
      case State::kStartLine: {
        const size_t eol = FindCrlf(rest, 0);
        const size_t line_len = eol == std::string_view::npos ? rest.size() : eol;
        if (line_len > core_.limits.max_line_bytes) {
          Frame(InvalidMessageFormat(fmt::format("{} refused message: start line exceeds {} bytes", String(),
                                                 core_.limits.max_line_bytes)));
          return data.size();
        }
        if (eol == std::string_view::npos) return pos;
        pending_.emplace();
        auto start = ParseStartLine(rest.substr(0, eol), *pending_, true);
        if (!start) {
          pending_.reset();
          core_.log.Tracef("{} failed to read start line '{}'", String(), rest.substr(0, eol));
          // Stray lines before a message (keep-alives, noise) go one at a time; only the
          // first of a run is reported.
          if (!report_) {
            Fail(InvalidStartLineError(
                fmt::format("{} failed to parse first line of message: {}", String(), start.error().Text())));
          }
          report_ = true;
          pos += eol + 2;
          continue;
        }
        head_begin_ = eol + 2;
        search_from_ = eol;
        state_ = State::kHead;
        continue;
      }
      case State::kHead: {
        const size_t blank = FindBlankLine(rest, search_from_);
        if (blank == std::string_view::npos) {
          if (rest.size() > core_.limits.max_head_bytes) {
            Frame(InvalidMessageFormat(
                fmt::format("{} refused message: {}", String(), HeadOverflow(rest, core_.limits))));
            return data.size();
          }
          search_from_ = rest.size() < 3 ? 0 : rest.size() - 3;
          if (search_from_ < head_begin_ - 2) search_from_ = head_begin_ - 2;
          return pos;
        }
        std::string_view head = rest.substr(0, blank);
        // Streams drop the bad headers that may be dropped, and their plain Request-URIs
        // wait: the message cannot fail to be made but for a limit.
        MessageFiler filer(core_.log, BadHeaders::kDrop, core_.decoder, &core_.lengths);
        if (blank + 4 > core_.limits.max_head_bytes || !filer.Begin(*pending_, head) ||
            !core_.scanner.Scan(head, head_begin_, filer).empty()) {
          Frame(InvalidMessageFormat(
              fmt::format("{} refused message: {}", String(), HeadOverflow(head, core_.limits))));
          return data.size();
        }
        pending_.reset();
        LengthVerdict v = StreamLength(filer.Filed(), core_.lengths, filer.SawContentLength(), this, core_.limits);
        if (v.error) {
          Frame(std::move(*v.error));
          return data.size();
        }
        // A refused message still has its length: its body is passed over and the stream
        // goes on with the next message.
        if (auto built = filer.Finish()) {
          message_ = std::move(*built);
        } else {
          refused_ = std::move(built.error());
        }
        body_begin_ = blank + 4;
        body_len_ = v.length;
        state_ = State::kBody;
        continue;
      }
      case State::kBody: {
        if (rest.size() - body_begin_ < body_len_) return pos;
        // Byte for byte, as its Content-Length counts it.
        std::string_view body = rest.substr(body_begin_, body_len_);
        pos += body_begin_ + body_len_;
        state_ = State::kStartLine;
        report_ = false;
        if (refused_) {
          Fail(std::move(*refused_));
          refused_.reset();
          continue;
        }
        if (!body.empty()) message_->SetReceivedBody(body);
        sink_(std::move(message_));
        message_.reset();
        continue;
      }
    }
  }
  return data.size();
}

void Parser::Stop() {
  if (stopped_) return;
  core_.log.Debug("stopping parser...");
  stopped_ = true;
  if (message_ || refused_) {
    Fail(BrokenMessage("read message body failed: parser stopped", message_));
  } else if (pending_) {
    Fail(BrokenMessage("read message headers failed: parser stopped", nullptr));
  }
  pending_.reset();
  message_.reset();
  refused_.reset();
  buf_.clear();
  state_ = State::kStartLine;
  core_.log.Debug("parser stopped");
}

void Parser::Reset() {
  Stop();
  buf_.clear();
  state_ = State::kStartLine;
  report_ = false;
  broken_ = false;
  stopped_ = false;
}

}  // namespace sipstack::sip::parser
