#pragma once
// What reaches a call: one alternative of CallInput each. Whoever has one posts it
// (Call::Post) and goes on; the call decides what it does on its home strand, in the order the
// inputs arrived (call_inputs.cc). A step that waits (a platform look-up, the start-up, a
// re-INVITE held until the start-up ends) runs there as a task of the call's own, so that an
// end that comes meanwhile is decided at once.
//
//   call->Post(input::Confirmed{.request = ack, .response = nullptr});   // the user agent's ACK
//   call->Post(input::Hangup{.reason = "stopped by SIP Admin API user"});

#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "pkg/sipstack/sip/message.h"
#include "pkg/sipua/session/session.h"
#include "proto/api_client/api_client.pb.h"
#include "proto/signalling/signalling.pb.h"

namespace sipcall {

using CallStatus = signalling::UpdatePhoneCallStatusRequest::CallStatus;

class HandlingTime;

namespace input {

// ---- the dialog, from the user agent ----
// The dialog is confirmed: the ACK of our 200, the 200 of our INVITE (outgoing), or the 200 of
// the call's own re-INVITE that adds floor control.
struct Confirmed {
  sipstack::sip::RequestPtr request;
  sipstack::sip::ResponsePtr response;
};
// A re-INVITE of the remote side, answered by the call.
struct ReInviteOffer {
  sipua::session::SessionPtr session;
  sipstack::sip::RequestPtr request;
  // The request's handling time, taken when it arrived and observed when it is answered.
  std::shared_ptr<HandlingTime> timing;
};
// A provisional answer to the call's own INVITE (outgoing): 100 or 180 and above.
struct Provisional {
  int code = 0;
};
// A final failure answer to a request of the call's own dialog (outgoing).
struct Failed {
  std::string method;
  int code = 0;
};
// The call's own INVITE was never answered (outgoing).
struct TimedOut {};
// The dialog ended: a BYE either way, or the caller's CANCEL.
struct DialogEnded {};

// ---- the endpoint's INFO ----
// A telephone key sent by INFO ("Signal=").
struct InfoKey {
  std::string key;
};
// A key-frame request ("picture_fast_update"): of the presentation, or of the main video.
struct KeyFrameRequest {
  bool content = false;
};

// ---- the started call's services, and the platform ----
// No audio from the endpoint for the relay's time.
struct NoAudio {};
// The endpoint asked the local player for a key frame.
struct LocalKeyFrame {};
// The platform turns the relay's audio or video towards the endpoint off or on.
struct MediaSwitch {
  enum class Kind { kStopVideo, kStopAudio, kStartVideo, kStartAudio };
  Kind kind = Kind::kStopVideo;
};
// The platform's WebRTC connection first came up: the greeting follows.
struct Joined {};
// The context of the call's services ended: the one the start-up was given (upper) or its own.
struct ContextEnded {
  bool upper = false;
};

// ---- the room-number wait of a call dialled without a room ----
// The DTMF handler found the room of the number the caller keyed.
struct RoomFound {
  proto::EventResponse room;
};
// The caller keyed a wrong number too often.
struct RoomNumberAborted {};
// The call's stop signal closed (it was closed elsewhere) while it waited.
struct CallStopped {};

// ---- timers ----
// The confirmation time ran out (an answered INVITE whose ACK never came).
struct ConfirmTimeout {};

// ---- ends asked by someone: an operator, the platform (kick, refusal), gRPC, the shutdown ----
// `status`: reported first for a phone call the platform placed (CANCELLED for a cancel).
struct Hangup {
  std::string reason;
  std::optional<CallStatus> status;
};

}  // namespace input

using CallInput = std::variant<input::Confirmed, input::ReInviteOffer, input::Provisional, input::Failed,
                               input::TimedOut, input::DialogEnded, input::InfoKey, input::KeyFrameRequest,
                               input::NoAudio, input::LocalKeyFrame, input::MediaSwitch, input::Joined,
                               input::ContextEnded, input::RoomFound, input::RoomNumberAborted, input::CallStopped,
                               input::ConfirmTimeout, input::Hangup>;

}  // namespace sipcall
