#pragma once
// Tests only: writes a capture of RFC 4733 telephone events that SIPp plays into a call
// (`play_pcap_audio`): Ethernet, IPv4 and UDP around RTP, one event per key, every 20 ms as a
// phone sends them (the first packet marked, the duration growing by 160 samples, the end
// packet sent three times on consecutive sequence numbers), and a pause between keys.
//
//   WriteKeyPcap(dir.File("pin.pcap"), "1234");
//
// SIPp sends the UDP payloads from its media port to the call's audio port, at the capture's
// pace, so only the payloads and the times matter; the addresses are placeholders.

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace callctl {

struct KeyPcapOptions {
  std::uint8_t payload_type = 101;  // the telephone-event type of the offer
  int key_ms = 100;                 // how long each key is held
  int gap_ms = 200;                 // the pause after each key
  int lead_ms = 0;                  // the pause before the first key
  // Where the stream starts: a capture that goes on from another (a phone's stream runs on
  // through the whole call) starts at that one's NextSeq and NextTimestamp.
  std::uint16_t first_seq = 1000;
  std::uint32_t first_timestamp = 8000;
};

// The sequence number and timestamp after a capture of `keys` keys.
inline std::uint16_t NextSeq(const KeyPcapOptions& o, std::size_t keys) {
  return static_cast<std::uint16_t>(o.first_seq + keys * static_cast<std::size_t>(o.key_ms / 20 + 3));
}
inline std::uint32_t NextTimestamp(const KeyPcapOptions& o, std::size_t keys) {
  return o.first_timestamp + static_cast<std::uint32_t>(keys * static_cast<std::size_t>((o.key_ms / 20 + 3) * 160 + o.gap_ms * 8));
}

// The RFC 4733 event code of a key ("0"-"9", "*", "#", "A"-"D"); -1 for anything else.
inline int EventCode(char key) {
  if (key >= '0' && key <= '9') return key - '0';
  if (key == '*') return 10;
  if (key == '#') return 11;
  if (key >= 'A' && key <= 'D') return 12 + (key - 'A');
  return -1;
}

namespace pcap_detail {

inline void Put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}
inline void Put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  Put16(out, static_cast<std::uint16_t>(v >> 16));
  Put16(out, static_cast<std::uint16_t>(v));
}
// Little-endian, for the capture's own headers.
inline void Le32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// One Ethernet frame around the RTP packet, with its record header.
inline void Record(std::vector<std::uint8_t>& out, std::uint64_t at_us, const std::vector<std::uint8_t>& rtp) {
  std::vector<std::uint8_t> frame(12, 0);  // no MAC addresses
  Put16(frame, 0x0800);
  const std::size_t ip_at = frame.size();
  const auto ip_length = static_cast<std::uint16_t>(20 + 8 + rtp.size());
  frame.insert(frame.end(), {0x45, 0});
  Put16(frame, ip_length);
  Put32(frame, 0);  // id, flags, fragment
  frame.insert(frame.end(), {64, 17, 0, 0});
  frame.insert(frame.end(), {10, 0, 0, 1, 10, 0, 0, 2});
  std::uint32_t sum = 0;
  for (std::size_t i = ip_at; i < ip_at + 20; i += 2) sum += (frame[i] << 8) | frame[i + 1];
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  frame[ip_at + 10] = static_cast<std::uint8_t>(~sum >> 8);
  frame[ip_at + 11] = static_cast<std::uint8_t>(~sum);
  Put16(frame, 4000);
  Put16(frame, 4002);
  Put16(frame, static_cast<std::uint16_t>(8 + rtp.size()));
  Put16(frame, 0);  // no UDP checksum
  frame.insert(frame.end(), rtp.begin(), rtp.end());
  Le32(out, static_cast<std::uint32_t>(at_us / 1000000));
  Le32(out, static_cast<std::uint32_t>(at_us % 1000000));
  Le32(out, static_cast<std::uint32_t>(frame.size()));
  Le32(out, static_cast<std::uint32_t>(frame.size()));
  out.insert(out.end(), frame.begin(), frame.end());
}

}  // namespace pcap_detail

// Writes the capture of `keys`; false when a key has no event code or the file cannot be written.
inline bool WriteKeyPcap(const std::string& path, std::string_view keys, const KeyPcapOptions& options = {}) {
  using namespace pcap_detail;
  std::vector<std::uint8_t> out;
  Le32(out, 0xa1b2c3d4);
  out.insert(out.end(), {2, 0, 4, 0});  // version 2.4
  Le32(out, 0);                          // zone
  Le32(out, 0);                          // accuracy
  Le32(out, 65535);                      // snap length
  Le32(out, 1);                          // Ethernet
  std::uint16_t seq = options.first_seq;
  std::uint32_t timestamp = options.first_timestamp;
  std::uint64_t at_us = 1000000 + static_cast<std::uint64_t>(options.lead_ms) * 1000;
  const int updates = options.key_ms / 20;
  for (char key : keys) {
    const int code = EventCode(key);
    if (code < 0) return false;
    for (int i = 0; i < updates + 3; ++i) {
      const bool end = i >= updates;
      const auto duration = static_cast<std::uint16_t>(160 * std::min(i + 1, updates));
      std::vector<std::uint8_t> rtp = {0x80, static_cast<std::uint8_t>((i == 0 ? 0x80 : 0) | options.payload_type)};
      Put16(rtp, seq++);
      Put32(rtp, timestamp);
      Put32(rtp, 0x4b657973);  // SSRC
      rtp.push_back(static_cast<std::uint8_t>(code));
      rtp.push_back(static_cast<std::uint8_t>((end ? 0x80 : 0) | 10));  // volume 10
      Put16(rtp, duration);
      Record(out, at_us, rtp);
      at_us += 20000;
    }
    at_us += static_cast<std::uint64_t>(options.gap_ms) * 1000;
    timestamp += static_cast<std::uint32_t>((updates + 3) * 160 + options.gap_ms * 8);
  }
  std::ofstream file(path, std::ios::binary);
  file.write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(out.size()));
  return static_cast<bool>(file);
}

}  // namespace callctl
