#pragma once
// Client registration: keeps one account profile registered with a registrar. It sends
// REGISTER (answering a 401 or 407 once with the profile's credentials), refreshes the
// registration before it runs out, and reports each outcome to the handler.
//
// A refresh is the kept REGISTER again: the same Call-ID and From tag, the next CSeq number
// (above the one the registrar last answered, so a challenged REGISTER's retry is never
// repeated) and a new Via branch, as a new transaction must have. Unregistering (expiry 0)
// is a new REGISTER with a new Call-ID, and ends the refreshing. The refresh waits
// max(expiration - 10 s, expiration / 2, 1 s): short expirations never make a tight loop.
//
//   auto reg = co_await Register::SendRegister(ua, profile, registrar, 3600, {}, "udp", on_state);
//   ...
//   reg->Stop();

#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "pkg/common/async/clock.h"
#include "pkg/common/async/signal.h"
#include "pkg/common/async/timer.h"
#include "pkg/common/error.h"
#include "pkg/sipstack/sip/request.h"
#include "pkg/sipstack/sip/response.h"
#include "pkg/sipua/account/profile.h"
#include "pkg/sipua/ua/user_agent.h"

namespace sipua::ua {

// The outcome of one REGISTER.
struct RegisterState {
  account::Profile Account;
  sip::StatusCode StatusCode = 0;
  std::string Reason;
  std::uint32_t Expiration = 0;  // seconds
  sip::ResponsePtr Response;     // absent for a failure without answer
  std::any UserData;
};
using RegisterHandler = std::function<void(const RegisterState&)>;

struct RegisterOptions {
  // The length of one second of the expiration (tests scale it down).
  common::async::Duration second = std::chrono::seconds(1);
};

class Register : public std::enable_shared_from_this<Register> {
 public:
  // Makes a registration and sends its first REGISTER with `expiry`; the error of building
  // it ("SendRegister failed, err => %v" is logged).
  static asio::awaitable<common::Result<std::shared_ptr<Register>>> SendRegister(
      std::shared_ptr<UserAgent> ua, account::Profile profile, sip::Uri recipient, std::uint32_t expiry,
      std::any user_data, std::string transport, RegisterHandler handler, RegisterOptions options = {});

  // One REGISTER with `expiry`; its outcome goes to the handler. Fails only when the request
  // cannot be built.
  asio::awaitable<common::Result<void>> SendRegister(std::uint32_t expiry);
  // Ends the refreshing; a REGISTER waiting for its answer ends with "network timeout".
  void Stop();

  // max(expiration - 10 s, expiration / 2, 1 s), in units of `second`.
  static common::async::Duration RefreshDelay(std::uint32_t expiration,
                                              common::async::Duration second = std::chrono::seconds(1));

  Register(std::shared_ptr<UserAgent> ua, account::Profile profile, sip::Uri recipient, std::any user_data,
           std::string transport, RegisterHandler handler, RegisterOptions options, const asio::any_io_executor& executor);

 private:
  common::Result<sip::RequestPtr> NextRequest(std::uint32_t expiry);
  void Report(const RegisterState& state) const;
  void ScheduleRefresh(std::uint32_t expiration, std::uint32_t expiry);

  const std::shared_ptr<UserAgent> ua_;
  const account::Profile profile_;
  const sip::Uri recipient_;
  const std::any data_;
  const std::string network_protocol_;
  const RegisterHandler handler_;
  const RegisterOptions options_;
  const asio::any_io_executor executor_;
  const std::shared_ptr<sip::Authorizer> authorizer_;  // null without credentials
  const Context ctx_;                                   // closed by Stop

  std::mutex mu_;
  common::async::Timer timer_;
  sip::RequestPtr request_;       // the REGISTER kept for refreshes; under mu_
  std::uint32_t next_cseq_ = 1;   // under mu_
};

}  // namespace sipua::ua
