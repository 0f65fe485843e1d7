/*
 * Renders Arg values as plain text, as JSON, or through a printf-style format. SprintfArgs parses
 * each directive into a Spec and hands it with the next argument to FormatOne, which picks a
 * formatter by the argument's kind and then by verb; Pad applies the width last. ToText is the
 * same path with a bare %v, and SprintArgs, BadVerb, the surplus-argument report and the quoted
 * cases of AppendJson build on it. Nothing is kept between calls: results are returned or appended
 * to the caller's string.
 */
#include "tools/pkg/logger/arg.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "pkg/common/text/json_text.h"

namespace logger {
namespace {

constexpr char kHexLower[] = "0123456789abcdef";
constexpr char kHexUpper[] = "0123456789ABCDEF";

void AppendFloatJson(std::string& out, double v) {
  // JSON has no NaN or infinities; they go as texts, as other structured loggers do.
  if (std::isnan(v)) {
    out += "\"NaN\"";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "\"+Inf\"" : "\"-Inf\"";
    return;
  }
  // The shortest round-trip form of a double takes at most 24 characters, so the conversion cannot
  // run out of room and ec needs no check.
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

std::string FloatText(double v, char verb, int precision) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[512];
  std::to_chars_result r;
  switch (verb) {
    case 'e':
      r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific, precision < 0 ? 6 : precision);
      break;
    case 'f':
      r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, precision < 0 ? 6 : precision);
      break;
    default:  // 'g' and %v: the shortest text that reads back the same
      r = precision < 0 ? std::to_chars(buf, buf + sizeof buf, v)
                        : std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, precision);
      break;
  }
  // Fixed notation can need over 300 characters for a huge value, and the precision comes from the
  // format string. Whatever exceeds the 512 bytes ends here: %.600f of 1.0 would need 602.
  if (r.ec != std::errc()) return "%!(BADFLOAT)";
  return std::string(buf, r.ptr);
}

std::string UnsignedText(uint64_t v, int base, bool upper) {
  // The loop below produces no digits for zero, so zero is answered first.
  if (v == 0) return "0";
  const char* digits = upper ? kHexUpper : kHexLower;
  std::string out;
  // Digits come out lowest first and are reversed at the end: 26 in base 16 yields 'a', then '1',
  // and returns "1a".
  while (v != 0) {
    out.push_back(digits[v % base]);
    v /= base;
  }
  return std::string(out.rbegin(), out.rend());
}

std::string QuoteText(std::string_view s) {
  // A formatting verb, not a log value: the whole text, quoted.
  std::string out;
  common::text::AppendJsonLogText(out, s, std::string_view::npos);
  return out;
}

// One parsed directive. A width or precision of -1 means it was not given, which differs from 0:
// %.0f drops the decimals, while %f uses six.
struct Spec {
  bool minus = false, plus = false, sharp = false, space = false, zero = false;
  int width = -1;
  int precision = -1;
  char verb = 0;
};

// Widens body to the width and leaves a longer one uncut. The minus flag wins over zero fill, and
// zeros are used only for numeric bodies, after the sign: -42 under %06d becomes "-00042".
std::string Pad(std::string body, const Spec& spec, bool numeric) {
  if (spec.width < 0 || static_cast<int>(body.size()) >= spec.width) return body;
  const size_t fill = spec.width - body.size();
  if (spec.minus) return body + std::string(fill, ' ');
  if (spec.zero && numeric) {
    size_t sign = (!body.empty() && (body[0] == '-' || body[0] == '+' || body[0] == ' ')) ? 1 : 0;
    return body.substr(0, sign) + std::string(fill, '0') + body.substr(sign);
  }
  return std::string(fill, ' ') + body;
}

// ToText comes back to FormatOne with the verb v, which every kind accepts, so this cannot recurse
// without end. The text "abc" under %d gives "%!d(abc)".
std::string BadVerb(const Spec& spec, const Arg& arg) { return std::string("%!") + spec.verb + "(" + arg.ToText() + ")"; }

std::string FormatInteger(const Spec& spec, const Arg& arg) {
  bool negative = false;
  uint64_t magnitude;
  if (arg.kind() == Arg::Kind::kInt) {
    negative = arg.Int() < 0;
    // Subtracting in unsigned arithmetic gives the right magnitude even for the smallest int64_t,
    // 2^63, where negating the signed value would overflow.
    magnitude = negative ? 0 - static_cast<uint64_t>(arg.Int()) : static_cast<uint64_t>(arg.Int());
  } else {
    magnitude = arg.kind() == Arg::Kind::kBool ? (arg.Bool() ? 1 : 0) : arg.Uint();
  }
  int base = 10;
  std::string prefix;
  switch (spec.verb) {
    case 'x': base = 16, prefix = spec.sharp ? "0x" : ""; break;
    case 'X': base = 16, prefix = spec.sharp ? "0X" : ""; break;
    case 'o': base = 8, prefix = spec.sharp ? "0" : ""; break;
    case 'b': base = 2; break;
    default: break;
  }
  std::string digits = UnsignedText(magnitude, base, spec.verb == 'X');
  // Precision is a minimum count of digits, so the zeros go in before sign and prefix are added:
  // -42 under %.5d gives "-00042".
  if (spec.precision >= 0 && static_cast<int>(digits.size()) < spec.precision) {
    digits.insert(0, spec.precision - digits.size(), '0');
  }
  std::string sign = negative ? "-" : spec.plus ? "+" : spec.space ? " " : "";
  return Pad(sign + prefix + digits, spec, true);
}

std::string FormatText(const Spec& spec, const std::string& text, char verb) {
  std::string body = text;
  // The cut comes before quoting or hex conversion, so precision counts bytes of the input, not of
  // the output: "abc" under %.2x gives "6162".
  if (spec.precision >= 0 && static_cast<int>(body.size()) > spec.precision) body.resize(spec.precision);
  if (verb == 'q') body = QuoteText(body);
  if (verb == 'x' || verb == 'X') {
    const char* digits = verb == 'X' ? kHexUpper : kHexLower;
    std::string hex;
    for (const char ch : body) {
      // Where char is signed, a byte above 0x7F would be a negative index; going through unsigned
      // char keeps it in 0 to 255, so 0xE9 gives "e9".
      const auto c = static_cast<unsigned>(static_cast<unsigned char>(ch));
      hex.push_back(digits[c / 16]);
      hex.push_back(digits[c % 16]);
    }
    body = hex;
  }
  return Pad(body, spec, false);
}

std::string FormatOne(const Spec& spec, const Arg& arg) {
  const char verb = spec.verb;
  switch (arg.kind()) {
    case Arg::Kind::kInt:
    case Arg::Kind::kUint:
      if (verb == 'v' || verb == 'd' || verb == 'x' || verb == 'X' || verb == 'o' || verb == 'b') {
        Spec s = spec;
        if (verb == 'v') s.verb = 'd';
        return FormatInteger(s, arg);
      }
      if (verb == 'c') {
        const uint64_t v = arg.kind() == Arg::Kind::kInt ? static_cast<uint64_t>(arg.Int()) : arg.Uint();
        return Pad(std::string(1, static_cast<char>(v & 0x7F)), spec, false);
      }
      if (verb == 'e' || verb == 'f' || verb == 'g') {
        const double d = arg.kind() == Arg::Kind::kInt ? static_cast<double>(arg.Int()) : static_cast<double>(arg.Uint());
        return Pad(FloatText(d, verb, spec.precision), spec, true);
      }
      return BadVerb(spec, arg);
    case Arg::Kind::kFloat:
      if (verb == 'v' || verb == 'e' || verb == 'f' || verb == 'g') {
        std::string body = FloatText(arg.Float(), verb, spec.precision);
        if (spec.plus && arg.Float() >= 0) body.insert(0, "+");
        return Pad(body, spec, true);
      }
      return BadVerb(spec, arg);
    case Arg::Kind::kBool:
      if (verb == 'v' || verb == 't') return Pad(arg.Bool() ? "true" : "false", spec, false);
      return BadVerb(spec, arg);
    case Arg::Kind::kChar:
      if (verb == 'c' || verb == 'v' || verb == 's') return Pad(std::string(1, static_cast<char>(arg.Uint())), spec, false);
      if (verb == 'q') return Pad(QuoteText(std::string(1, static_cast<char>(arg.Uint()))), spec, false);
      // Under the numeric verbs a character prints as its code: 'A' with %d gives 65.
      return FormatInteger(spec, Arg(arg.Uint()));
    case Arg::Kind::kPointer:
      if (verb == 'p' || verb == 'v') return Pad("0x" + UnsignedText(arg.Uint(), 16, false), spec, false);
      if (verb == 'x' || verb == 'X' || verb == 'd') return FormatInteger(spec, Arg(arg.Uint()));
      return BadVerb(spec, arg);
    case Arg::Kind::kText:
    case Arg::Kind::kJson:
      if (verb == 'v' && spec.sharp) return Pad(QuoteText(arg.Text()), spec, false);
      if (verb == 'v' || verb == 's' || verb == 'w' || verb == 'q' || verb == 'x' || verb == 'X') {
        return FormatText(spec, arg.Text(), verb);
      }
      return BadVerb(spec, arg);
    case Arg::Kind::kNil:
      if (verb == 'v' || verb == 's' || verb == 'w' || verb == 'p') return Pad("<nil>", spec, false);
      return BadVerb(spec, arg);
    case Arg::Kind::kList: {
      // Refused for the list as a whole, so the error text appears once and not once per entry.
      if (verb == 'p') return BadVerb(spec, arg);
      std::string out = "[";
      for (size_t i = 0; i < arg.Items().size(); ++i) {
        if (i) out += ' ';
        // The width belongs to the whole list, so entries are formatted without it, while flags,
        // precision and verb pass down. {1, 2} under %8d gives "[1 2]" behind three blanks.
        Spec inner = spec;
        inner.width = -1;
        out += FormatOne(inner, arg.Items()[i]);
      }
      return Pad(out + "]", spec, false);
    }
  }
  return BadVerb(spec, arg);
}

void AppendDecimal(std::string& out, uint64_t v) {
  // The largest uint64_t has 20 digits, so the conversion always fits.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

}  // namespace

std::string DurationText(std::chrono::nanoseconds d) {
  // As Go prints a time.Duration: the largest units first, fractions without trailing zeros.
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string sign = ns < 0 ? "-" : "";
  uint64_t u = ns < 0 ? 0 - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
  // Prints value / scale as a decimal; scale must be a power of ten, since its count of zeros sets
  // the number of decimal places.
  auto fraction = [](uint64_t value, uint64_t scale) {
    std::string out;
    AppendDecimal(out, value / scale);
    uint64_t rest = value % scale;
    if (rest != 0) {
      std::string digits = std::to_string(rest);
      const size_t width = std::to_string(scale).size() - 1;
      // Restores the leading zeros that to_string drops: 1050 over 1000 leaves 50, padded to "050"
      // and trimmed to "05", giving "1.05".
      digits.insert(0, width - digits.size(), '0');
      while (!digits.empty() && digits.back() == '0') digits.pop_back();
      out += "." + digits;
    }
    return out;
  };
  if (u < 1000) return sign + std::to_string(u) + "ns";
  if (u < 1000000) return sign + fraction(u, 1000) + "\xC2\xB5s";
  if (u < 1000000000) return sign + fraction(u, 1000000) + "ms";
  std::string out = sign;
  const uint64_t hours = u / 3600000000000ULL;
  u %= 3600000000000ULL;
  const uint64_t minutes = u / 60000000000ULL;
  u %= 60000000000ULL;
  if (hours) out += std::to_string(hours) + "h";
  // Zero minutes are still printed once there are hours, so 3600 seconds read "1h0m0s".
  if (hours || minutes) out += std::to_string(minutes) + "m";
  return out + fraction(u, 1000000000) + "s";
}

std::string Arg::ToText() const {
  Spec spec;
  spec.verb = 'v';
  return FormatOne(spec, *this);
}

void Arg::AppendJson(std::string& out) const {
  switch (kind_) {
    case Kind::kNil: out += "null"; return;
    case Kind::kBool: out += Bool() ? "true" : "false"; return;
    case Kind::kInt: {
      const int64_t v = Int();
      if (v < 0) out.push_back('-');
      AppendDecimal(out, v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v));
      return;
    }
    case Kind::kUint: AppendDecimal(out, Uint()); return;
    case Kind::kFloat: AppendFloatJson(out, Float()); return;
    case Kind::kChar:
    case Kind::kText:
    // Characters and pointers have no JSON form of their own, so their plain text goes out as a
    // JSON string.
    case Kind::kPointer: common::text::AppendJsonLogText(out, ToText()); return;
    case Kind::kJson: out += text_; return;
    case Kind::kList:
      out.push_back('[');
      for (size_t i = 0; i < items_.size(); ++i) {
        if (i) out.push_back(',');
        items_[i].AppendJson(out);
      }
      out.push_back(']');
      return;
  }
}

// Copies literal text up to each percent sign, then reads flags, width, precision and verb in that
// order. Each verb except %% takes one argument: "%5.1f|%d" with only 3.14 gives "
// 3.1|%!d(MISSING)".
std::string SprintfArgs(std::string_view format, std::span<const Arg> args) {
  std::string out;
  out.reserve(format.size() + 16 * args.size());
  size_t next = 0;
  size_t i = 0;
  while (i < format.size()) {
    const size_t pct = format.find('%', i);
    if (pct == std::string_view::npos) {
      out.append(format.substr(i));
      break;
    }
    out.append(format.substr(i, pct - i));
    i = pct + 1;
    if (i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    Spec spec;
    // Flags are read before the width, so a leading 0 counts as a flag: %08d means zero fill and
    // width 8.
    for (; i < format.size(); ++i) {
      const char f = format[i];
      if (f == '-') spec.minus = true;
      else if (f == '+') spec.plus = true;
      else if (f == '#') spec.sharp = true;
      else if (f == ' ') spec.space = true;
      else if (f == '0') spec.zero = true;
      else break;
    }
    auto number = [&](int& into) {
      int value = 0;
      bool any = false;
      while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
        // Once the value reaches 100000, further digits are consumed but ignored, so a long number
        // cannot overflow int: 1234567 is read as 123456.
        if (value < 100000) value = value * 10 + (format[i] - '0');
        ++i;
        any = true;
      }
      if (any) into = value;
      return any;
    };
    number(spec.width);
    if (i < format.size() && format[i] == '.') {
      ++i;
      // A dot without digits means precision 0, not "not given".
      if (!number(spec.precision)) spec.precision = 0;
    }
    if (i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    spec.verb = format[i++];
    if (spec.verb == '%') {
      out.push_back('%');
      continue;
    }
    if (next >= args.size()) {
      out += std::string("%!") + spec.verb + "(MISSING)";
      continue;
    }
    out += FormatOne(spec, args[next++]);
  }
  // Also reached after a directive cut short by the end of the format, so "100%" with the argument
  // 5 gives "100%!(NOVERB)%!(EXTRA 5)".
  if (next < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = next; k < args.size(); ++k) {
      if (k > next) out += ", ";
      out += args[k].ToText();
    }
    out += ")";
  }
  return out;
}

std::string SprintArgs(std::span<const Arg> args) {
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) {
    // Only the kind kText suppresses the blank; a single char does not. "n=", 3, 4 gives "n=3 4",
    // and 'a', 1 gives "a 1".
    if (i > 0 && !args[i].IsText() && !args[i - 1].IsText()) out.push_back(' ');
    out += args[i].ToText();
  }
  return out;
}

}  // namespace logger
