/*
 * Turns a call profile's codec names into the media lines of a local SDP. Each name is looked up
 * first in a fixed table for its payload type and then in the caller's payload table for the full
 * format; a miss in either drops the name without an error. Audio, main video and content are
 * built in that order, and a line left without a usable codec is not added. The origin address
 * stays unset here.
 */
#include "internal/sdpnegotiator/template.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <optional>
#include <string_view>

namespace sdpnegotiator {
namespace {

struct ProfileCodec {
  std::string_view name;
  uint8_t payload;
};

// Names are compared exactly, so "G711A" is unknown. The number is only a key into the payload
// table, which supplies the format's name, rate and parameters.
constexpr std::array<ProfileCodec, 7> kProfileCodecs{{
    {"g711u", 0}, {"g711a", 8}, {"g722", 9}, {"opus", 111}, {"h263", 34}, {"h263p", 96}, {"h264", 97},
}};
constexpr uint8_t kTelephoneEvent = 101;
// No profile name leads to this type; it comes in only behind the first H.264 format of the main
// video.
constexpr uint8_t kSecondH264 = 98;

std::optional<uint8_t> ProfilePayload(std::string_view name) {
  for (const auto& codec : kProfileCodecs) {
    if (codec.name == name) return codec.payload;
  }
  return std::nullopt;
}

// A payload type stands once per m-line (RFC 8866 section 5.14), whatever the profile lists.
void AddFormat(flatsdp::Media& media, const config::Payloads& payloads, uint8_t payload) {
  auto it = payloads.find(payload);
  if (it == payloads.end()) return;
  for (const auto& f : media.Format) {
    if (f.Payload == payload) return;
  }
  media.Format.push_back(it->second);
}

void AddFormats(flatsdp::Media& media, const config::Payloads& payloads, const std::vector<std::string>& names,
                bool second_h264) {
  for (const auto& name : names) {
    auto payload = ProfilePayload(name);
    if (!payload) continue;
    // Must be read before AddFormat, which may add 97 itself. With "h264" listed twice, the second
    // pass finds 97 present and leaves 98 alone.
    bool had_h264 = std::any_of(media.Format.begin(), media.Format.end(),
                                [](const flatsdp::Format& f) { return f.Payload == 97; });
    AddFormat(media, payloads, *payload);
    // AddFormat skips a missing entry silently, so the table is asked for 97 here; otherwise 98
    // could stand without it.
    if (second_h264 && *payload == 97 && !had_h264 && payloads.contains(97)) AddFormat(media, payloads, kSecondH264);
  }
}

flatsdp::Media NewMedia(std::string type, int64_t tias, std::vector<flatsdp::Attr> attrs) {
  flatsdp::Media m;
  m.Type = std::move(type);
  m.Proto = "RTP/AVP";
  m.Port = 0;
  m.Bandwidth = {{"TIAS", tias}};
  m.Mode = "sendrecv";
  m.Attributes = std::move(attrs);
  return m;
}

bool HasCodec(const flatsdp::Media& audio) {
  return std::any_of(audio.Format.begin(), audio.Format.end(),
                     [](const flatsdp::Format& f) { return f.Name != "telephone-event"; });
}

}  // namespace

int64_t SystemMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

flatsdp::Session MakeSdpTemplate(const config::Payloads& payloads, int64_t bandwidth,
                                 const std::vector<std::string>& audio, const std::vector<std::string>& video,
                                 const std::vector<std::string>& content, const Clock& now) {
  flatsdp::Session s;
  s.Version = 0;
  s.Origin.Username = "-";
  s.Origin.SessionID = std::to_string(now());
  s.Origin.SessionVersion = std::to_string(now());
  s.Origin.Network = "IN";
  s.Origin.Type = "IP4";
  s.Name = "-";
  s.Timing = {flatsdp::Timing{}};
  // AS counts kbit/s and the TIAS of the video lines bit/s, hence the factor 1000 below: 1024
  // gives TIAS 1024000.
  s.Bandwidth = {{"AS", bandwidth}};

  if (!audio.empty()) {
    flatsdp::Media m = NewMedia("audio", 64000, {});
    AddFormats(m, payloads, audio, false);
    AddFormat(m, payloads, kTelephoneEvent);
    // Telephone-event alone is no call.
    if (HasCodec(m)) s.Media.push_back(std::move(m));
  }
  if (!video.empty()) {
    flatsdp::Media m = NewMedia("video", bandwidth * 1000, {{"content", "main"}, {"label", "1"}});
    AddFormats(m, payloads, video, true);
    if (!m.Format.empty()) s.Media.push_back(std::move(m));
  }
  if (!content.empty()) {
    flatsdp::Media slides = NewMedia("video", bandwidth * 1000, {{"content", "slides"}, {"label", "2"}});
    AddFormats(slides, payloads, content, false);
    if (!slides.Format.empty()) {
      // Built only once the slides have a codec, as the floor is of no use without a stream.
      // "mstrm:2" in floorid points to the slides' label 2, so the two values must change
      // together.
      flatsdp::Media bfcp;
      bfcp.Type = "application";
      bfcp.Proto = "UDP/BFCP";
      bfcp.Port = 0;
      bfcp.FormatDescr = "*";
      bfcp.Mode = "sendrecv";
      bfcp.Attributes = {{"bfcpver", "2 1"}, {"floorctrl", "c-s"}, {"confid", "1"}, {"userid", "2"},
                         {"floorid", "1 mstrm:2"}};
      s.Media.push_back(std::move(bfcp));
      s.Media.push_back(std::move(slides));
    }
  }
  return s;
}

}  // namespace sdpnegotiator
