/*
 * Counts set-ups under one mutex and wakes those who watch for a change. Begin registers a set-up
 * and the ticket's destructor removes it; both the tickets and the owner share the state, so a
 * ticket may outlive the CallSetups. A change swaps in a fresh signal under the lock and closes
 * the old one after it.
 */
#include "internal/sipcall/call_setups.h"

namespace sipcall {

struct CallSetups::State {
  mutable std::mutex mu;
  bool draining = false;
  std::uint64_t next_id = 1;
  std::size_t outgoing = 0;
  std::map<std::uint64_t, sipua::session::SessionPtr> incoming;
  common::async::Signal changed;
  common::async::WaitGroup in_flight;

  // With mu held: the waiters' signal, replaced; the caller closes it after the lock.
  common::async::Signal Swap() {
    auto old = changed;
    changed = common::async::Signal();
    return old;
  }
};

CallSetups::CallSetups() : state_(std::make_shared<State>()) {}

CallSetups::Ticket::~Ticket() {
  // A moved-from ticket has no state and ends nothing.
  if (!state_) return;
  common::async::Signal changed;
  {
    std::lock_guard lock(state_->mu);
    // An id missing from the incoming map belongs to an outgoing set-up, which was only counted.
    if (state_->incoming.erase(id_) == 0) --state_->outgoing;
    changed = state_->Swap();
  }
  changed.Close();
  state_->in_flight.Done();
}

std::optional<CallSetups::Ticket> CallSetups::Begin(sipua::session::SessionPtr unanswered) {
  std::lock_guard lock(state_->mu);
  if (state_->draining) return std::nullopt;
  const std::uint64_t id = state_->next_id++;
  if (unanswered) {
    state_->incoming.emplace(id, std::move(unanswered));
  } else {
    ++state_->outgoing;
  }
  // Added under the lock that guards `draining`, so a set-up admitted before Drain is already
  // counted when Drain returns.
  state_->in_flight.Add();
  return Ticket(state_, id);
}

void CallSetups::Changed() {
  common::async::Signal changed;
  {
    std::lock_guard lock(state_->mu);
    changed = state_->Swap();
  }
  changed.Close();
}

CallSetups::Watch CallSetups::Look() const {
  std::lock_guard lock(state_->mu);
  // Count and signal come from one lock, so a change after this look closes the signal returned.
  return {.outgoing = state_->outgoing, .changed = state_->changed};
}

std::vector<sipua::session::SessionPtr> CallSetups::Drain() {
  std::lock_guard lock(state_->mu);
  state_->draining = true;
  std::vector<sipua::session::SessionPtr> sessions;
  for (const auto& [id, session] : state_->incoming) sessions.push_back(session);
  return sessions;
}

const common::async::WaitGroup& CallSetups::InFlight() const { return state_->in_flight; }

}  // namespace sipcall
