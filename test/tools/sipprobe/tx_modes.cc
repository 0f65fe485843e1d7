/*
 * Runs SIP exchanges through a transaction layer, as server or as caller. The server loop answers
 * ordinary requests on the spot and gives each INVITE a task of its own, so that one waiting call
 * holds up no other. The caller sends one request, reads its responses until their queue closes,
 * acknowledges a 2xx itself and then looks for errors. Both begin by starting tasks that empty
 * layer queues they don't otherwise use.
 */
#include "test/tools/sipprobe/tx_modes.h"

#include <cstdio>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "pkg/common/async/signal.h"
#include "pkg/common/async/spawn.h"
#include "pkg/common/async/timer.h"
#include "pkg/sipstack/sip/factories.h"
#include "pkg/sipstack/sip/parser/header_parser.h"
#include "pkg/sipstack/transaction/errors.h"
#include "pkg/sipstack/util/rand.h"

namespace sipprobe {

namespace sip = sipstack::sip;
namespace asio = boost::asio;
using sipstack::transaction::Layer;

namespace {

// Drains a queue of the layer so that its dispatch task never waits on us.
template <class T>
void Drain(const asio::any_io_executor& ex, common::async::Chan<T> chan) {
  common::async::Spawn(ex, [chan]() -> asio::awaitable<void> {
    while (co_await chan.Receive()) {
    }
  });
}

sip::ResponsePtr AnswerOf(const sip::Request& request, int status, std::string reason, const std::string& to_tag) {
  // Its id is made if ever asked for.
  auto response = sip::NewResponseFromRequest("", request, static_cast<sip::StatusCode>(status), std::move(reason), "");
  // A 100 sets up no dialog and stays as built, while a 180 or 200 needs a To tag. A tag already
  // present, as on a request within a dialog, is kept.
  if (status > 100 && response->To()) {
    auto to = response->To();
    if (!to->params) to->params.emplace();
    if (!to->params->Has("tag")) to->params->Add("tag", to_tag);
  }
  return response;
}

std::string ReasonOf(int status) {
  switch (status) {
    case 180: return "Ringing";
    case 200: return "OK";
    case 486: return "Busy Here";
    case 487: return "Request Terminated";
  }
  // Any other code gets this phrase, so a scripted 603 goes out as "603 Answer".
  return "Answer";
}

// Waits for a CANCEL of `tx` for at most `wait`.
asio::awaitable<std::optional<sip::RequestPtr>> CancelWithin(const std::shared_ptr<sip::ServerTransaction>& tx,
                                                             std::chrono::milliseconds wait) {
  common::async::Signal give_up;
  common::async::Timer timer(co_await asio::this_coro::executor);
  timer.Arm(wait, [give_up] { give_up.Close(); });
  co_return co_await tx->Cancels().Receive(give_up);
}

// A request other than INVITE, answered at once on the task that took it.
void AnswerNow(sip::ServerTransaction& tx, const TxScript& script) {
  auto origin = tx.Origin();
  const std::string to_tag = sipstack::util::RandString(10);
  if (origin->Method() == "REGISTER" && script.authorizer) {
    if (!script.authorizer->Authenticate(*origin, tx).second) return;
    auto ok = AnswerOf(*origin, 200, "OK", to_tag);
    // The client's own Contact and Expires go back as the granted ones; no binding is stored here.
    sip::CopyHeaders("Contact", *origin, *ok);
    sip::CopyHeaders("Expires", *origin, *ok);
    (void)tx.Respond(ok);
    return;
  }
  (void)tx.Respond(AnswerOf(*origin, 200, "OK", to_tag));
}

// An INVITE, in a task of its own: it may wait for a CANCEL.
asio::awaitable<void> AnswerInvite(std::shared_ptr<sip::ServerTransaction> tx, TxScript script) {
  auto origin = tx->Origin();
  // One tag for the 180 and the final answer, so that the caller sees a single dialog; different
  // tags would look like a forked call.
  const std::string to_tag = sipstack::util::RandString(10);
  if (script.ring) (void)tx->Respond(AnswerOf(*origin, 180, "Ringing", to_tag));
  // The wait for a CANCEL is also the answer delay: with 3000 ms and no CANCEL, the scripted
  // answer leaves after 3 s, while a CANCEL at 1 s brings the 200 and 487 then.
  if (auto cancel = co_await CancelWithin(tx, script.answer_after); cancel && *cancel) {
    (void)tx->Respond(AnswerOf(**cancel, 200, "OK", to_tag));
    (void)tx->Respond(AnswerOf(*origin, 487, "Request Terminated", to_tag));
    co_return;
  }
  (void)tx->Respond(AnswerOf(*origin, script.answer, ReasonOf(script.answer), to_tag));
}

}  // namespace

asio::awaitable<void> Serve(std::shared_ptr<Layer> layer, TxScript script) {
  auto ex = co_await asio::this_coro::executor;
  Drain(ex, layer->Acks());
  Drain(ex, layer->Responses());
  Drain(ex, layer->Errors());
  auto requests = layer->Requests();
  while (auto tx = co_await requests.Receive()) {
    if ((*tx)->Origin()->Method() != "INVITE") {
      AnswerNow(**tx, script);
      continue;
    }
    // The task may outlast this iteration, so it owns its transaction and a copy of the script.
    common::async::Spawn(ex, AnswerInvite(std::move(*tx), script), {.name = "sipprobe answer"});
  }
}

asio::awaitable<int> Call(std::shared_ptr<Layer> layer, ProbeTransport& transport, TxScript script) {
  auto ex = co_await asio::this_coro::executor;
  Drain(ex, layer->Acks());
  Drain(ex, layer->Responses());
  Drain(ex, layer->Requests());
  auto fail = [](std::string why) {
    std::printf("error %s\n", why.c_str());
    std::fflush(stdout);
    return 1;
  };
  auto recipient = sip::parser::ParseUri(script.to);
  if (!recipient) co_return fail("bad uri " + script.to);
  sip::Address to;
  to.uri = recipient->Clone();
  sip::Address from;
  from.uri = std::move(*sip::parser::ParseUri("sip:sipprobe@localhost"));
  from.params.emplace();
  from.params->Add("tag", sipstack::util::RandString(10));
  auto built = sip::RequestBuilder()
                   .SetMethod(script.method)
                   .SetRecipient(*recipient)
                   .SetTransport(script.network)
                   .SetFrom(from)
                   .SetTo(to)
                   .SetContact(from)
                   .Build();
  if (!built) co_return fail(built.error().Text());
  auto tx = layer->Request(*built);
  if (!tx) co_return fail("transport " + tx.error().Text());
  // Declared outside the block so that the timer lives through the response loop below.
  std::optional<common::async::Timer> canceller;
  if (script.cancel_after) {
    canceller.emplace(ex);
    canceller->Arm(*script.cancel_after, [tx = *tx] { (void)tx->Cancel(); });
  }
  // Stays 1 when no final answer comes, as after a timeout.
  int status = 1;
  auto responses = (*tx)->Responses();
  while (auto response = co_await responses.Receive()) {
    int code = (*response)->StatusCode();
    // Only final answers count, and the loop goes on after one, so a further 2xx is printed and
    // acknowledged again.
    if (code < 200) continue;
    std::printf("final %d\n", code);
    std::fflush(stdout);
    status = code < 300 ? 0 : 1;
    if (code < 300 && (*built)->Method() == "INVITE") {
      // In SIP the ACK to a 2xx is the user agent's job and belongs to no transaction, so it goes
      // straight to the transport. The ACK to a failure such as 486 is left to the client
      // transaction.
      auto ack = sip::NewAckRequest(sip::NextMessageID(), *(*tx)->Origin(), **response, "", {});
      (void)transport.Send(ack);
    }
  }
  // Takes what is already queued without waiting. The 1 that fail returns is dropped here, so the
  // status set by a final answer stands.
  while (auto err = (*tx)->Errors().TryReceive()) {
    fail(sipstack::transaction::IsTimeout(*err) ? "timeout" : "transport");
  }
  co_return status;
}

}  // namespace sipprobe
