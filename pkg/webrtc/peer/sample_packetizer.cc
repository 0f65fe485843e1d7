#include "pkg/webrtc/peer/sample_packetizer.h"

#include <algorithm>
#include <string>

#include "pkg/common/text/text.h"

namespace webrtc::peer {
namespace {

using Payloads = std::vector<std::vector<std::uint8_t>>;
using Bytes = std::span<const std::uint8_t>;

// `data` in pieces of at most `room` bytes, each behind the header `header(first, last)`.
template <class Header>
void Fragment(Bytes data, std::size_t room, Payloads& out, Header header) {
  for (std::size_t at = 0; at < data.size();) {
    const std::size_t n = std::min(room, data.size() - at);
    std::vector<std::uint8_t> payload = header(at == 0, at + n == data.size());
    payload.insert(payload.end(), data.begin() + at, data.begin() + at + n);
    out.push_back(std::move(payload));
    at += n;
  }
}

// The NAL units of an Annex B byte stream (start codes 00 00 01 or 00 00 00 01); a sample
// without a start code is one NAL unit.
std::vector<Bytes> NalUnits(Bytes stream) {
  std::vector<Bytes> units;
  std::size_t start = std::string_view::npos;
  std::size_t i = 0;
  auto close = [&](std::size_t end) {
    if (start == std::string_view::npos) return;
    while (end > start && stream[end - 1] == 0) --end;  // the zero of a four-byte start code
    if (end > start) units.push_back(stream.subspan(start, end - start));
  };
  while (i + 2 < stream.size()) {
    if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1) {
      close(i);
      i += 3;
      start = i;
    } else {
      ++i;
    }
  }
  if (start == std::string_view::npos) return {stream};
  close(stream.size());
  return units;
}

void H264(Bytes sample, std::size_t max, Payloads& out) {
  for (Bytes nal : NalUnits(sample)) {
    if (nal.size() <= max) {
      out.emplace_back(nal.begin(), nal.end());
      continue;
    }
    // FU-A: the indicator keeps F and NRI with type 28, the header carries S, E and the type.
    const std::uint8_t indicator = static_cast<std::uint8_t>((nal[0] & 0xE0) | 28);
    const std::uint8_t type = nal[0] & 0x1F;
    Fragment(nal.subspan(1), max - 2, out, [&](bool first, bool last) {
      return std::vector<std::uint8_t>{indicator,
                                       static_cast<std::uint8_t>((first ? 0x80 : 0) | (last ? 0x40 : 0) | type)};
    });
  }
}

}  // namespace

common::Result<Payloads> PacketizeSample(std::string_view mime, Bytes sample, std::size_t max_payload) {
  if (sample.empty()) return common::Fail("empty sample");
  const std::string type = common::text::Lower(mime);
  Payloads out;
  if (type.starts_with("audio/")) {
    out.emplace_back(sample.begin(), sample.end());
  } else if (type == "video/h264") {
    H264(sample, max_payload, out);
  } else if (type == "video/vp8") {
    // The descriptor's S bit on the first piece of the frame, partition 0.
    Fragment(sample, max_payload - 1, out, [](bool first, bool) { return std::vector<std::uint8_t>{first ? std::uint8_t{0x10} : std::uint8_t{0}}; });
  } else if (type == "video/vp9") {
    // Non-flexible mode without a picture id: only B (first piece) and E (last piece).
    Fragment(sample, max_payload - 1, out, [](bool first, bool last) {
      return std::vector<std::uint8_t>{static_cast<std::uint8_t>((first ? 0x08 : 0) | (last ? 0x04 : 0))};
    });
  } else if (type == "video/h263+") {
    // A picture that starts with its start code drops the code's two zero bytes and says so
    // with P.
    const bool picture = sample.size() >= 2 && sample[0] == 0 && sample[1] == 0;
    Fragment(picture ? sample.subspan(2) : sample, max_payload - 2, out, [picture](bool first, bool) {
      return std::vector<std::uint8_t>{static_cast<std::uint8_t>(first && picture ? 0x04 : 0), 0};
    });
    if (out.empty()) out.push_back({0x04, 0});  // a start code alone
  } else {
    return common::Fail("no RTP payload format for " + std::string(mime));
  }
  return out;
}

}  // namespace webrtc::peer
