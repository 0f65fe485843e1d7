#include "pkg/sipstack/sip/parser/scanner.h"

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

size_t FindBlankLine(std::string_view s, size_t from) {
  const char* p = s.data();
  const size_t n = s.size();
  // Whether the LF at k ends a CR LF CR LF that begins at or after `from`.
  const auto ends_blank = [&](size_t k) {
    return k >= from + 3 && p[k - 1] == '\r' && p[k - 2] == '\n' && p[k - 3] == '\r';
  };
  size_t i = from;
#if defined(__SSE2__)
  // Sixteen bytes at a time, looking only at the LF bytes that stand two after another LF (the
  // bits of the block before carried in): every line has one LF, a blank line two so close.
  const __m128i lf = _mm_set1_epi8('\n');
  const auto lf_bits = [&](size_t at) {
    return static_cast<uint32_t>(
        _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at)), lf)));
  };
  // The first of the candidate LFs `bits` (bit j: the byte at + j) that ends a blank line.
  const auto first_blank = [&](uint32_t bits, size_t at) {
    for (; bits != 0; bits &= bits - 1) {
      const size_t k = at + static_cast<size_t>(__builtin_ctz(bits));
      if (ends_blank(k)) return k - 3;
    }
    return std::string_view::npos;
  };
  uint32_t before = 0;  // the LF bits of the block before
  // Thirty-two bytes a step while they last, then sixteen.
  for (; i + 32 <= n; i += 32) {
    const uint32_t lfs = lf_bits(i) | (lf_bits(i + 16) << 16);
    const size_t blank = first_blank(lfs & ((lfs << 2) | (before >> 30)), i);
    if (blank != std::string_view::npos) return blank;
    before = lfs;
  }
  before >>= 16;
  for (; i + 16 <= n; i += 16) {
    const uint32_t lfs = lf_bits(i);
    const size_t blank = first_blank(lfs & ((lfs << 2) | (before >> 14)), i);
    if (blank != std::string_view::npos) return blank;
    before = lfs;
  }
#endif
  for (; i < n; ++i) {
    if (p[i] == '\n' && ends_blank(i)) return i - 3;
  }
  return std::string_view::npos;
}

namespace {

constexpr std::string_view kLoneBreak = "a lone CR or LF inside a header line";
constexpr std::string_view kNoColon = "field name with no value in header";

// The bytes a step of the line cutter looks at.
constexpr size_t kStep = 32;

// Bit i set when s[base + i] is a CR or an LF, for the (up to) kStep bytes from `base`.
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
      return static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(
          _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\r')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\n'))))));
    };
    return (breaks(at) | (breaks(at + 16) << 16)) >> (base - at);
  }
#endif
  uint64_t bits = 0;
  for (size_t i = base; i < n && i < base + kStep; ++i) {
    if (p[i] == '\r' || p[i] == '\n') bits |= uint64_t{1} << (i - base);
  }
  return bits;
}

// Cuts a text into its lines in one pass, kStep bytes at a time: only the CR and LF bytes
// are looked at one by one. Gives every line that a CR LF ends, then the rest after the last
// CR LF (possibly empty).
class LineCutter {
 public:
  explicit LineCutter(std::string_view text) : text_(text), bits_(BreakBits(text, 0)) {}

  // After Next: whether the line it gave was the rest of the text, which no CR LF ends.
  bool Done() const { return done_; }

  // The next line, without its CR LF, and whether it holds a CR or LF that is not part of
  // a CR LF; false after the last line.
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
  size_t begin_ = 0;  // first byte of the next line
  size_t base_ = 0;   // first byte of the kStep that `bits_` covers
  uint64_t bits_;     // their CR and LF bytes not yet looked at
  bool done_ = false;
};

// Whether a CR or LF stands inside `line` before its trailing run of them (which trimming
// drops).
bool HasInnerBreak(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  return std::memchr(line.data(), '\r', line.size()) != nullptr ||
         std::memchr(line.data(), '\n', line.size()) != nullptr;
}

// The first ':' of a line; npos when there is none. A name is nearly always shorter than
// sixteen bytes, so one look at the first sixteen finds it.
size_t FindColon(std::string_view line) {
#if defined(__SSE2__)
  if (line.size() >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(line.data()));
    const auto bits = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8(':'))));
    if (bits != 0) return static_cast<size_t>(__builtin_ctz(bits));
  }
#endif
  const void* at = std::memchr(line.data(), ':', line.size());
  return at == nullptr ? std::string_view::npos : static_cast<size_t>(static_cast<const char*>(at) - line.data());
}

}  // namespace

// Inlined into Scan, which calls it for every line.
[[gnu::always_inline]] inline void HeadScanner::Flush(std::string_view pending, bool stray, ScannedHead& out) {
  RawHeader& h = out.headers.emplace_back();
  h.line = pending;
  // The CR LF between folded lines became blanks when they were joined, so any CR or LF
  // left inside is a stray one: keeping it would let a value smuggle a line break.
  if (stray && HasInnerBreak(pending)) h.fault = kLoneBreak;
  const size_t colon = FindColon(pending);
  if (colon == std::string_view::npos) {
    if (h.fault.empty()) h.fault = kNoColon;
    return;
  }
  h.name = Trim(std::string_view(pending.data(), colon));
  // Nearly every value follows one blank, which is passed over before the general trim.
  size_t value_at = colon + 1;
  if (value_at < pending.size() && pending[value_at] == ' ') ++value_at;
  h.value = Trim(std::string_view(pending.data() + value_at, pending.size() - value_at));
  h.id = LookupHeaderName(h.name);
}

std::string_view HeadScanner::Scan(std::string_view head, ScannedHead& out, size_t* head_end) {
  out.headers.clear();
  if (!joined_.empty()) joined_.clear();
  if (head_end) *head_end = std::string_view::npos;
  LineCutter lines(head);
  std::string_view line;
  bool stray = false;
  lines.Next(line, stray);
  out.start_line = line;

  // The pending header is a view into `head` while it is one line; a continuation line
  // copies it into `joined_` once, and further continuations append there.
  std::string_view pending;
  bool pending_stray = false;  // it may hold a lone CR or LF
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
