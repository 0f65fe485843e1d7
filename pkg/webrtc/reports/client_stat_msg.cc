/*
 * Builds the report's JSON bottom-up, one ToJson overload per record, with keys kept in the order
 * they are set. Each record starts as an explicit empty object, so one with nothing to write
 * becomes {} instead of null.
 */
#include "pkg/webrtc/reports/client_stat_msg.h"

namespace reports {
namespace {

using Json = nlohmann::ordered_json;

// A zero and a missing key mean the same to the receiver; negative values are still written.
void PutNonZero(Json& j, const char* key, int64_t value) {
  if (value != 0) j[key] = value;
}

Json ToJson(const Resolution& r) {
  Json j = Json::object();
  PutNonZero(j, "width", r.Width);
  PutNonZero(j, "height", r.Height);
  return j;
}

Json ToJson(const VideoStream& s) {
  Json j = Json::object();
  if (s.IsEnabled) j["is_enabled"] = true;
  PutNonZero(j, "framerate", s.Framerate);
  j["resolution"] = ToJson(s.Resolution);
  PutNonZero(j, "target_bitrate", s.TargetBitrate);
  PutNonZero(j, "freeze_count", s.FreezeCount);
  PutNonZero(j, "mid", s.Mid);
  return j;
}

Json ToJson(const Video& v) {
  Json j = Json::object();
  j["out"] = ToJson(v.Out);
  // An empty list leaves out "in", while "out" is written regardless: a default Video gives
  // {"out":{"resolution":{}}}.
  if (!v.In.empty()) {
    Json in = Json::array();
    for (const auto& s : v.In) in.push_back(ToJson(s));
    j["in"] = std::move(in);
  }
  return j;
}

Json ToJson(const Client& c) {
  Json j = Json::object();
  PutNonZero(j, "cpu_load", c.CPULoad);
  PutNonZero(j, "gpu_load", c.GPULoad);
  PutNonZero(j, "ram_usage_kbyte", c.RAMUsageKbyte);
  return j;
}

}  // namespace

nlohmann::ordered_json ToJson(const CClientStatMsg& report) {
  Json j = Json::object();
  if (report.Video) j["video"] = ToJson(*report.Video);
  if (report.Screensharing) j["screensharing"] = ToJson(*report.Screensharing);
  if (report.Client) j["client"] = ToJson(*report.Client);
  return j;
}

}  // namespace reports
