#pragma once
// What the platform-link tests check media with: RTP packets with a known pattern, mu-law
// decoding and the power of one frequency (Goertzel) in a run of samples.

#include <dirent.h>

#include <cmath>
#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace fakes::platform {

// An RTP packet numbered `i` of a 20 ms PCMU stream: sequence i, timestamp 5000 + 160 i, a
// marker every 50 packets, a payload type and SSRC the peer must replace, payload i + k.
inline std::vector<uint8_t> AudioPacket(int i) {
  std::vector<uint8_t> p(12 + 160);
  p[0] = 0x80;
  p[1] = static_cast<uint8_t>((i % 50 == 0 ? 0x80 : 0) | 99);
  p[2] = static_cast<uint8_t>(i >> 8);
  p[3] = static_cast<uint8_t>(i);
  uint32_t ts = 5000 + 160 * i;
  p[4] = ts >> 24, p[5] = ts >> 16, p[6] = ts >> 8, p[7] = ts;
  p[8] = p[9] = p[10] = p[11] = 0xEE;
  for (int k = 0; k < 160; ++k) p[12 + k] = static_cast<uint8_t>(i + k);
  return p;
}

// AudioPacket(i) whose payload is a tone of `hz` in mu-law (G.711), on from the packet before.
inline std::vector<uint8_t> ToneAudioPacket(int i, double hz = 1000) {
  auto packet = AudioPacket(i);
  for (int k = 0; k < 160; ++k) {
    int sample = static_cast<int>(8000 * std::sin(2 * M_PI * hz * (160 * i + k) / 8000.0));
    const int sign = sample < 0 ? 0x80 : 0;
    if (sample < 0) sample = -sample;
    sample = std::min(sample + 0x84, 32767);
    int exponent = 7;
    for (int mask = 0x4000; (sample & mask) == 0 && exponent > 0; mask >>= 1) --exponent;
    const int mantissa = (sample >> (exponent + 3)) & 0x0f;
    packet[12 + k] = static_cast<uint8_t>(~(sign | (exponent << 4) | mantissa));
  }
  return packet;
}

// A VP8 RTP packet numbered `i`: one key frame start (RFC 7741 payload descriptor S=1, PID 0
// and a key-frame payload header) per packet, so that any depacketiser takes it.
inline std::vector<uint8_t> VideoPacket(int i) {
  std::vector<uint8_t> p(12 + 64, 0);
  p[0] = 0x80;
  p[1] = static_cast<uint8_t>(0x80 | 96);
  p[2] = static_cast<uint8_t>(i >> 8);
  p[3] = static_cast<uint8_t>(i);
  uint32_t ts = 90000 + 6000 * i;
  p[4] = ts >> 24, p[5] = ts >> 16, p[6] = ts >> 8, p[7] = ts;
  p[12] = 0x10;  // S bit, partition 0
  for (size_t k = 13; k < p.size(); ++k) p[k] = static_cast<uint8_t>(i + k);
  p[13] = 0x00;  // key frame (P bit clear)
  return p;
}

inline uint32_t SSRCOf(const std::vector<uint8_t>& p) {
  return uint32_t(p[8]) << 24 | uint32_t(p[9]) << 16 | uint32_t(p[10]) << 8 | p[11];
}
inline uint16_t SequenceOf(const std::vector<uint8_t>& p) { return uint16_t(p[2] << 8 | p[3]); }
inline uint32_t TimestampOf(const std::vector<uint8_t>& p) {
  return uint32_t(p[4]) << 24 | uint32_t(p[5]) << 16 | uint32_t(p[6]) << 8 | p[7];
}

inline int16_t MuLawDecode(uint8_t u) {
  u = ~u;
  int t = ((u & 0x0f) << 3) + 0x84;
  t <<= (u & 0x70) >> 4;
  return static_cast<int16_t>((u & 0x80) ? (0x84 - t) : (t - 0x84));
}

// The mu-law samples of an RTP packet's payload (after its CSRCs).
inline void AppendMuLawSamples(const std::vector<uint8_t>& packet, std::vector<int16_t>& samples) {
  if (packet.size() < 12) return;
  size_t header = 12 + 4 * (packet[0] & 0x0f);
  for (size_t k = header; k < packet.size(); ++k) samples.push_back(MuLawDecode(packet[k]));
}

// Power of one frequency in the samples (Goertzel).
inline double Power(const std::vector<int16_t>& samples, double hz, double rate) {
  double coeff = 2 * std::cos(2 * M_PI * hz / rate), s1 = 0, s2 = 0;
  for (int16_t x : samples) {
    double s = x + coeff * s1 - s2;
    s2 = s1;
    s1 = s;
  }
  return s1 * s1 + s2 * s2 - coeff * s1 * s2;
}

// The names of this process's threads now, sorted.
inline std::vector<std::string> ThreadNames() {
  std::vector<std::string> names;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* e = readdir(dir)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
      std::string name;
      std::getline(comm, name);
      names.push_back(name);
    }
    closedir(dir);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Threads of this process now.
inline size_t ThreadCount() { return ThreadNames().size(); }

// Threads of this process now besides gRPC's own, which grows and shrinks its timer and
// executor threads by itself for the whole process.
inline size_t ThreadCountBesideGrpc() {
  size_t n = 0;
  for (const auto& name : ThreadNames()) {
    const bool grpc = name.starts_with("grpc") || name.starts_with("event_engine") ||
                      name.starts_with("default-executo") || name.starts_with("resolver-execut") ||
                      name.starts_with("timer_manager");
    if (!grpc) ++n;
  }
  return n;
}

inline std::string Joined(const std::vector<std::string>& names) {
  std::string text;
  for (const auto& name : names) text += (text.empty() ? "" : ", ") + name;
  return text;
}

}  // namespace fakes::platform
