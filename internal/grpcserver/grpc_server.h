#pragma once
// The gRPC entry server: listens on GRPC.Host:Port and serves "sipserver.Sipserver" and
// "transcoder_server_callbacks.TranscoderServerCallbacks". Until call control answers them,
// every method is UNIMPLEMENTED; once the calls manager has stopped, UNAVAILABLE, so that the
// platform places no call on an instance that is going away.

#include <atomic>
#include <memory>

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/server.h>

#include "pkg/common/error.h"
#include "pkg/config/config.h"
#include "tools/pkg/logger/logger.h"

namespace grpcserver {

class GRPCServer {
 public:
  GRPCServer(std::shared_ptr<const config::Config> cfg, logger::Logger log);
  ~GRPCServer();

  // Listens and serves until the process ends (blocks). A listen failure is logged at error
  // level and given back.
  common::Result<void> Start();
  // From now on every call is refused UNAVAILABLE.
  void RefuseCalls() { refusing_ = true; }

 private:
  std::shared_ptr<const config::Config> cfg_;
  logger::Logger log_;
  class Generic : public grpc::CallbackGenericService {
   public:
    explicit Generic(const std::atomic<bool>& refusing) : refusing_(refusing) {}
    grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* context) override;

   private:
    const std::atomic<bool>& refusing_;
  };

  std::atomic<bool> refusing_{false};
  Generic generic_{refusing_};
  std::unique_ptr<grpc::Server> server_;
};

}  // namespace grpcserver
