#include "pkg/sipstack/transport/connection_pool.h"

#include <algorithm>
#include <array>
#include <ctime>
#include <memory>
#include <mutex>

#include <boost/asio/defer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "pkg/common/async/spawn.h"
#include "pkg/common/async/timer.h"
#include "pkg/sipstack/sip/core.h"
#include "pkg/sipstack/sip/errors.h"
#include "pkg/sipstack/sip/parser/header_parser.h"
#include "pkg/sipstack/sip/parser/message_parser.h"
#include "pkg/sipstack/sip/request.h"
#include "pkg/sipstack/transport/errors.h"
#include "pkg/sipstack/transport/target.h"

namespace sipstack::transport {

namespace {

using Clock = std::chrono::steady_clock;

// The largest UDP payload over IPv4.
constexpr std::size_t kReadBuffer = 65507;

// A stream's read buffer starts small, so that an idle connection costs little, and doubles
// while reads fill it, up to the parser's bound on a message head.
constexpr std::size_t kFirstStreamRead = 2048;
const std::size_t kMostStreamRead = sip::parser::Limits{}.max_head_bytes;

// Datagrams read in a row before the read loop lets the other tasks of its thread run.
constexpr int kDatagramsPerYield = 32;

// Datagrams one read of a drain takes from the socket.
constexpr std::size_t kDrainBatch = 32;

// The reason a shed datagram is counted under.
constexpr std::string_view kShedReason = "read backlog";

// Consecutive failed reads of the datagram socket wait this long, doubling up to the cap.
constexpr Duration kFirstBackoff = std::chrono::milliseconds(1);
constexpr Duration kMaxBackoff = std::chrono::seconds(1);

bool IsSyntaxError(const common::Error& err) { return sip::IsSyntax(err) || sip::IsBroken(err); }

// The bytes without the zero bytes at both ends are empty.
bool OnlyZeros(std::string_view bytes) { return bytes.find_first_not_of('\0') == std::string_view::npos; }

// Whether `text` holds "rport" in any case: a Via without it has no rport parameter.
bool MentionsRport(std::string_view text) {
  constexpr std::string_view kRport = "rport";
  for (std::size_t i = 0; i + kRport.size() <= text.size(); ++i) {
    std::size_t k = 0;
    while (k < kRport.size() && (text[i + k] | 0x20) == kRport[k]) ++k;
    if (k == kRport.size()) return true;
  }
  return false;
}

std::string TtlText(Duration ttl) {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(ttl).count();
  return fmt::format("{}h{}m{}s", s / 3600, s / 60 % 60, s % 60);
}

}  // namespace

// ---- handler ----

ConnectionHandler::ConnectionHandler(ConnectionPtr connection, HandlerTimes times,
                                     common::async::Chan<HandlerFailure> events, ProtocolEvents output,
                                     MessageSink pass_up, sip::MessageMapper mapper, const log::Logger& log,
                                     std::shared_ptr<const DatagramLimits> datagrams)
    : connection_(std::move(connection)),
      times_(times),
      events_(std::move(events)),
      output_(std::move(output)),
      pass_up_(std::move(pass_up)),
      mapper_(std::move(mapper)),
      datagrams_(datagrams ? std::move(datagrams) : std::make_shared<const DatagramLimits>()),
      ptr_(PtrString(this)),
      log_(log.WithPrefix("transport.ConnectionHandler")
               .WithFields({{"connection_handler_ptr", ptr_},
                            {"connection_ptr", PtrString(connection_.get())},
                            {"connection_key", connection_->Key()},
                            {"connection_network", connection_->Network()}})),
      pool_log_(log),
      message_fields_({{"connection_key", connection_->Key()}}) {
  const Duration idle = times_.accepted && times_.first_message_ttl > Duration::zero() ? times_.first_message_ttl
                                                                                      : times_.ttl;
  if (idle > Duration::zero()) {
    idle_at_ = Clock::now() + idle;
    expiry_ = idle_at_->time_since_epoch().count();
  }
  if (idle > Duration::zero() || times_.ttl > Duration::zero() || times_.head_timeout > Duration::zero()) {
    // Without an idle deadline only a head deadline arms it later.
    timer_ = timing::NewTimer(connection_->GetStrand(), idle > Duration::zero() ? idle : times_.head_timeout);
    if (idle <= Duration::zero()) timer_->Stop();
  }
}

void ConnectionHandler::Rearm() {
  std::optional<Clock::time_point> at = idle_at_;
  if (head_at_ && (!at || *head_at_ < *at)) at = head_at_;
  if (!at) {
    expiry_ = 0;
    timer_->Stop();
    return;
  }
  expiry_ = at->time_since_epoch().count();
  timer_->Reset(*at - Clock::now());
}

void ConnectionHandler::WatchHead(bool midway) {
  if (times_.head_timeout <= Duration::zero() || midway == head_at_.has_value()) return;
  if (midway) {
    head_at_ = Clock::now() + times_.head_timeout;
  } else {
    head_at_.reset();
  }
  Rearm();
}

void ConnectionHandler::Cancel() {
  if (!canceled_.Close()) return;
  (void)connection_->Close();
  log_.Debug("connection handler canceled");
}

bool ConnectionHandler::Expired() const {
  const auto at = expiry_.load();
  return at != 0 && Clock::time_point(Clock::duration(at)) < Clock::now();
}

Clock::time_point ConnectionHandler::Expiry() const { return Clock::time_point(Clock::duration(expiry_.load())); }

std::string ConnectionHandler::String() const {
  return fmt::format("transport.ConnectionHandler<{}>", log_.Fields().String());
}

asio::awaitable<void> ConnectionHandler::Serve() {
  log_.Debug("begin serve connection");
  if (timer_) common::async::Spawn(connection_->GetStrand(), [self = shared_from_this()] { return self->WatchExpiry(); },
                                   {.name = "connection expiry"});
  if (connection_->Streamed()) {
    co_await ReadStream();
  } else {
    co_await ReadDatagrams();
  }
  log_.Debug("stop serve connection");
  done_.Close();
}

asio::awaitable<void> ConnectionHandler::WatchExpiry() {
  auto fired = timer_->C();
  while (co_await fired->Receive(canceled_)) {
    const bool head = head_at_ && *head_at_ <= Clock::now();
    if (head) log_.Debugf("message begun {} ago is not whole yet: closing", TtlText(times_.head_timeout));
    auto expired = NewExpireError(head ? "message head timed out" : "connection expired");
    const std::string remote = connection_->RemoteAddr();
    co_await HandleError(std::move(expired), remote);
  }
}

asio::awaitable<void> ConnectionHandler::ReadDatagrams() {
  log_.Debug("begin read connection");
  sip::parser::PacketParser parser(log_);
  // One buffer for the datagram a wait reads, one for each datagram of a drain; each written
  // only as far as its datagram, so that the pages beyond are never touched.
  const auto memory = std::make_unique_for_overwrite<char[]>(kReadBuffer * (1 + kDrainBatch));
  const std::span<char> waited(memory.get(), kReadBuffer);
  std::array<std::span<char>, kDrainBatch> batch;
  for (std::size_t i = 0; i < kDrainBatch; ++i) batch[i] = {memory.get() + (i + 1) * kReadBuffer, kReadBuffer};
  DatagramBacklog backlog(datagrams_->backlog, datagrams_->max_wait);
  // The sender of the last datagram, written out only for an error line.
  std::optional<asio::ip::udp::endpoint> last_from;
  std::string host;  // the address of last_from
  const auto last_source = [&] { return last_from ? AddrString(*last_from) : std::string("<nil>"); };
  int failures = 0;
  int since_yield = 0;
  Duration backoff = kFirstBackoff;
  while (!canceled_.IsClosed()) {
    // What waits in the socket comes into the backlog before each message is handed up, so
    // that a flood of one class never hides a datagram of a higher one in the kernel's queue,
    // nor makes the kernel drop it. With none waiting, the read waits for the next datagram,
    // the oldest there is.
    std::optional<common::Error> failure;
    std::optional<DatagramBacklog::Entry> next;
    std::string_view bytes;
    asio::ip::udp::endpoint from;
    if (auto drained = DrainSocket(backlog, batch); !drained) {
      failure = std::move(drained.error());
    } else if ((next = backlog.Pop())) {
      bytes = next->bytes;
      from = next->from;
    } else {
      auto read = co_await connection_->ReadFrom(waited);
      if (!read) {
        failure = std::move(read.error());
      } else if (!read->source) {
        continue;  // refused by the whitelist
      } else {
        bytes = std::string_view(waited.data(), read->size);
        from = *read->source;
      }
    }
    if (failure) {
      if (canceled_.IsClosed()) break;
      // The socket stays open: a failed read is reported and reading goes on, slower while
      // the failures repeat.
      co_await HandleError(std::move(*failure), last_source());
      if (++failures > 1) {
        if (!co_await common::async::SleepFor(backoff, canceled_)) break;
        backoff = std::min(backoff * 2, kMaxBackoff);
      }
      continue;
    }
    failures = 0;
    backoff = kFirstBackoff;
    if (OnlyZeros(bytes)) {
      if (log_.Enabled(log::Level::kTrace)) log_.Tracef("skip empty data: {:?}", bytes);
      continue;
    }
    // Datagrams of one peer come in runs: its address is written out once per run.
    if (!last_from || last_from->address() != from.address()) host = from.address().to_string();
    last_from = from;
    auto parsed = parser.ParseMessage(bytes);
    if (!parsed) {
      co_await HandleError(std::move(parsed.error()), last_source());
      continue;
    }
    // A new call the admission refuses is answered here, before any stage above takes it.
    if (datagrams_->refuse_call && IsNewInvite(bytes)) {
      if (const std::string_view reason = datagrams_->refuse_call(**parsed); !reason.empty()) {
        Refuse(bytes, from, reason);
        continue;
      }
    }
    co_await HandleMessage(std::move(*parsed), host, from.port());
    // A message handed up may run up the stages above on this thread at once, and a socket
    // that always has a datagram waiting never makes the read wait: every so many datagrams
    // the loop lets the other tasks of its thread run.
    if (++since_yield == kDatagramsPerYield) {
      since_yield = 0;
      co_await asio::defer(connection_->GetStrand(), asio::use_awaitable);
    }
  }
  parser.Stop();
  (void)connection_->Close();
  log_.Debug("stop read connection");
}

common::Result<void> ConnectionHandler::DrainSocket(DatagramBacklog& backlog,
                                                    std::span<const std::span<char>> batch) {
  std::array<Datagram, kDrainBatch> read;
  // Bounded, so that a socket filled faster than it is read still lets a message go up.
  const std::size_t most = std::max(kDrainBatch, 4 * datagrams_->backlog);
  for (std::size_t total = 0; total < most;) {
    auto n = connection_->ReadWaiting(batch, read);
    if (!n) return std::unexpected(std::move(n.error()));
    const auto now = DatagramBacklog::Clock::now();
    for (std::size_t i = 0; i < *n; ++i) {
      const std::string_view bytes(batch[i].data(), read[i].size);
      if (OnlyZeros(bytes)) {
        if (log_.Enabled(log::Level::kTrace)) log_.Tracef("skip empty data: {:?}", bytes);
        continue;
      }
      DatagramBacklog::Entry entry{std::string(bytes), *read[i].source, ClassifyDatagram(bytes), now};
      if (auto shed = backlog.Push(std::move(entry))) {
        log_.Limitedf(log::Level::kWarning, "datagram shed",
                      "datagrams come faster than they are handled: one of the lowest class waiting shed");
        Refuse(shed->bytes, shed->from, kShedReason);
      }
    }
    if (*n < batch.size()) break;  // the socket is empty
    total += *n;
  }
  return {};
}

void ConnectionHandler::Refuse(std::string_view bytes, const asio::ip::udp::endpoint& from, std::string_view reason) {
  if (datagrams_->on_shed) datagrams_->on_shed(reason);
  auto answer = MakeShedAnswer(bytes, from, datagrams_->retry_after);
  if (!answer) return;
  const asio::ip::udp::endpoint to(from.address(), answer->port);
  if (auto sent = connection_->WriteTo(answer->bytes, to); !sent) {
    log_.Limitedf(log::Level::kWarning, "shed answer", "503 of a refused request not sent: {}", sent.error().Text());
  }
}

asio::awaitable<void> ConnectionHandler::ReadStream() {
  log_.Debug("begin read connection");
  // The parser hands what a write completes to the sink before the write returns; the
  // messages are passed up here, in order, before the next read.
  std::vector<common::Result<sip::MessagePtr>> parsed;
  sip::parser::Parser parser([&parsed](common::Result<sip::MessagePtr> out) { parsed.push_back(std::move(out)); },
                             log_);
  std::vector<char> buffer(kFirstStreamRead);
  const std::string remote = connection_->RemoteAddr();
  auto peer = NewTargetFromAddr(remote);
  const std::string host = peer ? std::string(Unbracket(peer->Host)) : std::string();
  const sip::Port port = peer && peer->Port ? *peer->Port : 0;
  common::Error end;
  for (;;) {
    auto read = co_await connection_->Read(buffer);
    if (!read) {
      end = std::move(read.error());
      break;
    }
    const std::string_view bytes(buffer.data(), *read);
    if (OnlyZeros(bytes)) {
      if (log_.Enabled(log::Level::kTrace)) log_.Tracef("skip empty data: {:?}", bytes);
      continue;
    }
    auto written = parser.Write(bytes);
    if (*read == buffer.size() && buffer.size() < kMostStreamRead) {
      buffer.resize(std::min(buffer.size() * 2, kMostStreamRead));
    }
    std::optional<common::Error> framing;
    for (auto& out : parsed) {
      if (out) {
        co_await HandleMessage(std::move(*out), host, port);
      } else if (parser.Broken()) {
        framing = std::move(out.error());  // the last error is the one that broke the stream
      } else {
        co_await HandleError(std::move(out.error()), remote);
      }
    }
    parsed.clear();
    if (parser.Broken()) {
      // The message boundaries are lost: nothing after this point is read as a message.
      end = NewConnectionError(framing ? *framing : common::Error("stream framing lost"), "parse",
                               connection_->Network(), remote, connection_->LocalAddr(), PtrString(connection_.get()));
      break;
    }
    if (!written) co_await HandleError(std::move(written.error()), remote);
    WatchHead(parser.Buffered() > 0);
  }
  co_await HandleError(std::move(end), remote);
  parser.Stop();
  (void)connection_->Close();
  log_.Debug("stop read connection");
}

asio::awaitable<void> ConnectionHandler::HandleMessage(sip::MessagePtr message, std::string_view host,
                                                       sip::Port port) {
  message->SetDestination(connection_->LocalAddr());
  if (!message->IsRequest()) {
    message->SetSource(sip::JoinHostPort(host, port));
  } else if (!SourceFromWaitingVia(*message, host, port)) {
    auto hop = message->ViaHop();
    if (!hop) {
      if (log_.Enabled(log::Level::kWarning)) {
        log::AddFieldsFrom(log_, message)
            .Limitedf(log::Level::kWarning, "no Via", "ignore message without 'Via' header from {}",
                      sip::JoinHostPort(host, port));
      }
      co_return;
    }
    const bool rport = StampTopHop(*hop, host, port);
    if (connection_->Streamed() || rport) {
      message->SetSource(sip::JoinHostPort(host, port));
    } else {
      // Without rport the reply goes to the port the Via names (RFC 3261 18.2.2).
      message->SetSource(sip::JoinHostPort(host, hop->port ? *hop->port : sip::DefaultPort(connection_->Network())));
    }
  }
  message->SetTransport(connection_->Network());
  message->StampReceived(message_fields_, std::chrono::system_clock::now());
  if (mapper_) message = mapper_(std::move(message));
  // Before the hand-over: whoever has seen the message may count on the connection having
  // spoken. Written on the strand only; the pool reads it to choose whom to close at the limit.
  const bool first = !spoke_.load(std::memory_order_relaxed);
  if (first) spoke_.store(true, std::memory_order_relaxed);
  if (message) {
    if (pool_log_.Enabled(log::Level::kTrace)) log::AddFieldsFrom(pool_log_, message).Trace("passing up SIP message");
    bool taken = false;
    if (pass_up_) {
      taken = co_await pass_up_(std::move(message), canceled_);
    } else {
      taken = co_await output_.Send(ProtocolEvent(std::move(message)), canceled_);
    }
    if (!taken) co_return;
    pool_log_.Trace("SIP message passed up");
  }
  if (times_.ttl > Duration::zero()) {
    idle_at_ = Clock::now() + times_.ttl;
    Rearm();
  } else if (first && idle_at_) {
    // A connection without time to live that was on its short first wait.
    idle_at_.reset();
    Rearm();
  }
}

bool ConnectionHandler::SourceFromWaitingVia(sip::Message& request, std::string_view host, sip::Port port) const {
  const auto value = request.FirstWaitingValue("via");
  sip::parser::PlainSentBy sent_by;
  // Received is added for a sent-by other than the packet's address, rport filled when asked.
  if (!value || host.empty() || !sip::parser::ReadPlainSentBy(*value, sent_by) || sent_by.host != host ||
      MentionsRport(sent_by.params)) {
    return false;
  }
  if (connection_->Streamed()) {
    request.SetSource(sip::JoinHostPort(host, port));
  } else {
    // Without rport the reply goes to the port the Via names (RFC 3261 18.2.2).
    request.SetSource(sip::JoinHostPort(host, sent_by.port ? *sent_by.port : sip::DefaultPort(connection_->Network())));
  }
  return true;
}

asio::awaitable<void> ConnectionHandler::HandleError(common::Error err, std::string_view source) {
  if (IsSyntaxError(err)) {
    if (log_.Enabled(log::Level::kTrace)) log_.Tracef("ignore error: {}", err.Text());
    co_return;
  }
  auto wrapped = NewConnectionHandlerError(err, ptr_, connection_->Network(), connection_->LocalAddr(), source);
  HandlerFailure event{std::move(wrapped), std::move(err), connection_->Key()};
  co_await events_.Send(std::move(event), canceled_);
}

// ---- pool ----

std::shared_ptr<ConnectionPool> ConnectionPool::New(const asio::any_io_executor& executor, ProtocolEvents output,
                                                    common::async::Signal cancel, sip::MessageMapper mapper,
                                                    const log::Logger& log, MessageSink pass_up,
                                                    DatagramLimits datagrams) {
  auto pool = std::make_shared<ConnectionPool>(executor, std::move(output), std::move(cancel), std::move(mapper), log,
                                               std::move(pass_up), std::move(datagrams));
  pool->serving_.Add(1);
  // The task is one coroutine on the executor itself: its steps never overlap, its waits
  // complete once under their queue's lock, and a strand of its own would add a queue, a lock
  // and a wrapped executor to every message it hands on.
  common::async::Spawn(executor, [pool] { return pool->ServeHandlers(); },
                       {.name = "connection pool", .on_exit = [serving = pool->serving_] { serving.Done(); }});
  common::async::Spawn(executor, [pool] { return pool->DisposeOnCancel(); }, {.name = "connection pool disposal"});
  return pool;
}

ConnectionPool::ConnectionPool(const asio::any_io_executor& executor, ProtocolEvents output,
                               common::async::Signal cancel, sip::MessageMapper mapper, const log::Logger& log,
                               MessageSink pass_up, DatagramLimits datagrams)
    : executor_(executor),
      output_(std::move(output)),
      pass_up_(std::move(pass_up)),
      datagrams_(std::make_shared<const DatagramLimits>(std::move(datagrams))),
      cancel_(std::move(cancel)),
      mapper_(std::move(mapper)),
      ptr_(PtrString(this)),
      log_(log.WithPrefix("transport.ConnectionPool").WithFields({{"connection_pool_ptr", ptr_}})) {}

std::string ConnectionPool::String() const {
  return fmt::format("transport.ConnectionPool<{}>", log_.Fields().String());
}

common::Result<void> ConnectionPool::Put(ConnectionPtr connection, Duration ttl) {
  return Put(std::move(connection), HandlerTimes{.ttl = ttl});
}

common::Result<void> ConnectionPool::Put(ConnectionPtr connection, HandlerTimes times) {
  std::shared_ptr<ConnectionHandler> handler;
  {
    std::unique_lock lock(mu_);
    const auto fail = [this](std::string cause) {
      return std::unexpected(NewPoolError(common::Error(std::move(cause)), "put connection", String()));
    };
    if (cancel_.IsClosed()) return fail("connection pool closed");
    if (connection->Key().empty()) return fail("empty connection key");
    if (store_.contains(connection->Key())) {
      return fail(fmt::format("key {} already exists in the pool", connection->Key()));
    }
    handler = std::make_shared<ConnectionHandler>(connection, times, handler_events_, output_, pass_up_, mapper_, log_,
                                                  connection->Streamed() ? nullptr : datagrams_);
    if (log_.Enabled(log::Level::kTrace)) {
      log::AddFieldsFrom(log_, handler).Tracef("put connection to the pool with TTL = {}", TtlText(times.ttl));
    }
    store_.emplace(connection->Key(), handler);
    if (times.accepted) {
      // The entries of connections since gone or heard from go once they outnumber the rest.
      if (silent_.size() > 2 * store_.size() + 64) {
        std::erase_if(silent_, [](const auto& weak) {
          auto h = weak.lock();
          return !h || h->Spoke();
        });
      }
      silent_.push_back(handler);
    }
    live_.Add(1);
  }
  // Started outside the lock: called on the connection's strand, Spawn runs the handler at
  // once, and what it reads may go up and come back to this pool (a response's Get) before
  // Spawn returns.
  common::async::Spawn(connection->GetStrand(), [handler] { return handler->Serve(); },
                       {.name = "connection handler", .on_exit = [live = live_] { live.Done(); }});
  return {};
}

bool ConnectionPool::DropOldestSilent() {
  std::unique_lock lock(mu_);
  while (!silent_.empty()) {
    auto handler = silent_.front().lock();
    silent_.pop_front();
    if (!handler || handler->Spoke()) continue;
    auto it = store_.find(handler->Key());
    if (it == store_.end() || it->second != handler) continue;
    log_.Limitedf(log::Level::kWarning, "connection limit close",
                  "stream connection limit reached, closing the oldest connection that sent no message yet ({})",
                  handler->Key());
    (void)DropLocked(handler->Key());
    return true;
  }
  return false;
}

std::shared_ptr<ConnectionHandler> ConnectionPool::Find(const ConnectionKey& key) const {
  std::shared_lock lock(mu_);
  auto it = store_.find(key);
  return it == store_.end() ? nullptr : it->second;
}

common::Result<ConnectionPtr> ConnectionPool::Get(const ConnectionKey& key) const {
  if (auto handler = Find(key)) return handler->Connection();
  return std::unexpected(NewPoolError(common::Error(fmt::format("connection {} not found in the pool", key)),
                                      "get connection", String()));
}

common::Result<void> ConnectionPool::DropLocked(const ConnectionKey& key) {
  auto it = store_.find(key);
  if (it == store_.end()) {
    return std::unexpected(NewPoolError(common::Error(fmt::format("connection {} not found in the pool", key)),
                                        "get connection", String()));
  }
  it->second->Cancel();
  if (log_.Enabled(log::Level::kTrace)) log::AddFieldsFrom(log_, it->second).Trace("drop connection from the pool");
  store_.erase(it);
  return {};
}

common::Result<void> ConnectionPool::Drop(const ConnectionKey& key) {
  std::unique_lock lock(mu_);
  return DropLocked(key);
}

void ConnectionPool::DropAll() {
  std::unique_lock lock(mu_);
  std::vector<ConnectionKey> keys;
  keys.reserve(store_.size());
  for (const auto& [key, handler] : store_) keys.push_back(key);
  for (const auto& key : keys) {
    if (auto dropped = DropLocked(key); !dropped) log_.Errorf("drop connection {} failed: {}", key, dropped.error().Text());
  }
}

std::vector<ConnectionPtr> ConnectionPool::All() const {
  std::shared_lock lock(mu_);
  std::vector<ConnectionPtr> out;
  out.reserve(store_.size());
  for (const auto& [key, handler] : store_) out.push_back(handler->Connection());
  return out;
}

std::size_t ConnectionPool::Length() const {
  std::shared_lock lock(mu_);
  return store_.size();
}

asio::awaitable<void> ConnectionPool::ServeHandlers() {
  log_.Debug("begin serve connection handlers");
  for (;;) {
    auto event = co_await handler_events_.Receive();
    if (!event) break;
    if (!co_await HandleFailure(std::move(*event))) break;
  }
  log_.Debug("stop serve connection handlers");
}

asio::awaitable<bool> ConnectionPool::HandleFailure(HandlerFailure failure) {
  auto handler = Find(failure.key);
  if (!handler) {
    if (log_.Enabled(log::Level::kTrace)) {
      log_.Tracef("ignore error from already dropped out connection {}: {}", failure.key, failure.err.Text());
    }
    co_return true;
  }
  const auto log = log_.WithFields({{"connection_handler", handler->String()}});
  const auto drop = [&] {
    if (auto dropped = Drop(failure.key); !dropped) log.Errorf("{}", dropped.error().Text());
  };
  if (IsExpired(failure.err)) {
    if (handler->Expired()) {
      log.Debug("connection expired, drop it and go further");
      drop();
    } else {
      log.Trace("ignore spurious connection expiry");
    }
    co_return true;
  }
  if (IsEndOfStream(failure.err)) {
    if (cancel_.IsClosed()) co_return false;
    if (log.Enabled(log::Level::kDebug)) log.Debugf("connection EOF: {}; drop it and go further", failure.err.Text());
    drop();
    if (KindOf(failure.inner) != ErrorKind::kConnection) co_return true;
  } else if (IsNetwork(failure.err)) {
    if (handler->Connection()->Streamed()) {
      if (log.Enabled(log::Level::kDebug)) {
        log.Debugf("connection network error: {}; drop it and pass the error up", failure.err.Text());
      }
      drop();
    } else if (log.Enabled(log::Level::kDebug)) {
      // The one socket of a UDP listen keeps serving; only the owner's stop closes it.
      log.Debugf("connection network error: {}; keep reading and pass the error up", failure.err.Text());
    }
  } else if (log.Enabled(log::Level::kTrace)) {
    log.Tracef("connection error: {}; pass the error up", failure.err.Text());
  }
  ProtocolEvent up(std::move(failure.inner));
  if (!co_await output_.Send(std::move(up), cancel_)) co_return false;
  log.Trace("error passed up");
  co_return true;
}

asio::awaitable<void> ConnectionPool::DisposeOnCancel() {
  co_await cancel_.Wait();
  DropAll();
  co_await live_.Wait();
  handler_events_.Close();
  co_await serving_.Wait();
  done_.Close();
}

}  // namespace sipstack::transport
