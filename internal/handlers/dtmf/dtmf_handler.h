#pragma once
// HandlerDTMF: one call's telephone keys. Keys come from the media relay (RFC 4733 events)
// and from SIP INFO requests (ManualDTMFKeyExecute); depending on the call's state they are a
// room number (a call dialled without one), the room's PIN, or a two-key command ending in
// "#" (tiles, noise suppression, microphone). Prompts go through the call's IVR player, PINs
// and room numbers are checked at the client API, tiles and noise suppression changed at the
// media controller.
//
// The key loop owns every piece of key state (the keys collected, the "PIN prompt playing"
// and "muted by the administrator" flags, the carousel, the modes): INFO keys, the
// administrator's mute and the end of the prompt tasks are posted into the loop's one input
// queue, in arrival order, so nothing else touches that state. The 3 s of key silence are
// measured by a SilenceTimer, which tests replace to fire it by hand.
//
//   auto dtmf = handlers::dtmf::NewDTMFHandler(params);
//   dtmf->Start(ctx);                                  // the key loop, in a task of its own
//   auto status = co_await dtmf->PinCodeStatus().Receive(stop);
//   dtmf->Stop();

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "internal/handlers/dtmf/pin_failures.h"
#include "internal/medianegotiator/media.h"
#include "internal/types/sipcall/call_types.h"
#include "pkg/common/async/chan.h"
#include "pkg/common/async/clock.h"
#include "pkg/common/async/signal.h"
#include "pkg/config/config.h"
#include "proto/api_client/api_client.pb.h"
#include "tools/pkg/logger/logger.h"

namespace grpcclients {
class APIClient;
class MediaController;
}  // namespace grpcclients
namespace mediaplayer {
class MediaPlayer;
}
namespace retranslator {
class Retranslator;
}
namespace webrtc::connector {
class IWebRTCConnection;
}

namespace handlers::dtmf {

// The result of one PIN entry: accepted or not, and the digits that were checked.
struct PinStatus {
  bool Status = false;
  std::string Pin;
};

// The key for a telephone-event code (0-9, "*", "#", "A"-"D"); none above 15.
std::optional<std::string> KeyForCode(std::uint8_t code);

// The tile carousel that "1#" and "2#" walk: mosaics of 9 and 24, side panel (0), spotlight (1).
inline constexpr std::int64_t kCarousel[] = {9, 24, 0, 1};

// Measures the silence between keys. Arm replaces what was armed before.
class SilenceTimer {
 public:
  virtual ~SilenceTimer() = default;
  virtual void Arm(common::async::Duration after, std::function<void()> on_expiry) = 0;
  virtual void Cancel() = 0;
};

// The timer of the running service: a timer on the handler's executor.
std::unique_ptr<SilenceTimer> NewSilenceTimer(const boost::asio::any_io_executor& executor);

class HandlerDTMF {
 public:
  virtual ~HandlerDTMF() = default;

  // Raised once the last room-number attempt failed (capacity 1).
  virtual common::async::Chan<std::monostate> AbortDialingRoomNumberChan() const = 0;
  // The room found by number (capacity 1).
  virtual common::async::Chan<proto::EventResponse> EventRespChan() const = 0;
  // One key of a SIP INFO request: a command key only, never a room-number or PIN key.
  virtual void ManualDTMFKeyExecute(std::string key) = 0;
  // The platform muted the participant: "micoffbyadmin", keys ignored while it plays.
  virtual void MuteMicByAdmin() = 0;
  // PIN results (capacity 1), read by the signalling event handler.
  virtual common::async::Chan<PinStatus> PinCodeStatus() const = 0;
  // Starts the key loop unless one runs; it ends with `ctx`, Stop, or a room found.
  virtual void Start(common::async::Signal ctx) = 0;
  virtual void Stop() = 0;
  virtual void UpdateAudioCodec(medianegotiator::Media media) = 0;
};

struct Params {
  std::string userID;
  // The call's shared values; the handler keeps them as long as its tasks run.
  std::shared_ptr<sipcall::AtomicSignals> atomics;
  std::string webrtcEventID;  // the event id of the signalling configuration, at build time
  std::optional<medianegotiator::Media> audioCodec;
  std::shared_ptr<mediaplayer::MediaPlayer> mediaPlayer;
  const grpcclients::MediaController* mediaController = nullptr;
  const grpcclients::APIClient* capiController = nullptr;
  // The failed PIN checks of every source, shared by the calls (none: no bound), and the
  // address this call came from.
  std::shared_ptr<PinFailures> pinFailures;
  std::string sourceAddress;
  std::shared_ptr<retranslator::Retranslator> relay;
  std::shared_ptr<webrtc::connector::IWebRTCConnection> webRtc;
  std::shared_ptr<const config::Config> cfg;
  bool noiseSuppressionEnabled = true;
  std::string sipTranslatorSessionID;
  logger::Logger logger;
  // The call's home; the key loop and the prompt tasks run there.
  boost::asio::any_io_executor executor;
  common::async::Duration keySilence = std::chrono::seconds(3);
  // None: a timer on `executor`.
  std::unique_ptr<SilenceTimer> silenceTimer;
};

std::shared_ptr<HandlerDTMF> NewDTMFHandler(Params params);

}  // namespace handlers::dtmf
