/*
 * Reads and changes two settings records, the server's call policy and the cloud call policy, and
 * describes their JSON for the API document. An update reads the body into optionals, lays the
 * given values over the stored record, stores the result and answers with what the database gave
 * back. The schema tables are not consulted when a body is read here, so a new setting has to be
 * added to the table, the JSON writer, the log text and the update handler alike.
 */
#include "internal/controllers/settings/settings_controller.h"

#include <fmt/format.h>

namespace settings {
namespace {

using httpserver::Context;
using httpserver::HtmlEscape;
using httpserver::Json;
using httpserver::Response;
using httpserver::TextAnswer;
using httpserver::http::status;
namespace dt = database::datatypes;
using httpserver::FieldKind;
using httpserver::Schema;
using httpserver::SchemaField;

constexpr std::string_view kPackage = "settings";

// Shared by the record and its update form, so both list the same keys; only their names and
// descriptions differ.
constexpr SchemaField kPolicyFields[] = {
    {"deny_calls_to_cloud_rooms", "DenyCallsToCloudRooms", FieldKind::kBool, {}, nullptr,
     "Запретить входящие вызовы в облачные комнаты"},
    {"deny_calls_to_3rd_party_cloud_rooms", "DenyCallsTo3rdPartyCloudRooms", FieldKind::kBool, {}, nullptr,
     "Запретить вызовы в облачные комнаты других организаций"},
    {"deny_calls_to_3rd_party_onprem_rooms", "DenyCallsTo3rdPartyOnpremRooms", FieldKind::kBool, {}, nullptr,
     "Запретить вызовы в локальные комнаты других организаций"},
};
constexpr Schema kPolicy{kPackage, "CallPolicy", kPolicyFields, "Политика вызовов сервера"};
constexpr Schema kPolicyForm{kPackage, "updateCallPolicyForm", kPolicyFields,
                             "Новая политика вызовов; отсутствующие значения остаются прежними"};

// Each table points at the schema of its nested object, so inner schemas have to be defined before
// the outer ones that take their address.
constexpr SchemaField kSettingsFields[] = {
    {"call_policy", "CallPolicy", FieldKind::kObject, {}, &kPolicy, "Политика вызовов"},
};
constexpr Schema kSettings{kPackage, "Settings", kSettingsFields, "Настройки сервера"};
// Differs from the record's table only in its nested schema, which leads to the form's description
// of the policy.
constexpr SchemaField kSettingsFormFields[] = {
    {"call_policy", "CallPolicy", FieldKind::kObject, {}, &kPolicyForm, "Политика вызовов"},
};
constexpr Schema kSettingsForm{kPackage, "updateSettingsForm", kSettingsFormFields, "Изменение настроек сервера"};

// One row of the denied list, again shared by the record and the form.
constexpr SchemaField kDeniedFields[] = {
    {"organization_id", "OrganizationID", FieldKind::kText, {}, nullptr, "Идентификатор организации; не пустой"},
    {"name", "Name", FieldKind::kText, {}, nullptr, "Название организации; не пустое"},
    {"call_denied_audio_ivr_path", "CallDeniedAudioIvrPath", FieldKind::kText, {}, nullptr,
     "Звуковое сообщение при запрете вызова"},
    {"call_denied_video_ivr_path", "CallDeniedVideoIvrPath", FieldKind::kText, {}, nullptr,
     "Изображение при запрете вызова"},
};
constexpr Schema kDenied{kPackage, "DeniedOrganization", kDeniedFields,
                         "Организация, вызовы которой в локальные комнаты запрещены"};
constexpr Schema kDeniedForm{kPackage, "deniedOrganizationForm", kDeniedFields,
                             "Организация, вызовы которой в локальные комнаты запрещены"};

constexpr SchemaField kCloudPolicyFields[] = {
    {"deny_calls_to_onprem_rooms", "DenyCallsToOnpremRooms", FieldKind::kObjectList, {}, &kDenied,
     "Организации, вызовы которых в локальные комнаты запрещены"},
};
constexpr Schema kCloudPolicy{kPackage, "CloudCallPolicy", kCloudPolicyFields, "Облачная политика вызовов"};
// Has a table of its own because its description states the update rule: the list is replaced
// whole, and a missing one leaves the old list.
constexpr SchemaField kCloudPolicyFormFields[] = {
    {"deny_calls_to_onprem_rooms", "DenyCallsToOnpremRooms", FieldKind::kObjectList, {}, &kDeniedForm,
     "Организации, вызовы которых в локальные комнаты запрещены; список заменяется целиком, отсутствующий "
     "оставляет прежний"},
};
constexpr Schema kCloudPolicyForm{kPackage, "updateCloudCallPolicyForm", kCloudPolicyFormFields,
                                  "Новая облачная политика вызовов"};

constexpr SchemaField kCloudFields[] = {
    {"cloud_call_policy", "CloudCallPolicy", FieldKind::kObject, {}, &kCloudPolicy, "Облачная политика вызовов"},
};
constexpr Schema kCloud{kPackage, "CloudSettings", kCloudFields, "Облачные настройки"};
constexpr SchemaField kCloudFormFields[] = {
    {"cloud_call_policy", "CloudCallPolicy", FieldKind::kObject, {}, &kCloudPolicyForm, "Облачная политика вызовов"},
};
constexpr Schema kCloudForm{kPackage, "updateCloudSettingsForm", kCloudFormFields, "Изменение облачных настроек"};

// A schema reaches the API document's list only through this array, so a new one must be entered
// here too.
constexpr const Schema* kSchemas[] = {&kPolicy,  &kCloudPolicy, &kCloud,      &kDenied,         &kSettings,
                                      &kDeniedForm, &kPolicyForm, &kCloudPolicyForm, &kCloudForm, &kSettingsForm};

// Doubled braces print as single ones, so the text starts {CallPolicy:{DenyCallsToCloudRooms:true
// and ends with two closing braces.
std::string SettingsText(const dt::Settings& s) {
  return fmt::format("{{CallPolicy:{{DenyCallsToCloudRooms:{} DenyCallsTo3rdPartyCloudRooms:{} "
                     "DenyCallsTo3rdPartyOnpremRooms:{}}}}}",
                     s.CallPolicy.DenyCallsToCloudRooms, s.CallPolicy.DenyCallsTo3rdPartyCloudRooms,
                     s.CallPolicy.DenyCallsTo3rdPartyOnpremRooms);
}

std::string CloudText(const dt::CloudSettings& s) {
  std::string rows;
  for (const auto& o : s.CloudCallPolicy.DenyCallsToOnpremRooms) {
    // Puts the space between rows and not before the first, so two rows give [{...} {...}] and
    // none gives [].
    if (!rows.empty()) rows += ' ';
    rows += fmt::format("{{OrganizationID:{} Name:{} CallDeniedAudioIvrPath:{} CallDeniedVideoIvrPath:{}}}",
                        o.OrganizationID, o.Name, o.CallDeniedAudioIvrPath, o.CallDeniedVideoIvrPath);
  }
  return fmt::format("{{CloudCallPolicy:{{DenyCallsToOnpremRooms:[{}]}}}}", rows);
}

}  // namespace

std::span<const Schema* const> Schemas() { return kSchemas; }

Json SettingsJson(const dt::Settings& s) {
  // A braced list becomes a JSON object when each of its elements is a pair that starts with a
  // string. The outer braces around the single pair are therefore needed; without them it would
  // become an array.
  return Json{{"call_policy",
               {{"deny_calls_to_cloud_rooms", s.CallPolicy.DenyCallsToCloudRooms},
                {"deny_calls_to_3rd_party_cloud_rooms", s.CallPolicy.DenyCallsTo3rdPartyCloudRooms},
                {"deny_calls_to_3rd_party_onprem_rooms", s.CallPolicy.DenyCallsTo3rdPartyOnpremRooms}}}};
}

Json CloudSettingsJson(const dt::CloudSettings& s) {
  // Starting from an explicit array makes an empty list come out as [] rather than null.
  Json rows = Json::array();
  for (const auto& o : s.CloudCallPolicy.DenyCallsToOnpremRooms) {
    rows.push_back(Json{{"organization_id", o.OrganizationID},
                        {"name", o.Name},
                        {"call_denied_audio_ivr_path", o.CallDeniedAudioIvrPath},
                        {"call_denied_video_ivr_path", o.CallDeniedVideoIvrPath}});
  }
  return Json{{"cloud_call_policy", {{"deny_calls_to_onprem_rooms", std::move(rows)}}}};
}

Response SettingsController::GetSettings(const Context& c) const {
  const auto s = db_.GetSettings();
  log_.Info("GetSettings query successful");
  return httpserver::JsonAnswer(c, status::ok, SettingsJson(s));
}

// A partial update: keys left out keep their stored values. With true, false, false stored, a body
// that sets only deny_calls_to_3rd_party_cloud_rooms to true stores true, true, false.
Response SettingsController::UpdateSettings(const Context& c) const {
  auto body = httpserver::BindJson(c.request);
  std::optional<std::string> error = body ? std::nullopt : std::optional(body.error().Text());
  // Optionals keep "not given" apart from an explicit false, which must overwrite a stored true.
  std::optional<bool> cloud, third_cloud, third_onprem;
  if (body) {
    httpserver::FormReader r(*body);
    if (auto policy = r.Object("call_policy")) {
      httpserver::FormReader p(*policy);
      cloud = p.Bool("deny_calls_to_cloud_rooms");
      third_cloud = p.Bool("deny_calls_to_3rd_party_cloud_rooms");
      third_onprem = p.Bool("deny_calls_to_3rd_party_onprem_rooms");
      // Each reader keeps its own error, so the inner one is asked here, while it still exists,
      // and the outer one after it. The first error found is the one reported.
      error = p.Error();
    }
    if (!error) error = r.Error();
  }
  if (error) {
    log_.Warnf("UpdateSettings error: wrong json format: %s", *error);
    return TextAnswer(c, status::bad_request, "wrong json format: " + HtmlEscape(*error));
  }
  // The old record is kept beside the new one for the fallback values and for the log line after
  // the update.
  const dt::Settings old = db_.GetSettings();
  dt::Settings next = old;
  next.CallPolicy.DenyCallsToCloudRooms = cloud.value_or(old.CallPolicy.DenyCallsToCloudRooms);
  next.CallPolicy.DenyCallsTo3rdPartyCloudRooms = third_cloud.value_or(old.CallPolicy.DenyCallsTo3rdPartyCloudRooms);
  next.CallPolicy.DenyCallsTo3rdPartyOnpremRooms =
      third_onprem.value_or(old.CallPolicy.DenyCallsTo3rdPartyOnpremRooms);
  auto stored = db_.UpdateSettings(next);
  if (!stored) {
    log_.Warnf("UpdateSettings error: database error: %s", stored.error().Text());
    return TextAnswer(c, status::bad_request, "database error: " + HtmlEscape(stored.error().Text()));
  }
  log_.Infof("UpdateSettings query successful; old value: %s; updated value: %s", SettingsText(old),
             SettingsText(*stored));
  // Answers with the record the database returned, not with the one that was sent to it.
  return httpserver::JsonAnswer(c, status::ok, SettingsJson(*stored));
}

Response SettingsController::GetCloudSettings(const Context& c) const {
  const auto s = db_.GetCloudSettings();
  log_.Info("GetCloudSettings query successful");
  return httpserver::JsonAnswer(c, status::ok, CloudSettingsJson(s));
}

// Follows the same steps as UpdateSettings, but the unit of change is the whole list: rows are
// never merged with the stored ones.
Response SettingsController::UpdateCloudSettings(const Context& c) const {
  auto body = httpserver::BindJson(c.request);
  std::optional<std::string> error = body ? std::nullopt : std::optional(body.error().Text());
  // Stays empty when the list is absent, which keeps the stored rows; an empty list in the body
  // gives an engaged, empty vector, which clears them.
  std::optional<std::vector<dt::DeniedOrganization>> rows;
  if (body) {
    httpserver::FormReader r(*body);
    if (auto policy = r.Object("cloud_call_policy")) {
      httpserver::FormReader p(*policy);
      if (auto list = p.Array("deny_calls_to_onprem_rooms")) {
        rows.emplace();
        for (const auto& item : *list) {
          if (!item.is_object()) {
            // A list holding the number 5 gives "expected object, got number". The check comes
            // first because the row reader below expects an object.
            error = fmt::format("field deny_calls_to_onprem_rooms: expected object, got {}", item.type_name());
            break;
          }
          httpserver::FormReader row(item);
          // A text missing from a row becomes empty, as there is no old row to take it from.
          rows->push_back(dt::DeniedOrganization{row.Text("organization_id").value_or(""), row.Text("name").value_or(""),
                                                 row.Text("call_denied_audio_ivr_path").value_or(""),
                                                 row.Text("call_denied_video_ivr_path").value_or("")});
          // The faulty row is already in the vector by now, but an error returns before the vector
          // is used.
          if (row.Error()) {
            error = row.Error();
            break;
          }
        }
      }
      // An error from a row is more exact than one from the readers around it, so it is not
      // overwritten.
      if (!error) error = p.Error();
    }
    if (!error) error = r.Error();
  }
  if (error) {
    log_.Warnf("UpdateCloudSettings error: wrong json format: %s", *error);
    return TextAnswer(c, status::bad_request, "wrong json format: " + HtmlEscape(*error));
  }
  const dt::CloudSettings old = db_.GetCloudSettings();
  dt::CloudSettings next = old;
  // Only a list given in the body replaces the stored one; otherwise the old record is stored
  // again unchanged.
  if (rows) next.CloudCallPolicy.DenyCallsToOnpremRooms = std::move(*rows);
  auto stored = db_.UpdateCloudSettings(next);
  if (!stored) {
    log_.Warnf("UpdateCloudSettings error: database error: %s", stored.error().Text());
    return TextAnswer(c, status::bad_request, "database error: " + HtmlEscape(stored.error().Text()));
  }
  log_.Infof("UpdateCloudSettings query successful; old value: %s; updated value: %s", CloudText(old),
             CloudText(*stored));
  return httpserver::JsonAnswer(c, status::ok, CloudSettingsJson(*stored));
}

}  // namespace settings
