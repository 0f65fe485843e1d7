#pragma once
// What travels on the platform signalling WebSocket: the JSON-RPC envelope, the params of the
// requests the connector sends, the records read from server messages, and the compressed
// session descriptions of the offer and the answer.
//
// Records sent are written with every key, in the order of their fields. Records read are
// taken leniently (json_read.h): unknown keys ignored, missing keys zero, wrong types fail.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/common/error.h"
#include "pkg/webrtc/model/json_read.h"

namespace webrtc::model {

using OrderedJson = nlohmann::ordered_json;

// Every request carries the same id; answers are matched by their method name.
inline constexpr int64_t kRequestID = 2128506;

// Method names.
inline constexpr std::string_view kMethodSDPOffer = "client:request:media:sdp_offer";
inline constexpr std::string_view kMethodSubscribe = "client:main:request:subscribe:conference";
inline constexpr std::string_view kMethodUnsubscribe = "client:main:request:unsubscribe:conference";
inline constexpr std::string_view kMethodMicStateChange = "client:request:mic_state_change";
inline constexpr std::string_view kMethodCamStateChange = "client:request:cam_state_change";
inline constexpr std::string_view kMethodScreenSharingOn = "client:request:screensharing_switch_on";
inline constexpr std::string_view kMethodScreenSharingOff = "client:request:screensharing_switch_off";
inline constexpr std::string_view kMethodImHere = "client:request:im_here_confirm";
inline constexpr std::string_view kMethodConfSpeakersState = "client:request:conf_speakers_state";
inline constexpr std::string_view kMethodGetScreenSharing = "client:request:get_screensharing_from_user";
inline constexpr std::string_view kMethodClientStatZip = "client:request:client_stat_zip";
inline constexpr std::string_view kMethodAccessCodeCheck = "client:main:request:access_code_check:conference";

inline constexpr std::string_view kServerHeartbeat = "server:notify:main:heartbeat";
inline constexpr std::string_view kServerYouJoined = "server:you_joined";
inline constexpr std::string_view kServerSDPAnswer = "server:sdp_answer";
inline constexpr std::string_view kServerMicStateChanged = "server:response:your_mic_state_changed";
inline constexpr std::string_view kServerCamStateChanged = "server:response:your_cam_state_changed";
inline constexpr std::string_view kServerScreenSharingOn = "server:response:your_screensharing_switch_on";
inline constexpr std::string_view kServerScreenSharingOff = "server:response:your_screensharing_switch_off";

// The envelope, the same for requests sent and server messages read.
struct BaseRequest {
  int64_t ID = 0;
  std::string Jsonrpc;
  std::string Method;
  Json Params;  // null when absent
};

// Compact JSON: "id", "jsonrpc", "method", then "params" unless there are none.
std::string EncodeRequest(std::string_view method, const std::optional<OrderedJson>& params = std::nullopt);

// The envelope of a server message. A message that is JSON but whose members have the wrong
// types gives the error and, in `partial`, whatever could be read.
struct DecodedMessage {
  BaseRequest message;
  std::optional<common::Error> error;  // set when some member had the wrong type
  bool not_json = false;               // the bytes are not a JSON document at all
};
DecodedMessage DecodeMessage(std::string_view raw);

// A text naming one local track or transceiver.
using TrackType = std::string;
inline const TrackType kAudioMain = "audioMain";
inline const TrackType kAudioContent = "audioContent";
inline const TrackType kVideoMain = "videoMain";
inline const TrackType kVideoContent = "videoContent";
inline const TrackType kAudioVoiceMessage = "audioVoiceMessage";
inline const TrackType kAudioReceive = "audioReceive";
inline const TrackType kVideoContentRecv = "VideoContentRecv";

// ---- Records sent ----

struct Transceiver {
  std::string TransceiverID;
  std::string SessionID;
  std::string Direction;
  std::string Ctype;
  model::TrackType TrackType;
};
OrderedJson ToJson(const Transceiver& t);

// The six media sections of every offer, in their order; the id is also the section's mid.
const std::vector<Transceiver>& OfferTransceivers();

struct SDPReq {
  bool CamState = false;
  bool MicState = false;
  bool NoiseSuppressionState = true;
  std::string Offer;
  std::vector<Transceiver> Transceivers;
};
OrderedJson ToJson(const SDPReq& r);

struct SubscribeParams {
  std::string EventID;
  std::string ConfSessionID;
  std::string Version;
};
OrderedJson ToJson(const SubscribeParams& p);

struct ChangeStateParams {
  bool State = false;
};
OrderedJson ToJson(const ChangeStateParams& p);

struct ScreenSharingParams {
  std::string UserID;
  std::string SessionID;
  std::string TransceiverID;
  std::string DeviceType;
};
OrderedJson ToJson(const ScreenSharingParams& p);
common::Result<void> Read(const Json& j, ScreenSharingParams& out);

// The params of the conference-state request and of the access-code check.
OrderedJson ConfSpeakersStateParams(const std::string& session_id);
OrderedJson AccessCodeCheckParams(const std::string& access_code);

// ---- Records read ----

struct PSTN {
  std::string Number;
  int64_t Pin = 0;
};
struct PredefinedPhoneNumber {
  std::string PhoneNumber;
};
struct Event {
  std::string ID;
  std::string Name;
  bool IsOnCloud = false;
  std::string Slug;
  model::PSTN PSTN;
  std::vector<PredefinedPhoneNumber> PredefinedPhoneNumbers;
};
struct AllowedParams {
  bool IsEnabled = false;  // key "is_enable"
  bool IsVisible = false;
  std::string DisableReason;
};
struct EventParams {
  bool IsGuestAccess = false;
  bool IsWaitingRoomEnabled = false;
  bool IsAccessOnlyWithModerators = false;
  AllowedParams ChatAllowedParams;
  bool IsWebinar = false;
  bool IsBreakoutRooms = false;
  bool IsAudioRecord = false;
  AllowedParams RecordAllowedParams;
  AllowedParams PhoneCallAllowedParams;
};
struct EventOrganization {
  std::string ID;
  std::string Name;
};
struct TurnServer {
  std::string User;
  std::string Credential;
  std::vector<std::string> Urls;
  friend bool operator==(const TurnServer&, const TurnServer&) = default;
};
struct SVC {
  bool IsEnabled = false;
  std::string Profile;
};
struct Codec {
  std::string Codec;
  bool IsPreferHardware = false;
  model::SVC Svc;
};
struct PreferredCodecs {
  Codec ScreenSharing;
  Codec Video;
};
struct YouJoinParams {
  model::Event Event;
  model::EventParams EventParams;
  model::EventOrganization EventOrganization;
  int64_t SecondsFromStart = 0;
  std::string IcePolicy;
  std::vector<TurnServer> IceServers;
  model::PreferredCodecs PreferredCodecs;
};
struct Speaker {
  std::string SessionID;
  bool MicState = false;
  bool CamState = false;
  bool CamMirroringState = false;
  std::string UserID;
  std::string WebinarRole;
  bool IsGuest = false;
};
struct BreakoutRoom {
  std::string Title;
  std::string Slug;
  std::string ID;
};
struct BreakOutRooms {
  std::string ParentEventID;
  bool BreakOutRoomOpened = false;
  bool IsDistribution = false;
  std::vector<BreakoutRoom> BreakoutRooms;
};
struct ConferenceStateParams {
  std::optional<model::BreakOutRooms> BreakOutRooms;
  std::vector<Speaker> Speakers;
  std::vector<Speaker> SpeakersInWaitingRoom;
  std::optional<ScreenSharingParams> ScreenSharing;
};
struct ChangedBreakoutRoomsModeParams {
  std::string Message;
  bool State = false;
};
struct ConferenceDisconnectParams {
  bool AllowReconnect = false;
  int64_t Code = 0;
  std::string Message;
};
struct PinCodeUpdatedParams {
  std::string AccessCode;
};
struct PinModeChangeParams {
  bool State = false;
  std::string Mode;
  std::string AccessCode;
};
struct WebinarModeParams {
  bool State = false;
  bool IsHiddenListenersTiles = false;
  std::vector<std::string> SpeakerIDs;
};
struct WebinarSpeakerChangedParams {
  std::string UserID;
  std::string WebinarRole;
};
struct YouKickedParams {
  std::string Reason;
};

common::Result<void> Read(const Json& j, PSTN& out);
common::Result<void> Read(const Json& j, PredefinedPhoneNumber& out);
common::Result<void> Read(const Json& j, Event& out);
common::Result<void> Read(const Json& j, AllowedParams& out);
common::Result<void> Read(const Json& j, EventParams& out);
common::Result<void> Read(const Json& j, EventOrganization& out);
common::Result<void> Read(const Json& j, TurnServer& out);
common::Result<void> Read(const Json& j, SVC& out);
common::Result<void> Read(const Json& j, Codec& out);
common::Result<void> Read(const Json& j, PreferredCodecs& out);
common::Result<void> Read(const Json& j, YouJoinParams& out);
common::Result<void> Read(const Json& j, Speaker& out);
common::Result<void> Read(const Json& j, BreakoutRoom& out);
common::Result<void> Read(const Json& j, BreakOutRooms& out);
common::Result<void> Read(const Json& j, ConferenceStateParams& out);
common::Result<void> Read(const Json& j, ChangedBreakoutRoomsModeParams& out);
common::Result<void> Read(const Json& j, ConferenceDisconnectParams& out);
common::Result<void> Read(const Json& j, PinCodeUpdatedParams& out);
common::Result<void> Read(const Json& j, PinModeChangeParams& out);
common::Result<void> Read(const Json& j, WebinarModeParams& out);
common::Result<void> Read(const Json& j, WebinarSpeakerChangedParams& out);
common::Result<void> Read(const Json& j, YouKickedParams& out);

// ---- Compressed session descriptions ----

struct SessionDescription {
  std::string Type;  // "offer" or "answer"
  std::string SDP;
};
// {"type":..,"sdp":..} as JSON, gzip at the default level, standard Base64.
common::Result<std::string> CompressSessionDescription(const SessionDescription& description);
// The reverse; each layer's failure is returned as that layer words it.
common::Result<SessionDescription> DecompressSessionDescription(std::string_view compressed);

// The compressed answer out of the params of "server:sdp_answer".
common::Result<std::string> AnswerFromParams(const Json& params);

}  // namespace webrtc::model
