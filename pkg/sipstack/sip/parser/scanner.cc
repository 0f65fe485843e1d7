#include "pkg/sipstack/sip/parser/scanner.h"

#include <cstring>

namespace sipstack::sip::parser {

std::string_view Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && IsSpace(s[b])) ++b;
  while (e > b && IsSpace(s[e - 1])) --e;
  return s.substr(b, e - b);
}

size_t FindCrlf(std::string_view s, size_t from) {
  const char* base = s.data();
  const char* end = base + s.size();
  const char* p = base + from;
  while (p < end) {
    const void* lf = std::memchr(p, '\n', static_cast<size_t>(end - p));
    if (lf == nullptr) return std::string_view::npos;
    const char* q = static_cast<const char*>(lf);
    if (q > base + from && q[-1] == '\r') return static_cast<size_t>(q - 1 - base);
    p = q + 1;
  }
  return std::string_view::npos;
}

namespace {

constexpr std::string_view kLoneBreak = "a lone CR or LF inside a header line";
constexpr std::string_view kNoColon = "field name with no value in header";

}  // namespace

void HeadScanner::Flush(std::string_view pending, bool folded, ScannedHead& out) {
  RawHeader h;
  h.line = pending;
  // The CR LF between folded lines became blanks when they were joined, so any CR or LF
  // left inside is a stray one: keeping it would let a value smuggle a line break.
  std::string_view inner = pending;
  while (!inner.empty() && (inner.back() == '\r' || inner.back() == '\n')) inner.remove_suffix(1);
  if (std::memchr(inner.data(), '\r', inner.size()) != nullptr ||
      std::memchr(inner.data(), '\n', inner.size()) != nullptr) {
    h.fault = kLoneBreak;
  }
  const void* colon_at = std::memchr(pending.data(), ':', pending.size());
  const size_t colon = colon_at == nullptr ? std::string_view::npos
                                           : static_cast<size_t>(static_cast<const char*>(colon_at) - pending.data());
  if (colon == std::string_view::npos) {
    if (h.fault.empty()) h.fault = kNoColon;
  } else {
    h.name = Trim(pending.substr(0, colon));
    h.value = Trim(pending.substr(colon + 1));
    h.id = LookupHeaderName(h.name);
  }
  (void)folded;
  out.headers.push_back(h);
}

std::string_view HeadScanner::Scan(std::string_view head, ScannedHead& out) {
  out.headers.clear();
  joined_.clear();
  size_t eol = FindCrlf(head, 0);
  if (eol == std::string_view::npos) eol = head.size();
  out.start_line = head.substr(0, eol);
  size_t pos = eol == head.size() ? eol : eol + 2;

  // The pending header is a view into `head` while it is one line; a continuation line
  // copies it into `joined_` once, and further continuations append there.
  std::string_view pending;
  std::string* join = nullptr;
  while (pos < head.size()) {
    size_t end = FindCrlf(head, pos);
    if (end == std::string_view::npos) end = head.size();
    std::string_view line = head.substr(pos, end - pos);
    pos = end == head.size() ? end : end + 2;
    if (line.size() > limits_.max_line_bytes) return "header line too long";
    if (line.empty()) continue;
    if (line[0] == ' ' || line[0] == '\t') {
      if (join == nullptr && pending.empty()) continue;  // continuation with nothing to continue
      if (join == nullptr) {
        join = &joined_.emplace_back(pending);
      }
      join->push_back(' ');
      join->append(line);
      if (join->size() > limits_.max_line_bytes) return "header line too long";
      pending = *join;
      continue;
    }
    if (!pending.empty()) {
      if (out.headers.size() == limits_.max_headers) return "too many headers";
      Flush(pending, join != nullptr, out);
    }
    pending = line;
    join = nullptr;
  }
  if (!pending.empty()) {
    if (out.headers.size() == limits_.max_headers) return "too many headers";
    Flush(pending, join != nullptr, out);
  }
  return {};
}

}  // namespace sipstack::sip::parser
