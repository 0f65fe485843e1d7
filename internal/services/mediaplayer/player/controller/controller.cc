#include "internal/services/mediaplayer/player/controller/controller.h"

#include <chrono>
#include <mutex>
#include <utility>

#include <boost/asio/post.hpp>

#include "pkg/common/async/spawn.h"
#include "pkg/common/async/timer.h"
#include "pkg/common/log_limiter.h"

namespace mediaplayer::player::controller {

namespace asio = boost::asio;
using common::Fail;
using common::Result;

// What GStreamer's threads touch: the queue, the stop signal, and posts to Asio. Held by the
// sink's callbacks and the bus handler through their own references, released by GStreamer
// with the callbacks (so it outlives every call into it).
struct RunState {
  retranslator::PacketChan flow{1};
  common::async::Signal stop;
  asio::any_io_executor executor;
  logger::Logger l;
  std::atomic<std::uint64_t> dropped{0};
  common::LogLimiter limiter{[] { return std::chrono::steady_clock::now(); }};
  std::mutex mu;
  std::string firstError;  // the first error message of the bus
  bool rewind = false;
  std::weak_ptr<Controller> controller;  // for the rewinds
};

namespace {

void ReleaseState(gpointer data) { delete static_cast<std::shared_ptr<RunState>*>(data); }
gpointer HoldState(const std::shared_ptr<RunState>& state) { return new std::shared_ptr<RunState>(state); }
RunState& StateOf(gpointer data) { return **static_cast<std::shared_ptr<RunState>*>(data); }

std::string Text(GError* error) { return error && error->message ? error->message : "unknown error"; }

// The streaming thread's hand-over: one RTP packet into the queue, never waiting. A full
// queue drops the packet (one warning a second, posted to Asio).
GstFlowReturn sampleCallback(GstAppSink* sink, gpointer data) {
  RunState& s = StateOf(data);
  GstSample* sample = gst_app_sink_pull_sample(sink);
  if (!sample) return GST_FLOW_EOS;
  GstBuffer* buffer = gst_sample_get_buffer(sample);
  GstMapInfo map;
  if (buffer && gst_buffer_map(buffer, &map, GST_MAP_READ)) {
    retranslator::MediaPacket packet(map.data, map.data + map.size);
    gst_buffer_unmap(buffer, &map);
    if (!s.flow.TrySend(std::move(packet))) {
      s.dropped.fetch_add(1, std::memory_order_relaxed);
      std::uint64_t suppressed = 0;
      if (s.limiter.Allow("full", suppressed)) {
        asio::post(s.executor, [l = s.l, suppressed] {
          l.Warnf("local media queue is full, packet dropped (%d more since the last line)", suppressed);
        });
      }
    }
  }
  gst_sample_unref(sample);
  return GST_FLOW_OK;
}

// Every bus message passes here on the thread that posts it: the end of stream and errors
// end the run; nothing is kept on the bus.
GstBusSyncReply busSyncHandler(GstBus*, GstMessage* msg, gpointer data) {
  RunState& s = StateOf(data);
  switch (GST_MESSAGE_TYPE(msg)) {
    case GST_MESSAGE_EOS:
      if (s.rewind) {
        // Started again from the pool, never from the thread that posts the message.
        asio::post(s.executor, [weak = s.controller] {
          if (auto ctr = weak.lock()) ctr->Restart();
        });
        break;
      }
      asio::post(s.executor, [l = s.l] { l.Debugf("Got EOS message, will quit, msg=%v", "eos"); });
      s.stop.Close();
      break;
    case GST_MESSAGE_ERROR: {
      GError* error = nullptr;
      gchar* debug = nullptr;
      gst_message_parse_error(msg, &error, &debug);
      const char* from = GST_MESSAGE_SRC_NAME(msg);
      std::string text = std::string(from ? from : "pipeline") + ": " + Text(error);
      g_clear_error(&error);
      g_free(debug);
      {
        std::lock_guard lock(s.mu);
        if (s.firstError.empty()) s.firstError = text;
      }
      asio::post(s.executor, [l = s.l, text] { l.Debugf("Got Error message, will quit, msg=%v", text); });
      s.stop.Close();
      break;
    }
    default: break;
  }
  return GST_BUS_DROP;
}

}  // namespace

Result<std::shared_ptr<Controller>> NewController(retranslator::PacketChan queue, std::string mediaType,
                                                  std::string loggerName, std::string launch, std::string location,
                                                  bool rewind, const logger::Logger& log, common::async::Signal stop,
                                                  Env env) {
  logger::Logger l = log.Named(loggerName);
  GError* error = nullptr;
  GstElement* pipeline = gst_parse_launch(launch.c_str(), &error);
  if (!pipeline || error) {
    // A recoverable error still gives a pipeline: it is not played.
    const std::string text = Text(error);
    g_clear_error(&error);
    if (pipeline) gst_object_unref(pipeline);
    l.Errorw("ERROR create pipeline!", "error", text);
    return Fail("ERROR create pipeline!: " + text);
  }
  auto ctr = std::shared_ptr<Controller>(new Controller());
  ctr->pipelineExec = pipeline;  // freed by the controller from here on
  GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), mediaType.c_str());
  if (!sink || !GST_IS_APP_SINK(sink)) {
    if (sink) gst_object_unref(sink);
    l.Errorw("ERROR get sink element!", "error", "no application sink named " + mediaType);
    return Fail("ERROR get sink element!: no application sink named " + mediaType);
  }
  ctr->sinc = GST_APP_SINK(sink);
  GstElement* src = gst_bin_get_by_name(GST_BIN(pipeline), "src");
  if (!src) return Fail("ERROR create pipeline!: no source element named src");
  g_object_set(src, "location", location.c_str(), nullptr);
  gst_object_unref(src);

  ctr->flow = queue;
  ctr->mediaType = std::move(mediaType);
  ctr->pipeline = std::move(launch);
  ctr->stop = stop;
  ctr->l = l;
  ctr->env_ = env;
  auto state = std::make_shared<RunState>();
  state->flow = queue;
  state->stop = stop;
  state->executor = env.executor;
  state->l = l;
  state->rewind = rewind;
  state->controller = ctr;
  ctr->state_ = state;

  // The sink releases samples in real time, so the prompt is paced at its own rate.
  g_object_set(sink, "sync", TRUE, nullptr);
  GstAppSinkCallbacks callbacks{};
  callbacks.new_sample = sampleCallback;
  gst_app_sink_set_callbacks(ctr->sinc, &callbacks, HoldState(state), ReleaseState);
  GstBus* bus = gst_element_get_bus(pipeline);
  gst_bus_set_sync_handler(bus, busSyncHandler, HoldState(state), ReleaseState);
  gst_object_unref(bus);
  return ctr;
}

Controller::~Controller() {
  if (!pipelineExec) return;
  // Normally at NULL already (Start leaves it there); a run that never started is at NULL too.
  gst_element_set_state(pipelineExec, GST_STATE_NULL);
  if (sinc) {
    GstAppSinkCallbacks none{};
    gst_app_sink_set_callbacks(sinc, &none, nullptr, nullptr);
    gst_object_unref(sinc);
  }
  GstBus* bus = gst_element_get_bus(pipelineExec);
  gst_bus_set_sync_handler(bus, nullptr, nullptr, nullptr);
  gst_object_unref(bus);
  gst_object_unref(pipelineExec);
}

void Controller::Stop() { stop.Close(); }

void Controller::Close() {
  closed.store(true);
  l.Debug("closing controller");
  stop.Close();
}

GstState Controller::CurrentState() const {
  GstState state = GST_STATE_VOID_PENDING;
  gst_element_get_state(pipelineExec, &state, nullptr, 0);
  return state;
}

std::uint64_t Controller::Dropped() const { return state_->dropped.load(std::memory_order_relaxed); }

asio::awaitable<void> Controller::SetNull() {
  GstElement* p = pipelineExec;
  auto to_null = [p] { return gst_element_set_state(p, GST_STATE_NULL); };
  // The pool refuses only when its queue is full: try again shortly.
  for (;;) {
    auto done = co_await env_.pool->Run(to_null);
    if (done) {
      if (*done == GST_STATE_CHANGE_FAILURE) l.Errorf("error set null state pipeline err=%v", "state change failed");
      co_return;
    }
    co_await common::async::SleepFor(std::chrono::milliseconds(10));
  }
}

void Controller::Restart() { common::async::Spawn(env_.executor, Rewind(), {.name = "IVR prompt rewind"}); }

asio::awaitable<void> Controller::Rewind() {
  auto self = shared_from_this();
  if (stop.IsClosed()) co_return;
  GstElement* p = pipelineExec;
  auto to_start = [p] {
    return gst_element_seek_simple(p, GST_FORMAT_TIME, GstSeekFlags(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_KEY_UNIT), 0);
  };
  auto done = co_await env_.pool->Run(to_start);
  if (!done || !*done) {
    l.Debugf("Got EOS message, will quit, msg=%v", "the prompt cannot start again");
    stop.Close();
  }
}

asio::awaitable<Result<void>> Controller::Start() {
  auto self = shared_from_this();
  if (stop.IsClosed()) co_return Result<void>{};  // stopped before it started
  l.Debug("start playing media");
  GstElement* p = pipelineExec;
  auto to_playing = [p] { return gst_element_set_state(p, GST_STATE_PLAYING); };
  auto started = co_await env_.pool->Run(to_playing);
  if (!started || *started == GST_STATE_CHANGE_FAILURE) {
    std::string why = started ? "state change failed" : "blocking pool is full";
    {
      std::lock_guard lock(state_->mu);
      if (!state_->firstError.empty()) why = state_->firstError;
    }
    co_await SetNull();
    co_return Fail("failed to set pipeline to PLAYING: " + why);
  }
  co_await stop.Wait();
  l.Debug("finished playing media");
  co_await SetNull();
  co_return Result<void>{};
}

Result<void> Controller::RequestKeyFrame() {
  if (mediaType == "audio") return {};
  GstElement* encoder = gst_bin_get_by_name(GST_BIN(pipelineExec), "encoder");
  if (!encoder) return Fail("no element \"encoder\" in the pipeline");
  GstPad* pad = gst_element_get_static_pad(encoder, "src");
  gst_object_unref(encoder);
  if (!pad) return Fail("src pad on src element was nil");
  GstStructure* structure = gst_structure_new("GstForceKeyUnit", "all-headers", G_TYPE_BOOLEAN, TRUE, nullptr);
  if (!structure) {
    gst_object_unref(pad);
    return Fail("can't create structEvent! err=<nil>");
  }
  // An upstream event sent to the encoder's own src pad reaches the encoder.
  const gboolean sent = gst_pad_send_event(pad, gst_event_new_custom(GST_EVENT_CUSTOM_UPSTREAM, structure));
  gst_object_unref(pad);
  if (!sent) return Fail("send EventTypeCustomUpstream res=false");
  l.Debug("inserted keyFrame EventTypeCustomUpstream");
  return {};
}

std::optional<std::int64_t> Controller::ElementProperty(const std::string& element, const std::string& property) const {
  GstElement* e = gst_bin_get_by_name(GST_BIN(pipelineExec), element.c_str());
  if (!e) return std::nullopt;
  GParamSpec* spec = g_object_class_find_property(G_OBJECT_GET_CLASS(e), property.c_str());
  std::optional<std::int64_t> out;
  if (spec) {
    GValue value = G_VALUE_INIT;
    g_value_init(&value, spec->value_type);
    g_object_get_property(G_OBJECT(e), property.c_str(), &value);
    GValue as_int64 = G_VALUE_INIT;
    g_value_init(&as_int64, G_TYPE_INT64);
    if (g_value_transform(&value, &as_int64)) out = g_value_get_int64(&as_int64);
    g_value_unset(&as_int64);
    g_value_unset(&value);
  }
  gst_object_unref(e);
  return out;
}

}  // namespace mediaplayer::player::controller
