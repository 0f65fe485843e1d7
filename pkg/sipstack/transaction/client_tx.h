#pragma once
// A client transaction (RFC 3261 17.1, with the Accepted state of RFC 6026): one outgoing
// request other than ACK, from its first transmission to its end. It retransmits the request
// over unreliable transports, passes the responses that matter up, acknowledges a 300-699
// answer to an INVITE itself, cancels an INVITE when asked, and reports a timeout or a failed
// send on Errors.
//
// Where RFC 3261 is stricter than a plain reading of the tables, the tables follow the RFC:
// a CANCEL waits for the first provisional response (9.1) and is itself retransmitted on the
// non-INVITE schedule until answered; a non-INVITE request goes on being retransmitted every
// T2 after a provisional response (17.1.2.2).

#include <chrono>
#include <memory>
#include <optional>
#include <string_view>

#include "pkg/sipstack/transaction/common_tx.h"
#include "pkg/sipstack/transaction/fsm.h"

namespace sipstack::transaction {

enum ClientInput : int {
  kClientInput1xx = 0,
  kClientInput2xx = 1,
  kClientInput300Plus = 2,
  kClientInputTimerA = 3,
  kClientInputTimerB = 4,
  kClientInputTimerD = 5,
  kClientInputTimerM = 6,
  kClientInputTransportErr = 7,
  kClientInputDelete = 8,
  kClientInputCancel = 9,
  kClientInputCanceled = 10,
  // Our CANCEL is due again.
  kClientInputTimerCancel = 11,
  kClientInputs = 12,
};

enum ClientState : int {
  kClientStateCalling = 0,
  kClientStateTrying = 0,
  kClientStateProceeding = 1,
  kClientStateCompleted = 2,
  kClientStateAccepted = 3,
  kClientStateTerminated = 4,
  kClientStates = 5,
};

using ClientTable = fsm::Table<kClientStates, kClientInputs>;
const ClientTable& ClientInviteTable();
const ClientTable& ClientNonInviteTable();
std::string_view ClientInputName(int input);

class ClientTx final : public CommonTx, public sip::ClientTransaction {
 public:
  // sip::ClientTransaction
  common::async::Chan<sip::ResponsePtr> Responses() const override { return LazyChan(responses_); }
  // Accepted in every state; sends a CANCEL only for an INVITE not yet finally answered.
  common::Result<void> Cancel() override;

  bool IsClient() const override { return true; }
  // Sends the request. The layer stores the transaction before, so that a response as fast
  // as the send itself finds it; the send's error is given back.
  common::Result<void> Init() override;
  common::Result<void> Receive(sip::MessagePtr message) override;

  ClientTx(std::shared_ptr<const TxEnv> env, TransactionKey key, sip::RequestPtr origin, bool reliable);

 protected:
  std::string_view Prefix() const override { return "transaction.ClientTx"; }
  int StateNow() const override { return machine_.State(); }
  common::Result<void> SpinInput(int input, sip::ResponsePtr response) override;
  void OnTimer(int slot) override;
  int TransportErrInput() const override { return kClientInputTransportErr; }
  std::string_view InputName(int input) const override { return ClientInputName(input); }
  void CloseOwnQueuesLocked() override;

 private:
  enum Slot : int { kTimerA, kTimerB, kTimerD, kTimerM, kTimerCancel };

  std::optional<int> Act(int action, int state, const sip::ResponsePtr& response);
  void PassUp();
  void Resend();
  void SendAck();
  void SendCancel();
  void ResendCancel();
  // A send inside an action failed: the machine hears of it after the current spin.
  void FailLater(common::Error err);

  fsm::Machine<ClientTable> machine_;
  const bool invite_;
  // On the strand only.
  Duration timer_a_time_{};
  bool cancel_pending_ = false;  // Cancel before any provisional response
  sip::RequestPtr cancel_;       // our CANCEL, once sent
  Duration cancel_interval_{};
  std::chrono::steady_clock::time_point cancel_until_{};
  mutable std::optional<common::async::Chan<sip::ResponsePtr>> responses_;
};

// Prepares the request (a top Via with a branch) and creates its transaction; fails with the
// key's error, for instance for a branch without the RFC 3261 cookie.
common::Result<std::shared_ptr<ClientTx>> NewClientTx(sip::RequestPtr request, std::shared_ptr<const TxEnv> env);

}  // namespace sipstack::transaction
