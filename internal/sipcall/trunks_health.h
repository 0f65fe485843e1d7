#pragma once
// The trunk health check: every round, one OPTIONS to every route of every stored trunk, and
// the outcome stored as the route's status ("OK" or "FAILED: <cause>"), which the
// administration API shows and outgoing calls pick routes by. The calls manager builds it and
// runs it until its stop.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "internal/services/database/db_service.h"
#include "internal/sipcall/registrar.h"
#include "pkg/common/async/signal.h"
#include "pkg/common/async/wait_group.h"
#include "pkg/config/config.h"
#include "pkg/sipua/account/profile.h"
#include "pkg/sipua/ua/user_agent.h"

namespace sipcall {

class TrunksHealth : public std::enable_shared_from_this<TrunksHealth> {
 public:
  // The user agent and the local profile the OPTIONS go out with; none while SIP is not running.
  using SipAccess =
      std::function<std::pair<std::shared_ptr<sipua::ua::UserAgent>, std::optional<sipua::account::Profile>>()>;

  TrunksHealth(boost::asio::any_io_executor executor, std::shared_ptr<const config::Config> cfg,
               database::DBService& db, SipAccess sip);

  // Set before Run.
  void SetTimings(RegistrarTimings timings) { timings_ = std::move(timings); }
  // A round every HealthCheck until `stop`; the check of each route is a task counted in
  // `running`. Rounds may overlap when a route takes the whole timeout; the later store wins.
  boost::asio::awaitable<void> Run(common::async::Signal stop, common::async::WaitGroup running);

 private:
  // The status text of one route: "OK" or "FAILED: <cause>".
  boost::asio::awaitable<std::string> SendOptions(std::string address, std::int64_t port, std::string transport);

  const boost::asio::any_io_executor executor_;
  const std::shared_ptr<const config::Config> cfg_;
  database::DBService& db_;
  const SipAccess sip_;
  RegistrarTimings timings_;
};

}  // namespace sipcall
