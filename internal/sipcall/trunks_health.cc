// The trunk health check: every round, one OPTIONS to every route of every trunk, and the
// outcome stored as the route's status ("OK" or "FAILED: <cause>"), which the administration
// API shows and outgoing calls pick routes by.

#include <fmt/format.h>

#include "internal/sipcall/calls_manager.h"
#include "pkg/common/async/spawn.h"
#include "pkg/common/async/timer.h"
#include "pkg/sipstack/sip/parser/header_parser.h"

namespace sipcall {

namespace sip = sipstack::sip;

namespace {

// The user part of the health check's From.
constexpr std::string_view kOptionsUser = "1000";

}  // namespace

asio::awaitable<void> CallsManager::trunksHealthCheck() {
  const common::async::Duration every = registrar_timings_.HealthCheck;
  const common::async::Signal stop = stop_;
  for (;;) {
    const bool slept = co_await common::async::SleepFor(every, stop);
    if (!slept) co_return;
    // Rounds may overlap when a route takes the whole timeout; the later store wins.
    const auto trunks = db_.GetListOfTrunks();
    for (const auto& trunk : trunks) {
      for (const auto& route : trunk.Routes) {
        background_.Add();
        common::async::Spawn(
            executor_,
            [self = shared_from_this(), trunk_id = trunk.ID, route]() -> asio::awaitable<void> {
              const std::string status = co_await self->sendOptions(route.Address, route.Port, route.Transport);
              (void)self->db_.UpdateTrunkAddrStatusByID(trunk_id, route.ID, status);
            },
            {.name = "trunk route health", .on_exit = [wg = background_] { wg.Done(); }});
      }
    }
  }
}

asio::awaitable<std::string> CallsManager::sendOptions(std::string address, std::int64_t port, std::string transport) {
  const std::string target_text = fmt::format("sip:{}:{}", address, port);
  auto target = sip::parser::ParseUri(target_text);
  if (!target) co_return "FAILED: can't parse target URI";
  // With a SIP station every request goes to it; its To still names the route.
  sip::Uri request_uri = target->Clone();
  if (!config_->SipStationAddress.empty()) {
    auto station = sip::parser::ParseUri("sip:" + config_->SipStationAddress);
    if (!station) co_return "FAILED: can't parse target URI";
    request_uri = std::move(*station);
  }
  auto ua = SipUA();
  std::optional<sipua::account::Profile> profile;
  {
    std::lock_guard lock(sip_mu_);
    profile = SipProfile;
  }
  if (!ua || !profile) co_return "FAILED: SIP is not running";
  profile->URI = profile->URI.Clone();
  profile->URI.SetUser(std::string(kOptionsUser));
  profile->ContactURI = profile->URI.Clone();
  // Ends the request when the route has not answered in time.
  common::async::Signal ctx;
  common::async::Timer deadline(executor_);
  deadline.Arm(registrar_timings_.OptionsTimeout, [ctx] { ctx.Close(); });
  const std::string via = transport.empty() ? "udp" : transport;
  auto sent = co_await ua->Options(ctx, *profile, *target, request_uri, via);
  deadline.Cancel();
  if (!sent) co_return fmt::format("FAILED: {}", sent.error().Text());
  co_return "OK";
}

}  // namespace sipcall
