#include "pkg/sipstack/sip/values.h"

namespace sipstack::sip {

std::string PortString(const MaybePort& port) { return port ? std::to_string(*port) : std::string(); }

bool MethodEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

namespace {

// `s` into `out` in one pass, each byte through `map`; the room of `out` is reused.
template <class Map>
void AssignMapped(std::string_view s, std::string& out, Map map) {
  // The count given to the callback is not used: this library may pass the grown capacity.
  out.resize_and_overwrite(s.size(), [s, map](char* p, std::size_t) {
    for (std::size_t i = 0; i < s.size(); ++i) p[i] = map(s[i]);
    return s.size();
  });
}

}  // namespace

void AssignLowerAscii(std::string_view s, std::string& out) {
  AssignMapped(s, out, [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; });
}
void AssignUpperAscii(std::string_view s, std::string& out) {
  AssignMapped(s, out, [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; });
}

std::string ToLowerAscii(std::string_view s) {
  std::string out;
  AssignLowerAscii(s, out);
  return out;
}

std::string ToUpperAscii(std::string_view s) {
  std::string out;
  AssignUpperAscii(s, out);
  return out;
}

}  // namespace sipstack::sip
