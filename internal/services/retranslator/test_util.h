#pragma once
// The RTCP service's test bed: the service on 127.0.0.1 with all three legs, the fake media
// controller behind real gRPC, the endpoint's three RTCP sockets, and clocks the test moves.

#include <atomic>
#include <chrono>
#include <memory>
#include <vector>

#include <boost/asio/ip/udp.hpp>
#include <gtest/gtest.h>

#include "internal/services/retranslator/rtcp_service.h"
#include "pkg/common/async/test_util.h"
#include "pkg/grpcclients/log_capture.h"
#include "pkg/grpcclients/test_util.h"
#include "test/fakes/fake_media_controller.h"
#include "test/fakes/fake_server.h"

namespace retranslator::testing {

namespace asio = boost::asio;
namespace rtcp = sipua::media::rtp::rtcp;

// Steady and system time that move only when the test says so (any thread may read them).
class FakeClocks {
 public:
  Clocks Get() {
    return {[this] { return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(steady_.load())); },
            [this] { return std::chrono::system_clock::time_point(std::chrono::nanoseconds(system_.load())); }};
  }
  void Advance(std::chrono::nanoseconds d) {
    steady_ += d.count();
    system_ += d.count();
  }
  std::int64_t UnixNanos() const { return system_.load(); }

 private:
  std::atomic<std::int64_t> steady_{std::chrono::nanoseconds(std::chrono::hours(1000)).count()};
  std::atomic<std::int64_t> system_{1'700'000'000'000'000'000};  // 2023-11-14T22:13:20Z
};

class RtcpServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = fakes::FakeServer::Start({&mc_});
    auto client = grpcclients::NewMediaController(grpcclients::testing::Plain({server_->Address()}), 5000, "org-1",
                                                  log_.Logger());
    ASSERT_TRUE(client.has_value());
    client_ = std::move(*client);
    // Connected before the first request: a call on a channel still connecting may fail at once.
    for (std::size_t i = 0; i < client_->connection().Size(); ++i) {
      ASSERT_TRUE(client_->connection().Channel(i)->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(20)));
    }
    for (auto* s : {&audio_, &video_, &content_}) {
      s->open(asio::ip::udp::v4());
      s->bind(Endpoint(asio::ip::make_address("127.0.0.1"), 0));
    }
    RtcpServiceParams params;
    params.callID = "call-1";
    params.eventID = std::make_shared<AtomicText>("event-1");
    params.sipSession = "session";
    params.mediaController = client_;
    params.logger = log_.Logger();
    params.host = "127.0.0.1";
    params.clocks = clocks_.Get();
    params.keepAlivePeriod = std::chrono::milliseconds(5);
    auto svc = NewRtcpService(threads_.io.get_executor(), params, 0, audio_.local_endpoint());
    ASSERT_TRUE(svc.has_value()) << svc.error().Text();
    svc_ = *svc;
    ASSERT_TRUE(svc_->OpenMainVideo(0, video_.local_endpoint(), muted_).has_value());
    ASSERT_TRUE(svc_->OpenContent(0, content_.local_endpoint()).has_value());
  }
  void TearDown() override {
    if (svc_) {
      svc_->PendingRequests().BlockingWait();
      svc_->disconnect();
    }
  }

  static std::vector<std::uint8_t> Bytes(const std::vector<rtcp::Packet>& packets) {
    return *rtcp::MarshalCompound(packets);
  }
  // The datagrams waiting on an endpoint socket (loopback sends are queued when Send returns).
  static std::vector<std::vector<rtcp::Packet>> Take(asio::ip::udp::socket& s) {
    std::vector<std::vector<rtcp::Packet>> out;
    while (s.available() > 0) {
      std::vector<std::uint8_t> buf(2048);
      Endpoint from;
      buf.resize(s.receive_from(asio::buffer(buf), from));
      auto decoded = rtcp::Unmarshal(buf);
      EXPECT_TRUE(decoded.has_value());
      if (decoded) out.push_back(*decoded);
    }
    return out;
  }
  std::vector<std::string> Messages(const std::string& logger) { return log_.Messages(logger); }

  grpcclients::testing::LogCapture log_;
  fakes::FakeMediaController mc_;
  std::unique_ptr<fakes::FakeServer> server_;
  std::shared_ptr<grpcclients::MediaController> client_;
  common::async::testing::Threads threads_{2};
  FakeClocks clocks_;
  asio::io_context io_;
  asio::ip::udp::socket audio_{io_}, video_{io_}, content_{io_};
  std::shared_ptr<std::atomic<bool>> muted_ = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<rtcpService> svc_;
};

}  // namespace retranslator::testing
