/*
 * Keeps scripts and records per method name under one mutex and answers RPCs from them. Handle
 * stores the time left and a copy of the request, copies the script out, then runs observer, delay
 * and answer with the lock released, so a slow answer holds up no other call and a callback may
 * use the fake's own methods.
 */
#include "test/fakes/fake_service.h"

#include <thread>

namespace fakes {

void FakeService::Fail(const std::string& method, grpc::Status status) {
  std::lock_guard lock(mu_);
  // Replaces the answer only. A delay set before stays, so Fail and Delay together give a late
  // failure, in either order.
  script_[method].answer = [status](const Message&, Message*) { return status; };
}

void FakeService::Delay(const std::string& method, std::chrono::milliseconds delay) {
  std::lock_guard lock(mu_);
  script_[method].delay = delay;
}

void FakeService::OnEveryRequest(Observer observer) {
  std::lock_guard lock(mu_);
  observer_ = std::move(observer);
}

size_t FakeService::Calls(const std::string& method) const {
  std::lock_guard lock(mu_);
  auto it = requests_.find(method);
  return it == requests_.end() ? 0 : it->second.size();
}

std::vector<std::chrono::milliseconds> FakeService::DeadlinesLeft(const std::string& method) const {
  std::lock_guard lock(mu_);
  auto it = deadlines_left_.find(method);
  return it == deadlines_left_.end() ? std::vector<std::chrono::milliseconds>{} : it->second;
}

grpc::Status FakeService::Handle(std::string_view method, grpc::ServerContext* context,
                                 const Message& request, Message* response) {
  const auto deadline = context->deadline();
  // A missing deadline is time_point::max() and is kept apart from real ones. Otherwise floor
  // rounds down: 1999.6 ms gives 1999, and a deadline passed by 0.2 ms gives -1.
  const auto left = deadline == std::chrono::system_clock::time_point::max()
                        ? std::chrono::milliseconds::max()
                        : std::chrono::floor<std::chrono::milliseconds>(deadline - std::chrono::system_clock::now());
  Script script;
  Observer observer;
  {
    std::lock_guard lock(mu_);
    deadlines_left_[std::string(method)].push_back(left);
    // New makes a message of the request's own concrete type, which the cast in Requests relies
    // on.
    std::unique_ptr<Message> copy(request.New());
    copy->CopyFrom(request);
    requests_[std::string(method)].push_back(std::move(copy));
    if (auto it = script_.find(method); it != script_.end()) script = it->second;
    observer = observer_;
  }
  if (observer) observer(method, request);
  // Counted after the record is stored, so a test that sees the total rise also finds the request.
  total_calls_.fetch_add(1);
  const auto until = std::chrono::steady_clock::now() + script.delay;
  // Sleeping in short steps lets a cancel end the delay early. With no delay the loop is skipped,
  // and a cancelled call is not counted.
  while (std::chrono::steady_clock::now() < until) {
    if (context->IsCancelled()) {
      cancelled_.fetch_add(1);
      return grpc::Status(grpc::StatusCode::CANCELLED, "cancelled by the caller");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (!script.answer) return grpc::Status::OK;
  return script.answer(request, response);
}

}  // namespace fakes
