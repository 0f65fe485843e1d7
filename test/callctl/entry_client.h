#pragma once
// Tests only: a grpc++ client of the gRPC entry's "sipserver.Sipserver", as the platform calls
// it: phone calls into room ev-1 through group "phones" of organization "org-1".

#include <chrono>
#include <memory>
#include <string>

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include "proto/sipserver/sipserver.grpc.pb.h"

namespace callctl {

class EntryClient {
 public:
  explicit EntryClient(int port)
      : stub_(sipserver::Sipserver::NewStub(
            grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()))) {}

  grpc::Status StartCall(const std::string& session, const std::string& phone = "+79991234567") const {
    sipserver::StartCallRequest request;
    request.set_eventid("ev-1");
    request.set_callsessionid(session);
    request.set_phonenumber(phone);
    request.set_organizationid("org-1");
    request.set_groupid("phones");
    sipserver::StartCallResponse response;
    grpc::ClientContext context;
    Prepare(context);
    return stub_->StartCall(&context, request, &response);
  }
  grpc::Status CancelCall(const std::string& session) const {
    sipserver::CancelCallRequest request;
    request.set_callsessionid(session);
    sipserver::CancelCallResponse response;
    grpc::ClientContext context;
    Prepare(context);
    return stub_->CancelCall(&context, request, &response);
  }
  sipserver::Sipserver::Stub& Stub() const { return *stub_; }

 private:
  // A call waits for the channel to connect (bounded) rather than failing at its first try.
  static void Prepare(grpc::ClientContext& context) {
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    context.set_wait_for_ready(true);
  }
  std::unique_ptr<sipserver::Sipserver::Stub> stub_;
};

}  // namespace callctl
