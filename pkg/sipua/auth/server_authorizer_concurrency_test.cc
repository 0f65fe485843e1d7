// Many handler tasks authenticate at once: one answer replayed by all of them is accepted
// exactly once, and a flood of new Call-IDs never holds more challenges than the bound.

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/sipua/auth/server_authorizer.h"
#include "pkg/sipua/auth/test_util.h"

namespace sipua::auth {
namespace {

using namespace testing;

// All eight requests carry the same nonce and count, so only the locked step in Spend can tell
// them apart.
TEST(DigestServerConcurrency, ReplayedAnswerIsAcceptedOnce) {
  ServerFixture f;
  auto challenge = f.Challenge("race@atlanta");
  constexpr int kTasks = 8;
  // Server transactions first, so that the authentications themselves overlap.
  std::vector<std::shared_ptr<sip::ServerTransaction>> txs;
  for (int i = 0; i < kTasks; ++i) {
    // Each REGISTER gets its own branch, hence its own server transaction.
    auto request = Register("race@atlanta", "alice", 2);
    WithAuthorization(request, CredentialsFor(*challenge, *request, {.nc = "00000001"}));
    request->SetSource("127.0.0.1:5070");
    ASSERT_TRUE(f.transport.incoming.TrySend(request));
    auto server_tx = tx::testing::Take(f.threads.io, f.layer->Requests());
    ASSERT_TRUE(server_tx);
    txs.push_back(*server_tx);
  }
  std::atomic<int> accepted{0};
  std::vector<std::thread> threads;
  for (auto& t : txs) {
    // The transaction is captured by value, since the loop variable changes while the threads run.
    threads.emplace_back([&, t] {
      if (f.authorizer->Authenticate(*t->Origin(), *t).second) ++accepted;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(accepted.load(), 1);
  // The first loser replaces the challenge, so later ones may fail on the nonce instead of the
  // count; both ways end in a 401.
  EXPECT_TRUE(f.transport.WaitSent(kTasks - 1, tx::testing::IsResponse(401)));
}

// 160 different Call-IDs meet a table of 16, from four threads with 40 each.
TEST(DigestServerConcurrency, FloodStaysWithinTheBound) {
  ServerFixture f(16);
  constexpr int kTasks = 4, kEach = 40;
  std::vector<std::shared_ptr<sip::ServerTransaction>> txs;
  for (int i = 0; i < kTasks * kEach; ++i) {
    auto request = Register("flood-" + std::to_string(i));
    request->SetSource("127.0.0.1:5070");
    ASSERT_TRUE(f.transport.incoming.TrySend(request));
    auto server_tx = tx::testing::Take(f.threads.io, f.layer->Requests());
    ASSERT_TRUE(server_tx);
    txs.push_back(*server_tx);
  }
  std::atomic<std::size_t> most{0};
  std::vector<std::thread> threads;
  for (int k = 0; k < kTasks; ++k) {
    threads.emplace_back([&, k] {
      for (int i = k * kEach; i < (k + 1) * kEach; ++i) {
        f.authorizer->Authenticate(*txs[i]->Origin(), *txs[i]);
        std::size_t size = f.authorizer->Size(), seen = most.load();
        // Keeps the maximum: a failed exchange reloads seen, and the loop ends once the stored
        // value is at least size.
        while (size > seen && !most.compare_exchange_weak(seen, size)) {
        }
        // Runs against the other threads' challenges. The test clock stands still, so nothing
        // expires and the table ends exactly full.
        f.authorizer->Sweep();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(f.authorizer->Size(), 16u);
  EXPECT_LE(most.load(), 16u);
}

}  // namespace
}  // namespace sipua::auth
