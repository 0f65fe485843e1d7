#pragma once
// Controller: one run of one IVR prompt pipeline. The pipeline's application sink hands each
// RTP packet into the relay's local queue; bus messages end the run. No thread waits for a
// prompt: GStreamer's streaming threads only TrySend, close a Signal or post to Asio (the bus
// is read by a sync handler, not by a GLib main loop or a blocking pop), state changes run on
// the blocking pool, and Start is a coroutine that waits on the run's stop signal.
//
//   auto ctr = co_await pool.Run(make);   // NewController: parsing loads elements
//   auto done = co_await (*ctr)->Start(); // returns at the end of stream, an error or Stop
//   (*ctr)->Stop();                       // from anywhere

#include <gst/app/gstappsink.h>
#include <gst/gst.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "internal/services/retranslator/retranslator.h"
#include "pkg/common/async/blocking_pool.h"
#include "pkg/common/async/signal.h"
#include "pkg/common/error.h"
#include "tools/pkg/logger/logger.h"

namespace mediaplayer::player::controller {

// Where a run's work goes: its coroutine's executor and the pool for state changes. The pool
// is not owned: it outlives every player (a job must never hold the last reference to its
// own pool, whose destructor joins the job's thread).
struct Env {
  boost::asio::any_io_executor executor;
  common::async::BlockingPool* pool = nullptr;
};

struct RunState;

class Controller : public std::enable_shared_from_this<Controller> {
 public:
  ~Controller();
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  // Plays to the end and returns: no error after the end of stream, an error message on the
  // bus, Stop or the call's end; the error of a refused PLAYING. The pipeline is at NULL when
  // it returns.
  boost::asio::awaitable<common::Result<void>> Start();
  // Ends the run (once; any thread).
  void Stop();
  // The call's player stop signal was raised: "closing controller", then Stop.
  void Close();
  // Makes the encoder emit a key frame with all headers (video only; nothing for audio).
  common::Result<void> RequestKeyFrame();
  // An integer property of a named element of the pipeline (the encoder's bitrate, say).
  std::optional<std::int64_t> ElementProperty(const std::string& element, const std::string& property) const;
  // A rewinding run reached the end of its file: it starts again (from the pool), or ends.
  void Restart();
  // The pipeline's current state (GST_STATE_NULL once a run has ended).
  GstState CurrentState() const;
  // Packets the full queue refused.
  std::uint64_t Dropped() const;

 private:
  friend common::Result<std::shared_ptr<Controller>> NewController(
      retranslator::PacketChan queue, std::string mediaType, std::string loggerName, std::string launch,
      std::string location, bool rewind, const logger::Logger& log, common::async::Signal stop, Env env);
  Controller() = default;
  boost::asio::awaitable<void> SetNull();
  boost::asio::awaitable<void> Rewind();

  retranslator::PacketChan flow{1};
  std::string mediaType;
  std::string pipeline;
  GstElement* pipelineExec = nullptr;
  GstAppSink* sinc = nullptr;
  common::async::Signal stop;
  std::atomic<bool> closed{false};
  logger::Logger l;
  Env env_;
  std::shared_ptr<RunState> state_;  // what the streaming threads touch
};

// Builds the pipeline of `launch`, whose source element is named "src" and gets `location`
// as its property (the path never enters the launch text), and finds the sink named
// `mediaType`. With `rewind` the run starts the file again at each end of stream (a looping
// Ogg prompt: read again by multifilesrc its timestamps would start over and the real-time
// sink would no longer pace it). `stop` is this run's stop signal. Errors: "ERROR create pipeline!" (a missing
// element is named), "ERROR get sink element!", both also logged.
common::Result<std::shared_ptr<Controller>> NewController(retranslator::PacketChan queue, std::string mediaType,
                                                          std::string loggerName, std::string launch,
                                                          std::string location, bool rewind,
                                                          const logger::Logger& log, common::async::Signal stop,
                                                          Env env);

}  // namespace mediaplayer::player::controller
