// The room check against the fake client API: guest access, a room without a slug, a room
// the platform does not know, and the client's failure passed on.

#include "internal/usecase/sip_call_usecase.h"

#include <gtest/gtest.h>

#include "pkg/grpcclients/api_client.h"
#include "pkg/grpcclients/test_util.h"
#include "test/fakes/fake_api_clients.h"
#include "test/fakes/fake_server.h"

namespace usecase {
namespace {

// Calling mutable_event() makes has_event() true even when both strings are empty, so the
// empty-slug case reaches the slug test itself.
proto::EventResponse Room(std::string id, std::string slug, std::vector<std::string> params) {
  proto::EventResponse answer;
  answer.mutable_event()->set_id(std::move(id));
  answer.mutable_event()->set_slug(std::move(slug));
  for (auto& p : params) answer.add_params(std::move(p));
  return answer;
}

TEST(SIPCallUseCaseTest, CheckRoom) {
  // Locals are destroyed in reverse order, so the server goes before the service it was given by
  // address.
  fakes::FakeApiClients service;
  auto server = fakes::FakeServer::Start({&service});
  auto client = grpcclients::NewAPIClient(grpcclients::testing::Plain({server->Address()}), "org-1",
                                          std::chrono::seconds(5));
  ASSERT_TRUE(client);
  grpcclients::testing::Threads threads{2};
  // CheckRoom does not read the calls manager, so null will do; the client is held as a bare
  // pointer and must outlive `rooms`.
  const SIPCallUseCase rooms(nullptr, client->get());
  struct Case {
    std::string name;
    std::optional<proto::EventResponse> answer;  // nullopt: the service fails
    std::optional<bool> admits;                  // nullopt: an error
    std::string error;
  };
  // The empty id expects a text other than errNoDTMF: that error comes from the client call and
  // CheckRoom passes it on before its own id test runs.
  for (const Case& c : std::vector<Case>{
           {"guest access among other params", Room("e1", "room-1", {"webinar", "guest_access"}), true, ""},
           {"no guest access", Room("e1", "room-1", {"webinar"}), false, ""},
           {"no params", Room("e1", "room-1", {}), false, ""},
           {"an empty slug", Room("e1", "", {"guest_access"}), std::nullopt, "errNoDTMF"},
           {"an empty id", Room("", "room-1", {"guest_access"}), std::nullopt, "event not found"},
           {"the service fails", std::nullopt, std::nullopt, "UNAVAILABLE: down"},
       }) {
    SCOPED_TRACE(c.name);
    if (c.answer) {
      service.Reply("GetEventBySipNumber", *c.answer);
    } else {
      service.Fail("GetEventBySipNumber", grpc::Status(grpc::StatusCode::UNAVAILABLE, "down"));
    }
    auto got = grpcclients::testing::Await(threads.io, rooms.CheckRoom("1234567"));
    if (c.admits) {
      // Tests only that the check succeeded; a room that refuses guests passes here too, and its
      // false is compared next.
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(*got, *c.admits);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), c.error);
    }
  }
  const auto asked = service.Requests<proto::GetEventBySIPNumberRequest>("GetEventBySipNumber");
  // back() on an empty list is undefined, hence the fatal check; every case sends the same number,
  // so the last request can stand for all.
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked.back().sip_number(), "1234567");
}

}  // namespace
}  // namespace usecase
