/*
 * Reads a configuration file and turns its YAML into the program's own Node values. ReadConfigText
 * gets the bytes from a regular file of limited size, ParseYaml has LoadYaml parse them and lower
 * the keys, and Converter copies the tree, with ResolvePlain giving unquoted scalars their type.
 * ReadYamlFile joins these steps. ReadConfigText also serves ReadYaml, so the side tables meet the
 * same file checks.
 */
#include "pkg/config/yaml_tree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <system_error>

#include <yaml-cpp/yaml.h>

#include "pkg/config/scalars.h"
#include "pkg/config/yaml_reader.h"

namespace config {
namespace {

// 16 << 20 is 16777216 bytes; a file of exactly that size is still accepted.
constexpr off_t kMaxFileBytes = 16 << 20;


// Allows one leading sign but needs a digit after it: "-12" passes, "+" and the empty string
// don't.
bool IsDecimal(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Needs at least one digit after the prefix, so "0x" alone fails. No sign is allowed: "-0x1F"
// doesn't start with "0x".
bool IsPrefixed(std::string_view s, std::string_view prefix, std::string_view digits) {
  if (s.size() <= prefix.size() || s.substr(0, prefix.size()) != prefix) return false;
  return s.substr(prefix.size()).find_first_not_of(digits) == std::string_view::npos;
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool IsFloat(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  // Counts digits on both sides of the point together, so "1." and ".5" pass while "." fails.
  size_t digits = 0;
  while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp = 0;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++exp;
    if (exp == 0) return false;
  }
  return i == s.size();
}

// A plain scalar as the YAML 1.2 core schema reads it.
void ResolvePlain(Node& n) {
  // The tests run from the narrowest form to the widest, and text is what remains. `text` itself
  // is left untouched, so the spelling in the file stays available for every kind.
  const std::string& s = n.text;
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") {
    n.kind = Node::Kind::kNull;
    return;
  }
  if (s == "true" || s == "True" || s == "TRUE" || s == "false" || s == "False" || s == "FALSE") {
    n.kind = Node::Kind::kBool;
    n.b = s[0] == 't' || s[0] == 'T';
    return;
  }
  if (IsDecimal(s) || IsPrefixed(s, "0x", "0123456789abcdefABCDEF") || IsPrefixed(s, "0o", "01234567")) {
    if (auto v = ParseInteger(s)) {
      n.kind = Node::Kind::kInt;
      n.i = *v;
      return;
    }
    // Too big for 64 bits: kept as text, refused where a number is needed.
  }
  static constexpr std::string_view kInf[] = {".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF"};
  static constexpr std::string_view kNegInf[] = {"-.inf", "-.Inf", "-.INF"};
  static constexpr std::string_view kNaN[] = {".nan", ".NaN", ".NAN"};
  for (auto w : kInf) {
    if (s == w) return n.kind = Node::Kind::kFloat, n.f = HUGE_VAL, void();
  }
  for (auto w : kNegInf) {
    if (s == w) return n.kind = Node::Kind::kFloat, n.f = -HUGE_VAL, void();
  }
  for (auto w : kNaN) {
    if (s == w) return n.kind = Node::Kind::kFloat, n.f = NAN, void();
  }
  if (IsFloat(s)) {
    double v = 0;
    // from_chars takes a leading minus but not a plus, so "+1.5" is read from the "1".
    const auto [end, ec] = std::from_chars(s.data() + (s[0] == '+' ? 1 : 0), s.data() + s.size(), v);
    // A value out of double's range, such as "1e999", fails here and stays text.
    if (ec == std::errc() && end == s.data() + s.size()) {
      n.kind = Node::Kind::kFloat;
      n.f = v;
      return;
    }
  }
  n.kind = Node::Kind::kText;
}

// The document, its keys lowered and its size checked by LoadYaml, as plain values.
class Converter {
 public:
  common::Result<Node> Convert(const YAML::Node& in) {
    Node out;
    switch (in.Type()) {
      case YAML::NodeType::Undefined:
      case YAML::NodeType::Null: out.kind = Node::Kind::kNull; return out;
      case YAML::NodeType::Scalar: {
        // Has to be set before ResolvePlain, which takes its input from this field.
        out.text = in.Scalar();
        const std::string& tag = in.Tag();
        // "!" marks a quoted scalar, "?" a plain one; an explicit !!str is a text too.
        if (tag == "!" || tag == "tag:yaml.org,2002:str") {
          // Quoting keeps a value from being typed: "true" in quotes is text, without them a bool.
          out.kind = Node::Kind::kText;
        } else {
          ResolvePlain(out);
        }
        return out;
      }
      case YAML::NodeType::Sequence:
        out.kind = Node::Kind::kSeq;
        for (const auto& item : in) {
          auto converted = Convert(item);
          if (!converted) return converted;
          out.items.push_back(std::move(*converted));
        }
        return out;
      case YAML::NodeType::Map:
        out.kind = Node::Kind::kMap;
        for (const auto& entry : in) {
          auto converted = Convert(entry.second);
          if (!converted) return converted;
          // LoadYaml has already refused non-scalar keys and merged those that lower to the same
          // text, so nothing is overwritten here.
          out.fields[entry.first.Scalar()] = std::move(*converted);
        }
        return out;
    }
    return out;
  }
};

}  // namespace

common::Result<Node> ParseYaml(const std::string& text) {
  auto doc = LoadYaml(text, YamlRules{.lower_keys = true});
  if (!doc) return std::unexpected(doc.error());
  return Converter().Convert(*doc);
}

common::Result<std::string> ReadConfigText(const std::string& path) {
  // Reads errno when called, so it must run before ::close, which can change errno. That is why
  // the error paths below build the error first and close afterwards.
  const auto sys_error = [&](std::string_view op) {
    return common::Fail(std::string(op) + " " + path + ": " + std::error_code(errno, std::system_category()).message());
  };
  const auto not_regular = [&] { return common::Fail("read " + path + ": not a regular file"); };
  // The kind is checked before the open: opening a FIFO waits for a writer, and opening a
  // device can act on it. The open does not wait either, in case the path changed meanwhile.
  struct stat st {};
  // A failed stat is reported as "open", so a missing file gives the same message whichever of the
  // two calls notices it.
  if (::stat(path.c_str(), &st) != 0) return sys_error("open");
  if (!S_ISREG(st.st_mode)) return not_regular();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return sys_error("open");
  // Asks the descriptor and not the path, so the checks below hold for the file that was really
  // opened.
  if (::fstat(fd, &st) != 0) {
    auto e = sys_error("stat");
    ::close(fd);
    return e;
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return not_regular();
  }
  // Refuses a large file before any of it is read; the check in the loop covers a file that grows
  // meanwhile.
  if (st.st_size > kMaxFileBytes) {
    ::close(fd);
    return common::Fail("read " + path + ": file larger than 16 MiB");
  }
  std::string text;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal interrupted the read before any data came, so it is simply tried again.
      if (errno == EINTR) continue;
      auto e = sys_error("read");
      ::close(fd);
      return e;
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    // Checked after each block, so the text passes the limit by at most one 65536-byte buffer
    // before the read is given up.
    if (text.size() > static_cast<size_t>(kMaxFileBytes)) {
      ::close(fd);
      return common::Fail("read " + path + ": file larger than 16 MiB");
    }
  }
  ::close(fd);
  return text;
}

common::Result<Node> ReadYamlFile(const std::string& path) {
  auto text = ReadConfigText(path);
  if (!text) return std::unexpected(std::move(text.error()));
  return ParseYaml(*text);
}

}  // namespace config
