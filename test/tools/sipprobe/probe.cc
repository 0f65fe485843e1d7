/*
 * Speaks SIP straight over the transport, with no transaction layer between. One coroutine turns
 * incoming requests into 200 responses until the message queue closes; the other sends a single
 * OPTIONS and reads the queue until a matching final response comes or time runs out. Neither
 * sends anything a second time itself.
 */
#include "test/tools/sipprobe/probe.h"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "pkg/common/async/signal.h"
#include "pkg/common/async/timer.h"
#include "pkg/sipstack/sip/factories.h"
#include "pkg/sipstack/sip/parser/header_parser.h"
#include "pkg/sipstack/sip/request.h"
#include "pkg/sipstack/sip/response.h"
#include "pkg/sipstack/util/rand.h"

namespace sipprobe {

namespace sip = sipstack::sip;
namespace asio = boost::asio;

asio::awaitable<void> Answer(ProbeTransport& transport, AnswerMode mode, std::atomic<std::uint64_t>* answered) {
  auto messages = transport.Messages();
  while (auto message = co_await messages.Receive()) {
    auto request = sip::AsRequest(*message);
    // A response gives no request here, and SIP allows no answer to an ACK, so both are passed
    // over.
    if (!request || request->IsAck()) continue;
    std::string body;
    if (mode == AnswerMode::kEcho) body = request->String();
    auto response = sip::NewResponseFromRequest("", *request, 200, "OK", body);
    if (mode == AnswerMode::kEcho) response->AppendHeader(std::make_shared<sip::ContentType>("message/sipfrag"));
    if (auto sent = transport.Send(response); !sent) {
      transport.Layer()->Log().Warnf("answer failed: {}", sent.error().Text());
      continue;
    }
    // Reached only after a successful send. Relaxed order is enough, as the count guards no other
    // data.
    if (answered) answered->fetch_add(1, std::memory_order_relaxed);
  }
}

asio::awaitable<common::Result<int>> SendOptions(ProbeTransport& transport, std::string uri, std::string network,
                                                 std::chrono::milliseconds wait) {
  auto recipient = sip::parser::ParseUri(uri);
  if (!recipient) co_return std::unexpected(recipient.error().Wrap(fmt::format("parse {}", uri)));
  sip::Address to;
  // A clone, because the parsed URI is used again as the request's recipient.
  to.uri = recipient->Clone();
  auto from_uri = sip::parser::ParseUri("sip:sipprobe@localhost");
  sip::Address from;
  from.uri = std::move(*from_uri);
  from.params.emplace();
  from.params->Add("tag", sipstack::util::RandString(10));
  auto built = sip::RequestBuilder()
                   .SetMethod("OPTIONS")
                   .SetRecipient(*recipient)
                   .SetTransport(network)
                   .SetFrom(from)
                   .SetTo(to)
                   .Build();
  if (!built) co_return std::unexpected(built.error());
  // Kept to tell this request's answer from other traffic on the same queue.
  const auto call_id = (*built)->CallID()->Value();
  if (auto sent = transport.Send(*built); !sent) co_return std::unexpected(sent.error());

  // The answer, or the end of the wait; the timer closes `give_up`, and the queue is read
  // with its stop form.
  common::async::Signal give_up;
  common::async::Timer timer(co_await asio::this_coro::executor);
  timer.Arm(wait, [give_up] { give_up.Close(); });
  auto messages = transport.Messages();
  while (auto message = co_await messages.Receive(give_up)) {
    auto response = sip::AsResponse(*message);
    if (!response || !response->CallID() || response->CallID()->Value() != call_id) continue;
    // Provisional answers don't end the wait, nor do they extend it: with a wait of 2000 ms, a 100
    // at 1900 ms leaves 100 ms for the final one.
    if (response->StatusCode() < 200) continue;
    co_return static_cast<int>(response->StatusCode());
  }
  // Also reached when the message queue closes before the timer fires.
  co_return common::Fail(fmt::format("no final response to OPTIONS {} within {} ms", uri, wait.count()));
}

}  // namespace sipprobe
