/*
 * Turns requests into JSON text and server messages back into typed records. On the way out, a
 * ToJson overload or a params helper builds the params and EncodeRequest wraps them in the
 * envelope. On the way in, DecodeMessage fills the envelope but leaves Params as raw JSON, which
 * ReadRecord from json_read.h hands to the Read overload of the record the caller names. Session
 * descriptions travel as compressed text inside those params: AnswerFromParams takes the text out
 * and DecompressSessionDescription unpacks it.
 */
#include "pkg/webrtc/model/messages.h"

#include "tools/pkg/pubsub/tools/encode.h"

namespace webrtc::model {

std::string EncodeRequest(std::string_view method, const std::optional<OrderedJson>& params) {
  OrderedJson envelope;
  envelope["id"] = kRequestID;
  envelope["jsonrpc"] = "2.0";
  envelope["method"] = method;
  // An absent optional leaves the key out, while one that holds a JSON null is written as
  // "params":null.
  if (params) envelope["params"] = *params;
  // With the replace handler, bytes that are not valid UTF-8 become U+FFFD; the default handler
  // would throw on them. The indent of -1 keeps the text on one line.
  return envelope.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

DecodedMessage DecodeMessage(std::string_view raw) {
  DecodedMessage out;
  // The false turns parse exceptions off, so bad input comes back as a discarded value and has to
  // be tested for before any other use.
  Json doc = Json::parse(raw, nullptr, false);
  if (doc.is_discarded()) {
    out.not_json = true;
    out.error = common::Error("invalid character in message: not a JSON document");
    return out;
  }
  // Text such as [] or 7 does parse, so not_json stays false and the error alone tells the caller
  // that no envelope was read.
  if (!doc.is_object()) {
    out.error = TypeError(doc, "", "BaseRequest");
    return out;
  }
  // Every member is read even after one failed, so the envelope holds what could be read.
  auto note = [&](common::Result<void> ok) {
    // The first failure is the one kept: {"id":"x","method":"m"} reports the id, yet Method still
    // becomes "m".
    if (!ok && !out.error) out.error = ok.error();
  };
  note(ReadField(doc, "id", out.message.ID));
  note(ReadField(doc, "jsonrpc", out.message.Jsonrpc));
  note(ReadField(doc, "method", out.message.Method));
  // Params of any JSON kind pass here without an error; their type is checked when a record or the
  // answer is read from them. The subtree is moved out, so doc must not be read for it afterwards.
  if (auto it = doc.find("params"); it != doc.end()) out.message.Params = std::move(*it);
  return out;
}

// ---- Records sent ----

OrderedJson ToJson(const Transceiver& t) {
  OrderedJson j;
  j["transceiver_id"] = t.TransceiverID;
  j["session_id"] = t.SessionID;
  j["direction"] = t.Direction;
  j["ctype"] = t.Ctype;
  j["TrackType"] = t.TrackType;
  return j;
}

const std::vector<Transceiver>& OfferTransceivers() {
  // Built on the first call and shared by later ones, so the returned reference stays valid
  // between calls. Each id equals its position, as list[3] has id "3" and kVideoMain, so
  // reordering entries means renumbering them. SessionID is left empty here.
  static const std::vector<Transceiver> list = {
      {"0", "", "RecvOnly", "Audio", kAudioReceive},
      {"1", "", "SendOnly", "Audio", kAudioMain},
      {"2", "", "SendOnly", "AudioScreenSharing", kAudioContent},
      {"3", "", "SendOnly", "Video", kVideoMain},
      {"4", "", "SendOnly", "ScreenSharing", kVideoContent},
      {"5", "", "RecvOnly", "ScreenSharing", kVideoContentRecv},
  };
  return list;
}

OrderedJson ToJson(const SDPReq& r) {
  OrderedJson j;
  j["cam_state"] = r.CamState;
  j["mic_state"] = r.MicState;
  j["noise_suppression_state"] = r.NoiseSuppressionState;
  j["offer"] = r.Offer;
  // Starting from an explicit array makes an empty transceiver list come out as []; a
  // default-constructed value would come out as null.
  OrderedJson list = OrderedJson::array();
  for (const auto& t : r.Transceivers) list.push_back(ToJson(t));
  j["transceivers"] = std::move(list);
  return j;
}

OrderedJson ToJson(const SubscribeParams& p) {
  OrderedJson j;
  j["event_id"] = p.EventID;
  j["conf_user_session_id"] = p.ConfSessionID;
  j["subscription_version"] = p.Version;
  return j;
}

OrderedJson ToJson(const ChangeStateParams& p) {
  OrderedJson j;
  j["state"] = p.State;
  return j;
}

OrderedJson ToJson(const ScreenSharingParams& p) {
  OrderedJson j;
  j["user_id"] = p.UserID;
  j["session_id"] = p.SessionID;
  j["transceiver_id"] = p.TransceiverID;
  j["device_type"] = p.DeviceType;
  return j;
}

OrderedJson ConfSpeakersStateParams(const std::string& session_id) {
  OrderedJson j;
  // The explicit array() keeps a single id wrapped in a list: "s1" gives {"session_ids":["s1"]}.
  j["session_ids"] = OrderedJson::array({session_id});
  return j;
}

OrderedJson AccessCodeCheckParams(const std::string& access_code) {
  OrderedJson j;
  j["event_access_code"] = access_code;
  return j;
}

// ---- Records read ----

common::Result<void> Read(const Json& j, ScreenSharingParams& o) {
  // These are the same four keys that ToJson writes for this record, so a renamed key has to
  // change in both places for a written record to read back.
  return ReadFields(j, "user_id", o.UserID, "session_id", o.SessionID, "transceiver_id", o.TransceiverID,
                    "device_type", o.DeviceType);
}
common::Result<void> Read(const Json& j, PSTN& o) { return ReadFields(j, "number", o.Number, "pin", o.Pin); }
common::Result<void> Read(const Json& j, PredefinedPhoneNumber& o) {
  return ReadFields(j, "phone_number", o.PhoneNumber);
}
common::Result<void> Read(const Json& j, Event& o) {
  // Nested records go through ReadValue, which finds their own Read overload. A null "pstn" keeps
  // the default, while a string there fails the whole event, and the members listed after it are
  // not read.
  return ReadFields(j, "id", o.ID, "name", o.Name, "is_on_cloud", o.IsOnCloud, "slug", o.Slug, "pstn", o.PSTN,
                    "predefined_phone_numbers", o.PredefinedPhoneNumbers);
}
common::Result<void> Read(const Json& j, AllowedParams& o) {
  return ReadFields(j, "is_enable", o.IsEnabled, "is_visible", o.IsVisible, "disable_reason", o.DisableReason);
}
common::Result<void> Read(const Json& j, EventParams& o) {
  return ReadFields(j, "is_guest_access", o.IsGuestAccess, "is_waiting_room_enabled", o.IsWaitingRoomEnabled,
                    "is_access_only_with_moderators", o.IsAccessOnlyWithModerators, "chat_allowed_params",
                    o.ChatAllowedParams, "is_webinar", o.IsWebinar, "is_breakout_rooms", o.IsBreakoutRooms,
                    "is_audio_record", o.IsAudioRecord, "record_allowed_params", o.RecordAllowedParams,
                    "phone_call_allowed_params", o.PhoneCallAllowedParams);
}
common::Result<void> Read(const Json& j, EventOrganization& o) { return ReadFields(j, "id", o.ID, "name", o.Name); }
common::Result<void> Read(const Json& j, TurnServer& o) {
  // "urls" has to be an array; a single URL given as a plain string is a type error, not a list of
  // one.
  return ReadFields(j, "username", o.User, "credential", o.Credential, "urls", o.Urls);
}
common::Result<void> Read(const Json& j, SVC& o) {
  return ReadFields(j, "is_enabled", o.IsEnabled, "profile", o.Profile);
}
common::Result<void> Read(const Json& j, Codec& o) {
  return ReadFields(j, "codec", o.Codec, "is_prefer_hardware", o.IsPreferHardware, "svc", o.Svc);
}
common::Result<void> Read(const Json& j, PreferredCodecs& o) {
  return ReadFields(j, "screensharing", o.ScreenSharing, "video", o.Video);
}
common::Result<void> Read(const Json& j, YouJoinParams& o) {
  // "seconds_from_start" must be written as an integer: 12 is accepted, but 12.0 parses as a float
  // and fails the read.
  return ReadFields(j, "event", o.Event, "event_params", o.EventParams, "event_organization", o.EventOrganization,
                    "seconds_from_start", o.SecondsFromStart, "ice_policy", o.IcePolicy, "ice_servers",
                    o.IceServers, "preferred_codecs", o.PreferredCodecs);
}
common::Result<void> Read(const Json& j, Speaker& o) {
  return ReadFields(j, "session_id", o.SessionID, "mic_state", o.MicState, "cam_state", o.CamState,
                    "cam_mirroring_state", o.CamMirroringState, "user_id", o.UserID, "webinar_role",
                    o.WebinarRole, "is_guest", o.IsGuest);
}
common::Result<void> Read(const Json& j, BreakoutRoom& o) {
  return ReadFields(j, "title", o.Title, "slug", o.Slug, "id", o.ID);
}
common::Result<void> Read(const Json& j, BreakOutRooms& o) {
  return ReadFields(j, "parent_event_id", o.ParentEventID, "breakout_rooms_opened", o.BreakOutRoomOpened,
                    "is_distribution", o.IsDistribution, "breakout_rooms", o.BreakoutRooms);
}
common::Result<void> Read(const Json& j, ConferenceStateParams& o) {
  // The two optional members tell absence from emptiness: a missing or null "screensharing" stays
  // disengaged, while {} gives a record with empty fields. The speaker lists make no such
  // difference, as missing and [] both end up empty.
  return ReadFields(j, "breakout_rooms_conference", o.BreakOutRooms, "speakers", o.Speakers,
                    "speakers_in_waiting_room", o.SpeakersInWaitingRoom, "screensharing", o.ScreenSharing);
}
common::Result<void> Read(const Json& j, ChangedBreakoutRoomsModeParams& o) {
  return ReadFields(j, "message", o.Message, "state", o.State);
}
common::Result<void> Read(const Json& j, ConferenceDisconnectParams& o) {
  return ReadFields(j, "allow_reconnect", o.AllowReconnect, "code", o.Code, "message", o.Message);
}
common::Result<void> Read(const Json& j, PinCodeUpdatedParams& o) {
  // AccessCode is filled from "event_access_code" here, but from "access_code" in
  // PinModeChangeParams.
  return ReadFields(j, "event_access_code", o.AccessCode);
}
common::Result<void> Read(const Json& j, PinModeChangeParams& o) {
  return ReadFields(j, "state", o.State, "mode", o.Mode, "access_code", o.AccessCode);
}
common::Result<void> Read(const Json& j, WebinarModeParams& o) {
  // A null entry in "speakers_id" is kept as an empty string, so ["a",null] yields two elements.
  return ReadFields(j, "state", o.State, "is_hidden_listeners_tiles", o.IsHiddenListenersTiles, "speakers_id",
                    o.SpeakerIDs);
}
common::Result<void> Read(const Json& j, WebinarSpeakerChangedParams& o) {
  return ReadFields(j, "user_id", o.UserID, "webinar_role", o.WebinarRole);
}
common::Result<void> Read(const Json& j, YouKickedParams& o) { return ReadFields(j, "reason", o.Reason); }

// ---- Compressed session descriptions ----

common::Result<std::string> CompressSessionDescription(const SessionDescription& description) {
  // The ordered JSON type keeps insertion order, so "type" is placed before "sdp".
  OrderedJson j;
  j["type"] = description.Type;
  j["sdp"] = description.SDP;
  return pubsub::tools::Encode(j, true);
}

common::Result<SessionDescription> DecompressSessionDescription(std::string_view compressed) {
  auto zipped = pubsub::tools::DecodeBase64(compressed);
  if (!zipped) return std::unexpected(zipped.error());
  auto text = pubsub::tools::Unzip(*zipped);
  if (!text) return std::unexpected(text.error());
  Json doc = Json::parse(*text, nullptr, false);
  if (doc.is_discarded()) return common::Fail("invalid session description: not a JSON document");
  if (!doc.is_object()) return std::unexpected(TypeError(doc, "", "SessionDescription"));
  SessionDescription out;
  // Missing or null keys are not an error, so {} decodes to a description with empty Type and SDP;
  // a caller that needs either must check it.
  if (auto ok = ReadFields(doc, "type", out.Type, "sdp", out.SDP); !ok) return std::unexpected(ok.error());
  return out;
}

common::Result<std::string> AnswerFromParams(const Json& params) {
  // Params that were absent from the message and params sent as null both arrive as null, so they
  // share this error.
  if (params.is_null()) return common::Fail("sdp answer params from webrtc is nil");
  // Params that are not an object are mapped to end(), which sends them to the same error as a
  // missing key. The end() test must stay ahead of is_string(), since the end iterator cannot be
  // dereferenced. An empty answer string passes.
  auto it = params.is_object() ? params.find("answer") : params.end();
  if (it == params.end() || !it->is_string()) return common::Fail("sdp answer from webrtc has no answer text");
  return it->get<std::string>();
}

}  // namespace webrtc::model
