/*
 * Drives a Layer from both ends: tests push messages into a fake transport's incoming queue and
 * read what comes out on the layer's Requests, Acks and Responses queues, or inspect what the
 * transport recorded as sent. A message either finds its transaction by key, creates one, is
 * handed up unmatched, is answered by the layer itself, or is dropped. To show that something was
 * not handed up, several tests send one more request behind it and check that this one is the next
 * to arrive, which relies on the layer keeping arrival order. Each test builds its own fixture, so
 * branches, send counts and log counts start fresh.
 */
#include "pkg/sipstack/transaction/layer.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "pkg/common/async/spawn.h"
#include "pkg/sipstack/transaction/errors.h"
#include "pkg/sipstack/transaction/key.h"
#include "pkg/sipstack/transaction/test_util.h"

namespace sipstack::transaction {
namespace {

using namespace testing;

// Owns all that a Layer runs on. Members are destroyed in reverse order of declaration, so the
// layer reference goes first, then the threads whose executor it was given, then the log backend
// and the transport; keep that order when adding members.
class LayerFixture {
 public:
  // The filter is a plain pointer that the fixture does not own, so a test passing one must
  // declare it before the fixture. The layer is created in the body because it needs the members
  // declared below to exist already.
  explicit LayerFixture(const ipfilter::IPFilter* filter = nullptr, TimerValues timers = FastTimers(),
                        TxLimits limits = {}) {
    layer = Layer::NewLayer(threads.io.get_executor(), transport, log::Logger(backend, "test", {}, log::Level::kWarning),
                            filter, timers, limits);
  }
  ~LayerFixture() {
    // Runs also after a test that canceled the layer itself, so Cancel has to accept repeated
    // calls. Waiting for Done here lets the transactions finish while the transport and threads
    // still exist.
    layer->Cancel();
    EXPECT_TRUE(WaitDone(layer->Done()));
  }
  void Incoming(sip::MessagePtr m, std::string source = "127.0.0.1:5070") {
    m->SetSource(std::move(source));
    ASSERT_TRUE(transport.incoming.TrySend(std::move(m)));
  }
  // An empty result from Take becomes a null pointer, so callers check the pointer with
  // ASSERT_TRUE before using it.
  std::shared_ptr<sip::ServerTransaction> NextServerTx() {
    auto tx = Take(threads.io, layer->Requests());
    return tx ? *tx : nullptr;
  }

  FakeTransport transport;
  std::shared_ptr<CaptureBackend> backend = std::make_shared<CaptureBackend>();
  common::async::testing::Threads threads{3};
  std::shared_ptr<Layer> layer;
};

// Takes a method and a branch, not a sender; the source address is set later by Incoming. Tests
// give each new transaction a branch of its own, because a repeated one would be matched as a
// retransmission.
sip::RequestPtr RequestFrom(std::string method, std::string branch) { return MakeRequest(std::move(method), std::move(branch)); }

TEST(TransactionLayer, NewRequestsAreHandedUpOnceAndAnsweredThroughTheLayer) {
  LayerFixture f;
  auto invite = RequestFrom("INVITE", "z9hG4bK.l1");
  f.Incoming(invite);
  auto tx = f.NextServerTx();
  ASSERT_TRUE(tx);
  EXPECT_EQ(tx->Origin(), invite);
  f.Incoming(invite);  // a retransmission goes to its transaction
  auto options = RequestFrom("OPTIONS", "z9hG4bK.l2");
  f.Incoming(options);
  // Getting the OPTIONS here, rather than the INVITE again, is the proof that the repeated INVITE
  // made no second transaction.
  auto next = f.NextServerTx();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->Origin(), options);

  // The answer carries no pointer to its transaction: the layer finds it from the message and
  // returns it, so the result must be the very object handed up earlier.
  auto responded = f.layer->Respond(Answer(*invite, 180, "Ringing"));
  ASSERT_TRUE(responded.has_value());
  EXPECT_EQ(*responded, tx);
  ASSERT_TRUE(f.transport.WaitSent(1, IsResponse(180)));
}

TEST(TransactionLayer, UnmatchedMessages) {
  LayerFixture f;
  auto invite = RequestFrom("INVITE", "z9hG4bK.um");
  auto ok = Answer(*invite, 200, "OK");
  auto ack = Ack(*invite, *ok);  // a 2xx ACK: a branch of its own
  f.Incoming(ack);
  auto acked = Take(f.threads.io, f.layer->Acks());
  ASSERT_TRUE(acked);
  EXPECT_EQ(*acked, ack);

  // The INVITE itself never went through Incoming, so there is no transaction for this CANCEL and
  // the layer answers 481 by itself.
  f.Incoming(CancelOf(*invite));
  ASSERT_TRUE(f.transport.WaitSent(1, IsResponse(481, "CANCEL")));
  auto answer = f.transport.SentMatching(IsResponse(481))[0].message;
  EXPECT_EQ(static_cast<const sip::Response&>(*answer).Reason(), "Transaction Does Not Exist");

  // A CANCEL of a live non-INVITE transaction names INVITE in its key: unmatched too.
  auto options = RequestFrom("OPTIONS", "z9hG4bK.umo");
  f.Incoming(options);
  ASSERT_TRUE(f.NextServerTx());
  f.Incoming(CancelOf(*options));
  // The transport's record is cumulative: the 481 to the first CANCEL is still in it, so the
  // second one makes the count 2.
  ASSERT_TRUE(f.transport.WaitSent(2, IsResponse(481, "CANCEL")));

  auto stray = Answer(*RequestFrom("OPTIONS", "z9hG4bK.nobody"), 200, "OK");
  f.Incoming(stray);
  auto passed = Take(f.threads.io, f.layer->Responses());
  ASSERT_TRUE(passed);
  EXPECT_EQ(*passed, stray);
}

TEST(TransactionLayer, RequestsWithoutKeyAreDroppedAndForeignBranchesKeptApart) {
  LayerFixture f;
  auto no_via = RequestFrom("OPTIONS", "z9hG4bK.x");
  no_via->RemoveHeader("Via");
  auto no_cseq = RequestFrom("OPTIONS", "z9hG4bK.y");
  no_cseq->RemoveHeader("CSeq");
  auto ack_no_via = RequestFrom("ACK", "z9hG4bK.z");
  ack_no_via->RemoveHeader("Via");
  f.Incoming(no_via);
  f.Incoming(no_cseq);
  f.Incoming(ack_no_via);
  // An ACK is handed up even without a Via, where the OPTIONS is dropped, since no transaction has
  // to be made for it.
  auto acked = Take(f.threads.io, f.layer->Acks());
  ASSERT_TRUE(acked);
  EXPECT_EQ(*acked, ack_no_via);

  // RFC 2543 peers: the same branch text with and without the cookie, and no branch at all.
  auto old_style = RequestFrom("OPTIONS", "abc");
  auto new_style = RequestFrom("OPTIONS", "z9hG4bKabc");
  auto no_tag = RequestFrom("OPTIONS", "abc");
  // Clears all From parameters, the tag among them. The branch stays "abc" as in old_style, so the
  // missing tag is the sole difference the key can rest on.
  no_tag->From()->params.reset();
  // If two of the three shared a key, the later one would be absorbed as a retransmission and the
  // wait for its transaction would fail.
  for (const auto& r : {old_style, new_style, no_tag}) {
    f.Incoming(r);
    auto tx = f.NextServerTx();
    ASSERT_TRUE(tx);
    EXPECT_EQ(tx->Origin(), r);
  }
  EXPECT_EQ(f.layer->Size(), 3U) << "three keys";
  EXPECT_EQ(f.backend->Count(log::Level::kError, "'Via' header not found"), 1U);
  EXPECT_EQ(f.backend->Count(log::Level::kError, "'CSeq' header not found"), 1U);
  EXPECT_TRUE(f.transport.All().empty()) << "nothing answered";
}

// The on_send hook queues the 200 from inside the send. Were the transaction stored after sending,
// that answer could find no match and land on the layer's Responses queue, which is why that queue
// is checked to be empty.
TEST(TransactionLayer, ClientTransactionIsStoredBeforeItsFirstSend) {
  LayerFixture f;
  // The answer comes back while the send is still returning.
  f.transport.on_send = [&](const sip::MessagePtr& m) {
    if (!IsRequest("OPTIONS")(*m)) return;
    auto answer = Answer(static_cast<const sip::Request&>(*m), 200, "OK");
    answer->SetSource("127.0.0.1:5070");
    EXPECT_TRUE(f.transport.incoming.TrySend(answer));
  };
  auto tx = f.layer->Request(RequestFrom("OPTIONS", "z9hG4bK.fast"));
  ASSERT_TRUE(tx.has_value());
  auto answer = Take(f.threads.io, (*tx)->Responses());
  ASSERT_TRUE(answer && (*answer)->StatusCode() == 200);
  EXPECT_FALSE(f.layer->Responses().TryReceive().has_value());

  f.transport.fail = [](const sip::Message&) { return true; };
  auto failed = f.layer->Request(RequestFrom("OPTIONS", "z9hG4bK.nosend"));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text(), "send failed on purpose");
  // The first transaction is still held after its 200, while the one whose send failed has been
  // taken out again.
  EXPECT_EQ(f.layer->Size(), 1U) << "only the first";

  // The transport still fails each send, so an error text other than "send failed on purpose"
  // shows that the ACK was refused before a send was tried.
  auto ack = f.layer->Request(RequestFrom("ACK", "z9hG4bK.ack"));
  ASSERT_FALSE(ack.has_value());
  EXPECT_EQ(ack.error().Text(), "ACK request must be sent directly through transport");
}

TEST(TransactionLayer, StrayTrafficNeverStallsOthers) {
  LayerFixture f;
  auto invite = RequestFrom("INVITE", "z9hG4bK.busy");
  f.Incoming(invite);
  auto tx = f.NextServerTx();
  ASSERT_TRUE(tx);
  std::atomic<int> responses = 0, acks = 0;
  // The user agent's stack reads the layer's queues all the time.
  common::async::Spawn(f.threads.io, [&]() -> asio::awaitable<void> {
    while (co_await f.layer->Responses().Receive()) ++responses;
  });
  common::async::Spawn(f.threads.io, [&]() -> asio::awaitable<void> {
    while (co_await f.layer->Acks().Receive()) ++acks;
  });
  auto cancel = CancelOf(*invite);
  auto ok = Answer(*invite, 200, "OK");
  // The INVITE stays unanswered in Proceeding, so the first CANCEL is handed up and sets
  // cancel_passed_up_; the other 99 find the flag set and no cancel answer to repeat, and do
  // nothing. The ACKs are for a 2xx, have their own branch and go to the Acks queue.
  for (int i = 0; i < 100; ++i) {
    f.Incoming(cancel);
    f.Incoming(Ack(*invite, *ok));
  }
  for (int i = 0; i < 1000; ++i) f.Incoming(Answer(*RequestFrom("OPTIONS", "z9hG4bK.stray" + std::to_string(i)), 200, "OK"));
  // Queued behind 1200 stray messages, so it is handed up in time only if none of them blocked the
  // layer's reading.
  auto options = RequestFrom("OPTIONS", "z9hG4bK.after");
  f.Incoming(options);
  auto next = f.NextServerTx();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->Origin(), options);
  EXPECT_EQ(tx->Cancels().Size(), 1U) << "one CANCEL handed up, its copies absorbed";
}

TEST(TransactionLayer, CancelEndsEveryTransactionThenClosesQueues) {
  LayerFixture f;
  f.Incoming(RequestFrom("INVITE", "z9hG4bK.live"));
  auto server = f.NextServerTx();
  ASSERT_TRUE(server);
  // One transaction of each kind is live at the cancel, both INVITEs without a final answer, so
  // neither is about to end by itself.
  auto client = f.layer->Request(RequestFrom("INVITE", "z9hG4bK.out"));
  ASSERT_TRUE(client.has_value());
  f.layer->Cancel();
  ASSERT_TRUE(WaitDone(f.layer->Done()));
  EXPECT_TRUE(server->Done().IsClosed());
  EXPECT_TRUE((*client)->Done().IsClosed());
  EXPECT_EQ(f.layer->Size(), 0U);
  EXPECT_TRUE(f.layer->Requests().IsClosed());
  EXPECT_TRUE(f.layer->Acks().IsClosed());
  EXPECT_TRUE(f.layer->Responses().IsClosed());
  EXPECT_TRUE(f.layer->Errors().IsClosed());
  auto request = f.layer->Request(RequestFrom("OPTIONS", "z9hG4bK.late"));
  ASSERT_FALSE(request.has_value());
  EXPECT_EQ(request.error().Text(), "transaction layer is canceled");
  // The origin can still be read because no final answer was sent; sending one over an unreliable
  // network is what makes a ServerTx release its request.
  auto respond = f.layer->Respond(Answer(*server->Origin(), 200, "OK"));
  ASSERT_FALSE(respond.has_value());
  EXPECT_EQ(respond.error().Text(), "transaction layer is canceled");
  f.layer->Cancel();
}

// A request inside a dialog: its To carries the tag the dialog gave it.
sip::RequestPtr InDialog(std::string method, std::string branch) {
  auto request = RequestFrom(std::move(method), std::move(branch));
  auto to = request->To();
  // Replaces whatever parameters the To had, so the tag added next is the only one.
  to->params.emplace();
  to->params->Add("tag", "dialog-tag");
  return request;
}

// A flood past a bound keeps the live transactions at the bound: every request past it is
// answered 503 with Retry-After at once, counted, and no transaction is made, with a warning
// a second at most. A flood of INVITEs leaves room for every other request, and requests
// inside dialogs (BYE, re-INVITE, INFO) still pass while the bound holds.
TEST(TransactionLayer, PastABoundNewRequestsAre503WithoutATransaction) {
  struct Case {
    std::string name;
    TxLimits limits;
    std::string method;
    int flood;
    std::size_t live;             // what the bound keeps
    sip::StatusCode next_answer;  // to an OPTIONS after the flood
  };
  // Each case sets one bound low and the other far above the flood, so only one can act. With
  // max_server 40, 400 OPTIONS leave 40 live and 360 refused, and a further OPTIONS gets 503. With
  // max_invite 20, 200 INVITEs leave 20 live and 180 refused, and the OPTIONS still gets its 200.
  const Case cases[] = {
      {"every server transaction", {.max_server = 40, .max_invite = 1000}, "OPTIONS", 400, 40, 503},
      {"INVITE", {.max_server = 1000, .max_invite = 20}, "INVITE", 200, 20, 200},
  };
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    // Atomic because the layer may call the hook on its own threads, and shared so that each copy
    // of the hook keeps the counter alive.
    auto refusals = std::make_shared<std::atomic<int>>(0);
    c.limits.on_refused = [refusals](std::string_view) { ++*refusals; };
    // RFC 3261's own timers: nothing ends during the test.
    LayerFixture f(nullptr, TimerValues{}, c.limits);
    const auto began = Clock::now();
    for (int i = 0; i < c.flood; ++i) f.Incoming(RequestFrom(c.method, fmt::format("z9hG4bK.flood{}", i)));
    for (std::size_t i = 0; i < c.live; ++i) {
      auto tx = f.NextServerTx();
      ASSERT_TRUE(tx);
      // An answered OPTIONS still takes up its place, as it waits in Completed. INVITEs are left
      // unanswered, which also keeps the count of 200s to INVITE at zero for the in-dialog check
      // further down.
      if (c.method != "INVITE") ASSERT_TRUE(f.layer->Respond(Answer(*tx->Origin(), 200, "OK")).has_value());
    }
    const std::size_t refused = static_cast<std::size_t>(c.flood) - c.live;
    ASSERT_TRUE(f.transport.WaitSent(refused, IsResponse(503, c.method)));
    EXPECT_FALSE(f.layer->Requests().TryReceive().has_value()) << "no transaction for a refused request";
    EXPECT_EQ(f.layer->Size(), c.live) << "the level holds at the bound";
    EXPECT_EQ(refusals->load(), static_cast<int>(refused)) << "each refusal counted";
    const auto answer = f.transport.SentMatching(IsResponse(503))[0].message;
    EXPECT_EQ(answer->GetHeaders("Retry-After").at(0)->Value(), "5");
    // The flood's requests carry no To tag from a dialog, so the layer has to add one to its own
    // 503.
    EXPECT_TRUE(answer->To()->params && answer->To()->params->Has("tag"));
    EXPECT_EQ(static_cast<const sip::Response&>(*answer).Reason(), "Service Unavailable");

    auto next = RequestFrom("OPTIONS", "z9hG4bK.after-flood");
    f.Incoming(next);
    if (c.next_answer == 200) {
      auto tx = f.NextServerTx();
      ASSERT_TRUE(tx);
      EXPECT_EQ(tx->Origin(), next);
      ASSERT_TRUE(f.layer->Respond(Answer(*next, 200, "OK")).has_value());
    }
    // In the first case the flood's refusals match the same filter, so the new one is number 361;
    // in the second no OPTIONS was answered before, so one is enough.
    ASSERT_TRUE(f.transport.WaitSent(c.next_answer == 503 ? refused + 1 : 1, IsResponse(c.next_answer, "OPTIONS")));

    // The live calls' requests are not refused: each gets its transaction.
    for (const char* method : {"BYE", "INVITE", "INFO"}) {
      SCOPED_TRACE(method);
      // In the first case the store is already at 40, and these three bring it to 43, still under
      // the bound of 50 that in-dialog requests have there.
      auto request = InDialog(method, fmt::format("z9hG4bK.in-dialog-{}", method));
      f.Incoming(request);
      auto tx = f.NextServerTx();
      ASSERT_TRUE(tx);
      EXPECT_EQ(tx->Origin(), request);
      ASSERT_TRUE(f.layer->Respond(Answer(*request, 200, "OK")).has_value());
      ASSERT_TRUE(f.transport.WaitSent(1, IsResponse(200, method)));
    }
    // The cast drops the fraction, hence the added 1 below: a run of 2.3 s gives 2 and allows 3
    // warnings, at about 0, 1 and 2 s.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - began).count();
    const std::size_t warned = f.backend->Count(log::Level::kWarning, "answered 503");
    EXPECT_GE(warned, 1U);
    EXPECT_LE(warned, static_cast<std::size_t>(seconds) + 1) << "a warning a second at most";
  }
}

// Requests inside dialogs have a bound of their own, a quarter above the other: a flood of
// them (a peer making up tags) cannot grow the store without end either, and its 503 keeps
// the dialog's tag.
TEST(TransactionLayer, InDialogRequestsAreBoundedAQuarterAbove) {
  // A quarter above 40 is 50, so of 80 INFOs 50 get a transaction and 30 are refused. The INVITE
  // bound is set high to stay out of it.
  LayerFixture f(nullptr, TimerValues{}, {.max_server = 40, .max_invite = 1000});
  for (int i = 0; i < 80; ++i) f.Incoming(InDialog("INFO", fmt::format("z9hG4bK.info{}", i)));
  for (int i = 0; i < 50; ++i) {
    auto tx = f.NextServerTx();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(f.layer->Respond(Answer(*tx->Origin(), 200, "OK")).has_value());
  }
  ASSERT_TRUE(f.transport.WaitSent(30, IsResponse(503, "INFO")));
  EXPECT_EQ(f.layer->Size(), 50U);
  const auto answer = f.transport.SentMatching(IsResponse(503))[0].message;
  EXPECT_EQ(**answer->To()->params->Get("tag"), "dialog-tag");
}

// Once a flood's transactions have ended, the layer gives the heap back (once per flood);
// the small level of a quiet server never trims.
TEST(TransactionLayer, MemoryIsGivenBackOnceAFloodEnds) {
  // Each answered request waits 64*T1 (3.2 s) in Completed, long enough for the whole flood
  // to be live at once, and then ends.
  LayerFixture f(nullptr, {.t1 = 50ms, .t2 = 400ms, .t4 = 250ms, .trying = 200ms}, {.trim_after_peak = 500});
  // Returns false instead of asserting, because gtest's ASSERT macros work only in functions
  // returning void. Each request is answered before the next is sent, so the number live at once
  // comes from the wait in Completed.
  const auto answered = [&](int n, std::string_view name) {
    for (int i = 0; i < n; ++i) {
      f.Incoming(RequestFrom("OPTIONS", fmt::format("z9hG4bK.{}{}", name, i)));
      auto tx = f.NextServerTx();
      if (!tx || !f.layer->Respond(Answer(*tx->Origin(), 200, "OK")).has_value()) return false;
    }
    return true;
  };
  // One deadline for both waits below, counted from before the flood; each wait takes at least
  // about the 3.2 s that the last answered request stays.
  const auto until = Clock::now() + 30s;
  const auto ended = [&] {
    while (f.layer->Size() > 0 && Clock::now() < until) std::this_thread::sleep_for(10ms);
    return f.layer->Size() == 0;
  };
  ASSERT_TRUE(answered(1000, "flood"));
  ASSERT_TRUE(ended());
  EXPECT_EQ(f.layer->Trims(), 1u);
  // 400 stays under trim_after_peak of 500. The unchanged count also shows that the flood's peak
  // of 1000 is forgotten after its trim, or emptying the store again would trim a second time.
  ASSERT_TRUE(answered(400, "quiet"));
  ASSERT_TRUE(ended());
  EXPECT_EQ(f.layer->Trims(), 1u);
}

TEST(TransactionLayer, FilteredPeerGetsNothing) {
  auto filter = ipfilter::NewIPFilter({"127.0.0.0/8"}, true);
  ASSERT_TRUE(filter.has_value());
  LayerFixture f(filter->get());
  // Sent ahead of the allowed OPTIONS, so had it passed the filter, its transaction would be the
  // first one handed up.
  f.Incoming(RequestFrom("INVITE", "z9hG4bK.spam"), "10.1.2.3:5060");
  auto options = RequestFrom("OPTIONS", "z9hG4bK.fine");
  f.Incoming(options);
  auto tx = f.NextServerTx();
  ASSERT_TRUE(tx);
  EXPECT_EQ(tx->Origin(), options);
  EXPECT_EQ(f.backend->Count(log::Level::kWarning, "skipped by ip whitelist, bad IP is 10.1.2.3:5060"), 1U);
  EXPECT_EQ(f.layer->Size(), 1U);
}

TEST(TransactionLayer, LaterTransportFailureAndRemovedTransactions) {
  LayerFixture f;
  auto invite = RequestFrom("INVITE", "z9hG4bK.later");
  f.Incoming(invite);
  auto tx = f.NextServerTx();
  ASSERT_TRUE(tx);
  ASSERT_TRUE(f.layer->Respond(Answer(*invite, 486, "Busy Here")));
  // The 486 put the INVITE transaction in Completed. A transport error there reports on Errors,
  // naming the last answer, and then feeds the delete input, which ends the transaction.
  f.layer->TransportFailed(tx->Key(), common::Error("connection refused"));
  auto err = Take(f.threads.io, tx->Errors());
  ASSERT_TRUE(err && IsTransport(*err));
  EXPECT_TRUE(err->Text().ends_with(": connection refused")) << err->Text();
  // The late answer must wait for this: until the transaction has ended, Respond could still find
  // it and absorb the 500 without an error.
  ASSERT_TRUE(WaitDone(tx->Done()));
  // Its end removed it: a response now finds nothing and sends nothing.
  std::size_t sent = f.transport.All().size();
  auto late = f.layer->Respond(Answer(*invite, 500, "Late"));
  ASSERT_FALSE(late.has_value());
  EXPECT_NE(late.error().Text().find("' not found"), std::string::npos) << late.error().Text();
  EXPECT_EQ(f.transport.All().size(), sent);
}

}  // namespace
}  // namespace sipstack::transaction
