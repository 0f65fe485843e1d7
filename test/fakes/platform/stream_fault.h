#pragma once
// Tests only: the send stream of one mid of a peer's pipeline fails as one refused downstream
// does (SRTP refusing an index): every buffer its source pushes is answered with a flow error,
// which pauses the source's streaming task for good.

#include <gst/gst.h>

#include <string>
#include <string_view>

namespace fakes::platform {

// False when the pipeline has no source (appsrc) whose caps name `mid`.
inline bool FailSendStream(GstElement* pipeline, const std::string& mid) {
  GstIterator* elements = gst_bin_iterate_elements(GST_BIN(pipeline));
  GValue item = G_VALUE_INIT;
  bool found = false;
  while (!found && gst_iterator_next(elements, &item) == GST_ITERATOR_OK) {
    GstElement* element = GST_ELEMENT(g_value_get_object(&item));
    GstElementFactory* factory = gst_element_get_factory(element);
    if (factory && std::string_view(GST_OBJECT_NAME(factory)) == "appsrc") {
      GstCaps* caps = nullptr;
      g_object_get(element, "caps", &caps, nullptr);
      const char* named = caps ? gst_structure_get_string(gst_caps_get_structure(caps, 0), "a-mid") : nullptr;
      if (named && mid == named) {
        GstPad* pad = gst_element_get_static_pad(element, "src");
        gst_pad_add_probe(
            pad, GST_PAD_PROBE_TYPE_BUFFER,
            +[](GstPad*, GstPadProbeInfo* info, gpointer) {
              gst_buffer_unref(GST_PAD_PROBE_INFO_BUFFER(info));
              GST_PAD_PROBE_INFO_FLOW_RETURN(info) = GST_FLOW_ERROR;
              return GST_PAD_PROBE_HANDLED;
            },
            nullptr, nullptr);
        gst_object_unref(pad);
        found = true;
      }
      if (caps) gst_caps_unref(caps);
    }
    g_value_reset(&item);
  }
  g_value_unset(&item);
  gst_iterator_free(elements);
  return found;
}

}  // namespace fakes::platform
