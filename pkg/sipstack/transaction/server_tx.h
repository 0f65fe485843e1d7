#pragma once
// A server transaction (RFC 3261 17.2, with the Accepted state of RFC 6026): one incoming
// request other than ACK and CANCEL, from its first copy to its end. It answers through the
// Transport, repeats its last answer when the request is repeated, retransmits a 300-699
// answer to an INVITE over unreliable transports until the ACK comes, sends "100 Trying" by
// itself for an INVITE left unanswered, and hands ACKs and CANCELs up on its own queues.
//
// Where RFC 3261 is stricter than a plain reading of the tables, the tables follow the RFC:
// a response given after the final one never replaces the answer being retransmitted; a
// CANCEL after the final answer is answered 200 and changes nothing (9.2); a repeated CANCEL
// gets the remembered answer again instead of a second hand-up; a repeated INVITE before any
// response gets "100 Trying" at once.
//
// A transaction that sent its final answer over an unreliable network waits up to 64*T1: a
// non-INVITE one in Completed, where it only answers copies of its request with that answer
// (17.2.2), an INVITE one in Completed (retransmitting a 300-699 until the ACK) or Accepted
// (absorbing copies after a 2xx, RFC 6026). From its first send on it keeps only the answer's
// bytes (sip::SentMessage) and lets the request and the response objects go, so that the tens
// of thousands waiting at once (a flood of REGISTERs or re-INVITEs) hold a few hundred bytes
// each instead of the messages; a response given after that never replaces it.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/sipstack/transaction/common_tx.h"
#include "pkg/sipstack/transaction/fsm.h"

namespace sipstack::transaction {

enum ServerInput : int {
  kServerInputRequest = 0,
  kServerInputAck = 1,
  kServerInputCancel = 2,
  kServerInputUser1xx = 3,
  kServerInputUser2xx = 4,
  kServerInputUser300Plus = 5,
  kServerInputTimerG = 6,
  kServerInputTimerH = 7,
  kServerInputTimerI = 8,
  kServerInputTimerJ = 9,
  kServerInputTimerL = 10,
  kServerInputTransportErr = 11,
  kServerInputDelete = 12,
  kServerInputs = 13,
};

enum ServerState : int {
  kServerStateTrying = 0,
  kServerStateProceeding = 1,
  kServerStateCompleted = 2,
  kServerStateConfirmed = 3,
  kServerStateAccepted = 4,
  kServerStateTerminated = 5,
  kServerStates = 6,
};

using ServerTable = fsm::Table<kServerStates, kServerInputs>;
// The two machines, for the tests that walk every row.
const ServerTable& ServerInviteTable();
const ServerTable& ServerNonInviteTable();
std::string_view ServerInputName(int input);

class ServerTx final : public CommonTx, public sip::ServerTransaction {
 public:
  // sip::ServerTransaction
  common::async::Chan<sip::RequestPtr> Acks() const override { return LazyChan(acks_); }
  common::async::Chan<sip::RequestPtr> Cancels() const override { return LazyChan(cancels_); }
  // A response to the CANCEL (handed up on Cancels) is sent at once, outside the machine, and
  // its send's error is given back; any other response runs the machine on the strand.
  common::Result<void> Respond(sip::ResponsePtr response) override;

  bool IsClient() const override { return false; }
  bool IsInvite() const { return invite_; }
  common::Result<void> Init() override;
  common::Result<void> Receive(sip::MessagePtr message) override;

  ServerTx(std::shared_ptr<const TxEnv> env, TransactionKey key, sip::RequestPtr origin, bool reliable);

 protected:
  std::string_view Prefix() const override { return "transaction.ServerTx"; }
  int StateNow() const override { return machine_.State(); }
  common::Result<void> SpinInput(int input, sip::ResponsePtr response) override;
  void OnTimer(int slot) override;
  int TransportErrInput() const override { return kServerInputTransportErr; }
  std::string_view InputName(int input) const override { return ServerInputName(input); }
  void CloseOwnQueuesLocked() override;

 private:
  enum Slot : int { kTimer1xx, kTimerG, kTimerH, kTimerI, kTimerJ, kTimerL };

  std::optional<int> Act(int action, int state, const sip::ResponsePtr& response);
  // Sends last_resp_ (its kept bytes once completed); the machine's transport-error input
  // when that failed.
  std::optional<int> SendLast();
  // Sends last_resp_ as SendLast does, then keeps only the bytes that went out and lets the
  // messages go.
  std::optional<int> SendAndKeepOnlyAnswer();
  // Names the last answer in an error text.
  std::string LastAnswerText() const;
  std::optional<int> SendCancelAnswer();
  sip::ResponsePtr Trying() const;

  const bool invite_;
  const std::string method_;  // the request's, which outlives the request here
  fsm::Machine<ServerTable> machine_;
  // On the strand only.
  sip::RequestPtr last_ack_;
  sip::RequestPtr last_cancel_;
  sip::ResponsePtr cancel_answer_;  // our answer to the CANCEL, sent again for each copy
  std::optional<sip::SentMessage> sent_answer_;  // the final answer, once only its bytes are kept
  bool cancel_passed_up_ = false;
  Duration timer_g_time_{};
  mutable std::optional<common::async::Chan<sip::RequestPtr>> acks_;
  mutable std::optional<common::async::Chan<sip::RequestPtr>> cancels_;
};

// Creates the transaction for the first copy of `request`; fails with the key's error.
common::Result<std::shared_ptr<ServerTx>> NewServerTx(sip::RequestPtr request, std::shared_ptr<const TxEnv> env);
// The same with the request's key, made already.
std::shared_ptr<ServerTx> NewServerTx(sip::RequestPtr request, std::shared_ptr<const TxEnv> env, TransactionKey key);

}  // namespace sipstack::transaction
