#pragma once
// Small text rules of the fmtp and attribute grammars. Numbers are read strictly (decimal
// digits only, within the asked range) so that a hostile fmtp line can never overflow.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace medianegotiator {

// Decimal digits only, optional leading "-" when min < 0; nullopt outside [min, max].
std::optional<int64_t> ParseInt(std::string_view text, int64_t min, int64_t max);
std::string Lower(std::string_view text);
std::string Upper(std::string_view text);
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace medianegotiator
