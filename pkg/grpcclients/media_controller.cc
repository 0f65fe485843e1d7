/*
 * Builds one protobuf request per operation, sends it with a deadline and reduces the answer to a
 * result that holds either the useful value or the RPC's error. Every operation goes through Call,
 * which takes a stub from the shared pool; six of them reach it by way of CallAndLogDone, which
 * adds a "done" entry. The timeout, organization ID and logger are set in the constructor and only
 * read afterwards, and each request belongs to its own coroutine. Log text is taken from a request
 * before that request is moved into Call. NewMediaController checks the timeout and opens the
 * connection before any object exists.
 */
#include "pkg/grpcclients/media_controller.h"

#include <fmt/format.h>

#include <utility>

#include "pkg/grpcclients/redact.h"
#include "pkg/randstr/rand_str.h"

namespace grpcclients {

namespace {

using google::protobuf::Empty;

// Integer arguments fill the 32-bit fields by their low 32 bits.
int32_t Low32(int64_t value) { return static_cast<int32_t>(static_cast<uint32_t>(value)); }

// Takes the IP by value so that callers can move their string in. The port is not range-checked:
// Low32 keeps its low 32 bits, so 40002 passes unchanged while 4294967297 would become 1.
transcoder_server::Address AddressOf(std::string ip, int64_t port) {
  transcoder_server::Address address;
  address.set_ip(std::move(ip));
  address.set_port(Low32(port));
  return address;
}

// The output named by a request: `ID` in most transcoder requests, `OutputID` elsewhere.
template <class Request>
const std::string& OutputID(const Request& request) {
  // The choice is made at compile time from the accessors the request type has, so the branch for
  // the missing accessor is never instantiated. A request type with neither accessor fails to
  // compile. The returned reference points into the request, so read it before the request is
  // moved.
  if constexpr (requires { request.outputid(); }) {
    return request.outputid();
  } else {
    return request.id();
  }
}

// Forgets the answer's value but keeps its error unchanged, for operations whose callers only need
// to know whether the call succeeded.
template <class T>
common::Result<void> Drop(const common::Result<T>& result) {
  if (!result) return std::unexpected(result.error());
  return {};
}

}  // namespace

// Compares the full 64-bit count and narrows it only afterwards. A count of 4294967296 is
// therefore not taken for 0: it selects the mosaic, and its low 32 bits then give a maximum of 0.
// Negative counts also fall through to the mosaic, so -1 is sent as a mosaic with a maximum of -1.
signalling::TileParams TileParamsFor(int64_t tiles) {
  signalling::TileParams params;
  if (tiles == 0) {
    params.set_mode(signalling::SIDEPANEL);
    params.mutable_mosaicparams()->set_maxtilescount(9);
  } else if (tiles == 1) {
    params.set_mode(signalling::SPOTLIGHT);
    params.mutable_mosaicparams()->set_maxtilescount(9);
  } else {
    params.set_mode(signalling::MOSAIC);
    params.mutable_mosaicparams()->set_maxtilescount(Low32(tiles));
  }
  return params;
}

// Performs no checks of its own; NewMediaController rejects a timeout of zero or less before it
// gets here.
MediaController::MediaController(std::shared_ptr<Connection> connection, std::chrono::milliseconds timeout,
                                 std::string organization_id, logger::Logger log)
    : stubs_(std::move(connection)),
      timeout_(timeout),
      organization_id_(std::move(organization_id)),
      log_(std::move(log)) {}

template <class Response, class Request, class Rpc>
MediaController::Task<Response> MediaController::Call(Rpc rpc, Request request) const {
  // The deadline is worked out at this call, not when the client is built, so each RPC gets the
  // whole timeout. The operations are lazy coroutines, so the time between creating a task and
  // awaiting it does not count against it.
  return stubs_.Call<Response>(std::move(rpc), std::move(request), DeadlineAfter(timeout_));
}

// Both string views are kept in the coroutine frame and read only once the task is awaited, after
// the calling method may have returned. The callers pass string literals, which live long enough;
// a view of a local string would dangle. The request is taken by value for the same reason.
template <class Response, class Request, class Rpc>
MediaController::Task<void> MediaController::CallAndLogDone(std::string_view name, std::string_view output_key,
                                                            Rpc rpc, Request request) const {
  // The event and output IDs are attached here because the request is moved away on the next line.
  auto log = log_.Named(name).With("event_id", request.eventid(), output_key, OutputID(request));
  auto answer = co_await Call<Response>(std::move(rpc), std::move(request));
  // A failed call also logs "done", with an empty "resp". The error itself reaches only the
  // caller, through Drop.
  log.Infow("done", "resp", answer ? RedactedText(*answer) : std::string());
  co_return Drop(answer);
}

MediaController::Task<std::string> MediaController::AddOutputSipTranslator(
    std::string event_id, std::string video_addr, int64_t video_payload, siptranslator::Quality quality,
    siptranslator::VideoCodec video_codec, std::string hide_session_id, siptranslator::VideoType video_type,
    std::string session_id) const {
  auto log = log_.Named("MediaControllerGrpcClient.AddOutputSipTranslator");
  // The ID is chosen on this side, since the RPC answers with Empty and could not return one. A
  // copy goes into the request, and the original is kept to be returned once the call has
  // succeeded.
  std::string output_id = randstr::RandStringRunes(24);
  siptranslator::AddOutputRequest request;
  request.set_eventid(std::move(event_id));
  // The pointer refers to a submessage owned by the request, so it must not be used after the
  // request is moved into Call.
  siptranslator::Output* output = request.mutable_output();
  output->set_id(output_id);
  output->set_videoaddr(std::move(video_addr));
  output->set_videocodec(video_codec);
  output->set_videopayload(Low32(video_payload));
  output->set_videotype(video_type);
  *output->mutable_quality() = std::move(quality);
  output->set_hidesessionid(std::move(hide_session_id));
  request.set_organizationid(organization_id_);
  request.set_sessionid(std::move(session_id));
  // Has to come before Call, which takes the request's contents with it.
  log.Infow("prepare", "req", RedactedText(request));
  auto answer = co_await Call<Empty>([](auto* api, auto... a) { api->AddOutputSipTranslator(a...); },
                                     std::move(request));
  log.Infow("done", "resp", answer ? RedactedText(*answer) : std::string());
  // On failure the generated ID is dropped, so the caller never holds the ID of an output that was
  // not confirmed.
  if (!answer) co_return std::unexpected(answer.error());
  co_return output_id;
}

// Unlike AddOutputSipTranslator, the caller supplies the output ID, and what comes back is the
// address the transcoder chose for its input. The OutSSRC is drawn here for each call and is not
// returned; it shows up only in the request.
MediaController::Task<TranscoderInput> MediaController::AddVideoOutputTransServer(
    std::string event_id, std::string output_id, std::string target_ip, std::string callback_ip,
    int64_t target_port, int64_t callback_port, int64_t out_payload, transcoder_server::Codecs in_codec,
    transcoder_server::Codecs out_codec, transcoder_server::Quality quality) const {
  auto log = log_.Named("MediaControllerGrpcClient.AddVideoOutputTransServer");
  transcoder_server::AddVideoOutputRequest request;
  request.set_eventid(std::move(event_id));
  request.set_id(std::move(output_id));
  *request.mutable_targetaddress() = AddressOf(std::move(target_ip), target_port);
  *request.mutable_callbackaddress() = AddressOf(std::move(callback_ip), callback_port);
  request.set_outpayload(Low32(out_payload));
  // The bound lies above the largest signed 32-bit value, so larger draws turn negative in the
  // field: 2208940913 is stored as -2086026383. The bits are unchanged, and a cast to uint32_t
  // gives the draw back.
  request.set_outssrc(Low32(randstr::RandIntBelow(kOutSSRCBound)));
  request.set_incodec(in_codec);
  request.set_outcodec(out_codec);
  *request.mutable_quality() = std::move(quality);
  request.set_organizationid(organization_id_);
  log.Infow("prepare", "req", RedactedText(request));
  auto answer = co_await Call<transcoder_server::AddVideoOutputResponse>(
      [](auto* api, auto... a) { api->AddVideoOutputTransServer(a...); }, std::move(request));
  // Logged before the address is examined, so an answer that is rejected below still appears in
  // the log.
  log.Infow("done", "resp", answer ? RedactedText(*answer) : std::string());
  if (!answer) co_return std::unexpected(answer.error());
  // An address that is present may still have unset fields, which protobuf reads as an empty
  // string and 0, so presence alone is not enough. Port 0 and negative ports are refused too.
  if (!answer->has_inputaddress() || answer->inputaddress().ip().empty() || answer->inputaddress().port() <= 0) {
    co_return common::Fail(grpc::StatusCode::INTERNAL, "transcoder returned no input address");
  }
  TranscoderInput input;
  input.IP = answer->inputaddress().ip();
  input.Port = answer->inputaddress().port();
  co_return input;
}

MediaController::Task<void> MediaController::ChangeNoiseSuppressionStateSFU(std::string user_id,
                                                                            std::string session_id,
                                                                            std::string event_id,
                                                                            bool enabled) const {
  sfu::ChangeNoiseSuppressionStateRequest request;
  request.set_userid(std::move(user_id));
  request.set_sessionid(std::move(session_id));
  request.set_eventid(std::move(event_id));
  request.set_isnoisesuppressionenabled(enabled);
  // Writes no log entry of its own; a failure is visible only in the returned result.
  co_return Drop(co_await Call<sfu::ChangeNoiseSuppressionStateResponse>(
      [](auto* api, auto... a) { api->ChangeNoiseSuppressionStateSFU(a...); }, std::move(request)));
}

MediaController::Task<void> MediaController::ChangeTiles(std::string event_id, std::string session_id,
                                                         int64_t tiles) const {
  signalling::ChangeTilesRequest request;
  request.set_eventid(std::move(event_id));
  request.set_sessionid(std::move(session_id));
  *request.mutable_tileparams() = TileParamsFor(tiles);
  // Reads the IDs and tile parameters back from the request, because the arguments were already
  // moved into it, and runs before the request is moved on in turn.
  log_.Infof("ChangeTiles() - eventID: %s, sessionID: %s, tileMode: %+v", request.eventid(), request.sessionid(),
             RedactedText(request.tileparams()));
  co_return Drop(co_await Call<Empty>([](auto* api, auto... a) { api->ChangeTiles(a...); }, std::move(request)));
}

void MediaController::Close() { stubs_.connection().Close(); }

grpc_connectivity_state MediaController::GetConnectionState() const { return stubs_.connection().State(); }

// Not a coroutine itself: the request is filled in at once, and the returned task sends it when
// awaited. The other wrappers around CallAndLogDone work the same way.
MediaController::Task<void> MediaController::RemoveOutputSipTranslator(std::string event_id,
                                                                       std::string output_id) const {
  siptranslator::RemoveOutputRequest request;
  request.set_eventid(std::move(event_id));
  request.set_outputid(std::move(output_id));
  return CallAndLogDone<Empty>("RemoveOutputSipTranslator", "output_id",
                               [](auto* api, auto... a) { api->RemoveOutputSipTranslator(a...); },
                               std::move(request));
}

MediaController::Task<void> MediaController::RemoveOutputTransServer(std::string event_id,
                                                                     std::string output_id) const {
  transcoder_server::RemoveOutputRequest request;
  request.set_eventid(std::move(event_id));
  request.set_id(std::move(output_id));
  return CallAndLogDone<transcoder_server::RemoveOutputResponse>(
      "RemoveOutputTransServer", "sip_call_id", [](auto* api, auto... a) { api->RemoveOutputTransServer(a...); },
      std::move(request));
}

MediaController::Task<void> MediaController::RequestKeyFrameSipTranslator(std::string event_id,
                                                                          std::string output_id) const {
  siptranslator::RequestKeyFrameRequest request;
  request.set_eventid(std::move(event_id));
  request.set_outputid(std::move(output_id));
  return CallAndLogDone<Empty>("RequestKeyFrameSipTranslator", "sip_translator_id",
                               [](auto* api, auto... a) { api->RequestKeyFrameSipTranslator(a...); },
                               std::move(request));
}

MediaController::Task<void> MediaController::RequestKeyFrameTransServer(std::string event_id,
                                                                        std::string output_id) const {
  transcoder_server::RequestKeyFrameRequest request;
  request.set_eventid(std::move(event_id));
  request.set_id(std::move(output_id));
  return CallAndLogDone<transcoder_server::RequestKeyFrameResponse>(
      "RequestKeyFrameTransServer", "sip_call_id",
      [](auto* api, auto... a) { api->RequestKeyFrameTransServer(a...); }, std::move(request));
}

MediaController::Task<void> MediaController::SetBitrateSipTranslator(std::string event_id, std::string output_id,
                                                                     int64_t bitrate) const {
  siptranslator::SetBitrateRequest request;
  request.set_eventid(std::move(event_id));
  request.set_outputid(std::move(output_id));
  // Values beyond 32 bits wrap instead of failing, and zero or negative bitrates are passed on for
  // the service to judge.
  request.set_bitrate(Low32(bitrate));
  return CallAndLogDone<Empty>("SetBitrateSipTranslator", "sip_translator_id",
                               [](auto* api, auto... a) { api->SetBitrateSipTranslator(a...); },
                               std::move(request));
}

MediaController::Task<void> MediaController::SetBitrateTransServer(std::string event_id, std::string output_id,
                                                                   int64_t bitrate) const {
  transcoder_server::SetBitrateRequest request;
  request.set_eventid(std::move(event_id));
  // This transcoder request names its output by `OutputID`, unlike the remove and key frame
  // requests, which use `ID`. The OutputID template picks the right accessor for the log.
  request.set_outputid(std::move(output_id));
  request.set_bitrate(Low32(bitrate));
  return CallAndLogDone<Empty>("SetBitrateTransServer", "sip_call_id",
                               [](auto* api, auto... a) { api->SetBitrateTransServer(a...); },
                               std::move(request));
}

MediaController::Task<void> MediaController::SetEventLiveSiptranslator(std::string event_id,
                                                                       std::string output_id) const {
  siptranslator::SetOutputLiveRequest request;
  request.set_eventid(std::move(event_id));
  request.set_outputid(std::move(output_id));
  // The RPC is called SetOutputLiveSipTranslator, which differs from this method's name; look for
  // that name on the service side.
  co_return Drop(co_await Call<Empty>([](auto* api, auto... a) { api->SetOutputLiveSipTranslator(a...); },
                                      std::move(request)));
}

MediaController::Task<void> MediaController::SetOutputLiveTransServer(std::string event_id,
                                                                      std::string output_id) const {
  transcoder_server::SetOutputLiveRequest request;
  request.set_eventid(std::move(event_id));
  request.set_id(std::move(output_id));
  co_return Drop(co_await Call<transcoder_server::SetOutputLiveResponse>(
      [](auto* api, auto... a) { api->SetOutputLiveTransServer(a...); }, std::move(request)));
}

MediaController::Task<void> MediaController::UpdatePhoneCallStatus(
    std::string event_id, std::string call_session_id,
    signalling::UpdatePhoneCallStatusRequest::CallStatus status) const {
  // Counts as success, so callers need not check for a missing session themselves. It returns
  // before logging, and no trace of the skipped update remains.
  if (call_session_id.empty()) co_return common::Result<void>();
  signalling::UpdatePhoneCallStatusRequest request;
  request.set_eventid(std::move(event_id));
  request.set_callsessionid(std::move(call_session_id));
  request.set_status(status);
  // A number the schema does not name logs as empty text.
  log_.Infof("UpdatePhoneCallStatus() - eventID: %s, callStatus: %s, callSessionID: %s", request.eventid(),
             signalling::UpdatePhoneCallStatusRequest::CallStatus_Name(status), request.callsessionid());
  auto answer =
      co_await Call<Empty>([](auto* api, auto... a) { api->UpdatePhoneCallStatus(a...); }, std::move(request));
  // Failures are logged as well as returned, so a caller that ignores the result still leaves a
  // record.
  if (!answer) log_.Infof("UpdatePhoneCallStatus() error: %v", answer.error());
  co_return Drop(answer);
}

common::Result<std::unique_ptr<MediaController>> NewMediaController(const ConnectionSettings& settings,
                                                                    int64_t timeout_ms,
                                                                    std::string organization_id,
                                                                    logger::Logger log) {
  // Checked before the connection is made, so a bad timeout costs no channel. Zero is refused
  // along with negative values.
  if (timeout_ms <= 0) {
    return common::Fail(fmt::format(
        "MK.DefaultGRPCTimeout must be a positive number of milliseconds, got {}", timeout_ms));
  }
  auto connection = Connection::New(settings);
  // Passes on the connection's own error unchanged, so the caller sees what was wrong with the
  // settings.
  if (!connection) return std::unexpected(connection.error());
  return std::make_unique<MediaController>(std::move(*connection), std::chrono::milliseconds(timeout_ms),
                                           std::move(organization_id), std::move(log));
}

}  // namespace grpcclients
