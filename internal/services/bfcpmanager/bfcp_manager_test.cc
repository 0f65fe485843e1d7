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
#include "pkg/rfcbfcp/test_datagrams.h"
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
  EXPECT_EQ(ack->ConferenceID, 1u);
  EXPECT_EQ(ack->UserID, 2u);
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
    EXPECT_EQ(answer->ConferenceID, 1u);
    EXPECT_EQ(Status(*answer), r.status);
    if (r.answer == bfcp::kFloorRequestStatus) {
      EXPECT_EQ(answer->UserID, 2u);
      EXPECT_EQ(Types(*answer), (std::vector<int>{15, 18, 5, 17, 5}));
      EXPECT_EQ(Id(*answer, bfcp::kFloorRequestInformation), 33);  // the request's id
    } else {
      EXPECT_EQ(answer->UserID, 2u);  // the call's user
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
  EXPECT_EQ(granted->ConferenceID, 1u);  // the call's conference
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
  EXPECT_EQ(revoked->UserID, 2u);
  EXPECT_EQ(relay_->Count("StopContentFromSIP"), 1u);
  EXPECT_FALSE(manager_->IsSIPStreaming());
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

// What the service sent in answer to the datagrams before a Hello of the peer's sent now, up
// to its HelloAck (datagrams are handled one at a time, answers to bad ones at once), leaving
// out its own keep-alive Hellos.
// After a flood the service's queue may be full and drop the Hello: it is sent again, under
// the next transaction ids, until one is answered.
std::vector<bfcp::Message> AnswersUntilBarrier(fakes::BfcpPeer& peer, int port, uint16_t barrier, int tries = 1) {
  std::vector<bfcp::Message> got;
  for (int i = 0; i < tries; ++i) {
    const auto tx = static_cast<uint16_t>(barrier + i);
    peer.Send(FromPeer(bfcp::kHello, tx), "127.0.0.1", port);
    while (auto m = peer.Receive(tries > 1 ? std::chrono::milliseconds(200) : std::chrono::seconds(10))) {
      if (m->Primitive == bfcp::kHelloAck && m->TransactionID >= barrier && m->TransactionID <= tx) return got;
      if (m->Primitive != bfcp::kHello && m->Primitive != bfcp::kHelloAck) got.push_back(*m);
    }
  }
  ADD_FAILURE() << "no HelloAck for the barrier " << barrier;
  return got;
}

// Datagrams a peer can send, as bytes, and the one Error each gets: its code and the
// offending message's transaction id (0: no answer at all). Header: byte 0 version and R bit,
// the primitive, the payload length, conference, transaction and user ids. The call's ids are
// conference 1, user 2, floor 1.
struct Refusal {
  std::string name;
  std::string bytes;
  int code;  // 0: nothing is sent back
  uint16_t tx;
  bool serverOnly = false;  // the client role does not check the server's ids
};
const std::vector<Refusal>& Refusals() {
  static const std::vector<Refusal> rows = {
      {"floor request of conference 999, user 999", "20 01 00 01 00 00 03 E7 00 0A 03 E7 05 04 00 01", 1, 10, true},
      {"floor request of user 999", "20 01 00 01 00 00 00 01 00 0B 03 E7 05 04 00 01", 2, 11, true},
      {"floor request for floor 9", "20 01 00 01 00 00 00 01 00 0C 00 02 05 04 00 09", 6, 12, true},
      {"hello of conference 31337, user 4242", "20 0B 00 00 00 00 7A 69 00 0D 10 92", 1, 13, true},
      {"floor query for floor 9", "20 07 00 01 00 00 00 01 00 0E 00 02 05 04 00 09", 6, 14, true},
      {"release of user 0", "20 02 00 01 00 00 00 01 00 1A 00 00 07 04 00 05", 2, 26, true},
      {"header cut short", "20 01 00 00 00 00 00 01 00 0F 00", 10, 15},
      {"empty datagram", "", 10, 0},
      {"length field larger than the datagram", "20 01 00 05 00 00 00 01 00 10 00 02 05 04 00 01", 13, 16},
      {"length field smaller than the datagram", "20 01 00 00 00 00 00 01 00 1B 00 02 05 04 00 01", 13, 27},
      {"attribute past the end", "20 01 00 02 00 00 00 01 00 1C 00 02 05 04 00 01 11 0A 6F 6B", 13, 28},
      {"unknown primitive 18", "20 12 00 00 00 00 00 01 00 11 00 02", 3, 17},
      {"unknown primitive 99", "20 63 00 00 00 00 00 01 00 1D 00 02", 3, 29},
      {"unknown mandatory attribute", "20 01 00 02 00 00 00 01 00 12 00 02 3D 04 00 00 05 04 00 01", 4, 18},
      {"version 0", "00 01 00 01 00 00 00 01 00 13 00 02 05 04 00 01", 12, 19},
      {"version 3", "60 01 00 01 00 00 00 01 00 14 00 02 05 04 00 01", 12, 20},
      {"version 4", "80 01 00 01 00 00 00 01 00 15 00 02 05 04 00 01", 12, 21},
      {"version 7", "E0 01 00 01 00 00 00 01 00 16 00 02 05 04 00 01", 12, 22},
      {"fragmented", "28 01 00 01 00 00 00 01 00 17 00 02 05 04 00 01", 14, 23},
      {"an error is never answered", "30 0D 00 01 00 00 03 E7 00 18 03 E7 0D 03 01 00", 0, 0},
      {"nor a response", "30 0E 00 07 00 00 00 01 00 19 00 02", 0, 0},
      {"nor an unreadable error", "30 0D 00 09 00 00 00 01 00 1E 00 02", 0, 0},
  };
  return rows;
}

class BfcpRefusalTest : public BfcpManagerTest, public ::testing::WithParamInterface<bool> {};

// Each bad datagram gets one Error of its RFC 8855 code with its own transaction id, or
// nothing; none grants a floor, starts content or changes the ids the call answers with.
TEST_P(BfcpRefusalTest, BadDatagramsAreAnsweredByOneErrorAndGrantNothing) {
  const bool client = GetParam();
  Timings t = Scaled();
  t.errorReplies = 1000;
  Build(client, t);
  FirstHello();
  uint16_t barrier = 100;
  for (const auto& r : Refusals()) {
    if (client && r.serverOnly) continue;
    SCOPED_TRACE(r.name);
    peer_.SendBytes(bfcp::testing::Hex(r.bytes), "127.0.0.1", port_);
    const auto answers = AnswersUntilBarrier(peer_, port_, ++barrier);
    if (r.code == 0) {
      EXPECT_TRUE(answers.empty()) << answers.size() << " answers, the first " << int(answers.front().Primitive);
      continue;
    }
    ASSERT_EQ(answers.size(), 1u) << "one Error, once";
    const auto& e = answers.front();
    EXPECT_EQ(e.Primitive, bfcp::kError);
    EXPECT_TRUE(e.IsResponse);
    EXPECT_EQ(e.ErrorCode, r.code);
    EXPECT_EQ(e.TransactionID, r.tx);
  }
  EXPECT_TRUE(relay_->Calls().empty());
  EXPECT_FALSE(manager_->IsSIPStreaming());
  if (client) return;
  // The call's ids are what the service answers with, whatever Hello came.
  Send(FromPeer(bfcp::kFloorQuery, 40));
  auto status = peer_.Next(bfcp::kFloorStatus);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->ConferenceID, 1u);
  EXPECT_EQ(status->UserID, 2u);
  EXPECT_EQ(Id(*status, bfcp::kFloorID), 1);
  Run(&BFCPManager::ProvideSIPFloor);
  auto offered = peer_.Next(bfcp::kFloorStatus);
  while (offered && offered->TransactionID == 40) offered = peer_.Next(bfcp::kFloorStatus);  // the repeats
  ASSERT_TRUE(offered.has_value());
  EXPECT_FALSE(offered->IsResponse);
  EXPECT_EQ(offered->ConferenceID, 1u);
  EXPECT_EQ(offered->UserID, 2u);
}

INSTANTIATE_TEST_SUITE_P(Roles, BfcpRefusalTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Client" : "Server"; });

// A flood of bad and unhandled datagrams: the Error answers stop at the window's budget, and
// every per-message line is written once, the whole messages only at debug level.
TEST_P(BfcpRefusalTest, AFloodIsAnsweredWithinTheBudgetAndLogsAFewLines) {
  const bool client = GetParam();
  log_ = logger::NewLoggerTo({logs_}, 0);  // info: what a server runs with
  Timings t = Scaled();
  t.errorReplies = 3;
  t.errorWindow = std::chrono::hours(1);
  Build(client, t);
  FirstHello();
  const std::vector<std::string> flood = {
      "20 01 00 00 00 00 00 01 00 0F 00",                          // header cut short
      "20 5B 00 00 00 00 00 01 00 20 00 02",                       // primitive 91
      "30 0D 00 01 00 00 00 01 00 21 00 02 0D 03 01 00",           // Error
      "30 0E 00 00 00 00 00 01 00 22 00 02",                       // FloorRequestStatusAck
      "20 01 00 01 00 00 00 01 00 23 00 02 05 04 00 01 ",          // FloorRequest (to the client: unhandled)
  };
  // Five within the queue's room, so that more than the budget are read whatever the flood
  // after them loses.
  int sent = 0;
  for (; sent < 5; ++sent) peer_.SendBytes(bfcp::testing::Hex(flood[0]), "127.0.0.1", port_);
  for (int round = 0; round < 200; ++round) {
    for (std::size_t i = 0; i < flood.size(); ++i) {
      if (!client && i == 4) continue;  // the server would grant it
      peer_.SendBytes(bfcp::testing::Hex(flood[i]), "127.0.0.1", port_);
      ++sent;
    }
  }
  const auto answers = AnswersUntilBarrier(peer_, port_, 500, 50);
  int errors = 0;
  for (const auto& a : answers) errors += a.Primitive == bfcp::kError;
  EXPECT_EQ(errors, 3);
  EXPECT_EQ(logs_->Count("bfcp datagram refused"), 1);
  EXPECT_EQ(logs_->Count("bfcp error answer left out"), 1);
  EXPECT_EQ(logs_->Count(client ? "error income from bfcp server" : "got bfcp error message from client"), 1);
  if (client) EXPECT_EQ(logs_->Count("got unhandled primitive message"), 1);
  else EXPECT_EQ(logs_->Count("client send primitive that exists but not supported: 91"), 1);
  const auto lines = logger::testing::SplitLines(logs_->Text()).size();
  EXPECT_LE(lines, 12u) << sent << " datagrams:\n" << logs_->Text();
  EXPECT_LT(logs_->Text().size(), 4096u);
  EXPECT_FALSE(logs_->Contains("Attributes:"));  // no message dump
}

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
