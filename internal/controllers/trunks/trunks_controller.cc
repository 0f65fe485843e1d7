/*
 * Answers the REST calls on trunks: each handler turns a request into storage calls and the
 * outcome into a log line and an answer. Create and update bind the body to a schema, validate it
 * and read it into a TrunkForm; the handlers for a single trunk take trunk_id from the path and
 * refuse an empty one. A refused call ends in BadRequest, with a prefix that tells which step
 * failed. Update and delete read the old trunk first, for the log and, in an update, for values
 * the form leaves out. The controller keeps no trunk data between calls.
 */
#include "internal/controllers/trunks/trunks_controller.h"

#include <fmt/format.h>

namespace trunks {
namespace {

using database::datatypes::Route;
using database::datatypes::Trunk;
using httpserver::BadRequest;
using httpserver::Context;
using httpserver::FieldKind;
using httpserver::Json;
using httpserver::Response;
using httpserver::Schema;
using httpserver::SchemaField;
using httpserver::http::status;

constexpr std::string_view kPackage = "trunks";

constexpr SchemaField kRouteFields[] = {
    {"address", "Address", FieldKind::kText, {}, nullptr, "IP-адрес или имя узла"},
    {"port", "Port", FieldKind::kInteger, {}, nullptr, "Порт, от 1 до 65535"},
    {"transport", "Transport", FieldKind::kText, {}, nullptr, "Транспорт: TCP или UDP"},
    {"status", "Status", FieldKind::kText, {}, nullptr,
     "Состояние адреса по проверке OPTIONS: пусто до первой проверки, затем OK или FAILED: с причиной"},
};
// Stands before kTrunkFields because the routes field there takes its address; kRouteForm precedes
// the two form tables for the same reason.
constexpr Schema kRoute{kPackage, "Route", kRouteFields, "Адрес транка"};

// TrunkJson writes this record by hand, so a field added, renamed or dropped here needs the same
// change there.
constexpr SchemaField kTrunkFields[] = {
    {"id", "ID", FieldKind::kText, {}, nullptr, "Идентификатор транка (UUID); у транка по умолчанию — нулевой"},
    {"name", "Name", FieldKind::kText, {}, nullptr, "Уникальное имя транка"},
    {"call_profile_id", "CallProfileID", FieldKind::kText, {}, nullptr, "Идентификатор профиля вызова транка"},
    {"cli_number", "CliNumber", FieldKind::kText, {}, nullptr,
     "Номер вызывающего абонента в исходящих вызовах через транк; пустой — номер сервера"},
    {"ignore_incoming_port", "IgnoreIncomingPort", FieldKind::kBool, {}, nullptr,
     "Входящий вызов относится к транку без сравнения порта"},
    {"ignore_incoming_transport", "IgnoreIncomingTransport", FieldKind::kBool, {}, nullptr,
     "Входящий вызов относится к транку без сравнения транспорта"},
    {"routes", "Routes", FieldKind::kObjectList, {}, &kRoute, "Адреса транка"},
};
constexpr Schema kTrunk{kPackage, "Trunk", kTrunkFields, "Транк"};

constexpr SchemaField kTrunkListFields[] = {
    {"trunks", "Trunks", FieldKind::kObjectList, {}, &kTrunk, "Транки"},
    {"displayed_records", "DisplayedRecords", FieldKind::kInteger, {}, nullptr, "Число показанных записей"},
    {"total_records", "TotalRecords", FieldKind::kInteger, {}, nullptr, "Общее число записей"},
};
constexpr Schema kTrunkList{kPackage, "TrunkList", kTrunkListFields, "Список транков"};

// The rows are checked by storage (address, port, transport); the validator only keeps
// control characters out of the texts that go into SIP messages.
constexpr SchemaField kRouteFormFields[] = {
    {"address", "Address", FieldKind::kText, "printable", nullptr,
     "IP-адрес (IPv6 — в квадратных скобках) или имя узла"},
    {"port", "Port", FieldKind::kInteger, {}, nullptr, "Порт, от 1 до 65535"},
    {"transport", "Transport", FieldKind::kText, "printable", nullptr, "Транспорт: tcp или udp в любом регистре"},
};
// The form has no status field and ReadForm doesn't look for one, so a client can't set a route's
// status through it.
constexpr Schema kRouteForm{kPackage, "routeForm", kRouteFormFields, "Адрес транка"};

// CreateTrunk dereferences all six values once validation has passed, so each needs a rule that
// demands its presence. cli_number has present instead of required, since an empty string is a
// meaningful value there.
constexpr SchemaField kCreateFields[] = {
    {"name", "Name", FieldKind::kText, "required,alphanum,min=1,max=64", nullptr,
     "Уникальное имя транка: латинские буквы и цифры"},
    {"routes", "Routes", FieldKind::kObjectList, "required", &kRouteForm, "Адреса транка; список не может быть пустым"},
    {"call_profile_id", "CallProfileID", FieldKind::kText, "required", nullptr,
     "Идентификатор существующего профиля вызова"},
    {"cli_number", "CliNumber", FieldKind::kText, "present,printable", nullptr,
     "Номер вызывающего абонента в исходящих вызовах; пустая строка — номер сервера"},
    {"ignore_incoming_port", "IgnoreIncomingPort", FieldKind::kBool, "required", nullptr,
     "Входящий вызов относится к транку без сравнения порта"},
    {"ignore_incoming_transport", "IgnoreIncomingTransport", FieldKind::kBool, "required", nullptr,
     "Входящий вызов относится к транку без сравнения транспорта"},
};
constexpr Schema kCreateForm{kPackage, "createTrunkForm", kCreateFields, "Новый транк"};

// No field is required, so a form may carry a single change. An empty name means no change, which
// is why its rules start with omitempty.
constexpr SchemaField kUpdateFields[] = {
    {"name", "Name", FieldKind::kText, "omitempty,alphanum,min=1,max=64", nullptr,
     "Новое имя транка; пустое или отсутствующее оставляет прежнее"},
    {"routes", "Routes", FieldKind::kObjectList, {}, &kRouteForm,
     "Новые адреса транка, заменяют все прежние; пустой или отсутствующий список оставляет прежние"},
    {"call_profile_id", "CallProfileID", FieldKind::kText, {}, nullptr,
     "Идентификатор профиля вызова; пустой или отсутствующий оставляет прежний"},
    {"cli_number", "CliNumber", FieldKind::kText, "printable", nullptr,
     "Номер вызывающего абонента; отсутствующий оставляет прежний"},
    {"ignore_incoming_port", "IgnoreIncomingPort", FieldKind::kBool, {}, nullptr,
     "Без сравнения порта; отсутствующее значение оставляет прежнее"},
    {"ignore_incoming_transport", "IgnoreIncomingTransport", FieldKind::kBool, {}, nullptr,
     "Без сравнения транспорта; отсутствующее значение оставляет прежнее"},
};
constexpr Schema kUpdateForm{kPackage, "updateTrunkForm", kUpdateFields, "Изменение транка"};

constexpr const Schema* kSchemas[] = {&kRoute, &kTrunk, &kTrunkList, &kCreateForm, &kRouteForm, &kUpdateForm};

// The optionals keep a field that wasn't sent apart from one sent as empty or false.
// UpdateTrunkByID depends on this for cli_number and the two flags: false must switch a flag off,
// while absence must leave it as it was.
struct TrunkForm {
  std::optional<std::string> name, call_profile_id, cli_number;
  std::optional<bool> ignore_port, ignore_transport;
  std::optional<std::vector<Route>> routes;
};

// Reads whatever fields are there and judges none of them, so it can run before ValidateForm. It
// expects a body that BindForm has accepted against one of the two form schemas.
TrunkForm ReadForm(const Json& body) {
  httpserver::FormReader r(body);
  TrunkForm f;
  f.name = r.Text("name");
  f.call_profile_id = r.Text("call_profile_id");
  f.cli_number = r.Text("cli_number");
  f.ignore_port = r.Bool("ignore_incoming_port");
  f.ignore_transport = r.Bool("ignore_incoming_transport");
  if (auto rows = r.Array("routes")) {
    // Sets the optional even for an empty list, so an empty routes array gives an empty vector and
    // a missing one gives no value.
    f.routes.emplace();
    for (const Json& row : *rows) {
      httpserver::FormReader rr(row);
      Route route;
      route.Address = rr.Text("address").value_or("");
      // A missing or null port leaves Route::Port at its initial value. The conversion needs a
      // number, and the schema that BindForm was given declares port as an integer.
      if (auto it = row.find("port"); it != row.end() && !it->is_null()) route.Port = it->get<std::int64_t>();
      route.Transport = rr.Text("transport").value_or("");
      f.routes->push_back(std::move(route));
    }
  }
  return f;
}

std::string RoutesText(const std::vector<Route>& routes, bool with_status) {
  std::string out = "[";
  for (const Route& r : routes) {
    // The text holds just the opening bracket before the first route, so the space appears only
    // between routes: two of them give [{...} {...}] and none gives [].
    if (out.size() > 1) out += ' ';
    out += fmt::format("{{Address:{} Port:{} Transport:{} Status:{}}}", r.Address, r.Port, r.Transport,
                       with_status ? r.Status : "");
  }
  return out + "]";
}

// Shows what the client sent, for log lines about failed calls. A missing cli_number or flag
// prints as nil, so it can be told from an empty number or false; a missing name or profile prints
// as nothing. Routes go without a status because the form can't hold one.
std::string FormText(const TrunkForm& f) {
  const auto flag = [](const std::optional<bool>& b) { return b ? (*b ? "true" : "false") : "<nil>"; };
  return fmt::format("{{Name:{} Routes:{} CallProfileID:{} CliNumber:{} IgnoreIncomingPort:{} "
                     "IgnoreIncomingTransport:{}}}",
                     f.name.value_or(""), RoutesText(f.routes.value_or(std::vector<Route>{}), false),
                     f.call_profile_id.value_or(""), f.cli_number ? *f.cli_number : "<nil>", flag(f.ignore_port),
                     flag(f.ignore_transport));
}

}  // namespace

std::span<const Schema* const> Schemas() { return kSchemas; }

// The status key stays in each route even when its value is held back, so the record has the same
// shape in every answer. Create and update pass false; the two read handlers use the default and
// show the status.
Json TrunkJson(const Trunk& t, bool with_status) {
  Json routes = Json::array();
  for (const Route& r : t.Routes) {
    routes.push_back(Json{{"address", r.Address},
                          {"port", r.Port},
                          {"transport", r.Transport},
                          {"status", with_status ? r.Status : ""}});
  }
  return Json{{"id", t.ID},
              {"name", t.Name},
              {"call_profile_id", t.CallProfileID},
              {"cli_number", t.CliNumber},
              {"ignore_incoming_port", t.IgnoreIncomingPort},
              {"ignore_incoming_transport", t.IgnoreIncomingTransport},
              {"routes", std::move(routes)}};
}

// The log counterpart of TrunkJson, with the same fields on one line. Create and update log it
// without route statuses, and a deletion logs them.
std::string TrunkText(const Trunk& t, bool with_status) {
  return fmt::format("{{ID:{} Name:{} CallProfileID:{} CliNumber:{} IgnoreIncomingPort:{} "
                     "IgnoreIncomingTransport:{} Routes:{}}}",
                     t.ID, t.Name, t.CallProfileID, t.CliNumber, t.IgnoreIncomingPort, t.IgnoreIncomingTransport,
                     RoutesText(t.Routes, with_status));
}

Response TrunksController::CreateTrunk(const Context& c) const {
  auto body = httpserver::BindForm(c.request, kCreateForm);
  if (!body) {
    // Nothing could be read from a body that didn't bind, so the line shows an empty form.
    log_.Warnf("CreateTrunk error: %s, wrong json format: %s", FormText({}), body.error().Text());
    return BadRequest(c, "wrong json format: ", body.error().Text());
  }
  // Read before validation so that the warning below can show the rejected values. UpdateTrunkByID
  // logs only the id on failure and therefore reads its form later.
  TrunkForm form = ReadForm(*body);
  if (auto v = httpserver::ValidateForm(kCreateForm, *body); !v.Ok()) {
    log_.Warnf("CreateTrunk error: %s, validation failure: %s", FormText(form), v.Text());
    return BadRequest(c, "validation failure: ", v.Text());
  }
  Trunk trunk;
  // The dereferences rely on the check above: kCreateForm demands each of these fields. The values
  // are copied and not moved out of the form, because the database error branch still prints it
  // after trunk has been given away.
  trunk.Name = *form.name;
  trunk.Routes = *form.routes;
  trunk.CallProfileID = *form.call_profile_id;
  trunk.CliNumber = *form.cli_number;
  trunk.IgnoreIncomingPort = *form.ignore_port;
  trunk.IgnoreIncomingTransport = *form.ignore_transport;
  auto stored = db_.CreateTrunk(std::move(trunk));
  if (!stored) {
    log_.Warnf("CreateTrunk error: %s, database error: %s", FormText(form), stored.error().Text());
    return BadRequest(c, "database error: ", stored.error().Text());
  }
  // The log and the answer use the trunk that storage returned, which carries the id that the form
  // has no field for.
  log_.Infof("CreateTrunk query successful: %s", TrunkText(*stored, false));
  return httpserver::JsonAnswer(c, status::ok, TrunkJson(*stored, false));
}

Response TrunksController::GetTrunksList(const Context& c) const {
  // Starts as an array so that an empty storage is answered with an empty list and not with null.
  Json list = Json::array();
  for (const auto& t : db_.GetListOfTrunks()) list.push_back(TrunkJson(t));
  log_.Info("GetTrunksList query successful");
  return httpserver::JsonAnswer(c, status::ok, httpserver::ListEnvelope("trunks", std::move(list)));
}

Response TrunksController::GetTrunkByID(const Context& c) const {
  const std::string id = c.match.Param("trunk_id");
  // An empty id is refused before storage is asked. The same check opens update and delete.
  if (id.empty()) {
    log_.Warnf("GetTrunkByID error: trunkID %s, invalid trunk_id param", id);
    return BadRequest(c, "invalid trunk_id param: ", id);
  }
  auto trunk = db_.GetTrunkByID(id);
  if (!trunk) {
    log_.Warnf("GetTrunkByID error: trunkID %s, database error: %s", id, trunk.error().Text());
    return BadRequest(c, "database error: ", trunk.error().Text());
  }
  log_.Infof("GetTrunkByID query successful, trunkID %s", id);
  return httpserver::JsonAnswer(c, status::ok, TrunkJson(*trunk));
}

Response TrunksController::UpdateTrunkByID(const Context& c) const {
  const std::string id = c.match.Param("trunk_id");
  if (id.empty()) {
    log_.Warnf("UpdateTrunkByID error: trunkID %s, invalid trunk_id param", id);
    return BadRequest(c, "invalid trunk_id param: ", id);
  }
  auto body = httpserver::BindForm(c.request, kUpdateForm);
  if (!body) {
    log_.Warnf("UpdateTrunkByID error: trunkID %s, wrong json format: %s", id, body.error().Text());
    return BadRequest(c, "wrong json format: ", body.error().Text());
  }
  // Runs before storage is touched, so an invalid form is reported as such even when the trunk
  // doesn't exist.
  if (auto v = httpserver::ValidateForm(kUpdateForm, *body); !v.Ok()) {
    log_.Warnf("UpdateTrunkByID error: trunkID %s, validation failure: %s", id, v.Text());
    return BadRequest(c, "validation failure: ", v.Text());
  }
  // The old trunk serves three ends: an unknown id stops here, missing values are filled in from
  // it, and the log shows it beside the new one.
  auto old = db_.GetTrunkByID(id);
  if (!old) {
    log_.Warnf("UpdateTrunkByID error: trunkID %s, database error: %s", id, old.error().Text());
    return BadRequest(c, "database error: ", old.error().Text());
  }
  TrunkForm form = ReadForm(*body);
  // Carries two kinds of values. An empty name, profile id or route list goes to storage as the
  // sign for no change, as the form's descriptions promise, while cli_number and the flags are
  // always final values. For a form with only the name b2, Name is b2, Routes and CallProfileID
  // are empty, and the other three repeat the old trunk.
  Trunk change;
  change.Name = form.name.value_or("");
  change.Routes = form.routes.value_or(std::vector<Route>{});
  change.CallProfileID = form.call_profile_id.value_or("");
  // An empty number is a real choice (the server's number is used), so it can't also stand for no
  // change. Sent as an empty string it clears the old number; only when it is missing does the old
  // one return.
  change.CliNumber = form.cli_number.value_or(old->CliNumber);
  change.IgnoreIncomingPort = form.ignore_port.value_or(old->IgnoreIncomingPort);
  change.IgnoreIncomingTransport = form.ignore_transport.value_or(old->IgnoreIncomingTransport);
  auto updated = db_.UpdateTrunkByID(id, std::move(change));
  if (!updated) {
    log_.Warnf("UpdateTrunkByID error: trunkID %s, database error: %s", id, updated.error().Text());
    return BadRequest(c, "database error: ", updated.error().Text());
  }
  log_.Infof("UpdateTrunkByID query successful; old value: %s; updated value: %s", TrunkText(*old, false),
             TrunkText(*updated, false));
  return httpserver::JsonAnswer(c, status::ok, TrunkJson(*updated, false));
}

Response TrunksController::DeleteTrunkByID(const Context& c) const {
  const std::string id = c.match.Param("trunk_id");
  if (id.empty()) {
    log_.Warnf("DeleteTrunkByID error: trunkID %s, invalid trunk_id param", id);
    return BadRequest(c, "invalid trunk_id param: ", id);
  }
  // Has to come before the deletion, since the log line at the end describes the trunk that is
  // gone. It also turns an unknown id into an error answer.
  auto old = db_.GetTrunkByID(id);
  if (!old) {
    log_.Warnf("DeleteTrunkByID error: trunkID %s, database error: %s", id, old.error().Text());
    return BadRequest(c, "database error: ", old.error().Text());
  }
  if (auto deleted = db_.DeleteTrunkByID(id); !deleted) {
    log_.Warnf("DeleteTrunkByID error: trunkID %s, database error: %s", id, deleted.error().Text());
    return BadRequest(c, "database error: ", deleted.error().Text());
  }
  log_.Infof("DeleteTrunkByID query successful; deleted trunk: %s", TrunkText(*old));
  // There is no record left to show, so the answer is a text. The id comes from the request path
  // and is escaped before it is echoed.
  return httpserver::TextAnswer(c, status::ok, fmt::format("trunk {} successfully deleted", httpserver::HtmlEscape(id)));
}

}  // namespace trunks
