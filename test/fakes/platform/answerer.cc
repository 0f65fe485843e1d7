/*
 * Plays the answering WebRTC peer with a GStreamer webrtcbin. The constructor builds the pipeline
 * and connects the signals; Answer then applies the offer, adds a tone and optionally a video
 * sender, creates the answer and waits for ICE candidates before returning it. GStreamer's threads
 * record packets, key frame requests, feedback and data channels in Impl under one mutex, and the
 * Wait methods sleep on its condition variable until enough has come. The macro has to precede the
 * GStreamer headers, which otherwise warn that the WebRTC API is unstable.
 */
#define GST_USE_UNSTABLE_API
#include "test/fakes/platform/answerer.h"

#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include <condition_variable>
#include <cstdlib>

#include "pkg/webrtc/model/messages.h"

namespace fakes::platform {

namespace {

// The payload type of an encoding (OPUS, PCMU, PCMA) in the offer's first audio section, or -1
// when it offers none.
int OfferedAudio(const GstSDPMessage* sdp, const char* encoding) {
  // Only the first audio section counts: once it is searched the result is final, even if a later
  // audio section has the encoding.
  for (guint i = 0; i < gst_sdp_message_medias_len(sdp); ++i) {
    const GstSDPMedia* media = gst_sdp_message_get_media(sdp, i);
    if (std::string(gst_sdp_media_get_media(media)) != "audio") continue;
    for (guint f = 0; f < gst_sdp_media_formats_len(media); ++f) {
      const int pt = std::atoi(gst_sdp_media_get_format(media, f));
      GstCaps* caps = gst_sdp_media_get_caps_from_media(media, pt);
      if (!caps) continue;
      const gchar* name = gst_structure_get_string(gst_caps_get_structure(caps, 0), "encoding-name");
      // The comparison ignores case, so "opus" in the offer matches "OPUS". The name is null when
      // the caps carry no encoding-name, hence the check before it.
      const bool found = name && g_ascii_strcasecmp(name, encoding) == 0;
      gst_caps_unref(caps);
      if (found) return pt;
    }
    return -1;
  }
  return -1;
}

}  // namespace

// State shared between the test's threads and GStreamer's callbacks. The mutex guards what
// callbacks write: received, plis, src_pads, gathered, feedback and data_channels, and also
// answer_sdp. The callbacks hold raw pointers to this object, so it has to outlive the running
// pipeline.
struct Answerer::Impl {
  AnswererOptions options;
  GstElement* pipeline = nullptr;
  GstElement* webrtc = nullptr;
  mutable std::mutex mu;
  mutable std::condition_variable changed;
  // Whole RTP packets, header included, per mid in order of arrival; they are kept until the
  // object ends.
  std::map<std::string, std::vector<std::vector<uint8_t>>> received;
  std::map<std::string, int> plis;
  std::map<std::string, GstPad*> src_pads;  // webrtcbin's source pad per received mid
  std::string answer_sdp;
  bool gathered = false;
  std::vector<Answerer::Feedback> feedback;
  std::vector<std::string> data_channels;
  // Runs parallel to sessions: entry i is the handler connected on session i, and the destructor
  // pairs them by index.
  std::vector<gulong> session_handlers;
  std::vector<GObject*> sessions;  // rtpbin's internal sessions, with a feedback handler each

  // Runs the change under the lock and wakes the waiters after releasing it. The change must not
  // take the mutex itself or call Notify, since the mutex is not recursive.
  void Notify(const std::function<void()>& change) {
    {
      std::lock_guard lock(mu);
      change();
    }
    changed.notify_all();
  }

  // Gives the mid of the transceiver behind a webrtcbin pad, or an empty string when there is
  // none. g_object_get returns a new reference and a new string, so both are released here.
  static std::string MidOf(GstPad* pad) {
    GstWebRTCRTPTransceiver* trans = nullptr;
    g_object_get(pad, "transceiver", &trans, nullptr);
    gchar* mid = nullptr;
    if (trans) g_object_get(trans, "mid", &mid, nullptr);
    std::string out = mid ? mid : "";
    g_free(mid);
    if (trans) gst_object_unref(trans);
    return out;
  }

  void OnPadAdded(GstPad* pad) {
    // The signal also fires for the sink pads that AddSender requests; only source pads carry
    // received media.
    if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
    std::string mid = MidOf(pad);
    {
      std::lock_guard lock(mu);
      // This extra reference keeps the pad valid for SendPLI until the destructor drops it.
      src_pads[mid] = GST_PAD(gst_object_ref(pad));
    }
    GstElement* sink = gst_element_factory_make("appsink", nullptr);
    // Without sync the sink hands packets over as they arrive, not at their clock time; without
    // async its state change does not wait for a first packet.
    g_object_set(sink, "sync", FALSE, "async", FALSE, nullptr);
    struct Ctx {
      Impl* self;
      std::string mid;
    };
    GstAppSinkCallbacks callbacks{};
    // Runs on a streaming thread for each packet. The context it gets is heap-allocated and freed
    // by the destroy function passed with the callbacks.
    callbacks.new_sample = +[](GstAppSink* s, gpointer data) -> GstFlowReturn {
      auto* ctx = static_cast<Ctx*>(data);
      GstSample* sample = gst_app_sink_pull_sample(s);
      if (!sample) return GST_FLOW_EOS;
      GstBuffer* buffer = gst_sample_get_buffer(sample);
      GstMapInfo map;
      if (gst_buffer_map(buffer, &map, GST_MAP_READ)) {
        // The bytes are copied because the mapped memory is valid only until the unmap below.
        std::vector<uint8_t> packet(map.data, map.data + map.size);
        gst_buffer_unmap(buffer, &map);
        ctx->self->Notify([&] { ctx->self->received[ctx->mid].push_back(std::move(packet)); });
      }
      gst_sample_unref(sample);
      return GST_FLOW_OK;
    };
    gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, new Ctx{this, mid},
                               +[](gpointer d) { delete static_cast<Ctx*>(d); });
    gst_bin_add(GST_BIN(pipeline), sink);
    // The sink is brought to the pipeline's state before it is linked; a packet that reached it
    // earlier would be refused and could stop the stream.
    gst_element_sync_state_with_parent(sink);
    GstPad* sink_pad = gst_element_get_static_pad(sink, "sink");
    gst_pad_link(pad, sink_pad);
    gst_object_unref(sink_pad);
  }

  // Every RTCP feedback message that reaches one of rtpbin's sessions is recorded.
  void WatchFeedback() {
    GstElement* rtpbin = gst_bin_get_by_name(GST_BIN(webrtc), "rtpbin");
    if (!rtpbin) return;
    // Session ids are tried from 0 to 7, and those that do not exist give null. The signal returns
    // a reference, which sessions keeps so that the handler can be disconnected later.
    for (guint id = 0; id < 8; ++id) {
      GObject* session = nullptr;
      g_signal_emit_by_name(rtpbin, "get-internal-session", id, &session);
      if (!session) continue;
      gulong handler = g_signal_connect(
          session, "on-feedback-rtcp",
          G_CALLBACK(+[](GObject*, guint type, guint fbtype, guint, guint media_ssrc, GstBuffer*, gpointer self) {
            auto* impl = static_cast<Impl*>(self);
            impl->Notify([&] { impl->feedback.push_back({type, fbtype, media_ssrc}); });
          }),
          this);
      sessions.push_back(session);
      session_handlers.push_back(handler);
    }
    gst_object_unref(rtpbin);
  }

  // A source chain "desc" linked to the webrtcbin sink pad of mline `index`; PLIs counted.
  bool AddSender(const std::string& desc, const std::string& caps_text, unsigned index, const std::string& mid) {
    GError* error = nullptr;
    // TRUE exposes the chain's unlinked end as a ghost pad of the bin, which is the "src" pad
    // fetched below.
    GstElement* bin = gst_parse_bin_from_description(desc.c_str(), TRUE, &error);
    if (!bin) {
      g_error_free(error);
      return false;
    }
    gst_bin_add(GST_BIN(pipeline), bin);
    // The pad name picks the media section: index 5 asks for "sink_5", the sixth section of the
    // offer.
    std::string name = "sink_" + std::to_string(index);
    GstPadTemplate* templ = gst_element_get_pad_template(webrtc, "sink_%u");
    // The caps are given with the pad: the answer is made before an encoder's first output.
    GstCaps* caps = gst_caps_from_string(caps_text.c_str());
    GstPad* sink = gst_element_request_pad(webrtc, templ, name.c_str(), caps);
    gst_caps_unref(caps);

    GstPad* src = gst_element_get_static_pad(bin, "src");
    struct Ctx {
      Impl* self;
      std::string mid;
    };
    // A key frame request from the peer travels upstream from webrtcbin to the encoder as a
    // GstForceKeyUnit event. The probe counts it on the way and returns OK, so the encoder still
    // gets it.
    gst_pad_add_probe(
        src, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM,
        +[](GstPad*, GstPadProbeInfo* info, gpointer data) -> GstPadProbeReturn {
          GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
          if (GST_EVENT_TYPE(event) == GST_EVENT_CUSTOM_UPSTREAM && gst_event_has_name(event, "GstForceKeyUnit")) {
            auto* ctx = static_cast<Ctx*>(data);
            ctx->self->Notify([&] { ++ctx->self->plis[ctx->mid]; });
          }
          return GST_PAD_PROBE_OK;
        },
        new Ctx{this, mid}, +[](gpointer d) { delete static_cast<Ctx*>(d); });
    bool ok = sink && gst_pad_link(src, sink) == GST_PAD_LINK_OK;
    gst_object_unref(src);
    if (sink) gst_object_unref(sink);
    // Started only after linking, because a live source that pushes into an unlinked pad stops
    // with an error.
    gst_element_sync_state_with_parent(bin);
    return ok;
  }
};

namespace {

// webrtcbin's FEC decoder renumbers every received packet consecutively from a random start,
// closing up losses, even when no FEC was negotiated. This makes the decoders of `webrtcbin`
// pass received packets on with the sequence numbers they came with.
void KeepReceivedSequenceNumbers(GstElement* webrtcbin) {
  // This signal reports elements added at any depth, including those webrtcbin creates later
  // during negotiation, so it has to be connected before the offer is applied.
  g_signal_connect(webrtcbin, "deep-element-added", G_CALLBACK(+[](GstBin*, GstBin*, GstElement* element, gpointer) {
                     GstElementFactory* factory = gst_element_get_factory(element);
                     // The factory name is compared because element names get a number added. An
                     // element can lack a factory, so null is checked.
                     if (factory && std::string_view(GST_OBJECT_NAME(factory)) == "rtpulpfecdec")
                       g_object_set(element, "passthrough", TRUE, nullptr);
                   }),
                   nullptr);
}

}  // namespace

// Connects the signal handlers before the pipeline starts, so no pad, channel or gathering change
// is missed. Media begins only once Answer has negotiated.
Answerer::Answerer(AnswererOptions options) : impl_(std::make_unique<Impl>()) {
  if (!gst_is_initialized()) gst_init(nullptr, nullptr);
  impl_->options = std::move(options);
  impl_->pipeline = gst_pipeline_new("fake-platform-media");
  impl_->webrtc = gst_element_factory_make("webrtcbin", nullptr);
  g_object_set(impl_->webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_COMPAT, "latency", 30u, nullptr);
  gst_bin_add(GST_BIN(impl_->pipeline), impl_->webrtc);
  // The platform's media server reads what we send as it was sent.
  KeepReceivedSequenceNumbers(impl_->webrtc);
  GstWebRTCICE* ice = nullptr;
  g_object_get(impl_->webrtc, "ice-agent", &ice, nullptr);
  // Addresses must be given before gathering starts, which Answer triggers later. With an empty
  // list the ICE agent looks for local addresses itself.
  for (const auto& address : impl_->options.local_addresses) {
    gboolean ok = FALSE;
    g_signal_emit_by_name(ice, "add-local-ip-address", address.c_str(), &ok);
  }
  if (ice) gst_object_unref(ice);
  g_signal_connect(impl_->webrtc, "pad-added",
                   G_CALLBACK(+[](GstElement*, GstPad* pad, gpointer self) { static_cast<Impl*>(self)->OnPadAdded(pad); }),
                   impl_.get());
  g_signal_connect(impl_->webrtc, "on-data-channel", G_CALLBACK(+[](GstElement*, GObject* channel, gpointer self) {
                     gchar* label = nullptr;
                     g_object_get(channel, "label", &label, nullptr);
                     auto* impl = static_cast<Impl*>(self);
                     impl->Notify([&] { impl->data_channels.emplace_back(label ? label : ""); });
                     g_free(label);
                   }),
                   impl_.get());
  // The handler runs on each state change, but only COMPLETE sets the flag that Answer waits for.
  g_signal_connect(impl_->webrtc, "notify::ice-gathering-state", G_CALLBACK(+[](GstElement* w, GParamSpec*, gpointer self) {
                     GstWebRTCICEGatheringState state;
                     g_object_get(w, "ice-gathering-state", &state, nullptr);
                     auto* impl = static_cast<Impl*>(self);
                     if (state == GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) impl->Notify([&] { impl->gathered = true; });
                   }),
                   impl_.get());
  gst_element_set_state(impl_->pipeline, GST_STATE_PLAYING);
}

// The order matters: feedback handlers go first, then the NULL state stops the streaming threads
// that use Impl, and only then are the pads and the pipeline released. webrtcbin belongs to the
// pipeline and needs no release of its own.
Answerer::~Answerer() {
  for (size_t i = 0; i < impl_->sessions.size(); ++i) {
    g_signal_handler_disconnect(impl_->sessions[i], impl_->session_handlers[i]);
    g_object_unref(impl_->sessions[i]);
  }
  gst_element_set_state(impl_->pipeline, GST_STATE_NULL);
  for (auto& [mid, pad] : impl_->src_pads) gst_object_unref(pad);
  gst_object_unref(impl_->pipeline);
}

// Negotiates in a fixed order: remote description, senders, answer, local description, candidates.
// Gives nullopt when the offer cannot be read or a description cannot be made or compressed.
std::optional<std::string> Answerer::Answer(const std::string& compressed_offer) {
  auto offer = webrtc::model::DecompressSessionDescription(compressed_offer);
  if (!offer) return std::nullopt;
  GstSDPMessage* sdp = nullptr;
  gst_sdp_message_new(&sdp);
  if (gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(offer->SDP.data()),
                                   static_cast<guint>(offer->SDP.size()), sdp) != GST_SDP_OK) {
    gst_sdp_message_free(sdp);
    return std::nullopt;
  }
  const int opus = OfferedAudio(sdp, "OPUS");
  // A-law only when the offer has neither Opus nor mu-law.
  const int pcma = opus < 0 && OfferedAudio(sdp, "PCMU") < 0 ? OfferedAudio(sdp, "PCMA") : -1;
  // The description takes ownership of sdp and frees it with itself, so the payload types are read
  // from it before this point.
  GstWebRTCSessionDescription* remote = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, sdp);
  GstPromise* promise = gst_promise_new();
  g_signal_emit_by_name(impl_->webrtc, "set-remote-description", remote, promise);
  // The signal only starts the work. Waiting makes sure the offer is applied before pads are
  // requested for its sections.
  gst_promise_wait(promise);
  gst_promise_unref(promise);
  gst_webrtc_session_description_free(remote);

  // 20 ms packets, as the platform sends them, numbered from a known start: G.711 (mu-law, or
  // A-law), or an offer of Opus gets the tone in Opus (48 kHz, 20 ms), as the platform sends it then.
  const std::string hz = std::to_string(impl_->options.tone_hz), first = std::to_string(kToneFirstSequence);
  // At 8000 Hz a buffer of 160 samples lasts 20 ms, and max-ptime, in nanoseconds, stops the
  // payloader from joining buffers into longer packets.
  auto g711 = [&](const char* encoding, const char* encoder, const char* payloader, int pt) {
    impl_->AddSender("audiotestsrc is-live=true samplesperbuffer=160 wave=sine freq=" + hz +
                         " volume=0.5 ! audio/x-raw,rate=8000,channels=1 ! " + encoder + " ! " + payloader +
                         " pt=" + std::to_string(pt) + " max-ptime=20000000 seqnum-offset=" + first,
                     std::string("application/x-rtp,media=audio,encoding-name=") + encoding +
                         ",payload=" + std::to_string(pt) + ",clock-rate=8000",
                     0, "0");
  };
  // Opus wins whenever it is offered, under the offer's payload type: an offer of 111 for Opus and
  // 0 for PCMU sends Opus as 111. An offer of only PCMA gets PCMA, and one with none of the three
  // falls to PCMU with type 0.
  if (opus >= 0) {
    const std::string pt = std::to_string(opus);
    impl_->AddSender("audiotestsrc is-live=true samplesperbuffer=960 wave=sine freq=" + hz +
                         " volume=0.5 ! audio/x-raw,rate=48000,channels=1 ! opusenc frame-size=20 ! rtpopuspay pt=" + pt +
                         " seqnum-offset=" + first,
                     "application/x-rtp,media=audio,encoding-name=OPUS,payload=" + pt + ",clock-rate=48000", 0, "0");
  } else if (pcma >= 0) {
    g711("PCMA", "alawenc", "rtppcmapay", pcma);
  } else {
    g711("PCMU", "mulawenc", "rtppcmupay", 0);
  }
  // webrtcbin's answer gives each offered section the first unassociated transceiver of its
  // kind, in the order they were made: two receive-only video transceivers made first take
  // mids "3" and "4", so that the video sender lands on mid "5" (and answers send-only)
  // instead of leaving "5" inactive.
  if (impl_->options.send_video) {
    for (int i = 0; i < 2; ++i) {
      GstCaps* caps = gst_caps_from_string("application/x-rtp,media=video,encoding-name=VP8,payload=96,clock-rate=90000");
      GstWebRTCRTPTransceiver* trans = nullptr;
      g_signal_emit_by_name(impl_->webrtc, "add-transceiver", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY, caps, &trans);
      gst_caps_unref(caps);
      // Drops only the reference the signal returned; webrtcbin keeps the transceiver.
      if (trans) gst_object_unref(trans);
    }
  }
  if (impl_->options.send_video)
    impl_->AddSender("videotestsrc is-live=true ! video/x-raw,width=320,height=240,framerate=15/1 ! vp8enc deadline=1 "
                     "! rtpvp8pay pt=96 picture-id-mode=15-bit",
                     "application/x-rtp,media=video,encoding-name=VP8,payload=96,clock-rate=90000", 5, "5");

  promise = gst_promise_new();
  // The senders must exist by now, because the answer describes the transceivers present when it
  // is created.
  g_signal_emit_by_name(impl_->webrtc, "create-answer", nullptr, promise);
  gst_promise_wait(promise);
  GstWebRTCSessionDescription* answer = nullptr;
  // The reply can be null or hold an error instead of an answer; the pointer then stays null and
  // the method gives up.
  if (const GstStructure* reply = gst_promise_get_reply(promise))
    gst_structure_get(reply, "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &answer, nullptr);
  gst_promise_unref(promise);
  if (!answer) return std::nullopt;
  promise = gst_promise_new();
  // Setting the local description is what starts candidate gathering, so the wait for it comes
  // after.
  g_signal_emit_by_name(impl_->webrtc, "set-local-description", answer, promise);
  gst_promise_wait(promise);
  gst_promise_unref(promise);
  gst_webrtc_session_description_free(answer);
  {
    std::unique_lock lock(impl_->mu);
    // The flag is tested before sleeping, so gathering that has already finished returns at once.
    // After 30 seconds the method goes on with the candidates found so far.
    impl_->changed.wait_for(lock, std::chrono::seconds(30), [&] { return impl_->gathered; });
  }
  // Called once both descriptions are set; a session that does not exist yet at this point goes
  // unwatched.
  impl_->WatchFeedback();
  // The local description now holds the gathered candidates.
  GstWebRTCSessionDescription* local = nullptr;
  g_object_get(impl_->webrtc, "current-local-description", &local, nullptr);
  if (!local) g_object_get(impl_->webrtc, "local-description", &local, nullptr);
  if (!local) return std::nullopt;
  gchar* text = gst_sdp_message_as_text(local->sdp);
  std::string answer_sdp = text;
  g_free(text);
  gst_webrtc_session_description_free(local);
  // Stored before compression, so AnswerSDP has the plain text even if compressing fails.
  impl_->Notify([&] { impl_->answer_sdp = answer_sdp; });
  auto compressed = webrtc::model::CompressSessionDescription({"answer", answer_sdp});
  if (!compressed) return std::nullopt;
  return *compressed;
}

std::vector<std::vector<uint8_t>> Answerer::Received(const std::string& mid) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->received.find(mid);
  return it == impl_->received.end() ? std::vector<std::vector<uint8_t>>{} : it->second;
}

// Spares the copy of all packets that Received makes: it reads just the count and the last
// packet's sequence number.
Answerer::ReceivedCount Answerer::CountReceived(const std::string& mid) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->received.find(mid);
  if (it == impl_->received.end() || it->second.empty()) return {};
  const auto& last = it->second.back();
  // Bytes 2 and 3 of an RTP header are the sequence number, high byte first: 0x12 and 0x34 give
  // 4660. A packet shorter than 4 bytes gives 0.
  return {it->second.size(), static_cast<uint16_t>(last.size() >= 4 ? last[2] << 8 | last[3] : 0)};
}

bool Answerer::WaitReceived(const std::string& mid, size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mu);
  // The lookup creates an empty entry for an unknown mid, so waiting may begin before the first
  // packet. The count covers everything since the start, not since this call.
  return impl_->changed.wait_for(lock, limit, [&] { return impl_->received[mid].size() >= count; });
}

int Answerer::PLIsReceived(const std::string& mid) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->plis.find(mid);
  return it == impl_->plis.end() ? 0 : it->second;
}

bool Answerer::WaitPLIs(const std::string& mid, int count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mu);
  // To wait for a new request, pass the count read before plus one: after 2 earlier PLIs, a count
  // of 2 returns at once and 3 waits.
  return impl_->changed.wait_for(lock, limit, [&] { return impl_->plis[mid] >= count; });
}

// Works only once media has arrived on the mid, since OnPadAdded stores the pad; before that it
// returns false. True means the event was accepted, not that the peer has received a PLI.
bool Answerer::SendPLI(const std::string& mid) {
  GstPad* pad = nullptr;
  {
    std::lock_guard lock(impl_->mu);
    auto it = impl_->src_pads.find(mid);
    // Takes a reference under the lock and sends after releasing it, so the event does not run
    // through webrtcbin while callbacks are shut out of the mutex.
    if (it != impl_->src_pads.end()) pad = GST_PAD(gst_object_ref(it->second));
  }
  if (!pad) return false;
  // Into webrtcbin's source pad, from where it goes upstream to the RTP session, which asks
  // with a PLI (all-headers would make it a FIR).
  GstEvent* event = gst_event_new_custom(GST_EVENT_CUSTOM_UPSTREAM,
                                         gst_structure_new("GstForceKeyUnit", "all-headers", G_TYPE_BOOLEAN, FALSE, nullptr));
  bool sent = gst_pad_send_event(pad, event);
  gst_object_unref(pad);
  return sent;
}

std::vector<Answerer::Feedback> Answerer::FeedbackReceived() const {
  std::lock_guard lock(impl_->mu);
  return impl_->feedback;
}

// Matches RTCP packet type and format for any media source: a PLI is type 206 with format 1.
// Feedback recorded before the call counts too.
bool Answerer::WaitFeedback(unsigned type, unsigned fmt, std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mu);
  return impl_->changed.wait_for(lock, limit, [&] {
    for (const auto& f : impl_->feedback)
      if (f.type == type && f.fmt == fmt) return true;
    return false;
  });
}

std::vector<std::string> Answerer::DataChannels() const {
  std::lock_guard lock(impl_->mu);
  return impl_->data_channels;
}

bool Answerer::WaitDataChannels(size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mu);
  // Counts channels opened since the start, so one that opened before this call satisfies the
  // wait.
  return impl_->changed.wait_for(lock, limit, [&] { return impl_->data_channels.size() >= count; });
}

// Empty until Answer has read back its local description.
std::string Answerer::AnswerSDP() const {
  std::lock_guard lock(impl_->mu);
  return impl_->answer_sdp;
}

}  // namespace fakes::platform
