#pragma once
// One negotiated stream as call control, the media relay and the media player see it, and the
// dispatcher that decides whether a local and a remote format are the same codec.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/common/error.h"
#include "pkg/flatsdp/session.h"

namespace medianegotiator {

using MediaType = std::string;   // "audio" or "video" (content streams are video too)
using MediaCodec = std::string;  // the codec name as a=rtpmap writes it

struct Media {
  MediaType Type;
  std::string SubType;  // "main" or "content" for video, empty for audio
  uint8_t SipPayloadType = 0;   // the remote's payload type, used towards the SIP endpoint
  uint8_t KamuPayloadType = 0;  // the local template's payload type
  MediaCodec Name;
  int Clockrate = 0;
  std::string Profile;  // H.264 only
  std::string Level;    // H.264 only
  int Width = 0;
  int Height = 0;
  uint8_t Framerate = 0;
  int Bitrate = 0;           // kbit/s, from the negotiated m-line bandwidth
  int DualVideoBitrate = 0;  // kbit/s
  std::string Imageattr;     // "WxH" when an image attribute was applied

  bool operator==(const Media&) const = default;
};

// Log texts; an absent Media writes "media is nil" / "none".
std::string String(const std::optional<Media>& media);
std::string ShortString(const std::optional<Media>& media);

// A match: the format that goes into the answer and the stream it describes.
struct FormatMatch {
  flatsdp::Format Answer;
  medianegotiator::Media Media;
};

// The result of one comparison: a match, no match (nullopt), or a format error, which the
// caller logs and treats as no match.
using FormatResult = common::Result<std::optional<FormatMatch>>;

// (local format, remote format, extra texts): the extra texts carry the remote m-line's
// image attribute, read only by the H.264 negotiator.
using codecParamsNegotiate = FormatResult (*)(const flatsdp::Format& local, const flatsdp::Format& remote,
                                              const std::vector<std::string>& extra);

// The local format always comes first. Static types 0, 8, 9 and 34 go to their codec; dynamic
// types (96 and up) need the same encoding name on both sides (ignoring case, as RFC 4855
// registers media subtypes) and a negotiator for it.
FormatResult CompareMediaFormats(const flatsdp::Format& local, const flatsdp::Format& remote,
                                 const std::vector<std::string>& extra);

}  // namespace medianegotiator
