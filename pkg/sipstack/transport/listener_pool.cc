/*
 * Accepts TCP connections and carries each from the listening socket through its handshake to the
 * protocol's channel. Each listener's accept loop starts one task per admitted socket, and those
 * tasks and the loops all report into handler_events_. One serve task reads that channel and
 * passes connections to output_ and failures to errors_. The handlers are kept in store_ under
 * mu_, and each is also held by its own running tasks, so dropping one from the map does not
 * destroy it under them. Closing cancel_ starts the shutdown, which runs in a fixed order in
 * DisposeOnCancel.
 */
#include "pkg/sipstack/transport/listener_pool.h"

#include <cerrno>
#include <chrono>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "pkg/common/async/spawn.h"
#include "pkg/common/async/timer.h"
#include "pkg/sipstack/sip/values.h"
#include "pkg/sipstack/transport/errors.h"

namespace sipstack::transport {

namespace {

using Clock = std::chrono::steady_clock;

// A temporary accept failure is retried after this long, doubling up to the cap, and logged
// at most once per interval.
constexpr Duration kFirstAcceptBackoff = std::chrono::milliseconds(5);
// The cap bounds how long a listener stays idle after descriptors are free again.
constexpr Duration kMaxAcceptBackoff = std::chrono::seconds(1);
constexpr Duration kAcceptLogInterval = std::chrono::seconds(10);

// Failures that pass once the process or the system has descriptors, buffers or memory again,
// or that concern one connection only.
bool IsTemporaryAccept(const boost::system::error_code& ec) {
  // Error numbers mean something only within their category, so the category is checked too.
  // ECANCELED, which a closed acceptor gives, is not in the list and so never leads to a retry.
  const int v = ec.value();
  return ec.category() == boost::system::system_category() &&
         (v == EMFILE || v == ENFILE || v == ECONNABORTED || v == ENOBUFS || v == ENOMEM || v == EPROTO ||
          v == EPERM || v == EINTR || v == EAGAIN);
}

std::string EndpointText(const asio::ip::tcp::endpoint& endpoint) {
  return sip::JoinHostPort(endpoint.address().to_string(), endpoint.port());
}

}  // namespace

std::string StreamListener::Network() const { return sip::ToUpperAscii(network); }

// ---- handshakes ----

std::uint64_t OpenHandshakes::Add(Abort abort) {
  // An abort that is kept must not call Add or Remove: AbortAll runs it with mu_ held, and a
  // std::mutex cannot be locked twice by one thread.
  std::unique_lock lock(mu_);
  if (stopped_) {
    lock.unlock();
    abort();
    // Ids start at 1, so 0 is nobody's, and a later Remove(0) erases nothing.
    return 0;
  }
  const std::uint64_t id = next_++;
  running_.emplace(id, std::move(abort));
  return id;
}

// An id that AbortAll has already cleared is simply not found, so a handshake may call this
// however it ended.
void OpenHandshakes::Remove(std::uint64_t id) {
  std::lock_guard lock(mu_);
  running_.erase(id);
}

void OpenHandshakes::AbortAll() {
  // Under the lock: Remove returns only once no abort of its id can run.
  std::lock_guard lock(mu_);
  // Set under the same lock as the walk below: an Add either came earlier and is aborted here, or
  // comes later and sees the flag. No handshake slips between.
  stopped_ = true;
  for (auto& [id, abort] : running_) abort();
  running_.clear();
}

// ---- handler ----

ListenerHandler::ListenerHandler(ListenerKey key, std::unique_ptr<StreamListener> listener,
                                 common::async::Chan<Event> events, const log::Logger& log,
                                 std::shared_ptr<const ipfilter::IPFilter> filter)
    : key_(std::move(key)),
      listener_(std::move(listener)),
      local_addr_([this] {
        // Members are initialised in the order the class declares them, so listener_ is already
        // set here and must stay declared above local_addr_. The text is taken once, so logs and
        // errors can still name the address after the socket is closed.
        boost::system::error_code ec;
        auto local = listener_->acceptor.local_endpoint(ec);
        return ec ? std::string("<nil>") : EndpointText(local);
      }()),
      events_(std::move(events)),
      ptr_(PtrString(this)),
      log_(log.WithPrefix("transport.ListenerHandler")
               .WithFields({{"listener_handler_ptr", ptr_},
                            {"listener_ptr", PtrString(&listener_->acceptor)},
                            {"listener_key", key_}})),
      filter_(std::move(filter)) {}

std::string ListenerHandler::String() const {
  return fmt::format("transport.ListenerHandler<{}>", log_.Fields().String());
}

void ListenerHandler::Cancel() {
  // canceled_ closes before the acceptor does, so the accept loop, woken by the close, finds the
  // flag set and does not report a failure.
  if (!canceled_.Close()) return;
  // The acceptor belongs to its strand; the accept waiting there ends with operation_aborted.
  asio::post(listener_->acceptor.get_executor(), [self = shared_from_this()] {
    // The captured pointer keeps the handler and its acceptor alive until this has run, even if
    // the pool has erased the handler by then.
    boost::system::error_code ignored;
    self->listener_->acceptor.close(ignored);
  });
  // Runs on the thread that called Cancel, not on the strands of the sockets, and in a drop with
  // the pool's mu_ held; an abort must therefore not call into the pool.
  handshakes_->AbortAll();
  log_.Debug("listener handler canceled");
}

asio::awaitable<void> ListenerHandler::Serve() {
  log_.Debug("begin serve listener");
  co_await AcceptConnections();
  log_.Debug("stop serve listener");
  // Tells only that the accept loop is over. Handshake tasks may still be running, and each holds
  // the handler by a shared pointer.
  done_.Close();
}

asio::awaitable<void> ListenerHandler::AcceptConnections() {
  log_.Debug("begin accept connections");
  auto& acceptor = listener_->acceptor;
  const auto executor = acceptor.get_executor();
  Duration backoff = kFirstAcceptBackoff;
  // The clock's epoch, so the first failure is logged at once if the clock already reads ten
  // seconds or more.
  Clock::time_point logged_at{};
  int unlogged = 0;
  boost::system::error_code failure;
  // The handler may be canceled between Put and the start of this task; the loop is then skipped
  // and the end is treated as a cancel.
  while (!canceled_.IsClosed()) {
    // Every connection has a strand of its own for its reads, writes and handshake.
    Strand strand = asio::make_strand(executor);
    auto [ec, socket] = co_await acceptor.async_accept(strand, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (canceled_.IsClosed()) break;
      if (!IsTemporaryAccept(ec)) {
        // Kept for the report after the loop, which has to tell this end from a cancel.
        failure = ec;
        break;
      }
      // Out of descriptors or buffers: the peer waits in the backlog until some are free.
      const auto now = Clock::now();
      // If accept keeps failing at once, the second to ninth failures come within 1.275 s of the
      // first and later ones a second apart. The eighteenth, at 10.275 s, is the next one logged,
      // with 16 counted as unlogged.
      if (now - logged_at >= kAcceptLogInterval) {
        log_.Warnf("accept on {} failed: {}; retrying ({} more failures since the last line)", local_addr_,
                   ec.message(), unlogged);
        logged_at = now;
        unlogged = 0;
      } else {
        ++unlogged;
      }
      // Ends early with false when canceled_ closes, so a stop does not wait out the back-off.
      if (!co_await common::async::SleepFor(backoff, canceled_)) break;
      // The waits run 5, 10, 20, 40, 80, 160, 320 and 640 ms, then 1000 instead of 1280.
      backoff = std::min(backoff * 2, kMaxAcceptBackoff);
      continue;
    }
    backoff = kFirstAcceptBackoff;
    boost::system::error_code remote_ec;
    const auto remote_endpoint = socket.remote_endpoint(remote_ec);
    if (remote_ec) continue;  // the peer is gone already
    std::string remote = EndpointText(remote_endpoint);
    // Comes before the connection limit on purpose: admit may close a waiting connection to make
    // room, and an address that is refused anyway must not cause that.
    if (filter_ && !filter_->IsIPAllowed(remote)) {
      log_.Limitedf(log::Level::kInfo, "whitelist", "spam skipped by ipWhiteList in acceptConnections bad IP is {}",
                    remote);
      continue;  // the socket closes here
    }
    // May close another connection, so it is asked once per socket and only when nothing else here
    // can refuse the peer.
    if (listener_->admit && !listener_->admit()) {
      log_.Limitedf(log::Level::kWarning, "connection limit", "stream connection limit reached, refusing {} connection from {}",
                    listener_->Network(), remote);
      continue;
    }
    log_.Tracef("accepted connection from {}", remote);
    // The task runs on the strand the socket was accepted onto, so the handshake never runs at the
    // same time as other work on that strand.
    common::async::Spawn(
        strand,
        [self = shared_from_this(), socket = std::move(socket), strand, remote]() mutable {
          // OpenAccepted takes its arguments by value, so its coroutine frame owns the socket and
          // the text from here on. References would point into this closure and depend on its
          // lifetime.
          return self->OpenAccepted(std::move(socket), strand, remote);
        },
        {.name = "accepted connection handshake"});
  }
  {
    // Needed when the loop ended by a failure, where nobody has closed the socket; after a Cancel
    // a second close does no harm. It may be called directly, as the loop runs on the acceptor's
    // own executor.
    boost::system::error_code ignored;
    acceptor.close(ignored);
  }
  log_.Debug("stop accept connections");
  // A cancel is a wanted end, so nothing goes up.
  if (canceled_.IsClosed()) co_return;
  // The fallback code keeps an error from being built out of a code that means success.
  auto err = NewListenerHandlerError(SocketError(failure ? failure : asio::error::operation_aborted), ptr_,
                                     listener_->Network(), local_addr_);
  // The key lets the pool find this handler again, or notice that it was dropped in the meantime.
  Event event(HandlerFailure{err, err, key_});
  co_await events_.Send(std::move(event), canceled_);
}

asio::awaitable<void> ListenerHandler::OpenAccepted(asio::ip::tcp::socket socket, Strand strand, std::string remote) {
  auto opened = co_await listener_->open(std::move(socket), strand, handshakes_);
  // A failed handshake concerns one peer only, so it is logged and ends here; the listener goes
  // on.
  if (!opened) {
    log_.Debugf("open {} connection from {} failed: {}", listener_->Network(), remote, opened.error().Text());
    co_return;
  }
  // A second pointer beside the one moved into the channel: if the send is cut off by a cancel,
  // nobody else will take the connection and it must be closed here.
  ConnectionPtr connection = *opened;
  Event event(connection);
  if (!co_await events_.Send(std::move(event), canceled_)) (void)connection->Close();
}

// ---- pool ----

std::shared_ptr<ListenerPool> ListenerPool::New(const asio::any_io_executor& executor,
                                                common::async::Chan<ConnectionPtr> output, ProtocolEvents errors,
                                                common::async::Signal cancel, const log::Logger& log,
                                                std::shared_ptr<const ipfilter::IPFilter> filter) {
  // The tasks hold the pool by shared pointer, so they are started here and not in the
  // constructor. They also keep it alive until `cancel` closes, even when every outside pointer is
  // gone.
  auto pool = std::make_shared<ListenerPool>(executor, std::move(output), std::move(errors), std::move(cancel), log,
                                             std::move(filter));
  // Counted before the task starts, or a quick cancel could find the group empty and close Done
  // while the task still runs.
  pool->serving_.Add(1);
  common::async::Spawn(asio::make_strand(executor), [pool] { return pool->ServeHandlers(); },
                       {.name = "listener pool", .on_exit = [serving = pool->serving_] { serving.Done(); }});
  common::async::Spawn(executor, [pool] { return pool->DisposeOnCancel(); }, {.name = "listener pool disposal"});
  return pool;
}

ListenerPool::ListenerPool(const asio::any_io_executor& executor, common::async::Chan<ConnectionPtr> output,
                           ProtocolEvents errors, common::async::Signal cancel, const log::Logger& log,
                           std::shared_ptr<const ipfilter::IPFilter> filter)
    : executor_(executor),
      output_(std::move(output)),
      errors_(std::move(errors)),
      cancel_(std::move(cancel)),
      ptr_(PtrString(this)),
      log_(log.WithPrefix("transport.ListenerPool").WithFields({{"listener_pool_ptr", ptr_}})),
      filter_(std::move(filter)) {}

std::string ListenerPool::String() const { return fmt::format("transport.ListenerPool<{}>", log_.Fields().String()); }

common::Result<void> ListenerPool::Put(const ListenerKey& key, std::unique_ptr<StreamListener> listener) {
  std::shared_ptr<ListenerHandler> handler;
  {
    // The checks, the insert and the count share one exclusive lock. DropAll takes the same lock
    // after cancel_ has closed, so a listener is either refused here or already in store_ to be
    // dropped.
    std::unique_lock lock(mu_);
    // On a refusal the listener goes out of scope with the call, which closes its socket.
    const auto fail = [this](std::string cause) {
      return std::unexpected(NewPoolError(common::Error(std::move(cause)), "put listener", String()));
    };
    if (cancel_.IsClosed()) return fail("listener pool closed");
    if (key.empty()) return fail("empty listener key");
    if (store_.contains(key)) return fail(fmt::format("key {} already exists in the pool", key));
    handler = std::make_shared<ListenerHandler>(key, std::move(listener), handler_events_, log_, filter_);
    log::AddFieldsFrom(log_, handler).Trace("put listener to the pool");
    store_.emplace(key, handler);
    // Counted before the lock is released, so that DisposeOnCancel, which waits on live_ after
    // DropAll, cannot miss a handler whose task has not started yet.
    live_.Add(1);
  }
  // Started outside the lock, as a connection handler is (see ConnectionPool::Put).
  common::async::Spawn(handler->Listener().acceptor.get_executor(), [handler] { return handler->Serve(); },
                       {.name = "listener handler", .on_exit = [live = live_] { live.Done(); }});
  return {};
}

common::Result<std::string> ListenerPool::Get(const ListenerKey& key) const {
  std::shared_lock lock(mu_);
  auto it = store_.find(key);
  if (it == store_.end()) {
    return std::unexpected(
        NewPoolError(common::Error(fmt::format("listenr {} not found in the pool", key)), "get listener", String()));
  }
  boost::system::error_code ec;
  // Asks the socket itself and not the handler's stored text, so a listener whose acceptor is
  // already closed gives "<nil>".
  const auto local = it->second->Listener().acceptor.local_endpoint(ec);
  return ec ? std::string("<nil>") : EndpointText(local);
}

// The caller must hold mu_ exclusively. The handler is told to stop but not waited for: its loop
// may still be ending after this returns, while the key is free again.
common::Result<void> ListenerPool::DropLocked(const ListenerKey& key) {
  auto it = store_.find(key);
  if (it == store_.end()) {
    return std::unexpected(
        NewPoolError(common::Error(fmt::format("listenr {} not found in the pool", key)), "get listener", String()));
  }
  it->second->Cancel();
  log::AddFieldsFrom(log_, it->second).Trace("drop listener from the pool");
  store_.erase(it);
  return {};
}

common::Result<void> ListenerPool::Drop(const ListenerKey& key) {
  std::unique_lock lock(mu_);
  return DropLocked(key);
}

void ListenerPool::DropAll() {
  std::unique_lock lock(mu_);
  // The keys are copied first because DropLocked erases from store_, which would invalidate the
  // iterator of a loop over it.
  std::vector<ListenerKey> keys;
  for (const auto& [key, handler] : store_) keys.push_back(key);
  for (const auto& key : keys) {
    if (auto dropped = DropLocked(key); !dropped) log_.Errorf("drop listener {} failed: {}", key, dropped.error().Text());
  }
}

std::vector<std::string> ListenerPool::All() const {
  // Copied under the lock, which is released before Get takes it: a thread must not lock a
  // shared_mutex it already holds. A listener dropped in between is just left out.
  std::vector<ListenerKey> keys;
  {
    std::shared_lock lock(mu_);
    for (const auto& [key, handler] : store_) keys.push_back(key);
  }
  std::vector<std::string> out;
  for (const auto& key : keys) {
    if (auto addr = Get(key)) out.push_back(*addr);
  }
  return out;
}

std::size_t ListenerPool::Length() const {
  std::shared_lock lock(mu_);
  return store_.size();
}

asio::awaitable<void> ListenerPool::ServeHandlers() {
  log_.Debug("start serve listener handlers");
  for (;;) {
    // Gives nothing once the channel is closed, which DisposeOnCancel does after the accept loops
    // have ended. Until then the loop keeps draining events even though cancel_ has closed, unless
    // a send below is cut off by it.
    auto event = co_await handler_events_.Receive();
    if (!event) break;
    if (auto* connection = std::get_if<ConnectionPtr>(&*event)) {
      if (!*connection) continue;
      // The connection is kept here while it is offered, because when the send fails this task is
      // the last to hold it and closes it.
      ConnectionPtr up = std::move(*connection);
      log::AddFieldsFrom(log_, up).Trace("passing up connection");
      if (!co_await output_.Send(up, cancel_)) {
        (void)up->Close();
        break;
      }
      log_.Trace("connection passed up");
      continue;
    }
    auto failure = std::move(std::get<HandlerFailure>(*event));
    if (KindOf(failure.err) != ErrorKind::kListenerHandler) {
      log_.Tracef("ignore non listener error: {}", failure.err.Text());
      continue;
    }
    std::shared_ptr<ListenerHandler> handler;
    {
      // The lock covers only the look-up, since Drop below needs mu_ exclusively and would block
      // on it. The copied pointer keeps the handler valid afterwards.
      std::shared_lock lock(mu_);
      if (auto it = store_.find(failure.key); it != store_.end()) handler = it->second;
    }
    // The listener was dropped while its failure was under way, so its end is expected and is not
    // passed up.
    if (!handler) {
      log_.Tracef("ignore error from already dropped out listener {}: {}", failure.key, failure.err.Text());
      continue;
    }
    const auto log = log::AddFieldsFrom(log_, handler);
    if (IsNetwork(failure.err)) {
      log.Debugf("listener network error: {}; drop it and go further", failure.err.Text());
      // Dropped before the error goes up, so whoever receives the error can listen on the same key
      // again.
      if (auto dropped = Drop(failure.key); !dropped) log.Errorf("{}", dropped.error().Text());
    } else {
      log.Tracef("listener error: {}; pass the error up", failure.err.Text());
    }
    ProtocolEvent up(std::move(failure.err));
    if (!co_await errors_.Send(std::move(up), cancel_)) break;
    log.Trace("error passed up");
  }
  log_.Debug("stop serve listener handlers");
}

asio::awaitable<void> ListenerPool::DisposeOnCancel() {
  co_await cancel_.Wait();
  DropAll();
  // Waits for the accept loops, not for the handshakes, which the drop has aborted.
  co_await live_.Wait();
  handler_events_.Close();
  // Only the serve task writes to output_ and errors_, so after Done the pool puts nothing more
  // into either.
  co_await serving_.Wait();
  done_.Close();
}

}  // namespace sipstack::transport
