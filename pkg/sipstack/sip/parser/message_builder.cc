#include "pkg/sipstack/sip/parser/message_builder.h"

#include <fmt/format.h>

#include "pkg/sipstack/sip/errors.h"
#include "pkg/sipstack/sip/request.h"
#include "pkg/sipstack/sip/response.h"

namespace sipstack::sip::parser {

namespace {

bool StartsWithSip(std::string_view part) {
  return part.size() >= 3 && EqualsIgnoreCase(part.substr(0, 3), "sip");
}

}  // namespace

common::Result<void> ParseStartLine(std::string_view line, StartLine& out) {
  // Classify by the single blanks: a request line has exactly two and ends in the version,
  // a status line has at least two and begins with it.
  size_t blanks = 0, first = std::string_view::npos, last = std::string_view::npos;
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] != ' ') continue;
    if (blanks == 0) first = i;
    last = i;
    ++blanks;
  }
  if (blanks == 2 && StartsWithSip(line.substr(last + 1))) {
    out.is_request = true;
    return ParseRequestLineInto(line, out.request);
  }
  if (blanks >= 2 && StartsWithSip(line.substr(0, first))) {
    auto s = ParseStatusLine(line);
    if (!s) return std::unexpected(s.error());
    out.is_request = false;
    out.status = std::move(*s);
    return {};
  }
  return std::unexpected(common::Error(fmt::format("transmission beginning '{}' is not a SIP message", line)));
}

common::Result<MessagePtr> BuildMessage(StartLine& start, const std::vector<RawHeader>& raw, const log::Logger& log,
                                        BadHeaders bad) {
  HeaderList headers;
  headers.reserve(raw.size() + 2);
  for (const RawHeader& h : raw) {
    common::Result<void> parsed = h.fault.empty() ? ParseHeaderValue(h.id, h.name, h.value, headers)
                                                  : std::unexpected(common::Error(std::string(h.fault)));
    if (!parsed) {
      if (bad == BadHeaders::kRefuse) {
        return std::unexpected(MakeMessageError(
            ErrorKind::kMalformedMessage, fmt::format("malformed header '{}': {}", h.line, parsed.error().Text())));
      }
      log.Warnf("skip header '{}' due to error: {}", h.line, parsed.error().Text());
      continue;
    }
  }
  if (start.is_request) {
    return NewRequest("", std::move(start.request.method), std::move(start.request.recipient),
                      std::move(start.request.sip_version), std::move(headers), "", {});
  }
  return NewResponse("", std::move(start.status.sip_version), start.status.status_code,
                     std::move(start.status.reason), "", std::move(headers), {});
}

std::vector<uint32_t> ContentLengths(const Message& msg) {
  std::vector<uint32_t> out;
  for (const auto& h : msg.GetHeaders("content-length")) {
    if (auto cl = HeaderAs<sip::ContentLength>(h)) out.push_back(cl->Number());
  }
  return out;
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
