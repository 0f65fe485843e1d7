#include "pkg/sipstack/sip/parser/message_builder.h"

#include <fmt/format.h>

#include "pkg/sipstack/sip/errors.h"
#include "pkg/sipstack/sip/parser/errors.h"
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
    return ParseStatusLineInto(line, out.status);
  }
  return std::unexpected(common::Error(fmt::format("transmission beginning '{}' is not a SIP message", line)));
}

namespace {

void WarnSkipped(const log::Logger& log, std::string_view line, std::string_view cause) {
  log.Warnf("skip header '{}' due to error: {}", line, cause);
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

// The headers of the match keys, which the transaction layer reads on every message: checked
// on arrival (a bad line is dropped with its warning then), built when first used. The bit of
// the key a kind carries, 0 for none.
std::uint8_t KeyBitOf(HeaderId id) {
  switch (id) {
    case HeaderId::kVia: return MatchKeyBit(MatchKey::kViaBranch);
    case HeaderId::kFrom: return MatchKeyBit(MatchKey::kFromTag);
    case HeaderId::kTo: return MatchKeyBit(MatchKey::kToTag);
    case HeaderId::kCallId: return MatchKeyBit(MatchKey::kCallId);
    case HeaderId::kCSeq: return MatchKeyBit(MatchKey::kCSeq);
    default: return 0;
  }
}

// Made in place: what the start line holds moves once, into the message.
MessagePtr NewMessage(StartLine& start) {
  if (start.is_request) {
    return MakeRequest(sip::MessageID(), std::move(start.request.method), std::move(start.request.recipient),
                       std::move(start.request.sip_version), HeaderList(), std::string(), log::Fields());
  }
  return MakeResponse(sip::MessageID(), std::move(start.status.sip_version), start.status.status_code,
                      std::move(start.status.reason), std::string(), HeaderList(), log::Fields());
}

}  // namespace

std::shared_ptr<const HeaderDecoder> NewLineDecoder(const log::Logger& log) {
  return std::make_shared<LineDecoder>(log);
}

common::Result<MessagePtr> BuildMessage(StartLine& start, std::string_view head, const std::vector<RawHeader>& raw,
                                        const log::Logger& log, BadHeaders bad,
                                        const std::shared_ptr<const HeaderDecoder>& decoder,
                                        std::vector<uint32_t>* lengths) {
  if (lengths) lengths->clear();
  const bool defer = decoder != nullptr && bad == BadHeaders::kDrop;
  if (start.is_request && start.request.recipient_deferred && !defer) {
    // The Request-URI was only checked: built now, as every line is.
    start.request.recipient_deferred = false;
    const std::string_view text = head.substr(start.request.recipient_at, start.request.recipient_len);
    if (auto r = ParseUriInto(text, start.request.recipient); !r) {
      return std::unexpected(InvalidStartLineError(r.error().Text()));
    }
  }
  MessagePtr msg = NewMessage(start);
  msg->BeginReceived(defer ? decoder : nullptr, raw.size(), head);
  if (start.is_request && start.request.recipient_deferred) {
    static_cast<Request&>(*msg).DeferRecipient(start.request.recipient_at, start.request.recipient_len);
  }
  thread_local HeaderList parsed;  // one line's headers, moved out at once; its room reused
  std::uint8_t keyed = 0;  // the match keys whose header has a line in the message already
  std::string other_name;  // the lower-case group name of a header without a kind
  for (const RawHeader& h : raw) {
    std::string_view lower = LowerName(h.id);
    if (h.id == HeaderId::kOther) {
      AssignLowerAscii(h.name, other_name);
      lower = other_name;
    }
    // A line that cannot become a header fails the message, or is dropped with a warning.
    const auto drop = [&](std::string_view cause) -> std::optional<common::Error> {
      if (bad == BadHeaders::kRefuse) {
        return MakeMessageError(ErrorKind::kMalformedMessage, fmt::format("malformed header '{}': {}", h.line, cause));
      }
      WarnSkipped(log, h.line, cause);
      return std::nullopt;
    };
    if (!h.fault.empty()) {
      if (auto e = drop(h.fault)) return std::unexpected(std::move(*e));
      continue;
    }
    // Content-Length is parsed now: the framing reads it at once.
    const std::uint8_t bit = KeyBitOf(h.id);
    if (defer && h.id != HeaderId::kContentLength) {
      LineKey read;
      if (bit == 0 || ReadLineKey(h.id, h.value, read)) {
        // The first good line of a key's header carries the key.
        msg->AppendUnparsed(lower, h.id != HeaderId::kOther, static_cast<std::uint8_t>(h.id), h.line, h.name, h.value,
                            bit != 0 && (keyed & bit) == 0 ? &read : nullptr);
        keyed |= bit;
        continue;
      }
      // Refused, or only decoding tells: parsed now, as any line without a decoder.
    }
    parsed.clear();
    if (auto r = ParseHeaderValue(h.id, h.name, h.value, parsed); !r) {
      if (auto e = drop(r.error().Text())) return std::unexpected(std::move(*e));
      continue;
    }
    if (!parsed.empty()) keyed |= bit;
    for (auto& header : parsed) {
      if (lengths && h.id == HeaderId::kContentLength) {
        if (auto cl = HeaderAs<sip::ContentLength>(header)) lengths->push_back(cl->Number());
      }
      msg->AppendReceived(lower, h.id != HeaderId::kOther, std::move(header));
    }
  }
  return msg;
}

bool HasHeaderNamed(const std::vector<RawHeader>& headers, HeaderId id) {
  for (const auto& h : headers) {
    if (h.id == id) return true;
  }
  return false;
}

common::Error MalformedMessage(std::string_view cause, const MessagePtr& msg) {
  return MakeMessageError(ErrorKind::kMalformedMessage, cause, msg ? msg->String() : std::string());
}

common::Error BrokenMessage(std::string_view cause, const MessagePtr& msg) {
  return MakeMessageError(ErrorKind::kBrokenMessage, cause, msg ? msg->String() : std::string());
}

}  // namespace sipstack::sip::parser
