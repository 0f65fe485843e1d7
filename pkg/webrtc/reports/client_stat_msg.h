#pragma once
// The client statistics report that the media relay fills and the platform connector sends,
// compressed, as the params of "client:request:client_stat_zip". Absent records and zero
// values are left out of the JSON; a stream's resolution is always written, so an unknown
// one is an empty object.

#include <cstdint>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

namespace reports {

struct Resolution {
  int64_t Width = 0;
  int64_t Height = 0;
};

struct VideoStream {
  bool IsEnabled = false;
  int64_t Framerate = 0;
  reports::Resolution Resolution;
  int64_t TargetBitrate = 0;
  int64_t FreezeCount = 0;
  int64_t Mid = 0;
};

// The shape of both the main video and the presentation records.
struct Video {
  VideoStream Out;
  std::vector<VideoStream> In;
};
using Screensharing = Video;

struct Client {
  int64_t CPULoad = 0;
  int64_t GPULoad = 0;
  int64_t RAMUsageKbyte = 0;
};

struct CClientStatMsg {
  std::optional<reports::Video> Video;
  std::optional<reports::Screensharing> Screensharing;
  std::optional<reports::Client> Client;
};

nlohmann::ordered_json ToJson(const CClientStatMsg& report);

}  // namespace reports
