#pragma once
// The records of one call that its services, the calls manager and the other subsystems
// share: the shared flags (AtomicSignals), the negotiated formats and SDP sessions (immutable
// snapshots swapped whole, so a reader never sees half of a re-INVITE), the platform clients,
// the service handles and the parameters of an outgoing call.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "internal/medianegotiator/bfcp.h"
#include "internal/medianegotiator/media.h"
#include "pkg/common/async/chan.h"
#include "pkg/common/locked_value.h"
#include "pkg/flatsdp/session.h"

namespace grpcclients {
class APIClient;
class MediaController;
}  // namespace grpcclients
namespace retranslator {
class Retranslator;
}
namespace mediaplayer {
class MediaPlayer;
}
namespace bfcpmanager {
class BFCPManager;
}

namespace sipcall {

// A text that any task may read and write at any time.
using AtomicText = common::AtomicText;

// A value replaced whole: readers take the current snapshot and keep it as long as they like;
// a writer builds the next one aside and swaps it in.
template <class T>
class Snapshot {
 public:
  std::shared_ptr<const T> Load() const { return value_.Load(); }
  void Store(T value) { value_.Store(std::make_shared<const T>(std::move(value))); }

 private:
  common::LockedValue<std::shared_ptr<const T>> value_{std::make_shared<const T>()};
};

// The 22 values a call shares with its services; made once per call and handed by reference.
struct AtomicSignals {
  explicit AtomicSignals(std::string call_id = {}, std::string event_id = {}, bool guests_allowed = true)
      : GuestsAllowedInEvent(guests_allowed), SignalingSessionID(std::move(call_id)), EventID(std::move(event_id)) {}

  std::atomic<bool> GuestsAllowedInEvent;
  std::atomic<bool> IsPinLocked{false};
  AtomicText PinCode;
  std::atomic<bool> IsWebinar{false};
  std::atomic<bool> IsSpeaker{false};
  std::atomic<bool> IsMicEnabled{false};
  std::atomic<bool> IsCamEnabled{false};
  std::atomic<bool> IsNoiseSuppressionEnabled{true};
  std::atomic<bool> IsCallFromPhone{true};
  AtomicText SignalingSessionID;
  AtomicText EventID;
  std::atomic<bool> IsCallConfirmed{false};
  std::atomic<bool> IsCallInitialized{false};
  std::atomic<bool> IsCallClosed{false};
  std::atomic<bool> IsBfcpReInviteReceived{false};
  std::atomic<bool> InWaitingRoom{false};
  std::atomic<bool> WasInWaitingRoom{false};
  std::atomic<bool> WasDeclinedInWaitingRoom{false};
  std::atomic<bool> IsKicking{false};
  std::atomic<bool> IsDisconnected{false};
  std::atomic<bool> TerminatingStatusSent{false};
  std::atomic<bool> IsReadyForPli{false};
};

// The negotiated formats; each absent when its medium was not negotiated.
struct MediaFormats {
  std::optional<medianegotiator::Media> AudioFormat;
  std::optional<medianegotiator::Media> VideoFormat;
  std::optional<medianegotiator::Media> ContentFormat;
  std::optional<medianegotiator::Bfcp> BfcpFormat;
};

// The current local and remote SDP; absent until negotiated.
struct SDPSessions {
  std::optional<flatsdp::Session> LocalSDP;
  std::optional<flatsdp::Session> RemoteSDP;
};

struct GRPCControllers {
  grpcclients::APIClient* APIClientController = nullptr;
  grpcclients::MediaController* MediaControllerClient = nullptr;
};

// The call's media services; empty until start-up.
struct ServiceControllers {
  std::shared_ptr<retranslator::Retranslator> Relay;
  std::shared_ptr<mediaplayer::MediaPlayer> MediaPlayer;
  std::shared_ptr<bfcpmanager::BFCPManager> BFCPService;
};

// The run loop's four control queues (capacity 1 each), fed by the signalling event handler.
struct ChanelSignals {
  common::async::Chan<std::monostate> StartAudio{1};
  common::async::Chan<std::monostate> StopAudio{1};
  common::async::Chan<std::monostate> StartVideo{1};
  common::async::Chan<std::monostate> StopVideo{1};
};

struct OutgoingCallParams {
  std::string OutgoingRequestNumber;
  std::string OutgoingTargetNumber;
  std::string OutgoingCallSessionId;  // empty for calls placed over the REST API
  std::string OrganizationID;
};

// The REST request for an outgoing call.
struct StartOutgoingParams {
  std::string KamuSlug;
  std::string KamuRoom;
  std::string Remote;
  int64_t Bandwidth = 0;  // kbit/s; 0 keeps the call profile's
  std::string TrunkID;
  std::string TrunkName;
};

struct WebrtcEvent {
  std::string Slug;
  std::string EventID;
  std::string RemoteName;
  std::string UserID;
  std::string Token;
};

// The signalling connection settings of one call.
struct WebSocketHandlerConfig {
  WebrtcEvent Event;
  std::chrono::seconds ConnectTimeout{0};
};

}  // namespace sipcall
