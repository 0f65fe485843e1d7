/*
 * Runs the listener of the gRPC entry and turns its requests into work on calls. Start builds and
 * binds the server, then blocks until Shutdown; server_mu_ and shut_ settle which of the two came
 * first. Requests to start or cancel a call are copied onto executor_ and answered before that
 * work is done, while call-group and key-frame requests are worked off on the gRPC thread. Each
 * handler looks at refusing_ first and leaves through Answer.
 */
#include "internal/grpcserver/grpc_server.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>

#include <grpcpp/resource_quota.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>

#include "internal/services/retranslator/retranslator.h"
#include "internal/sipcall/calls_manager.h"
#include "pkg/common/async/spawn.h"

namespace grpcserver {

namespace {

// An IPv6 address gets brackets so that its colons stay apart from the one before the port: "::1"
// and 5060 give "[::1]:5060". The host must come without brackets of its own.
std::string HostPort(const std::string& host, int64_t port) {
  const bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

// Removes every `suffix`, then the underscore and the four random letters before it while
// more than five characters remain; whether there was one.
bool CutSuffix(std::string& id, std::string_view suffix) {
  // "call1_wxyz_kamumain" loses the suffix, then its last five characters "_wxyz", and "call1" is
  // left. Those five go by count alone, their content is not looked at; an id without the suffix
  // is not touched.
  if (id.find(suffix) == std::string::npos) return false;
  for (auto at = id.find(suffix); at != std::string::npos; at = id.find(suffix)) id.erase(at, suffix.size());
  if (id.size() > 5) id.resize(id.size() - 5);
  return true;
}

bool PrivateV4(const uint8_t* a) {
  // The bytes are in network order. The mask keeps the upper four bits of the second byte, so
  // 172.16 to 172.31 match (31 & 0xF0 is 16) and 172.32 does not.
  return a[0] == 127 || a[0] == 10 || (a[0] == 172 && (a[1] & 0xF0) == 16) || (a[0] == 192 && a[1] == 168);
}

}  // namespace

bool IsLoopbackOrPrivate(const std::string& host) {
  // inet_pton reads numeric addresses only, so this one name is compared as text; other names are
  // not resolved and count as outside.
  if (host == "localhost") return true;
  std::array<uint8_t, 16> a{};
  if (inet_pton(AF_INET, host.c_str(), a.data()) == 1) return PrivateV4(a.data());
  if (inet_pton(AF_INET6, host.c_str(), a.data()) != 1) return false;
  static constexpr std::array<uint8_t, 16> kLoopback6{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  static constexpr std::array<uint8_t, 12> kMappedV4{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (a == kLoopback6 || (a[0] & 0xFE) == 0xFC) return true;
  return std::equal(kMappedV4.begin(), kMappedV4.end(), a.begin()) && PrivateV4(a.data() + 12);
}

KeyFrameTarget ReduceOutputID(std::string id) {
  KeyFrameTarget target;
  CutSuffix(id, "_kamumain");
  // Must be read before the next cut removes the mark. "call1_wxyz_content" gives "call1" and
  // kSipContent; an id with no mark at all stays whole and means the main video.
  const bool main_video = id.find("_content") == std::string::npos;
  CutSuffix(id, "_content");
  const bool platform_content = id.find("_kamucontent") != std::string::npos;
  CutSuffix(id, "_kamucontent");
  target.call_id = std::move(id);
  // "_kamucontent" holds no "_content": without the precedence such an id would read as
  // main video.
  target.stream = platform_content ? KeyFrameStream::kPlatformContent
                  : main_video     ? KeyFrameStream::kSipMainVideo
                                   : KeyFrameStream::kSipContent;
  return target;
}

GRPCServer::GRPCServer(std::shared_ptr<const config::Config> cfg, logger::Logger log,
                       const config::Organizations& orgs, std::shared_ptr<sipcall::CallsManager> manager,
                       boost::asio::any_io_executor executor)
    : config(std::move(cfg)),
      logger(std::move(log)),
      organizations(orgs),
      sipCallsManager(std::move(manager)),
      executor_(std::move(executor)) {}

// A thread inside Start must have returned before the object goes, because it waits on a raw
// pointer to the server owned here.
GRPCServer::~GRPCServer() { Shutdown(); }

void GRPCServer::Shutdown() {
  std::lock_guard lock(server_mu_);
  // Stays set for good: a Start that has not built its server yet finds it and builds none, so a
  // Shutdown that comes early is not lost.
  shut_ = true;
  if (server_) server_->Shutdown();
}

common::Result<void> GRPCServer::Start() {
  grpc::ServerBuilder builder;
  int port = 0;
  const std::string address = HostPort(config->GRPC.Host, config->GRPC.Port);
  if (!IsLoopbackOrPrivate(config->GRPC.Host)) {
    logger.Warnf("gRPC entry on %s is neither loopback nor a private address: it has no authentication and places "
                 "and cancels calls for whoever reaches it; bind GRPC.Host to an address only the platform reaches",
                 address);
  }
  // `port` is filled in by BuildAndStart, not here. It stays 0 when the bind fails, and with a
  // configured port of 0 it receives the one the system picked.
  builder.AddListeningPort(address, grpc::InsecureServerCredentials(), &port);
  builder.SetMaxReceiveMessageSize(kMaxRequestBytes);
  grpc::ResourceQuota quota("grpc entry");
  quota.Resize(kMemoryQuotaBytes);
  builder.SetResourceQuota(quota);
  // Only one process may listen on the port: another one is a bind failure, not a sharing.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  // Both service bases bring their own grpc::Service, so the cast has to say which one is meant.
  builder.RegisterService(static_cast<transcoder_server_callbacks::TranscoderServerCallbacks::CallbackService*>(this));
  builder.RegisterService(static_cast<sipserver::Sipserver::CallbackService*>(this));
  grpc::Server* server = nullptr;
  {
    // Held across the build, so that Shutdown finds either no server or a finished one. It is
    // released before Wait, since Shutdown needs the same mutex to end that wait.
    std::lock_guard lock(server_mu_);
    if (!shut_) server_ = builder.BuildAndStart();
    server = server_.get();
  }
  if (!server || port == 0) {
    common::Error error("listen tcp " + address + ": bind: address already in use or not available");
    logger.Errorf("%s", error);
    return std::unexpected(error);
  }
  // Stored before the log line, so that whoever waits for that line can read Port() at once.
  port_ = port;
  logger.Infof("Start serve at %s:%d", config->GRPC.Host, config->GRPC.Port);
  server->Wait();
  return {};
}

grpc::ServerUnaryReactor* GRPCServer::Answer(grpc::CallbackServerContext* context, bool refused) const {
  auto* reactor = context->DefaultReactor();
  // Finish may send the response right away, so a handler fills it in before it calls Answer and
  // does not touch it afterwards.
  reactor->Finish(refused ? grpc::Status(grpc::StatusCode::UNAVAILABLE, "the service is stopping") : grpc::Status::OK);
  return reactor;
}

grpc::ServerUnaryReactor* GRPCServer::StartCall(grpc::CallbackServerContext* context,
                                                const sipserver::StartCallRequest* request,
                                                sipserver::StartCallResponse*) {
  if (refusing_ || !sipCallsManager) return Answer(context, true);
  logger.Infof("GRPC StartCall request: %s", request->ShortDebugString());
  // The request belongs to gRPC and may be gone once the answer is finished, so the task takes a
  // copy, and a share of the manager. OK therefore means the call was handed over, not that it was
  // placed.
  common::async::Spawn(
      executor_,
      [manager = sipCallsManager, call = *request]() -> boost::asio::awaitable<void> {
        co_await manager->HandleGrpcOutgoingCall(call);
      },
      {.name = "StartCall"});
  return Answer(context, false);
}

grpc::ServerUnaryReactor* GRPCServer::CancelCall(grpc::CallbackServerContext* context,
                                                 const sipserver::CancelCallRequest* request,
                                                 sipserver::CancelCallResponse*) {
  if (refusing_ || !sipCallsManager) return Answer(context, true);
  logger.Infof("GRPC CancelCall request: %s", request->ShortDebugString());
  common::async::Spawn(
      executor_,
      [manager = sipCallsManager, id = request->callsessionid()]() -> boost::asio::awaitable<void> {
        co_await manager->CancelGrpcOutgoingCall(id);
      },
      {.name = "CancelCall"});
  return Answer(context, false);
}

grpc::ServerUnaryReactor* GRPCServer::GetCallGroupsByOrgID(grpc::CallbackServerContext* context,
                                                           const sipserver::GetCallGroupsRequest* request,
                                                           sipserver::GetCallGroupsResponse* response) {
  if (refusing_) return Answer(context, true);
  logger.Infof("GRPC GetCallGroupsByOrgID request: %s", request->ShortDebugString());
  // An unknown organization is answered OK with an empty list.
  if (auto org = organizations.find(request->organizationid()); org != organizations.end()) {
    for (const auto& [group, unused] : org->second) response->add_groupids(group);
  }
  return Answer(context, false);
}

grpc::ServerUnaryReactor* GRPCServer::RequestKeyFrame(
    grpc::CallbackServerContext* context, const transcoder_server_callbacks::RequestKeyFrameRequest* request,
    transcoder_server_callbacks::RequestKeyFrameResponse* response) {
  if (refusing_) return Answer(context, true);
  const auto started = std::chrono::steady_clock::now();
  const auto target = ReduceOutputID(request->id());
  const std::string& sip_id = request->id();
  const std::string& event_id = request->eventid();
  // Run in place as a lambda so that each early return still reaches the completion line and the
  // OK answer: the transcoder is not told when no call was found.
  [&] {
    sipcall::CallPtr call =
        sipCallsManager ? sipCallsManager->GetCallByIDs(target.call_id, event_id) : sipcall::CallPtr();
    if (!call) {
      logger.Infof("SendPLI not ok - call not found sipID %s eventID %s", sip_id, event_id);
      return;
    }
    // Comes before the checks below because platform content needs neither a confirmed phone call
    // nor the relay.
    if (target.stream == KeyFrameStream::kPlatformContent) {
      logger.Infof("got pli request from transcoder for webrtc content: sipID %s eventID %s", sip_id, event_id);
      call->SendPLIWebRTCContent();
      return;
    }
    if (!call->GetAtomicSignals().IsCallConfirmed) return;
    auto relay = call->GetCallServices().Relay;
    if (!relay) return;
    if (target.stream == KeyFrameStream::kSipMainVideo) {
      logger.Infof("got pli request from transcoder for sip main video: sipID %s eventID %s", sip_id, event_id);
      relay->RequestSipMainVideoKeyFrame();
    } else {
      logger.Infof("got pli request from transcoder for sip content: sipID %s eventID %s", sip_id, event_id);
      relay->RequestSipContentKeyFrame();
    }
  }();
  makeLoggerMsg(started, nullptr, "RequestKeyFrame", *request, *response);
  return Answer(context, false);
}

void GRPCServer::makeLoggerMsg(std::chrono::steady_clock::time_point started, const common::Error* error,
                               std::string_view method, const google::protobuf::Message& request,
                               const google::protobuf::Message& response) const {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  if (error) {
    logger.Warnf("Method '%v' error,err='%v', request='%v', response='%v', time='%v' ms", method, *error,
                 request.ShortDebugString(), response.ShortDebugString(), ms);
  } else {
    logger.Infof("Method '%v' success, request='%v', response='%v', time='%v' ms", method,
                 request.ShortDebugString(), response.ShortDebugString(), ms);
  }
}

}  // namespace grpcserver
