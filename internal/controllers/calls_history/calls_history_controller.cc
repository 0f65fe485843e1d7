/*
 * Answers the two reads of finished calls from the database service, with the same JSON writers as
 * the live calls but with the history flag set, which adds the end time. Durations run from the
 * recorded start to the recorded end, so no clock is needed.
 */
#include "internal/controllers/calls_history/calls_history_controller.h"

#include "internal/controllers/calls/call_records.h"

namespace calls_history {

using httpserver::Context;
using httpserver::Json;
using httpserver::Response;
using httpserver::http::status;

Response CallsHistoryController::GetFinishedCallsList(const Context& c) const {
  const auto finished = db_.GetFinishedCallsSnapshot();
  std::vector<std::chrono::nanoseconds> durations;
  durations.reserve(finished.size());
  // One duration per record in the snapshot's order, since the list writer pairs them by position.
  for (const auto& listed : finished) durations.push_back(calls::StartToEnd(listed));
  log_.Info("GetFinishedCallsList query successful");
  return calls::CallsListAnswer(c, finished, durations, true);
}

Response CallsHistoryController::GetFinishedCallByID(const Context& c) const {
  const std::string id = c.match.Param("call_id");
  if (id.empty()) {
    log_.Warnf("GetFinishedCallByID error: callID %s, invalid call_id param", id);
    return httpserver::BadRequest(c, "invalid call_id param: ", id);
  }
  // A failed lookup is answered as a bad request carrying the database's error text.
  auto call = db_.GetFinishedCallByID(id);
  if (!call) {
    log_.Warnf("GetFinishedCallByID error: callID %s, database error: %s", id, call.error().Text());
    return httpserver::BadRequest(c, "database error: ", call.error().Text());
  }
  log_.Infof("GetFinishedCallByID query successful, callID %s", id);
  return httpserver::JsonAnswer(c, status::ok, calls::CallJson(*call, calls::StartToEnd(*call), true));
}

}  // namespace calls_history
