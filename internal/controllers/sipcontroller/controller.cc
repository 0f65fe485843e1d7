/*
 * Answers a telephony webhook with JSON that routes the caller to the digits they entered. Before
 * answering it asks the use case about the room, within a bounded time, and only logs the outcome:
 * the answer is the same whether the check succeeds, fails, is skipped or is given up. A watchdog
 * task runs beside each request and logs when the handler is slow. Signals tie these tasks
 * together, their copies sharing one state.
 */
#include "internal/controllers/sipcontroller/controller.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/string.hpp>
#include <fmt/format.h>

#include "pkg/common/async/signal.h"
#include "pkg/common/async/spawn.h"
#include "pkg/common/async/timer.h"
#include "pkg/randstr/rand_str.h"

namespace sipcontroller {

// Kept in the handlers' coroutine frames, so of a named namespace.
namespace detail {

// Ends the watchdog on every way out of the handler.
struct Done {
  common::async::Signal signal;
  ~Done() { signal.Close(); }
};

// A room check in a task of its own, which outlives the request when it is given up.
struct Check {
  common::async::Signal done;
  boost::asio::cancellation_signal cancel;
  // Still empty after done is closed if the check ended with an exception.
  std::optional<common::Result<bool>> result;
};

}  // namespace detail

namespace {

namespace asio = boost::asio;
using httpserver::Json;
using httpserver::http::status;

// The second wait starts when the first ends, so waits of 5 s and 5 s log at 5 s and 10 s. Closing
// done ends either wait without a log line.
asio::awaitable<void> Watchdog(common::async::Signal done, logger::Logger log, std::chrono::milliseconds warn,
                               std::chrono::milliseconds error) {
  if (!co_await common::async::SleepFor(warn, done) || done.IsClosed()) co_return;
  log.Info("VeduzararRespTimeWarn more 5 seconds");
  if (!co_await common::async::SleepFor(error, done) || done.IsClosed()) co_return;
  log.Error("VeduzararRespTimeErr more 10 seconds");
}

// Header names are case-insensitive in HTTP, so the comparison must be too.
bool Hidden(std::string_view name) {
  return boost::beast::iequals(name, "authorization") || boost::beast::iequals(name, "proxy-authorization") ||
         boost::beast::iequals(name, "cookie");
}

}  // namespace

std::string DumpRequest(const httpserver::Request& request) {
  // Beast holds the version as one number: 11 gives 1 and 1, printed as HTTP/1.1.
  std::string dump = fmt::format("{} {} HTTP/{}.{}\r\n", std::string(request.method_string()),
                                 std::string(request.target()), request.version() / 10, request.version() % 10);
  for (const auto& field : request) {
    const std::string name(field.name_string());
    dump += name + ": " + (Hidden(name) ? std::string("[hidden]") : std::string(field.value())) + "\r\n";
  }
  dump += "\r\n";
  const std::string& body = request.body();
  // append stops at the end of a shorter body. The limit counts bytes, so it may cut a multibyte
  // character.
  dump.append(body, 0, kDumpBodyBytes);
  if (body.size() > kDumpBodyBytes) dump += fmt::format("... ({} more bytes)", body.size() - kDumpBodyBytes);
  return dump;
}

asio::awaitable<void> Controller::CheckRoom(const std::string& request_id, const std::string& digits) const {
  if (!sipUseCase_) co_return;
  // Counting first and comparing the earlier value keeps two requests from both taking the last
  // place. With a limit of 2 and two checks running, fetch_add returns 2, so the count is put back
  // and the check skipped.
  if (checks_->fetch_add(1) >= options_.max_checks) {
    checks_->fetch_sub(1);
    log_.Infof("request %s: room check of %s skipped, %d checks running", request_id, digits, options_.max_checks);
    co_return;
  }
  // The cancellation reaches the client's call on the task's strand.
  auto check = std::make_shared<detail::Check>();
  auto strand = asio::make_strand(common::async::UnderlyingExecutor(co_await asio::this_coro::executor));
  // The task holds copies of the digits and shared pointers, as it may outlive this coroutine. Its
  // place is given back only when it really ends, so a check that was given up still counts until
  // then.
  asio::co_spawn(
      strand,
      [uc = sipUseCase_, check, digits]() -> asio::awaitable<void> { check->result = co_await uc->CheckRoom(digits); },
      asio::bind_cancellation_slot(check->cancel.slot(), [check, checks = checks_](std::exception_ptr error) {
        if (error) common::async::LogEscapedException("webhook room check", error);
        checks->fetch_sub(1);
        check->done.Close();
      }));
  if (co_await common::async::SleepFor(options_.check_bound, check->done) && !check->done.IsClosed()) {
    log_.Infof("request %s: room check of %s given up after %d ms", request_id, digits, options_.check_bound.count());
    // A cancellation signal is not thread-safe, so it is emitted on the strand that runs the task.
    // The result is not read on this path, since the task may still be writing it.
    asio::post(strand, [check] { check->cancel.emit(asio::cancellation_type::terminal); });
    co_return;
  }
  // The exception behind a missing result was already logged on completion.
  if (!check->result) co_return;
  if (!*check->result) {
    log_.Infof("request %s: room check of %s: %s", request_id, digits, check->result->error().Text());
  } else {
    log_.Infof("request %s: room check of %s: guest access %v", request_id, digits, **check->result);
  }
}

asio::awaitable<httpserver::Response> Controller::Veduzarar(const httpserver::Context& c) const {
  const std::string id = randstr::RandStringRunes(24);
  // Its destructor stops the watchdog at either return and also when an exception leaves the
  // handler.
  detail::Done done;
  common::async::Spawn(
      co_await asio::this_coro::executor,
      Watchdog(done.signal, log_, options_.warn_after, options_.error_after), {.name = "webhook watchdog"});
  const std::string digits = c.QueryParam("Digits[DTMFCollect]").value_or("");
  const std::string caller = c.QueryParam("CallerNumber").value_or("");
  const std::string to = c.QueryParam("To").value_or("");
  log_.Infof("got TO %s", to);
  log_.Infof("Got operator query %s: %s", id, DumpRequest(c.request));
  // Both values are needed for the answer: the digits become to_did and the caller's number
  // becomes the caller_id.
  if (digits.empty() || caller.empty()) {
    log_.Info("no Digits[DTMFCollect] or CallerNumber");
    co_return httpserver::JsonAnswer(c, status::internal_server_error, Json{{"error", "query error"}});
  }
  co_await CheckRoom(id, digits);
  Json data{{"use_local_resources", true}, {"to_did", digits}};
  // Without the empty test, a request with no To would match an unset number and get the flag.
  if (!options_.outbound_flag_number.empty() && to == options_.outbound_flag_number) {
    data["outbound_flags"] = Json::array({"gw136"});
  }
  const Json answer{
      {"module", "dynamic_cid"},
      {"data", Json{{"action", "static"}, {"caller_id", Json{{"name", caller}, {"number", caller}}}}},
      {"children",
       Json{{"_", Json{{"module", "resources"}, {"data", std::move(data)}, {"children", Json::object()}}}}}};
  // The caller's text comes from the query and may not be valid UTF-8, on which a plain dump would
  // throw.
  log_.Infof("Send operator %s response %s", id, answer.dump(-1, ' ', false, Json::error_handler_t::replace));
  co_return httpserver::JsonAnswer(c, status::ok, answer);
}

}  // namespace sipcontroller
