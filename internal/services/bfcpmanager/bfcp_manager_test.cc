// Floor control in both roles against a scripted BFCP peer on loopback and the recording
// relay: the messages each role sends (header, attributes, the threefold sends), the content
// directions it starts and stops, and what it does with bad input. Periods are scaled down.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "internal/services/bfcpmanager/bfcp_manager.h"
#include "internal/services/bfcpmanager/test_util.h"
#include "pkg/common/async/test_util.h"
#include "pkg/rfcbfcp/bfcp.h"
#include "test/fakes/bfcp_peer.h"
#include "test/fakes/recording_retranslator.h"
#include "test/tools/process/process.h"
#include "tools/pkg/logger/logger.h"
#include "tools/pkg/logger/test_util.h"

namespace bfcpmanager {
namespace {

namespace asio = boost::asio;
namespace bfcp = rfcbfcp;
using namespace std::chrono_literals;

using namespace testing;

class BfcpManagerTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (manager_) manager_->Close();
    ctx_.Close();
    threads_.Join();
  }

  // The service in `client` role towards peer_, started with the scaled periods.
  void Build(bool client, Timings timings = Scaled()) {
    config::Config cfg;
    cfg.SIP.HostInternalAddr = "127.0.0.1";
    auto made = NewBFCPManager(Flags::Of(flags_), client, Credentials(peer_.Port()), nullptr, 0, cfg, log_,
                               {threads_.io.get_executor(), timings});
    ASSERT_TRUE(made.has_value()) << made.error().Text();
    manager_ = *made;
    port_ = BfcpLocalAddr(*manager_).port();
    manager_->SetRelay(relay_);
    manager_->Start(ctx_);
  }
  void Send(const bfcp::NewMsg& m) { peer_.Send(m, "127.0.0.1", port_); }
  // The service's first Hello (sent one scaled period after the start).
  bfcp::Message FirstHello() {
    auto hello = peer_.Next(bfcp::kHello);
    EXPECT_TRUE(hello.has_value());
    return hello.value_or(bfcp::Message{});
  }
  // Datagrams are handled one at a time: once a Hello sent now is answered, everything the
  // datagrams before it started is done. `tx` keeps the service's last transaction id.
  void Barrier(int64_t tx) {
    Send(FromPeer(bfcp::kHello, tx));
    auto ack = peer_.Next(bfcp::kHelloAck);
    ASSERT_TRUE(ack.has_value());
  }
  void Run(asio::awaitable<void> (BFCPManager::*op)()) {
    auto m = manager_;
    asio::co_spawn(threads_.io, [m, op]() { return ((*m).*op)(); }, asio::use_future).get();
  }

  common::async::testing::Threads threads_{2};
  common::async::Signal ctx_;
  std::shared_ptr<logger::testing::LineRecorder> logs_ = std::make_shared<logger::testing::LineRecorder>();
  logger::Logger log_ = logger::NewLoggerTo({logs_}, -1);
  std::shared_ptr<fakes::RecordingRetranslator> relay_ = std::make_shared<fakes::RecordingRetranslator>();
  std::shared_ptr<Flags> flags_ = std::make_shared<Flags>();
  fakes::BfcpPeer peer_;
  std::shared_ptr<BFCPManager> manager_;
  int port_ = 0;
};

// ---- server role: the SIP endpoint is the floor control client ----

TEST_F(BfcpManagerTest, ServerAnswersHelloAndCountsItselfVerifiedOnItsOwnHello) {
  Build(false);
  const auto hello = FirstHello();
  EXPECT_EQ(hello.Version, 1);
  EXPECT_FALSE(hello.IsResponse);
  EXPECT_EQ(hello.ConferenceID, 1u);
  EXPECT_EQ(hello.UserID, 2u);
  EXPECT_EQ(hello.TransactionID, 1u);
  ASSERT_TRUE(logs_->WaitFor("bfcp server started"));

  bfcp::NewMsg v2 = FromPeer(bfcp::kHello, 7);
  v2.Version = 2;
  Send(v2);
  auto ack = peer_.Next(bfcp::kHelloAck);
  ASSERT_TRUE(ack.has_value());
  EXPECT_EQ(ack->Version, 2);  // answers take the peer's version
  EXPECT_TRUE(ack->IsResponse);
  EXPECT_EQ(ack->TransactionID, 7u);
  EXPECT_EQ(ack->ConferenceID, 9u);
  EXPECT_EQ(ack->UserID, 4u);
  ASSERT_EQ(ack->Attributes.size(), 2u);
  EXPECT_EQ(ack->Attributes[0].Type, bfcp::kSupportedPrimitives);
  EXPECT_EQ(ack->Attributes[0].Length, 19);
  EXPECT_EQ(ack->Attributes[1].Type, bfcp::kSupportedAttributes);
  EXPECT_EQ(ack->Attributes[1].Length, 20);
  EXPECT_EQ(peer_.Copies(bfcp::kHelloAck, 7, 1, 200ms), 0);  // a HelloAck goes out once
  EXPECT_TRUE(manager_->IsBFCPVerified());
}

TEST_F(BfcpManagerTest, ServerRoleTable) {
  Build(false);
  FirstHello();
  Send(FromPeer(bfcp::kHello, 3));
  ASSERT_TRUE(peer_.Next(bfcp::kHelloAck).has_value());

  struct Row {
    std::string name;
    uint8_t primitive;
    int64_t tx;
    uint8_t answer;
    int status;
    std::vector<std::string> relay;  // the relay's calls it adds
    bool streaming;
  };
  const std::vector<Row> rows = {
      {"floor request granted", bfcp::kFloorRequest, 10, bfcp::kFloorRequestStatus, bfcp::kGranted,
       {"StopContentFromKAMU", "StartContentFromSIP"}, true},
      {"second request: granted, content not restarted", bfcp::kFloorRequest, 11, bfcp::kFloorRequestStatus,
       bfcp::kGranted, {}, true},
      {"floor query while streaming", bfcp::kFloorQuery, 12, bfcp::kFloorStatus, bfcp::kGranted,
       {"StartContentFromKAMU"}, true},
      {"floor release", bfcp::kFloorRelease, 13, bfcp::kFloorRequestStatus, bfcp::kReleased, {"StopContentFromSIP"},
       false},
      {"floor query while released", bfcp::kFloorQuery, 14, bfcp::kFloorStatus, bfcp::kReleased,
       {"StopContentFromKAMU"}, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const std::size_t before = relay_->Calls().size();
    std::vector<bfcp::AttrEntry> attrs;
    if (r.primitive != bfcp::kFloorQuery) attrs.push_back({bfcp::kFloorRequestID, 33, true});
    Send(FromPeer(r.primitive, r.tx, attrs));
    auto answer = peer_.Next(r.answer);
    ASSERT_TRUE(answer.has_value());
    EXPECT_TRUE(answer->IsResponse);
    EXPECT_EQ(answer->TransactionID, r.tx);
    EXPECT_EQ(answer->ConferenceID, 9u);
    EXPECT_EQ(Status(*answer), r.status);
    if (r.answer == bfcp::kFloorRequestStatus) {
      EXPECT_EQ(answer->UserID, 4u);
      EXPECT_EQ(Types(*answer), (std::vector<int>{15, 18, 5, 17, 5}));
      EXPECT_EQ(Id(*answer, bfcp::kFloorRequestInformation), 33);  // the request's id
    } else {
      EXPECT_EQ(answer->UserID, 4u);  // the user id of the client's Hello
      EXPECT_EQ(Types(*answer), (std::vector<int>{2, 15, 18, 5, 17, 5}));
      EXPECT_EQ(Id(*answer, bfcp::kFloorRequestInformation), 0);
    }
    EXPECT_EQ(peer_.Copies(r.answer, uint16_t(r.tx)), 2);  // three in all
    Barrier(r.tx);
    const auto calls = relay_->Calls();
    EXPECT_EQ(std::vector<std::string>(calls.begin() + before, calls.end()), r.relay);
    EXPECT_EQ(manager_->IsSIPStreaming(), r.streaming);
  }
}

TEST_F(BfcpManagerTest, ServerDeniesWhileWaitingPinLockedOrAWebinarListener) {
  Build(false);
  FirstHello();
  int64_t tx = 20;
  for (auto* flag : {&flags_->waiting, &flags_->pin, &flags_->webinar}) {
    flag->store(true);
    Send(FromPeer(bfcp::kFloorRequest, ++tx, {{bfcp::kFloorRequestID, 5, true}}));
    auto answer = peer_.Next(bfcp::kFloorRequestStatus);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(Status(*answer), bfcp::kDenied);
    EXPECT_EQ(peer_.Copies(bfcp::kFloorRequestStatus, uint16_t(tx)), 2);
    flag->store(false);
  }
  Barrier(tx);
  EXPECT_TRUE(relay_->Calls().empty());
  EXPECT_FALSE(manager_->IsSIPStreaming());
}

TEST_F(BfcpManagerTest, ServerProvidesReleasesAndRevokesTheFloor) {
  Build(false);
  FirstHello();
  Send(FromPeer(bfcp::kHello, 7));
  ASSERT_TRUE(peer_.Next(bfcp::kHelloAck).has_value());

  Run(&BFCPManager::ProvideSIPFloor);
  auto granted = peer_.Next(bfcp::kFloorStatus);
  ASSERT_TRUE(granted.has_value());
  EXPECT_FALSE(granted->IsResponse);
  EXPECT_EQ(granted->ConferenceID, 9u);  // the client's conference
  EXPECT_EQ(granted->UserID, 2u);
  EXPECT_EQ(granted->TransactionID, 8u);  // after the peer's 7
  EXPECT_EQ(Status(*granted), bfcp::kGranted);
  EXPECT_EQ(peer_.Copies(bfcp::kFloorStatus, granted->TransactionID), 2);
  EXPECT_TRUE(manager_->IsSIPStreaming());
  EXPECT_EQ(relay_->Count("StartContentFromKAMU"), 1u);

  Run(&BFCPManager::ReleaseSIPFloor);
  auto released = peer_.Next(bfcp::kFloorStatus);
  ASSERT_TRUE(released.has_value());
  EXPECT_EQ(Status(*released), bfcp::kReleased);
  EXPECT_EQ(peer_.Copies(bfcp::kFloorStatus, released->TransactionID), 2);
  EXPECT_EQ(relay_->Count("StopContentFromKAMU"), 1u);
  EXPECT_FALSE(manager_->IsSIPStreaming());

  // Outside a webinar nothing happens; a webinar speaker's floor is revoked with its id.
  Run(&BFCPManager::ManualContentRelease);
  EXPECT_EQ(relay_->Count("StopContentFromSIP"), 0u);
  flags_->webinar = true;
  flags_->speaker = true;
  Send(FromPeer(bfcp::kFloorRequest, 30, {{bfcp::kFloorRequestID, 44, true}}));
  ASSERT_TRUE(peer_.Next(bfcp::kFloorRequestStatus).has_value());
  EXPECT_EQ(peer_.Copies(bfcp::kFloorRequestStatus, 30), 2);
  Barrier(30);
  EXPECT_EQ(relay_->Count("StartContentFromSIP"), 1u);
  Run(&BFCPManager::ManualContentRelease);
  auto revoked = peer_.Next(bfcp::kFloorStatus);
  ASSERT_TRUE(revoked.has_value());
  EXPECT_FALSE(revoked->IsResponse);
  EXPECT_EQ(Status(*revoked), bfcp::kReleased);
  EXPECT_EQ(Id(*revoked, bfcp::kFloorRequestInformation), 44);
  EXPECT_EQ(revoked->UserID, 4u);
  EXPECT_EQ(relay_->Count("StopContentFromSIP"), 1u);
  EXPECT_FALSE(manager_->IsSIPStreaming());
}

TEST_F(BfcpManagerTest, ServerDropsWhatItCannotReadAndGoesOn) {
  Build(false);
  FirstHello();
  const std::vector<uint8_t> fragmented = {0x28, 0x0B, 0, 0, 0, 0, 0, 1, 0, 1, 0, 1};
  peer_.SendBytes(fragmented, "127.0.0.1", port_);
  Send(FromPeer(bfcp::kHello, 5));
  auto next = peer_.Receive();
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->Primitive, bfcp::kHelloAck);  // no Error came first
}

// ---- client role: the SIP endpoint is the floor control server ----

TEST_F(BfcpManagerTest, ClientKeepAliveHellosAndVerification) {
  Timings t = Scaled();
  t.firstHello = 10ms;
  t.helloPeriod = 50ms;
  Build(true, t);
  std::vector<uint16_t> ids;
  for (int i = 0; i < 3; ++i) ids.push_back(FirstHello().TransactionID);
  EXPECT_EQ(ids, (std::vector<uint16_t>{1, 2, 3}));
  EXPECT_FALSE(manager_->IsBFCPVerified());
  Send(FromPeer(bfcp::kHelloAck, ids.back(), {}, true));
  ASSERT_TRUE(logs_->WaitFor("got invalid hello ack message"));  // it carried no attribute
  EXPECT_TRUE(manager_->IsBFCPVerified());
}

TEST_F(BfcpManagerTest, ClientRoleTable) {
  Build(true);
  FirstHello();
  Send(FromPeer(bfcp::kHelloAck, 1, {}, true));

  // A platform presentation asks the server for the floor.
  Run(&BFCPManager::ProvideSIPFloor);
  auto request = peer_.Next(bfcp::kFloorRequest);
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->Version, 1);
  EXPECT_EQ(request->ConferenceID, 1u);
  EXPECT_EQ(request->UserID, 2u);
  EXPECT_EQ(Id(*request, bfcp::kFloorID), 1);
  EXPECT_EQ(peer_.Copies(bfcp::kFloorRequest, request->TransactionID), 2);
  EXPECT_TRUE(relay_->Calls().empty());  // nothing until the server answers

  struct Row {
    std::string name;
    uint8_t primitive;
    int status;
    uint8_t ack;  // 0: none
    std::vector<std::string> relay;
    bool streaming;
  };
  const std::vector<Row> rows = {
      {"request granted", bfcp::kFloorRequestStatus, bfcp::kGranted, bfcp::kFloorRequestStatusAck,
       {"StartContentFromKAMU"}, false},
      {"request denied: unknown", bfcp::kFloorRequestStatus, bfcp::kDenied, 0, {}, false},
      {"request released", bfcp::kFloorRequestStatus, bfcp::kReleased, bfcp::kFloorRequestStatusAck,
       {"StopContentFromKAMU"}, false},
      {"floor granted to the endpoint", bfcp::kFloorStatus, bfcp::kGranted, bfcp::kFloorStatusAck,
       {"StopContentFromKAMU", "StartContentFromSIP"}, true},
      {"floor granted again: not restarted", bfcp::kFloorStatus, bfcp::kGranted, bfcp::kFloorStatusAck, {}, true},
      {"floor revoked", bfcp::kFloorStatus, bfcp::kRevoked, bfcp::kFloorStatusAck, {"StopContentFromSIP"}, false},
  };
  int64_t tx = 40;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const std::size_t before = relay_->Calls().size();
    Send(FromPeer(r.primitive, ++tx, {FloorInfo(77, r.status)}, true));
    if (r.ack) {
      auto ack = peer_.Next(r.ack);
      ASSERT_TRUE(ack.has_value());
      EXPECT_TRUE(ack->IsResponse);
      EXPECT_EQ(ack->TransactionID, tx);  // the acknowledged message's
      EXPECT_EQ(ack->UserID, 2u);
      EXPECT_EQ(peer_.Copies(r.ack, uint16_t(tx)), 2);
    } else {
      ASSERT_TRUE(logs_->WaitFor("got unknown status: 4"));
    }
    Barrier(tx);
    const auto calls = relay_->Calls();
    EXPECT_EQ(std::vector<std::string>(calls.begin() + before, calls.end()), r.relay);
    EXPECT_EQ(manager_->IsSIPStreaming(), r.streaming);
  }

  // The release carries the id the server gave the request; the next request id follows the
  // last transaction seen.
  Run(&BFCPManager::ReleaseSIPFloor);
  auto release = peer_.Next(bfcp::kFloorRelease);
  ASSERT_TRUE(release.has_value());
  EXPECT_EQ(Id(*release, bfcp::kFloorRequestID), 77);
  EXPECT_EQ(release->TransactionID, tx + 1);
}

TEST_F(BfcpManagerTest, ClientAnswersMalformedDatagramsWithAnErrorAndGoesOn) {
  Build(true);
  FirstHello();
  const std::vector<uint8_t> fragmented = {0x28, 0x0B, 0, 0, 0, 0, 0, 1, 0, 7, 0, 1};
  peer_.SendBytes(fragmented, "127.0.0.1", port_);
  auto error = peer_.Next(bfcp::kError);
  ASSERT_TRUE(error.has_value());
  EXPECT_TRUE(error->IsError);
  EXPECT_EQ(error->ErrorCode, 14);
  EXPECT_EQ(peer_.Copies(bfcp::kError, error->TransactionID), 2);
  Send(FromPeer(bfcp::kHello, 9));
  EXPECT_TRUE(peer_.Next(bfcp::kHelloAck).has_value());  // the next datagram is handled
}

TEST_F(BfcpManagerTest, ClientPinLockedSendsNoRequest) {
  flags_->pin = true;
  Build(true);
  FirstHello();
  Send(FromPeer(bfcp::kHelloAck, 1, {}, true));
  Run(&BFCPManager::ProvideSIPFloor);
  ASSERT_TRUE(logs_->WaitFor("can't request content because call is pin locked"));
  // Floor status granted while PIN-locked is not taken either.
  Send(FromPeer(bfcp::kFloorStatus, 50, {FloorInfo(1, bfcp::kGranted)}, true));
  ASSERT_TRUE(logs_->WaitFor("we already streaming content from kamu"));
  EXPECT_EQ(peer_.Next(bfcp::kFloorRequest, 100ms), std::nullopt);
  EXPECT_FALSE(manager_->IsSIPStreaming());
}

// ---- bad input and dead peers ----

TEST_F(BfcpManagerTest, DatagramsFromAnotherAddressAreDroppedWithOneWarning) {
  Build(false);
  FirstHello();
  fakes::BfcpPeer stranger("127.0.0.2");
  for (int i = 0; i < 3; ++i) stranger.Send(FromPeer(bfcp::kHello, 60 + i), "127.0.0.1", port_);
  Send(FromPeer(bfcp::kHello, 70));
  auto ack = peer_.Next(bfcp::kHelloAck);
  ASSERT_TRUE(ack.has_value());
  EXPECT_EQ(ack->TransactionID, 70u);  // the stranger's Hellos were not answered
  EXPECT_EQ(stranger.Receive(50ms), std::nullopt);
  EXPECT_EQ(logs_->Count("not the negotiated peer"), 1);
}

TEST_F(BfcpManagerTest, ProvideWithAPeerThatNeverAnswersReturnsAfterItsTries) {
  Build(true);
  FirstHello();  // never answered
  Run(&BFCPManager::ProvideSIPFloor);  // ten scaled tries, on timers
  EXPECT_FALSE(manager_->IsBFCPVerified());
  EXPECT_TRUE(peer_.Next(bfcp::kFloorRequest).has_value());  // then it goes on regardless
}

TEST_F(BfcpManagerTest, UpdatePortsKeepsOrReplacesThePeer) {
  Build(false);
  FirstHello();
  EXPECT_TRUE(manager_->UpdateBFCPPorts({.IP = "127.0.0.1", .Port = 0}).has_value());
  EXPECT_TRUE(manager_->UpdateBFCPPorts({.IP = "", .Port = 5000}).has_value());
  auto bad = manager_->UpdateBFCPPorts({.IP = "not-an-address", .Port = 5000});
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().Text().starts_with("failed to resolve bfcp udp address: "));
  Run(&BFCPManager::ProvideSIPFloor);
  EXPECT_TRUE(peer_.Next(bfcp::kFloorStatus).has_value());  // still the old peer

  fakes::BfcpPeer moved;
  EXPECT_TRUE(manager_->UpdateBFCPPorts({.IP = "127.0.0.1", .Port = moved.Port()}).has_value());
  Run(&BFCPManager::ReleaseSIPFloor);
  EXPECT_TRUE(moved.Next(bfcp::kFloorStatus).has_value());
}

TEST_F(BfcpManagerTest, CloseAndContextEndTheLoop) {
  Build(true);
  FirstHello();
  manager_->Close();
  ASSERT_TRUE(logs_->WaitFor("exit from bfcp client due to signal"));
  manager_->Close();  // a second close does not wait
}

}  // namespace
}  // namespace bfcpmanager

namespace bfcpmanager {
namespace {

// A service built and never started (a call whose start-up failed after it): Close gives its
// port back, while the service itself is still held.
using namespace std::chrono_literals;
TEST_F(BfcpManagerTest, CloseWithoutStartReleasesThePort) {
  config::Config cfg;
  cfg.SIP.HostInternalAddr = "127.0.0.1";
  auto made = NewBFCPManager(Flags::Of(flags_), false, Credentials(peer_.Port()), nullptr, 0, cfg, log_,
                             {threads_.io.get_executor(), Scaled()});
  ASSERT_TRUE(made.has_value()) << made.error().Text();
  auto held = *made;
  const int port = BfcpLocalAddr(*held).port();
  EXPECT_FALSE(testproc::BoundSocket(SOCK_DGRAM, port).ok) << "the service holds its port";
  held->Close();
  // The socket closes on its own strand, soon after.
  const auto until = std::chrono::steady_clock::now() + 10s;
  bool free = false;
  while (!(free = testproc::BoundSocket(SOCK_DGRAM, port).ok) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(2ms);
  EXPECT_TRUE(free);
}

}  // namespace
}  // namespace bfcpmanager
