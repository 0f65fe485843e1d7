// The platform's side of the outgoing-calls benchmark: StartCall at a steady rate over one
// channel (grpc++'s callback API, so that a slow answer holds back no later call), each call
// named PREFIX-N. Prints one line per call, "PREFIX-N SENT_NS OK|<code>", with the wall-clock
// time it was sent, for the run script to meet with the ringing the media controller saw.
//
//   outgoing_load 127.0.0.1:9090 RATE COUNT PREFIX

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include "proto/sipserver/sipserver.grpc.pb.h"

namespace {

struct Call {
  grpc::ClientContext context;
  sipserver::StartCallRequest request;
  sipserver::StartCallResponse response;
  int64_t sent_ns = 0;
  grpc::Status status;
};

int64_t WallNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s ADDRESS RATE COUNT PREFIX\n", argv[0]);
    return 2;
  }
  const std::string address = argv[1];
  const double rate = std::atof(argv[2]);
  const int count = std::atoi(argv[3]);
  const std::string prefix = argv[4];
  auto stub = sipserver::Sipserver::NewStub(grpc::CreateChannel(address, grpc::InsecureChannelCredentials()));
  std::vector<std::unique_ptr<Call>> calls;
  calls.reserve(static_cast<std::size_t>(count));
  std::mutex mu;
  std::condition_variable done_cv;
  int done = 0;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) {
    std::this_thread::sleep_until(start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                              std::chrono::duration<double>(i / rate)));
    auto call = std::make_unique<Call>();
    call->request.set_eventid("ev-bench");
    call->request.set_callsessionid(prefix + "-" + std::to_string(i));
    call->request.set_phonenumber("+79991234567");
    call->request.set_organizationid("org-bench");
    call->request.set_groupid("bench");
    call->context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    call->sent_ns = WallNs();
    Call* c = call.get();
    calls.push_back(std::move(call));
    stub->async()->StartCall(&c->context, &c->request, &c->response, [c, &mu, &done, &done_cv](grpc::Status s) {
      std::lock_guard lock(mu);
      c->status = std::move(s);
      ++done;
      done_cv.notify_one();
    });
  }
  {
    std::unique_lock lock(mu);
    done_cv.wait(lock, [&] { return done == count; });
  }
  for (const auto& c : calls) {
    std::printf("%s %lld %s\n", c->request.callsessionid().c_str(), static_cast<long long>(c->sent_ns),
                c->status.ok() ? "OK" : std::to_string(static_cast<int>(c->status.error_code())).c_str());
  }
  return 0;
}
