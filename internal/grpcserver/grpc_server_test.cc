// The gRPC entry's guards, with a grpc++ client in-process: the largest request it takes, and
// the warning at start when it listens where more than the platform may reach it.

#include <thread>

#include <boost/asio/io_context.hpp>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <gtest/gtest.h>

#include "internal/grpcserver/grpc_server.h"
#include "tools/pkg/logger/test_util.h"

namespace grpcserver {
namespace {

TEST(GrpcEntryGuardTest, LoopbackAndPrivateAddresses) {
  const struct {
    const char* host;
    bool inside;
  } rows[] = {
      {"127.0.0.1", true},      {"127.10.0.3", true},    {"localhost", true},   {"10.1.2.3", true},
      {"172.16.0.1", true},     {"172.31.255.255", true}, {"192.168.7.1", true}, {"::1", true},
      {"fd00::5", true},        {"fc12::1", true},        {"::ffff:10.0.0.1", true},
      {"0.0.0.0", false},       {"", false},              {"::", false},         {"172.15.0.1", false},
      {"172.32.0.1", false},    {"192.169.0.1", false},   {"11.0.0.1", false},   {"8.8.8.8", false},
      {"2001:db8::1", false},   {"::ffff:8.8.8.8", false}, {"fe80::1", false},   {"sip.example.com", false},
      {"10.0.0.1.example", false},
  };
  for (const auto& row : rows) EXPECT_EQ(IsLoopbackOrPrivate(row.host), row.inside) << "'" << row.host << "'";
}

class GrpcEntryServerTest : public ::testing::Test {
 protected:
  void Serve(const std::string& host) {
    auto cfg = std::make_shared<config::Config>();
    cfg->GRPC.Host = host;
    cfg->GRPC.Port = 0;
    server_ = std::make_unique<GRPCServer>(cfg, logger::NewLoggerTo({logs_}, 0), organizations_, nullptr,
                                           io_.get_executor());
    serving_ = std::thread([this] { (void)server_->Start(); });
    ASSERT_TRUE(logs_->WaitFor("Start serve at"));
  }
  ~GrpcEntryServerTest() override {
    if (server_) server_->Shutdown();
    if (serving_.joinable()) serving_.join();
  }

  std::shared_ptr<logger::testing::LineRecorder> logs_ = std::make_shared<logger::testing::LineRecorder>();
  config::Organizations organizations_;
  boost::asio::io_context io_;
  std::unique_ptr<GRPCServer> server_;
  std::thread serving_;
};

TEST_F(GrpcEntryServerTest, WarnsWhenListeningBeyondLoopbackAndPrivateNetworks) {
  Serve("0.0.0.0");
  EXPECT_EQ(logs_->Count("gRPC entry on 0.0.0.0:0 is neither loopback nor a private address"), 1)
      << logs_->Text();
}

TEST_F(GrpcEntryServerTest, NoWarningOnLoopback) {
  Serve("127.0.0.1");
  EXPECT_FALSE(logs_->Contains("neither loopback nor a private address")) << logs_->Text();
}

// A request of the largest size taken reaches the service (refused there as not started, with
// no calls manager); one byte more is refused by the transport.
TEST_F(GrpcEntryServerTest, RequestsAboveTheLimitAreRefused) {
  Serve("127.0.0.1");
  auto stub = sipserver::Sipserver::NewStub(
      grpc::CreateChannel("127.0.0.1:" + std::to_string(server_->Port()), grpc::InsecureChannelCredentials()));
  const auto call = [&](std::size_t bytes) {
    sipserver::StartCallRequest request;
    request.set_eventid("ev-1");
    // The field's length is a varint: the text is cut until the whole request has `bytes`.
    for (std::size_t text = bytes - 8; request.ByteSizeLong() != bytes && text > 0; --text) {
      request.set_callsessionid(std::string(text, 's'));
    }
    EXPECT_EQ(request.ByteSizeLong(), bytes);
    sipserver::StartCallResponse response;
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
    return stub->StartCall(&context, request, &response).error_code();
  };
  EXPECT_EQ(call(kMaxRequestBytes), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(call(kMaxRequestBytes + 1), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(call(4 * 1024 * 1024 - 64), grpc::StatusCode::RESOURCE_EXHAUSTED);
}

}  // namespace
}  // namespace grpcserver
