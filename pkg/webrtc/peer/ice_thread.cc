/*
 * Starts one detached thread that runs a GLib main loop and lets other threads run a function on
 * it. The constructor waits until the thread has reported its id, so OnThread answers correctly
 * from the start. Run gives the loop a pointer into its own stack frame, which is valid because it
 * blocks until the function has finished.
 */
#include "pkg/webrtc/peer/ice_thread.h"

#include <glib.h>
#include <pthread.h>

#include <future>

namespace webrtc::peer {

IceThread& IceThread::Shared() {
  // Never destroyed: peers may stop during the process's exit.
  static IceThread* thread = new IceThread();
  return *thread;
}

IceThread::IceThread() : context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {
  std::promise<std::thread::id> started;
  auto id = started.get_future();
  std::thread([this, &started] {
    pthread_setname_np(pthread_self(), "webrtc-ice");
    // Makes this context the default for GLib code on this thread that asks for one.
    g_main_context_push_thread_default(context_);
    started.set_value(std::this_thread::get_id());
    g_main_loop_run(loop_);
  }).detach();
  id_ = id.get();
}

void IceThread::Run(const std::function<void()>& fn) {
  if (OnThread()) {
    fn();
    return;
  }
  struct Call {
    const std::function<void()>* fn;
    std::promise<void> done;
  } call{&fn, {}};
  auto done = call.done.get_future();
  g_main_context_invoke(
      context_,
      +[](gpointer data) -> gboolean {
        auto* c = static_cast<Call*>(data);
        try {
          (*c->fn)();
          c->done.set_value();
        } catch (...) {
          c->done.set_exception(std::current_exception());  // rethrown to the caller
        }
        // One invocation is one call: the source must not fire again, as `call` is gone once Run
        // returns.
        return G_SOURCE_REMOVE;
      },
      &call);
  done.get();
}

}  // namespace webrtc::peer
