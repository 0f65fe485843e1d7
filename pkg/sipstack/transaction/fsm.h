#pragma once
// The table-driven state machine of a transaction: per state a table from input to outcome
// (next state and action). A spin runs the action first, then sets the state, and goes on in
// the new state with the input the action returns, if any. An input without a row is refused
// and changes nothing. The machine has no lock: its transaction spins it on its own strand
// only, one input at a time.
//
//   constexpr auto kTable = MakeTable<3, 4>({{kIdle, {kStart}, kActGo, kBusy}, ...});
//   Machine m(kTable, kIdle);
//   auto done = m.Spin(kStart, [&](int action, int state) -> std::optional<int> { ... });

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>

#include <fmt/format.h>

#include "pkg/common/error.h"

namespace sipstack::transaction::fsm {

struct Outcome {
  std::uint8_t next = 0;
  std::uint8_t action = 0;
  bool valid = false;
};

// One line of a written table: the inputs that share a state, action and next state.
struct Row {
  int state;
  std::initializer_list<int> inputs;
  int action;
  int next;
};

template <int kStates, int kInputs>
struct Table {
  std::array<std::array<Outcome, kInputs>, kStates> outcomes{};
  static constexpr int States() { return kStates; }
  static constexpr int Inputs() { return kInputs; }
  constexpr const Outcome& At(int state, int input) const { return outcomes[state][input]; }
};

template <int kStates, int kInputs>
constexpr Table<kStates, kInputs> MakeTable(std::initializer_list<Row> rows) {
  Table<kStates, kInputs> table;
  for (const Row& row : rows) {
    for (int input : row.inputs) {
      table.outcomes[row.state][input] =
          Outcome{static_cast<std::uint8_t>(row.next), static_cast<std::uint8_t>(row.action), true};
    }
  }
  return table;
}

template <class TableT>
class Machine {
 public:
  constexpr Machine(const TableT& table, int initial) : table_(&table), state_(static_cast<std::uint8_t>(initial)) {}

  int State() const { return state_; }

  // `act(action, state)` runs the action in the state it was looked up in and returns the
  // further input, if any.
  template <class Act>
  common::Result<void> Spin(int input, Act&& act) {
    for (;;) {
      if (input < 0 || input >= TableT::Inputs()) return common::Fail(fmt::format("fsm: unknown input {}", input));
      const Outcome& outcome = table_->At(state_, input);
      if (!outcome.valid) return common::Fail(fmt::format("fsm: input {} refused in state {}", input, state_));
      std::optional<int> further = act(static_cast<int>(outcome.action), static_cast<int>(state_));
      state_ = outcome.next;
      if (!further) return {};
      input = *further;
    }
  }

 private:
  const TableT* table_;
  std::uint8_t state_;
};

}  // namespace sipstack::transaction::fsm
