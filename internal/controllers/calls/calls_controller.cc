/*
 * Serves the live calls: places one, lists them, reads one and hangs one up. Reads come from the
 * database service, while placing goes through the place_call option and hanging up through the
 * calls manager, so a call can have a record and yet no longer be known to the manager. Durations
 * are counted up to the clock option at the time of the answer. The two handlers that wait on
 * other work are coroutines; the plain reads return directly.
 */
#include "internal/controllers/calls/calls_controller.h"

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>

#include "internal/controllers/calls/call_records.h"
#include "pkg/common/async/signal.h"
#include "pkg/common/async/spawn.h"
#include "pkg/common/async/timer.h"

namespace calls {
namespace {

namespace asio = boost::asio;
using httpserver::BadRequest;
using httpserver::Context;
using httpserver::Json;
using httpserver::Response;
using httpserver::http::status;

// Absent texts become empty strings, so CreateCall treats a missing field and an empty one alike.
// An absent or null bandwidth stays 0.
OutgoingCall ReadForm(const Json& body) {
  httpserver::FormReader r(body);
  OutgoingCall f;
  f.KamuSlug = r.Text("kamu_slug").value_or("");
  f.KamuRoom = r.Text("kamu_room").value_or("");
  f.Remote = r.Text("remote").value_or("");
  if (auto it = body.find("bandwidth"); it != body.end() && !it->is_null()) f.Bandwidth = it->get<std::int64_t>();
  f.TrunkID = r.Text("trunk_id").value_or("");
  f.TrunkName = r.Text("trunk_name").value_or("");
  return f;
}

// Doubled braces print as single ones in fmt, so the result reads {KamuSlug:... TrunkName:...}.
std::string FormText(const OutgoingCall& f) {
  return fmt::format("{{KamuSlug:{} KamuRoom:{} Remote:{} Bandwidth:{} TrunkID:{} TrunkName:{}}}", f.KamuSlug,
                     f.KamuRoom, f.Remote, f.Bandwidth, f.TrunkID, f.TrunkName);
}

}  // namespace

// Checks run from the form's shape to its fields, then to the rules between fields, and the call
// is placed only when all of them pass. Each failure is logged and answered before anything is
// started.
asio::awaitable<Response> CallsController::CreateCall(const Context& c) const {
  const httpserver::Schema& schema = CreateCallForm();
  auto body = httpserver::BindForm(c.request, schema);
  if (!body) {
    log_.Warnf("CreateCall error: %s, wrong json format: %s", FormText({}), body.error().Text());
    co_return BadRequest(c, "wrong json format: ", body.error().Text());
  }
  // Read before the validation so that a refused form can still be logged with its values.
  const OutgoingCall form = ReadForm(*body);
  if (auto v = httpserver::ValidateForm(schema, *body); !v.Ok()) {
    log_.Warnf("CreateCall error: %s, validation failure: %s", FormText(form), v.Text());
    co_return BadRequest(c, "validation failure: ", v.Text());
  }
  // Exactly one of slug and room number must be given, while a trunk may be named by ID, by name
  // or not at all. For example, a room number with both trunk fields passes the first two tests
  // and stops at the third. The missing place_call comes last, so a faulty form is told about its
  // own fault first; past this chain the function is known to be callable.
  std::string_view refusal;
  if (form.KamuSlug.empty() && form.KamuRoom.empty()) {
    refusal = "no slug and room number specified, only one parameter must be specified";
  } else if (!form.KamuSlug.empty() && !form.KamuRoom.empty()) {
    refusal = "both slug and room number specified, one of the parameters must be specified";
  } else if (!form.TrunkID.empty() && !form.TrunkName.empty()) {
    refusal = "both trunk ID and trunk name specified, only one of the parameters must be specified";
  } else if (!options_.place_call) {
    refusal = "outgoing calls are not available";
  }
  if (!refusal.empty()) {
    log_.Warnf("CreateCall error: %s", refusal);
    co_return httpserver::TextAnswer(c, status::bad_request, std::string(refusal));
  }
  auto placed = co_await options_.place_call(form);
  if (!placed) {
    log_.Warnf("CreateCall error: %s", placed.error().Text());
    // The error text is not fixed here, unlike the refusals above, so it is escaped before it goes
    // into the answer.
    co_return httpserver::TextAnswer(c, status::bad_request, httpserver::HtmlEscape(placed.error().Text()));
  }
  const Json answer = CallShortJson(*placed, SinceStart(*placed, options_.clock()), false);
  log_.Infof("CreateCall query successful: %s", CallText(*placed));
  co_return httpserver::JsonAnswer(c, status::ok, answer);
}

Response CallsController::GetActiveCallsList(const Context& c) const {
  // One clock reading serves the whole list, so the durations of its rows are comparable with each
  // other.
  const auto now = options_.clock();
  const auto calls = db_.GetActiveCallsSnapshot();
  std::vector<std::chrono::nanoseconds> durations;
  durations.reserve(calls.size());
  // Keeps durations[i] matched to calls[i]; the list writer pairs them by position.
  for (const auto& listed : calls) durations.push_back(SinceStart(listed.start, now));
  log_.Info("GetActiveCallsList query successful");
  return CallsListAnswer(c, calls, durations, false);
}

Response CallsController::GetCallByID(const Context& c) const {
  const std::string id = c.match.Param("call_id");
  if (id.empty()) {
    log_.Warnf("GetCallByID error: callID %s, invalid call_id param", id);
    return BadRequest(c, "invalid call_id param: ", id);
  }
  auto call = db_.GetCallByID(id);
  if (!call) {
    log_.Warnf("GetCallByID error: callID %s, database error: %s", id, call.error().Text());
    return BadRequest(c, "database error: ", call.error().Text());
  }
  log_.Infof("GetCallByID query successful, callID %s", id);
  return httpserver::JsonAnswer(c, status::ok, CallJson(*call, SinceStart(*call, options_.clock()), false));
}

// Needs both the record and the live call: the record supplies the text for the log, the manager
// supplies the object to close. Failing either one is answered as a bad request, and nothing is
// closed.
asio::awaitable<Response> CallsController::DeleteCallByID(const Context& c) const {
  const std::string id = c.match.Param("call_id");
  if (id.empty()) {
    log_.Warnf("DeleteCallByID error: callID %s, invalid call_id param", id);
    co_return BadRequest(c, "invalid call_id param: ", id);
  }
  auto record = db_.GetCallByID(id);
  if (!record) {
    log_.Warnf("DeleteCallByID error: callID %s, database error: %s", id, record.error().Text());
    co_return BadRequest(c, "database error: ", record.error().Text());
  }
  // The call may have ended by itself since its record was read: then the manager has none.
  sipcall::CallPtr call = options_.manager ? options_.manager->GetCall(id) : nullptr;
  if (!call) {
    log_.Warnf("DeleteCallByID error: callID %s doesn`t exist", id);
    co_return BadRequest(c, "callID ", id + " doesn`t exist");
  }
  // The close ends the dialog with a BYE; its answer may take long or never come. The close
  // runs in a task of its own, so the operator's answer waits for it only a bounded time.
  common::async::Signal closed;
  auto executor = common::async::UnderlyingExecutor(co_await asio::this_coro::executor);
  // The task holds its own copy of the call pointer and of the signal, so it can go on after this
  // handler has returned. Closing the signal on exit is what wakes the wait below early.
  common::async::Spawn(
      executor, [call]() { return call->CloseCallExecution(std::string(kStoppedByAdmin)); },
      {.name = "call hang-up by the administration API", .on_exit = [closed] { closed.Close(); }});
  // The second test covers a close that finishes just as the time runs out. A slow close is only
  // logged, with the default wait as 3000 ms, and the client still gets the success answer.
  if (co_await common::async::SleepFor(options_.close_wait, closed) && !closed.IsClosed()) {
    log_.Infof("DeleteCallByID: callID %s still closing after %d ms; answered", id, options_.close_wait.count());
  }
  // The record was read before the hang-up, so the logged text shows the call as it was then.
  log_.Infof("DeleteCallByID query successful; deleted call: %s", CallText(*record));
  co_return httpserver::TextAnswer(c, status::ok, fmt::format("call {} successfully deleted", httpserver::HtmlEscape(id)));
}

}  // namespace calls
