/*
 * Converts between RTP datagrams and Packet. Parse moves an offset over the fixed header, CSRC
 * list and extension, then takes the padding off the end, and what lies between becomes the
 * payload. Marshal lays the same parts down in the same order in a new buffer. The in-place
 * writers skip both and overwrite one header field at its fixed offset.
 */
#include "pkg/sipua/media/rtp/packet.h"

#include <fmt/format.h>

#include "pkg/sipua/media/rtp/wire.h"

namespace sipua::media::rtp {

// One CSRC and an extension with 4 bytes of data give 12 + 4 + 4 + 4 = 24, the second-last 4 being
// the extension's own header.
std::size_t Packet::HeaderSize() const {
  std::size_t size = kHeaderSize + 4 * std::size_t{CSRCCount};
  if (HeaderExtension) size += 4 + HeaderExtension->Data.size();
  return size;
}

common::Result<Packet> Parse(std::span<const std::uint8_t> b) {
  const std::size_t n = b.size();
  if (n < kHeaderSize) return common::Fail(fmt::format("rtp: datagram of {} bytes is shorter than the 12-byte header", n));
  const unsigned version = b[0] >> 6;
  if (version != 2) return common::Fail(fmt::format("rtp: version {}, want 2", version));
  Packet p;
  const bool padding = (b[0] & 0x20) != 0;
  const bool extension = (b[0] & 0x10) != 0;
  p.CSRCCount = b[0] & 0x0f;
  p.Marker = (b[1] & 0x80) != 0;
  p.PayloadType = b[1] & 0x7f;
  p.SequenceNumber = wire::Get16(b, 2);
  p.Timestamp = wire::Get32(b, 4);
  p.SSRC = wire::Get32(b, 8);
  std::size_t at = kHeaderSize;
  // Checked before the loop reads: 3 CSRCs need 24 bytes, so a 16-byte datagram fails here. The
  // count comes from 4 bits, so it cannot exceed the 15 slots of CSRCList.
  if (at + 4 * std::size_t{p.CSRCCount} > n) {
    return common::Fail(fmt::format("rtp: {} CSRCs run past the end of a {}-byte datagram", p.CSRCCount, n));
  }
  for (unsigned i = 0; i < p.CSRCCount; ++i, at += 4) p.CSRCList[i] = wire::Get32(b, at);
  if (extension) {
    if (at + 4 > n) return common::Fail(fmt::format("rtp: header extension runs past the end of a {}-byte datagram", n));
    // The length counts 32-bit words after the 4-byte extension header, so 0 is valid and gives
    // empty data.
    const std::size_t words = wire::Get16(b, at + 2);
    if (at + 4 + 4 * words > n) {
      return common::Fail(fmt::format("rtp: header extension runs past the end of a {}-byte datagram", n));
    }
    p.HeaderExtension = Extension{wire::Get16(b, at), b.subspan(at + 4, 4 * words)};
    at += 4 + 4 * words;
  }
  std::size_t end = n;
  if (padding) {
    const std::size_t count = b[n - 1];
    if (count == 0) return common::Fail("rtp: padding count 0");
    // The count includes its own octet and must not reach back into the header. With nothing after
    // the header, the octet read above is a header byte, and any non-zero value exceeds 0 and
    // fails.
    if (count > n - at) {
      return common::Fail(fmt::format("rtp: padding count {} larger than the {} bytes after the header", count, n - at));
    }
    p.PaddingSize = static_cast<std::uint8_t>(count);
    end = n - count;
  }
  p.Payload = b.subspan(at, end - at);
  return p;
}

common::Result<std::vector<std::uint8_t>> Marshal(const Packet& p) {
  if (p.CSRCCount > kMaxCSRC) return common::Fail(fmt::format("rtp: {} CSRCs, at most 15", p.CSRCCount));
  // The length field has 16 bits and counts words, which caps the data at 4 * 0xffff bytes.
  if (p.HeaderExtension && (p.HeaderExtension->Data.size() % 4 != 0 || p.HeaderExtension->Data.size() > 4 * 0xffff)) {
    return common::Fail(fmt::format("rtp: header extension of {} bytes is not whole words", p.HeaderExtension->Data.size()));
  }
  // A larger value would spill into the marker bit, which shares its byte.
  if (p.PayloadType > 127) return common::Fail(fmt::format("rtp: payload type {}, at most 127", p.PayloadType));
  std::vector<std::uint8_t> out;
  out.reserve(p.HeaderSize() + p.Payload.size() + p.PaddingSize);
  wire::Put8(out, static_cast<std::uint8_t>(0x80 | (p.PaddingSize ? 0x20 : 0) | (p.HeaderExtension ? 0x10 : 0) |
                                            p.CSRCCount));
  wire::Put8(out, static_cast<std::uint8_t>((p.Marker ? 0x80 : 0) | p.PayloadType));
  wire::Put16(out, p.SequenceNumber);
  wire::Put32(out, p.Timestamp);
  wire::Put32(out, p.SSRC);
  for (std::uint32_t csrc : p.CSRC()) wire::Put32(out, csrc);
  if (p.HeaderExtension) {
    wire::Put16(out, p.HeaderExtension->Profile);
    wire::Put16(out, static_cast<std::uint16_t>(p.HeaderExtension->Data.size() / 4));
    out.insert(out.end(), p.HeaderExtension->Data.begin(), p.HeaderExtension->Data.end());
  }
  out.insert(out.end(), p.Payload.begin(), p.Payload.end());
  if (p.PaddingSize) {
    // A PaddingSize of 4 is written as 00 00 00 04.
    out.insert(out.end(), p.PaddingSize - 1u, 0);
    out.push_back(p.PaddingSize);
  }
  return out;
}

void WriteSequenceNumber(std::span<std::uint8_t> datagram, std::uint16_t sequence_number) {
  wire::Set16(datagram, 2, sequence_number);
}
void WriteTimestamp(std::span<std::uint8_t> datagram, std::uint32_t timestamp) { wire::Set32(datagram, 4, timestamp); }
void WriteSSRC(std::span<std::uint8_t> datagram, std::uint32_t ssrc) { wire::Set32(datagram, 8, ssrc); }

}  // namespace sipua::media::rtp
