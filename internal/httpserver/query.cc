/*
 * Cuts a request target apart on its raw characters and decodes the pieces only afterwards, so an
 * encoded "&" or "=" stays inside its name or value.
 */
#include "internal/httpserver/query.h"

#include <cctype>

#include "pkg/common/text/text.h"

namespace httpserver {

using common::text::HexDigitValue;

namespace {
}  // namespace

std::string PercentDecode(std::string_view text, bool query) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (query && text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && HexDigitValue(text[i + 1]) >= 0 && HexDigitValue(text[i + 2]) >= 0) {
      // "%41" gives 4 * 16 + 1 = 65, "A". The output is not scanned again, so "%2541" becomes
      // "%41" and stops there.
      out += static_cast<char>(HexDigitValue(text[i + 1]) * 16 + HexDigitValue(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string_view TargetPath(std::string_view target) { return target.substr(0, target.find('?')); }

std::optional<std::string> FindQueryParam(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    // The last pair needs its own case: npos + 1 wraps to 0, and substr(0) would give the same
    // query again without end.
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    const auto eq = pair.find('=');
    if (PercentDecode(pair.substr(0, eq), true) != name) continue;
    return eq == std::string_view::npos ? std::string() : PercentDecode(pair.substr(eq + 1), true);
  }
  return std::nullopt;
}

std::string QueryParam(std::string_view target, std::string_view name) {
  const auto q = target.find('?');
  if (q == std::string_view::npos) return {};
  return FindQueryParam(target.substr(q + 1), name).value_or("");
}

}  // namespace httpserver
