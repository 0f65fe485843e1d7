#pragma once
// The calls being set up: incoming INVITEs not answered yet and outgoing INVITEs whose call is
// not in the live-call table yet. A dialog's answer can reach the manager before its outgoing
// set-up has put the call into the table: its look-up waits here for the next change instead
// of looking again later. The drain refuses the INVITEs still unanswered (503) and waits for
// every set-up to end, so that none is left without a final answer or a BYE.
//
//   auto setup = setups.Begin(session);   // nullopt: draining, answer 503
//   ...                                   // the set-up; the ticket ends it when dropped
//   setups.Changed();                     // a call went into the table

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "pkg/common/async/signal.h"
#include "pkg/common/async/wait_group.h"
#include "pkg/sipua/session/session.h"

namespace sipcall {

class CallSetups {
  struct State;

 public:
  // One set-up in flight; it ends when the ticket is dropped.
  class Ticket {
   public:
    Ticket(Ticket&& other) noexcept : state_(std::move(other.state_)), id_(other.id_) {}
    Ticket& operator=(Ticket&&) = delete;
    ~Ticket();

   private:
    friend class CallSetups;
    Ticket(std::shared_ptr<State> state, std::uint64_t id) : state_(std::move(state)), id_(id) {}
    std::shared_ptr<State> state_;
    std::uint64_t id_;
  };

  // What a look-up of a dialog's call waits on.
  struct Watch {
    std::size_t outgoing = 0;         // outgoing set-ups in flight
    common::async::Signal changed;    // closed at the next change of the table or the set-ups
  };

  CallSetups();

  // An incoming set-up (`unanswered`: its INVITE's session) or an outgoing one (null); none
  // once the drain has started.
  std::optional<Ticket> Begin(sipua::session::SessionPtr unanswered = nullptr);
  // A call went into the table: the look-ups waiting look again.
  void Changed();
  Watch Look() const;
  // From now on Begin gives nothing; the sessions of the incoming set-ups in flight.
  std::vector<sipua::session::SessionPtr> Drain();
  // Zero once every set-up has ended.
  const common::async::WaitGroup& InFlight() const;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace sipcall
