/*
 * Builds and splits 16-, 24-, 32- and 64-bit integers with shifts, so the result does not depend
 * on the host's byte order or on alignment. The wider forms are mostly made from the narrower
 * ones. Put functions grow a vector at its end, while Set functions overwrite bytes that must
 * already exist.
 */
#pragma once
// Network-order reads and writes over byte spans, shared by the RTP and RTCP codecs. Callers
// check lengths first; these never look past what they are given.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace sipua::media::rtp::wire {

// Needs at + 2 <= b.size(). Bytes 0x12 0x34 give 0x1234.
inline std::uint16_t Get16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]);
}
inline std::uint32_t Get24(std::span<const std::uint8_t> b, std::size_t at) {
  return std::uint32_t{b[at]} << 16 | std::uint32_t{b[at + 1]} << 8 | b[at + 2];
}
inline std::uint32_t Get32(std::span<const std::uint8_t> b, std::size_t at) {
  // Each high byte is widened to unsigned first: as a plain int, 0x80 or more shifted by 24 would
  // reach the sign bit.
  return std::uint32_t{b[at]} << 24 | std::uint32_t{b[at + 1]} << 16 | std::uint32_t{b[at + 2]} << 8 | b[at + 3];
}
inline std::uint64_t Get64(std::span<const std::uint8_t> b, std::size_t at) {
  return std::uint64_t{Get32(b, at)} << 32 | Get32(b, at + 4);
}

inline void Put8(std::vector<std::uint8_t>& out, std::uint8_t v) { out.push_back(v); }
inline void Put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}
// Writes the low 24 bits and drops the top byte: 0x01020304 becomes 02 03 04.
inline void Put24(std::vector<std::uint8_t>& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 16));
  Put16(out, static_cast<std::uint16_t>(v));
}
inline void Put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  Put16(out, static_cast<std::uint16_t>(v >> 16));
  Put16(out, static_cast<std::uint16_t>(v));
}
inline void Put64(std::vector<std::uint8_t>& out, std::uint64_t v) {
  Put32(out, static_cast<std::uint32_t>(v >> 32));
  Put32(out, static_cast<std::uint32_t>(v));
}
inline void Set16(std::span<std::uint8_t> b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v >> 8);
  b[at + 1] = static_cast<std::uint8_t>(v);
}
inline void Set32(std::span<std::uint8_t> b, std::size_t at, std::uint32_t v) {
  Set16(b, at, static_cast<std::uint16_t>(v >> 16));
  Set16(b, at + 2, static_cast<std::uint16_t>(v));
}

}  // namespace sipua::media::rtp::wire
