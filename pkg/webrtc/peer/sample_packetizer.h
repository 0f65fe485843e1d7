#pragma once
// The RTP payloads of one media sample, cut as the codec's payload format wants them: an audio
// frame whole in one packet (RFC 3551), H.264 NAL units single or in FU-A fragments (RFC 6184),
// VP8 (RFC 7741), VP9 (RFC 9628) and H.263+ (RFC 4629) frames in pieces behind their payload
// descriptors. The sample tracks of the peer put an RTP header before each.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "pkg/common/error.h"

namespace webrtc::peer {

// The payload space of one packet: a whole packet stays below a 1280-byte path MTU with the
// RTP, SRTP, UDP and IPv6 headers.
inline constexpr std::size_t kMaxPayloadSize = 1100;

// The payloads of `sample`, in order (the last one ends the frame: the RTP marker of video);
// an error for a MIME type without a payload format here, or an empty sample.
common::Result<std::vector<std::vector<std::uint8_t>>> PacketizeSample(std::string_view mime,
                                                                        std::span<const std::uint8_t> sample,
                                                                        std::size_t max_payload = kMaxPayloadSize);

}  // namespace webrtc::peer
