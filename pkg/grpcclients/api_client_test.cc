// The client API client against the fake service: what each operation sends, what it makes of
// the answers (not-found, missing user, the access-code sequence) and its bounded deadline.

#include "pkg/grpcclients/api_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>

#include "pkg/grpcclients/test_util.h"
#include "test/fakes/fake_api_clients.h"
#include "test/fakes/fake_server.h"

namespace grpcclients {
namespace {

using testing::Await;
using testing::Plain;
using testing::Threads;

// Puts a real client in front of a fake service on its own server, so requests and answers cross
// gRPC as they would in use.
class APIClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The server has to start before Make, which reads its address.
    server_ = fakes::FakeServer::Start({&service_});
    client_ = Make("org-1", std::chrono::seconds(5));
  }

  // Lets a test pick its own organization or timeout, both fixed once a client is built. The check
  // is an EXPECT because ASSERT macros return void and cannot be used in a function with a result.
  std::unique_ptr<APIClient> Make(std::string organization, std::chrono::milliseconds timeout) {
    auto client = NewAPIClient(Plain({server_->Address()}), std::move(organization), timeout);
    EXPECT_TRUE(client.has_value());
    return std::move(*client);
  }

  // Turns a coroutine into a plain call: the task runs on the fixture's io threads and its result
  // is handed back to the test body.
  template <class T>
  common::Result<T> Run(boost::asio::awaitable<common::Result<T>> task) {
    return Await(threads_.io, std::move(task));
  }

  // Declared before the server that is given a pointer to it. Members are destroyed in reverse
  // order, so the threads go first, then the client, the server and last the service.
  fakes::FakeApiClients service_;
  std::unique_ptr<fakes::FakeServer> server_;
  std::unique_ptr<APIClient> client_;
  Threads threads_{2};
};

// Touching the event makes it present even when the id is empty, so EventWithId("") is an answer
// that has an event but no id, distinct from one without an event.
proto::EventResponse EventWithId(const std::string& id) {
  proto::EventResponse answer;
  answer.mutable_event()->set_id(id);
  answer.mutable_event()->set_slug("room-" + id);
  answer.mutable_event()->mutable_pstn()->set_pin(0);
  answer.add_params("guest_access");
  answer.mutable_organization()->set_id("org-1");
  return answer;
}

// The three lookups share their not-found check, so each case is run through all of them and must
// end the same way.
TEST_F(APIClientTest, EventLookupsSendTheirKeyAndTellNotFound) {
  struct Case {
    std::string name;
    std::optional<proto::EventResponse> answer;  // nullopt: the service fails NOT_FOUND
    std::string error;                          // empty: the answer comes back
  };
  proto::EventResponse without_event;
  // Another field is filled in, so the answer is not blank and only the missing event can cause
  // the error.
  without_event.add_params("guest_access");
  proto::EventResponse without_id = EventWithId("");
  const std::vector<Case> cases = {
      {"event found", EventWithId("e1"), ""},
      {"answer without event", without_event, "event not found"},
      {"event without id", without_id, "event not found"},
      {"service says not found", std::nullopt, "NOT_FOUND: no such event"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // These are the service's spellings; the client method GetEventBySIPNumber calls the RPC
    // GetEventBySipNumber.
    for (const std::string rpc : {"GetEventByID", "GetEventBySipNumber", "GetEventBySlug"}) {
      SCOPED_TRACE(rpc);
      if (c.answer) {
        service_.Reply(rpc, *c.answer);
      } else {
        service_.Fail(rpc, grpc::Status(grpc::StatusCode::NOT_FOUND, "no such event"));
      }
    }
    auto by_id = Run(client_->GetEventByID("e1"));
    auto by_number = Run(client_->GetEventBySIPNumber("1234567"));
    auto by_slug = Run(client_->GetEventBySlug("room-e1"));
    for (auto* answer : {&by_id, &by_number, &by_slug}) {
      if (c.error.empty()) {
        ASSERT_TRUE(answer->has_value()) << answer->error().Text();
        EXPECT_EQ((*answer)->event().id(), "e1");
        EXPECT_EQ((*answer)->event().pstn().pin(), 0);
        EXPECT_EQ((*answer)->organization().id(), "org-1");
      } else {
        ASSERT_FALSE(answer->has_value());
        // The texts differ by source: a status from the service is prefixed with its code, as in
        // "NOT_FOUND: no such event", while the client's own finding is plain "event not found".
        EXPECT_EQ(answer->error().Text(), c.error);
        // Both sources carry the same kind, so callers need a single test for not found.
        EXPECT_TRUE(answer->error().Is(grpc::StatusCode::NOT_FOUND));
      }
    }
  }
  // Every case sends the same keys, so looking at the last request of each RPC after the loop is
  // enough.
  const auto by_id = service_.Requests<proto::GetEventByIDRequest>("GetEventByID").back();
  EXPECT_EQ(by_id.event_id(), "e1");
  EXPECT_FALSE(by_id.is_ignore_deleted_at());
  const auto by_number = service_.Requests<proto::GetEventBySIPNumberRequest>("GetEventBySipNumber").back();
  EXPECT_EQ(by_number.sip_number(), "1234567");
  EXPECT_FALSE(by_number.is_ignore_deleted_at());
  EXPECT_EQ(service_.Requests<proto::GetEventBySlugRequest>("GetEventBySlug").back().slug(), "room-e1");
}

TEST_F(APIClientTest, UserForSIPSendsOrganizationAndNeedsAUserId) {
  struct Case {
    std::string name;
    std::string organization;
    // Three states matter: nullopt leaves the user out, an empty text gives a user without id, and
    // "u1" is a usable one.
    std::optional<std::string> user_id;  // nullopt: no user in the answer
    std::string error;
  };
  const std::vector<Case> cases = {
      {"user found", "org-1", "u1", ""},
      {"empty organization is sent as is", "", "u1", ""},
      {"answer without user", "org-1", std::nullopt, "platform returned no user"},
      {"user without id", "org-1", "", "platform returned a user without id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    proto::AuthResponse answer;
    answer.set_accesstoken("secret-access");
    // Setting even an empty id creates the user, which is how the last case gets past the
    // missing-user check to the one on the id.
    if (c.user_id) answer.mutable_user()->set_id(*c.user_id);
    service_.Reply("GetUserForSIP", answer);
    // The organization is fixed at construction, hence a new client for each case.
    auto client = Make(c.organization, std::chrono::seconds(5));
    auto user = Run(client->GetUserForSIP("alice", proto::GetUserForSIPRequest::TO_PSTN));
    if (c.error.empty()) {
      ASSERT_TRUE(user.has_value()) << user.error().Text();
      EXPECT_EQ(user->user().id(), *c.user_id);
    } else {
      ASSERT_FALSE(user.has_value());
      EXPECT_EQ(user.error().Text(), c.error);
    }
    // Checked for failing cases too, since the answer is judged only after the request has gone
    // out.
    const auto sent = service_.Requests<proto::GetUserForSIPRequest>("GetUserForSIP").back();
    EXPECT_EQ(sent.fromusername(), "alice");
    EXPECT_EQ(sent.role(), proto::GetUserForSIPRequest::TO_PSTN);
    EXPECT_EQ(sent.organizationid(), c.organization);
    EXPECT_FALSE(sent.isfrompstn());
  }
}

TEST_F(APIClientTest, TicketRequestCarriesEventAndUser) {
  proto::TicketResponse answer;
  answer.set_ticket("t-123");
  service_.Reply("GetTicket", answer);
  auto ticket = Run(client_->GetTicket("e1", "u1"));
  ASSERT_TRUE(ticket.has_value());
  EXPECT_EQ(ticket->ticket(), "t-123");
  const auto sent = service_.Requests<proto::GetTicketRequest>("GetTicket").back();
  EXPECT_EQ(sent.eventid(), "e1");
  EXPECT_EQ(sent.userid(), "u1");
  // The client leaves this field unset, so it arrives as false.
  EXPECT_FALSE(sent.istechuser());
}

// Covers the two-step sequence: whether the code is fetched depends on the first answer. Each case
// has its own service, so the request counts start from zero.
TEST(APIClientPinTest, PinLockSequence) {
  struct Case {
    std::string name;
    std::optional<bool> required;     // nullopt: IsRequiredAccessCode fails
    std::optional<std::string> code;  // nullopt: GetAccessCode fails
    std::string want;                 // the code, or the error text
    bool fails;
    // How many times GetAccessCode must be called: 0 when no code is required or asking failed,
    // otherwise 1, even if that fetch fails.
    size_t code_calls;
  };
  const std::vector<Case> cases = {
      {"no code required", false, "1234", "", false, 0},
      {"code required", true, "1234", "1234", false, 1},
      {"code required but empty: locked, never open", true, "",
       "event requires an access code but the platform returned none", true, 1},
      {"asking fails", std::nullopt, "1234", "UNAVAILABLE: down", true, 0},
      {"fetching fails", true, std::nullopt, "INTERNAL: broken", true, 1},
  };
  Threads threads(2);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::FakeApiClients service;
    if (c.required) {
      proto::RequiredAccessCodeResponse answer;
      answer.set_isrequired(*c.required);
      service.Reply("IsRequiredAccessCode", answer);
    } else {
      service.Fail("IsRequiredAccessCode", grpc::Status(grpc::StatusCode::UNAVAILABLE, "down"));
    }
    // Set up even where the fetch must not happen. In the first case a client that fetched anyway
    // would receive "1234" instead of the empty text and raise the call count.
    if (c.code) {
      proto::AccessCodeResponse answer;
      answer.set_accesscode(*c.code);
      service.Reply("GetAccessCode", answer);
    } else {
      service.Fail("GetAccessCode", grpc::Status(grpc::StatusCode::INTERNAL, "broken"));
    }
    auto server = fakes::FakeServer::Start({&service});
    auto client = NewAPIClient(Plain({server->Address()}), "", std::chrono::seconds(5));
    ASSERT_TRUE(client.has_value());

    auto pin = Await(threads.io, (*client)->GetPinIfPinLocked("e1", "u1"));
    if (c.fails) {
      ASSERT_FALSE(pin.has_value());
      EXPECT_EQ(pin.error().Text(), c.want);
    } else {
      ASSERT_TRUE(pin.has_value()) << pin.error().Text();
      EXPECT_EQ(*pin, c.want);
    }
    const auto asked = service.Requests<proto::RequiredAccessCodeRequest>("IsRequiredAccessCode");
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].eventid(), "e1");
    EXPECT_EQ(asked[0].userid(), "u1");
    const auto fetched = service.Requests<proto::AccessCodeRequest>("GetAccessCode");
    // An ASSERT, so a wrong count ends the test before the entries are read.
    ASSERT_EQ(fetched.size(), c.code_calls);
    if (!fetched.empty()) {
      EXPECT_EQ(fetched[0].eventid(), "e1");
    }
  }
}

// A wrong code with 2 of 3 attempts used comes back as a value whose Result is false, whereas a
// service failure comes back as an error.
TEST_F(APIClientTest, CheckAccessCodeReducesTheAnswer) {
  proto::CheckAccessCodeResponse answer;
  answer.set_issuccess(false);
  answer.set_countfaultattempts(2);
  answer.set_maxcodeaccessattempts(3);
  service_.Reply("CheckAccessCode", answer);
  auto check = Run(client_->CheckAccessCode("e1", "u1", "0000"));
  ASSERT_TRUE(check.has_value());
  EXPECT_EQ(check->Attempt, 2);
  EXPECT_EQ(check->MaxAttempts, 3);
  EXPECT_FALSE(check->Result);
  const auto sent = service_.Requests<proto::CheckAccessCodeRequest>("CheckAccessCode").back();
  EXPECT_EQ(sent.eventid(), "e1");
  EXPECT_EQ(sent.userid(), "u1");
  EXPECT_EQ(sent.accesscode(), "0000");

  // Replaces the reply set above, so the same call now fails with the service's status.
  service_.Fail("CheckAccessCode", grpc::Status(grpc::StatusCode::UNAVAILABLE, "down"));
  auto failed = Run(client_->CheckAccessCode("e1", "u1", "0000"));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text(), "UNAVAILABLE: down");
}

// Runs operations with a 100 ms limit against answers held back for 500 ms, so a call can end
// early only through its deadline.
TEST_F(APIClientTest, EveryOperationCarriesItsDeadline) {
  const auto timeout = std::chrono::milliseconds(100);
  auto client = Make("org-1", timeout);
  // Connect first, so that each call reaches the service within its deadline.
  ASSERT_TRUE(testing::Eventually([&] { return Run(client->GetTicket("e1", "u1")).has_value(); }));
  for (const std::string rpc : {"GetEventByID", "GetEventBySipNumber", "GetEventBySlug", "GetUserForSIP",
                                "GetTicket", "IsRequiredAccessCode", "GetAccessCode", "CheckAccessCode"}) {
    // Must come after the connecting call: with the delay already in place GetTicket would time
    // out on every try and the wait above could not succeed.
    service_.Delay(rpc, std::chrono::milliseconds(500));
  }
  struct Case {
    std::string name;
    // For GetPinIfPinLocked this is IsRequiredAccessCode; the deadline passes there, so the second
    // RPC is not reached.
    std::string rpc;  // the first RPC the operation makes
    std::function<common::Result<void>()> call;
  };
  // Discards the value and keeps the error, so that operations with different answer types fit the
  // one function type in the table.
  auto drop = [](auto result) -> common::Result<void> {
    if (!result) return std::unexpected(result.error());
    return {};
  };
  const std::vector<Case> cases = {
      {"GetEventByID", "GetEventByID", [&] { return drop(Run(client->GetEventByID("e1"))); }},
      {"GetEventBySIPNumber", "GetEventBySipNumber", [&] { return drop(Run(client->GetEventBySIPNumber("1234567"))); }},
      {"GetEventBySlug", "GetEventBySlug", [&] { return drop(Run(client->GetEventBySlug("s"))); }},
      {"GetUserForSIP", "GetUserForSIP",
       [&] { return drop(Run(client->GetUserForSIP("alice", proto::GetUserForSIPRequest::DEVICE))); }},
      {"GetTicket", "GetTicket", [&] { return drop(Run(client->GetTicket("e1", "u1"))); }},
      {"GetPinIfPinLocked", "IsRequiredAccessCode", [&] { return drop(Run(client->GetPinIfPinLocked("e1", "u1"))); }},
      {"CheckAccessCode", "CheckAccessCode", [&] { return drop(Run(client->CheckAccessCode("e1", "u1", "1"))); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken before the call and compared as differences, because the service is shared by all
    // cases and has already seen the connecting GetTicket calls.
    const size_t cancelled = service_.Cancelled();
    const size_t calls = service_.DeadlinesLeft(c.rpc).size();
    auto result = c.call();
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().Is(grpc::StatusCode::DEADLINE_EXCEEDED)) << result.error().Text();
    // What the service saw: one call that came with the client's deadline and ended when it
    // passed, not when the service answered.
    const auto left = service_.DeadlinesLeft(c.rpc);
    ASSERT_EQ(left.size(), calls + 1);
    // An upper bound only, since part of the time is gone when the call arrives; the slack allows
    // for imprecision in reading the deadline.
    EXPECT_LE(left.back(), timeout + fakes::FakeService::kDeadlineReadSlack);
    // Polled because the client can have its result before the service notices that the call was
    // cancelled.
    EXPECT_TRUE(testing::Eventually([&] { return service_.Cancelled() == cancelled + 1; }));
  }
}

// Nothing needs to listen on this address: the timeout is refused before a connection is made.
TEST(APIClientConfigTest, NonPositiveTimeoutIsRefused) {
  auto client = NewAPIClient(Plain({"127.0.0.1:5000"}), "", std::chrono::milliseconds(0));
  ASSERT_FALSE(client.has_value());
}

}  // namespace
}  // namespace grpcclients
