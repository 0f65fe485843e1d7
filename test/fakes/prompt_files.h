#pragma once
// Tests only: prompt files made by the test with GStreamer (gst_init first): a launch
// description run to its end, and Ogg/Opus files of one tone, so that a prompt is recognised
// by its frequency wherever it is heard.

#include <string>

#include <fmt/format.h>
#include <gst/gst.h>
#include <gtest/gtest.h>

namespace fakes {

// Runs `launch` until its end of stream (bounded by a minute); a failure is a test failure.
inline void RunToEnd(const std::string& launch) {
  GError* error = nullptr;
  GstElement* p = gst_parse_launch(launch.c_str(), &error);
  ASSERT_TRUE(p && !error) << (error ? error->message : "");
  gst_element_set_state(p, GST_STATE_PLAYING);
  GstBus* bus = gst_element_get_bus(p);
  GstMessage* msg = gst_bus_timed_pop_filtered(bus, 60 * GST_SECOND, GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
  ASSERT_TRUE(msg);
  EXPECT_EQ(GST_MESSAGE_TYPE(msg), GST_MESSAGE_EOS) << launch;
  gst_message_unref(msg);
  gst_object_unref(bus);
  gst_element_set_state(p, GST_STATE_NULL);
  gst_object_unref(p);
}

// An Ogg/Opus file of one tone of `hz`, `buffers` of 20 ms long.
inline void MakeTone(const std::string& path, double hz, int buffers) {
  RunToEnd(fmt::format("audiotestsrc freq={} samplesperbuffer=960 num-buffers={} ! audio/x-raw,rate=48000,channels=1 "
                       "! opusenc ! oggmux ! filesink location={}",
                       hz, buffers, path));
}

}  // namespace fakes
