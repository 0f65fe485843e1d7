/*
 * Probes the routes of the stored trunks with SIP OPTIONS and writes each outcome back to the
 * database. Run sleeps, lists the trunks and spawns a task for each route, which awaits
 * SendOptions and stores the text it returns. Because the tasks run apart from the loop, a slow
 * route delays neither the other routes nor the next round.
 */
#include "internal/sipcall/trunks_health.h"

#include <fmt/format.h>

#include "pkg/common/async/spawn.h"
#include "pkg/common/async/timer.h"
#include "pkg/sipstack/sip/parser/header_parser.h"

namespace sipcall {

namespace sip = sipstack::sip;

namespace {

// The user part of the health check's From.
constexpr std::string_view kOptionsUser = "1000";

}  // namespace

namespace asio = boost::asio;

TrunksHealth::TrunksHealth(asio::any_io_executor executor, std::shared_ptr<const config::Config> cfg,
                           database::DBService& db, SipAccess sip)
    : executor_(std::move(executor)), cfg_(std::move(cfg)), db_(db), sip_(std::move(sip)) {}

asio::awaitable<void> TrunksHealth::Run(common::async::Signal stop, common::async::WaitGroup running) {
  const common::async::Duration every = timings_.HealthCheck;
  for (;;) {
    // The sleep comes first, so the first round starts one interval after Run does. A sleep cut
    // short by stop ends the loop.
    const bool slept = co_await common::async::SleepFor(every, stop);
    if (!slept) co_return;
    const auto trunks = db_.GetListOfTrunks();
    for (const auto& trunk : trunks) {
      for (const auto& route : trunk.Routes) {
        // Counted before the spawn, so a waiter cannot see zero while a task is about to start;
        // on_exit gives the count back.
        running.Add();
        // The task holds the object itself and copies of the ID and route, as trunks is gone once
        // the round ends.
        common::async::Spawn(
            executor_,
            [self = shared_from_this(), trunk_id = trunk.ID, route]() -> asio::awaitable<void> {
              const std::string status = co_await self->SendOptions(route.Address, route.Port, route.Transport);
              (void)self->db_.UpdateTrunkAddrStatusByID(trunk_id, route.ID, status);
            },
            {.name = "trunk route health", .on_exit = [running] { running.Done(); }});
      }
    }
  }
}

asio::awaitable<std::string> TrunksHealth::SendOptions(std::string address, std::int64_t port, std::string transport) {
  const std::string target_text = fmt::format("sip:{}:{}", address, port);
  auto target = sip::parser::ParseUri(target_text);
  if (!target) co_return "FAILED: can't parse target URI";
  // With a SIP station every request goes to it; its To still names the route.
  sip::Uri request_uri = target->Clone();
  if (!cfg_->SipStationAddress.empty()) {
    auto station = sip::parser::ParseUri("sip:" + cfg_->SipStationAddress);
    if (!station) co_return "FAILED: can't parse target URI";
    request_uri = std::move(*station);
  }
  auto [ua, profile] = sip_();
  if (!ua || !profile) co_return "FAILED: SIP is not running";
  profile->URI = profile->URI.Clone();
  profile->URI.SetUser(std::string(kOptionsUser));
  // Cloned after SetUser, so the contact carries the user 1000 as well.
  profile->ContactURI = profile->URI.Clone();
  // Ends the request when the route has not answered in time.
  common::async::Signal ctx;
  common::async::Timer deadline(executor_);
  deadline.Arm(timings_.OptionsTimeout, [ctx] { ctx.Close(); });
  const std::string via = transport.empty() ? "udp" : transport;
  auto sent = co_await ua->Options(ctx, *profile, *target, request_uri, via);
  deadline.Cancel();
  // A request ended by the deadline is reported here too, as a failure with its error text.
  if (!sent) co_return fmt::format("FAILED: {}", sent.error().Text());
  co_return "OK";
}

}  // namespace sipcall
