#pragma once
// Floor control end to end: the scripted BFCP peer drives both roles against the real media
// relay on its test bed (fake media controller behind gRPC, fake transcoders). A floor granted
// to the endpoint carries its presentation to the platform's mid "4"; a platform presentation
// is granted to the endpoint and its content reaches the endpoint. The BFCP datagrams on lo
// are captured by dumpcap and decoded by tshark. The platform side is the connector's
// stand-in here; a subclass puts the real connector and WebRTC peer there.

#include <algorithm>
#include <csignal>
#include <set>
#include <sstream>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/services/bfcpmanager/bfcp_manager.h"
#include "internal/services/bfcpmanager/test_util.h"
#include "internal/services/retranslator/relay_test_util.h"
#include "pkg/rfcbfcp/bfcp.h"
#include "test/fakes/bfcp_peer.h"
#include "test/tools/process/process.h"
#include "test/util/files.h"
#include "test/util/tshark.h"

namespace bfcpmanager::testing {

using namespace std::chrono_literals;
using retranslator::testing::Rtp;
using retranslator::testing::SeqOf;
using testproc::Process;

class FloorControlTest : public retranslator::testing::RelayTest {
 protected:
  void TearDown() override {
    if (manager_) manager_->Close();
    RelayTest::TearDown();
  }

  // ---- the platform side: the stand-in connector ----
  virtual std::shared_ptr<webrtc::connector::IWebRTCConnection> Link() { return webrtc_; }
  // `count` content packets reached the platform's mid "4".
  virtual bool ContentAtThePlatform(std::size_t count) { return webrtc_->WaitWritten("content video", count); }
  // Screen sharing switched on (or off) at the platform so often.
  virtual std::size_t ScreenSharing(bool on) { return webrtc_->Count(on ? "StartScreenSharing" : "StopScreenSharing"); }
  // Once the switch has reached the platform (over a socket, with the real connector).
  std::size_t ScreenSharingSeen(bool on) {
    Eventually([&] { return ScreenSharing(on) > 0; });
    return ScreenSharing(on);
  }
  // The platform presents: its content reaches the endpoint's content socket.
  virtual void PlatformContentReachesTheEndpoint() {
    const auto got = PlatformContentAtTheEndpoint();
    ASSERT_EQ(got.size(), 5u);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(SeqOf(got[i]), 700 + i);
  }

  // dumpcap on lo, writing every datagram to or from the peer into a file that tshark reads.
  void StartCapture() {
    capture_ = Process::Start({"dumpcap", "-q", "-i", "lo", "-B", "64", "-f", fmt::format("udp port {}", peer_.Port()),
                               "-w", pcap_},
                              {.pipe_stderr = true, .log = ""});
    ASSERT_NE(capture_, nullptr);
    ASSERT_TRUE(capture_->WaitForLine(Process::kStderr, "Capturing on")) << "dumpcap did not start";
    // "Capturing on" can come before the first packet is taken: probe until one is written.
    ASSERT_TRUE(Probe(1)) << "dumpcap took none of our datagrams";
  }
  // Sends a marker to the peer's own port until the capture file holds it: what was sent
  // before it has been written too (dumpcap hands packets on in blocks).
  bool Probe(int64_t marker) {
    for (int i = 0; i < 30; ++i) {
      peer_.Send(FromPeer(bfcp::kGoodbye, marker), "127.0.0.1", peer_.Port());
      while (peer_.ReceiveBytes(1ms)) {}
      if (Decoded().count(fmt::format("16/{}", marker))) return true;
    }
    return false;
  }
  // "primitive/transaction" of every BFCP datagram in the capture, as tshark reads them.
  std::set<std::string> Decoded() {
    int status = 0;
    const std::string out = testutil::RunCommand(
        fmt::format("tshark -r '{}' -d udp.port=={},bfcp -T fields -e bfcp.primitive -e bfcp.transaction_id", pcap_,
                    peer_.Port()),
        &status);
    std::set<std::string> seen;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
      if (line.empty()) continue;
      std::replace(line.begin(), line.end(), '\t', '/');
      seen.insert(line);
    }
    return seen;
  }
  // The primitives captured from the start to now.
  std::set<std::string> Captured() {
    EXPECT_TRUE(Probe(0xBEEF)) << "the capture did not catch up";
    std::set<std::string> primitives;
    for (const auto& d : Decoded()) primitives.insert(d.substr(0, d.find('/')));
    capture_->Signal(SIGINT);
    capture_->Wait();
    return primitives;
  }

  void Build(bool client) {
    auto made = NewBFCPManager(Flags::Of(flags_), client, Credentials(peer_.Port()), Link(), 0, *cfg_, log_.Logger(),
                               {threads_.io.get_executor(), Scaled()});
    ASSERT_TRUE(made.has_value()) << made.error().Text();
    manager_ = *made;
    port_ = BfcpLocalAddr(*manager_).port();
    manager_->SetRelay(relay_);
    manager_->Start(ctx_);
    ASSERT_TRUE(peer_.Next(bfcp::kHello).has_value());
  }
  void Send(const bfcp::NewMsg& m) { peer_.Send(m, "127.0.0.1", port_); }
  // The next message of `primitive` and its two repeats.
  std::optional<bfcp::Message> Take(uint8_t primitive) {
    auto m = peer_.Next(primitive);
    if (m) EXPECT_EQ(peer_.Copies(primitive, m->TransactionID), 2);
    return m;
  }
  // Datagrams are handled one at a time: a Hello answered now means the ones before are done.
  void Barrier(int64_t tx) {
    Send(FromPeer(bfcp::kHello, tx));
    ASSERT_TRUE(peer_.Next(bfcp::kHelloAck).has_value());
  }
  void Run(boost::asio::awaitable<void> (BFCPManager::*op)()) {
    auto m = manager_;
    AwaitVoid([m, op]() { return ((*m).*op)(); }());
  }

  // The endpoint presents: its content reaches the transcoder and, transcoded, mid "4".
  void EndpointContentReachesThePlatform() {
    auto output = forwarders_.Newest("_content");
    ASSERT_TRUE(output.has_value());
    const retranslator::Endpoint sip(boost::asio::ip::make_address("127.0.0.1"), relay_->contentLeg()->localPort());
    for (std::uint16_t s = 0; s < 10; ++s) content_.SendTo(sip, Rtp(99, 100 + s, 3000u * s, 0xC0));
    ASSERT_TRUE(forwarders_.WaitReceived(output->id, 10));
    ASSERT_TRUE(ContentAtThePlatform(10));
  }

  void ServerRole() {
    Make({.video = false, .bfcp = true}, Link());
    StartCapture();
    Build(false);
    Send(FromPeer(bfcp::kHello, 3));
    ASSERT_TRUE(peer_.Next(bfcp::kHelloAck).has_value());

    // The endpoint asks for the floor: granted, its presentation goes to the platform.
    Send(FromPeer(bfcp::kFloorRequest, 10, {{bfcp::kFloorRequestID, 5, true}}));
    auto granted = Take(bfcp::kFloorRequestStatus);
    ASSERT_TRUE(granted.has_value());
    EXPECT_EQ(Status(*granted), bfcp::kGranted);
    Barrier(10);
    EXPECT_TRUE(relay_->IsSIPTransmitting());
    EXPECT_EQ(ScreenSharingSeen(true), 1u);
    EndpointContentReachesThePlatform();

    // Its release stops it.
    Send(FromPeer(bfcp::kFloorRelease, 11, {{bfcp::kFloorRequestID, 5, true}}));
    auto released = Take(bfcp::kFloorRequestStatus);
    ASSERT_TRUE(released.has_value());
    Barrier(11);
    EXPECT_FALSE(relay_->IsSIPTransmitting());
    EXPECT_EQ(ScreenSharingSeen(false), 1u);
    EXPECT_EQ(mc_.Calls("RemoveOutputTransServer"), 1u);

    // A platform presentation: the floor is granted towards the endpoint and content reaches it.
    Run(&BFCPManager::ProvideSIPFloor);
    auto offered = Take(bfcp::kFloorStatus);
    ASSERT_TRUE(offered.has_value());
    EXPECT_EQ(Status(*offered), bfcp::kGranted);
    PlatformContentReachesTheEndpoint();
    Run(&BFCPManager::ReleaseSIPFloor);
    auto ended = Take(bfcp::kFloorStatus);
    ASSERT_TRUE(ended.has_value());
    EXPECT_EQ(Status(*ended), bfcp::kReleased);
    EXPECT_EQ(mc_.Calls("RemoveOutputTransServer"), 2u);

    const auto seen = Captured();
    for (const char* p : {"11", "12", "1", "2", "4", "8"}) EXPECT_TRUE(seen.count(p)) << "primitive " << p << " not captured";
  }

  void ClientRole() {
    Make({.video = false, .bfcp = true}, Link());
    StartCapture();
    Build(true);
    Send(FromPeer(bfcp::kHelloAck, 1, {}, true));

    // The server grants the floor to the endpoint: its presentation goes to the platform.
    Send(FromPeer(bfcp::kFloorStatus, 20, {FloorInfo(3, bfcp::kGranted)}, true));
    ASSERT_TRUE(Take(bfcp::kFloorStatusAck).has_value());
    EXPECT_TRUE(relay_->IsSIPTransmitting());
    EndpointContentReachesThePlatform();
    Send(FromPeer(bfcp::kFloorStatus, 21, {FloorInfo(3, bfcp::kRevoked)}, true));
    ASSERT_TRUE(Take(bfcp::kFloorStatusAck).has_value());
    EXPECT_FALSE(relay_->IsSIPTransmitting());
    EXPECT_EQ(ScreenSharingSeen(false), 1u);

    // A platform presentation asks the server; its grant starts the content towards the endpoint.
    Run(&BFCPManager::ProvideSIPFloor);
    auto request = Take(bfcp::kFloorRequest);
    ASSERT_TRUE(request.has_value());
    Send(FromPeer(bfcp::kFloorRequestStatus, request->TransactionID, {FloorInfo(61, bfcp::kGranted)}, true));
    ASSERT_TRUE(Take(bfcp::kFloorRequestStatusAck).has_value());
    PlatformContentReachesTheEndpoint();
    Run(&BFCPManager::ReleaseSIPFloor);
    auto release = Take(bfcp::kFloorRelease);
    ASSERT_TRUE(release.has_value());
    Send(FromPeer(bfcp::kFloorRequestStatus, release->TransactionID, {FloorInfo(61, bfcp::kReleased)}, true));
    ASSERT_TRUE(Take(bfcp::kFloorRequestStatusAck).has_value());
    EXPECT_EQ(mc_.Calls("RemoveOutputTransServer"), 2u);

    const auto seen = Captured();
    for (const char* p : {"11", "12", "1", "2", "4", "8", "14", "15"}) {
      EXPECT_TRUE(seen.count(p)) << "primitive " << p << " not captured";
    }
  }

  std::shared_ptr<Flags> flags_ = std::make_shared<Flags>();
  fakes::BfcpPeer peer_;
  testutil::TempDir scratch_{"floor-control"};
  std::string pcap_ = scratch_.File("bfcp.pcapng");
  std::unique_ptr<Process> capture_;
  std::shared_ptr<BFCPManager> manager_;
  int port_ = 0;
};

}  // namespace bfcpmanager::testing
