#include "pkg/sipstack/transaction/server_tx.h"

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/sipstack/sip/errors.h"
#include "pkg/sipstack/transaction/errors.h"
#include "pkg/sipstack/transaction/test_util.h"

namespace sipstack::transaction {
namespace {

using namespace testing;

class ServerFixture : public TxFixture {
 public:
  using TxFixture::TxFixture;
  std::shared_ptr<ServerTx> Start(const sip::RequestPtr& request) {
    auto tx = NewServerTx(request, env);
    EXPECT_TRUE(tx.has_value());
    EXPECT_TRUE((*tx)->Init().has_value());
    return *tx;
  }
  int State(const std::shared_ptr<ServerTx>& tx) {
    return OnStrand(tx->Strand(), [&] { return tx->StateForTest(); });
  }
};

// ---- every (machine, state, input) row ----

// Per state, one character per input (request, ack, cancel, user_1xx, user_2xx,
// user_300_plus, timer_g, timer_h, timer_i, timer_j, timer_l, transport_err, delete): the
// next state, or '-' where the input is refused. RFC 3261 17.2 with RFC 6026.
const char* const kInviteRows[kServerStates] = {
    "-------------",  // trying: not a state of the INVITE machine
    "1-1142-----5-",  // proceeding
    "23222225---5-",  // completed
    "333333335----",  // confirmed
    "444444----54-",  // accepted
    "555555--5-5-5",  // terminated
};
const char* const kNonInviteRows[kServerStates] = {
    "0-0122-----5-",  // trying
    "1-1122-----5-",  // proceeding
    "2-2222---5-5-",  // completed
    "-------------",  // confirmed: not a state of the non-INVITE machine
    "-------------",  // accepted: likewise
    "5-5555---5--5",  // terminated
};

struct Row {
  bool invite;
  int state;
  int input;
};

std::vector<Row> AllRows() {
  std::vector<Row> rows;
  for (bool invite : {true, false})
    for (int s = 0; s < kServerStates; ++s)
      for (int i = 0; i < kServerInputs; ++i) rows.push_back({invite, s, i});
  return rows;
}

// Inputs that lead from the initial state to each state.
std::optional<std::vector<int>> PathTo(bool invite, int state) {
  if (invite) {
    switch (state) {
      case kServerStateProceeding: return std::vector<int>{};
      case kServerStateCompleted: return std::vector<int>{kServerInputUser300Plus};
      case kServerStateConfirmed: return std::vector<int>{kServerInputUser300Plus, kServerInputAck};
      case kServerStateAccepted: return std::vector<int>{kServerInputUser2xx};
      case kServerStateTerminated: return std::vector<int>{kServerInputTransportErr};
    }
    return std::nullopt;
  }
  switch (state) {
    case kServerStateTrying: return std::vector<int>{};
    case kServerStateProceeding: return std::vector<int>{kServerInputUser1xx};
    case kServerStateCompleted: return std::vector<int>{kServerInputUser2xx};
    case kServerStateTerminated: return std::vector<int>{kServerInputTransportErr};
  }
  return std::nullopt;
}

class TransactionServerTable : public ::testing::TestWithParam<Row> {};

TEST_P(TransactionServerTable, RowOrRefusal) {
  const Row row = GetParam();
  const char want = (row.invite ? kInviteRows : kNonInviteRows)[row.state][row.input];
  auto path = PathTo(row.invite, row.state);
  if (!path) {
    // A state its machine never enters refuses everything.
    const ServerTable& table = row.invite ? ServerInviteTable() : ServerNonInviteTable();
    EXPECT_FALSE(table.At(row.state, row.input).valid);
    EXPECT_EQ(want, '-');
    return;
  }
  ServerFixture f;
  auto tx = f.Start(MakeRequest(row.invite ? "INVITE" : "OPTIONS"));
  ExpectRow(*tx, *path, row.state, row.input, want);
}

INSTANTIATE_TEST_SUITE_P(TransactionServer, TransactionServerTable, ::testing::ValuesIn(AllRows()),
                         [](const ::testing::TestParamInfo<Row>& info) {
                           return std::string(info.param.invite ? "Invite" : "NonInvite") + "_state" +
                                  std::to_string(info.param.state) + "_" +
                                  std::string(ServerInputName(info.param.input).substr(13));
                         });

// ---- behaviour over the in-memory transport, T1 = 10 ms ----

TEST(TransactionServer, FinalAnswerScheduleWithoutAck) {
  struct Case {
    std::string transport;
    std::size_t copies;
  };
  for (const Case& c : {Case{"UDP", 11}, Case{"TCP", 1}}) {
    SCOPED_TRACE(c.transport);
    TimerValues timers = FastTimers();
    timers.trying = 1h;  // the schedule of the 486 alone
    ServerFixture f(timers);
    auto invite = MakeRequest("INVITE", "z9hG4bK.lost", c.transport);
    auto tx = f.Start(invite);
    ASSERT_TRUE(tx->Respond(Answer(*invite, 486, "Busy Here")).has_value());
    ASSERT_TRUE(WaitDone(tx->Done()));
    auto sent = f.transport.SentMatching(IsResponse(486));
    EXPECT_EQ(sent.size(), c.copies);
    if (c.copies == 11) {
      ExpectScheduleAtLeast(sent, sent[0].at, {10ms, 20ms, 40ms, 80ms, 80ms, 80ms, 80ms, 80ms, 80ms, 80ms});
    }
    EXPECT_TRUE(Drain(tx->Errors()).empty()) << "a missing ACK is no error";
    EXPECT_TRUE(tx->Acks().IsClosed());
  }
}

TEST(TransactionServer, AckStopsRetransmissionAndIsHandedUpOnce) {
  ServerFixture f;
  auto invite = MakeRequest("INVITE", "z9hG4bK.acked");
  auto busy = Answer(*invite, 486, "Busy Here");
  auto tx = f.Start(invite);
  int copies = 0;
  // The ACK arrives right after the second copy went out.
  f.transport.on_send = [&](const sip::MessagePtr& m) {
    if (IsResponse(486)(*m) && ++copies == 2) {
      EXPECT_TRUE(tx->Receive(Ack(*invite, *busy)).has_value());
      EXPECT_TRUE(tx->Receive(Ack(*invite, *busy)).has_value());
    }
  };
  ASSERT_TRUE(tx->Respond(busy).has_value());
  ASSERT_TRUE(WaitDone(tx->Done()));  // after T4 in confirmed
  EXPECT_EQ(f.transport.SentMatching(IsResponse(486)).size(), 2U);
  EXPECT_EQ(Drain(tx->Acks()).size(), 1U);
}

TEST(TransactionServer, LaterResponseNeverReplacesTheFinalAnswer) {
  ServerFixture f;
  auto invite = MakeRequest("INVITE", "z9hG4bK.replace", "TCP");
  auto tx = f.Start(invite);
  ASSERT_TRUE(tx->Respond(Answer(*invite, 486, "Busy Here")).has_value());
  ASSERT_TRUE(tx->Respond(Answer(*invite, 180, "Ringing")).has_value());
  ASSERT_TRUE(tx->Respond(Answer(*invite, 200, "OK")).has_value());
  ASSERT_TRUE(tx->Receive(invite).has_value());  // the peer repeats its INVITE
  ASSERT_TRUE(f.transport.WaitSent(2, IsResponse(486)));
  EXPECT_EQ(f.State(tx), kServerStateCompleted);
  EXPECT_TRUE(f.transport.SentMatching(IsResponse(180)).empty());
  EXPECT_TRUE(f.transport.SentMatching(IsResponse(200)).empty());
  tx->Terminate();
}

TEST(TransactionServer, AutomaticTrying) {
  struct Case {
    std::string name;
    Duration trying;
    std::function<void(ServerTx&, const sip::RequestPtr&)> then;
    std::size_t tryings;  // 100s sent by the time the transaction is answered 200
  };
  const Case cases[] = {
      {"unanswered INVITE gets its 100", 20ms, [](ServerTx&, const sip::RequestPtr&) {}, 1},
      {"answered at once: none", 500ms,
       [](ServerTx& tx, const sip::RequestPtr& inv) { EXPECT_TRUE(tx.Respond(Answer(*inv, 180, "Ringing"))); }, 0},
      // The wait is far longer than the test: the 100 can only be the one sent at once.
      {"repeated INVITE before any response: 100 at once", 1h,
       [](ServerTx& tx, const sip::RequestPtr& inv) { EXPECT_TRUE(tx.Receive(inv)); }, 1},
      {"a CANCEL does not stop it", 20ms,
       [](ServerTx& tx, const sip::RequestPtr& inv) { EXPECT_TRUE(tx.Receive(CancelOf(*inv))); }, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TimerValues timers = FastTimers();
    timers.trying = c.trying;
    ServerFixture f(timers);
    auto invite = MakeRequest("INVITE", "z9hG4bK.trying", "TCP");
    auto tx = f.Start(invite);
    c.then(*tx, invite);
    if (c.tryings > 0) {
      ASSERT_TRUE(f.transport.WaitSent(c.tryings, IsResponse(100)));
    }
    ASSERT_TRUE(tx->Respond(Answer(*invite, 200, "OK")));
    ASSERT_TRUE(f.transport.WaitSent(1, IsResponse(200)));
    EXPECT_EQ(f.transport.SentMatching(IsResponse(100)).size(), c.tryings);
    tx->Terminate();
  }
}

TEST(TransactionServer, CancelWhileProceeding) {
  ServerFixture f;
  auto invite = MakeRequest("INVITE", "z9hG4bK.cancel", "TCP");
  auto cancel = CancelOf(*invite);
  auto tx = f.Start(invite);
  ASSERT_TRUE(tx->Respond(Answer(*invite, 180, "Ringing")));
  ASSERT_TRUE(tx->Receive(cancel));
  ASSERT_TRUE(tx->Receive(cancel));  // repeated before the user agent answered: nothing
  auto handed = Take(f.threads.io, tx->Cancels());
  ASSERT_TRUE(handed && *handed);
  ASSERT_TRUE(tx->Respond(Answer(**handed, 200, "OK")));
  ASSERT_TRUE(tx->Receive(cancel));  // repeated after: the same answer again
  ASSERT_TRUE(f.transport.WaitSent(2, IsResponse(200, "CANCEL")));
  ASSERT_TRUE(tx->Respond(Answer(*invite, 487, "Request Terminated")));
  ASSERT_TRUE(f.transport.WaitSent(1, IsResponse(487)));
  EXPECT_TRUE(Drain(tx->Cancels()).empty()) << "handed up once";
  auto answers = f.transport.SentMatching(IsResponse(200, "CANCEL"));
  EXPECT_EQ(answers[0].message, answers[1].message) << "the remembered answer";
  tx->Terminate();
}

TEST(TransactionServer, CancelAfterFinalAnswerIsAnswered200) {
  for (sip::StatusCode final_status : {200, 486}) {
    SCOPED_TRACE(final_status);
    ServerFixture f;
    auto invite = MakeRequest("INVITE", "z9hG4bK.late", "TCP");
    auto tx = f.Start(invite);
    ASSERT_TRUE(tx->Respond(Answer(*invite, final_status, "Final")));
    int state = f.State(tx);
    ASSERT_TRUE(tx->Receive(CancelOf(*invite)));
    ASSERT_TRUE(f.transport.WaitSent(1, IsResponse(200, "CANCEL")));
    EXPECT_EQ(f.State(tx), state) << "the INVITE is left alone";
    EXPECT_TRUE(Drain(tx->Cancels()).empty());
    EXPECT_TRUE(f.transport.SentMatching(IsResponse(487)).empty());
    tx->Terminate();
  }
}

TEST(TransactionServer, SendFailures) {
  struct Case {
    std::string name;
    sip::StatusCode status;
    bool cancel_answer;
  };
  for (const Case& c : {Case{"486 ends the transaction", 486, false}, Case{"2xx still runs timer L", 200, false},
                        Case{"answer to CANCEL gives the error", 200, true}}) {
    SCOPED_TRACE(c.name);
    ServerFixture f;
    auto invite = MakeRequest("INVITE", "z9hG4bK.fails");
    f.transport.fail = [](const sip::Message& m) { return m.IsResponse(); };
    auto tx = f.Start(invite);
    if (c.cancel_answer) {
      auto sent = tx->Respond(Answer(*CancelOf(*invite), 200, "OK"));
      ASSERT_FALSE(sent.has_value());
      EXPECT_EQ(sent.error().Text(), "send failed on purpose");
      tx->Terminate();
      continue;
    }
    ASSERT_TRUE(tx->Respond(Answer(*invite, c.status, "Final"))) << "Respond gives no send error";
    auto err = Take(f.threads.io, tx->Errors());
    ASSERT_TRUE(err && IsTransport(*err));
    EXPECT_NE(err->Text().find("transaction failed to send "), std::string::npos) << err->Text();
    ASSERT_TRUE(WaitDone(tx->Done()));
  }
}

TEST(TransactionServer, NonInvite) {
  ServerFixture f;
  auto options = MakeRequest("OPTIONS", "z9hG4bK.options");
  auto tx = f.Start(options);
  ASSERT_TRUE(tx->Receive(options));  // trying: nothing to repeat
  ASSERT_TRUE(tx->Respond(Answer(*options, 200, "OK")));
  ASSERT_TRUE(tx->Receive(options));
  ASSERT_TRUE(WaitDone(tx->Done()));  // timer J
  EXPECT_EQ(f.transport.All().size(), 2U);
  EXPECT_EQ(f.transport.SentMatching(IsResponse(200)).size(), 2U);
}

// Keeps the bytes of every send as they leave.
class BytesTransport : public FakeTransport {
 public:
  common::Result<void> Send(sip::MessagePtr message) override {
    if (!resending_) Keep(message->String());
    return FakeTransport::Send(std::move(message));
  }
  // The default, which hands the bytes parsed back to Send.
  common::Result<void> Resend(const sip::SentMessage& sent) override {
    Keep(sent.bytes);
    resending_ = true;
    auto resent = FakeTransport::Resend(sent);
    resending_ = false;
    return resent;
  }
  std::vector<std::string> Bytes() const {
    std::lock_guard lock(mu_);
    return bytes_;
  }

 private:
  void Keep(std::string bytes) {
    std::lock_guard lock(mu_);
    bytes_.push_back(std::move(bytes));
  }
  mutable std::mutex mu_;
  std::vector<std::string> bytes_;
  std::atomic<bool> resending_{false};  // one transaction's strand sends here
};

// RFC 3261 17.2.2: in completed the transaction only repeats its final answer, so over UDP it
// lets the request and the response go and keeps the answer's bytes for the copies.
// Over UDP a final answer's first send keeps only its bytes: the request and the response
// objects go, and every later send is those bytes again. A non-INVITE or a refused INVITE
// answers copies of its request with them; an answered INVITE (Accepted) absorbs copies, and
// the user agent's own retransmissions of its 2xx send the kept bytes, whatever they carry.
TEST(TransactionServer, FinalAnswerOverUdpKeepsOnlyItsBytes) {
  struct Case {
    std::string method;
    sip::StatusCode status;
    bool copies_answered;
  };
  const Case cases[] = {{"OPTIONS", 200, true}, {"OPTIONS", 404, true}, {"INVITE", 486, true}, {"INVITE", 200, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + std::to_string(c.status));
    BytesTransport transport;  // outlives the fixture's threads
    // No timer fires during the case: no 100 Trying, no retransmission of its own.
    ServerFixture f({.t1 = 10s, .t2 = 40s, .t4 = 50s, .trying = 10s});
    f.env->transport = &transport;
    auto request = MakeRequest(c.method, "z9hG4bK.kept");
    auto answer = Answer(*request, c.status, "Final");
    answer->SetSource("198.51.100.1:5060");
    std::weak_ptr<sip::Request> request_seen = request;
    std::weak_ptr<sip::Response> answer_seen = answer;
    auto tx = f.Start(request);
    ASSERT_TRUE(tx->Respond(std::move(answer)));
    ASSERT_TRUE(transport.WaitSent(1, IsResponse(c.status)));
    OnStrand(tx->Strand(), [] {});  // the answer's step has ended
    request.reset();
    EXPECT_TRUE(request_seen.expired()) << "the request is let go";
    EXPECT_EQ(tx->Origin(), nullptr);
    EXPECT_EQ(answer_seen.use_count(), 1) << "only the transport's record keeps the response";

    for (int copy = 0; copy < 2; ++copy) ASSERT_TRUE(tx->Receive(MakeRequest(c.method, "z9hG4bK.kept")));
    if (!c.copies_answered) {
      OnStrand(tx->Strand(), [] {});
      EXPECT_EQ(transport.Bytes().size(), 1U) << "copies absorbed";
      for (int again = 0; again < 2; ++again) {
        auto other = Answer(*MakeRequest(c.method, "z9hG4bK.kept"), 200, "Other");
        ASSERT_TRUE(tx->Respond(other));
      }
    }
    ASSERT_TRUE(transport.WaitSent(3, IsResponse(c.status)));
    auto bytes = transport.Bytes();
    ASSERT_EQ(bytes.size(), 3U);
    EXPECT_EQ(bytes[1], bytes[0]) << "the same answer, byte for byte";
    EXPECT_EQ(bytes[2], bytes[0]);
    // The default Resend hands the bytes, parsed back, to Send, with the answer's ends.
    auto sent = transport.All();
    EXPECT_EQ(sent[1].message->Source(), "198.51.100.1:5060");
    EXPECT_EQ(sent[1].message->Destination(), sent[0].message->Destination());
    EXPECT_EQ(sent[1].message->Transport(), "UDP");
    tx->Terminate();
  }
}

TEST(TransactionServer, FullQueueDropsCopiesWithoutWaiting) {
  ServerFixture f;
  auto invite = MakeRequest("INVITE", "z9hG4bK.acks", "TCP");
  auto ok = Answer(*invite, 200, "OK");
  auto tx = f.Start(invite);
  ASSERT_TRUE(tx->Respond(ok));
  auto ack = Ack(*invite, *ok);
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(tx->Receive(ack));
  ASSERT_TRUE(tx->Respond(Answer(*invite, 200, "OK")));  // still served
  ASSERT_TRUE(f.transport.WaitSent(2, IsResponse(200)));
  EXPECT_EQ(tx->Acks().Size(), kTxQueueSize);
  EXPECT_GE(f.backend->Count(log::Level::kWarning, "queue full"), 1U);
  tx->Terminate();
}

TEST(TransactionServer, TerminateAndUnexpectedMessages) {
  ServerFixture f;
  auto invite = MakeRequest("INVITE", "z9hG4bK.term");
  auto tx = f.Start(invite);
  auto response = tx->Receive(Answer(*invite, 200, "OK"));
  ASSERT_FALSE(response.has_value());
  EXPECT_TRUE(sip::IsMessageError(response.error()));
  EXPECT_NE(response.error().Text().find("recevied unexpected"), std::string::npos);
  auto bye = tx->Receive(MakeRequest("BYE", "z9hG4bK.term"));
  ASSERT_FALSE(bye.has_value());
  EXPECT_NE(bye.error().Text().find("correlated to transaction.ServerTx<"), std::string::npos) << bye.error().Text();

  tx->Terminate();
  EXPECT_TRUE(tx->Done().IsClosed()) << "closed at once";
  EXPECT_TRUE(tx->Acks().IsClosed());
  EXPECT_TRUE(tx->Cancels().IsClosed());
  EXPECT_TRUE(tx->Errors().IsClosed());
  tx->Terminate();
  EXPECT_EQ(f.State(tx), kServerStateProceeding) << "the machine keeps its state";
}

}  // namespace
}  // namespace sipstack::transaction
