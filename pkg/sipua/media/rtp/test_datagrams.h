/*
 * Builds fixed RTP and RTCP packet records that a test can marshal and then compare with what a
 * decoder reports. The RTP packets do not own their payload or extension: they hold spans into two
 * static byte arrays, so copies of them stay valid for the rest of the process. Each inner list of
 * RTCP records stands for one compound datagram, in wire order.
 */
#pragma once
// The sample datagrams of the codec tests: each is decoded by tshark in tshark_test.cc and is
// a seed of the fuzz corpus.

#include <cstdint>
#include <string>
#include <vector>

#include "pkg/sipua/media/rtp/packet.h"
#include "pkg/sipua/media/rtp/rtcp.h"

namespace sipua::media::rtp::testing {

struct RtpSample {
  std::string name;
  Packet packet;
  std::vector<std::uint8_t> storage;  // the bytes the packet's spans point into
};

inline const std::vector<std::uint8_t>& PayloadBytes() {
  static const std::vector<std::uint8_t> bytes = [] {
    std::vector<std::uint8_t> b(200);
    // Values wrap at 256: index 0 gives 1, index 1 gives 8, index 37 gives 260 and so 4. All 200
    // bytes differ, so a shifted payload cannot compare equal.
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i * 7 + 1);
    return b;
  }();
  return bytes;
}
inline const std::vector<std::uint8_t>& ExtensionBytes() {
  // Eight bytes make two whole 32-bit words, the unit in which RTP states an extension's length.
  static const std::vector<std::uint8_t> bytes = {0x10, 0xAA, 0x21, 0xBB, 0xCC, 0x00, 0x00, 0x00};
  return bytes;
}

inline std::vector<Packet> RtpSamples() {
  std::vector<Packet> out;
  Packet video;
  video.Marker = true;
  video.PayloadType = 96;
  // The sequence number and timestamp take their largest values, so every bit of both fields is
  // set.
  video.SequenceNumber = 65535;
  video.Timestamp = 0xFFFFFFFFu;
  video.SSRC = 0x11223344;
  video.Payload = std::span(PayloadBytes()).first(5);
  out.push_back(video);

  Packet mixed;
  mixed.PayloadType = 111;
  mixed.SequenceNumber = 4242;
  mixed.Timestamp = 960000;
  mixed.SSRC = 0xCAFEBABE;
  // Has to match the number of CSRCList entries filled in below.
  mixed.CSRCCount = 2;
  mixed.CSRCList[0] = 0x01020304;
  mixed.CSRCList[1] = 0xA0B0C0D0;
  mixed.HeaderExtension = Extension{0xBEDE, std::span(ExtensionBytes())};
  mixed.Payload = std::span(PayloadBytes()).first(20);
  mixed.PaddingSize = 4;
  out.push_back(mixed);

  Packet audio;
  audio.PayloadType = 0;
  audio.SequenceNumber = 1;
  audio.Timestamp = 160;
  audio.SSRC = 7;
  audio.Payload = std::span(PayloadBytes()).first(160);
  out.push_back(audio);
  return out;
}

inline std::vector<std::vector<rtcp::Packet>> RtcpSamples() {
  using namespace rtcp;
  // The fourth value packs 3 sequence number cycles above sequence number 17, which is 196625 as
  // one number.
  const ReceptionReport block{0x5EED0001, 25, 1234, (3u << 16) | 17, 321, 0xA1B2C3D4, 98304};
  const ReceptionReport other{0x5EED0002, 0, 0, 100, 0, 0, 0};
  return {
      {SenderReport{0x0BADF00D, 0xE8C2A1B2C3D4E5F6ULL, 123456789, 1000, 250000, {block}, {}},
       SourceDescription{{{0x0BADF00D, {{1, "sip@127.0.0.1"}, {6, "tool"}}}}}},
      {ReceiverReport{0x0BADF00D, {block, other}, {}}},
      {SenderReport{0x01, 0xE8C2A1B200000000ULL, 90000, 2, 1400, {}, {}}},
      {PictureLossIndication{0x01020304, 0x05060708}},
      {FullIntraRequest{0x01020304, 0, {{0x05060708, 7}, {0x0A0B0C0D, 255}}}},
      {TransportLayerNack{0x01020304, 0x05060708, {{1000, 0x8001}, {65535, 0x0003}}}},
      {Goodbye{{0x01020304, 0x05060708}, "call ended"}},
      {ReceiverReport{0x0BADF00D, {block}, {}}, PictureLossIndication{0x0BADF00D, 0x5EED0001}},
  };
}

}  // namespace sipua::media::rtp::testing
