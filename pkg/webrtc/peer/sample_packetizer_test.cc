/*
 * Checks the packetizer from both ends: by feeding its payloads through GStreamer's depayloaders,
 * and by comparing descriptor bytes. Depayload wraps the payloads in RTP packets, pushes them into
 * an appsrc pipeline and collects what the appsink yields, so a round trip passes when the frame
 * equals the sample that went in. Filler and Cat build samples whose start codes are just those a
 * test puts there. VP9 and H.263+ are checked by their headers and by how many bytes the pieces
 * carry.
 */
#include "pkg/webrtc/peer/sample_packetizer.h"

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/sipua/media/rtp/packet.h"

namespace webrtc::peer {
namespace {

using Bytes = std::vector<uint8_t>;

// The frame that GStreamer's depayloader of the format rebuilds from the packets.
Bytes Depayload(const std::string& depay, const std::string& rtp_caps, const std::vector<Bytes>& payloads) {
  if (!gst_is_initialized()) gst_init(nullptr, nullptr);
  GError* error = nullptr;
  // The caps on appsrc tell the depayloader which format arrives; sync=false lets the sink hand
  // out buffers without waiting for their timestamps on the clock.
  GstElement* pipeline = gst_parse_launch(
      ("appsrc name=src format=time caps=\"" + rtp_caps + "\" ! " + depay + " ! appsink name=sink sync=false").c_str(),
      &error);
  // EXPECT and an early return, since gtest's ASSERT macros need a function that returns void. The
  // empty frame then fails the caller's size check.
  EXPECT_TRUE(pipeline) << (error ? error->message : "");
  if (!pipeline) return {};
  GstElement* src = gst_bin_get_by_name(GST_BIN(pipeline), "src");
  GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  sipua::media::rtp::Packet packet;
  packet.PayloadType = 96;
  packet.Timestamp = 90000;
  packet.SSRC = 1234;
  // One frame in RTP terms: all packets share the timestamp, the sequence numbers run on without a
  // gap and the last packet has the marker. Three payloads become 100, 101 and 102, with the
  // marker on 102.
  for (size_t i = 0; i < payloads.size(); ++i) {
    packet.SequenceNumber = static_cast<uint16_t>(100 + i);
    packet.Marker = i + 1 == payloads.size();
    packet.Payload = payloads[i];
    auto bytes = sipua::media::rtp::Marshal(packet);
    EXPECT_TRUE(bytes);
    GstBuffer* buffer = gst_buffer_new_memdup(bytes->data(), bytes->size());
    GST_BUFFER_PTS(buffer) = 0;
    // The appsrc takes ownership of the buffer, so it is not unreferenced here.
    gst_app_src_push_buffer(GST_APP_SRC(src), buffer);
  }
  // Without the end of stream the pull loop below would block for ever: it ends when the sink
  // returns null at the end of the stream.
  gst_app_src_end_of_stream(GST_APP_SRC(src));
  Bytes frame;
  while (GstSample* sample = gst_app_sink_pull_sample(GST_APP_SINK(sink))) {
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    GstMapInfo map;
    gst_buffer_map(buffer, &map, GST_MAP_READ);
    // Appended, because a depayloader may deliver the frame in more than one buffer.
    frame.insert(frame.end(), map.data, map.data + map.size);
    gst_buffer_unmap(buffer, &map);
    gst_sample_unref(sample);
  }
  // GStreamer wants an element in the NULL state before its last reference goes.
  // gst_bin_get_by_name returned references of its own, hence three unrefs.
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(src);
  gst_object_unref(sink);
  gst_object_unref(pipeline);
  return frame;
}

// Setting the lowest bit makes each byte odd and so never zero. Seed 1 gives 3, 9, 17 and so on.
Bytes Filler(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7 + 1) | 1;  // never a start code
  return b;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(SamplePacketizerTest, DepayloadersRebuildTheSample) {
  // The four-byte form, because the H.264 depayloader writes that form before each NAL unit and
  // the result is compared byte for byte.
  const Bytes start = {0, 0, 0, 1};
  struct Case {
    std::string name;
    std::string mime;
    Bytes sample;
    size_t packets;
    std::string depay;
    std::string caps;
  };
  const std::string h264 =
      "application/x-rtp,media=video,encoding-name=H264,clock-rate=90000,payload=96";
  const std::string h264_out = "rtph264depay ! video/x-h264,stream-format=byte-stream,alignment=au";
  // An SPS, a PPS and an IDR slice as H.264 NAL unit headers (type 7, 8, 5) with filler.
  const Bytes sps = Cat({{0x67}, Filler(20, 1)});
  const Bytes pps = Cat({{0x68}, Filler(4, 2)});
  const Bytes idr = Cat({{0x65}, Filler(3000, 3)});
  // A VP8 key frame: its frame tag (shown, version 0), start code and 320x240.
  const Bytes vp8_frame = Cat({{0x10, 0x00, 0x00, 0x9d, 0x01, 0x2a, 0x40, 0x01, 0xf0, 0x00}, Filler(2490, 4)});
  // The packet counts follow from 1100 bytes of payload. The IDR slice has 3000 bytes after its
  // NAL header, cut by 1098 into 1098, 1098 and 804, with the SPS and PPS in a packet each: five
  // in all. The 2500-byte VP8 frame is cut by 1099 into 1099, 1099 and 302.
  const std::vector<Case> cases = {
      {"H.264: small NAL units single, a large one in FU-A", "video/H264", Cat({start, sps, start, pps, start, idr}),
       2 + 3, h264_out, h264},
      {"H.264: one NAL unit", "video/h264", Cat({start, Cat({{0x41}, Filler(500, 5)})}), 1, h264_out, h264},
      {"VP8", "video/VP8", vp8_frame, 3, "rtpvp8depay",
       "application/x-rtp,media=video,encoding-name=VP8,clock-rate=90000,payload=96"},
      {"PCMU frame whole", "audio/PCMU", Filler(160, 7), 1, "rtppcmudepay",
       "application/x-rtp,media=audio,encoding-name=PCMU,clock-rate=8000,payload=0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto payloads = PacketizeSample(c.mime, c.sample);
    ASSERT_TRUE(payloads) << payloads.error().Text();
    EXPECT_EQ(payloads->size(), c.packets);
    for (const auto& p : *payloads) EXPECT_LE(p.size(), kMaxPayloadSize);
    const Bytes frame = Depayload(c.depay, c.caps, *payloads);
    ASSERT_EQ(frame.size(), c.sample.size());
    EXPECT_EQ(frame, c.sample);
  }
}

// The formats whose depayloaders here want more of a real stream than a test frame: their
// headers, piece by piece.
TEST(SamplePacketizerTest, HeadersOfVp9AndH263Plus) {
  struct Case {
    std::string mime;
    Bytes sample;
    std::vector<Bytes> headers;  // of each piece
    Bytes first_data;            // the first piece's bytes after its header
  };
  const Bytes vp9 = Filler(2500, 8);
  // 2304 bytes, of which 2302 remain without the two leading zeros: pieces of 1098, 1098 and 106.
  const Bytes h263 = Cat({{0, 0, 0x80, 0x02}, Filler(2300, 6)});
  for (const Case& c : std::vector<Case>{
           // B on the first piece, E on the last.
           {"video/VP9", vp9, {{0x08}, {0x00}, {0x04}}, {vp9[0], vp9[1]}},
           // P on the first piece, whose picture start code lost its two zero bytes.
           {"video/H263+", h263, {{0x04, 0x00}, {0x00, 0x00}, {0x00, 0x00}}, {0x80, 0x02}},
           {"video/H263+", {0, 0}, {{0x04, 0x00}}, {}},
       }) {
    SCOPED_TRACE(c.mime);
    auto payloads = PacketizeSample(c.mime, c.sample);
    ASSERT_TRUE(payloads);
    ASSERT_EQ(payloads->size(), c.headers.size());
    size_t carried = 0;
    for (size_t i = 0; i < payloads->size(); ++i) {
      const auto& p = (*payloads)[i];
      EXPECT_EQ(Bytes(p.begin(), p.begin() + c.headers[i].size()), c.headers[i]) << i;
      EXPECT_LE(p.size(), kMaxPayloadSize);
      carried += p.size() - c.headers[i].size();
    }
    const auto& first = (*payloads)[0];
    const size_t header = c.headers[0].size();
    EXPECT_EQ(Bytes(first.begin() + header, first.begin() + header + c.first_data.size()), c.first_data);
    // Nothing may be lost or sent twice: the pieces add up to the sample, less the two zero bytes
    // that P stands for in H.263+. For the bare start code that is 0.
    EXPECT_EQ(carried, c.mime == "video/VP9" ? c.sample.size() : c.sample.size() - 2);
  }
}

// An error echoes the MIME type as the caller spelled it, not the lowercase form used for
// matching.
TEST(SamplePacketizerTest, RefusesWhatItCannotCarry) {
  EXPECT_EQ(PacketizeSample("audio/PCMU", {}).error().Text(), "empty sample");
  EXPECT_EQ(PacketizeSample("video/AV1", Bytes{1, 2}).error().Text(), "no RTP payload format for video/AV1");
}

}  // namespace
}  // namespace webrtc::peer
