#pragma once
// The trunks resource of the administration API: named sets of routes (address, port,
// transport) bound to a call profile, created, listed, read, changed and deleted. A route's
// status is written by the trunk health check and only shown here.

#include <span>

#include "internal/httpserver/answers.h"
#include "internal/httpserver/schema.h"
#include "internal/services/database/db_service.h"
#include "tools/pkg/logger/logger.h"

namespace trunks {

class TrunksController {
 public:
  TrunksController(database::DBService& db, logger::Logger log) : db_(db), log_(std::move(log)) {}

  httpserver::Response CreateTrunk(const httpserver::Context& c) const;
  httpserver::Response GetTrunksList(const httpserver::Context& c) const;
  httpserver::Response GetTrunkByID(const httpserver::Context& c) const;
  httpserver::Response UpdateTrunkByID(const httpserver::Context& c) const;
  httpserver::Response DeleteTrunkByID(const httpserver::Context& c) const;

 private:
  database::DBService& db_;
  logger::Logger log_;  // "SipAdminApi"
};

// The REST record; `with_status` false leaves every route's status empty.
httpserver::Json TrunkJson(const database::datatypes::Trunk& trunk, bool with_status = true);
std::string TrunkText(const database::datatypes::Trunk& trunk, bool with_status = true);

std::span<const httpserver::Schema* const> Schemas();

}  // namespace trunks
