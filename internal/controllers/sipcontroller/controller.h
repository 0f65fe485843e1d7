#pragma once
// The caller-ID webhook of the public listener: the telephony operator asks, before it routes
// a caller into a conference, which caller ID to show and which number to dial. The answer
// keeps the caller's number and routes to the digits the caller entered; the room check runs
// beside it, bounded, and changes nothing in the answer.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "internal/httpserver/answers.h"
#include "internal/usecase/sip_call_usecase.h"
#include "tools/pkg/logger/logger.h"

namespace sipcontroller {

// What the request dump keeps of a body.
inline constexpr std::size_t kDumpBodyBytes = 4096;

struct ControllerOptions {
  // The dialled number that gets the outbound flag (HTTP.OutboundFlagNumber); empty: none.
  std::string outbound_flag_number;
  // The watchdog's lines: a warning this long after the request came, an error as long again.
  std::chrono::milliseconds warn_after{std::chrono::seconds(5)};
  std::chrono::milliseconds error_after{std::chrono::seconds(5)};
  // The room check is given up (and cancelled) after this long, and not started while this
  // many are running.
  std::chrono::milliseconds check_bound{std::chrono::seconds(3)};
  std::size_t max_checks = 16;
};

class Controller {
 public:
  // `sip_use_case` may be null: no room is checked.
  Controller(std::shared_ptr<const usecase::SIPCallUseCase> sip_use_case, logger::Logger log,
             ControllerOptions options = {})
      : sipUseCase_(std::move(sip_use_case)), log_(std::move(log)), options_(std::move(options)) {}

  // GET /v1/sip/veduzarar.
  boost::asio::awaitable<httpserver::Response> Veduzarar(const httpserver::Context& c) const;

 private:
  boost::asio::awaitable<void> CheckRoom(const std::string& request_id, const std::string& digits) const;

  std::shared_ptr<const usecase::SIPCallUseCase> sipUseCase_;
  logger::Logger log_;
  ControllerOptions options_;
  std::shared_ptr<std::atomic<std::size_t>> checks_ = std::make_shared<std::atomic<std::size_t>>(0);
};

// The request as the log shows it: request line, headers and body, with the values of
// Authorization, Proxy-Authorization and Cookie hidden and the body cut at kDumpBodyBytes.
std::string DumpRequest(const httpserver::Request& request);

}  // namespace sipcontroller
