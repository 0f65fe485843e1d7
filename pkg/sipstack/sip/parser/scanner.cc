#include "pkg/sipstack/sip/parser/scanner.h"

#include <cstring>

namespace sipstack::sip::parser {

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

bool HasCr(const char* from, const char* to) { return from < to && std::memchr(from, '\r', static_cast<size_t>(to - from)) != nullptr; }

// The first CR LF at or after `from` (the index of its CR), or npos; `stray` is set when a
// CR or LF that is not part of it stands before it (or anywhere after `from` when there is
// none). The lone LFs are met on the way to the LF of the pair; one more search of the line
// finds a lone CR.
size_t FindLineEnd(std::string_view s, size_t from, bool& stray) {
  const char* begin = s.data() + from;
  const char* end = s.data() + s.size();
  for (const char* p = begin; p < end;) {
    const char* lf = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
    if (lf == nullptr) break;
    if (lf > begin && lf[-1] == '\r') {
      if (HasCr(begin, lf - 1)) stray = true;
      return static_cast<size_t>(lf - 1 - s.data());
    }
    stray = true;
    p = lf + 1;
  }
  if (HasCr(begin, end)) stray = true;
  return std::string_view::npos;
}

// Whether a CR or LF stands inside `line` before its trailing run of them (which trimming
// drops).
bool HasInnerBreak(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  return std::memchr(line.data(), '\r', line.size()) != nullptr ||
         std::memchr(line.data(), '\n', line.size()) != nullptr;
}

}  // namespace

void HeadScanner::Flush(std::string_view pending, bool stray, ScannedHead& out) {
  RawHeader& h = out.headers.emplace_back();
  h.line = pending;
  // The CR LF between folded lines became blanks when they were joined, so any CR or LF
  // left inside is a stray one: keeping it would let a value smuggle a line break.
  if (stray && HasInnerBreak(pending)) h.fault = kLoneBreak;
  const void* colon_at = std::memchr(pending.data(), ':', pending.size());
  if (colon_at == nullptr) {
    if (h.fault.empty()) h.fault = kNoColon;
    return;
  }
  const size_t colon = static_cast<size_t>(static_cast<const char*>(colon_at) - pending.data());
  h.name = Trim(pending.substr(0, colon));
  h.value = Trim(pending.substr(colon + 1));
  h.id = LookupHeaderName(h.name);
}

std::string_view HeadScanner::Scan(std::string_view head, ScannedHead& out) {
  out.headers.clear();
  if (!joined_.empty()) joined_.clear();
  bool stray = false;
  size_t eol = FindLineEnd(head, 0, stray);
  if (eol == std::string_view::npos) eol = head.size();
  out.start_line = head.substr(0, eol);
  size_t pos = eol == head.size() ? eol : eol + 2;

  // The pending header is a view into `head` while it is one line; a continuation line
  // copies it into `joined_` once, and further continuations append there.
  std::string_view pending;
  bool pending_stray = false;  // it may hold a lone CR or LF
  std::string* join = nullptr;
  while (pos < head.size()) {
    stray = false;
    size_t end = FindLineEnd(head, pos, stray);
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
      pending_stray = pending_stray || stray;
      continue;
    }
    if (!pending.empty()) {
      if (out.headers.size() == limits_.max_headers) return "too many headers";
      Flush(pending, pending_stray, out);
    }
    pending = line;
    pending_stray = stray;
    join = nullptr;
  }
  if (!pending.empty()) {
    if (out.headers.size() == limits_.max_headers) return "too many headers";
    Flush(pending, pending_stray, out);
  }
  return {};
}

}  // namespace sipstack::sip::parser
