/*
 * Wraps the platform's client API in coroutines: an operation fills a request, sends it through
 * the stub pool with a deadline and turns the answer into a result or an error. The event lookups
 * share one check that an event really came back, and other operations also refuse answers that
 * lack what the caller needs. The object's state is set at construction and only read afterwards
 * by these operations, while NewAPIClient validates the timeout and opens the connection first.
 */
#include "pkg/grpcclients/api_client.h"

#include <utility>

namespace grpcclients {

namespace {

// For RPCs that succeed but carry an unusable answer; the INTERNAL kind lets callers treat them
// like a failed call.
common::Error MissingAnswer(std::string text) {
  return common::Error(grpc::StatusCode::INTERNAL, std::move(text));
}

}  // namespace

// The organization id is used by GetUserForSIP alone. The timeout is taken as given, since
// NewAPIClient is where a non-positive one is refused.
APIClient::APIClient(std::shared_ptr<Connection> connection, std::string organization_id,
                     std::chrono::milliseconds timeout)
    : stubs_(std::move(connection)), organization_id_(std::move(organization_id)), timeout_(timeout) {}

// Takes the lookup as a task not yet started; it runs when awaited here. A failed call passes
// through with its own status, and only a successful answer is examined.
APIClient::Task<proto::EventResponse> APIClient::FoundEvent(Task<proto::EventResponse> call) const {
  auto answer = co_await std::move(call);
  if (!answer) co_return answer;
  if (!answer->has_event() || answer->event().id().empty()) {
    co_return common::Fail(grpc::StatusCode::NOT_FOUND, "event not found");
  }
  co_return answer;
}

// Parameters are taken by value because the coroutine body starts only when awaited, by which time
// a caller's temporary could be gone. For the same reason the deadline counts from that moment,
// not from the creation of the task.
APIClient::Task<proto::EventResponse> APIClient::GetEventByID(std::string event_id) const {
  proto::GetEventByIDRequest request;
  request.set_event_id(std::move(event_id));
  co_return co_await FoundEvent(stubs_.Call<proto::EventResponse>(
      [](auto* api, auto... a) { api->GetEventByID(a...); }, std::move(request), DeadlineAfter(timeout_)));
}

APIClient::Task<proto::EventResponse> APIClient::GetEventBySIPNumber(std::string sip_number) const {
  proto::GetEventBySIPNumberRequest request;
  request.set_sip_number(std::move(sip_number));
  co_return co_await FoundEvent(stubs_.Call<proto::EventResponse>(
      [](auto* api, auto... a) { api->GetEventBySipNumber(a...); }, std::move(request),
      DeadlineAfter(timeout_)));
}

APIClient::Task<proto::EventResponse> APIClient::GetEventBySlug(std::string slug) const {
  proto::GetEventBySlugRequest request;
  request.set_slug(std::move(slug));
  co_return co_await FoundEvent(stubs_.Call<proto::EventResponse>(
      [](auto* api, auto... a) { api->GetEventBySlug(a...); }, std::move(request), DeadlineAfter(timeout_)));
}

APIClient::Task<proto::AuthResponse> APIClient::GetUserForSIP(
    std::string sip_user_name, proto::GetUserForSIPRequest::UserRole role) const {
  proto::GetUserForSIPRequest request;
  request.set_fromusername(std::move(sip_user_name));
  request.set_role(role);
  // Sent even when empty; the platform decides what that means.
  request.set_organizationid(organization_id_);
  auto answer = co_await stubs_.Call<proto::AuthResponse>(
      [](auto* api, auto... a) { api->GetUserForSIP(a...); }, std::move(request), DeadlineAfter(timeout_));
  if (!answer) co_return answer;
  // An absent user and a user with an empty id get different texts, so that logs tell them apart.
  if (!answer->has_user()) co_return std::unexpected(MissingAnswer("platform returned no user"));
  if (answer->user().id().empty()) co_return std::unexpected(MissingAnswer("platform returned a user without id"));
  co_return answer;
}

APIClient::Task<proto::TicketResponse> APIClient::GetTicket(std::string event_id, std::string user_id) const {
  proto::GetTicketRequest request;
  request.set_eventid(std::move(event_id));
  request.set_userid(std::move(user_id));
  co_return co_await stubs_.Call<proto::TicketResponse>(
      [](auto* api, auto... a) { api->GetTicket(a...); }, std::move(request), DeadlineAfter(timeout_));
}

APIClient::Task<std::string> APIClient::GetPinIfPinLocked(std::string event_id, std::string user_id) const {
  // Both calls share one deadline: the operation as a whole is bounded.
  const Deadline deadline = DeadlineAfter(timeout_);
  proto::RequiredAccessCodeRequest required;
  // Copied, not moved, because the second request needs the event id again; the user id has no
  // further use and is moved.
  required.set_eventid(event_id);
  required.set_userid(std::move(user_id));
  auto is_required = co_await stubs_.Call<proto::RequiredAccessCodeResponse>(
      [](auto* api, auto... a) { api->IsRequiredAccessCode(a...); }, std::move(required), deadline);
  if (!is_required) co_return std::unexpected(is_required.error());
  // An empty text as success means that no code is needed, which is why an empty code further down
  // has to be an error.
  if (!is_required->isrequired()) co_return std::string();

  proto::AccessCodeRequest code_request;
  code_request.set_eventid(std::move(event_id));
  // Gets only the time the first call left over: with a limit of 10 s and 4 s spent asking, 6 s
  // remain.
  auto code = co_await stubs_.Call<proto::AccessCodeResponse>(
      [](auto* api, auto... a) { api->GetAccessCode(a...); }, std::move(code_request), deadline);
  if (!code) co_return std::unexpected(code.error());
  if (code->accesscode().empty()) {
    co_return std::unexpected(MissingAnswer("event requires an access code but the platform returned none"));
  }
  co_return std::move(*code->mutable_accesscode());
}

// A wrong code is still a successful call, with Result false and the counters filled in; an error
// means the check itself could not be made.
APIClient::Task<CheckResponse> APIClient::CheckAccessCode(std::string event_id, std::string user_id,
                                                          std::string access_code) const {
  proto::CheckAccessCodeRequest request;
  request.set_eventid(std::move(event_id));
  request.set_userid(std::move(user_id));
  request.set_accesscode(std::move(access_code));
  auto answer = co_await stubs_.Call<proto::CheckAccessCodeResponse>(
      [](auto* api, auto... a) { api->CheckAccessCode(a...); }, std::move(request), DeadlineAfter(timeout_));
  if (!answer) co_return std::unexpected(answer.error());
  CheckResponse check;
  check.Attempt = answer->countfaultattempts();
  check.MaxAttempts = answer->maxcodeaccessattempts();
  check.Result = answer->issuccess();
  co_return check;
}

common::Result<std::unique_ptr<APIClient>> NewAPIClient(const ConnectionSettings& settings,
                                                        std::string organization_id,
                                                        std::chrono::milliseconds timeout) {
  // Checked before connecting: a zero or negative timeout would give every call a deadline that
  // has already passed.
  if (timeout <= std::chrono::milliseconds::zero()) {
    return common::Fail("ApiGrpcClient timeout must be a positive duration");
  }
  auto connection = Connection::New(settings);
  if (!connection) return std::unexpected(connection.error());
  return std::make_unique<APIClient>(std::move(*connection), std::move(organization_id), timeout);
}

}  // namespace grpcclients
