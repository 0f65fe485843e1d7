// Stopping the transport layer while four SIPp clients keep sending: the layer's done signal
// closes, both queues are closed and sends are refused; clean under ASan and TSan.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "pkg/sipstack/sip/factories.h"
#include "pkg/sipstack/sip/request.h"
#include "pkg/sipstack/transport/test_util.h"
#include "test/tools/process/process.h"
#include "test/util/files.h"

namespace sipstack::transport {
namespace {

using testproc::Process;

// Shows that Cancel works in the middle of traffic: requests are first answered for a while, then
// the layer is stopped with the clients still sending.
TEST(TransportCancel, CancelUnderLoad) {
  testing::LayerUnderTest t(nullptr, nullptr, asio::ip::make_address("127.0.0.1"), log::Level::kWarning);
  auto port = t.layer->Listen("udp", "127.0.0.1:0");
  ASSERT_TRUE(port.has_value());
  const testutil::TempDir scratch("transport-cancel");
  const std::string dir = scratch.path().string();
  std::vector<std::unique_ptr<Process>> clients;
  // A million calls at 500 a second would take 2000 seconds, far beyond the 120 second time-out,
  // so no client runs out of calls during the test.
  for (int i = 0; i < 4; ++i) {
    clients.push_back(Process::Start(
        {"sipp", fmt::format("127.0.0.1:{}", *port), "-sf", testutil::SourcePath("test/sipp/options_uac.xml"), "-m",
         "1000000", "-r", "500", "-i", "127.0.0.1", "-p", std::to_string(testproc::FreeUdpPort()), "-timeout", "120s",
         "-nostdin"},
        {.log = fmt::format("{}/sipp{}.log", dir, i)}));
    ASSERT_NE(clients.back(), nullptr);
  }
  // The load flows: requests arrive and are answered.
  sip::MessagePtr last;
  // After 400 answers the traffic is known to flow. The last request is kept for the refused send
  // at the end.
  for (int answered = 0; answered < 400; ++answered) {
    auto message = testing::ReceiveOrGiveUp(t.threads.io, t.layer->Messages());
    ASSERT_TRUE(message.has_value()) << "after " << answered;
    auto request = sip::AsRequest(*message);
    ASSERT_NE(request, nullptr);
    ASSERT_TRUE(t.layer->Send(sip::NewResponseFromRequest("", *request, 200, "OK", "")).has_value());
    last = *message;
  }

  t.layer->Cancel();
  // The checks below need the shutdown to be complete; without this wait they would race with it.
  t.layer->Done().BlockingWait();
  EXPECT_TRUE(t.layer->Messages().IsClosed());
  EXPECT_TRUE(t.layer->Errors().IsClosed());
  EXPECT_FALSE(testing::ReceiveOrGiveUp(t.threads.io, t.layer->Messages()).has_value());
  EXPECT_FALSE(testing::ReceiveOrGiveUp(t.threads.io, t.layer->Errors()).has_value());
  // Uses a response to a genuine request, so the refusal comes from the cancelled layer and not
  // from a malformed message.
  auto sent = t.layer->Send(sip::NewResponseFromRequest("", *sip::AsRequest(last), 200, "OK", ""));
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().Text(), "transport layer is canceled");
  // The clients still have calls left, so they are killed instead of waited for.
  for (auto& client : clients) client->Signal(SIGKILL);
}

}  // namespace
}  // namespace sipstack::transport
