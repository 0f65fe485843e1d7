// Settings (the call policy) and cloud settings (the denied organizations), one file.

#include "internal/services/database/localstorage/service_helpers.h"

namespace database::localstorage {

using namespace datatypes;

// Reads and replaces the two halves of one settings record, which share a lock and a file. An
// update is refused if the file could not be read at start. Otherwise it edits a copy of the whole
// record, so the other half is written back unchanged, and Commit replaces memory only after the
// write succeeds.
Settings Service::GetSettings() {
  std::lock_guard lock(settings_.mu);
  return settings_.data.Settings;
}

CloudSettings Service::GetCloudSettings() {
  std::lock_guard lock(settings_.mu);
  return settings_.data.CloudSettings;
}

common::Result<Settings> Service::UpdateSettings(Settings settings) {
  std::lock_guard lock(settings_.mu);
  if (auto refused = Refusal(settings_)) return std::unexpected(*refused);
  SettingsStorage next = settings_.data;
  next.Settings.CallPolicy = settings.CallPolicy;
  if (auto written = Commit(settings_, std::move(next)); !written) return std::unexpected(written.error());
  return settings_.data.Settings;
}

common::Result<CloudSettings> Service::UpdateCloudSettings(CloudSettings settings) {
  std::lock_guard lock(settings_.mu);
  if (auto refused = Refusal(settings_)) return std::unexpected(*refused);
  // Checked before anything is copied, so one bad row refuses the whole list; an empty list passes
  // and clears the stored one.
  for (const auto& row : settings.CloudCallPolicy.DenyCallsToOnpremRooms) {
    if (row.OrganizationID.empty() || row.Name.empty()) {
      return Invalid(
          "cloud_call_policy/deny_calls_to_onprem/ fields 'organization_id' and 'name' can not be empty strings");
    }
  }
  SettingsStorage next = settings_.data;
  next.CloudSettings.CloudCallPolicy.DenyCallsToOnpremRooms = settings.CloudCallPolicy.DenyCallsToOnpremRooms;
  if (auto written = Commit(settings_, std::move(next)); !written) return std::unexpected(written.error());
  return settings_.data.CloudSettings;
}

}  // namespace database::localstorage
