#pragma once
// The settings resource: the server's call policy and the cloud call policy.

#include <span>

#include "internal/httpserver/answers.h"
#include "internal/httpserver/schema.h"
#include "internal/services/database/db_service.h"
#include "tools/pkg/logger/logger.h"

namespace settings {

class SettingsController {
 public:
  SettingsController(database::DBService& db, logger::Logger log) : db_(db), log_(std::move(log)) {}

  httpserver::Response GetSettings(const httpserver::Context& c) const;
  httpserver::Response UpdateSettings(const httpserver::Context& c) const;
  httpserver::Response GetCloudSettings(const httpserver::Context& c) const;
  httpserver::Response UpdateCloudSettings(const httpserver::Context& c) const;

 private:
  database::DBService& db_;
  logger::Logger log_;
};

httpserver::Json SettingsJson(const database::datatypes::Settings& s);
httpserver::Json CloudSettingsJson(const database::datatypes::CloudSettings& s);

// The forms and records of this resource, for the API document.
std::span<const httpserver::Schema* const> Schemas();

}  // namespace settings
