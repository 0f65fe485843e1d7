// The bridge from the callback API to coroutines: deadlines, cancellation by the awaiting
// side, and resumption on the caller's own executor.

#include "pkg/grpcclients/unary_call.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/strand.hpp>

#include "pkg/grpcclients/api_client.h"
#include "pkg/grpcclients/test_util.h"
#include "test/fakes/fake_api_clients.h"
#include "test/fakes/fake_server.h"

namespace grpcclients {
namespace {

namespace asio = boost::asio;
using testing::Await;
using testing::Plain;
using testing::Eventually;
using testing::Threads;

proto::EventResponse SomeEvent() {
  proto::EventResponse answer;
  answer.mutable_event()->set_id("e1");
  return answer;
}

// Uses EXPECT_TRUE because ASSERT_TRUE returns without a value and so cannot be used in a function
// that returns one.
std::unique_ptr<APIClient> ClientOf(const fakes::FakeServer& server, std::chrono::milliseconds timeout) {
  auto client = NewAPIClient(Plain({server.Address()}), "org", timeout);
  EXPECT_TRUE(client.has_value());
  return std::move(*client);
}

// Checks the deadline from both ends: the client gets DEADLINE_EXCEEDED, and the server sees the
// same limit and the end of the call.
TEST(UnaryCallTest, DeadlineReachesTheServerAndEndsTheCall) {
  fakes::FakeApiClients service;
  service.Reply("GetEventByID", SomeEvent());
  auto server = fakes::FakeServer::Start({&service});
  const auto timeout = std::chrono::milliseconds(100);
  auto client = ClientOf(*server, timeout);
  Threads threads(2);
  // Connect first, so that the call reaches the server within its deadline.
  ASSERT_TRUE(Eventually([&] { return Await(threads.io, client->GetEventByID("e1")).has_value(); }));

  // The 500 ms delay is well past the 100 ms timeout, so the deadline ends the call before the
  // answer can.
  service.Delay("GetEventByID", std::chrono::milliseconds(500));
  // Connecting may have taken several calls, so the count is taken here and exactly one more is
  // expected below.
  const size_t calls = service.DeadlinesLeft("GetEventByID").size();
  auto answer = Await(threads.io, client->GetEventByID("e1"));
  ASSERT_FALSE(answer.has_value());
  EXPECT_TRUE(answer.error().Is(grpc::StatusCode::DEADLINE_EXCEEDED)) << answer.error().Text();
  // The server got the call with the client's deadline, and saw it end when that passed
  // rather than when it answered.
  const auto left = service.DeadlinesLeft("GetEventByID");
  ASSERT_EQ(left.size(), calls + 1);
  // The time left when the server reads it cannot exceed the full 100 ms, apart from the allowed
  // slack.
  EXPECT_LE(left.back(), timeout + fakes::FakeService::kDeadlineReadSlack);
  // The server notices the end on its own threads, possibly after the client has its error, so
  // this is polled.
  EXPECT_TRUE(Eventually([&] { return service.Cancelled() == 1; }));
}

// The 20 s delay and 30 s timeout both outlast the 10 s wait below, so only the cancellation can
// end the call in time.
TEST(UnaryCallTest, CancellingTheAwaitingTaskCancelsTheCall) {
  fakes::FakeApiClients service;
  service.Delay("GetEventByID", std::chrono::seconds(20));
  auto server = fakes::FakeServer::Start({&service});
  auto client = ClientOf(*server, std::chrono::seconds(30));
  // With a single thread, the posted emit cannot run at the same moment as the coroutine.
  Threads threads(1);

  asio::cancellation_signal stop;
  std::promise<common::Result<proto::EventResponse>> result;
  asio::co_spawn(threads.io, client->GetEventByID("e1"),
                 asio::bind_cancellation_slot(stop.slot(), [&](std::exception_ptr, auto answer) {
                   result.set_value(std::move(answer));
                 }));
  // Cancelling only once the server has the call makes this a test of a running call, not of one
  // that never started.
  ASSERT_TRUE(Eventually([&] { return service.Calls("GetEventByID") == 1; }));
  // Signals are not thread-safe: emit on the task's own thread.
  asio::post(threads.io, [&] { stop.emit(asio::cancellation_type::terminal); });

  auto future = result.get_future();
  // A bounded wait turns a lost cancellation into a failure instead of a hang.
  ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto answer = future.get();
  ASSERT_FALSE(answer.has_value());
  EXPECT_TRUE(answer.error().Is(grpc::StatusCode::CANCELLED)) << answer.error().Text();
  EXPECT_TRUE(Eventually([&] { return service.Cancelled() == 1; }));
}

// Three threads serve the io_context, so a completion that bypassed the strand would be noticed as
// a round not counted.
TEST(UnaryCallTest, ResumesOnTheCallersStrand) {
  fakes::FakeApiClients service;
  service.Reply("GetEventByID", SomeEvent());
  auto server = fakes::FakeServer::Start({&service});
  auto client = ClientOf(*server, std::chrono::seconds(5));
  Threads threads(3);
  auto strand = asio::make_strand(threads.io);

  // The coroutine reaches its captures through this closure, so the closure must outlive it. It
  // does: it is a named local, and get() below blocks until the task ends.
  auto task = [&]() -> asio::awaitable<int> {
    int on_strand = 0;
    for (int i = 0; i < 20; ++i) {
      auto answer = co_await client->GetEventByID("e1");
      EXPECT_TRUE(answer.has_value());
      // Tested right after the await, on whichever thread resumed the coroutine.
      if (strand.running_in_this_thread()) ++on_strand;
    }
    co_return on_strand;
  };
  // Spawning on the strand makes it the coroutine's executor, the one UnaryCall posts its
  // completion to. All 20 rounds must resume there.
  EXPECT_EQ(asio::co_spawn(strand, task(), asio::use_future).get(), 20);
}

TEST(UnaryCallTest, StatusErrorNamesTheCode) {
  struct Case {
    grpc::Status status;
    std::string text;
  };
  const std::vector<Case> cases = {
      {grpc::Status(grpc::StatusCode::UNAVAILABLE, "connection refused"), "UNAVAILABLE: connection refused"},
      {grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, ""), "DEADLINE_EXCEEDED"},
      {grpc::Status(grpc::StatusCode::NOT_FOUND, "no event"), "NOT_FOUND: no event"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const common::Error error = StatusError(c.status);
    EXPECT_EQ(error.Text(), c.text);
    // The kind must be the numeric gRPC code, since callers compare errors by it and not by text.
    EXPECT_EQ(error.KindValue(), static_cast<int>(c.status.error_code()));
  }
}

}  // namespace
}  // namespace grpcclients
