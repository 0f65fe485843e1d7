#pragma once
// Tests only: the send stream of one mid of a peer's pipeline, reached at its source (appsrc).

#include <gst/gst.h>

#include <string>
#include <string_view>

namespace fakes::platform {

// The source pad of the appsrc whose caps name `mid` (a reference), or none.
inline GstPad* SendSourcePad(GstElement* pipeline, const std::string& mid) {
  GstIterator* elements = gst_bin_iterate_elements(GST_BIN(pipeline));
  GValue item = G_VALUE_INIT;
  GstPad* found = nullptr;
  while (!found && gst_iterator_next(elements, &item) == GST_ITERATOR_OK) {
    GstElement* element = GST_ELEMENT(g_value_get_object(&item));
    GstElementFactory* factory = gst_element_get_factory(element);
    if (factory && std::string_view(GST_OBJECT_NAME(factory)) == "appsrc") {
      GstCaps* caps = nullptr;
      g_object_get(element, "caps", &caps, nullptr);
      const char* named = caps ? gst_structure_get_string(gst_caps_get_structure(caps, 0), "a-mid") : nullptr;
      if (named && mid == named) found = gst_element_get_static_pad(element, "src");
      if (caps) gst_caps_unref(caps);
    }
    g_value_reset(&item);
  }
  g_value_unset(&item);
  gst_iterator_free(elements);
  return found;
}

// The stream fails as one refused downstream does (SRTP refusing an index): every buffer its
// source pushes is answered with a flow error, which pauses the source's streaming task for
// good. False when the pipeline has no such source.
inline bool FailSendStream(GstElement* pipeline, const std::string& mid) {
  GstPad* pad = SendSourcePad(pipeline, mid);
  if (!pad) return false;
  gst_pad_add_probe(
      pad, GST_PAD_PROBE_TYPE_BUFFER,
      +[](GstPad*, GstPadProbeInfo* info, gpointer) {
        gst_buffer_unref(GST_PAD_PROBE_INFO_BUFFER(info));
        GST_PAD_PROBE_INFO_FLOW_RETURN(info) = GST_FLOW_ERROR;
        return GST_PAD_PROBE_HANDLED;
      },
      nullptr, nullptr);
  gst_object_unref(pad);
  return true;
}

// The key-unit request that the RTP session sends up the stream when the far end asks with a
// picture loss indication (webrtcbin asks so only for video: an audio mid gets it here). The
// source itself answers no such event: false only when the pipeline has no such source.
inline bool RequestKeyUnitOfSendStream(GstElement* pipeline, const std::string& mid) {
  GstPad* pad = SendSourcePad(pipeline, mid);
  if (!pad) return false;
  (void)gst_pad_send_event(
      pad, gst_event_new_custom(GST_EVENT_CUSTOM_UPSTREAM,
                                gst_structure_new("GstForceKeyUnit", "all-headers", G_TYPE_BOOLEAN, FALSE, nullptr)));
  gst_object_unref(pad);
  return true;
}

}  // namespace fakes::platform
