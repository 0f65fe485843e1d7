#pragma once
// A negotiated format as call set-up hands it to the media relay, for tests and benchmarks.

#include <cstdint>
#include <string>
#include <utility>

#include "internal/medianegotiator/media.h"

namespace fakes {

inline medianegotiator::Media MakeMedia(std::string type, std::string subType, std::uint8_t sipPT, std::uint8_t kamuPT,
                                        std::string name, int clockrate, int width = 0, int height = 0,
                                        std::uint8_t framerate = 0, int bitrate = 0, int dualBitrate = 0) {
  medianegotiator::Media m;
  m.Type = std::move(type);
  m.SubType = std::move(subType);
  m.SipPayloadType = sipPT;
  m.KamuPayloadType = kamuPT;
  m.Name = std::move(name);
  m.Clockrate = clockrate;
  m.Width = width;
  m.Height = height;
  m.Framerate = framerate;
  m.Bitrate = bitrate;
  m.DualVideoBitrate = dualBitrate;
  return m;
}

}  // namespace fakes
