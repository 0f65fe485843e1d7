#pragma once
// The scriptable core of every fake platform service: per RPC an answer function, a status, a
// delay, and the record of the requests received. The typed services (FakeApiClients,
// FakeMediaController) route each RPC through Handle.

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/message.h>
#include <grpcpp/server_context.h>
#include <grpcpp/support/status.h>

namespace fakes {

class FakeService {
 public:
  using Message = google::protobuf::Message;
  using Answer = std::function<grpc::Status(const Message& request, Message* response)>;

  // The answer of one RPC: fills the response and gives the status. Without one, an RPC
  // answers OK with an empty response.
  template <class Request, class Response>
  void On(const std::string& method, std::function<grpc::Status(const Request&, Response*)> answer) {
    std::lock_guard lock(mu_);
    script_[method].answer = [answer = std::move(answer)](const Message& req, Message* resp) {
      return answer(static_cast<const Request&>(req), static_cast<Response*>(resp));
    };
  }
  // A fixed answer for one RPC.
  template <class Response>
  void Reply(const std::string& method, const Response& response) {
    std::lock_guard lock(mu_);
    script_[method].answer = [response](const Message&, Message* resp) {
      resp->CopyFrom(response);
      return grpc::Status::OK;
    };
  }
  // Fails one RPC with this status.
  void Fail(const std::string& method, grpc::Status status);
  // Holds every answer of one RPC this long (ends early when the caller cancels).
  void Delay(const std::string& method, std::chrono::milliseconds delay);
  // Told of every request as it arrives, before it is answered (on the RPC's thread).
  using Observer = std::function<void(std::string_view method, const Message& request)>;
  void OnEveryRequest(Observer observer);

  // Copies of the requests received for one RPC, oldest first.
  template <class Request>
  std::vector<Request> Requests(const std::string& method) const {
    std::lock_guard lock(mu_);
    std::vector<Request> out;
    if (auto it = requests_.find(method); it != requests_.end()) {
      for (const auto& req : it->second) out.push_back(static_cast<const Request&>(*req));
    }
    return out;
  }
  size_t Calls(const std::string& method) const;
  size_t TotalCalls() const { return total_calls_.load(); }
  // Calls that were cancelled (by the caller, or by their deadline passing) while the fake
  // held the answer.
  size_t Cancelled() const { return cancelled_.load(); }
  // For each call of one RPC, oldest first, the time its deadline left it when it arrived, in
  // whole milliseconds (rounded down: the wire form of a timeout and the clock conversions add
  // fractions); milliseconds::max() for a call sent without a deadline.
  std::vector<std::chrono::milliseconds> DeadlinesLeft(const std::string& method) const;
  // How far above the caller's timeout such a reading can come: the timeout travels rounded up
  // to its wire unit, and the server turns it back into a time through its own clocks, so on a
  // busy machine the fake can read a millisecond or two more than the caller gave.
  static constexpr std::chrono::milliseconds kDeadlineReadSlack{3};

 protected:
  grpc::Status Handle(std::string_view method, grpc::ServerContext* context, const Message& request,
                      Message* response);

 private:
  struct Script {
    Answer answer;
    std::chrono::milliseconds delay{0};
  };
  mutable std::mutex mu_;
  std::map<std::string, Script, std::less<>> script_;
  Observer observer_;
  std::map<std::string, std::vector<std::unique_ptr<Message>>, std::less<>> requests_;
  std::map<std::string, std::vector<std::chrono::milliseconds>, std::less<>> deadlines_left_;
  std::atomic<size_t> total_calls_{0};
  std::atomic<size_t> cancelled_{0};
};

}  // namespace fakes
