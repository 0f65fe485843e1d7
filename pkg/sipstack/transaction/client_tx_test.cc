/*
 * Checks the client transaction in two ways. A parameterised test compares each state and input of
 * both machines with hand-written rows, after driving a new transaction into the state by real
 * inputs. The other tests run whole transactions over an in-memory transport that records what is
 * sent, can fail a send, and calls a hook in which a test plays the peer and answers a chosen
 * copy. Time checks are lower bounds, so a slow machine does not break them.
 */
#include "pkg/sipstack/transaction/client_tx.h"

#include <gtest/gtest.h>

#include "pkg/sipstack/sip/errors.h"
#include "pkg/sipstack/transaction/errors.h"
#include "pkg/sipstack/transaction/key.h"
#include "pkg/sipstack/transaction/test_util.h"

namespace sipstack::transaction {
namespace {

using namespace testing;

class ClientFixture : public TxFixture {
 public:
  using TxFixture::TxFixture;
  // Creates the transaction without sending, for tests that spin inputs by hand or need the
  // pointer stored before the first send.
  std::shared_ptr<ClientTx> Make(const sip::RequestPtr& request) {
    auto tx = NewClientTx(request, env);
    EXPECT_TRUE(tx.has_value());
    return *tx;
  }
  std::shared_ptr<ClientTx> Start(const sip::RequestPtr& request) {
    auto tx = Make(request);
    EXPECT_TRUE(tx->Init().has_value());
    return tx;
  }
};

// ---- every (machine, state, input) row ----

// Per state, one character per input (1xx, 2xx, 300_plus, timer_a, timer_b, timer_d,
// timer_m, transport_err, delete, cancel, canceled, timer_cancel): the next state, or '-'
// where the input is refused. RFC 3261 17.1 with RFC 6026.
const char* const kInviteRows[kClientStates] = {
    "13204--4-000",  // calling
    "13214--4-111",  // proceeding
    "222224-4-222",  // completed
    "33333-43-333",  // accepted
    "444444444444",  // terminated
};
// Differs from the INVITE rows in refusing timer M, the CANCEL answer and the CANCEL timer in each
// state, and a transport error once completed.
const char* const kNonInviteRows[kClientStates] = {
    "12204--4-0--",  // trying
    "12214--4-1--",  // proceeding
    "222224---2--",  // completed
    "------------",  // accepted: not a state of the non-INVITE machine
    "444444--44--",  // terminated
};

struct Row {
  bool invite;
  int state;
  int input;
};

// 2 machines by 5 states by 12 inputs gives 120 cases, refused inputs included, so a row added to
// a table by mistake shows up as well.
std::vector<Row> AllRows() {
  std::vector<Row> rows;
  for (bool invite : {true, false})
    for (int s = 0; s < kClientStates; ++s)
      for (int i = 0; i < kClientInputs; ++i) rows.push_back({invite, s, i});
  return rows;
}

// The inputs that bring a new machine into the given state, one step at most. Calling and Trying
// share the value 0 and need none; std::nullopt marks Accepted for a non-INVITE, which no input
// reaches.
std::optional<std::vector<int>> PathTo(bool invite, int state) {
  switch (state) {
    case kClientStateCalling: return std::vector<int>{};
    case kClientStateProceeding: return std::vector<int>{kClientInput1xx};
    case kClientStateCompleted: return std::vector<int>{kClientInput300Plus};
    case kClientStateAccepted:
      if (!invite) return std::nullopt;
      return std::vector<int>{kClientInput2xx};
    case kClientStateTerminated: return std::vector<int>{kClientInputTimerB};
  }
  return std::nullopt;
}

class TransactionClientTable : public ::testing::TestWithParam<Row> {};

TEST_P(TransactionClientTable, RowOrRefusal) {
  const Row row = GetParam();
  const char want = (row.invite ? kInviteRows : kNonInviteRows)[row.state][row.input];
  auto path = PathTo(row.invite, row.state);
  if (!path) {
    // No transaction can be driven into this state, so the table itself is asked to confirm that
    // it has no row there.
    const ClientTable& table = row.invite ? ClientInviteTable() : ClientNonInviteTable();
    EXPECT_FALSE(table.At(row.state, row.input).valid);
    EXPECT_EQ(want, '-');
    return;
  }
  ClientFixture f;
  auto tx = f.Make(MakeRequest(row.invite ? "INVITE" : "OPTIONS"));
  ExpectRow(*tx, *path, row.state, row.input, want);
}

// Names each case after its row, such as Invite_state0_timer_a. The 13 characters cut off are the
// "client_input_" prefix.
INSTANTIATE_TEST_SUITE_P(TransactionClient, TransactionClientTable, ::testing::ValuesIn(AllRows()),
                         [](const ::testing::TestParamInfo<Row>& info) {
                           return std::string(info.param.invite ? "Invite" : "NonInvite") + "_state" +
                                  std::to_string(info.param.state) + "_" +
                                  std::string(ClientInputName(info.param.input).substr(13));
                         });

// ---- behaviour over the in-memory transport, T1 = 10 ms, T2 = 80 ms ----

TEST(TransactionClient, UnansweredScheduleThenTimeout) {
  struct Case {
    std::string method;
    std::string transport;
    std::vector<Clock::duration> gaps;
  };
  // Both UDP lists add up to 630 ms, just inside the 640 ms (64*T1) at which timer B fires, so
  // there is no room for another copy. The INVITE gaps keep doubling while the OPTIONS gaps stop
  // at T2. Over TCP no repeat is expected.
  const Case cases[] = {
      {"INVITE", "UDP", {10ms, 20ms, 40ms, 80ms, 160ms, 320ms}},
      {"INVITE", "TCP", {}},
      {"OPTIONS", "UDP", {10ms, 20ms, 40ms, 80ms, 80ms, 80ms, 80ms, 80ms, 80ms, 80ms}},
      {"OPTIONS", "TCP", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " over " + c.transport);
    ClientFixture f;
    const auto started = Clock::now();
    auto tx = f.Start(MakeRequest(c.method, "z9hG4bK.silent", c.transport));
    auto err = Take(f.threads.io, tx->Errors());
    ASSERT_TRUE(err && IsTimeout(*err));
    EXPECT_TRUE(err->Text().ends_with(": transaction timed out")) << err->Text();
    ASSERT_TRUE(WaitDone(tx->Done()));
    // The timeout is the one error reported; a second read finds the queue closed rather than
    // another error.
    EXPECT_FALSE(Take(f.threads.io, tx->Errors()).has_value()) << "closed";
    EXPECT_TRUE(tx->Responses().IsClosed());
    ExpectScheduleAtLeast(f.transport.SentMatching(IsRequest(c.method)), started, c.gaps);
  }
}

TEST(TransactionClient, NonInviteGoesOnAtT2AfterProvisional) {
  ClientFixture f;
  auto options = MakeRequest("OPTIONS", "z9hG4bK.t2");
  std::shared_ptr<ClientTx> tx;
  int copies = 0;
  f.transport.on_send = [&](const sip::MessagePtr& m) {
    // The 100 arrives during the second send, at about 10 ms. The machine handles it after that
    // action, which by then has set the third copy for 20 ms later.
    if (IsRequest("OPTIONS")(*m) && ++copies == 2) {
      EXPECT_TRUE(tx->Receive(Answer(*options, 100, "Trying")));
    }
  };
  // Made and started in two steps because the hook uses tx: Start would not return the pointer
  // until after the first send.
  tx = f.Make(options);
  const auto started = Clock::now();
  ASSERT_TRUE(tx->Init());
  auto err = Take(f.threads.io, tx->Errors());
  ASSERT_TRUE(err && IsTimeout(*err));
  auto sent = f.transport.SentMatching(IsRequest("OPTIONS"));
  // 0, T1, then the copy the doubling had already set (3*T1), then every T2 up to 64*T1.
  ASSERT_GE(sent.size(), 6U);
  // The third copy is due at 30 ms and later ones follow T2, so index 3 is expected no earlier
  // than 30 + 80 = 110 ms and index 4 no earlier than 190 ms.
  for (std::size_t i = 3; i < sent.size(); ++i) EXPECT_GE(sent[i].at - started, 30ms + (i - 2) * 80ms) << i;
  auto provisional = Take(f.threads.io, tx->Responses());
  ASSERT_TRUE(provisional && (*provisional)->StatusCode() == 100);
}

TEST(TransactionClient, FinalAnswers) {
  struct Case {
    sip::StatusCode status;
    std::size_t acks;       // after two copies of the answer
    std::size_t passed_up;  // likewise
  };
  // Each copy of a 486 is acknowledged but just the first is passed up. Each 200 is passed up, and
  // none is acknowledged by the transaction, since that ACK is the caller's task.
  for (const Case& c : {Case{486, 2, 1}, Case{200, 0, 2}}) {
    SCOPED_TRACE(c.status);
    ClientFixture f;
    auto invite = MakeRequest("INVITE", "z9hG4bK.final");
    auto tx = f.Start(invite);
    auto answer = Answer(*invite, c.status, "Final");
    ASSERT_TRUE(tx->Receive(answer));
    ASSERT_TRUE(tx->Receive(answer));
    ASSERT_TRUE(WaitDone(tx->Done()));  // timer D or M
    EXPECT_EQ(f.transport.SentMatching(IsRequest("ACK")).size(), c.acks);
    EXPECT_EQ(Drain(tx->Responses()).size(), c.passed_up);
    EXPECT_TRUE(Drain(tx->Errors()).empty());
  }
}

TEST(TransactionClient, CancelWaitsForProvisionalAndIsRetransmittedUntilAnswered) {
  ClientFixture f;
  auto invite = MakeRequest("INVITE", "z9hG4bK.cancelme");
  std::shared_ptr<ClientTx> tx;
  int invites = 0, cancels = 0;
  f.transport.on_send = [&](const sip::MessagePtr& m) {
    if (IsRequest("INVITE")(*m) && ++invites == 3) {
      // Still nothing sent for the Cancel given before; the ringing lets it go.
      EXPECT_TRUE(f.transport.SentMatching(IsRequest("CANCEL")).empty());
      // Releases the waiting CANCEL. The input is handled after the resend action has rearmed
      // timer A, and stops that timer, which is why no fourth INVITE follows.
      EXPECT_TRUE(tx->Receive(Answer(*invite, 180, "Ringing")));
    }
    if (IsRequest("CANCEL")(*m) && ++cancels == 3) {
      auto& cancel = static_cast<const sip::Request&>(*m);
      // The 200 answers the CANCEL and ends its retransmission; the 487 then answers the INVITE.
      // The 200 is not passed up, so the reader below sees the 180 followed directly by the 487.
      EXPECT_TRUE(tx->Receive(Answer(cancel, 200, "OK")));
      EXPECT_TRUE(tx->Receive(Answer(*invite, 487, "Request Terminated")));
    }
  };
  tx = f.Make(invite);
  ASSERT_TRUE(tx->Init());
  ASSERT_TRUE(tx->Cancel());
  auto terminated = Take(f.threads.io, tx->Responses());  // the 180 first
  ASSERT_TRUE(terminated);
  terminated = Take(f.threads.io, tx->Responses());
  ASSERT_TRUE(terminated && (*terminated)->StatusCode() == 487);
  ASSERT_TRUE(WaitDone(tx->Done()));
  EXPECT_EQ(f.transport.SentMatching(IsRequest("CANCEL")).size(), 3U) << "none after its answer";
  EXPECT_EQ(f.transport.SentMatching(IsRequest("INVITE")).size(), 3U) << "none after the provisional";
  EXPECT_EQ(f.transport.SentMatching(IsRequest("ACK")).size(), 1U);
  auto cancel = f.transport.SentMatching(IsRequest("CANCEL"))[0].message;
  // The shared key is what lets the answer to the CANCEL find the INVITE's transaction.
  EXPECT_EQ(MakeClientTxKey(*cancel), MakeClientTxKey(*invite));
}

TEST(TransactionClient, CancelBeforeProvisionalSendsNothingWhenNoneComes) {
  struct Case {
    std::string name;
    std::optional<sip::StatusCode> answer;  // none: timer B
  };
  // Both ways for a waiting Cancel to lapse: a 486 drops it and ends without an error, while
  // silence runs into timer B and leaves one timeout error.
  for (const Case& c : {Case{"final answer first", 486}, Case{"timer B first", std::nullopt}}) {
    SCOPED_TRACE(c.name);
    ClientFixture f;
    auto invite = MakeRequest("INVITE", "z9hG4bK.nocancel", "TCP");
    auto tx = f.Start(invite);
    ASSERT_TRUE(tx->Cancel());
    if (c.answer) {
      ASSERT_TRUE(tx->Receive(Answer(*invite, *c.answer, "Final")));
    }
    ASSERT_TRUE(WaitDone(tx->Done()));
    EXPECT_TRUE(f.transport.SentMatching(IsRequest("CANCEL")).empty());
    EXPECT_EQ(Drain(tx->Errors()).size(), c.answer ? 0U : 1U);
  }
}

TEST(TransactionClient, CancelDoesNothingForNonInviteOrAnswered) {
  ClientFixture f;
  auto options = MakeRequest("OPTIONS", "z9hG4bK.opt", "TCP");
  auto invite = MakeRequest("INVITE", "z9hG4bK.answered", "TCP");
  auto a = f.Start(options);
  auto b = f.Start(invite);
  // The answers are queued ahead of the Cancel calls, so Cancel meets the INVITE in Accepted and
  // the OPTIONS in Proceeding, where neither table gives it an action.
  ASSERT_TRUE(b->Receive(Answer(*invite, 200, "OK")));
  ASSERT_TRUE(a->Receive(Answer(*options, 100, "Trying")));
  EXPECT_TRUE(a->Cancel().has_value());
  EXPECT_TRUE(b->Cancel().has_value());
  ASSERT_TRUE(Take(f.threads.io, b->Responses()));
  ASSERT_TRUE(Take(f.threads.io, a->Responses()));
  a->Terminate();
  b->Terminate();
  EXPECT_TRUE(f.transport.SentMatching(IsRequest("CANCEL")).empty());
}

TEST(TransactionClient, FirstSendFails) {
  ClientFixture f;
  f.transport.fail = [](const sip::Message&) { return true; };
  auto tx = f.Make(MakeRequest("OPTIONS", "z9hG4bK.nosend"));
  auto init = tx->Init();
  ASSERT_FALSE(init.has_value());
  // The caller gets the transport's error unchanged, while the one on Errors is wrapped with the
  // transaction's own text around it.
  EXPECT_EQ(init.error().Text(), "send failed on purpose");
  auto err = Take(f.threads.io, tx->Errors());
  ASSERT_TRUE(err && IsTransport(*err));
  EXPECT_TRUE(err->Text().ends_with(": send failed on purpose")) << err->Text();
  EXPECT_NE(err->Text().find("transaction failed to send sip.Request<"), std::string::npos) << err->Text();
  ASSERT_TRUE(WaitDone(tx->Done()));
}

TEST(TransactionClient, PreparesViaAndRefusesForeignBranch) {
  ClientFixture f;
  auto bare = MakeRequest("OPTIONS");
  // Without a Via the factory has to add one with a generated branch; otherwise no key could be
  // made.
  bare->RemoveHeader("Via");
  auto tx = NewClientTx(bare, f.env);
  ASSERT_TRUE(tx.has_value());
  auto headers = bare->Headers();
  ASSERT_FALSE(headers.empty());
  EXPECT_EQ(headers[0]->Name(), "Via");
  EXPECT_TRUE(HasRfc3261Branch(*bare->ViaHop()));
  EXPECT_EQ(bare->ViaHop()->protocol_name, "SIP");

  // The caller's branch is not replaced by a generated one, so the key is refused and no
  // transaction is created.
  auto foreign = NewClientTx(MakeRequest("OPTIONS", "abc123"), f.env);
  ASSERT_FALSE(foreign.has_value());
  EXPECT_NE(foreign.error().Text().find("'branch' not found or empty"), std::string::npos);

  // A request handed to a client transaction is turned down by Receive itself, so this works
  // although Init was not called.
  auto unexpected = (*tx)->Receive(MakeRequest("OPTIONS"));
  ASSERT_FALSE(unexpected.has_value());
  EXPECT_NE(unexpected.error().Text().find("recevied unexpected"), std::string::npos);
}

}  // namespace
}  // namespace sipstack::transaction
