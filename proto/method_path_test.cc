// The paths the generated code puts on the wire, seen from the other end of a real gRPC call:
// the stubs this program calls with must reach the platform's methods, and the services it
// serves must answer the platform's paths.
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "proto/api_client/api_client.grpc.pb.h"
#include "proto/mediacontroller/mediacontroller.grpc.pb.h"
#include "proto/sipserver/sipserver.grpc.pb.h"
#include "proto/transcoder_server_callbacks/transcoder_server_callbacks.grpc.pb.h"

namespace {

// Answers every call Unimplemented and remembers the path it came on.
class PathRecorder : public grpc::CallbackGenericService {
 public:
  // Called on gRPC's own threads, so the list is locked. The path is stored before the base class
  // finishes the call, so a client that has its status back can rely on the path being there.
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override {
    {
      std::lock_guard lock(mu_);
      paths_.push_back(ctx->method());
    }
    // The base implementation gives a reactor that finishes the call as UNIMPLEMENTED.
    return CallbackGenericService::CreateReactor(ctx);
  }

  // Hands out a copy so the caller can inspect it without the lock.
  std::vector<std::string> Paths() {
    std::lock_guard lock(mu_);
    return paths_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> paths_;
};

using Channel = std::shared_ptr<grpc::Channel>;

// Makes one call through the generated stub's blocking method.
template <typename Stub, typename Request, typename Response>
std::function<void(const Channel&)> Call(grpc::Status (Stub::*rpc)(grpc::ClientContext*,
                                                                   const Request&, Response*)) {
  // Holds just the member pointer; the stub, context and messages are made anew per call, as a
  // ClientContext may not be reused. Stub, Request and Response are deduced from the pointer, so a
  // table row needs no type arguments.
  return [rpc](const Channel& channel) {
    Stub stub(channel);
    grpc::ClientContext context;
    Request request;
    Response response;
    const grpc::Status status = (stub.*rpc)(&context, request, &response);
    // UNIMPLEMENTED is the expected outcome: it comes from the recorder, so the call travelled as
    // far as the server. A transport failure would give another code.
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  };
}

// Pairs a path written out by hand with a call whose path comes from the generated code, so that
// the two can disagree.
struct StubCase {
  std::string path;
  std::function<void(const Channel&)> call;
};

TEST(MethodPathTest, GeneratedStubsCallThePlatformsPaths) {
  using Api = proto::ApiClients::Stub;
  using Mc = mediacontroller::mediacontroller::Stub;
  // Lists the client methods in use, not all that the services offer. A newly used stub method
  // needs a row here.
  const std::vector<StubCase> cases = {
      {"/proto.ApiClients/GetEventByID", Call(&Api::GetEventByID)},
      {"/proto.ApiClients/GetEventBySipNumber", Call(&Api::GetEventBySipNumber)},
      {"/proto.ApiClients/GetEventBySlug", Call(&Api::GetEventBySlug)},
      {"/proto.ApiClients/GetUserForSIP", Call(&Api::GetUserForSIP)},
      {"/proto.ApiClients/GetTicket", Call(&Api::GetTicket)},
      {"/proto.ApiClients/IsRequiredAccessCode", Call(&Api::IsRequiredAccessCode)},
      {"/proto.ApiClients/GetAccessCode", Call(&Api::GetAccessCode)},
      {"/proto.ApiClients/CheckAccessCode", Call(&Api::CheckAccessCode)},
      {"/mediacontroller.mediacontroller/AddOutputSipTranslator",
       Call(&Mc::AddOutputSipTranslator)},
      {"/mediacontroller.mediacontroller/RemoveOutputSipTranslator",
       Call(&Mc::RemoveOutputSipTranslator)},
      {"/mediacontroller.mediacontroller/RequestKeyFrameSipTranslator",
       Call(&Mc::RequestKeyFrameSipTranslator)},
      {"/mediacontroller.mediacontroller/SetBitrateSipTranslator",
       Call(&Mc::SetBitrateSipTranslator)},
      {"/mediacontroller.mediacontroller/SetOutputLiveSipTranslator",
       Call(&Mc::SetOutputLiveSipTranslator)},
      {"/mediacontroller.mediacontroller/AddVideoOutputTransServer",
       Call(&Mc::AddVideoOutputTransServer)},
      {"/mediacontroller.mediacontroller/RemoveOutputTransServer",
       Call(&Mc::RemoveOutputTransServer)},
      {"/mediacontroller.mediacontroller/RequestKeyFrameTransServer",
       Call(&Mc::RequestKeyFrameTransServer)},
      {"/mediacontroller.mediacontroller/SetBitrateTransServer", Call(&Mc::SetBitrateTransServer)},
      {"/mediacontroller.mediacontroller/SetOutputLiveTransServer",
       Call(&Mc::SetOutputLiveTransServer)},
      {"/mediacontroller.mediacontroller/ChangeTiles", Call(&Mc::ChangeTiles)},
      {"/mediacontroller.mediacontroller/ChangeNoiseSuppressionStateSFU",
       Call(&Mc::ChangeNoiseSuppressionStateSFU)},
      {"/mediacontroller.mediacontroller/UpdatePhoneCallStatus", Call(&Mc::UpdatePhoneCallStatus)},
  };

  // Declared before the server, which keeps a pointer to it, so it is destroyed after the server.
  PathRecorder recorder;
  grpc::ServerBuilder builder;
  // A generic service receives calls to methods no registered service claims. None is registered
  // here, so all calls land in the recorder.
  builder.RegisterCallbackGenericService(&recorder);
  // No listening port is added; the server is reached through the in-process channel alone.
  const auto server = builder.BuildAndStart();
  ASSERT_NE(server, nullptr);
  const auto channel = server->InProcessChannel(grpc::ChannelArguments());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].path);
    cases[i].call(channel);
    const auto paths = recorder.Paths();
    // One more path per call, so after case i = 0 there is 1. A retried or missing call would
    // change the count, and the assertion stops before back() is read on an empty list.
    ASSERT_EQ(paths.size(), i + 1);
    EXPECT_EQ(paths.back(), cases[i].path);
  }
  server->Shutdown();
}

// The handlers accept anything and leave the response at its defaults, because the status alone
// tells whether a path reached one of them.
class Sipserver final : public sipserver::Sipserver::Service {
  grpc::Status StartCall(grpc::ServerContext*, const sipserver::StartCallRequest*,
                         sipserver::StartCallResponse*) override {
    return grpc::Status::OK;
  }
  grpc::Status CancelCall(grpc::ServerContext*, const sipserver::CancelCallRequest*,
                          sipserver::CancelCallResponse*) override {
    return grpc::Status::OK;
  }
  grpc::Status GetCallGroupsByOrgID(grpc::ServerContext*, const sipserver::GetCallGroupsRequest*,
                                    sipserver::GetCallGroupsResponse*) override {
    return grpc::Status::OK;
  }
};

// Same idea for the callback service: an OK status means that the path was routed here.
class Callbacks final : public transcoder_server_callbacks::TranscoderServerCallbacks::Service {
  grpc::Status RequestKeyFrame(grpc::ServerContext*,
                               const transcoder_server_callbacks::RequestKeyFrameRequest*,
                               transcoder_server_callbacks::RequestKeyFrameResponse*) override {
    return grpc::Status::OK;
  }
};

// OK means the path found a handler, UNIMPLEMENTED that the server knows no such method.
struct ServedCase {
  std::string path;
  grpc::StatusCode code;
};

TEST(MethodPathTest, ServedServicesAnswerThePlatformsPaths) {
  // The failing rows differ from a real path in one spot: the case of a letter in the service or
  // method, a missing package, or another package name.
  const std::vector<ServedCase> cases = {
      {"/sipserver.Sipserver/StartCall", grpc::StatusCode::OK},
      {"/sipserver.Sipserver/CancelCall", grpc::StatusCode::OK},
      {"/sipserver.Sipserver/GetCallGroupsByOrgID", grpc::StatusCode::OK},
      {"/transcoder_server_callbacks.TranscoderServerCallbacks/RequestKeyFrame",
       grpc::StatusCode::OK},
      // Paths are matched exactly, case included.
      {"/sipserver.SipServer/StartCall", grpc::StatusCode::UNIMPLEMENTED},
      {"/sipserver.Sipserver/startCall", grpc::StatusCode::UNIMPLEMENTED},
      {"/Sipserver/StartCall", grpc::StatusCode::UNIMPLEMENTED},
      {"/transcoder_server.TranscoderServerCallbacks/RequestKeyFrame",
       grpc::StatusCode::UNIMPLEMENTED},
      {"/transcoder_server_callbacks.TranscoderServerCallbacks/RequestKeyframe",
       grpc::StatusCode::UNIMPLEMENTED},
  };

  // Both services are registered by pointer and have to outlive the server declared below them.
  Sipserver sipserver;
  Callbacks callbacks;
  grpc::ServerBuilder builder;
  builder.RegisterService(&sipserver);
  builder.RegisterService(&callbacks);
  const auto server = builder.BuildAndStart();
  ASSERT_NE(server, nullptr);
  // A generic stub sends whatever path it is given, so paths with no generated method can be tried
  // as well.
  grpc::GenericStub stub(server->InProcessChannel(grpc::ChannelArguments()));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    grpc::ClientContext context;
    grpc::Slice empty("");  // every request record decodes from zero bytes
    // One slice of zero length is a valid message in which all fields have their defaults.
    const grpc::ByteBuffer request(&empty, 1);
    grpc::ByteBuffer response;
    std::promise<grpc::Status> done;
    // The callback runs on a gRPC thread and writes to locals of this iteration. Waiting on the
    // future below keeps the context, buffers and promise alive until the call is over.
    stub.UnaryCall(&context, c.path, grpc::StubOptions(), &request, &response,
                   [&done](grpc::Status status) { done.set_value(std::move(status)); });
    EXPECT_EQ(done.get_future().get().error_code(), c.code);
  }
  server->Shutdown();
}

}  // namespace
