#pragma once
// The call history resource of the administration API: the finished calls, newest first, and
// one finished call, read from their records.

#include "internal/httpserver/answers.h"
#include "internal/services/database/db_service.h"
#include "tools/pkg/logger/logger.h"

namespace calls_history {

class CallsHistoryController {
 public:
  CallsHistoryController(database::DBService& db, logger::Logger log) : db_(db), log_(std::move(log)) {}

  httpserver::Response GetFinishedCallsList(const httpserver::Context& c) const;
  httpserver::Response GetFinishedCallByID(const httpserver::Context& c) const;

 private:
  database::DBService& db_;
  logger::Logger log_;  // "SipAdminApi"
};

}  // namespace calls_history
