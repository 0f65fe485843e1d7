// Requests over stream transports whose connection fails after the send returned: a target
// that refuses, and one that takes the connection but never answers the TLS or WebSocket
// handshake. Every client transaction waiting on that connection ends with the transport
// error (RFC 3261 17.1.4) at the dial or handshake deadline, long before timer B or F.

#include <sys/socket.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "pkg/sipstack/sip/factories.h"
#include "pkg/sipstack/sip/parser/header_parser.h"
#include "pkg/sipstack/transaction/errors.h"
#include "pkg/sipstack/transport/test_util.h"
#include "pkg/sipua/stack/sip_stack.h"
#include "test/tools/process/process.h"

namespace sipua::stack {
namespace {

using namespace std::chrono_literals;
using sipstack::transport::testing::ReceiveOrGiveUp;

sip::RequestPtr Request(const std::string& method, const std::string& network, int port, int n) {
  sip::Address from{std::nullopt, *sip::parser::ParseUri("sip:me@127.0.0.1"), sip::Params{{"tag", fmt::format("t{}", n)}}};
  sip::Address to{std::nullopt, *sip::parser::ParseUri(fmt::format("sip:peer@127.0.0.1:{}", port)), std::nullopt};
  auto request = *sip::RequestBuilder().SetMethod(method).SetRecipient(to.uri).SetFrom(from).SetTo(to).Build();
  request->SetTransport(network);
  return request;
}

// A TCP port of the loopback that refuses (bound, never listening) or that takes connections
// into its backlog and never reads or writes a byte (listening, never accepting).
struct StreamTarget {
  explicit StreamTarget(bool listening) : socket(SOCK_STREAM) {
    if (listening) ::listen(socket.fd, 16);
  }
  testproc::BoundSocket socket;
};

struct StackUnderTest {
  explicit StackUnderTest(SipStackConfig config) : threads(3) { stack = *SipStack::New(threads.io.get_executor(), config); }
  ~StackUnderTest() { stack->Shutdown(); }
  common::async::testing::Threads threads;
  std::shared_ptr<SipStack> stack;
};

TEST(SipStackSendFailure, EveryTransactionOnAFailedConnectionEndsWithTheTransportErrorAtTheDialDeadline) {
  struct Case {
    std::string network;
    bool listening;  // false: the target refuses
  };
  // (A plain TCP target that takes the connection is open: its silence is timer B's.)
  const Case cases[] = {{"tcp", false}, {"tls", false}, {"ws", false}, {"wss", false},
                        {"tls", true},  {"ws", true},   {"wss", true}};
  SipStackConfig config;
  config.Host = "127.0.0.1";
  config.LogLevel = 1;
  // Timer B and F at 32 s: a transaction that ended by them failed the case.
  config.Timers.t1 = 500ms;
  config.Streams.connect_timeout = 300ms;
  StackUnderTest t(config);
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} target {}", c.network, c.listening ? "that never answers" : "that refuses"));
    StreamTarget target(c.listening);
    ASSERT_TRUE(target.socket.ok);
    const std::string dial_failed = fmt::format("dial to {} 127.0.0.1:{}: ", sip::ToUpperAscii(c.network),
                                                target.socket.port);
    const std::string cause = c.listening ? "timed out" : "refused";
    // Both wait on the one connection being opened; a request made once its dial has failed
    // fails at once with the same cause.
    std::vector<common::Result<ClientTxPtr>> txs;
    for (const std::string method : {"INVITE", "OPTIONS"}) {
      txs.push_back(t.stack->Request(Request(method, c.network, target.socket.port, static_cast<int>(txs.size()))));
    }
    for (auto& tx : txs) {
      common::Error err;
      if (tx) {
        SCOPED_TRACE((*tx)->String());
        auto got = ReceiveOrGiveUp(t.threads.io, (*tx)->Errors(), 60s);
        ASSERT_TRUE(got.has_value());
        EXPECT_TRUE(sipstack::transaction::IsTransport(*got)) << got->Text();
        EXPECT_FALSE(ReceiveOrGiveUp(t.threads.io, (*tx)->Responses(), 10s).has_value()) << "no response came";
        err = *got;
      } else {
        EXPECT_FALSE(c.listening) << "a request on a dial still under way failed at once: " << tx.error().Text();
        err = tx.error();
      }
      EXPECT_NE(err.Text().find(dial_failed), std::string::npos) << err.Text();
      EXPECT_NE(err.Text().find(cause), std::string::npos) << err.Text();
    }
  }
}

}  // namespace
}  // namespace sipua::stack
