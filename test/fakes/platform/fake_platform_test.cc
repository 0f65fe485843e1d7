// The fake platform process: its ready line, the rooms of its script answered over gRPC, every
// request as a JSON line, and the commands of its standard input.

#include <grpcpp/create_channel.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "proto/api_client/api_client.grpc.pb.h"
#include "test/tools/process/process.h"
#include "test/util/files.h"

namespace fakes::platform {
namespace {

using nlohmann::json;
using testproc::Process;

json NextJson(Process& p) {
  auto line = p.ReadLine(Process::kStdout);
  return line ? json::parse(*line, nullptr, false) : json();
}

TEST(FakePlatformProcess, AnswersItsScriptAndTakesCommands) {
  testutil::TempDir dir("fake-platform");
  const std::string script = dir.File("script.json");
  testutil::WriteFile(script, json{{"rooms", {{{"number", "1234567"}, {"slug", "room-a"}, {"id", "ev-1"},
                                               {"organization", "org-1"}, {"params", {"guest_access"}}}}}}
                                  .dump());
  auto p = Process::Start({FAKE_PLATFORM_BINARY, script}, {.pipe_stdout = true, .log = {}, .pipe_stdin = true});
  ASSERT_NE(p, nullptr);
  const json ready = NextJson(*p);
  ASSERT_TRUE(ready.value("ready", false)) << ready;
  EXPECT_GT(ready["signalling_port"].get<int>(), 0);
  auto stub = proto::ApiClients::NewStub(grpc::CreateChannel(
      "127.0.0.1:" + std::to_string(ready["grpc_port"].get<int>()), grpc::InsecureChannelCredentials()));

  struct Case {
    std::string number;
    grpc::StatusCode code;
    std::string event_id;
  };
  for (const Case& c : {Case{"1234567", grpc::StatusCode::OK, "ev-1"}, Case{"7654321", grpc::StatusCode::NOT_FOUND, ""}}) {
    SCOPED_TRACE(c.number);
    grpc::ClientContext context;
    proto::GetEventBySIPNumberRequest request;
    request.set_sip_number(c.number);
    proto::EventResponse response;
    EXPECT_EQ(stub->GetEventBySipNumber(&context, request, &response).error_code(), c.code);
    EXPECT_EQ(response.event().id(), c.event_id);
    if (c.code == grpc::StatusCode::OK) {
      EXPECT_EQ(response.organization().id(), "org-1");
      EXPECT_EQ(response.params(0), "guest_access");
    }
    const json seen = NextJson(*p);
    EXPECT_EQ(seen["rpc"], "GetEventBySipNumber");
    EXPECT_EQ(seen["request"]["sip_number"], c.number);
  }

  ASSERT_TRUE(p->WriteLine(R"({"cmd":"script","rpcs":{"GetEventBySipNumber":{"fail":{"code":14,"message":"down"}}}})"));
  EXPECT_EQ(NextJson(*p), (json{{"ok", "script"}}));
  {
    grpc::ClientContext context;
    proto::GetEventBySIPNumberRequest request;
    request.set_sip_number("1234567");
    proto::EventResponse response;
    const auto status = stub->GetEventBySipNumber(&context, request, &response);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE);
    EXPECT_EQ(status.error_message(), "down");
    EXPECT_EQ(NextJson(*p)["rpc"], "GetEventBySipNumber");
  }
  ASSERT_TRUE(p->WriteLine(R"({"cmd":"push","method":"server:conference_ended","params":{}})"));
  EXPECT_EQ(NextJson(*p), (json{{"ok", "push"}}));
  ASSERT_TRUE(p->WriteLine(R"({"cmd":"received_counts","mid":"1"})"));
  EXPECT_EQ(NextJson(*p), (json{{"ok", "received_counts"}, {"counts", json::array()}, {"last_sequences", json::array()}}));
  ASSERT_TRUE(p->WriteLine(R"({"cmd":"nope"})"));
  EXPECT_EQ(NextJson(*p), (json{{"error", "unknown command nope"}}));
  ASSERT_TRUE(p->WriteLine("not json"));
  EXPECT_EQ(NextJson(*p), (json{{"error", "no JSON: not json"}}));
  p->CloseStdin();
  EXPECT_EQ(p->Wait(), 0);
}

}  // namespace
}  // namespace fakes::platform
