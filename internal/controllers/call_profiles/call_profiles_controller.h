#pragma once
// The call profiles resource of the administration API: the media settings of calls (second
// video channel, bandwidth, codec lists), created, listed, read, changed and deleted, and the
// trunks bound to a profile.

#include <span>

#include "internal/httpserver/answers.h"
#include "internal/httpserver/schema.h"
#include "internal/services/database/db_service.h"
#include "tools/pkg/logger/logger.h"

namespace call_profiles {

class CallProfilesController {
 public:
  CallProfilesController(database::DBService& db, logger::Logger log) : db_(db), log_(std::move(log)) {}

  httpserver::Response CreateCallProfile(const httpserver::Context& c) const;
  httpserver::Response GetCallProfiles(const httpserver::Context& c) const;
  httpserver::Response GetCallProfileByID(const httpserver::Context& c) const;
  httpserver::Response GetCallProfileUsageByID(const httpserver::Context& c) const;
  httpserver::Response UpdateCallProfileByID(const httpserver::Context& c) const;
  httpserver::Response DeleteCallProfileByID(const httpserver::Context& c) const;

 private:
  database::DBService& db_;
  logger::Logger log_;  // "SipAdminApi"
};

httpserver::Json CallProfileJson(const database::datatypes::CallProfile& profile);
// The record with its field names, for the log ("%+v").
std::string CallProfileText(const database::datatypes::CallProfile& profile);

// The forms and records of this resource, for the API document.
std::span<const httpserver::Schema* const> Schemas();

}  // namespace call_profiles
