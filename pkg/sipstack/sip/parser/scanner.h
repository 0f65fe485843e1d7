#pragma once
// Zero-copy cutting of a message head into its start line and header lines. Every view
// points into the caller's buffer, except the values of folded lines, which are joined into
// storage owned by the scanner; the views stay valid until the next Scan or the scanner's end.

#include <array>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/sipstack/sip/parser/header_name.h"
#include "pkg/sipstack/sip/parser/limits.h"

namespace sipstack::sip::parser {

struct RawHeader {
  HeaderId id = HeaderId::kOther;
  std::string_view line;   // the unfolded line, for log texts
  std::string_view name;   // trimmed, as written
  std::string_view value;  // trimmed
  // Why the line cannot become a header (no colon, a lone CR or LF inside); empty when fine.
  std::string_view fault;
};

struct ScannedHead {
  std::string_view start_line;
  std::vector<RawHeader> headers;
};

// White space as the header grammar trims it: blank, \t \n \v \f \r.
inline constexpr std::array<bool, 256> kSpaceBytes = [] {
  std::array<bool, 256> t{};
  for (unsigned char c : std::string_view(" \t\n\v\f\r")) t[c] = true;
  return t;
}();
inline bool IsSpace(char c) { return kSpaceBytes[static_cast<unsigned char>(c)]; }
inline std::string_view Trim(std::string_view s) {
  if (s.empty() || (!IsSpace(s.front()) && !IsSpace(s.back()))) return s;  // nearly always
  size_t b = 0, e = s.size();
  while (b < e && IsSpace(s[b])) ++b;
  while (e > b && IsSpace(s[e - 1])) --e;
  return std::string_view(s.data() + b, e - b);
}

class HeadScanner {
 public:
  explicit HeadScanner(const Limits& limits) : limits_(limits) {}

  // `head` runs from the first byte of the start line up to, not including, the CR LF of the
  // blank line that ends the header block, so every line in it ends with CR LF except the
  // last. A line may hold a lone CR or LF: only the pair ends a line. Returns the limit
  // that was passed, or an empty view.
  // With `head_end`, `head` may run on past the header block: the scan ends at the blank
  // line, and `*head_end` is where FindBlankLine(head, 0) would find it; npos when the text
  // ends first or a limit stopped the scan.
  std::string_view Scan(std::string_view head, ScannedHead& out, size_t* head_end = nullptr);

 private:
  // `stray`: the line may hold a lone CR or LF.
  void Flush(std::string_view pending, bool stray, ScannedHead& out);
  const Limits& limits_;
  std::deque<std::string> joined_;
};

// Finds the first CR LF at or after `from`; npos when there is none.
size_t FindCrlf(std::string_view s, size_t from);
// Finds the first CR LF CR LF (the end of a header block) that begins at or after `from`;
// npos when there is none.
size_t FindBlankLine(std::string_view s, size_t from);

}  // namespace sipstack::sip::parser
