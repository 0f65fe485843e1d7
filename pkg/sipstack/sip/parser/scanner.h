#pragma once
// Zero-copy cutting of a message head into its header lines. Every view points into the
// caller's buffer, except the values of folded lines, which are joined into storage owned by
// the scanner; the views stay valid until the next Scan or the scanner's end. The lines go to
// the caller one by one as they are cut, so a parser files each into its message at once.

#include <array>
#include <cstdint>
#include <cstring>
#include <deque>
#include <string>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "pkg/common/text/text.h"
#include "pkg/sipstack/sip/parser/header_name.h"
#include "pkg/sipstack/sip/parser/limits.h"

namespace sipstack::sip::parser {

struct RawHeader {
  HeaderId id = HeaderId::kOther;
  std::string_view line;   // the unfolded line, for log texts
  std::string_view name;   // trimmed, as written
  std::string_view value;  // trimmed
  // Why the line cannot become a header (no colon, a lone CR or LF or a NUL inside); empty
  // when fine.
  std::string_view fault;
};

// White space as the header grammar trims it: blank, \t \n \v \f \r.
inline constexpr std::array<bool, 256> kSpaceBytes = [] {
  std::array<bool, 256> t{};
  for (unsigned char c : std::string_view(" \t\n\v\f\r")) t[c] = true;
  return t;
}();
[[gnu::always_inline]] inline bool IsSpace(char c) { return kSpaceBytes[static_cast<unsigned char>(c)]; }
using common::text::TrimSpace;

#if defined(__SSE2__)
// Bit i set when p[i] is `c`, for the sixteen bytes from `p`.
[[gnu::always_inline]] inline uint32_t ByteBits16(const char* p, char c) {
  return static_cast<uint32_t>(
      _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), _mm_set1_epi8(c))));
}
#endif

// Finds the first CR LF at or after `from`; npos when there is none.
size_t FindCrlf(std::string_view s, size_t from);
// Finds the first CR LF CR LF (the end of a header block) that begins at or after `from`;
// npos when there is none.
size_t FindBlankLine(std::string_view s, size_t from);

namespace scan_detail {

inline constexpr std::string_view kLoneBreak = "a lone CR or LF inside a header line";
// A NUL would cut the line short for any reader that takes it as a C string. RFC 3261 25.1
// allows one only as a quoted pair inside a quoted string ("\" NUL), which is kept.
inline constexpr std::string_view kNulByte = "a NUL byte inside a header line";
inline constexpr std::string_view kNoColon = "field name with no value in header";

// The bytes a step of the line cutter looks at.
inline constexpr size_t kStep = 32;

// Bit i set when s[base + i] is a CR, an LF or a NUL, for the (up to) kStep bytes from `base`.
[[gnu::always_inline]] inline uint64_t BreakBits(std::string_view s, size_t base) {
  const char* p = s.data();
  const size_t n = s.size();
#if defined(__SSE2__)
  if (n >= kStep) {
    // Near the end the last kStep bytes are read and the bits shifted down, so that a read
    // never passes the text.
    const size_t at = base + kStep <= n ? base : n - kStep;
    const auto breaks = [p](size_t from) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + from));
      const __m128i breaks =
          _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\r')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\n')));
      return static_cast<uint64_t>(static_cast<uint32_t>(
          _mm_movemask_epi8(_mm_or_si128(breaks, _mm_cmpeq_epi8(v, _mm_setzero_si128())))));
    };
    return (breaks(at) | (breaks(at + 16) << 16)) >> (base - at);
  }
#endif
  uint64_t bits = 0;
  for (size_t i = base; i < n && i < base + kStep; ++i) {
    if (p[i] == '\r' || p[i] == '\n' || p[i] == '\0') bits |= uint64_t{1} << (i - base);
  }
  return bits;
}

// Cuts a text into its lines in one pass, kStep bytes at a time: only the CR, LF and NUL
// bytes are looked at one by one. Gives every line that a CR LF ends, then the rest after the last
// CR LF (possibly empty).
class LineCutter {
 public:
  // The first line begins at `from` (at most the text's size).
  LineCutter(std::string_view text, size_t from)
      : text_(text), begin_(from), base_(from), bits_(BreakBits(text, from)) {}

  // After Next: whether the line it gave was the rest of the text, which no CR LF ends.
  bool Done() const { return done_; }

  // The next line, without its CR LF, and whether it holds a CR or LF that is not part of
  // a CR LF, or a NUL; false after the last line.
  [[gnu::always_inline]] bool Next(std::string_view& line, bool& stray) {
    if (done_) return false;
    stray = false;
    while (true) {
      while (bits_ == 0) {
        base_ += kStep;
        if (base_ >= text_.size()) {
          line = std::string_view(text_.data() + begin_, text_.size() - begin_);
          done_ = true;
          return true;
        }
        bits_ = BreakBits(text_, base_);
      }
      const size_t k = base_ + static_cast<size_t>(__builtin_ctzll(bits_));
      bits_ &= bits_ - 1;
      if (k < begin_) continue;  // the LF of the CR LF that ended the line before
      if (text_[k] == '\r' && k + 1 < text_.size() && text_[k + 1] == '\n') {
        line = std::string_view(text_.data() + begin_, k - begin_);
        begin_ = k + 2;
        return true;
      }
      stray = true;
    }
  }

 private:
  std::string_view text_;
  size_t begin_;  // first byte of the next line
  size_t base_;   // first byte of the kStep that `bits_` covers
  uint64_t bits_;  // their CR, LF and NUL bytes not yet looked at
  bool done_ = false;
};

// Whether a CR or LF stands inside `line` before its trailing run of them (which trimming
// drops).
bool HasInnerBreak(std::string_view line);
// Whether `line` holds a NUL that is not the second byte of a quoted pair in a quoted string.
bool HasBareNul(std::string_view line);

// The first ':' of a line; npos when there is none. A name is nearly always shorter than
// sixteen bytes, so one look at the first sixteen finds it.
inline size_t FindColon(std::string_view line) {
#if defined(__SSE2__)
  if (line.size() >= 16) {
    const uint32_t bits = ByteBits16(line.data(), ':');
    if (bits != 0) return static_cast<size_t>(__builtin_ctz(bits));
  }
#endif
  const void* at = std::memchr(line.data(), ':', line.size());
  return at == nullptr ? std::string_view::npos : static_cast<size_t>(static_cast<const char*>(at) - line.data());
}

}  // namespace scan_detail

class HeadScanner {
 public:
  explicit HeadScanner(const Limits& limits) : limits_(limits) {}

  // `head` runs from the first byte of the start line up to, not including, the CR LF of the
  // blank line that ends the header block, so every line in it ends with CR LF except the
  // last; the header lines begin at `from`, just past the start line's CR LF. Each header
  // line goes to `on_line(const RawHeader&)`, in order. A line may hold a lone CR or LF: only
  // the pair ends a line. Returns the limit that was passed, or an empty view.
  // With `head_end`, `head` may run on past the header block: the scan ends at the blank
  // line, and `*head_end` is where FindBlankLine(head, 0) would find it; npos when the text
  // ends first or a limit stopped the scan.
  template <class OnLine>
  std::string_view Scan(std::string_view head, size_t from, OnLine&& on_line, size_t* head_end = nullptr);

 private:
  // `stray`: the line may hold a lone CR or LF, or a NUL.
  template <class OnLine>
  static void Flush(std::string_view pending, bool stray, OnLine& on_line);
  const Limits& limits_;
  std::deque<std::string> joined_;
};

template <class OnLine>
[[gnu::always_inline]] inline void HeadScanner::Flush(std::string_view pending, bool stray, OnLine& on_line) {
  RawHeader h;
  h.line = pending;
  // The CR LF between folded lines became blanks when they were joined, so any CR or LF
  // left inside is a stray one: keeping it would let a value smuggle a line break.
  if (stray) {
    if (std::memchr(pending.data(), '\0', pending.size()) != nullptr && scan_detail::HasBareNul(pending)) {
      h.fault = scan_detail::kNulByte;
    } else if (scan_detail::HasInnerBreak(pending)) {
      h.fault = scan_detail::kLoneBreak;
    }
  }
  const size_t colon = scan_detail::FindColon(pending);
  if (colon == std::string_view::npos) {
    if (h.fault.empty()) h.fault = scan_detail::kNoColon;
    on_line(h);
    return;
  }
  h.name = TrimSpace(std::string_view(pending.data(), colon));
  // Nearly every value follows one blank, which is passed over before the general trim.
  size_t value_at = colon + 1;
  if (value_at < pending.size() && pending[value_at] == ' ') ++value_at;
  h.value = TrimSpace(std::string_view(pending.data() + value_at, pending.size() - value_at));
  h.id = LookupHeaderName(h.name);
  on_line(h);
}

template <class OnLine>
std::string_view HeadScanner::Scan(std::string_view head, size_t from, OnLine&& on_line, size_t* head_end) {
  if (!joined_.empty()) joined_.clear();
  if (head_end) *head_end = std::string_view::npos;
  scan_detail::LineCutter lines(head, from < head.size() ? from : head.size());
  std::string_view line;
  bool stray = false;
  size_t count = 0;

  // The pending header is a view into `head` while it is one line; a continuation line
  // copies it into `joined_` once, and further continuations append there.
  std::string_view pending;
  bool pending_stray = false;  // it may hold a lone CR or LF, or a NUL
  std::string* join = nullptr;
  while (lines.Next(line, stray)) {
    if (line.size() > limits_.max_line_bytes) return "header line too long";
    if (line.empty()) {
      // An empty line that a CR LF ends is the blank line.
      if (head_end != nullptr && !lines.Done()) {
        *head_end = static_cast<size_t>(line.data() - head.data()) - 2;
        break;
      }
      continue;
    }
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
      if (count++ == limits_.max_headers) return "too many headers";
      Flush(pending, pending_stray, on_line);
    }
    pending = line;
    pending_stray = stray;
    join = nullptr;
  }
  if (!pending.empty()) {
    if (count == limits_.max_headers) return "too many headers";
    Flush(pending, pending_stray, on_line);
  }
  return {};
}

}  // namespace sipstack::sip::parser
