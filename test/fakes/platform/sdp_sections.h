#pragma once
// The media sections of an SDP text as the platform-link tests check them (GstSDP reads it).

#include <gst/sdp/sdp.h>

#include <string>
#include <vector>

namespace fakes::platform {

// One section: its mid, kind, direction attribute, rtpmap values and whether it has candidates.
struct Media {
  std::string mid;
  std::string kind;
  std::string direction;
  std::vector<std::string> rtpmaps;
  bool candidates = false;
};

inline std::vector<Media> ParseOffer(const std::string& text) {
  GstSDPMessage* sdp = nullptr;
  gst_sdp_message_new(&sdp);
  gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(text.data()), text.size(), sdp);
  std::vector<Media> out;
  for (guint i = 0; i < gst_sdp_message_medias_len(sdp); ++i) {
    const GstSDPMedia* m = gst_sdp_message_get_media(sdp, i);
    Media media;
    media.kind = gst_sdp_media_get_media(m);
    const char* mid = gst_sdp_media_get_attribute_val(m, "mid");
    media.mid = mid ? mid : "";
    for (const char* d : {"sendonly", "recvonly", "sendrecv", "inactive"})
      if (gst_sdp_media_get_attribute_val(m, d)) media.direction = d;
    for (guint a = 0; a < gst_sdp_media_attributes_len(m); ++a) {
      const GstSDPAttribute* attr = gst_sdp_media_get_attribute(m, a);
      if (std::string(attr->key) == "rtpmap") media.rtpmaps.push_back(attr->value);
      if (std::string(attr->key) == "candidate") media.candidates = true;
    }
    out.push_back(media);
  }
  gst_sdp_message_free(sdp);
  return out;
}

}  // namespace fakes::platform
