#pragma once
// RTP packets (RFC 3550 section 5.1): a bounds-checked view of a received datagram and the
// encoder of a header and payload. Parsing allocates nothing: the view's spans point into the
// datagram, which must outlive it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "pkg/common/error.h"

namespace sipua::media::rtp {

inline constexpr std::size_t kHeaderSize = 12;
inline constexpr std::size_t kMaxCSRC = 15;

// The generic header extension (RFC 3550 5.3.1): a profile word and whole 32-bit words.
struct Extension {
  std::uint16_t Profile = 0;
  std::span<const std::uint8_t> Data;  // a multiple of 4 bytes
};

struct Packet {
  bool Marker = false;
  std::uint8_t PayloadType = 0;
  std::uint16_t SequenceNumber = 0;
  std::uint32_t Timestamp = 0;
  std::uint32_t SSRC = 0;
  std::uint8_t CSRCCount = 0;
  std::array<std::uint32_t, kMaxCSRC> CSRCList{};
  std::optional<Extension> HeaderExtension;
  std::span<const std::uint8_t> Payload;
  std::uint8_t PaddingSize = 0;  // padding octets after the payload, its count octet included

  std::span<const std::uint32_t> CSRC() const { return {CSRCList.data(), CSRCCount}; }
  // Fixed header, CSRC list and extension.
  std::size_t HeaderSize() const;
};

// The datagram as an RTP packet, or the reason it is not one.
common::Result<Packet> Parse(std::span<const std::uint8_t> datagram);

// The datagram of a packet; fails on more than 15 CSRCs or extension data that is not whole
// words. A non-zero PaddingSize appends that many octets, the last holding the count.
common::Result<std::vector<std::uint8_t>> Marshal(const Packet& packet);

// Rewrites the fields of a datagram already known to be RTP (at least 12 bytes) in place.
void WriteSequenceNumber(std::span<std::uint8_t> datagram, std::uint16_t sequence_number);
void WriteTimestamp(std::span<std::uint8_t> datagram, std::uint32_t timestamp);
void WriteSSRC(std::span<std::uint8_t> datagram, std::uint32_t ssrc);

// A received datagram kept beyond the read callback: a buffer of exactly its length.
using Datagram = std::shared_ptr<std::vector<std::uint8_t>>;
inline Datagram CopyDatagram(std::span<const std::uint8_t> bytes) {
  return std::make_shared<std::vector<std::uint8_t>>(bytes.begin(), bytes.end());
}

}  // namespace sipua::media::rtp
