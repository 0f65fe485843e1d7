/*
 * Answers the REST requests on call profiles. The tables at the top describe the records and
 * forms; the form tables also drive the binding and validation of request bodies. A handler takes
 * the id from the route or a JSON body from the request, calls the database service, and turns its
 * result into an answer. Failures that a handler tests for are logged as warnings and answered
 * with BadRequest, and the handler stops there, so a rejected request never reaches the write.
 * Successful answers that carry a profile go through CallProfileJson, which keeps its shape the
 * same everywhere.
 */
#include "internal/controllers/call_profiles/call_profiles_controller.h"

#include <fmt/format.h>

namespace call_profiles {
namespace {

using database::datatypes::CallProfile;
using httpserver::BadRequest;
using httpserver::Context;
using httpserver::FieldKind;
using httpserver::Json;
using httpserver::ListText;
using httpserver::Response;
using httpserver::Schema;
using httpserver::SchemaField;
using httpserver::http::status;

constexpr std::string_view kPackage = "call_profiles";

// The keys and their order follow CallProfileJson, so a field added to the record has to be added
// in both places. The fourth column holds validation rules and stays empty here, because this
// record is only sent, never bound from a request.
constexpr SchemaField kCallProfileFields[] = {
    {"id", "ID", FieldKind::kText, {}, nullptr, "Идентификатор профиля (UUID); у профиля по умолчанию — нулевой"},
    {"name", "Name", FieldKind::kText, {}, nullptr, "Уникальное имя профиля"},
    {"dual_video", "DualVideo", FieldKind::kBool, {}, nullptr, "Предлагать второй видеоканал для презентации"},
    {"bandwidth", "Bandwidth", FieldKind::kInteger, {}, nullptr, "Полоса пропускания, кбит/с (от 64 до 4096)"},
    {"audio", "Audio", FieldKind::kTextList, {}, nullptr,
     "Аудиокодеки в порядке предпочтения: g711a, g711u, g722, opus"},
    {"video", "Video", FieldKind::kTextList, {}, nullptr, "Кодеки основного видео: h263, h263p, h264"},
    {"content", "Content", FieldKind::kTextList, {}, nullptr, "Кодеки презентации: h263, h263p, h264"},
};
constexpr Schema kCallProfile{kPackage, "CallProfile", kCallProfileFields, "Профиль вызова"};

// The list entry points at kCallProfile for its element type, which is why that schema has to be
// declared above.
constexpr SchemaField kCallProfilesListFields[] = {
    {"call_profiles", "CallProfiles", FieldKind::kObjectList, {}, &kCallProfile, "Профили вызовов"},
    {"displayed_records", "DisplayedRecords", FieldKind::kInteger, {}, nullptr, "Число показанных записей"},
    {"total_records", "TotalRecords", FieldKind::kInteger, {}, nullptr, "Общее число записей"},
};
constexpr Schema kCallProfilesList{kPackage, "CallProfilesList", kCallProfilesListFields, "Список профилей вызовов"};

// Matches the two-member objects that GetCallProfileUsageByID builds for each trunk.
constexpr SchemaField kUsageFields[] = {
    {"id", "ID", FieldKind::kText, {}, nullptr, "Идентификатор транка"},
    {"name", "Name", FieldKind::kText, {}, nullptr, "Имя транка"},
};
constexpr Schema kUsage{kPackage, "CallProfileTrunksUsage", kUsageFields, "Транк, использующий профиль"};

constexpr SchemaField kUsageListFields[] = {
    {"trunks", "Trunks", FieldKind::kObjectList, {}, &kUsage, "Транки, использующие профиль"},
    {"displayed_records", "DisplayedRecords", FieldKind::kInteger, {}, nullptr, "Число показанных записей"},
    {"total_records", "TotalRecords", FieldKind::kInteger, {}, nullptr, "Общее число записей"},
};
constexpr Schema kUsageList{kPackage, "CallProfileTrunksUsageList", kUsageListFields,
                            "Список транков, использующих профиль"};

// The "required" rules carry weight in the code: CreateCallProfile dereferences name, dual_video,
// bandwidth and audio without testing them. Removing the rule from one of these needs a default
// there. The fields without rules, video and content, fall back to empty lists.
constexpr SchemaField kCreateFields[] = {
    {"name", "Name", FieldKind::kText, "required,alphanum,min=1,max=64", nullptr,
     "Уникальное имя профиля: латинские буквы и цифры"},
    {"dual_video", "DualVideo", FieldKind::kBool, "required", nullptr, "Предлагать второй видеоканал для презентации"},
    {"bandwidth", "Bandwidth", FieldKind::kInteger, "required", nullptr, "Полоса пропускания, кбит/с (от 64 до 4096)"},
    {"audio", "Audio", FieldKind::kTextList, "required", nullptr,
     "Аудиокодеки в порядке предпочтения: g711a, g711u, g722, opus; список не может быть пустым"},
    {"video", "Video", FieldKind::kTextList, {}, nullptr, "Кодеки основного видео: h263, h263p, h264"},
    {"content", "Content", FieldKind::kTextList, {}, nullptr, "Кодеки презентации: h263, h263p, h264"},
};
constexpr Schema kCreateForm{kPackage, "createCallProfileForm", kCreateFields, "Новый профиль вызова"};

// Nothing is required, since an update may name only some fields. What an absent field means
// differs from field to field, as the descriptions say, and UpdateCallProfileByID has to fill its
// record accordingly.
constexpr SchemaField kUpdateFields[] = {
    {"name", "Name", FieldKind::kText, "omitempty,alphanum,min=1,max=64", nullptr,
     "Новое имя профиля; пустое или отсутствующее оставляет прежнее; профиль по умолчанию переименовать нельзя"},
    {"dual_video", "DualVideo", FieldKind::kBool, {}, nullptr,
     "Предлагать второй видеоканал; отсутствующее значение оставляет прежнее"},
    {"bandwidth", "Bandwidth", FieldKind::kInteger, {}, nullptr,
     "Полоса пропускания, кбит/с (от 64 до 4096); 0 или отсутствие оставляет прежнюю"},
    {"audio", "Audio", FieldKind::kTextList, {}, nullptr, "Аудиокодеки; пустой или отсутствующий список оставляет прежний"},
    {"video", "Video", FieldKind::kTextList, {}, nullptr,
     "Кодеки основного видео; список всегда заменяется, отсутствующий очищает его"},
    {"content", "Content", FieldKind::kTextList, {}, nullptr,
     "Кодеки презентации; список всегда заменяется, отсутствующий очищает его"},
};
constexpr Schema kUpdateForm{kPackage, "updateCallProfileForm", kUpdateFields, "Изменение профиля вызова"};

// Schemas() exposes just what is listed here, so a new schema has to be entered to be seen by its
// callers.
constexpr const Schema* kSchemas[] = {&kCallProfile, &kUsage, &kUsageList, &kCallProfilesList, &kCreateForm,
                                      &kUpdateForm};

// The body of either form after reading. The optionals keep an absent field apart from a given
// false, 0 or empty list; each handler then decides what absence means.
struct ProfileForm {
  std::optional<std::string> name;
  std::optional<bool> dual_video;
  std::optional<std::int64_t> bandwidth;
  std::optional<std::vector<std::string>> audio, video, content;
};

// A missing key and an explicit null both give nullopt, while [] gives an empty list that counts
// as present. The value must already be an array of strings, because get throws on other types.
std::optional<std::vector<std::string>> TextList(const Json& body, std::string_view key) {
  const auto it = body.find(key);
  if (it == body.end() || it->is_null()) return std::nullopt;
  return it->get<std::vector<std::string>>();
}

// Serves both forms, as they share the same keys. It applies no rules and no defaults, so values
// read before ValidateForm are good only for the log.
ProfileForm ReadForm(const Json& body) {
  httpserver::FormReader r(body);
  ProfileForm f;
  f.name = r.Text("name");
  f.dual_video = r.Bool("dual_video");
  // Null is skipped like a missing key, since converting null to an integer would throw.
  if (auto it = body.find("bandwidth"); it != body.end() && !it->is_null()) f.bandwidth = it->get<std::int64_t>();
  f.audio = TextList(body, "audio");
  f.video = TextList(body, "video");
  f.content = TextList(body, "content");
  return f;
}

// Renders a form for the log. Only dual_video shows its absence; other absent fields look like
// empty ones, so an empty form gives {Name: DualVideo:<nil> Bandwidth:0 Audio:[] Video:[]
// Content:[]}.
std::string FormText(const ProfileForm& f) {
  const auto list = [](const std::optional<std::vector<std::string>>& l) { return l ? ListText(*l) : "[]"; };
  return fmt::format("{{Name:{} DualVideo:{} Bandwidth:{} Audio:{} Video:{} Content:{}}}", f.name.value_or(""),
                     f.dual_video ? (*f.dual_video ? "true" : "false") : "<nil>", f.bandwidth.value_or(0),
                     list(f.audio), list(f.video), list(f.content));
}

}  // namespace

// The span views a constant array with static storage, so callers may keep it.
std::span<const Schema* const> Schemas() { return kSchemas; }

Json CallProfileJson(const CallProfile& p) {
  return Json{{"id", p.ID},         {"name", p.Name},   {"dual_video", p.DualVideo}, {"bandwidth", p.Bandwidth},
              {"audio", p.Audio},   {"video", p.Video}, {"content", p.Content}};
}

std::string CallProfileText(const CallProfile& p) {
  return fmt::format("{{ID:{} Name:{} DualVideo:{} Bandwidth:{} Audio:{} Video:{} Content:{}}}", p.ID, p.Name,
                     p.DualVideo, p.Bandwidth, ListText(p.Audio), ListText(p.Video), ListText(p.Content));
}

// Binds, reads and validates the form, then stores the profile. The answer is built from the
// record the database returns rather than from the form, so it shows what was stored, including
// the id, which this handler does not set.
Response CallProfilesController::CreateCallProfile(const Context& c) const {
  auto body = httpserver::BindForm(c.request, kCreateForm);
  if (!body) {
    // There is no parsed body at this point, so the log gets the text of an empty form.
    log_.Warnf("CreateCallProfile error: %s, wrong json format: %s", FormText({}), body.error().Text());
    return BadRequest(c, "wrong json format: ", body.error().Text());
  }
  // Read ahead of validation so that the failure log below can show the submitted values.
  const ProfileForm form = ReadForm(*body);
  if (auto v = httpserver::ValidateForm(kCreateForm, *body); !v.Ok()) {
    log_.Warnf("CreateCallProfile error: %s, validation failure: %s", FormText(form), v.Text());
    return BadRequest(c, "validation failure: ", v.Text());
  }
  CallProfile profile;
  // These four dereferences rely on the "required" rules that ValidateForm has just checked.
  profile.Name = *form.name;
  profile.DualVideo = *form.dual_video;
  profile.Bandwidth = *form.bandwidth;
  profile.Audio = *form.audio;
  profile.Video = form.video.value_or(std::vector<std::string>{});
  profile.Content = form.content.value_or(std::vector<std::string>{});
  // The profile is moved from here on; the error log uses the form and the success path uses the
  // stored record.
  auto stored = db_.CreateCallProfile(std::move(profile));
  if (!stored) {
    log_.Warnf("CreateCallProfile error: %s, database error: %s", FormText(form), stored.error().Text());
    return BadRequest(c, "database error: ", stored.error().Text());
  }
  log_.Infof("CreateCallProfile query successful: %s", CallProfileText(*stored));
  return httpserver::JsonAnswer(c, status::ok, CallProfileJson(*stored));
}

// Has no failure branch: with no profiles the answer is an empty list.
Response CallProfilesController::GetCallProfiles(const Context& c) const {
  // Started as an array on purpose: a default Json is null and would stay null when there is
  // nothing to add.
  Json list = Json::array();
  for (const auto& p : db_.GetCallProfiles()) list.push_back(CallProfileJson(p));
  log_.Info("GetCallProfiles query successful");
  return httpserver::JsonAnswer(c, status::ok, httpserver::ListEnvelope("call_profiles", std::move(list)));
}

Response CallProfilesController::GetCallProfileByID(const Context& c) const {
  const std::string id = c.match.Param("call_profile_id");
  // An empty id is turned away before the database is asked.
  if (id.empty()) {
    log_.Warnf("GetCallProfileByID error: callProfileID %s, invalid call_profile_id param", id);
    return BadRequest(c, "invalid call_profile_id param: ", id);
  }
  auto profile = db_.GetCallProfileByID(id);
  if (!profile) {
    log_.Warnf("GetCallProfileByID error: callProfileID %s, database error: %s", id, profile.error().Text());
    return BadRequest(c, "database error: ", profile.error().Text());
  }
  log_.Infof("GetCallProfileByID query successful, callProfileID %s", id);
  return httpserver::JsonAnswer(c, status::ok, CallProfileJson(*profile));
}

// Lists the trunks that use the profile. A failed lookup is answered as an error, while a
// successful one without trunks gives an empty list.
Response CallProfilesController::GetCallProfileUsageByID(const Context& c) const {
  const std::string id = c.match.Param("call_profile_id");
  if (id.empty()) {
    log_.Warnf("GetCallProfileUsageByID error: callProfileID %s, invalid call_profile_id param", id);
    return BadRequest(c, "invalid call_profile_id param: ", id);
  }
  auto usage = db_.GetCallProfileUsageByID(id);
  if (!usage) {
    log_.Warnf("GetCallProfileUsageByID error: callProfileID %s, database error: %s", id, usage.error().Text());
    return BadRequest(c, "database error: ", usage.error().Text());
  }
  Json list = Json::array();
  for (const auto& t : *usage) list.push_back(Json{{"id", t.ID}, {"name", t.Name}});
  log_.Infof("GetCallProfileUsageByID query successful, callProfileID %s", id);
  return httpserver::JsonAnswer(c, status::ok, httpserver::ListEnvelope("trunks", std::move(list)));
}

// Builds a change record and leaves most of the merging to the database service: an empty name, a
// zero bandwidth and an empty audio list stand for "keep the old value". For the body
// {"bandwidth":512} on a profile with DualVideo true, the change holds Name "", DualVideo true,
// Bandwidth 512 and three empty lists.
Response CallProfilesController::UpdateCallProfileByID(const Context& c) const {
  const std::string id = c.match.Param("call_profile_id");
  if (id.empty()) {
    log_.Warnf("UpdateCallProfileByID error: callProfileID %s, invalid call_profile_id param", id);
    return BadRequest(c, "invalid call_profile_id param: ", id);
  }
  auto body = httpserver::BindForm(c.request, kUpdateForm);
  if (!body) {
    log_.Warnf("UpdateCallProfileByID error: callProfileID %s, wrong json format: %s", id, body.error().Text());
    return BadRequest(c, "wrong json format: ", body.error().Text());
  }
  if (auto v = httpserver::ValidateForm(kUpdateForm, *body); !v.Ok()) {
    log_.Warnf("UpdateCallProfileByID error: callProfileID %s, validation failure: %s", id, v.Text());
    return BadRequest(c, "validation failure: ", v.Text());
  }
  // The old record is needed twice, as the fallback for DualVideo and for the log after the
  // change. A failed lookup also ends the request before the write.
  auto old = db_.GetCallProfileByID(id);
  if (!old) {
    log_.Warnf("UpdateCallProfileByID error: callProfileID %s, database error: %s", id, old.error().Text());
    return BadRequest(c, "database error: ", old.error().Text());
  }
  const ProfileForm form = ReadForm(*body);
  CallProfile change;
  change.Name = form.name.value_or("");
  // A bool has no spare value to mean "keep", so this field is merged here from the old record.
  change.DualVideo = form.dual_video.value_or(old->DualVideo);
  change.Bandwidth = form.bandwidth.value_or(0);
  change.Audio = form.audio.value_or(std::vector<std::string>{});
  // Absent and empty look the same from here on, and by the form's contract both clear the list. A
  // client that changes only the name has to send its video and content lists again.
  change.Video = form.video.value_or(std::vector<std::string>{});
  change.Content = form.content.value_or(std::vector<std::string>{});
  auto updated = db_.UpdateCallProfileByID(id, std::move(change));
  if (!updated) {
    log_.Warnf("UpdateCallProfileByID error: callProfileID %s, database error: %s", id, updated.error().Text());
    return BadRequest(c, "database error: ", updated.error().Text());
  }
  log_.Infof("UpdateCallProfileByID query successful; old value: %s; updated value: %s", CallProfileText(*old),
             CallProfileText(*updated));
  return httpserver::JsonAnswer(c, status::ok, CallProfileJson(*updated));
}

// Reads the profile before deleting it, because the log entry afterwards prints the whole record,
// which can no longer be fetched by then.
Response CallProfilesController::DeleteCallProfileByID(const Context& c) const {
  const std::string id = c.match.Param("call_profile_id");
  if (id.empty()) {
    log_.Warnf("DeleteCallProfileByID error: callProfileID %s, invalid call_profile_id param", id);
    return BadRequest(c, "invalid call_profile_id param: ", id);
  }
  auto old = db_.GetCallProfileByID(id);
  if (!old) {
    log_.Warnf("DeleteCallProfileByID error: callProfileID %s, database error: %s", id, old.error().Text());
    return BadRequest(c, "database error: ", old.error().Text());
  }
  if (auto deleted = db_.DeleteCallProfileByID(id); !deleted) {
    log_.Warnf("DeleteCallProfileByID error: callProfileID %s, database error: %s", id, deleted.error().Text());
    return BadRequest(c, "database error: ", deleted.error().Text());
  }
  log_.Infof("DeleteCallProfileByID query successful; deleted call profile: %s", CallProfileText(*old));
  // The id comes from the request and is echoed in the message, hence the HTML escaping.
  return httpserver::TextAnswer(c, status::ok, fmt::format("call profile {} successfully deleted", httpserver::HtmlEscape(id)));
}

}  // namespace call_profiles
