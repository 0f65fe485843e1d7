#include "internal/grpcserver/grpc_server.h"

#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/support/server_callback.h>

namespace grpcserver {

namespace {

// Answers one call with a status and ends it.
class Refusal : public grpc::ServerGenericBidiReactor {
 public:
  explicit Refusal(grpc::Status status) { Finish(std::move(status)); }
  void OnDone() override { delete this; }
};

bool Served(const std::string& method) {
  return method.starts_with("/sipserver.Sipserver/") ||
         method.starts_with("/transcoder_server_callbacks.TranscoderServerCallbacks/");
}

std::string HostPort(const std::string& host, int64_t port) {
  const bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

}  // namespace

grpc::ServerGenericBidiReactor* GRPCServer::Generic::CreateReactor(grpc::GenericCallbackServerContext* context) {
  if (Served(context->method()) && refusing_.load())
    return new Refusal(grpc::Status(grpc::StatusCode::UNAVAILABLE, "the service is stopping"));
  return new Refusal(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "method " + context->method() + " not implemented"));
}

GRPCServer::GRPCServer(std::shared_ptr<const config::Config> cfg, logger::Logger log)
    : cfg_(std::move(cfg)), log_(std::move(log)) {}

GRPCServer::~GRPCServer() {
  if (server_) server_->Shutdown();
}

common::Result<void> GRPCServer::Start() {
  grpc::ServerBuilder builder;
  int port = 0;
  const std::string address = HostPort(cfg_->GRPC.Host, cfg_->GRPC.Port);
  builder.AddListeningPort(address, grpc::InsecureServerCredentials(), &port);
  // Only one process may listen on the port: another one is a bind failure, not a sharing.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  builder.RegisterCallbackGenericService(&generic_);
  server_ = builder.BuildAndStart();
  if (!server_ || port == 0) {
    common::Error error("listen tcp " + address + ": bind: address already in use or not available");
    log_.Errorf("%s", error);
    return std::unexpected(error);
  }
  log_.Infof("Start serve at %s:%d", cfg_->GRPC.Host, cfg_->GRPC.Port);
  server_->Wait();
  return {};
}

}  // namespace grpcserver
