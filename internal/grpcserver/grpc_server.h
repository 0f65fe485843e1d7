#pragma once
// The gRPC entry server: listens on GRPC.Host:Port and serves "sipserver.Sipserver" (the
// platform starts and cancels outgoing phone calls and lists an organization's call groups)
// and "transcoder_server_callbacks.TranscoderServerCallbacks" (a transcoder asks for a key
// frame of a stream this service feeds it). Once the calls manager has stopped, every call is
// refused UNAVAILABLE, so that the platform places no call on an instance that is going away.
//
// Handlers run on grpc++'s threads and never wait there: StartCall and CancelCall start their
// work on the calls' executor and answer at once.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <grpcpp/server.h>

#include "pkg/common/error.h"
#include "pkg/config/config.h"
#include "pkg/config/sidetables/side_tables.h"
#include "proto/sipserver/sipserver.grpc.pb.h"
#include "proto/transcoder_server_callbacks/transcoder_server_callbacks.grpc.pb.h"
#include "tools/pkg/logger/logger.h"

namespace sipcall {
class CallsManager;
}

namespace grpcserver {

// The largest request the entry takes: its requests are a few short texts. A larger one is
// refused RESOURCE_EXHAUSTED.
inline constexpr int kMaxRequestBytes = 64 * 1024;
// The memory the entry's connections may hold together (gRPC's resource quota). grpc++ reads
// a refused request whole before it refuses it; past the quota it resets the stream
// (RESOURCE_EXHAUSTED) or closes the connection of a sender that goes on, so a 100 MB request
// costs a few MB, not 100. Two hundred clients sending requests of the largest size at once
// stay inside it.
inline constexpr int kMemoryQuotaBytes = 2 * 1024 * 1024;

// Whether `host` (GRPC.Host) is a loopback or private address (127.0.0.0/8, 10.0.0.0/8,
// 172.16.0.0/12, 192.168.0.0/16, ::1, fc00::/7, "localhost"). The entry has no
// authentication: anywhere else it takes calls from whoever reaches it, and Start warns.
bool IsLoopbackOrPrivate(const std::string& host);

// The key-frame request's output id reduced to the call's id, and the stream it names.
enum class KeyFrameStream { kSipMainVideo, kSipContent, kPlatformContent };
struct KeyFrameTarget {
  std::string call_id;
  KeyFrameStream stream = KeyFrameStream::kSipContent;
};
KeyFrameTarget ReduceOutputID(std::string id);

class GRPCServer final : public sipserver::Sipserver::CallbackService,
                         public transcoder_server_callbacks::TranscoderServerCallbacks::CallbackService {
 public:
  // `manager` may be null (calls are then refused as not started); the organization table
  // outlives the server.
  GRPCServer(std::shared_ptr<const config::Config> cfg, logger::Logger log, const config::Organizations& organizations,
             std::shared_ptr<sipcall::CallsManager> manager, boost::asio::any_io_executor executor);
  ~GRPCServer() override;

  // Listens and serves until the process ends (blocks). A listen failure is logged at error
  // level and given back; a GRPC.Host that is neither loopback nor private is warned of.
  common::Result<void> Start();
  // From now on every call is refused UNAVAILABLE.
  void RefuseCalls() { refusing_ = true; }
  // Ends Start; for the tests (the process ends without it). Waits for calls in flight.
  void Shutdown();
  // The port listened on once Start has bound it, else 0.
  int Port() const { return port_.load(); }

  grpc::ServerUnaryReactor* StartCall(grpc::CallbackServerContext* context, const sipserver::StartCallRequest* request,
                                      sipserver::StartCallResponse* response) override;
  grpc::ServerUnaryReactor* CancelCall(grpc::CallbackServerContext* context,
                                       const sipserver::CancelCallRequest* request,
                                       sipserver::CancelCallResponse* response) override;
  grpc::ServerUnaryReactor* GetCallGroupsByOrgID(grpc::CallbackServerContext* context,
                                                 const sipserver::GetCallGroupsRequest* request,
                                                 sipserver::GetCallGroupsResponse* response) override;
  grpc::ServerUnaryReactor* RequestKeyFrame(grpc::CallbackServerContext* context,
                                            const transcoder_server_callbacks::RequestKeyFrameRequest* request,
                                            transcoder_server_callbacks::RequestKeyFrameResponse* response) override;

  // The completion line of a handled call.
  void makeLoggerMsg(std::chrono::steady_clock::time_point started, const common::Error* error,
                     std::string_view method, const google::protobuf::Message& request,
                     const google::protobuf::Message& response) const;

 private:
  // Answers at once: UNAVAILABLE while refusing, else OK.
  grpc::ServerUnaryReactor* Answer(grpc::CallbackServerContext* context, bool refused) const;

  std::shared_ptr<const config::Config> config;
  logger::Logger logger;
  const config::Organizations& organizations;
  std::shared_ptr<sipcall::CallsManager> sipCallsManager;
  boost::asio::any_io_executor executor_;
  std::atomic<bool> refusing_{false};
  std::atomic<int> port_{0};
  std::mutex server_mu_;
  bool shut_ = false;
  std::unique_ptr<grpc::Server> server_;
};

}  // namespace grpcserver
