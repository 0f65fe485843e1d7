#pragma once
// RTCP packets: sender and receiver reports, source description and goodbye (RFC 3550 6.4 to
// 6.6), the transport-layer NACK and the payload-specific PLI (RFC 4585 6.2.1, 6.3.1) and FIR
// (RFC 5104 4.3.1), in compound datagrams. Decoding checks every length against the bytes
// that are there; a packet type it does not know is kept whole as a RawPacket.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "pkg/common/error.h"

namespace sipua::media::rtp::rtcp {

enum PacketType : std::uint8_t {
  kTypeSenderReport = 200,
  kTypeReceiverReport = 201,
  kTypeSourceDescription = 202,
  kTypeGoodbye = 203,
  kTypeApplicationDefined = 204,
  kTypeTransportSpecificFeedback = 205,
  kTypePayloadSpecificFeedback = 206,
};
inline constexpr std::uint8_t kFormatTLN = 1;  // RTPFB generic NACK
inline constexpr std::uint8_t kFormatPLI = 1;  // PSFB
inline constexpr std::uint8_t kFormatFIR = 4;  // PSFB

struct ReceptionReport {
  std::uint32_t SSRC = 0;
  std::uint8_t FractionLost = 0;
  std::uint32_t TotalLost = 0;  // 24 bits
  std::uint32_t LastSequenceNumber = 0;  // extended highest sequence number received
  std::uint32_t Jitter = 0;
  std::uint32_t LastSenderReport = 0;  // LSR: middle 32 bits of the last SR's NTP time
  std::uint32_t Delay = 0;             // DLSR, in units of 1/65536 s
  friend bool operator==(const ReceptionReport&, const ReceptionReport&) = default;
};

struct SenderReport {
  std::uint32_t SSRC = 0;
  std::uint64_t NTPTime = 0;
  std::uint32_t RTPTime = 0;
  std::uint32_t PacketCount = 0;
  std::uint32_t OctetCount = 0;
  std::vector<ReceptionReport> Reports;
  std::vector<std::uint8_t> ProfileExtensions;  // whole words
  friend bool operator==(const SenderReport&, const SenderReport&) = default;
};

struct ReceiverReport {
  std::uint32_t SSRC = 0;
  std::vector<ReceptionReport> Reports;
  std::vector<std::uint8_t> ProfileExtensions;
  friend bool operator==(const ReceiverReport&, const ReceiverReport&) = default;
};

struct SourceDescriptionItem {
  std::uint8_t Type = 0;  // 1 CNAME ... 8 PRIV
  std::string Text;
  friend bool operator==(const SourceDescriptionItem&, const SourceDescriptionItem&) = default;
};
struct SourceDescriptionChunk {
  std::uint32_t Source = 0;
  std::vector<SourceDescriptionItem> Items;
  friend bool operator==(const SourceDescriptionChunk&, const SourceDescriptionChunk&) = default;
};
struct SourceDescription {
  std::vector<SourceDescriptionChunk> Chunks;
  friend bool operator==(const SourceDescription&, const SourceDescription&) = default;
};

struct Goodbye {
  std::vector<std::uint32_t> Sources;
  std::string Reason;
  friend bool operator==(const Goodbye&, const Goodbye&) = default;
};

struct PictureLossIndication {
  std::uint32_t SenderSSRC = 0;
  std::uint32_t MediaSSRC = 0;
  friend bool operator==(const PictureLossIndication&, const PictureLossIndication&) = default;
};

struct FIREntry {
  std::uint32_t SSRC = 0;
  std::uint8_t SequenceNumber = 0;
  friend bool operator==(const FIREntry&, const FIREntry&) = default;
};
struct FullIntraRequest {
  std::uint32_t SenderSSRC = 0;
  std::uint32_t MediaSSRC = 0;
  std::vector<FIREntry> FIR;
  friend bool operator==(const FullIntraRequest&, const FullIntraRequest&) = default;
};

// One lost packet (PacketID) and a bitmask of the 16 after it (bit i: PacketID + i + 1).
struct NackPair {
  std::uint16_t PacketID = 0;
  std::uint16_t LostPackets = 0;
  friend bool operator==(const NackPair&, const NackPair&) = default;
};
struct TransportLayerNack {
  std::uint32_t SenderSSRC = 0;
  std::uint32_t MediaSSRC = 0;
  std::vector<NackPair> Nacks;
  friend bool operator==(const TransportLayerNack&, const TransportLayerNack&) = default;
};

// A packet of a type (or feedback format) that is not decoded further: APP, XR, REMB...
struct RawPacket {
  std::uint8_t Type = 0;
  std::uint8_t Count = 0;  // the five bits after the padding bit (count or FMT)
  std::vector<std::uint8_t> Body;  // after the four header bytes, padding removed
  friend bool operator==(const RawPacket&, const RawPacket&) = default;
};

using Packet = std::variant<SenderReport, ReceiverReport, SourceDescription, Goodbye, PictureLossIndication,
                            FullIntraRequest, TransportLayerNack, RawPacket>;

// Every packet of a compound datagram, in order. A datagram with one bad member is refused
// whole, naming the member.
common::Result<std::vector<Packet>> Unmarshal(std::span<const std::uint8_t> datagram);

common::Result<std::vector<std::uint8_t>> Marshal(const Packet& packet);
common::Result<std::vector<std::uint8_t>> MarshalCompound(std::span<const Packet> packets);

// The packet's type name ("SenderReport", "PictureLossIndication"...).
std::string_view Name(const Packet& packet);
// The packet with the names of its fields, for log lines: {SenderSSRC:1 MediaSSRC:2}.
std::string Describe(const Packet& packet);
// The SSRCs a packet concerns (the media sources of feedback, the report blocks' sources).
std::vector<std::uint32_t> DestinationSSRC(const Packet& packet);

// The NTP form of RFC 3550 (seconds since 1900 in the upper word, the fraction of a second
// in units of 2^-32 in the lower) of nanoseconds since 1970, and its middle 32 bits.
std::uint64_t NTPTime(std::int64_t unix_nanos);
inline std::uint32_t MiddleNTP(std::uint64_t ntp) { return static_cast<std::uint32_t>(ntp >> 16); }

}  // namespace sipua::media::rtp::rtcp
