#include "pkg/sipstack/transaction/layer.h"

#include <algorithm>
#include <vector>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include "pkg/common/async/spawn.h"
#include "pkg/sipstack/sip/errors.h"
#include "pkg/sipstack/sip/factories.h"
#include "pkg/sipstack/transaction/key.h"
#include "pkg/sipstack/util/rand.h"

namespace sipstack::transaction {

namespace {
constexpr std::string_view kCanceled = "transaction layer is canceled";

// Why a message has no transaction key, as a reason of its own for each header missing: the
// key's texts name the header before the message ("'CSeq' header not found in message ...").
std::string_view KeyFailure(std::string_view text) {
  const auto at = text.find(" message '");
  return at == std::string_view::npos ? std::string_view("no transaction key") : text.substr(0, at);
}

// What a server transaction counts towards: the server bound, and the INVITE bound too.
std::pair<bool, bool> Counts(const CommonTx& tx) {
  if (tx.IsClient()) return {false, false};
  return {true, static_cast<const ServerTx&>(tx).IsInvite()};
}
}

std::shared_ptr<Layer> Layer::NewLayer(const asio::any_io_executor& executor, sip::Transport& transport,
                                       const log::Logger& logger, const ipfilter::IPFilter* filter,
                                       TimerValues timers, TxLimits limits,
                                       RequestScreen screen) {
  auto layer = std::make_shared<Layer>(executor, transport, logger, filter, timers, limits, std::move(screen));
  // A transaction may end after the layer is gone (one whose first send failed, dropped by
  // Request at once).
  layer->env_->on_end = [weak = std::weak_ptr<Layer>(layer)](CommonTx& tx) {
    if (auto alive = weak.lock()) alive->Drop(tx);
  };
  // The dispatch task is one coroutine, run on the executor itself: a strand of its own would
  // serialise nothing more (its wait on the queue and the stop signal completes once, under the
  // queue's lock), and on the one thread of the SIP loop every hand-over through a strand costs
  // its queue, lock and wrapped executor.
  common::async::Spawn(executor, [layer]() { return layer->ListenMessages(); },
                       {.name = "transaction layer dispatch"});
  return layer;
}

Layer::Layer(const asio::any_io_executor& executor, sip::Transport& transport, const log::Logger& logger,
             const ipfilter::IPFilter* filter, TimerValues timers, TxLimits limits, RequestScreen screen)
    : executor_(executor), env_(std::make_shared<TxEnv>()), filter_(filter), limits_(limits),
      screen_(std::move(screen)) {
  env_->executor = executor;
  env_->transport = &transport;
  env_->log = logger.WithPrefix("transaction.Layer").WithFields({{"transaction_layer_ptr", fmt::format("{}", fmt::ptr(this))}});
  env_->timers = timers;
}

Layer::~Layer() = default;

std::string Layer::String() const { return fmt::format("transaction.Layer<{}>", env_->log.Fields().String()); }

void Layer::Cancel() {
  {
    std::unique_lock lock(store_mu_);
    stopping_ = true;
  }
  if (canceled_.Close() && env_->log.Enabled(log::Level::kDebug)) env_->log.Debug("transaction layer canceled");
}

std::size_t Layer::Size() const {
  std::shared_lock lock(store_mu_);
  return store_.size();
}

bool Layer::Put(const std::shared_ptr<CommonTx>& tx) {
  std::unique_lock lock(store_mu_);
  if (stopping_) return false;
  if (auto it = store_.find(tx->KeyRef()); it != store_.end()) {
    // A key taken again (a caller reusing a branch): the newer transaction wins; the older
    // one runs out on its own timers but is no longer the layer's to wait for.
    Count(*it->second, false);
    store_.erase(it);
    tx_wg_.Done();
  }
  store_.emplace(tx->KeyRef(), tx);
  Count(*tx, true);
  tx_wg_.Add();
  return true;
}

void Layer::Count(const CommonTx& tx, bool stored) {
  const auto [server, invite] = Counts(tx);
  if (server) stored ? ++server_live_ : --server_live_;
  if (invite) stored ? ++invite_live_ : --invite_live_;
  peak_since_trim_ = std::max(peak_since_trim_, server_live_);
}

bool Layer::RefusedForLimits(const sip::Request& request) {
  std::size_t server, invite;
  {
    std::shared_lock lock(store_mu_);
    server = server_live_;
    invite = invite_live_;
  }
  const auto to = request.To();
  const bool in_dialog = to && to->params && to->params->Has("tag");
  std::string_view reason;
  if (server >= (in_dialog ? limits_.InDialogBound() : limits_.max_server)) {
    reason = "server transactions";
  } else if (!in_dialog && request.IsInvite() && invite >= limits_.max_invite) {
    reason = "INVITE transactions";
  } else {
    return false;
  }
  if (limits_.on_refused) limits_.on_refused(reason);
  env_->log.Limitedf(log::Level::kWarning, reason,
                     "{} live server transactions, {} of them INVITE (limits {} and {}): {} answered 503", server,
                     invite, limits_.max_server, limits_.max_invite, request.Short());
  auto answer = sip::NewResponseFromRequest(sip::NextMessageID(), request, 503, "Service Unavailable", "");
  answer->AppendHeader(std::make_shared<sip::GenericHeader>("Retry-After", std::to_string(limits_.retry_after.count())));
  // A final answer of our own: the dialog it would make is ours to tag (RFC 3261 8.2.6.2).
  if (auto answer_to = answer->To(); answer_to && !in_dialog) {
    if (!answer_to->params) answer_to->params.emplace();
    answer_to->params->Add("tag", util::RandString(8));
  }
  if (auto sent = env_->transport->Send(answer); !sent) {
    env_->log.Limitedf(log::Level::kError, "503 send", "respond '503 Service Unavailable': {}", sent.error().Text());
  }
  return true;
}

void Layer::Drop(const CommonTx& tx) {
  bool trim = false;
  {
    std::unique_lock lock(store_mu_);
    auto it = store_.find(tx.KeyRef());
    if (it == store_.end() || it->second.get() != &tx) return;
    Count(tx, false);
    store_.erase(it);
    if (peak_since_trim_ >= limits_.trim_after_peak && server_live_ <= peak_since_trim_ / 8) {
      peak_since_trim_ = server_live_;
      // The table's own slots go too: it never shrinks by itself.
      store_.rehash(0);
      trim = true;
    }
    tx_wg_.Done();
  }
  if (env_->log.Enabled(log::Level::kDebug)) env_->log.Debug("transaction deleted");
  if (trim) TrimMemory();
}

void Layer::TrimMemory() {
  ++trims_;
#ifdef __GLIBC__
  // Off the transaction's strand and the store's lock: a trim of a large heap takes a while.
  asio::post(executor_, [] { malloc_trim(0); });
#endif
}

void Layer::TerminateAll() {
  std::vector<std::shared_ptr<CommonTx>> live;
  {
    std::shared_lock lock(store_mu_);
    live.reserve(store_.size());
    for (const auto& [key, tx] : store_) live.push_back(tx);
  }
  for (const auto& tx : live) tx->Terminate();
}

void Layer::RefusedInput(const common::Error& err, std::string_view reason) const {
  const log::Logger& log = env_->log;
  log.Limitedf(log::Level::kError, reason, "{}", sip::WithoutDump(err.Text()));
  if (log.Enabled(log::Level::kDebug)) log.Debug(err.Text());
}

std::shared_ptr<CommonTx> Layer::Match(const sip::Message& message, bool client, std::string* why) const {
  auto fail = [&](auto&&... reason) -> std::shared_ptr<CommonTx> {
    if (why) {
      *why = fmt::format("{} failed to match message '{}' to {} transaction: ", String(), message.Short(),
                         client ? "client" : "server");
      (why->append(reason), ...);
    }
    return nullptr;
  };
  auto key = client ? MakeClientTxKey(message) : MakeServerTxKey(message);
  if (!key) return fail(key.error().Text());
  std::shared_ptr<CommonTx> tx = Find(*key);
  if (!tx) return fail("transaction with key '", *key, "' not found");
  if (tx->IsClient() != client) {
    return fail("found ", tx->String(), client ? " is not a client transaction" : " is not server transaction");
  }
  return tx;
}

asio::awaitable<void> Layer::ListenMessages() {
  const log::Logger& log = env_->log;
  if (log.Enabled(log::Level::kDebug)) log.Debug("start listen messages");
  auto messages = env_->transport->Messages();
  for (;;) {
    std::optional<sip::MessagePtr> message = co_await messages.Receive(canceled_);
    if (!message) {
      // The Transport closes its queue only after the layer stopped; should it close first,
      // the layer still waits to be told to stop.
      if (!canceled_.IsClosed()) co_await canceled_.Wait();
      break;
    }
    if (filter_ && filter_->Enabled() && !filter_->IsIPAllowed((*message)->Source())) {
      log.Limitedf(log::Level::kWarning, "whitelist",
                   "spam msg on transaction layer skipped by ip whitelist, bad IP is {} startLine = {}",
                   (*message)->Source(), (*message)->StartLine());
      continue;
    }
    co_await HandleMessage(std::move(*message));
  }
  if (log.Enabled(log::Level::kDebug)) log.Debug("stop listen messages");
  TerminateAll();
  co_await tx_wg_.Wait();
  requests_.Close();
  responses_.Close();
  acks_.Close();
  errs_.Close();
  done_.Close();
}

asio::awaitable<void> Layer::HandleMessage(sip::MessagePtr message) {
  if (canceled_.IsClosed()) co_return;
  if (message->IsRequest()) {
    co_await HandleRequest(std::static_pointer_cast<sip::Request>(std::move(message)));
  } else {
    co_await HandleResponse(std::static_pointer_cast<sip::Response>(std::move(message)));
  }
}

asio::awaitable<void> Layer::HandleRequest(sip::RequestPtr request) {
  const log::Logger& log = env_->log;
  // The key is made once: it finds the transaction of a copy, or names the new one.
  auto key = MakeServerTxKey(*request);
  if (key) {
    if (auto matched = Find(*key); matched && !matched->IsClient()) {
      if (auto received = matched->Receive(request); !received) RefusedInput(received.error(), "refused request");
      co_return;
    }
  }
  if (screen_ && !screen_(request)) co_return;
  if (request->IsAck()) {
    co_await acks_.Send(std::move(request), canceled_);
    co_return;
  }
  if (request->IsCancel()) {
    auto answer = sip::NewResponseFromRequest(sip::NextMessageID(), *request, 481, "Transaction Does Not Exist", "");
    if (auto sent = env_->transport->Send(answer); !sent && log.Enabled(log::Level::kError)) {
      log.Errorf("respond '481 Transaction Does Not Exist' on non-matched CANCEL request: {}", sent.error().Text());
    }
    co_return;
  }
  if (!key) {
    RefusedInput(key.error(), KeyFailure(key.error().Text()));
    co_return;
  }
  if (RefusedForLimits(*request)) co_return;
  auto tx = NewServerTx(std::move(request), env_, std::move(*key));
  if (log.Enabled(log::Level::kDebug)) log.Debug("new server transaction created");
  if (auto init = tx->Init(); !init) {
    if (log.Enabled(log::Level::kError)) log.Error(init.error().Text());
    co_return;
  }
  if (!Put(tx)) {
    tx->Terminate();
    co_return;
  }
  co_await requests_.Send(std::shared_ptr<sip::ServerTransaction>(std::move(tx)), canceled_);
}

asio::awaitable<void> Layer::HandleResponse(sip::ResponsePtr response) {
  const log::Logger& log = env_->log;
  std::string why;
  auto matched = Match(*response, true, log.Enabled(log::Level::kTrace) ? &why : nullptr);
  if (!matched) {
    if (log.Enabled(log::Level::kTrace)) log.Tracef("passing up non-matched SIP response: {}", why);
    co_await responses_.Send(std::move(response), canceled_);
    co_return;
  }
  if (auto received = matched->Receive(response); !received) RefusedInput(received.error(), "refused response");
}

common::Result<std::shared_ptr<sip::ClientTransaction>> Layer::Request(sip::RequestPtr request) {
  if (canceled_.IsClosed()) return common::Fail(std::string(kCanceled));
  if (request->IsAck()) return common::Fail("ACK request must be sent directly through transport");
  auto tx = NewClientTx(std::move(request), env_);
  if (!tx) return std::unexpected(tx.error());
  if (env_->log.Enabled(log::Level::kDebug)) env_->log.Debug("client transaction created");
  // Stored before the first send, so that a response as fast as the send finds it.
  if (!Put(*tx)) {
    (*tx)->Terminate();
    return common::Fail(std::string(kCanceled));
  }
  if (auto init = (*tx)->Init(); !init) {
    Drop(**tx);
    return std::unexpected(init.error());
  }
  return std::shared_ptr<sip::ClientTransaction>(*tx);
}

common::Result<std::shared_ptr<sip::ServerTransaction>> Layer::Respond(sip::ResponsePtr response) {
  if (canceled_.IsClosed()) return common::Fail(std::string(kCanceled));
  std::string why;
  auto matched = Match(*response, false, &why);
  if (!matched) return common::Fail(std::move(why));
  auto tx = std::static_pointer_cast<ServerTx>(matched);
  if (auto responded = tx->Respond(std::move(response)); !responded) return std::unexpected(responded.error());
  return std::shared_ptr<sip::ServerTransaction>(tx);
}

std::shared_ptr<CommonTx> Layer::Find(std::string_view key) const {
  std::shared_lock lock(store_mu_);
  auto it = store_.find(key);
  return it != store_.end() ? it->second : nullptr;
}

void Layer::TransportFailed(const TransactionKey& key, common::Error err) {
  if (auto tx = Find(key)) tx->TransportFailed(std::move(err));
}

}  // namespace sipstack::transaction
