/*
 * Answers the REST calls on API users: create, list, read, update, delete and the change of a
 * password. The handlers that take a form bind it to a schema, validate it and only then call
 * storage; those for a single user first take user_id from the path and refuse an empty one.
 * Failures are logged and answered as escaped text with bad_request. Passwords travel one way,
 * from the form to storage: the log texts and the JSON record built here leave them out. Stored
 * users come back as JSON, while a deletion or password change is confirmed in plain text.
 */
#include "internal/controllers/users/users_controller.h"

#include <fmt/format.h>

#include "internal/controllers/users/password_policy.h"

namespace users {
namespace {

using httpserver::Context;
using httpserver::HtmlEscape;
using httpserver::http::status;
using httpserver::Json;
using httpserver::Response;
using httpserver::TextAnswer;

using httpserver::FieldKind;
using httpserver::Schema;
using httpserver::SchemaField;

constexpr std::string_view kPackage = "users";

// Describes what UserJson writes by hand, so the two must change together. There is no password
// field, and none should be added to either.
constexpr SchemaField kUserFields[] = {
    {"id", "ID", FieldKind::kText, {}, nullptr,
     "Идентификатор пользователя (UUID); у встроенного администратора — нулевой"},
    {"name", "Name", FieldKind::kText, {}, nullptr, "Имя для входа"},
    {"mail", "Mail", FieldKind::kText, {}, nullptr, "Адрес электронной почты"},
    {"role", "Role", FieldKind::kText, {}, nullptr, "Роль: admin, operator или auditor"},
    {"password_expires", "PasswordExpires", FieldKind::kText, {}, nullptr,
     "Срок действия пароля (RFC 3339); нулевое время 0001-01-01T00:00:00Z — пароль нужно сменить при входе"},
    {"enabled", "Enabled", FieldKind::kBool, {}, nullptr, "false — пользователь заблокирован"},
};
constexpr Schema kUser{kPackage, "User", kUserFields, "Пользователь API"};

constexpr SchemaField kUserListFields[] = {
    {"users", "Users", FieldKind::kObjectList, {}, &kUser, "Пользователи"},
    {"displayed_records", "DisplayedRecords", FieldKind::kInteger, {}, nullptr, "Число показанных записей"},
    {"total_records", "TotalRecords", FieldKind::kInteger, {}, nullptr, "Общее число записей"},
};
constexpr Schema kUserList{kPackage, "UserList", kUserListFields, "Список пользователей"};

// CreateUser dereferences all five values after validation, so each must stay required. The role
// only has to be present: its value isn't compared with a list here, and a refusal by storage is
// answered as a database error. The initial password needs just one character, because the
// stricter policy applies to ChangeUserPasswordByID.
constexpr SchemaField kCreateFields[] = {
    {"name", "Name", FieldKind::kText, "required,alphanum,min=1,max=64", nullptr,
     "Уникальное имя для входа: латинские буквы и цифры"},
    {"mail", "Mail", FieldKind::kText, "required,email", nullptr, "Адрес электронной почты"},
    {"role", "Role", FieldKind::kText, "required", nullptr, "Роль: admin, operator или auditor"},
    {"password", "Password", FieldKind::kText, "required,min=1,max=64", nullptr,
     "Начальный пароль; при первом входе пользователь должен его сменить"},
    {"enabled", "Enabled", FieldKind::kBool, "required", nullptr, "false — пользователь заблокирован"},
};
constexpr Schema kCreateForm{kPackage, "createUserForm", kCreateFields, "Новый пользователь"};

// Nothing is required, so a form may change a single field. Name, mail and password start with
// omitempty because an empty text there means that nothing was asked for.
constexpr SchemaField kUpdateFields[] = {
    {"name", "Name", FieldKind::kText, "omitempty,alphanum,min=1,max=64", nullptr,
     "Новое имя для входа; пустое или отсутствующее оставляет прежнее"},
    {"mail", "Mail", FieldKind::kText, "omitempty,email", nullptr,
     "Новый адрес почты; пустой или отсутствующий оставляет прежний"},
    {"role", "Role", FieldKind::kText, {}, nullptr, "Новая роль; пустая или отсутствующая оставляет прежнюю"},
    {"password", "Password", FieldKind::kText, "omitempty,min=1,max=64", nullptr,
     "Новый пароль; пользователь должен будет сменить его при входе"},
    {"enabled", "Enabled", FieldKind::kBool, {}, nullptr,
     "false блокирует пользователя, true разблокирует; отсутствующее значение оставляет прежнее"},
};
constexpr Schema kUpdateForm{kPackage, "updateUserForm", kUpdateFields, "Изменение пользователя"};

// Only the length is checked by the schema. The character classes named in the description are
// checked by ValidatePassword, so a change of the policy has to be made in both places and in this
// text.
constexpr SchemaField kPasswordFields[] = {
    {"password", "Password", FieldKind::kText, "required,min=16,max=64", nullptr,
     "Новый пароль: от 16 до 64 символов, хотя бы одна цифра, одна заглавная буква, один знак препинания или "
     "символ и три строчные буквы"},
};
constexpr Schema kPasswordForm{kPackage, "changePasswordForm", kPasswordFields, "Смена собственного пароля"};

constexpr const Schema* kSchemas[] = {&kUser, &kUserList, &kCreateForm, &kUpdateForm, &kPasswordForm};

// The optionals tell a field that wasn't sent from one sent as empty or false. For enabled this
// decides whether an update blocks the user or leaves the state alone.
struct UserForm {
  std::optional<std::string> name, mail, role, password;
  std::optional<bool> enabled;
};

// The form without its password, for the log.
std::string FormText(const UserForm& f) {
  // A form with only the name bob gives {Name:bob Mail: Role: Enabled:<nil>}; the nil keeps a
  // missing flag apart from false.
  return fmt::format("{{Name:{} Mail:{} Role:{} Enabled:{}}}", f.name.value_or(""), f.mail.value_or(""),
                     f.role.value_or(""), f.enabled ? (*f.enabled ? "true" : "false") : "<nil>");
}

UserForm ReadForm(const httpserver::Json& body) {
  httpserver::FormReader r(body);
  // The values are matched to the members of UserForm by position. Four of them have the same
  // type, so a changed order in either place would still compile and could, for example, put the
  // password into a field that FormText logs.
  return UserForm{r.Text("name"), r.Text("mail"), r.Text("role"), r.Text("password"), r.Bool("enabled")};
}

}  // namespace

std::span<const Schema* const> Schemas() { return kSchemas; }

// Builds the public record field by field, so a member added to the stored user doesn't reach
// clients until it is named here.
Json UserJson(const database::datatypes::User& u) {
  return Json{{"id", u.ID},       {"name", u.Name},
              {"mail", u.Mail},   {"role", u.Role},
              {"password_expires", u.PasswordExpires.Format()}, {"enabled", u.Enabled}};
}

// Used for log lines about stored users, and for that reason it has no password.
std::string UserText(const database::datatypes::User& u) {
  return fmt::format("{{ID:{} Name:{} Mail:{} Role:{} PasswordExpires:{} Enabled:{}}}", u.ID, u.Name, u.Mail, u.Role,
                     u.PasswordExpires.Format(), u.Enabled);
}

Response UsersController::CreateUser(const Context& c) const {
  auto body = httpserver::BindForm(c.request, kCreateForm);
  if (!body) {
    // A body that didn't bind has no fields to show, so an empty form is logged.
    log_.Warnf("CreateUser error: %s, wrong json format: %s", FormText({}), body.error().Text());
    return TextAnswer(c, status::bad_request, "wrong json format: " + HtmlEscape(body.error().Text()));
  }
  // Read before validation so that the warning below can show the rejected form; missing fields
  // are simply empty optionals at this point.
  const UserForm form = ReadForm(*body);
  if (auto v = httpserver::ValidateForm(kCreateForm, *body); !v.Ok()) {
    log_.Warnf("CreateUser error: %s, validation failure: %s", FormText(form), v.Text());
    return TextAnswer(c, status::bad_request, "validation failure: " + HtmlEscape(v.Text()));
  }
  database::datatypes::User user;
  // The dereferences are covered by the validation above, since kCreateForm requires each field.
  // The form is copied from and not moved from, because the database error branch still logs it.
  user.Name = *form.name;
  user.Mail = *form.mail;
  user.Role = *form.role;
  user.Password = *form.password;
  user.Enabled = *form.enabled;
  auto stored = db_.CreateUser(std::move(user));
  if (!stored) {
    log_.Warnf("CreateUser error: %s, database error: %s", FormText(form), stored.error().Text());
    return TextAnswer(c, status::bad_request, "database error: " + HtmlEscape(stored.error().Text()));
  }
  // Log and answer come from the user that storage returned, which has the id and the password
  // expiry that the form lacks.
  log_.Infof("CreateUser query successful: %s", UserText(*stored));
  return httpserver::JsonAnswer(c, status::ok, UserJson(*stored));
}

Response UsersController::GetUserList(const Context& c) const {
  Json list = Json::array();
  for (const auto& u : db_.GetUsersList()) list.push_back(UserJson(u));
  // Taken before the list is moved into the answer, where its size would no longer be reliable.
  // The list isn't paged, so both counters get the same number: three users give 3 and 3.
  const auto n = list.size();
  log_.Info("GetUserList query successful");
  return httpserver::JsonAnswer(c, status::ok, Json{{"users", std::move(list)}, {"displayed_records", n}, {"total_records", n}});
}

Response UsersController::GetUserByID(const Context& c) const {
  const std::string id = c.match.Param("user_id");
  // An empty id never reaches storage. The other handlers for a single user open with the same
  // check.
  if (id.empty()) {
    log_.Warnf("GetUserByID error: userID %s, invalid user_id param", id);
    return TextAnswer(c, status::bad_request, "invalid user_id param: " + HtmlEscape(id));
  }
  auto user = db_.GetUserByID(id);
  if (!user) {
    log_.Warnf("GetUserByID error: userID %s, database error: %s", id, user.error().Text());
    return TextAnswer(c, status::bad_request, "database error: " + HtmlEscape(user.error().Text()));
  }
  log_.Infof("GetUserByID query successful, userID %s", id);
  return httpserver::JsonAnswer(c, status::ok, UserJson(*user));
}

Response UsersController::UpdateUserByID(const Context& c) const {
  const std::string id = c.match.Param("user_id");
  if (id.empty()) {
    log_.Warnf("UpdateUserByID error: userID %s, invalid user_id param", id);
    return TextAnswer(c, status::bad_request, "invalid user_id param: " + HtmlEscape(id));
  }
  auto body = httpserver::BindForm(c.request, kUpdateForm);
  if (!body) {
    log_.Warnf("UpdateUserByID error: userID %s, wrong json format: %s", id, body.error().Text());
    return TextAnswer(c, status::bad_request, "wrong json format: " + HtmlEscape(body.error().Text()));
  }
  const UserForm form = ReadForm(*body);
  // On failure only the id and the validator's text are logged, unlike in CreateUser, which also
  // shows the form.
  if (auto v = httpserver::ValidateForm(kUpdateForm, *body); !v.Ok()) {
    log_.Warnf("UpdateUserByID error: userID %s, validation failure: %s", id, v.Text());
    return TextAnswer(c, status::bad_request, "validation failure: " + HtmlEscape(v.Text()));
  }
  // Needed before the change for three reasons: an unknown id ends here, the old enabled state
  // fills a gap in the form, and the log shows the old values beside the new.
  auto old = db_.GetUserByID(id);
  if (!old) {
    log_.Warnf("UpdateUserByID error: userID %s, database error: %s", id, old.error().Text());
    return TextAnswer(c, status::bad_request, "database error: " + HtmlEscape(old.error().Text()));
  }
  // An empty name, mail, role or password goes to storage as the sign for no change. A form with
  // only enabled set to false therefore gives four empty texts and Enabled false.
  database::datatypes::User change;
  change.Name = form.name.value_or("");
  change.Mail = form.mail.value_or("");
  change.Role = form.role.value_or("");
  change.Password = form.password.value_or("");
  // A bool has no spare value for no change, so the current state is repeated when the form has
  // none. A default of false would block the user on every update that leaves the field out.
  change.Enabled = form.enabled.value_or(old->Enabled);
  auto updated = db_.UpdateUserByID(id, std::move(change));
  if (!updated) {
    log_.Warnf("UpdateUserByID error: userID %s, database error: %s", id, updated.error().Text());
    return TextAnswer(c, status::bad_request, "database error: " + HtmlEscape(updated.error().Text()));
  }
  if (form.password) log_.Infof("UpdateUserByID query successful; userID %s password changed", id);
  log_.Infof("UpdateUserByID query successful; old value: %s; updated value: %s", UserText(*old), UserText(*updated));
  return httpserver::JsonAnswer(c, status::ok, UserJson(*updated));
}

Response UsersController::DeleteUserByID(const Context& c) const {
  const std::string id = c.match.Param("user_id");
  if (id.empty()) {
    log_.Warnf("DeleteUserByID error: userID %s, invalid user_id param", id);
    return TextAnswer(c, status::bad_request, "invalid user_id param: " + HtmlEscape(id));
  }
  // Read while the user still exists, because the final log line describes the deleted user. An
  // unknown id is refused here, before the deletion is tried.
  auto old = db_.GetUserByID(id);
  if (!old) {
    log_.Warnf("DeleteUserByID error: userID %s, database error: %s", id, old.error().Text());
    return TextAnswer(c, status::bad_request, "database error: " + HtmlEscape(old.error().Text()));
  }
  if (auto deleted = db_.DeleteUserByID(id); !deleted) {
    log_.Warnf("DeleteUserByID error: userID %s, database error: %s", id, deleted.error().Text());
    return TextAnswer(c, status::bad_request, "database error: " + HtmlEscape(deleted.error().Text()));
  }
  log_.Infof("DeleteUserByID query successful; deleted user: %s", UserText(*old));
  // The id is text from the request path, so it is escaped before it is echoed.
  return TextAnswer(c, status::ok, fmt::format("user {} successfully deleted", HtmlEscape(id)));
}

// Checks the new password in two stages before storing it. The schema covers presence and length,
// ValidatePassword the character classes, and neither replaces the other: Aabc1! has every class
// but is shorter than 16 characters, while sixteen lower-case letters have the length but no
// number, capital or mark.
Response UsersController::ChangeUserPasswordByID(const Context& c) const {
  const std::string id = c.match.Param("user_id");
  if (id.empty()) {
    log_.Warnf("ChangeUserPasswordByID error: userID %s, invalid user_id param", id);
    return TextAnswer(c, status::bad_request, "invalid user_id param: " + HtmlEscape(id));
  }
  auto body = httpserver::BindForm(c.request, kPasswordForm);
  if (!body) {
    log_.Warnf("ChangeUserPasswordByID error: userID %s, wrong json format: %s", id, body.error().Text());
    return TextAnswer(c, status::bad_request, "wrong json format: " + HtmlEscape(body.error().Text()));
  }
  // The reader is a temporary that ends with this statement, so the password is kept in a string
  // of its own.
  const std::optional<std::string> password = httpserver::FormReader(*body).Text("password");
  if (auto v = httpserver::ValidateForm(kPasswordForm, *body); !v.Ok()) {
    log_.Warnf("ChangeUserPasswordByID error: userID %s, validation failure: %s", id, v.Text());
    return TextAnswer(c, status::bad_request, "validation failure: " + HtmlEscape(v.Text()));
  }
  // The dereference is valid because the schema requires the field and validation has passed. The
  // refusal is a fixed text and says neither which class is missing nor what was sent.
  if (!ValidatePassword(*password)) {
    log_.Warnf("ChangeUserPasswordByID error: userID %s, password validation failure", id);
    return TextAnswer(c, status::bad_request, "password validation failure");
  }
  if (auto changed = db_.ChangeUserPasswordByID(id, *password); !changed) {
    log_.Warnf("ChangeUserPasswordByID error: userID %s, database error: %s", id, changed.error().Text());
    return TextAnswer(c, status::bad_request, "database error: " + HtmlEscape(changed.error().Text()));
  }
  // Records whose password changed, and nothing of the value.
  log_.Infof("ChangeUserPasswordByID query successful, userID %s", id);
  return TextAnswer(c, status::ok, "password changed");
}

}  // namespace users
