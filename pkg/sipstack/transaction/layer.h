#pragma once
// The transaction layer: between the Transport (the user agent's stack over the transport
// layer) and the user agent. It matches every incoming message to its transaction by key,
// creates a server transaction for each new request and hands it up, hands up the ACKs and
// responses that match nothing, answers an unmatched CANCEL 481, and starts a client
// transaction for each request sent through it.
//
// One dispatch task takes incoming messages in arrival order. It never waits on a
// transaction: each message goes to its transaction's strand (and runs there at once when the
// strand is idle), and a transaction's own queues never make it wait (see CommonTx). It waits
// only on the unbuffered queues to the user agent (Requests, Acks, Responses), so a user agent
// that stops reading stalls incoming traffic, as it should. A transaction tells the layer when it ends, which removes it from
// the store; when the layer stops, every live transaction is terminated, and the queues and
// then Done close once all have ended.
//
// The live server transactions are bounded (TxLimits): each answered non-INVITE request is
// kept 64*T1, each INVITE (with the session made for it above) until its ACK or 64*T1, so a
// flood would otherwise hold memory without end. Past a bound a new request is answered 503
// with Retry-After at once, and no transaction is made for it; a request inside a dialog has
// a bound a quarter higher, so a live call's BYE or re-INVITE passes while new ones are
// refused. Copies and ACKs and CANCELs of live transactions are matched before any bound.

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/unordered/unordered_flat_map.hpp>

#include "pkg/common/async/chan.h"
#include "pkg/common/async/signal.h"
#include "pkg/common/async/wait_group.h"
#include "pkg/ipfilter/ip_filter.h"
#include "pkg/sipstack/transaction/client_tx.h"
#include "pkg/sipstack/transaction/common_tx.h"
#include "pkg/sipstack/transaction/server_tx.h"

namespace sipstack::transaction {

// Looks at a request that matches no transaction before anything is made of it (the request
// checks of the user agent core); false: the screen answered or dropped it, and it goes no
// further. Runs on the layer's dispatch task, so it never waits.
using RequestScreen = std::function<bool(const sip::RequestPtr&)>;

class Layer : public std::enable_shared_from_this<Layer> {
 public:
  // `filter` may be null (every peer allowed); it and `transport` outlive the layer.
  static std::shared_ptr<Layer> NewLayer(const asio::any_io_executor& executor, sip::Transport& transport,
                                         const log::Logger& logger, const ipfilter::IPFilter* filter,
                                         TimerValues timers = {}, TxLimits limits = {},
                                         RequestScreen screen = {});
  ~Layer();

  common::async::Chan<sip::RequestPtr> Acks() const { return acks_; }
  // Tells the layer to stop; a second call does nothing.
  void Cancel();
  common::async::Signal Done() const { return done_; }
  // Nothing is put on it; it closes when the layer stops.
  common::async::Chan<common::Error> Errors() const { return errs_; }
  common::Result<std::shared_ptr<sip::ClientTransaction>> Request(sip::RequestPtr request);
  common::async::Chan<std::shared_ptr<sip::ServerTransaction>> Requests() const { return requests_; }
  common::Result<std::shared_ptr<sip::ServerTransaction>> Respond(sip::ResponsePtr response);
  common::async::Chan<sip::ResponsePtr> Responses() const { return responses_; }
  std::string String() const;
  sip::Transport& Transport() const { return *env_->transport; }
  const log::Logger& Log() const { return env_->log; }

  // A failure that the transport layer reports later (a dial, a queued stream write) for a
  // message of the transaction `key`: that transaction's transport-error input.
  void TransportFailed(const TransactionKey& key, common::Error err);
  // The live transactions in the store.
  std::size_t Size() const;
  // Whether a live server transaction has the key of `request` (received, not yet handed to
  // the layer): a copy of a request that the layer took. From any thread.
  bool HasServerTx(const sip::Message& request) const { return Match(request, false) != nullptr; }
  // The times the memory of a flood was given back (see Drop).
  std::size_t Trims() const { return trims_.load(); }

  Layer(const asio::any_io_executor& executor, sip::Transport& transport, const log::Logger& logger,
        const ipfilter::IPFilter* filter, TimerValues timers, TxLimits limits = {},
        RequestScreen screen = {});

 private:
  asio::awaitable<void> ListenMessages();
  asio::awaitable<void> HandleMessage(sip::MessagePtr message);
  asio::awaitable<void> HandleRequest(sip::RequestPtr request);
  asio::awaitable<void> HandleResponse(sip::ResponsePtr response);
  // The live transaction of the message's key and kind, or null. The reason why none matched
  // is worded only for a caller that asks (`why`), since the dispatch path, where every new
  // request matches nothing, needs no text.
  std::shared_ptr<CommonTx> Match(const sip::Message& message, bool client, std::string* why = nullptr) const;
  // The live transaction of `key`, of either kind, or null.
  std::shared_ptr<CommonTx> Find(std::string_view key) const;
  // Stores the transaction; false once the layer stops.
  bool Put(const std::shared_ptr<CommonTx>& tx);
  // Removes `tx` if the store still holds it under its key.
  void Drop(const CommonTx& tx);
  // Counts `tx` in (stored) or out of the bounds it belongs to; under store_mu_.
  void Count(const CommonTx& tx, bool stored);
  // Gives the heap's free memory back to the system, once a flood has ended.
  void TrimMemory();
  void TerminateAll();
  // Logs a message that a peer sent and that was refused: limited, its dump at debug only.
  void RefusedInput(const common::Error& err, std::string_view reason) const;
  // True when a new server transaction for `request` would pass a bound; it is then answered
  // 503 here.
  bool RefusedForLimits(const sip::Request& request);

  const asio::any_io_executor executor_;
  std::shared_ptr<TxEnv> env_;
  const ipfilter::IPFilter* const filter_;
  const TxLimits limits_;
  const RequestScreen screen_;
  common::async::Chan<std::shared_ptr<sip::ServerTransaction>> requests_{0};
  common::async::Chan<sip::RequestPtr> acks_{0};
  common::async::Chan<sip::ResponsePtr> responses_{0};
  common::async::Chan<common::Error> errs_{0};
  common::async::Signal done_;
  common::async::Signal canceled_;
  common::async::WaitGroup tx_wg_;  // the transactions in the store

  mutable std::shared_mutex store_mu_;
  bool stopping_ = false;  // under store_mu_
  std::size_t server_live_ = 0;  // under store_mu_: the server transactions in the store
  std::size_t invite_live_ = 0;  // under store_mu_: of them, INVITE
  std::size_t peak_since_trim_ = 0;  // under store_mu_: the most server transactions since the last trim
  std::atomic<std::size_t> trims_{0};
  // Keyed by a view of the transaction's own key, which lives as long as its entry. Open
  // addressing: hundreds of thousands of transactions live at once (64*T1 each), and a lookup
  // then costs one miss into the table rather than a walk of nodes.
  boost::unordered_flat_map<std::string_view, std::shared_ptr<CommonTx>, std::hash<std::string_view>> store_;
};

}  // namespace sipstack::transaction
