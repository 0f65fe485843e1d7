/*
 * Turns the typed client API calls of the code under test into scripted, recorded ones: each
 * override passes its own name as a string, with the server context, request and response, to
 * Handle, and returns the status that comes back. The class has no state of its own; what a test
 * scripts and later reads lives in the FakeService base.
 */
#pragma once
// A fake of the platform's client API service, built from its schema: the RPCs the system
// calls answer through the FakeService script; every other RPC is unimplemented.

#include "proto/api_client/api_client.grpc.pb.h"
#include "test/fakes/fake_service.h"

namespace fakes {

// Both bases are needed: the generated Service is what a gRPC server registers, FakeService is
// what the test scripts and queries.
class FakeApiClients final : public proto::ApiClients::Service, public FakeService {
 public:
  grpc::Status GetEventByID(grpc::ServerContext* c, const proto::GetEventByIDRequest* req,
                            proto::EventResponse* resp) override {
    return Handle("GetEventByID", c, *req, resp);
  }
  // The script key has "Sip" where the request type has "SIP". A test that scripts
  // "GetEventBySIPNumber" leaves this call on its default OK with an empty response.
  grpc::Status GetEventBySipNumber(grpc::ServerContext* c, const proto::GetEventBySIPNumberRequest* req,
                                   proto::EventResponse* resp) override {
    return Handle("GetEventBySipNumber", c, *req, resp);
  }
  grpc::Status GetEventBySlug(grpc::ServerContext* c, const proto::GetEventBySlugRequest* req,
                              proto::EventResponse* resp) override {
    return Handle("GetEventBySlug", c, *req, resp);
  }
  grpc::Status GetUserForSIP(grpc::ServerContext* c, const proto::GetUserForSIPRequest* req,
                             proto::AuthResponse* resp) override {
    return Handle("GetUserForSIP", c, *req, resp);
  }
  grpc::Status GetTicket(grpc::ServerContext* c, const proto::GetTicketRequest* req,
                         proto::TicketResponse* resp) override {
    return Handle("GetTicket", c, *req, resp);
  }
  grpc::Status IsRequiredAccessCode(grpc::ServerContext* c, const proto::RequiredAccessCodeRequest* req,
                                    proto::RequiredAccessCodeResponse* resp) override {
    return Handle("IsRequiredAccessCode", c, *req, resp);
  }
  grpc::Status CheckAccessCode(grpc::ServerContext* c, const proto::CheckAccessCodeRequest* req,
                               proto::CheckAccessCodeResponse* resp) override {
    return Handle("CheckAccessCode", c, *req, resp);
  }
  grpc::Status GetAccessCode(grpc::ServerContext* c, const proto::AccessCodeRequest* req,
                             proto::AccessCodeResponse* resp) override {
    return Handle("GetAccessCode", c, *req, resp);
  }
};

}  // namespace fakes
