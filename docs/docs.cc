/*
 * Builds the Swagger 2.0 description of the HTTP API as JSON text and looks up the embedded files
 * that go with it. Constant tables supply the tags and operations, and the controllers supply the
 * schemas of their request and answer bodies. Document joins these: each operation becomes an
 * entry under its path, each schema a definition, and the access rights a table inside the
 * embedded description. Operations point to schemas by name only, so a name has to agree on both
 * sides for a reference to resolve. Nothing here keeps mutable state, so the calls need no
 * particular order.
 */
#include "docs/docs.h"

#include <algorithm>

#include <fmt/format.h>

#include "docs/embedded_files.h"
#include "internal/controllers/call_profiles/call_profiles_controller.h"
#include "internal/controllers/calls/call_records.h"
#include "internal/controllers/settings/settings_controller.h"
#include "internal/controllers/tools/tools_controller.h"
#include "internal/controllers/trunks/trunks_controller.h"
#include "internal/controllers/users/users_controller.h"

namespace docs {
namespace {

using httpserver::FieldKind;
using httpserver::Json;
using httpserver::Schema;

// Both views point at string literals of the table below, so they stay valid for the life of the
// program.
struct Tag {
  std::string_view name;
  std::string_view description;
};

// An operation joins a group by repeating the group's name exactly in its tag, so renaming one
// here means changing kOperations too. The table's order is kept in the document.
constexpr Tag kTags[] = {
    {"Call Profiles",
     "Создание, изменение, удаление и чтение профилей вызовов. Профиль задаёт параметры медиа, которые транк "
     "применяет к своим входящим и исходящим вызовам; один профиль может обслуживать несколько транков. Профиль по "
     "умолчанию «default» с нулевым идентификатором существует всегда, обслуживает как минимум транк по умолчанию; "
     "его можно изменять, но нельзя удалить или переименовать."},
    {"Calls", "Состояние текущих вызовов, совершение новых вызовов и завершение вызовов."},
    {"Calls history", "Завершённые вызовы и их параметры; история хранит последние 1000 вызовов."},
    {"Trunks",
     "Транки. Транк — это список адресов (IP-адрес или имя узла, порт, транспорт), с которых или на которые идут "
     "вызовы, и привязанный профиль вызова, который применяется ко всем вызовам транка. Транк по умолчанию "
     "«default» с нулевым идентификатором принимает все вызовы, не подошедшие ни к одному транку, и не имеет "
     "адресов; через API его нельзя изменить или удалить."},
    {"Users",
     "Пользователи API и их роли. Администраторы могут изменять других пользователей, блокировать и "
     "разблокировать их, задавать им пароли и менять роли. Пользователь по умолчанию «admin» с нулевым "
     "идентификатором имеет все права; его нельзя ни изменить, ни удалить."},
    {"Settings", "Настройки сервера, действующие на весь сервис."},
    {"Tools", "Вспомогательные функции для администрирования."},
};

// The document's operations, in the order of the path names.
constexpr Operation kOperations[] = {
    {"GET", "/call_profiles", "get-call-profile", "Call Profiles", "", "call_profiles.CallProfilesList",
     "Список профилей вызовов", "Возвращает все профили вызовов."},
    {"POST", "/call_profiles", "create-call-profile", "Call Profiles", "call_profiles.createCallProfileForm",
     "call_profiles.CallProfile", "Создание профиля вызова",
     "Создаёт профиль вызова. Полоса — от 64 до 4096 кбит/с; список аудиокодеков не может быть пустым."},
    {"GET", "/call_profiles/{call_profile_id}", "get-call-profile-by-id", "Call Profiles", "",
     "call_profiles.CallProfile", "Профиль вызова", "Возвращает профиль вызова по идентификатору."},
    {"PUT", "/call_profiles/{call_profile_id}", "update-call-profile-by-id", "Call Profiles",
     "call_profiles.updateCallProfileForm", "call_profiles.CallProfile", "Изменение профиля вызова",
     "Изменяет профиль вызова. Пустое имя, нулевая полоса и пустой список аудиокодеков оставляют прежние значения; "
     "списки видеокодеков и кодеков презентации заменяются всегда."},
    {"DELETE", "/call_profiles/{call_profile_id}", "delete-call-profile-by-id", "Call Profiles", "", "",
     "Удаление профиля вызова",
     "Удаляет профиль вызова. Профиль по умолчанию удалить нельзя; транки, использующие профиль, сохраняют его "
     "идентификатор."},
    {"GET", "/call_profiles/{call_profile_id}/usage", "get-call-profile-usage-by-id", "Call Profiles", "",
     "call_profiles.CallProfileTrunksUsageList", "Транки профиля", "Возвращает транки, использующие профиль вызова."},
    {"GET", "/calls", "get-calls", "Calls", "", "calls.CallsList", "Текущие вызовы",
     "Возвращает текущие вызовы, новые первыми; длительность считается до момента ответа."},
    {"POST", "/calls", "create-call", "Calls", "calls.createCallForm", "calls.CallShort", "Новый исходящий вызов",
     "Вызывает SIP-терминал из комнаты платформы через транк. Указывается ровно одно из полей kamu_slug и "
     "kamu_room и не больше одного из полей trunk_id и trunk_name."},
    {"GET", "/calls/{call_id}", "get-call-by-id", "Calls", "", "calls.Call", "Текущий вызов",
     "Возвращает текущий вызов по идентификатору."},
    {"DELETE", "/calls/{call_id}", "delete-call-by-id", "Calls", "", "", "Завершение вызова",
     "Завершает текущий вызов; в истории он получает состояние «FINISHED: stopped by SIP Admin API user»."},
    {"GET", "/calls_history", "get-calls-history", "Calls history", "", "calls_history.CallsList",
     "История вызовов", "Возвращает завершённые вызовы, новые первыми."},
    {"GET", "/calls_history/{call_id}", "get-call-history-by-id", "Calls history", "", "calls_history.Call",
     "Завершённый вызов", "Возвращает завершённый вызов по идентификатору."},
    {"GET", "/settings", "get-settings", "Settings", "", "settings.Settings", "Настройки сервера",
     "Возвращает политику вызовов сервера."},
    {"PUT", "/settings", "update-settings", "Settings", "settings.updateSettingsForm", "settings.Settings",
     "Изменение настроек сервера", "Изменяет политику вызовов сервера; отсутствующие значения остаются прежними."},
    {"GET", "/settings/cloud", "get-cloud-settings", "Settings", "", "settings.CloudSettings", "Облачные настройки",
     "Возвращает облачную политику вызовов. Только для облачных установок."},
    {"PUT", "/settings/cloud", "update-cloud-settings", "Settings", "settings.updateCloudSettingsForm",
     "settings.CloudSettings", "Изменение облачных настроек",
     "Заменяет список организаций, вызовы которых в локальные комнаты запрещены. Только для облачных установок."},
    {"POST", "/tools/decrypt", "decrypt", "Tools", "tools.decryptForm", "tools.DecryptedText", "Расшифровка текста",
     "Расшифровывает шестнадцатеричный шифротекст AES-CFB данным ключом или ключом сервера."},
    {"POST", "/tools/encrypt", "encrypt", "Tools", "tools.encryptForm", "tools.EncryptedText", "Шифрование текста",
     "Шифрует текст AES-CFB данным ключом или ключом сервера; так получают зашифрованные значения для файла "
     "настроек."},
    {"GET", "/trunks", "get-trunks", "Trunks", "", "trunks.TrunkList", "Список транков",
     "Возвращает все транки с состоянием их адресов."},
    {"POST", "/trunks", "create-trunk", "Trunks", "trunks.createTrunkForm", "trunks.Trunk", "Создание транка",
     "Создаёт транк. Адрес — IP-адрес (IPv6 в квадратных скобках) или имя узла, порт от 1 до 65535, транспорт tcp "
     "или udp."},
    {"GET", "/trunks/{trunk_id}", "get-trunk-by-id", "Trunks", "", "trunks.Trunk", "Транк",
     "Возвращает транк по идентификатору с состоянием его адресов."},
    {"PUT", "/trunks/{trunk_id}", "update-trunk-by-id", "Trunks", "trunks.updateTrunkForm", "trunks.Trunk",
     "Изменение транка",
     "Изменяет транк. Непустой список адресов заменяет прежние; пустое имя и пустой профиль оставляют прежние "
     "значения. Транк по умолчанию изменить нельзя."},
    {"DELETE", "/trunks/{trunk_id}", "delete-trunk-by-id", "Trunks", "", "", "Удаление транка",
     "Удаляет транк. Транк по умолчанию удалить нельзя."},
    {"GET", "/users", "get-users", "Users", "", "users.UserList", "Список пользователей",
     "Возвращает всех пользователей API."},
    {"POST", "/users", "create-user", "Users", "users.createUserForm", "users.User", "Создание пользователя",
     "Создаёт пользователя; при первом входе он должен сменить пароль."},
    {"GET", "/users/{user_id}", "get-user", "Users", "", "users.User", "Пользователь",
     "Возвращает пользователя по идентификатору."},
    {"PUT", "/users/{user_id}", "update-user", "Users", "users.updateUserForm", "users.User", "Изменение пользователя",
     "Изменяет пользователя, блокирует или разблокирует его. Новый пароль пользователь должен сменить при входе."},
    {"DELETE", "/users/{user_id}", "delete-user", "Users", "", "", "Удаление пользователя",
     "Удаляет пользователя. Пользователя admin удалить нельзя."},
    {"PUT", "/users/{user_id}/change_password", "change-user-password", "Users", "users.changePasswordForm", "",
     "Смена своего пароля",
     "Меняет пароль вошедшего пользователя; идентификатор — свой собственный. Пароль должен отвечать политике "
     "паролей."},
};

// Expands the short names used in kOperations: "trunks.Trunk" becomes
// "#/definitions/internal_controllers_trunks.Trunk". Document stores the definitions under
// httpserver::DefinitionName, and the reference resolves only where the two spellings match.
std::string DefinitionRef(std::string_view short_name) {
  return fmt::format("#/definitions/internal_controllers_{}", short_name);
}

// Looks for a whole rule in the comma-separated list, so "required" matches but a longer rule that
// merely begins with it does not. "omitempty,max=64" gives false, as do empty rules. "present"
// counts here but not in Lengths: such a field is listed as required without a minimum length.
bool Required(std::string_view rules) {
  for (std::string_view rest = rules; !rest.empty();) {
    const auto comma = rest.find(',');
    // For the last rule comma is npos, and substr then takes all that is left.
    const std::string_view rule = rest.substr(0, comma);
    if (rule == "required" || rule == "present") return true;
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return false;
}

// The text's length bounds of the rules ("min=1,max=64", "len=7") as the validator applies
// them: "required" refuses the empty text; under "omitempty" the empty text is a value left
// out, so a lower bound of 1 says nothing more.
void Lengths(std::string_view rules, Json& property) {
  // Set as the rules are read, so it affects only the bounds written after it.
  // "omitempty,min=1,max=64" yields just maxLength 64, while "omitempty,min=3" still yields
  // minLength 3.
  bool omitempty = false;
  for (std::string_view rest = rules; !rest.empty();) {
    const auto comma = rest.find(',');
    const std::string_view rule = rest.substr(0, comma);
    // Skips four characters, the length of "min=", "max=" and "len=" alike. It is a lambda so that
    // the conversion runs only after a prefix has matched; on other rules substr or stoll could
    // throw.
    const auto number = [&] { return std::stoll(std::string(rule.substr(4))); };
    if (rule == "omitempty") omitempty = true;
    // A later bound overwrites this one: "required,min=8" first sets 1 and ends with minLength 8.
    if (rule == "required") property["minLength"] = 1;
    if (rule.starts_with("min=") && !(omitempty && number() <= 1)) property["minLength"] = number();
    if (rule.starts_with("max=")) property["maxLength"] = number();
    if (rule.starts_with("len=")) {
      // An exact length is written as two equal bounds: "len=7" gives minLength 7 and maxLength 7.
      property["minLength"] = number();
      property["maxLength"] = number();
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
}

// Maps one schema field to its Swagger property. The element type f.of matters only to the two
// object kinds, which refer to its definition instead of repeating its fields; for the others it
// may be null and ref stays unused.
Json Property(const httpserver::SchemaField& f) {
  Json p = Json::object();
  const std::string ref = f.of ? "#/definitions/" + httpserver::DefinitionName(*f.of) : "";
  switch (f.kind) {
    case FieldKind::kText: p["type"] = "string"; break;
    case FieldKind::kInteger: p["type"] = "integer"; break;
    case FieldKind::kBool: p["type"] = "boolean"; break;
    case FieldKind::kTextList:
      p["type"] = "array";
      p["items"] = Json{{"type", "string"}};
      break;
    case FieldKind::kObject:
      // A reference takes no other keys: the description goes beside it through allOf.
      p["allOf"] = Json::array({Json{{"$ref", ref}}});
      break;
    // Here the reference sits inside items, so the description can stand directly on the array and
    // no allOf is needed.
    case FieldKind::kObjectList:
      p["type"] = "array";
      p["items"] = Json{{"$ref", ref}};
      break;
  }
  p["description"] = f.description;
  // Only text gets length bounds, because minLength and maxLength apply to strings in JSON Schema.
  // A "min=" on an integer or a list would mean something else and is left out of the document.
  if (f.kind == FieldKind::kText) Lengths(f.rules, p);
  return p;
}

// Describes one schema as an object. Its nested types appear as references only, so each of them
// has to be in AllSchemas to get a definition of its own.
Json Definition(const Schema& s) {
  // nlohmann's Json reads a braced list made up of pairs that start with a string as an object.
  // Lists meant as arrays are therefore built with Json::array throughout.
  Json d{{"type", "object"}, {"description", s.description}};
  Json required = Json::array();
  Json properties = Json::object();
  for (const auto& f : s.fields) {
    if (Required(f.rules)) required.push_back(f.key);
    properties[std::string(f.key)] = Property(f);
  }
  // The key is left out when no field is required, since the schema format allows no empty
  // "required" list.
  if (!required.empty()) d["required"] = std::move(required);
  d["properties"] = std::move(properties);
  return d;
}

// "/api/v1/users/:user_id" as the document writes it under its base path: "/users/{user_id}".
std::string DocumentPath(std::string_view route, std::string_view base) {
  // A route outside the base path keeps its full path instead of being refused.
  if (route.starts_with(base)) route.remove_prefix(base.size());
  std::string out;
  for (const auto segment : httpserver::PathSegments(route)) {
    out += '/';
    if (segment.starts_with(':')) {
      // In the format string the doubled braces print literal ones and the inner pair takes the
      // value, so ":user_id" comes out as "{user_id}".
      out += fmt::format("{{{}}}", segment.substr(1));
    } else {
      out += segment;
    }
  }
  return out;
}

// Writes the rights as a Markdown table with one row per route. Paths go through DocumentPath so
// that they read as they do in the rest of the document. The roles are three fixed columns: a row
// whose Access holds only "admin" shows + − −, and a role with no column is not shown.
std::string RightsTable(const std::vector<database::datatypes::AccessRights>& rights, std::string_view base) {
  std::string table = "| Операция | admin | operator | auditor |\n|---|:-:|:-:|:-:|\n";
  for (const auto& row : rights) {
    const auto mark = [&](std::string_view role) {
      // The comparison is exact and case-sensitive. The minus is the typographic sign and not an
      // ASCII hyphen.
      return std::ranges::find(row.Access, role) != row.Access.end() ? "+" : "−";
    };
    table += fmt::format("| `{} {}` | {} | {} | {} |\n", row.Method, DocumentPath(row.URL, base), mark("admin"),
                         mark("operator"), mark("auditor"));
  }
  return table;
}

// Turns a row of kOperations into a Swagger operation. The path parameters are derived from the
// path itself, so the table doesn't list them separately and the two can't disagree.
Json OperationJson(const Operation& op) {
  Json parameters = Json::array();
  for (const auto segment : httpserver::PathSegments(op.path)) {
    if (!segment.starts_with('{')) continue;
    // Drops the braces: "{trunk_id}" has 10 characters, and the 8 from index 1 give "trunk_id".
    const std::string name(segment.substr(1, segment.size() - 2));
    parameters.push_back(Json{{"type", "string"},
                              {"description", "Идентификатор"},
                              {"name", name},
                              {"in", "path"},
                              {"required", true}});
  }
  // An empty body name means the operation takes no payload. Swagger 2.0 allows a single body
  // parameter, which carries the whole schema.
  if (!op.body.empty()) {
    parameters.push_back(Json{{"description", "Данные запроса"},
                              {"name", "payload"},
                              {"in", "body"},
                              {"required", true},
                              {"schema", Json{{"$ref", DefinitionRef(op.body)}}}});
  }
  Json ok{{"description", "OK"}};
  // An operation with no answer schema, such as the deletions, is documented as returning a
  // string.
  ok["schema"] = op.answer.empty() ? Json{{"type", "string"}} : Json{{"$ref", DefinitionRef(op.answer)}};
  // The name BasicAuth must equal the key under securityDefinitions in Document; the empty array
  // is the scope list, which basic authentication doesn't use.
  Json o{{"security", Json::array({Json{{"BasicAuth", Json::array()}}})},
         {"description", op.description},
         {"tags", Json::array({op.tag})},
         {"summary", op.summary},
         {"operationId", op.operation_id}};
  if (!parameters.empty()) o["parameters"] = std::move(parameters);
  // Each operation gets the same two answers, 200 and 400; other statuses are not described per
  // operation.
  o["responses"] = Json{{"200", std::move(ok)},
                        {"400", Json{{"description", "Неверный запрос"}, {"schema", Json{{"type", "string"}}}}}};
  return o;
}

// Swagger wants the method keys of a path in lower case, while the table has "GET". The cast to
// unsigned char is needed because std::tolower is undefined for negative char values.
std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

// The span refers to the static table, so callers may keep it and nothing is copied.
std::span<const Operation> Operations() { return kOperations; }

// Gathers pointers to the controllers' schemas without owning or copying the schemas. The order is
// that of the list below, and duplicates are not removed. A new controller's schemas reach the
// document only once they are added here.
std::vector<const Schema*> AllSchemas() {
  std::vector<const Schema*> all;
  for (const auto list : {call_profiles::Schemas(), calls::CallsSchemas(), calls::HistorySchemas(),
                          settings::Schemas(), toolscontroller::Schemas(), trunks::Schemas(), users::Schemas()}) {
    all.insert(all.end(), list.begin(), list.end());
  }
  return all;
}

// Assembles the document anew on each call from the caller's server details and rights, so a
// change in either shows in the next result.
std::string Document(const SwaggerInfo& info, const std::vector<database::datatypes::AccessRights>& rights) {
  std::string description(Embedded("description.md"));
  if (const auto at = description.find("{{rights}}"); at != std::string::npos) {
    // 10 is the length of "{{rights}}" and has to change with it. Only the first occurrence is
    // replaced; a description without the marker is used as it is, with no table.
    description.replace(at, 10, RightsTable(rights, info.BasePath));
  }
  Json paths = Json::object();
  // Indexing creates the path's object on first use and reuses it afterwards, so GET and POST of
  // "/trunks" end up side by side. Two rows with the same path and method would leave only the
  // later one.
  for (const Operation& op : kOperations) paths[std::string(op.path)][Lower(op.method)] = OperationJson(op);
  Json definitions = Json::object();
  std::vector<const Schema*> schemas = AllSchemas();
  // Sorting by definition name makes the order independent of how AllSchemas lists the
  // controllers. The key is the same function that names the definitions below, so the two can't
  // differ.
  std::ranges::sort(schemas, {}, [](const Schema* s) { return httpserver::DefinitionName(*s); });
  // The name is the key, so of two schemas with equal names only one definition remains.
  for (const Schema* s : schemas) definitions[httpserver::DefinitionName(*s)] = Definition(*s);
  Json tags = Json::array();
  for (const Tag& t : kTags) tags.push_back(Json{{"description", t.description}, {"name", t.name}});

  // Paths, definitions and tags are moved in to avoid copying large trees, so they must not be
  // read after this statement.
  Json doc{{"consumes", Json::array({"application/json"})},
           {"produces", Json::array({"application/json"})},
           {"schemes", info.Schemes},
           {"swagger", "2.0"},
           {"info",
            Json{{"description", description}, {"title", info.Title}, {"contact", Json::object()}, {"version", info.Version}}},
           {"host", info.Host},
           {"basePath", info.BasePath},
           {"paths", std::move(paths)},
           {"definitions", std::move(definitions)},
           {"securityDefinitions", Json{{"BasicAuth", Json{{"type", "basic"}}}}},
           {"security", Json::array({Json{{"BasicAuth", Json::array()}}})},
           {"tags", std::move(tags)}};
  return doc.dump(4, ' ', false, Json::error_handler_t::replace);
}

// Returns an embedded file with its content type, or nullopt when there is no such page for the
// caller to serve.
std::optional<Asset> FindAsset(std::string_view name) {
  if (name == "description.md") return std::nullopt;  // a part of the document, not a page
  const std::string_view bytes = Embedded(name);
  // Tests the pointer and not the length, so an empty view with a non-null pointer still counts as
  // an existing file.
  if (bytes.data() == nullptr) return std::nullopt;
  // The fallback for any suffix not listed below. The tests are case-sensitive: "logo.png" is
  // image/png, but "logo.PNG" keeps this type.
  std::string_view type = "application/octet-stream";
  if (name.ends_with(".html")) type = "text/html; charset=utf-8";
  if (name.ends_with(".css")) type = "text/css; charset=utf-8";
  if (name.ends_with(".js")) type = "application/javascript";
  if (name.ends_with(".png")) type = "image/png";
  return Asset{type, bytes};
}

}  // namespace docs
