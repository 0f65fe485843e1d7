// The gRPC entry of the server program against a grpc++ client: a request far above the
// largest one the entry takes is refused without the server holding it, so its memory stays
// where it was.

#include <sys/resource.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <gtest/gtest.h>

#include "proto/sipserver/sipserver.grpc.pb.h"
#include "test/callctl/server_e2e.h"

namespace callctl {
namespace {

// The resident set of process `pid` in kB (VmRSS), or -1.
long ResidentKb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

class GrpcEntryE2ETest : public ServerE2ETest {
 protected:
  // The sanitizer build keeps freed memory in its quarantine, where it would count as held by
  // the server: without it the server's resident set is what it really holds. (The server is
  // started by SetUp, after this.)
  GrpcEntryE2ETest() {
    const char* options = std::getenv("ASAN_OPTIONS");
    const std::string value = options && *options ? std::string(options) + ":quarantine_size_mb=0" : "quarantine_size_mb=0";
    setenv("ASAN_OPTIONS", value.c_str(), 1);
  }

  // The gRPC port, from the server's "Start serve at" line.
  int GrpcPort() {
    const std::string marker = "Start serve at 127.0.0.1:";
    const std::string log = testutil::ReadFile(server_log_);
    const auto at = log.find(marker);
    return at == std::string::npos ? 0 : std::stoi(log.substr(at + marker.size()));
  }
  grpc::Status StartCall(sipserver::Sipserver::Stub& stub, std::size_t field_bytes) {
    sipserver::StartCallRequest request;
    request.set_eventid("ev-unknown");
    request.set_callsessionid(std::string(field_bytes, 's'));
    sipserver::StartCallResponse response;
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
    context.set_wait_for_ready(true);
    return stub.StartCall(&context, request, &response);
  }
};

TEST_F(GrpcEntryE2ETest, AHundredMegabyteRequestIsRefusedAndLeavesTheMemoryWhereItWas) {
  const int port = GrpcPort();
  ASSERT_NE(port, 0) << testutil::ReadFile(server_log_);
  // The sender at the weight of the server's gRPC threads (the niceness of every thread but its
  // SIP thread), as a remote sender is: at a higher one it outruns the entry's reader on a
  // shared core, and the refused bytes it pushed meanwhile land in more of the allocator's
  // arenas, which keep their pages.
  ASSERT_EQ(setpriority(PRIO_PROCESS, 0, 10), 0);
  auto stub = sipserver::Sipserver::NewStub(
      grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));
  // The entry's own first allocations come before the reading: a call it takes (its room is
  // unknown to the platform, so nothing is dialled) and refused ones.
  ASSERT_TRUE(StartCall(*stub, 16).ok());
  ASSERT_EQ(StartCall(*stub, 128 * 1024).error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  // Refused: the stream reset (RESOURCE_EXHAUSTED) or, when the entry's memory quota ran out
  // while the refused bytes still came, the connection closed under the sender (UNAVAILABLE).
  const auto refused = [&] {
    const auto status = StartCall(*stub, 100 << 20);
    EXPECT_TRUE(status.error_code() == grpc::StatusCode::RESOURCE_EXHAUSTED ||
                status.error_code() == grpc::StatusCode::UNAVAILABLE)
        << status.error_code() << " " << status.error_message();
  };
  refused();
  const long before = ResidentKb(server_->Pid());
  ASSERT_GT(before, 0);
  for (int i = 0; i < 3; ++i) refused();
  // Read before the next call: a call taken while the first one still runs may start a worker
  // thread on demand, whose stack is no part of what the refusals left.
  const long after = ResidentKb(server_->Pid());
  EXPECT_LT(after - before, 8 * 1024) << "resident " << before << " kB before, " << after << " kB after";
  ASSERT_TRUE(StartCall(*stub, 16).ok());  // the entry still serves
}

}  // namespace
}  // namespace callctl
