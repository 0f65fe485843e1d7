#define GST_USE_UNSTABLE_API
#include "pkg/webrtc/peer/client.h"

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/rtp/gstrtcpbuffer.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include <cctype>
#include <optional>
#include <random>
#include <set>
#include <thread>

#include "pkg/common/async/timer.h"
#include "pkg/common/log_limiter.h"
#include "pkg/webrtc/peer/sample_packetizer.h"
#include "pkg/webrtc/peer/send_sequence.h"
#include "pkg/webrtc/peer/transport.h"
#include "pkg/webrtc/websocket/ws_conn.h"

namespace webrtc::peer {
namespace {

std::string Lower(std::string_view s) {
  std::string out;
  for (char c : s) out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  return out;
}

// The MIME type of a received stream in lower case; GStreamer names H263+ "H263-1998".
std::string MimeOf(std::string_view kind, std::string_view encoding_name) {
  std::string name = Lower(encoding_name);
  if (name == "h263-1998") name = "h263+";
  return std::string(kind) + "/" + name;
}

std::string CapsText(const CodecInfo& c, std::string_view kind, const std::string& mid, uint32_t ssrc) {
  std::string caps = "application/x-rtp,media=" + std::string(kind) + ",encoding-name=" + c.encoding_name +
                     ",clock-rate=" + std::to_string(c.clock_rate) + ",payload=" + std::to_string(c.payload_type);
  if (c.channels > 0) caps += ",encoding-params=(string)" + std::to_string(c.channels);
  if (!c.fmtp.empty()) caps += "," + c.fmtp;
  if (kind == "video") caps += ",rtcp-fb-nack-pli=(boolean)true";
  if (!mid.empty()) caps += ",a-mid=(string)" + mid;
  if (ssrc) caps += ",ssrc=(uint)" + std::to_string(ssrc);
  return caps;
}

const CodecInfo* FindCodec(std::string_view kind, std::string_view mime) {
  for (const auto& c : DefaultCodecs(kind))
    if (Lower(c.mime) == Lower(mime)) return &c;
  return nullptr;
}

// webrtcbin's verdict on a description: none, or its error's text.
std::optional<std::string> DescriptionError(GstPromise* promise) {
  const GstStructure* reply = gst_promise_get_reply(promise);
  GError* error = nullptr;
  if (reply) gst_structure_get(reply, "error", G_TYPE_ERROR, &error, nullptr);
  if (!error) return std::nullopt;
  std::string why = error->message;
  g_error_free(error);
  return why;
}

// Sets a local or remote description and waits for webrtcbin's verdict (a blocking thread).
common::Result<void> ApplyDescription(GstElement* webrtc, const char* signal, GstWebRTCSessionDescription* description) {
  GstPromise* promise = gst_promise_new();
  g_signal_emit_by_name(webrtc, signal, description, promise);
  gst_promise_wait(promise);
  auto error = DescriptionError(promise);
  gst_promise_unref(promise);
  if (error) return common::Fail(*error);
  return {};
}

// The same for a task: the verdict comes from webrtcbin's thread through a queue, so the
// task's thread never waits for webrtcbin. Nothing by `deadline`: "checkingTimeoutErr".
boost::asio::awaitable<common::Result<void>> ApplyRemoteDescription(GstElement* webrtc,
                                                                   GstWebRTCSessionDescription* description,
                                                                   std::chrono::steady_clock::time_point deadline) {
  using Verdict = common::async::Chan<std::optional<std::string>>;
  Verdict verdict(1);
  GstPromise* promise = gst_promise_new_with_change_func(
      +[](GstPromise* p, gpointer data) { static_cast<Verdict*>(data)->TrySend(DescriptionError(p)); },
      new Verdict(verdict), +[](gpointer data) { delete static_cast<Verdict*>(data); });
  g_signal_emit_by_name(webrtc, "set-remote-description", description, promise);
  gst_promise_unref(promise);
  auto got = co_await verdict.Receive(deadline);
  if (!got) co_return common::Fail("checkingTimeoutErr");
  if (*got) co_return common::Fail(**got);
  co_return common::Result<void>{};
}

}  // namespace

void KeepReceivedSequenceNumbers(GstElement* webrtcbin) {
  g_signal_connect(webrtcbin, "deep-element-added", G_CALLBACK(+[](GstBin*, GstBin*, GstElement* element, gpointer) {
                     GstElementFactory* factory = gst_element_get_factory(element);
                     if (factory && std::string_view(GST_OBJECT_NAME(factory)) == "rtpulpfecdec")
                       g_object_set(element, "passthrough", TRUE, nullptr);
                   }),
                   nullptr);
}

const std::vector<CodecInfo>& DefaultCodecs(std::string_view kind) {
  static const std::vector<CodecInfo> audio = {
      {"audio/opus", "OPUS", 48000, 2, 111, ""},
      {"audio/G722", "G722", 8000, 0, 9, ""},
      {"audio/PCMU", "PCMU", 8000, 0, 0, ""},
      {"audio/PCMA", "PCMA", 8000, 0, 8, ""},
  };
  static const std::vector<CodecInfo> video = {
      {"video/VP8", "VP8", 90000, 0, 96, ""},
      {"video/VP9", "VP9", 90000, 0, 98, ""},
      {"video/H264", "H264", 90000, 0, 102,
       "packetization-mode=(string)1,profile-level-id=(string)42e01f,level-asymmetry-allowed=(string)1"},
      {"video/h263+", "H263-1998", 90000, 0, 100, ""},
  };
  return kind == "audio" ? audio : video;
}

struct Client::Track {
  model::TrackType type;
  std::string mid;  // empty: no transceiver of its own
  std::string kind;
  std::string mime;
  bool rtp = true;  // pass-through RTP, else samples
  std::chrono::nanoseconds packet_duration{};
  int clock_rate = 0;
  int default_payload_type = 0;
  // The sender's part, on the tracks with a transceiver.
  uint32_t ssrc = 0;
  std::atomic<int> payload_type{-1};
  GstElement* src = nullptr;  // appsrc, owned by the pipeline
  std::mutex write_mu;        // one packet at a time through `sequence` and into `src`
  SendSequence sequence;
  common::LogLimiter sequence_log;  // the packets it drops or renumbers
  std::atomic<Track*> carried{nullptr};  // the track the sender sends now
  // The sender this track is on, or none; changed under that sender's write lock.
  std::atomic<Track*> sender{nullptr};
  // A sample track's numbering, under its sender's write lock.
  uint16_t next_sequence = 0;
  uint32_t first_timestamp = 0;
  std::chrono::nanoseconds sent{};  // the durations of the samples sent
  // The RTP timestamp of the next sample: of the whole time sent, so that durations that are
  // no whole number of clock ticks do not drift.
  uint32_t NextTimestamp() const {
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(sent);
    const auto rest = (sent - s).count();
    return first_timestamp + static_cast<uint32_t>(s.count() * clock_rate + rest * clock_rate / 1'000'000'000);
  }
  bool talkspurt = true;  // the next sample starts a stream on its sender: the RTP marker
};

// What a received stream's appsink holds, read on its streaming thread only. Each packet, the
// conference audio's or the presentation's, is copied into `buffer` for its receiver.
struct Client::Received {
  Client* self;
  bool audio;
  std::string mime;
  std::vector<uint8_t> buffer;
};

// The buffer a received stream starts with: an Ethernet MTU, room for any packet of ours.
constexpr std::size_t kReceivedPacketSize = 1500;

// The pipeline's bus hands its errors here, on the thread that posts them: it holds what it
// needs of the client (the logger, its signals, the tracks' sources), so that nothing on a
// GStreamer thread depends on the client's life or waits for it. Each error is logged once.
// An error of a track's source means that its stream stopped for good (a refused buffer
// downstream pauses the source's task): the reason, with the error that came before it as
// the cause, goes to the owner once.
struct ErrorWatch {
  logger::Logger log;
  common::async::Signal stopped;
  common::async::Chan<std::string> failures;

  std::mutex mu;  // a leaf: nothing is called with it held
  std::map<const void*, model::TrackType> sources;
  std::set<std::string> logged;
  std::string last_error;

  void AddSource(const void* source, const model::TrackType& track) {
    std::lock_guard lock(mu);
    sources[source] = track;
  }

  void OnError(const void* source, const std::string& text) {
    if (stopped.IsClosed()) return;  // the stop's own
    static constexpr std::size_t kLoggedErrors = 32;
    std::optional<model::TrackType> track;
    std::string cause;
    bool first = false;
    {
      std::lock_guard lock(mu);
      if (auto it = sources.find(source); it != sources.end()) track = it->second;
      first = logged.size() < kLoggedErrors && logged.insert(text).second;
      cause = std::exchange(last_error, text);
    }
    if (first) log.Errorf("peer pipeline error: %s", text);
    if (!track) return;
    std::string reason = "the " + *track + " track stopped: " + text;
    if (!cause.empty()) reason += ", after " + cause;
    if (failures.TrySend(reason)) log.Errorf("%s; the call ends", reason);
  }
};

struct Client::Gst {
  GstElement* pipeline = nullptr;
  GstElement* webrtc = nullptr;
  std::vector<gulong> handlers;
  std::shared_ptr<ErrorWatch> errors;
  ~Gst() {
    if (pipeline) gst_object_unref(pipeline);
  }
};

Client::Client(logger::Logger log, std::shared_ptr<std::atomic<bool>> connected)
    : log_(std::move(log)), connected_(std::move(connected)), gst_(std::make_unique<Gst>()) {}

Client::~Client() {
  Stop();
}

common::Result<Client::Built> Client::NewClient(const std::string& video_codec, const std::string& content_codec,
                                                const std::string& audio_codec, const std::string& tracks_type,
                                                int ice_transport_policy,
                                                const std::vector<model::TurnServer>& ice_servers, logger::Logger log,
                                                std::shared_ptr<std::atomic<bool>> connected, const Options& options) {
  if (!gst_is_initialized()) gst_init(nullptr, nullptr);
  auto client = std::shared_ptr<Client>(new Client(std::move(log), std::move(connected)));
  auto offer = client->Build(video_codec, content_codec, audio_codec, tracks_type, ice_transport_policy, ice_servers,
                             options);
  if (!offer) {
    client->Stop();
    return std::unexpected(offer.error());
  }
  return Built{client, *offer};
}

common::Result<std::string> Client::Build(const std::string& video_codec, const std::string& content_codec,
                                          const std::string& audio_codec, const std::string& tracks_type,
                                          int ice_transport_policy, const std::vector<model::TurnServer>& ice_servers,
                                          const Options& options) {
  MakeTracks(video_codec, content_codec, audio_codec, tracks_type);
  if (auto started = StartPeer(ice_transport_policy, ice_servers, options); !started) {
    return std::unexpected(started.error());
  }
  AddDataChannels();
  if (auto added = AddTransceivers(audio_codec); !added) return std::unexpected(added.error());
  ConnectSignals();
  return MakeOffer();
}

// The local tracks: the four that have a transceiver, each on its own sender, and the voice
// message's, always of samples, on none.
void Client::MakeTracks(const std::string& video_codec, const std::string& content_codec,
                        const std::string& audio_codec, const std::string& tracks_type) {
  using std::chrono::milliseconds;
  struct Want {
    model::TrackType type;
    std::string mid;
    std::string kind;
    std::string mime;
    milliseconds packet_duration;
  };
  const std::vector<Want> wanted = {
      {model::kAudioMain, "1", "audio", audio_codec, milliseconds(20)},
      {model::kAudioContent, "2", "audio", audio_codec, milliseconds(20)},
      {model::kVideoMain, "3", "video", video_codec, milliseconds(1000)},
      {model::kVideoContent, "4", "video", content_codec, milliseconds(1000)},
      {model::kAudioVoiceMessage, "", "audio", audio_codec, milliseconds(20)},
  };
  std::random_device random;
  for (const auto& w : wanted) {
    auto t = std::make_unique<Track>();
    t->type = w.type;
    t->mid = w.mid;
    t->kind = w.kind;
    t->mime = w.mime;
    t->rtp = !w.mid.empty() && tracks_type != "sample";
    t->packet_duration = w.packet_duration;
    if (const CodecInfo* codec = FindCodec(w.kind, w.mime)) {
      t->clock_rate = codec->clock_rate;
      t->default_payload_type = codec->payload_type;
    }
    t->ssrc = random() | 1u;
    t->next_sequence = static_cast<uint16_t>(random());
    t->first_timestamp = random();
    if (!w.mid.empty()) {
      t->carried = t.get();
      t->sender = t.get();
    }
    tracks_.emplace(w.type, std::move(t));
  }
}

// The peer connection: webrtcbin in a pipeline of its own, with its ICE servers and local
// addresses, playing before any transceiver is added.
common::Result<void> Client::StartPeer(int ice_transport_policy, const std::vector<model::TurnServer>& ice_servers,
                                       const Options& options) {
  gst_->pipeline = gst_pipeline_new("webrtc-peer");
  gst_->webrtc = gst_element_factory_make("webrtcbin", nullptr);
  if (!gst_->pipeline || !gst_->webrtc) {
    log_.Error("webrtcbin is not available");
    return common::Fail("webrtcbin is not available");
  }
  gst_bin_add(GST_BIN(gst_->pipeline), gst_->webrtc);
  WatchErrors();
  KeepReceivedSequenceNumbers(gst_->webrtc);
  g_object_set(gst_->webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_COMPAT, "latency",
               static_cast<guint>(options.latency.count()), "ice-transport-policy",
               ice_transport_policy == 1 ? GST_WEBRTC_ICE_TRANSPORT_POLICY_RELAY : GST_WEBRTC_ICE_TRANSPORT_POLICY_ALL,
               nullptr);
  AddIceServers(ice_servers);
  // On a host with nothing but loopback (a container's network namespace with the platform's
  // media beside us) every call would otherwise time out checking.
  AddLocalAddresses(IceLocalAddresses(options.local_addresses, log_));
  if (gst_element_set_state(gst_->pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    log_.Error("the peer pipeline does not start");
    return common::Fail("the peer pipeline does not start");
  }
  return {};
}

// The first STUN URL as the STUN server, every TURN URL with its credentials.
void Client::AddIceServers(const std::vector<model::TurnServer>& ice_servers) {
  for (const auto& server : ice_servers) {
    for (const auto& url : server.Urls) {
      if (url.starts_with("stun:")) {
        std::string stun = "stun://" + url.substr(5);
        g_object_set(gst_->webrtc, "stun-server", stun.c_str(), nullptr);
      } else if (url.starts_with("turn:") || url.starts_with("turns:")) {
        auto colon = url.find(':');
        std::string turn = url.substr(0, colon) + "://" + websocket::PercentEncode(server.User) + ":" +
                           websocket::PercentEncode(server.Credential) + "@" + url.substr(colon + 1);
        gboolean ok = FALSE;
        g_signal_emit_by_name(gst_->webrtc, "add-turn-server", turn.c_str(), &ok);
        if (!ok) log_.Warnf("TURN server %s refused", url);
      }
    }
  }
}

void Client::AddLocalAddresses(const std::vector<std::string>& addresses) {
  if (addresses.empty()) return;
  GstWebRTCICE* ice = nullptr;
  g_object_get(gst_->webrtc, "ice-agent", &ice, nullptr);
  for (const auto& address : addresses) {
    gboolean ok = FALSE;
    g_signal_emit_by_name(ice, "add-local-ip-address", address.c_str(), &ok);
  }
  if (ice) gst_object_unref(ice);
}

// The data channels only make the offer carry a data-channel section; their failures are
// ignored.
void Client::AddDataChannels() {
  for (const char* label : {"vad", "stats", "speed"}) {
    GstWebRTCDataChannel* channel = nullptr;
    g_signal_emit_by_name(gst_->webrtc, "create-data-channel", label, nullptr, &channel);
    if (channel) g_object_unref(channel);
  }
}

// The transceivers in the order of the offer's list, each with its mid: a receive-only one
// where no local track is, else one sending that track. Audio offers only the call's codec
// when the stack knows it; a sending video track only its own codec, the one its packets
// carry; a receiving video section the default video codecs. Left to webrtcbin, a sending
// section offers the defaults whenever the offer is made before its source's caps have
// reached it, and an answer that picks another codec than the track's leaves it silent.
common::Result<void> Client::AddTransceivers(const std::string& audio_codec) {
  const CodecInfo* audio_only = FindCodec("audio", audio_codec);
  for (const auto& record : transceivers_) {
    const std::string& mid = record.TransceiverID;
    const bool audio = record.Ctype == "Audio" || record.Ctype == "AudioScreenSharing";
    const std::string kind = audio ? "audio" : "video";
    auto track = tracks_.find(record.TrackType);
    const uint32_t ssrc = track != tracks_.end() ? track->second->ssrc : 0;
    const CodecInfo* only = audio ? audio_only : track != tracks_.end() ? FindCodec(kind, track->second->mime) : nullptr;
    GstCaps* prefs = CodecPreferences(kind, mid, ssrc, only);
    auto trans = track == tracks_.end() ? AddReceivingTransceiver(prefs, mid)
                                        : AddSendingTransceiver(*track->second, record.TrackType, kind);
    if (!trans) {
      gst_caps_unref(prefs);
      return std::unexpected(trans.error());
    }
    g_object_set(*trans, "codec-preferences", prefs, nullptr);
    gst_caps_unref(prefs);
    gst_object_unref(*trans);
  }
  return {};
}

// The codecs a transceiver offers: `only` when given, else the kind's defaults. The mid and
// the SSRC go on the first codec only: webrtcbin writes them once per codec.
GstCaps* Client::CodecPreferences(const std::string& kind, const std::string& mid, uint32_t ssrc,
                                  const CodecInfo* only) {
  GstCaps* prefs = gst_caps_new_empty();
  const auto add = [&](const CodecInfo& c) {
    const bool first = gst_caps_is_empty(prefs);
    gst_caps_append(prefs, gst_caps_from_string(CapsText(c, kind, first ? mid : "", first ? ssrc : 0).c_str()));
  };
  if (only) {
    add(*only);
  } else {
    for (const auto& c : DefaultCodecs(kind)) add(c);
  }
  return prefs;
}

common::Result<GstWebRTCRTPTransceiver*> Client::AddReceivingTransceiver(GstCaps* prefs, const std::string& mid) {
  GstWebRTCRTPTransceiver* trans = nullptr;
  g_signal_emit_by_name(gst_->webrtc, "add-transceiver", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY, prefs, &trans);
  if (!trans) return common::Fail("failed to add the transceiver of mid " + mid);
  return trans;
}

// A send-only transceiver fed by the track's appsrc, which the relay pushes packets into.
common::Result<GstWebRTCRTPTransceiver*> Client::AddSendingTransceiver(Track& t, const model::TrackType& track_type,
                                                                       const std::string& kind) {
  const CodecInfo* codec = FindCodec(kind, t.mime);
  if (!codec) return common::Fail("unknown codec " + t.mime + " of track " + track_type);
  GstCaps* src_caps = gst_caps_from_string(CapsText(*codec, kind, t.mid, t.ssrc).c_str());
  t.src = gst_element_factory_make("appsrc", nullptr);
  gst_->errors->AddSource(t.src, track_type);
  g_object_set(t.src, "is-live", TRUE, "format", GST_FORMAT_TIME, "do-timestamp", TRUE, "caps", src_caps, "max-bytes",
               static_cast<guint64>(1 << 20), "leaky-type", 2 /* downstream: drop the oldest */, nullptr);
  gst_bin_add(GST_BIN(gst_->pipeline), t.src);
  GstPadTemplate* templ = gst_element_get_pad_template(gst_->webrtc, "sink_%u");
  GstPad* sink = gst_element_request_pad(gst_->webrtc, templ, nullptr, src_caps);
  gst_caps_unref(src_caps);
  if (!sink) return common::Fail("failed to add the transceiver of mid " + t.mid);
  GstWebRTCRTPTransceiver* trans = nullptr;
  g_object_get(sink, "transceiver", &trans, nullptr);
  GstPad* src_pad = gst_element_get_static_pad(t.src, "src");
  const GstPadLinkReturn linked = gst_pad_link(src_pad, sink);
  gst_object_unref(src_pad);
  gst_object_unref(sink);
  if (linked != GST_PAD_LINK_OK || !trans) {
    if (trans) gst_object_unref(trans);
    return common::Fail("failed to add the transceiver of mid " + t.mid);
  }
  g_object_set(trans, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, nullptr);
  WatchPictureLoss(t);
  gst_element_sync_state_with_parent(t.src);
  return trans;
}

// A picture loss indication for the track's sender comes up the stream as a key-unit
// request: it goes to the PLI queue as RTCP PSFB FMT 1 (RFC 4585 section 6.3.1).
void Client::WatchPictureLoss(const Track& t) {
  struct PLIContext {
    Client* self;
    const Track* sender;
    uint32_t ssrc;
  };
  GstPad* probe_pad = gst_element_get_static_pad(t.src, "src");
  gst_pad_add_probe(
      probe_pad, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM,
      +[](GstPad*, GstPadProbeInfo* info, gpointer data) -> GstPadProbeReturn {
        GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
        if (event && GST_EVENT_TYPE(event) == GST_EVENT_CUSTOM_UPSTREAM &&
            gst_event_has_name(event, "GstForceKeyUnit")) {
          auto* ctx = static_cast<PLIContext*>(data);
          Packet raw = {0x81, 206, 0, 2, 0, 0, 0, 0, static_cast<uint8_t>(ctx->ssrc >> 24),
                        static_cast<uint8_t>(ctx->ssrc >> 16), static_cast<uint8_t>(ctx->ssrc >> 8),
                        static_cast<uint8_t>(ctx->ssrc)};
          try {
            // Named after the track the sender carries now (a replacement changes it).
            ctx->self->OnPLI(ctx->sender->carried.load()->type, std::move(raw));
          } catch (const std::exception& e) {
            ctx->self->log_.Errorf("run time panic: %s", e.what());
          }
        }
        return GST_PAD_PROBE_OK;
      },
      new PLIContext{this, &t, t.ssrc}, +[](gpointer data) { delete static_cast<PLIContext*>(data); });
  gst_object_unref(probe_pad);
}

// The handlers of received streams and of ICE state changes.
void Client::ConnectSignals() {
  gst_->handlers.push_back(g_signal_connect_data(
      gst_->webrtc, "pad-added",
      G_CALLBACK(+[](GstElement*, GstPad* pad, gpointer self) { static_cast<Client*>(self)->OnPadAdded(pad); }), this,
      nullptr, GConnectFlags(0)));
  gst_->handlers.push_back(g_signal_connect_data(
      gst_->webrtc, "notify::ice-connection-state",
      G_CALLBACK(+[](GstElement* webrtc, GParamSpec*, gpointer self) {
        GstWebRTCICEConnectionState state;
        g_object_get(webrtc, "ice-connection-state", &state, nullptr);
        static_cast<Client*>(self)->OnIceState(static_cast<int>(state));
      }),
      this, nullptr, GConnectFlags(0)));
}

// The offer, as created, set as the local description; its compressed form is the result.
common::Result<std::string> Client::MakeOffer() {
  GstPromise* promise = gst_promise_new();
  g_signal_emit_by_name(gst_->webrtc, "create-offer", nullptr, promise);
  gst_promise_wait(promise);
  GstWebRTCSessionDescription* offer = nullptr;
  if (const GstStructure* reply = gst_promise_get_reply(promise))
    gst_structure_get(reply, "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &offer, nullptr);
  gst_promise_unref(promise);
  if (!offer) {
    log_.Error("CreateOffer error");
    return common::Fail("failed to create the offer");
  }
  auto applied = ApplyDescription(gst_->webrtc, "set-local-description", offer);
  gchar* text = gst_sdp_message_as_text(offer->sdp);
  std::string sdp = text;
  g_free(text);
  gst_webrtc_session_description_free(offer);
  if (!applied) {
    log_.Errorf("SetLocalDescription error %v", applied.error());
    return std::unexpected(applied.error().Wrap("failed to set the offer"));
  }
  {
    std::lock_guard lock(mu_);
    local_sdp_ = sdp;
  }
  log_.Info("NewClient init ok");
  auto compressed = model::CompressSessionDescription({"offer", sdp});
  if (!compressed) log_.Errorf("offer compression error %v", compressed.error());
  return compressed;
}

boost::asio::awaitable<common::Result<void>> Client::SetRemoteSDP(std::string compressed,
                                                                 std::chrono::steady_clock::duration timeout) {
  auto answer = model::DecompressSessionDescription(compressed);
  if (!answer) co_return std::unexpected(answer.error());
  if (!gst_->webrtc) co_return common::Fail("PeerConnection is nil");
  GstSDPMessage* sdp = nullptr;
  gst_sdp_message_new(&sdp);
  if (gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(answer->SDP.data()),
                                   static_cast<guint>(answer->SDP.size()), sdp) != GST_SDP_OK ||
      gst_sdp_message_medias_len(sdp) == 0) {
    gst_sdp_message_free(sdp);
    co_return common::Fail("SetRemoteDescription: the answer is not a session description");
  }
  // The payload type the answer gives each send track's codec.
  for (guint i = 0; i < gst_sdp_message_medias_len(sdp); ++i) {
    const GstSDPMedia* media = gst_sdp_message_get_media(sdp, i);
    const char* mid = gst_sdp_media_get_attribute_val(media, "mid");
    if (!mid) continue;
    for (auto& [type, track] : tracks_) {
      if (track->mid != mid) continue;
      auto codec = FindCodec(track->kind, track->mime);
      for (guint f = 0; f < gst_sdp_media_formats_len(media) && codec; ++f) {
        int pt = std::atoi(gst_sdp_media_get_format(media, f));
        GstCaps* caps = gst_sdp_media_get_caps_from_media(media, pt);
        if (!caps) continue;
        const char* name = gst_structure_get_string(gst_caps_get_structure(caps, 0), "encoding-name");
        if (name && Lower(name) == Lower(codec->encoding_name)) {
          track->payload_type = pt;
          std::lock_guard lock(mu_);
          negotiated_pt_[track->mid] = pt;
        }
        gst_caps_unref(caps);
        if (track->payload_type >= 0) break;
      }
    }
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  GstWebRTCSessionDescription* description = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_ANSWER, sdp);
  auto applied = co_await ApplyRemoteDescription(gst_->webrtc, description, deadline);
  gst_webrtc_session_description_free(description);
  if (!applied && applied.error().Text() == "checkingTimeoutErr") co_return applied;
  if (!applied) co_return std::unexpected(applied.error().Wrap("SetRemoteDescription"));
  // Wait for ICE: connected, or the peer stopped, or the deadline first. The wait completes
  // on this task's executor: a handler without one would start asio's system thread pool,
  // whose threads outlive every peer.
  common::async::Signal settled = settled_;
  (void)co_await common::async::SleepFor(deadline - std::chrono::steady_clock::now(), settled);
  if (ice_connected_.IsClosed()) co_return common::Result<void>{};
  co_return common::Fail("checkingTimeoutErr");
}

void Client::OnIceState(int state) {
  static constexpr const char* kNames[] = {"new", "checking", "connected", "completed", "failed", "disconnected", "closed"};
  log_.Info("OnICEConnectionStateChange: ", state >= 0 && state < 7 ? kNames[state] : "unknown");
  switch (static_cast<GstWebRTCICEConnectionState>(state)) {
    case GST_WEBRTC_ICE_CONNECTION_STATE_CONNECTED:
    case GST_WEBRTC_ICE_CONNECTION_STATE_COMPLETED:
      // webrtcbin may report "completed" without a "connected" before it; only the first
      // of the two counts.
      if (ice_connected_.IsClosed()) break;
      if (connected_) connected_->store(true);
      ice_connected_.Close();
      settled_.Close();
      break;
    case GST_WEBRTC_ICE_CONNECTION_STATE_DISCONNECTED:
    case GST_WEBRTC_ICE_CONNECTION_STATE_FAILED:
    case GST_WEBRTC_ICE_CONNECTION_STATE_CLOSED:
      StopInBackground();
      break;
    default:
      break;
  }
}

// This runs on a webrtcbin thread, which the pipeline's stop would wait for.
void Client::StopInBackground() {
  stopped_.Close();  // writers and queues see the stop at once
  settled_.Close();
  std::weak_ptr<Client> weak = weak_from_this();
  std::thread([weak] {
    if (auto self = weak.lock()) self->Stop();
  }).detach();
}

// Every message of the pipeline ends at its bus, where nothing else reads: the errors go to
// the error watch, the rest are dropped.
void Client::WatchErrors() {
  auto watch = std::make_shared<ErrorWatch>();
  watch->log = log_;
  watch->stopped = stopped_;
  watch->failures = failures_;
  gst_->errors = watch;
  GstBus* bus = gst_element_get_bus(gst_->pipeline);
  gst_bus_set_sync_handler(
      bus,
      +[](GstBus*, GstMessage* message, gpointer data) -> GstBusSyncReply {
        // A dropped message is the handler's to free: one kept holds its source element.
        if (GST_MESSAGE_TYPE(message) != GST_MESSAGE_ERROR) {
          gst_message_unref(message);
          return GST_BUS_DROP;
        }
        GError* error = nullptr;
        gchar* debug = nullptr;
        gst_message_parse_error(message, &error, &debug);
        GstObject* source = GST_MESSAGE_SRC(message);
        const std::string from = source ? GST_OBJECT_NAME(source) : "";
        std::string text = (from.empty() ? std::string("the pipeline") : from) + ": " + (error ? error->message : "");
        if (debug && *debug) text += " (" + std::string(debug) + ")";
        g_clear_error(&error);
        g_free(debug);
        auto& watch = **static_cast<std::shared_ptr<ErrorWatch>*>(data);
        // Nothing may escape into the posting thread.
        try {
          watch.OnError(source, text);
        } catch (const std::exception& e) {
          watch.log.Errorf("run time panic: %s", e.what());
        }
        gst_message_unref(message);
        return GST_BUS_DROP;
      },
      new std::shared_ptr<ErrorWatch>(watch), +[](gpointer data) { delete static_cast<std::shared_ptr<ErrorWatch>*>(data); });
  gst_object_unref(bus);
}

void Client::OnPadAdded(void* p) {
  GstPad* pad = static_cast<GstPad*>(p);
  if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
  GstCaps* caps = gst_pad_get_current_caps(pad);
  if (!caps) caps = gst_pad_query_caps(pad, nullptr);
  const GstStructure* s = gst_caps_get_structure(caps, 0);
  std::string kind = gst_structure_get_string(s, "media") ? gst_structure_get_string(s, "media") : "";
  const char* name = gst_structure_get_string(s, "encoding-name");
  std::string mime = MimeOf(kind, name ? name : "");
  gst_caps_unref(caps);
  GstElement* sink = gst_element_factory_make("appsink", nullptr);
  g_object_set(sink, "sync", FALSE, "async", FALSE, "emit-signals", FALSE, "max-buffers", 1000u, "drop", TRUE, nullptr);
  GstAppSinkCallbacks callbacks{};
  callbacks.new_sample = +[](GstAppSink* appsink, gpointer data) -> GstFlowReturn {
    auto* stream = static_cast<Received*>(data);
    GstSample* sample = gst_app_sink_pull_sample(appsink);
    if (!sample) return GST_FLOW_EOS;
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    GstMapInfo map;
    if (buffer && gst_buffer_map(buffer, &map, GST_MAP_READ)) {
      // Nothing may escape into GStreamer's streaming thread: a failure ends this packet only.
      try {
        stream->self->OnReceived(*stream, {map.data, map.size});
      } catch (const std::exception& e) {
        stream->self->log_.Errorf("run time panic: %s", e.what());
      }
      gst_buffer_unmap(buffer, &map);
    }
    gst_sample_unref(sample);
    return GST_FLOW_OK;
  };
  auto* stream = new Received{this, kind == "audio", mime, {}};
  stream->buffer.reserve(kReceivedPacketSize);
  gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, stream,
                             +[](gpointer data) { delete static_cast<Received*>(data); });
  gst_bin_add(GST_BIN(gst_->pipeline), sink);
  gst_element_sync_state_with_parent(sink);
  GstPad* sink_pad = gst_element_get_static_pad(sink, "sink");
  gst_pad_link(pad, sink_pad);
  gst_object_unref(sink_pad);
}

void Client::SetAudioReceiver(std::shared_ptr<PacketReceiver> receiver) {
  if (stopped_.IsClosed()) return;
  audio_receiver_.store(std::move(receiver), std::memory_order_release);
}

void Client::SetVideoContentReceiver(std::shared_ptr<PacketReceiver> receiver) {
  if (stopped_.IsClosed()) return;
  video_content_receiver_.store(std::move(receiver), std::memory_order_release);
}

void Client::OnReceived(Received& stream, std::span<const uint8_t> packet) {
  if (stopped_.IsClosed()) return;
  if (!stream.audio && !video_content_known_.load(std::memory_order_acquire)) {
    // The first packet of a presentation names its MIME type and SSRC.
    const uint32_t ssrc = packet.size() >= 12 ? (uint32_t(packet[8]) << 24 | uint32_t(packet[9]) << 16 |
                                                 uint32_t(packet[10]) << 8 | packet[11])
                                              : 0;
    std::lock_guard lock(mu_);
    if (video_content_mime_type_.empty()) {
      video_content_mime_type_ = stream.mime;
      video_content_ssrc_ = ssrc;
    }
    video_content_known_.store(true, std::memory_order_release);
  }
  auto& slot = stream.audio ? audio_receiver_ : video_content_receiver_;
  if (auto receiver = slot.load(std::memory_order_acquire)) {
    // Within the buffer's capacity the copy takes no memory: a packet this stream has
    // taken before is never larger than what it keeps.
    stream.buffer.assign(packet.begin(), packet.end());
    receiver->OnPacket(stream.buffer);
  }
}

void Client::OnPLI(const std::string& track, Packet raw) {
  PLIReq request{track, std::move(raw)};
  while (!pli_chan_.TrySend(request)) {
    if (!pli_chan_.TryReceive()) break;  // full: the oldest goes
  }
}

common::Result<Client::Track*> Client::WritableTrack(const model::TrackType& type, bool rtp) {
  auto it = tracks_.find(type);
  if (it == tracks_.end()) return common::Fail("trackNotFound");
  Track& t = *it->second;
  if (t.rtp != rtp) return common::Fail("trackTypeIncorrect");
  if (stopped_.IsClosed()) return common::Fail("peer stopped");
  return &t;
}

common::Result<void> Client::WriteBytes(std::span<const uint8_t> packet, const model::TrackType& type) {
  auto t = WritableTrack(type, true);
  if (!t) return std::unexpected(t.error());
  if (packet.size() < 12 || (packet[0] >> 6) != 2) return common::Fail("not an RTP packet");
  Track* sender = (*t)->sender.load();
  if (!sender) return {};
  std::lock_guard lock(sender->write_mu);
  return SendLocked(*sender, **t, packet);
}

common::Result<void> Client::WriteRTP(const sipua::media::rtp::Packet& packet, const model::TrackType& type) {
  auto bytes = sipua::media::rtp::Marshal(packet);
  if (!bytes) return std::unexpected(bytes.error());
  return WriteBytes(*bytes, type);
}

common::Result<void> Client::WriteSample(std::span<const uint8_t> sample, const model::TrackType& type,
                                         std::chrono::nanoseconds duration, uint32_t /*packet_timestamp*/) {
  auto found = WritableTrack(type, false);
  if (!found) return std::unexpected(found.error());
  Track& t = **found;
  Track* sender = t.sender.load();
  if (!sender) return {};
  auto payloads = PacketizeSample(t.mime, sample);
  if (!payloads) return std::unexpected(payloads.error());
  if (duration.count() == 0) duration = t.packet_duration;
  std::lock_guard lock(sender->write_mu);
  const int negotiated = sender->payload_type.load();
  sipua::media::rtp::Packet packet;
  packet.PayloadType = static_cast<uint8_t>(negotiated >= 0 ? negotiated : t.default_payload_type);
  packet.Timestamp = t.NextTimestamp();
  packet.SSRC = sender->ssrc;
  for (size_t i = 0; i < payloads->size(); ++i) {
    const bool last = i + 1 == payloads->size();
    // Video marks a frame's last packet, audio the first of a talkspurt (RFC 3551 section 4.1).
    packet.Marker = t.kind == "video" ? last : std::exchange(t.talkspurt, false);
    packet.SequenceNumber = t.next_sequence++;
    packet.Payload = (*payloads)[i];
    auto bytes = sipua::media::rtp::Marshal(packet);
    if (!bytes) return std::unexpected(bytes.error());
    if (auto sent = SendLocked(*sender, t, *bytes); !sent) return sent;
  }
  t.sent += duration;
  return {};
}

// Only a track of mid "1"'s own kind that no other sender carries can go there: audioMain
// itself, or the voice message's.
common::Result<void> Client::ReplaceAudioTrack(const model::TrackType& type) {
  auto fail = [this](const std::string& why) -> common::Result<void> {
    log_.Errorf("ReplaceAudioTrack error %s", why);
    return common::Fail(why);
  };
  Track* sender = nullptr;
  for (const auto& record : transceivers_) {
    if (record.TrackType != model::kAudioMain) continue;
    for (const auto& [name, t] : tracks_)
      if (t->src && t->mid == record.TransceiverID) sender = t.get();
  }
  auto it = tracks_.find(type);
  if (!sender || it == tracks_.end()) return fail("trackNotFound");
  Track& next = *it->second;
  if (next.kind != sender->kind || (next.src && &next != sender))
    return fail("track " + type + " cannot replace the track of mid " + sender->mid);
  std::lock_guard lock(sender->write_mu);
  Track* previous = sender->carried.exchange(&next);
  if (previous == &next) return {};
  previous->sender = nullptr;
  next.sender = sender;
  next.talkspurt = true;
  // The new track's numbers go on from the last one sent: SRTP refuses a step back.
  sender->sequence.Restart();
  return {};
}

// `track`'s packet, stamped with the sender's negotiated payload type and SSRC, through the
// sender's sequence; dropped when another track took the sender meanwhile.
common::Result<void> Client::SendLocked(Track& t, const Track& track, std::span<const uint8_t> packet) {
  if (t.carried.load() != &track) return {};
  const int pt = t.payload_type.load();
  const auto seq = static_cast<uint16_t>(packet[2] << 8 | packet[3]);
  const SendSequence::Out out = t.sequence.Next(seq);
  switch (out.verdict) {
    case SendSequence::Verdict::kRepeated:
      LogSequence(t, "repeated", "dropped an RTP packet of track %s: sequence number %d was sent already", seq);
      return {};
    case SendSequence::Verdict::kLate:
      LogSequence(t, "late", "dropped an RTP packet of track %s: sequence number %d is too late to send", seq);
      return {};
    case SendSequence::Verdict::kRebased:
      LogSequence(t, "rebased", "track %s: the stream restarted at sequence number %d; its numbering goes on", seq);
      break;
    case SendSequence::Verdict::kSend:
      break;
  }
  GstBuffer* buffer = gst_buffer_new_allocate(nullptr, packet.size(), nullptr);
  GstMapInfo map;
  gst_buffer_map(buffer, &map, GST_MAP_WRITE);
  std::copy(packet.begin(), packet.end(), map.data);
  if (pt >= 0) map.data[1] = static_cast<uint8_t>((map.data[1] & 0x80) | pt);
  map.data[2] = static_cast<uint8_t>(out.seq >> 8);
  map.data[3] = static_cast<uint8_t>(out.seq);
  map.data[8] = static_cast<uint8_t>(t.ssrc >> 24);
  map.data[9] = static_cast<uint8_t>(t.ssrc >> 16);
  map.data[10] = static_cast<uint8_t>(t.ssrc >> 8);
  map.data[11] = static_cast<uint8_t>(t.ssrc);
  gst_buffer_unmap(buffer, &map);
  GstFlowReturn flow = gst_app_src_push_buffer(GST_APP_SRC(t.src), buffer);
  if (flow != GST_FLOW_OK) return common::Fail(std::string("write: ") + gst_flow_get_name(flow));
  return {};
}

// At most one line a second per track and reason, with the count held back.
void Client::LogSequence(Track& t, std::string_view reason, const char* format, uint16_t seq) {
  uint64_t suppressed = 0;
  if (!t.sequence_log.Allow(reason, suppressed)) return;
  const std::string line = logger::Sprintf(format, t.type, seq);
  if (suppressed > 0) {
    log_.Warnw(line, "suppressed", suppressed);
  } else {
    log_.Warn(line);
  }
}

common::Result<void> Client::WritePLIContent() {
  // The presentation's receive side asks upstream for a key unit; the RTP session sends it
  // to the sender as a picture loss indication (RTCP PSFB FMT 1).
  uint32_t ssrc;
  {
    std::lock_guard lock(mu_);
    ssrc = video_content_ssrc_;
  }
  if (stopped_.IsClosed() || !gst_->webrtc) return common::Fail("peer stopped");
  // Without all-headers the session asks with a PLI, not a FIR (RFC 5104 section 4.3.1).
  GstEvent* event = gst_event_new_custom(
      GST_EVENT_CUSTOM_UPSTREAM,
      gst_structure_new("GstForceKeyUnit", "all-headers", G_TYPE_BOOLEAN, FALSE, "ssrc", G_TYPE_UINT, ssrc, nullptr));
  gboolean sent = FALSE;
  GstIterator* pads = gst_element_iterate_src_pads(gst_->webrtc);
  GValue item = G_VALUE_INIT;
  while (gst_iterator_next(pads, &item) == GST_ITERATOR_OK) {
    GstPad* pad = GST_PAD(g_value_get_object(&item));
    GstCaps* caps = gst_pad_get_current_caps(pad);
    if (caps) {
      const char* media = gst_structure_get_string(gst_caps_get_structure(caps, 0), "media");
      // Sent into webrtcbin's own source pad, from where an upstream event travels to
      // the RTP session (pushing it would hand it downstream to our sink).
      if (media && std::string_view(media) == "video") sent = gst_pad_send_event(pad, gst_event_ref(event)) || sent;
      gst_caps_unref(caps);
    }
    g_value_reset(&item);
  }
  g_value_unset(&item);
  gst_iterator_free(pads);
  gst_event_unref(event);
  if (!sent) {
    log_.Error("WritePLIContent error: no presentation stream");
    return common::Fail("no presentation stream to send a picture loss indication for");
  }
  log_.Infof("[%d] pli ok", ssrc);
  return {};
}

std::string Client::VideoContentMimeType() const {
  std::lock_guard lock(mu_);
  return video_content_mime_type_;
}

void Client::ResetVideoContentMimeType() {
  std::lock_guard lock(mu_);
  video_content_mime_type_.clear();
  video_content_known_.store(false, std::memory_order_release);
}

common::Result<void> Client::Stop() {
  std::call_once(stop_once_, [this] {
    stopped_.Close();
    settled_.Close();
    if (!gst_->pipeline) return;
    if (gst_->webrtc)
      for (gulong h : gst_->handlers) g_signal_handler_disconnect(gst_->webrtc, h);
    gst_->handlers.clear();
    if (gst_element_set_state(gst_->pipeline, GST_STATE_NULL) == GST_STATE_CHANGE_FAILURE)
      log_.Warn("peer connection close failed");
    // The streaming threads are gone: the receivers are no longer the peer's to call.
    audio_receiver_.store(nullptr);
    video_content_receiver_.store(nullptr);
  });
  return {};
}

std::string Client::LocalSDP() const {
  std::lock_guard lock(mu_);
  return local_sdp_;
}

std::map<std::string, int> Client::NegotiatedPayloadTypes() const {
  std::lock_guard lock(mu_);
  return negotiated_pt_;
}

GstElement* Client::Pipeline() const { return gst_->pipeline; }

std::chrono::milliseconds Client::Latency() const {
  guint latency = 0;
  if (gst_->webrtc) g_object_get(gst_->webrtc, "latency", &latency, nullptr);
  return std::chrono::milliseconds(latency);
}

}  // namespace webrtc::peer
