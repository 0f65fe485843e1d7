#include "pkg/sipstack/transport/datagram_backlog.h"

#include <fmt/format.h>

#include "pkg/sipstack/sip/parser/header_name.h"
#include "pkg/sipstack/sip/parser/header_parser.h"
#include "pkg/sipstack/sip/received_lines.h"
#include "pkg/sipstack/util/rand.h"

namespace sipstack::transport {

namespace {

using sip::parser::HeaderId;

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

bool IsSpace(char c) { return IsBlank(c) || c == '\r' || c == '\n'; }

std::string_view Trim(std::string_view text) {
  while (!text.empty() && IsSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsSpace(text.back())) text.remove_suffix(1);
  return text;
}

// Walks the header lines of a message head: each header with its continuation lines, up to
// the empty line (or the end of the bytes).
class HeaderLines {
 public:
  explicit HeaderLines(std::string_view bytes) {
    const auto eol = bytes.find('\n');
    rest_ = eol == std::string_view::npos ? std::string_view() : bytes.substr(eol + 1);
  }
  // The next header: its whole text (the line ending included) and its kind and value.
  bool Next(std::string_view& whole, HeaderId& id, std::string_view& value) {
    for (;;) {
      if (rest_.empty() || rest_.front() == '\r' || rest_.front() == '\n') return false;
      std::size_t end = 0;
      do {
        const auto eol = rest_.find('\n', end);
        end = eol == std::string_view::npos ? rest_.size() : eol + 1;
      } while (end < rest_.size() && IsBlank(rest_[end]));
      whole = rest_.substr(0, end);
      rest_.remove_prefix(end);
      const auto colon = whole.find(':');
      if (colon == std::string_view::npos) continue;
      id = sip::parser::LookupHeaderName(Trim(whole.substr(0, colon)));
      value = Trim(whole.substr(colon + 1));
      return true;
    }
  }

 private:
  std::string_view rest_;
};

bool StartsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// The method of a request's start line, or empty for a response and for what is no start line.
std::string_view MethodOf(std::string_view bytes) {
  if (StartsWith(bytes, "SIP/")) return {};
  const auto space = bytes.find(' ');
  if (space == std::string_view::npos || space == 0 || space > 32) return {};
  return bytes.substr(0, space);
}

bool IsResponse(std::string_view bytes) { return StartsWith(bytes, "SIP/2.0 "); }

// Whether `params` (";a=1;b") holds a parameter named `lower`, written in any case.
bool HasParam(std::string_view params, std::string_view lower) {
  for (auto at = params.find(';'); at != std::string_view::npos; at = params.find(';', at + 1)) {
    std::string_view name = params.substr(at + 1);
    name = Trim(name.substr(0, name.find_first_of(";=")));
    if (name.size() != lower.size()) continue;
    std::size_t i = 0;
    while (i < name.size() && (name[i] | 0x20) == lower[i]) ++i;
    if (i == name.size()) return true;
  }
  return false;
}

// Whether a To value carries a tag: read as the parser reads it, or, for a value of a shape
// only decoding tells, by a search of its parameters past the address.
bool HasTag(std::string_view to) {
  sip::LineKey key;
  if (sip::parser::ReadLineKey(HeaderId::kTo, to, key)) return !key.text.empty();
  const auto close = to.rfind('>');
  return HasParam(close == std::string_view::npos ? to : to.substr(close + 1), "tag");
}

}  // namespace

DatagramClass ClassifyDatagram(std::string_view bytes) {
  if (IsResponse(bytes)) return DatagramClass::kDialog;
  const std::string_view method = MethodOf(bytes);
  if (method.empty()) return DatagramClass::kOther;
  HeaderLines lines(bytes);
  std::string_view whole, value;
  HeaderId id;
  bool tagged = false;
  while (lines.Next(whole, id, value)) {
    if (id == HeaderId::kTo) {
      tagged = HasTag(value);
      break;
    }
  }
  if (tagged) return DatagramClass::kDialog;
  for (const std::string_view call : {"INVITE", "CANCEL", "ACK", "OPTIONS", "BYE"}) {
    if (method == call) return DatagramClass::kNewCall;
  }
  return DatagramClass::kOther;
}

std::optional<ShedAnswer> MakeShedAnswer(std::string_view request, sip::Port source_port,
                                         std::chrono::seconds retry_after) {
  const std::string_view method = MethodOf(request);
  if (method.empty() || method == "ACK") return std::nullopt;
  HeaderLines lines(request);
  std::string vias;
  std::string_view top_via, from, to, to_value, call_id, cseq;
  std::string_view whole, value;
  HeaderId id;
  while (lines.Next(whole, id, value)) {
    switch (id) {
      case HeaderId::kVia:
        if (top_via.empty()) top_via = value;
        vias.append(Trim(whole)).append("\r\n");
        break;
      case HeaderId::kFrom: from = Trim(whole); break;
      case HeaderId::kTo:
        to = Trim(whole);
        to_value = value;
        break;
      case HeaderId::kCallId: call_id = Trim(whole); break;
      case HeaderId::kCSeq: cseq = Trim(whole); break;
      default: break;
    }
  }
  sip::parser::PlainSentBy sent_by;
  if (top_via.empty() || from.empty() || to.empty() || call_id.empty() || cseq.empty() ||
      !sip::parser::ReadPlainSentBy(top_via, sent_by)) {
    return std::nullopt;
  }
  ShedAnswer answer;
  answer.port = HasParam(sent_by.params, "rport") ? source_port : sent_by.port.value_or(5060);
  std::string& out = answer.bytes;
  out.reserve(request.size() / 2 + 128);
  out.append("SIP/2.0 503 Service Unavailable\r\n").append(vias);
  out.append(from).append("\r\n").append(to);
  if (!HasTag(to_value)) out.append(";tag=").append(util::RandString(10));
  out.append("\r\n").append(call_id).append("\r\n").append(cseq).append("\r\n");
  out.append(fmt::format("Retry-After: {}\r\nContent-Length: 0\r\n\r\n", retry_after.count()));
  return answer;
}

DatagramBacklog::DatagramBacklog(std::size_t bound, Clock::duration max_wait)
    : bound_(bound == 0 ? 1 : bound), max_wait_(max_wait) {}

std::optional<DatagramBacklog::Entry> DatagramBacklog::Push(Entry entry) {
  const auto rank = static_cast<std::size_t>(entry.kind);
  if (entry.kind != DatagramClass::kDialog && !queues_[rank].empty() &&
      entry.read_at - queues_[rank].front().read_at >= max_wait_) {
    return entry;
  }
  std::optional<Entry> shed;
  if (size_ >= bound_) {
    std::size_t lowest = kDatagramClasses;
    while (lowest > rank + 1 && queues_[lowest - 1].empty()) --lowest;
    if (lowest == rank + 1) return entry;
    shed = std::move(queues_[lowest - 1].back());
    queues_[lowest - 1].pop_back();
    --size_;
  }
  queues_[rank].push_back(std::move(entry));
  ++size_;
  return shed;
}

std::optional<DatagramBacklog::Entry> DatagramBacklog::Pop() {
  for (auto& queue : queues_) {
    if (queue.empty()) continue;
    Entry entry = std::move(queue.front());
    queue.pop_front();
    --size_;
    return entry;
  }
  return std::nullopt;
}

}  // namespace sipstack::transport
