#pragma once
// IceThread: the one GLib main context and thread of the process that runs every peer's ICE
// agent: its sockets' reads, its connectivity checks, and the peer's DTLS handshakes and
// timers. Started on first use and kept for the process's life, like GStreamer's own threads.
// Work on it never waits and takes no lock that is held across a call into it.

#include <functional>
#include <thread>

typedef struct _GMainContext GMainContext;
typedef struct _GMainLoop GMainLoop;

namespace webrtc::peer {

class IceThread {
 public:
  static IceThread& Shared();
  GMainContext* Context() const { return context_; }
  bool OnThread() const { return std::this_thread::get_id() == id_; }
  // Runs `fn` there and waits for it to return: at once when called there. For set-up and
  // stop steps only, never from a thread the ICE thread waits for.
  void Run(const std::function<void()>& fn);

 private:
  IceThread();
  GMainContext* context_;
  GMainLoop* loop_;
  std::thread::id id_;
};

}  // namespace webrtc::peer
