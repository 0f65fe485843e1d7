#pragma once
// The codec negotiators behind CompareMediaFormats and the steps they are made of, open to
// the tests and to the media relay (which reads H.264 levels and picture sizes).

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/medianegotiator/h264_profile.h"
#include "internal/medianegotiator/media.h"

namespace medianegotiator {

// The negotiator of an encoding name (lower-cased), or null.
codecParamsNegotiate FindCodecNegotiator(std::string_view name);

FormatResult pcmuParamsNegotiate(const flatsdp::Format& local, const flatsdp::Format& remote,
                                 const std::vector<std::string>& extra);
FormatResult pcmaParamsNegotiate(const flatsdp::Format& local, const flatsdp::Format& remote,
                                 const std::vector<std::string>& extra);
FormatResult g722ParamsNegotiate(const flatsdp::Format& local, const flatsdp::Format& remote,
                                 const std::vector<std::string>& extra);
FormatResult opusParamsNegotiate(const flatsdp::Format& local, const flatsdp::Format& remote,
                                 const std::vector<std::string>& extra);
FormatResult dtmfParamsNegotiate(const flatsdp::Format& local, const flatsdp::Format& remote,
                                 const std::vector<std::string>& extra);
FormatResult h263ParamsNegotiate(const flatsdp::Format& local, const flatsdp::Format& remote,
                                 const std::vector<std::string>& extra);
FormatResult h263pParamsNegotiate(const flatsdp::Format& local, const flatsdp::Format& remote,
                                  const std::vector<std::string>& extra);
FormatResult h264ParamsNegotiate(const flatsdp::Format& local, const flatsdp::Format& remote,
                                 const std::vector<std::string>& extra);

// RFC 4733 event list ("0-15,16") as a set, and a set written back as runs.
common::Result<std::set<int>> dtmfParseParamString(std::string_view text);
std::string dtmfWriteEventList(const std::set<int>& events);

// Opus fmtp: name to integer value, in the order of the line.
std::vector<std::pair<std::string, int64_t>> opusParseParamString(std::string_view text);

using h263ParamName = std::string;

struct h263ResParam {
  h263ParamName Name;
  int Width = 0;
  int Height = 0;
  uint8_t Mpi = 0;
  uint8_t Framerate = 0;
  int64_t Weight = 0;
  bool operator==(const h263ResParam&) const = default;
};

struct h263Params {
  std::vector<h263ResParam> Resolutions;
  std::string PAR, CPCF, BPP, HRD, MAXBP;
  // H.263-1998 only.
  std::string AnnexF, AnnexI, AnnexJ, AnnexT, AnnexK, AnnexN, AnnexP;
};

common::Result<h263Params> h263ParseParamString(std::string_view text);
common::Result<h263Params> h263pParseParamString(std::string_view text);
// The pairs of picture sizes, largest first; empty is no match.
std::vector<h263ResParam> h263GetResultParams(const h263Params& local, const h263Params& remote, bool plus);
std::string h263GetResultSdp(const std::vector<h263ResParam>& sizes);

using h264ParamName = std::string;

struct h264MaxParam {
  h264ParamName Name;
  int64_t Value = 0;
  bool operator==(const h264MaxParam&) const = default;
};

struct h264Params {
  ProfileLevelId ProfileLevel;
  int PacketizationMode = 0;
  int LevelAsymmetryAllowed = 0;
  std::vector<h264MaxParam> AdditionalParams;
};

common::Result<h264Params> h264ParseParamString(std::string_view text);
std::optional<h264Params> h264GetResultParams(const h264Params& local, const h264Params& remote);
std::string h264GetResultSdp(const h264Params& result);
Media h264GetResultMedia(const flatsdp::Format& remote, const h264Params& result, std::string_view imageattr);
// RFC 6236: the remote's preferred "recv" size, applied to an H.264 stream.
void applyImageattr(Media& media, std::string_view imageattr);

}  // namespace medianegotiator
