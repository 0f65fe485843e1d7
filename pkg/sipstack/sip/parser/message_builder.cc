#include "pkg/sipstack/sip/parser/message_builder.h"

#include <fmt/format.h>

#include "pkg/sipstack/sip/errors.h"
#include "pkg/sipstack/sip/request.h"
#include "pkg/sipstack/sip/response.h"

namespace sipstack::sip::parser {

common::Result<void> ParseStartLine(std::string_view line, StartLine& out, bool defer_plain_uri) {
  // Classify by the single blanks: a request line has exactly two and ends in the version,
  // a status line has at least two and begins with it.
  size_t first = 0, last = 0;
  const bool exactly_two = RequestLineBlanks(line, first, last);
  const bool two_or_more = first != std::string_view::npos && first != last;
  if (exactly_two && StartsWithSip(line.substr(last + 1))) {
    out.is_request = true;
    return ParseRequestLineAt(line, first, last, out.request, defer_plain_uri);
  }
  if (two_or_more && StartsWithSip(line.substr(0, first))) {
    out.is_request = false;
    return ParseStatusLineParts(line, out.status);
  }
  return std::unexpected(common::Error(fmt::format("transmission beginning '{}' is not a SIP message", line)));
}

namespace {

void WarnSkipped(const log::Logger& log, std::string_view line, std::string_view cause) {
  log.Limitedf(log::Level::kWarning, "skipped header", "skip header '{}' due to error: {}", line, cause);
}

class LineDecoder final : public HeaderDecoder {
 public:
  explicit LineDecoder(const log::Logger& log) : log_(log) {}
  void Decode(std::uint8_t code, std::string_view line, std::string_view name, std::string_view value,
              HeaderList& out) const override {
    if (auto r = ParseHeaderValue(static_cast<HeaderId>(code), name, value, out); !r) {
      WarnSkipped(log_, line, r.error().Text());
    }
  }
  void DecodeUri(std::string_view text, Uri& out) const override {
    // Only a URI checked to decode is left as text.
    if (auto r = ParseUriInto(text, out); !r) {
      log_.Errorf("deferred Request-URI '{}' failed: {}", text, r.error().Text());
    }
  }

 private:
  log::Logger log_;
};

// Made in place, from the texts of the start line, the first line of `text`.
MessagePtr NewMessage(StartLine& start, std::string_view text) {
  if (start.is_request) {
    RequestLineParts& r = start.request;
    return MakeReceivedRequest(text.substr(0, r.method_len), r.recipient_deferred ? nullptr : &r.recipient,
                       text.substr(r.version_at, r.version_len));
  }
  const StatusLineParts& s = start.status;
  return MakeReceivedResponse(text.substr(0, s.version_len), s.status_code, text.substr(s.reason_at, s.reason_len));
}

}  // namespace

std::shared_ptr<const HeaderDecoder> NewLineDecoder(const log::Logger& log) {
  return std::make_shared<LineDecoder>(log);
}

MessageFiler::MessageFiler(const log::Logger& log, BadHeaders bad, const std::shared_ptr<const HeaderDecoder>& decoder,
                           std::vector<uint32_t>* lengths)
    : log_(log), bad_(bad), defer_(decoder != nullptr && bad == BadHeaders::kDrop), decoder_(decoder), lengths_(lengths) {
  if (lengths_) lengths_->clear();
}

common::Result<void> MessageFiler::Begin(StartLine& start, std::string_view text) {
  if (start.is_request && start.request.recipient_deferred && !defer_) {
    // The Request-URI was only checked: built now, as every line is.
    start.request.recipient_deferred = false;
    if (auto r = ParseUriInto(text.substr(start.request.recipient_at, start.request.recipient_len),
                              start.request.recipient);
        !r) {
      return r;
    }
  }
  msg_ = NewMessage(start, text);
  msg_->BeginReceived(defer_ ? decoder_ : nullptr, text);
  if (start.is_request && start.request.recipient_deferred) {
    static_cast<Request&>(*msg_).DeferRecipient(start.request.recipient_at, start.request.recipient_len);
  }
  return {};
}

void MessageFiler::Drop(const RawHeader& h, std::string_view cause) {
  // Without its top Via a response would go to the wrong hop, without its From, To, Call-ID
  // or CSeq the message cannot be matched: a bad line of these fails the message, rather
  // than leave a later line of the name to stand in for it. A line that cannot be a header at
  // all (no colon, a lone CR or LF, a NUL) fails it too when no record of it would be kept
  // (a kind the stack does not read), so that the message gets the verdict it gets when
  // strict: dropped unseen, it would let a line another parser reads differently through.
  if (bad_ == BadHeaders::kRefuse || KeyBitOf(h.id) != 0 || h.fault == scan_detail::kNulByte ||
      (h.id == HeaderId::kOther && !h.fault.empty())) {
    if (!error_) {
      error_ = MakeMessageError(ErrorKind::kMalformedMessage, fmt::format("malformed header '{}': {}", h.line, cause));
    }
    return;
  }
  WarnSkipped(log_, h.line, cause);
  if (h.id != HeaderId::kOther) {
    msg_->AddMalformedHeader(MalformedHeader{std::string(CanonicalName(h.id)), std::string(h.line), std::string(cause)});
  }
}

void MessageFiler::Parse(const RawHeader& h) {
  if (error_) return;  // the message is refused already
  if (!h.fault.empty()) return Drop(h, h.fault);
  thread_local HeaderList parsed;  // one line's headers, moved out at once; its room reused
  parsed.clear();
  if (auto r = ParseHeaderValue(h.id, h.name, h.value, parsed); !r) return Drop(h, r.error().Text());
  if (!parsed.empty()) keyed_ |= KeyBitOf(h.id);
  std::string_view lower = LowerName(h.id);
  if (h.id == HeaderId::kOther) {
    AssignLowerAscii(h.name, other_name_);
    lower = other_name_;
  }
  for (auto& header : parsed) msg_->AppendReceived(lower, h.id != HeaderId::kOther, std::move(header));
}

void MessageFiler::ParseLength(const RawHeader& h) {
  saw_length_ = true;
  if (!h.fault.empty()) return Drop(h, h.fault);
  uint32_t number = 0;
  auto header = ParseContentLength(h.value, number);
  if (!header) return Drop(h, header.error().Text());
  // Read also after the message failed: a stream needs it to find the next message.
  if (lengths_) lengths_->push_back(number);
  if (!error_) msg_->AppendReceived(LowerName(HeaderId::kContentLength), true, std::move(*header));
}

common::Result<MessagePtr> MessageFiler::Finish() {
  if (error_) return std::unexpected(std::move(*error_));
  return std::move(msg_);
}

common::Error MalformedMessage(std::string_view cause, const MessagePtr& msg) {
  return MakeMessageError(ErrorKind::kMalformedMessage, cause, msg ? msg->String() : std::string());
}

common::Error BrokenMessage(std::string_view cause, const MessagePtr& msg) {
  return MakeMessageError(ErrorKind::kBrokenMessage, cause, msg ? msg->String() : std::string());
}

}  // namespace sipstack::sip::parser
