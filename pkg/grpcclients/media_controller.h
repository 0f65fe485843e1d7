#pragma once
// MediaController: the one object through which the system uses the platform's media
// controller: SIP translator and transcoder outputs (add, remove, key frame, bitrate,
// keep-alive), the tile layout, noise suppression and the status of outgoing phone calls.
// One is built at start and shared by every call; operations run concurrently without locks.
// Every call carries the deadline `DefaultGRPCTimeout`; the awaiting coroutine resumes on its
// own executor, and cancelling it cancels the RPC.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <grpc/impl/codegen/connectivity_state.h>

#include "pkg/common/error.h"
#include "pkg/grpcclients/connection.h"
#include "pkg/grpcclients/stub_pool.h"
#include "proto/mediacontroller/mediacontroller.grpc.pb.h"
#include "tools/pkg/logger/logger.h"

namespace grpcclients {

// Where a transcoder expects its input stream.
struct TranscoderInput {
  std::string IP;
  int32_t Port = 0;
};

// OutSSRC of a new transcoder output is drawn uniformly below this bound.
inline constexpr int64_t kOutSSRCBound = 0x83A9C372;  // 2208940914

// The tile parameters for a tile count: 0 side panel, 1 spotlight (both with 9 tiles), any
// other count a mosaic of that many.
signalling::TileParams TileParamsFor(int64_t tiles);

class MediaController {
 public:
  template <class T>
  using Task = boost::asio::awaitable<common::Result<T>>;

  MediaController(std::shared_ptr<Connection> connection, std::chrono::milliseconds timeout,
                  std::string organization_id, logger::Logger log);

  // Gives the new output's ID (24 letters, new at every call).
  Task<std::string> AddOutputSipTranslator(std::string event_id, std::string video_addr, int64_t video_payload,
                                           siptranslator::Quality quality, siptranslator::VideoCodec video_codec,
                                           std::string hide_session_id, siptranslator::VideoType video_type,
                                           std::string session_id) const;
  // An answer without an input address is an error: the caller has nowhere to send.
  Task<TranscoderInput> AddVideoOutputTransServer(std::string event_id, std::string output_id,
                                                  std::string target_ip, std::string callback_ip,
                                                  int64_t target_port, int64_t callback_port,
                                                  int64_t out_payload, transcoder_server::Codecs in_codec,
                                                  transcoder_server::Codecs out_codec,
                                                  transcoder_server::Quality quality) const;
  Task<void> ChangeNoiseSuppressionStateSFU(std::string user_id, std::string session_id, std::string event_id,
                                            bool enabled) const;
  Task<void> ChangeTiles(std::string event_id, std::string session_id, int64_t tiles) const;
  // Calls made after Close fail at once.
  void Close();
  grpc_connectivity_state GetConnectionState() const;
  Task<void> RemoveOutputSipTranslator(std::string event_id, std::string output_id) const;
  Task<void> RemoveOutputTransServer(std::string event_id, std::string output_id) const;
  Task<void> RequestKeyFrameSipTranslator(std::string event_id, std::string output_id) const;
  Task<void> RequestKeyFrameTransServer(std::string event_id, std::string output_id) const;
  Task<void> SetBitrateSipTranslator(std::string event_id, std::string output_id, int64_t bitrate) const;
  Task<void> SetBitrateTransServer(std::string event_id, std::string output_id, int64_t bitrate) const;
  Task<void> SetEventLiveSiptranslator(std::string event_id, std::string output_id) const;
  Task<void> SetOutputLiveTransServer(std::string event_id, std::string output_id) const;
  // With an empty call session ID nothing is sent.
  Task<void> UpdatePhoneCallStatus(std::string event_id, std::string call_session_id,
                                   signalling::UpdatePhoneCallStatusRequest::CallStatus status) const;

  Connection& connection() const { return stubs_.connection(); }

 private:
  template <class Response, class Request, class Rpc>
  Task<Response> Call(Rpc rpc, Request request) const;
  // The six operations that log "done" under a logger named after themselves.
  template <class Response, class Request, class Rpc>
  Task<void> CallAndLogDone(std::string_view name, std::string_view output_key, Rpc rpc, Request request) const;

  StubPool<mediacontroller::mediacontroller> stubs_;
  std::chrono::milliseconds timeout_;
  std::string organization_id_;
  logger::Logger log_;
};

// Builds the client from its connection settings; fails on a bad address or TLS file, and on
// a timeout that is not a positive number of milliseconds.
common::Result<std::unique_ptr<MediaController>> NewMediaController(const ConnectionSettings& settings,
                                                                    int64_t timeout_ms,
                                                                    std::string organization_id,
                                                                    logger::Logger log);

}  // namespace grpcclients
