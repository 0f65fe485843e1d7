/*
 * Runs a user agent over real loopback sockets and checks three edges of its behaviour: stopping
 * while a state callback is still busy, a BYE that matches no session, and a request the transport
 * cannot deliver. Each test builds its own agent, whose executor runs the coroutines, while the
 * test thread blocks on futures or on a plain peer socket. State seen by both sides is therefore
 * atomic or passed through a promise.
 */
#include "pkg/sipua/ua/user_agent.h"

#include <atomic>
#include <chrono>
#include <future>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "pkg/common/async/test_util.h"
#include "pkg/sipstack/sip/factories.h"
#include "pkg/sipstack/sip/parser/header_parser.h"
#include "pkg/sipstack/transport/test_util.h"
#include "pkg/sipua/ua/test_util.h"
#include "test/tools/process/process.h"

namespace sipua::ua {
namespace {

using namespace std::chrono_literals;
using udp = asio::ip::udp;

// The 10 ms is the base of the SIP timers: 64 * 10 ms gives the 640 ms named for timer F further
// down.
struct Agent : testing::LoopbackUserAgent {
  Agent() : LoopbackUserAgent(10ms, 2) {}
};

account::Profile Harness(const Agent& a) {
  return account::NewProfile(*sipstack::sip::parser::ParseUri("sip:harness@127.0.0.1"), "", std::nullopt, 3600,
                             a.sip_stack.get());
}

TEST(UserAgentShutdown, NothingOfTheUserAgentRunsOnceItReturned) {
  Agent a;
  // A peer that reads nothing: the INVITE stays unanswered until the stop ends it.
  asio::io_context peer_io;
  // Port 0 lets the system pick a free port. The socket stays bound, so requests queue in it
  // unread instead of being rejected.
  udp::socket peer(peer_io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto to = sipstack::sip::parser::ParseUri(fmt::format("sip:peer@127.0.0.1:{}", peer.local_endpoint().port()));
  ASSERT_TRUE(to);

  std::promise<void> entered;
  std::atomic<int> callbacks_running{0};
  std::atomic<bool> invite_sent_done{false};
  auto done = a.sip_stack->Done();
  auto executor = a.threads.io.get_executor();
  a.ua->SetInviteStateHandler([&, done, executor](SessionPtr, sip::RequestPtr, sip::ResponsePtr,
                                                  Status status) -> asio::awaitable<void> {
    // Counts every report, not just the first, so the zero checked after the stop also covers
    // later states.
    ++callbacks_running;
    if (status == session::kInviteSent) {
      // A promise can be set only once, so this relies on a single "InviteSent" report in the
      // test.
      entered.set_value();
      // Still busy when the stack is gone: the user agent's stop has to wait for it.
      co_await done.Wait();
      // Each post goes back through the executor's queue, so the callback outlives the stack by
      // 200 rounds. A stop that waited only for the stack would probably return before the flag
      // below is set.
      for (int i = 0; i < 200; ++i) co_await asio::post(executor, asio::use_awaitable);
      invite_sent_done = true;
    }
    --callbacks_running;
  });
  // The coroutines take references: what they name lives in the test.
  const account::Profile profile = Harness(a);
  const std::optional<std::string> sdp = "v=0\r\n";
  const sip::HeaderList headers;
  const std::string transport = "udp";
  auto invite = asio::co_spawn(a.threads.io, a.ua->Invite(profile, *to, *to, sdp, headers, transport), asio::use_future);
  // Without this wait the stop could begin before the INVITE and refuse it, and no callback would
  // be running to wait for.
  ASSERT_EQ(entered.get_future().wait_for(30s), std::future_status::ready);

  a.ua->Shutdown();
  // Read at once, with no grace period: waiting here would hide a task that outlived the stop.
  EXPECT_TRUE(invite_sent_done);
  EXPECT_EQ(callbacks_running, 0);
  EXPECT_EQ(a.ua.use_count(), 1) << "no task of the user agent holds it";

  EXPECT_EQ(invite.wait_for(30s), std::future_status::ready);

  // Started after the stop: refused, nothing spawned.
  auto late = asio::co_spawn(a.threads.io, a.ua->Invite(profile, *to, *to, sdp, headers, transport), asio::use_future);
  ASSERT_EQ(late.wait_for(30s), std::future_status::ready);
  auto result = late.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Text(), "user agent is stopped");
}

// With tag "x1" the To header ends in ";tag=x1" and the branch in "-x1"; an empty tag leaves out
// the parameter. The differing branches make the two requests separate transactions, not
// retransmissions.
std::string Bye(sip::Port to, sip::Port from, std::string_view call_id, std::string_view to_tag) {
  return fmt::format(
      "BYE sip:harness@127.0.0.1:{0} SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:{1};branch=z9hG4bK.bye-{2}-{3}\r\n"
      "From: <sip:peer@127.0.0.1>;tag=peer\r\nTo: <sip:harness@127.0.0.1>{4}{3}\r\nCall-ID: {2}\r\n"
      "CSeq: 2 BYE\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n",
      to, from, call_id, to_tag, to_tag.empty() ? "" : ";tag=");
}

TEST(UserAgentBye, OutsideAnyDialogIsAnswered481) {
  Agent a;
  std::atomic<int> reports{0};
  a.ua->SetInviteStateHandler([&](SessionPtr, sip::RequestPtr, sip::ResponsePtr, Status) -> asio::awaitable<void> {
    ++reports;
    co_return;
  });
  sipstack::transport::testing::Peer peer;
  const udp::endpoint ua(asio::ip::make_address("127.0.0.1"), a.port);
  // Covers both a BYE without a To tag and one whose tag belongs to no dialog.
  for (std::string_view tag : {"", "x1"}) {
    SCOPED_TRACE(tag);
    peer.SendTo(Bye(a.port, peer.Port(), "no-such-call", tag), ua);
    const std::string answer = peer.Receive().first;
    EXPECT_EQ(answer.substr(0, answer.find("\r\n")), "SIP/2.0 481 Call/Transaction Does Not Exist") << answer;
  }
  EXPECT_EQ(reports, 0);
}

// A request the transport cannot deliver (its TCP target refuses) fails as answered 503, with
// the transport's cause as its error, before timer F (here 640 ms) could end it as 408.
TEST(UserAgentTransportFailure, CountsAsAnswered503WithItsCause) {
  Agent a;
  // Holding the port keeps other programs from listening on it, so the connection is refused.
  testproc::BoundSocket refusing(SOCK_STREAM);  // bound, never listening
  const auto target = *sipstack::sip::parser::ParseUri(fmt::format("sip:peer@127.0.0.1:{};transport=tcp", refusing.port));
  const sipstack::sip::Address from{std::nullopt, *sipstack::sip::parser::ParseUri("sip:harness@127.0.0.1"),
                                    sipstack::sip::Params{{"tag", "tf"}}};
  const sipstack::sip::Address to{std::nullopt, target, std::nullopt};
  auto request =
      *sipstack::sip::RequestBuilder().SetMethod("OPTIONS").SetRecipient(target).SetFrom(from).SetTo(to).Build();
  request->SetTransport("tcp");
  const Context ctx;
  // Waiting is requested because otherwise the result would be a null response as soon as the
  // request started. Keep get() in this same expression: the coroutine takes the authorizer by
  // reference, and the temporary made from nullptr lives only until the expression ends.
  auto outcome = asio::co_spawn(a.threads.io, a.ua->RequestWithContext(ctx, request, nullptr, true, 0),
                                asio::use_future)
                     .get();
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().Code(), 503u) << outcome.error().error.Text();
  // Matches only up to the colon, since the text after it is the cause and may differ between
  // systems.
  EXPECT_NE(outcome.error().error.Text().find(fmt::format("dial to TCP 127.0.0.1:{}: ", refusing.port)),
            std::string::npos)
      << outcome.error().error.Text();
}

}  // namespace
}  // namespace sipua::ua
