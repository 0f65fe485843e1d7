// A request to a trunk named by host name while the DNS server holds its answer: the stack,
// on one thread as the service runs it, answers the requests of other peers meanwhile, and
// the request goes on (or fails, as a transport error of its transaction) once DNS answers.

#include <gtest/gtest.h>

#include <future>

#include <fmt/format.h>

#include "pkg/common/async/spawn.h"
#include "pkg/common/async/test_util.h"
#include "pkg/common/dns/test_util.h"
#include "pkg/sipstack/sip/factories.h"
#include "pkg/sipstack/sip/parser/header_parser.h"
#include "pkg/sipstack/transaction/errors.h"
#include "pkg/sipstack/transport/test_util.h"
#include "pkg/sipua/stack/sip_stack.h"

namespace sipua::stack {
namespace {

using namespace std::chrono_literals;
using common::dns::testing::HeldDnsServer;
using sipstack::transport::testing::Peer;
using sipstack::transport::testing::ReceiveOrGiveUp;

std::string PeerRequest(std::string_view method, sip::Port to, sip::Port from, std::string_view id) {
  return fmt::format(
      "{0} sip:stack@127.0.0.1:{1} SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:{2};branch=z9hG4bK.{3}\r\n"
      "From: <sip:p@127.0.0.1>;tag={3}\r\nTo: <sip:stack@127.0.0.1>\r\nCall-ID: {3}\r\nCSeq: 1 {0}\r\n"
      "Contact: <sip:p@127.0.0.1:{2}>\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n",
      method, to, from, id);
}

TEST(SipStackPendingDns, OtherPeersAreAnsweredWhileATrunkNameWaitsForItsAnswer) {
  HeldDnsServer dns;
  SipStackConfig config;
  config.Host = "127.0.0.1";
  config.Dns = fmt::format("127.0.0.1:{}", dns.Port());
  config.LogLevel = 1;
  common::async::testing::Threads threads(1);  // the one SIP thread
  auto stack = *SipStack::New(threads.io.get_executor(), config);
  // Stopped before the thread is joined, whatever the test found.
  const std::unique_ptr<SipStack, void (*)(SipStack*)> stop(stack.get(), [](SipStack* s) { s->Shutdown(); });
  auto port = stack->Listen("udp", "127.0.0.1:0");
  ASSERT_TRUE(port.has_value()) << port.error().Text();
  for (const std::string method : {"OPTIONS", "INVITE"}) {
    stack->OnRequest(method, [stack = stack.get(), method](sip::RequestPtr request, ServerTxPtr) -> asio::awaitable<void> {
      (void)stack->RespondOnRequest(*request, method == "OPTIONS" ? 200 : 486, "Answered", "", {});
      co_return;
    });
  }

  // The trunk's OPTIONS, made on the SIP thread as the health check makes it.
  sip::Address from{std::nullopt, *sip::parser::ParseUri("sip:me@127.0.0.1"), sip::Params{{"tag", "trunk"}}};
  sip::Address trunk{std::nullopt, *sip::parser::ParseUri("sip:gw@trunk.test:5060"), std::nullopt};
  auto options = *sip::RequestBuilder().SetMethod("OPTIONS").SetRecipient(trunk.uri).SetFrom(from).SetTo(trunk).Build();
  auto made = asio::co_spawn(
      threads.io, [&]() -> asio::awaitable<common::Result<ClientTxPtr>> { co_return stack->Request(options); },
      asio::use_future);
  ASSERT_GE(dns.NextQuery(), 0) << "the trunk's name was not asked for";
  ASSERT_EQ(made.wait_for(10s), std::future_status::ready) << "the request waits for DNS on the SIP thread";
  auto tx = made.get();
  ASSERT_TRUE(tx.has_value()) << tx.error().Text();

  Peer peer;
  const asio::ip::udp::endpoint stack_at(asio::ip::make_address("127.0.0.1"), *port);
  for (const auto& [method, status] : {std::pair{"OPTIONS", "200"}, {"INVITE", "486"}}) {
    peer.SendTo(PeerRequest(method, *port, peer.Port(), fmt::format("peer-{}", method)), stack_at);
    // (An INVITE is first answered 100 Trying.)
    std::string answer;
    for (int i = 0; i < 2 && answer.find(fmt::format("SIP/2.0 {}", status)) != 0; ++i) answer = peer.Receive().first;
    EXPECT_EQ(answer.rfind(fmt::format("SIP/2.0 {} ", status), 0), 0u) << method << ": " << answer;
    EXPECT_FALSE((*tx)->Done().IsClosed()) << method << " was answered only once the trunk's look-up had ended";
  }

  // No SRV record and no address: the trunk's transaction ends with that transport error.
  dns.AnswerNoSuchName();
  ASSERT_GE(dns.NextQuery(), 0) << "the trunk's address was not asked for";
  dns.AnswerNoSuchName();
  auto err = ReceiveOrGiveUp(threads.io, (*tx)->Errors());
  ASSERT_TRUE(err.has_value());
  EXPECT_TRUE(sipstack::transaction::IsTransport(*err)) << err->Text();
  EXPECT_NE(err->Text().find("resolve target address UDP trunk.test:5060"), std::string::npos) << err->Text();
}

}  // namespace
}  // namespace sipua::stack
