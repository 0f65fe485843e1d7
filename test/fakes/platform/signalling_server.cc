/*
 * Runs a scripted WebSocket server on one io_context thread. An accepted connection becomes a
 * Session on its own strand: a reader records frames and hands them to Answer, while a writer
 * coroutine sends what Answer, Push or the offer answerer puts into the session's queue. Test
 * threads share the records and the script with those coroutines under one mutex; Record raises a
 * version with each change, which is what WaitFor sleeps on. Start listens before it launches the
 * thread, and the destructor must stop the answerers, close the sockets and release the work guard
 * before it joins.
 */
#include "test/fakes/platform/signalling_server.h"
#include "test/fakes/listen_host.h"

#include <algorithm>
#include <atomic>
#include <list>
#include <stdexcept>
#include <variant>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "pkg/common/async/chan.h"
#include "pkg/common/async/spawn.h"
#include "pkg/common/netstream/websocket.h"

namespace fakes::platform {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace netstream = common::netstream;
namespace ws = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Json = nlohmann::json;

namespace {

// A null `params` leaves the key out, while an empty object stays: Envelope("x", Json::object())
// gives {"id":1,"jsonrpc":"2.0","method":"x","params":{}}. The id is 1 in every message, so it
// cannot be used to match a reply to its request.
std::string Envelope(const std::string& method, const Json& params) {
  Json j = {{"id", 1}, {"jsonrpc", "2.0"}, {"method", method}};
  if (!params.is_null()) j["params"] = params;
  return j.dump();
}

// One accepted connection: its socket, the queue of frames to send and its closer.
struct Session {
  // The handshake, the reader, the writer and `drop` run here, so they never touch the stream at
  // the same time.
  asio::strand<asio::any_io_executor> strand;
  common::async::Chan<std::string> out{10000};
  std::function<void()> drop;  // closes the socket; run on the strand
  // Written and read under Impl::mu; Push skips a session while this is false.
  bool open = false;           // the WebSocket handshake is done
  explicit Session(asio::any_io_executor ex) : strand(asio::make_strand(ex)) {}
};

}  // namespace

// `mu` guards the records and the script values, which test threads read and set while the io
// thread serves. Members are destroyed in reverse order, so a new one that coroutines use belongs
// above `io`.
struct SignallingServer::Impl {
  // The records come first: they outlive the coroutines that the io_context destroys.
  mutable std::mutex mu;
  mutable std::condition_variable changed;
  uint64_t version = 0;  // raised by every change of the records
  std::vector<std::string> targets;
  std::vector<std::string> frames;
  std::vector<std::string> methods;
  std::vector<std::string> closes;
  std::list<std::shared_ptr<Session>> sessions;  // every accepted connection until it ends
  // Counts finished WebSocket handshakes only, so it can be smaller than sessions.size().
  size_t open_connections = 0;
  OfferAnswerer answerer;
  Json ice_servers = Json::array();
  std::string subscribe_reply = "server:you_joined";
  Json subscribe_params = Json::object();
  bool state_answers = true;

  SignallingServerOptions options;
  asio::io_context io;
  // Keeps io.run() from returning while nothing is pending; the destructor resets it.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  tcp::acceptor acceptor{io};
  // Null for a plain server; Url() picks the scheme by it.
  std::shared_ptr<ssl::context> tls;
  // One thread: offers are answered one after another, and a slow answerer does not hold up the io
  // thread.
  asio::thread_pool answerers{1};
  std::thread thread;

  // `change` runs with `mu` held, so it must not call anything that locks `mu` again. The version
  // rises under the same lock, so a waiter never sees a new version with old records.
  void Record(std::function<void()> change) {
    {
      std::lock_guard lock(mu);
      change();
      ++version;
    }
    changed.notify_all();
  }

  // The service's answer to one request, if it gives one at once.
  void Answer(const std::shared_ptr<Session>& session, const std::string& frame) {
    // With exceptions off, bad JSON gives a discarded value, which is not an object, so the frame
    // is ignored here.
    Json j = Json::parse(frame, nullptr, false);
    if (!j.is_object() || !j.contains("method") || !j["method"].is_string()) return;
    const std::string method = j["method"];
    std::lock_guard lock(mu);
    if (method == "client:main:request:subscribe:conference") {
      // The default reply is built from `ice_servers`, and `subscribe_params` is not used for it.
      if (subscribe_reply == "server:you_joined") {
        session->out.TrySend(Envelope("server:you_joined", {{"event", {{"id", "ev-1"}}}, {"ice_servers", ice_servers}}));
      } else if (!subscribe_reply.empty()) {
        session->out.TrySend(Envelope(subscribe_reply, subscribe_params));
      }
    } else if (method == "client:request:media:sdp_offer") {
      // A request without /params/offer still reaches the answerer, as an empty string.
      std::string offer = j.value("/params/offer"_json_pointer, std::string());
      OfferAnswerer answer = answerer;
      if (!answer) return;
      // The answerer is copied under the lock and called without it, so it may use the server's
      // own methods, and a later SetOfferAnswerer does not affect an offer already posted.
      asio::post(answerers, [session, offer, answer] {
        if (auto compressed = answer(offer))
          session->out.TrySend(Envelope("server:sdp_answer", {{"answer", *compressed}}));
      });
    } else if (state_answers) {
      // Other methods match no entry and get no reply. The subscription and the offer are handled
      // above, so SetStateAnswers(false) does not silence them.
      static const std::vector<std::pair<std::string, std::string>> kStateAnswers = {
          {"client:request:mic_state_change", "server:response:your_mic_state_changed"},
          {"client:request:cam_state_change", "server:response:your_cam_state_changed"},
          {"client:request:screensharing_switch_on", "server:response:your_screensharing_switch_on"},
          {"client:request:screensharing_switch_off", "server:response:your_screensharing_switch_off"},
      };
      for (const auto& [request, response] : kStateAnswers)
        if (method == request) session->out.TrySend(Envelope(response, Json::object()));
    }
  }

  // Serves one connection from its HTTP upgrade request to the end of its reads. The request is
  // read separately from the WebSocket accept so that its target can be recorded and checked
  // first.
  asio::awaitable<void> Serve(std::shared_ptr<Session> session, std::shared_ptr<netstream::WebSocket> stream) {
    beast::flat_buffer buffer;
    http::request_parser<http::empty_body> parser;
    if (co_await stream->Next().ReadRequest(buffer, parser)) co_return;
    auto request = parser.release();
    // Recorded before the path check, so Targets() also shows the refused ones.
    Record([&] { targets.push_back(std::string(request.target())); });
    // "/wss" and "/wss?a=1" pass; "/wssx" and "/some/path" get a 404.
    if (!request.target().starts_with("/wss?") && request.target() != "/wss") {
      http::response<http::empty_body> refusal{http::status::not_found, 11};
      refusal.prepare_payload();
      co_await stream->Next().WriteResponse(refusal);
      co_return;
    }
    if (co_await stream->Accept(request)) co_return;
    // Reached only after a successful accept, which keeps this increment paired with the decrement
    // at the end of Serve.
    Record([&] {
      session->open = true;
      ++open_connections;
    });

    // The writer: frames queued by the script and by the test.
    common::async::Spawn(session->strand, [session, stream]() -> asio::awaitable<void> {
      // This is the only place that writes frames, one at a time as Beast requires, so they leave
      // in queue order. Closing the queue ends the loop.
      while (auto frame = co_await session->out.Receive()) {
        stream->Ws().text(true);
        if (co_await stream->Write(asio::buffer(*frame))) break;
      }
    });
    for (;;) {
      beast::flat_buffer in;
      auto [ec, n] = co_await stream->Read(in);
      if (ec) {
        // Only an end by close frame is recorded, as in "1000 bye"; a dropped TCP connection gives
        // another error and adds nothing to Closes().
        if (ec == ws::error::closed) {
          const auto& reason = stream->Ws().reason();
          Record([&] { closes.push_back(std::to_string(reason.code) + " " + std::string(reason.reason.data(), reason.reason.size())); });
        }
        break;
      }
      std::string frame = beast::buffers_to_string(in.data());
      Json j = Json::parse(frame, nullptr, false);
      // A frame without a string method is recorded as "", so Methods()[i] always belongs to
      // Frames()[i].
      std::string method = j.is_object() && j.contains("method") && j["method"].is_string() ? j["method"] : "";
      Record([&] {
        frames.push_back(frame);
        methods.push_back(method);
      });
      // Answered after recording, so a test that has seen the reply finds the request in the
      // records.
      Answer(session, frame);
    }
    session->out.Close();
    Record([&] { --open_connections; });
  }

  // Accepts until the acceptor reports an error, which is how closing it in the destructor ends
  // this coroutine.
  asio::awaitable<void> Accept() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      auto session = std::make_shared<Session>(io.get_executor());
      Record([&] { sessions.push_back(session); });
      auto stream = std::make_shared<netstream::WebSocket>(std::move(socket), tls);
      // Holds the stream as well, until it is cleared when the connection ends.
      session->drop = [stream] { stream->Next().Tcp().close(); };
      common::async::Spawn(session->strand, [this, session, stream]() -> asio::awaitable<void> {
        if (!co_await stream->Next().Handshake(ssl::stream_base::server)) co_await Serve(session, stream);
        Record([&] { sessions.remove(session); });
        // A drop posted earlier may still run after this; it finds the function empty and does
        // nothing.
        session->drop = nullptr;
      });
    }
  }
};

std::unique_ptr<SignallingServer> SignallingServer::Start(const SignallingServerOptions& options) {
  auto impl = std::make_unique<Impl>();
  impl->options = options;
  if (options.tls) {
    impl->tls = std::make_shared<ssl::context>(ssl::context::tls_server);
    impl->tls->use_certificate_chain_file(options.cert_file);
    impl->tls->use_private_key_file(options.key_file, ssl::context::pem);
  }
  // Port 0 lets the system choose a free port, read back after listen.
  tcp::endpoint at(asio::ip::make_address(ListenHost()), 0);
  // These calls throw on failure, before the thread exists, so there is nothing to join then.
  impl->acceptor.open(at.protocol());
  impl->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl->acceptor.bind(at);
  impl->acceptor.listen();
  int port = impl->acceptor.local_endpoint().port();
  impl->work.emplace(impl->io.get_executor());
  // The raw pointer stays valid when `impl` is moved into the server, since only its owner
  // changes.
  common::async::Spawn(impl->io, [raw = impl.get()]() { return raw->Accept(); });
  impl->thread = std::thread([raw = impl.get()] { raw->io.run(); });
  auto server = std::unique_ptr<SignallingServer>(new SignallingServer(std::move(impl)));
  server->port_ = port;
  return server;
}

SignallingServer::SignallingServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Every connection is closed and every task ends before the thread is joined.
SignallingServer::~SignallingServer() {
  // Waits for the offers already posted, so no answerer runs during the rest of the shutdown.
  impl_->answerers.join();
  asio::post(impl_->io, [impl = impl_.get()] {
    impl->acceptor.close();
    std::lock_guard lock(impl->mu);
    for (auto& s : impl->sessions) asio::post(s->strand, [s] { if (s->drop) s->drop(); });
  });
  // The closing task is already queued, so run() handles it and returns once the connections'
  // coroutines have finished.
  impl_->work.reset();
  impl_->thread.join();
}

std::string SignallingServer::Url() const {
  return std::string(impl_->tls ? "wss" : "ws") + "://" + ListenHost() + ":" + std::to_string(port_) +
         "/some/path?ticket=old&x=1";
}

// Like the other script setters, it applies to requests answered from now on and does not wake
// WaitFor.
void SignallingServer::SetOfferAnswerer(OfferAnswerer answerer) {
  std::lock_guard lock(impl_->mu);
  impl_->answerer = std::move(answerer);
}

void SignallingServer::SetIceServers(nlohmann::json ice_servers) {
  std::lock_guard lock(impl_->mu);
  impl_->ice_servers = std::move(ice_servers);
}

void SignallingServer::SetSubscribeReply(std::string method, nlohmann::json params) {
  std::lock_guard lock(impl_->mu);
  impl_->subscribe_reply = std::move(method);
  impl_->subscribe_params = std::move(params);
}

void SignallingServer::SetStateAnswers(bool on) {
  std::lock_guard lock(impl_->mu);
  impl_->state_answers = on;
}

void SignallingServer::Push(const std::string& frame) {
  std::lock_guard lock(impl_->mu);
  for (auto& s : impl_->sessions)
    if (s->open) s->out.TrySend(frame);
}

void SignallingServer::PushEvent(const std::string& method, const nlohmann::json& params) {
  Push(Envelope(method, params));
}

// Returns before the sockets are closed; wait for OpenConnections() to reach 0 to see the effect.
// Connections still in their handshake are dropped too.
void SignallingServer::DropConnections() {
  std::lock_guard lock(impl_->mu);
  for (auto& s : impl_->sessions) asio::post(s->strand, [s] { if (s->drop) s->drop(); });
}

std::vector<std::string> SignallingServer::Targets() const {
  std::lock_guard lock(impl_->mu);
  return impl_->targets;
}
std::vector<std::string> SignallingServer::Frames() const {
  std::lock_guard lock(impl_->mu);
  return impl_->frames;
}
std::vector<std::string> SignallingServer::Methods() const {
  std::lock_guard lock(impl_->mu);
  return impl_->methods;
}
std::vector<std::string> SignallingServer::Closes() const {
  std::lock_guard lock(impl_->mu);
  return impl_->closes;
}
size_t SignallingServer::OpenConnections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->open_connections;
}

// The version is read before the condition is tested, so a change in between is not lost: with 5
// seen and a record raising it to 6, the wait returns at once and the condition is tested again. A
// condition on anything but the records is retested only when a record changes.
bool SignallingServer::WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit) const {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    uint64_t seen;
    {
      std::lock_guard lock(impl_->mu);
      seen = impl_->version;
    }
    if (condition()) return true;  // it reads the records under the lock itself
    std::unique_lock lock(impl_->mu);
    if (!impl_->changed.wait_until(lock, until, [&] { return impl_->version != seen; })) return false;
  }
}

// Searches the whole history, so a method received earlier succeeds at once; to wait for a second
// one, count Methods() in WaitFor.
bool SignallingServer::WaitMethod(const std::string& method, std::chrono::milliseconds limit) const {
  return WaitFor(
      [&] {
        auto m = Methods();
        return std::find(m.begin(), m.end(), method) != m.end();
      },
      limit);
}

}  // namespace fakes::platform
