#include "pkg/sipstack/transport/datagram_backlog.h"

#include <fmt/format.h>

#include "pkg/sipstack/sip/factories.h"
#include "pkg/sipstack/sip/parser/header_name.h"
#include "pkg/sipstack/sip/parser/header_parser.h"
#include "pkg/sipstack/sip/parser/message_parser.h"
#include "pkg/sipstack/sip/received_lines.h"
#include "pkg/sipstack/sip/request.h"
#include "pkg/sipstack/transport/target.h"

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

// Whether one parameter ("a=1", "b") is named `lower`, written in any case.
bool IsNamed(std::string_view param, std::string_view lower) {
  const std::string_view name = Trim(param.substr(0, param.find('=')));
  if (name.size() != lower.size()) return false;
  std::size_t i = 0;
  while (i < name.size() && (name[i] | 0x20) == lower[i]) ++i;
  return i == name.size();
}

// Whether `params` (";a=1;b") holds a parameter named `lower`, written in any case.
bool HasParam(std::string_view params, std::string_view lower) {
  for (auto at = params.find(';'); at != std::string_view::npos; at = params.find(';', at + 1)) {
    const std::string_view param = params.substr(at + 1);
    if (IsNamed(param.substr(0, param.find(';')), lower)) return true;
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

bool IsNewInvite(std::string_view bytes) {
  return StartsWith(bytes, "INVITE ") && ClassifyDatagram(bytes) == DatagramClass::kNewCall;
}

bool StampTopHop(sip::ViaHop& hop, std::string_view host, sip::Port port) {
  if (!hop.params) hop.params.emplace();
  // An IPv6 sent-by is bracketed, the packet's address is not.
  if (!host.empty() && host != Unbracket(hop.host)) hop.params->Add("received", std::string(host));
  const bool rport = hop.params->Has("rport");
  if (rport) hop.params->Add("rport", std::to_string(port));
  return rport;
}

namespace {

// The lines of a request that its refusal is made of, as they were read.
struct RefusedLines {
  std::string vias;  // every Via line, the line ends made CR LF
  std::string_view top_via, top_via_line, from, to, to_value, call_id, cseq;
  bool Whole() const { return !top_via.empty() && !from.empty() && !to.empty() && !call_id.empty() && !cseq.empty(); }
};

RefusedLines ReadRefusedLines(std::string_view request) {
  RefusedLines lines;
  HeaderLines walk(request);
  std::string_view whole, value;
  HeaderId id;
  while (walk.Next(whole, id, value)) {
    switch (id) {
      case HeaderId::kVia:
        if (lines.top_via.empty()) {
          lines.top_via = value;
          lines.top_via_line = Trim(whole);
        }
        lines.vias.append(Trim(whole)).append("\r\n");
        break;
      case HeaderId::kFrom: lines.from = Trim(whole); break;
      case HeaderId::kTo:
        lines.to = Trim(whole);
        lines.to_value = value;
        break;
      case HeaderId::kCallId: lines.call_id = Trim(whole); break;
      case HeaderId::kCSeq: lines.cseq = Trim(whole); break;
      default: break;
    }
  }
  return lines;
}

// The To tag of a refusal: ten hexadecimal digits drawn from the lines that name the request
// (FNV-1a), so that each copy of a request gets the same answer.
std::string RefusalTag(const RefusedLines& lines) {
  std::uint64_t hash = 14695981039346656037ull;
  for (const std::string_view part : {lines.top_via_line, lines.from, lines.call_id, lines.cseq}) {
    for (const char c : part) hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    hash = (hash ^ '\n') * 1099511628211ull;
  }
  return fmt::format("{:010x}", hash >> 24);
}

// The top Via line of the answer, of a value of the plain shape: the request's, with "rport"
// filled in and "received" added as StampTopHop does.
void AppendAnsweredVia(std::string& out, const RefusedLines& lines, const sip::parser::PlainSentBy& sent_by,
                       std::string_view host, sip::Port port) {
  const std::string_view value = lines.top_via;
  const std::string_view head = value.substr(0, value.size() - sent_by.params.size());
  out.append("Via: ").append(head);
  std::string_view params = sent_by.params;
  while (!params.empty()) {
    params.remove_prefix(1);  // the ';'
    const auto next = params.find(';');
    const std::string_view param = params.substr(0, next);
    params = next == std::string_view::npos ? std::string_view() : params.substr(next);
    if (IsNamed(param, "rport")) {
      out.append(";rport=").append(std::to_string(port));
    } else {
      out.append(";").append(param);
    }
  }
  if (!host.empty() && host != Unbracket(sent_by.host)) out.append(";received=").append(host);
  out.append("\r\n");
}

// The answer of a request of a shape the lines alone do not tell: decoded by the real parser,
// its top hop stamped, made as every answer of the stack is.
std::optional<ShedAnswer> DecodedShedAnswer(std::string_view bytes, const RefusedLines& lines,
                                            const boost::asio::ip::udp::endpoint& source,
                                            std::chrono::seconds retry_after) {
  sip::parser::PacketParser parser;
  auto parsed = parser.ParseMessage(bytes);
  if (!parsed) return std::nullopt;
  auto request = sip::AsRequest(*parsed);
  if (!request) return std::nullopt;
  auto hop = request->ViaHop();
  if (!hop || !request->From() || !request->To() || !request->CallID() || !request->CSeq()) return std::nullopt;
  const std::string host = source.address().to_string();
  const bool rport = StampTopHop(*hop, host, source.port());
  const bool tagged = request->To()->params && request->To()->params->Has("tag");
  auto response = sip::NewResponseFromRequest(sip::NextMessageID(), *request, 503, "Service Unavailable", "");
  if (!tagged) response->To()->params->Add("tag", RefusalTag(lines));
  response->AppendHeader(std::make_shared<sip::GenericHeader>("Retry-After", std::to_string(retry_after.count())));
  return ShedAnswer{.bytes = response->String(),
                    .port = rport ? source.port() : hop->port.value_or(sip::DefaultPort(hop->transport))};
}

}  // namespace

std::optional<ShedAnswer> MakeShedAnswer(std::string_view request, const boost::asio::ip::udp::endpoint& source,
                                         std::chrono::seconds retry_after) {
  const std::string_view method = MethodOf(request);
  if (method.empty() || method == "ACK") return std::nullopt;
  const RefusedLines lines = ReadRefusedLines(request);
  if (!lines.Whole()) return std::nullopt;
  sip::parser::PlainSentBy sent_by;
  if (!sip::parser::ReadPlainSentBy(lines.top_via, sent_by)) {
    return DecodedShedAnswer(request, lines, source, retry_after);
  }
  const std::string host = source.address().to_string();
  ShedAnswer answer;
  answer.port = HasParam(sent_by.params, "rport") ? source.port()
                                                    : sent_by.port.value_or(sip::DefaultPort(sent_by.transport));
  std::string& out = answer.bytes;
  out.reserve(request.size() / 2 + 128);
  out.append("SIP/2.0 503 Service Unavailable\r\n");
  AppendAnsweredVia(out, lines, sent_by, host, source.port());
  out.append(std::string_view(lines.vias).substr(lines.vias.find('\n') + 1));
  out.append(lines.from).append("\r\n").append(lines.to);
  if (!HasTag(lines.to_value)) out.append(";tag=").append(RefusalTag(lines));
  out.append("\r\n").append(lines.call_id).append("\r\n").append(lines.cseq).append("\r\n");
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
