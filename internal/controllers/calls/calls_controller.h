#pragma once
// The live calls resource of the administration API: the live calls listed and read from
// their records, a new outgoing call placed from a platform room to a SIP terminal, and a
// live call hung up through the calls manager.

#include <chrono>
#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "internal/httpserver/answers.h"
#include "internal/services/database/db_service.h"
#include "internal/sipcall/calls_manager.h"
#include "tools/pkg/logger/logger.h"

namespace calls {

// The reason written into the record of a call hung up here.
inline constexpr std::string_view kStoppedByAdmin = "stopped by SIP Admin API user";
// How long a hang-up waits for the call's close before answering; the close goes on after.
inline constexpr std::chrono::seconds kCloseWait{3};

// A call to place: the checked form of POST /api/v1/calls.
struct OutgoingCall {
  std::string KamuSlug;
  std::string KamuRoom;
  std::string Remote;
  std::int64_t Bandwidth = 0;
  std::string TrunkID;
  std::string TrunkName;
};
// Places the call and gives its new record, or an error whose text the client is shown.
using PlaceCall =
    std::function<boost::asio::awaitable<common::Result<database::datatypes::Call>>(OutgoingCall call)>;

struct CallsControllerOptions {
  std::shared_ptr<sipcall::CallsManager> manager;  // null: no live call can be found
  PlaceCall place_call;                            // empty: no call can be placed
  std::function<std::chrono::system_clock::time_point()> clock = std::chrono::system_clock::now;
  std::chrono::milliseconds close_wait = kCloseWait;
};

class CallsController {
 public:
  CallsController(database::DBService& db, logger::Logger log, CallsControllerOptions options)
      : db_(db), log_(std::move(log)), options_(std::move(options)) {}

  boost::asio::awaitable<httpserver::Response> CreateCall(const httpserver::Context& c) const;
  httpserver::Response GetActiveCallsList(const httpserver::Context& c) const;
  httpserver::Response GetCallByID(const httpserver::Context& c) const;
  boost::asio::awaitable<httpserver::Response> DeleteCallByID(const httpserver::Context& c) const;

 private:
  database::DBService& db_;
  logger::Logger log_;  // "SipAdminApi"
  CallsControllerOptions options_;
};

}  // namespace calls
