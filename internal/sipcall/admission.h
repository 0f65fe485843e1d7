#pragma once
// The admission step of call control: the one place that says whether new work may start.
// It bounds the incoming calls in set-up at once (an INVITE received whose call has not yet
// joined its room, nor begun to wait on a person, nor ended) and sizes the transaction
// layer's bound on live server transactions by memory: the budget over the bytes one
// completed transaction keeps. Past a bound the
// request is answered 503 with Retry-After at once, before any port, peer, player or record
// is taken, and each refusal is counted in "sip_refused_requests" by its reason.
//
//   Admission admission(cfg->SipLimits);
//   stack_settings.TxLimits = admission.TransactionLimits();
//   stack_settings.Datagrams = admission.DatagramLimits();
//   auto place = admission.AdmitCall();          // at the INVITE door
//   if (!place) { session->Reject(503, "Service Unavailable", admission.RefusalHeaders()); return; }
//   ...                                          // the call owns it; Release() where its join ends
//
// The count is not the calls manager's set-ups (CallSetups): those end at the INVITE's final
// answer, which the drain waits for, while a place is held through the join after the ACK,
// where most of a call's set-up cost lies.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <optional>

#include "pkg/config/config.h"
#include "pkg/sipstack/sip/header.h"
#include "pkg/sipstack/transaction/common_tx.h"
#include "pkg/sipstack/transport/datagram_backlog.h"

namespace sipcall {

class Admission {
 public:
  // What one completed server transaction holds (its object, key, store slot, timer entry and
  // the bytes of its answer): 1 616 to 1 646 bytes of heap for an answered OPTIONS and an
  // INVITE answered 486 or 200 (tx_memory_bench), rounded up for the allocator's own share.
  // The unit of the memory budget.
  static constexpr std::size_t kBytesPerServerTransaction = 2048;

  // One call in set-up; its place is given back by Release or when it is destroyed, once,
  // from whichever task comes first. A default Place holds none.
  class Place {
   public:
    Place() = default;
    Place(Place&& other) noexcept : count_(other.count_.exchange(nullptr, std::memory_order_acq_rel)) {}
    Place& operator=(Place&&) = delete;
    ~Place() { Release(); }

    void Release() {
      if (auto* count = count_.exchange(nullptr, std::memory_order_acq_rel)) {
        count->fetch_sub(1, std::memory_order_relaxed);
      }
    }

   private:
    friend class Admission;
    explicit Place(std::atomic<std::size_t>* count) : count_(count) {}
    std::atomic<std::atomic<std::size_t>*> count_{nullptr};
  };

  explicit Admission(const config::SipLimits& limits);
  Admission(const Admission&) = delete;
  Admission& operator=(const Admission&) = delete;

  // A place for one more incoming call in set-up, or none (the refusal counted).
  std::optional<Place> AdmitCall();
  std::size_t CallsInSetup() const { return in_setup_.load(std::memory_order_relaxed); }

  // The transaction layer's bounds: the server transactions the memory budget holds, the
  // INVITE bound, the Retry-After, and the refusal count.
  sipstack::transaction::TxLimits TransactionLimits() const;
  // What a UDP socket sheds past its backlog of datagrams read, with the Retry-After and
  // the refusal count; and its door for new calls: while the calls in set-up are at their
  // bound, a new INVITE is refused where it is read, before it is handed up to a transaction
  // and call control. The admission outlives the stack it is given to.
  sipstack::transport::DatagramLimits DatagramLimits() const;
  // The headers of a 503 of a bound: Retry-After.
  sipstack::sip::HeaderList RefusalHeaders() const;

 private:
  const std::size_t max_setup_;
  const std::size_t max_server_;
  const std::size_t max_invite_;
  const std::chrono::seconds retry_after_;
  std::atomic<std::size_t> in_setup_{0};
};

}  // namespace sipcall
