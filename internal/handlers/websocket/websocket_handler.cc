/*
 * Carries one SIP call through a platform conference, turning the platform's WebSocket notices
 * into prompts, microphone and camera state, content floor changes, room moves and the end of the
 * call. Connect starts a dispatcher and subscribes; the connection's callback just queues
 * messages, and the dispatcher passes them one at a time to HandleMessage, so the room and content
 * fields need no lock. Work that depends on later notices, such as restoring media after a move,
 * runs in spawned tasks that share ownership of the handler. Disconnect closes the stop signal
 * that ends their sleeps. Flags and ids shared with the rest of the call live in AtomicSignals.
 */
#include "internal/handlers/websocket/websocket_handler.h"

#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "internal/handlers/dtmf/dtmf_handler.h"
#include "internal/metrics/metrics.h"
#include "internal/services/bfcpmanager/bfcp_manager.h"
#include "internal/services/mediaplayer/media_player.h"
#include "internal/services/retranslator/retranslator.h"
#include "pkg/common/async/chan.h"
#include "pkg/common/async/signal.h"
#include "pkg/common/async/spawn.h"
#include "pkg/common/async/timer.h"
#include "pkg/sipstack/util/rand.h"
#include "pkg/webrtc/connector/connector.h"
#include "pkg/webrtc/model/json_read.h"

namespace handlers::websocket {

namespace asio = boost::asio;
namespace model = webrtc::model;
using common::async::Signal;
using common::async::SleepFor;
using Clock = std::chrono::steady_clock;

// An empty `streamID` leaves the stream_id element out altogether, so the request then names no
// stream.
std::string PictureFastUpdateBody(const std::string& streamID) {
  std::string body =
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"no\" ?>\n"
      "<media_control>\n"
      "\n"
      "  <vc_primitive>\n"
      "    <to_encoder>\n"
      "      <picture_fast_update/>\n"
      "    </to_encoder>\n";
  if (!streamID.empty()) body += "    <stream_id>" + streamID + "</stream_id>\n";
  body +=
      "  </vc_primitive>\n"
      "\n"
      "</media_control>\n"
      "\n";
  return body;
}

namespace {

// "token" and "ticket" match anywhere in a key, so "access_token" is caught too; the other names
// must match whole, so a key such as "pin_length" stays readable in the log.
bool Secret(const std::string& key) {
  return key == "access_code" || key == "event_access_code" || key.find("token") != std::string::npos ||
         key.find("ticket") != std::string::npos || key == "credential" || key == "pin";
}

// Works in place and at every depth. A secret is replaced whole, even when it is an object or
// array, while a null stays null so that the log still shows there was no value.
void Mask(model::Json& value) {
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (Secret(it.key()) && !it.value().is_null()) {
        it.value() = "***";
      } else {
        Mask(it.value());
      }
    }
  } else if (value.is_array()) {
    for (auto& item : value) Mask(item);
  }
}

}  // namespace

// Masks a copy, since the dispatcher still needs the real codes and tokens in `message` after
// logging it.
std::string RedactedEnvelope(const model::BaseRequest& message) {
  model::Json params = message.Params;
  Mask(params);
  return fmt::format("{{ID:{} Jsonrpc:{} Method:{} Params:{}}}", message.ID, message.Jsonrpc, message.Method,
                     params.dump());
}

namespace {

// The bound of the queue between the WebSocket reader and the dispatcher. When it is full, Enqueue
// drops the new message with a warning, so the reader does not wait.
constexpr std::size_t kPendingMessages = 1024;

double MillisSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Reads a notice's params into a typed record. A misread comes back as an error, which the
// handlers return and dispatchLoop logs with the method's name.
template <class Record>
common::Result<Record> Decode(const model::Json& params) {
  Record record;
  if (auto read = model::ReadValue(params, "params", record); !read) return std::unexpected(read.error());
  return record;
}

// The screen share last announced by the platform. screenSharingOn compares a new notice with it
// to tell a change of presenter from a first share.
struct ContentState {
  bool Active = false;
  std::string SessionID;
  std::string UserID;
};

// Must be owned by a shared_ptr, because the spawned tasks take shared_from_this(). The dispatcher
// and the message callback hold weak references while idle, so they do not keep the handler alive
// by themselves.
class handler final : public WebSocketHandler, public std::enable_shared_from_this<handler> {
 public:
  // The initializers depend on member order: atomics_ refers into atomicsOwner_, and
  // currentHallID_ and currentSlug_ read atomics_ and wsCfg_. `p.atomics` must therefore be set,
  // while an empty `p.cfg` gives a default configuration.
  explicit handler(Params p)
      : userID_(std::move(p.UserID)),
        call_(std::move(p.call)),
        dtmfHandler_(std::move(p.dtmfHandler)),
        isDualVideoEnabled_(p.isDualVideoEnabled),
        atomicsOwner_(std::move(p.atomics)),
        atomics_(*atomicsOwner_),
        services_(std::move(p.services)),
        webRtc_(std::move(p.webRtc)),
        wsCfg_(std::move(p.WScfg)),
        cfg_(p.cfg ? std::move(p.cfg) : std::make_shared<const config::Config>()),
        logger_(p.logger.Named("WebSocketHandler")),
        executor_(std::move(p.executor)),
        t_(p.timings),
        currentHallID_(atomics_.EventID.Load()),
        currentSlug_(wsCfg_.Event.Slug) {
    mediaFormats_.Store(std::move(p.mediaFormats));
  }

  // Wraps connect() so that its time is recorded for a failed attempt as well as for a good one.
  asio::awaitable<common::Result<void>> Connect() override {
    const auto start = Clock::now();
    auto result = co_await connect();
    metrics::SetRequestTime("websocket_CONNECT", MillisSince(start));
    logger_.Infow("done", "elapsed", static_cast<int64_t>(MillisSince(start)));
    co_return result;
  }

  asio::awaitable<void> Disconnect() override {
    // Read once, before anything is closed, so that the unsubscribe here and the closing at the
    // end go together or not at all.
    const bool connected = webRtc_ && webRtc_->IsWsConnected();
    if (connected) {
      (void)webRtc_->UnsubscribeFromConference(atomics_.EventID.Load(), atomics_.SignalingSessionID.Load());
    }
    CountOut();
    // The handler's tasks end first, so that the connection watcher takes the end of the
    // WebSocket for the call's own; so does the dispatcher of a connection that never came up.
    stopSignal_.Close();
    pending_.Close();
    if (connected) co_await webRtc_->Disconnect();
  }

  std::shared_ptr<webrtc::connector::IWebRTCConnection> GetWebRTCConnection() const override { return webRtc_; }

  // Success means no more than that the call had a session to send on; the outcome of the INFO
  // request itself is dropped. The first flag has no effect.
  common::Result<void> SIPInfoPli(bool, bool withoutStreamID, const std::string& label) override {
    auto call = call_.lock();
    if (!call || !call->HasSession()) return common::Fail("ErrNoSipSession");
    (void)call->Info(PictureFastUpdateBody(withoutStreamID ? std::string() : label), "application/media_control+xml");
    return {};
  }

  void UpdateMediaParams(sipcall::MediaFormats formats) override { mediaFormats_.Store(std::move(formats)); }

  void WebRTCPli() override {
    if (!webRtc_ || !webRtc_->IsConnected()) return;
    if (auto sent = webRtc_->WritePLIContent(); !sent) logger_.Errorf("failed to send webrtc pli request: %v", sent.error());
  }

  asio::awaitable<common::Result<void>> HandleMessage(model::BaseRequest message) override {
    // A failure of one message is that message's: logged, and the next one is handled. Only
    // the cancellation of the task itself goes on out.
    std::exception_ptr cause;
    // The exception is carried out of the handlers in `cause` and `what`, because a coroutine may
    // not co_await inside a catch block and the cancellation state is read with co_await.
    std::string what;
    try {
      co_return co_await dispatch(std::move(message));
    } catch (const boost::system::system_error& e) {
      cause = std::current_exception();
      what = e.what();
    } catch (const std::exception& e) {
      what = e.what();
    }
    // A system_error alone does not prove cancellation, since a failed network operation throws
    // one too. It goes on out if this task was really cancelled, and is logged like the rest if
    // not.
    if (cause && (co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
      std::rethrow_exception(cause);
    }
    // Logged here and returned as success, so dispatchLoop neither stops nor logs the same failure
    // a second time.
    logger_.Errorf("panic in webrtcWsCallback: %v", what);
    co_return common::Result<void>{};
  }

 private:
  std::string Mode() const { return atomics_.IsCallFromPhone.load() ? "audio" : "video"; }
  // The call counts once in "sip_events_count", from its first subscription (a reconnect
  // subscribes again) until Disconnect, under the event and mode it was counted with.
  void CountIn() {
    std::lock_guard lock(countMu_);
    if (counted_) return;
    counted_.emplace(atomics_.EventID.Load(), Mode());
    metrics::IncUserInEvent(counted_->first, counted_->second);
  }
  // Uses the pair kept by CountIn, not the present ids: a call counted in hall A that has moved to
  // hall B is still taken off A. If Connect failed before subscribing, nothing was counted and
  // nothing is taken off.
  void CountOut() {
    std::lock_guard lock(countMu_);
    if (!counted_) return;
    metrics::DecUserInEvent(counted_->first, counted_->second);
    counted_.reset();
  }
  std::shared_ptr<const sipcall::MediaFormats> Formats() const { return mediaFormats_.Load(); }
  // Null when the call has no media player; the prompt helpers then do nothing and the steps
  // around them still run. The pointer is good as long as the handler, which owns services_.
  mediaplayer::MediaPlayer* Player() const { return services_.MediaPlayer.get(); }

  // ---- prompts ----
  void StopAudio() {
    if (auto* p = Player()) p->StopAudio();
  }
  void StopVideo() {
    if (auto* p = Player()) p->StopVideo();
  }
  // Replaces the current prompt with a single pass of `key` and does not wait for its end. The
  // formats are read at each play, so a change through UpdateMediaParams applies from the next
  // prompt.
  void AudioOnce(const std::string& key) {
    if (auto* p = Player()) {
      p->StopAudio();
      p->PlayAudio(Formats()->AudioFormat, key, false);
    }
  }
  void AudioLoop(const std::string& key) {
    if (auto* p = Player()) {
      p->StopAudio();
      p->PlayAudio(Formats()->AudioFormat, key, true);
    }
  }
  // Suspends the caller until the prompt is done, which is what lets a goodbye be heard before the
  // BYE. `stopFirst` false sends no stop beforehand; a kick, for one, has already stopped the
  // audio. `key` is taken by value so that the coroutine owns it.
  asio::awaitable<void> AudioWaited(std::string key, bool stopFirst = true) {
    if (auto* p = Player()) {
      if (stopFirst) p->StopAudio();
      co_await p->PlayAudioSync(Formats()->AudioFormat, std::move(key));
    }
  }
  // The picture is played in a loop, so it stays up until StopVideo or another still.
  void Still(const std::string& key) {
    if (auto* p = Player()) {
      p->StopVideo();
      p->PlayVideo(Formats()->VideoFormat, key, true);
    }
  }

  // ---- closing ----
  asio::awaitable<void> Close(std::string reason) {
    // The call is held weakly, so once it is gone there is nothing to close and this returns at
    // once.
    if (auto call = call_.lock()) co_await call->CloseCallExecution(std::move(reason));
  }
  // A BYE of the handler's own, unless the dialog has ended already (one BYE per call).
  void ByeUnlessEnded() {
    if (auto call = call_.lock(); call && call->HasSession() && !call->SessionEnded()) (void)call->Bye();
  }
  asio::awaitable<void> ByeAndClose(std::string reason) {
    if (auto call = call_.lock()) co_await call->ByeAndClose(std::move(reason));
  }
  // The order matters: the close may end the dialog itself, and the BYE that follows goes out only
  // if it did not.
  asio::awaitable<void> closeCallDoToReason(std::string reason) {
    co_await Close(std::move(reason));
    ByeUnlessEnded();
  }

  // ---- connection ----
  webrtc::connector::ConnectionConfig ConnConfig(const std::string& slug, const std::string& audioCodec) const {
    webrtc::connector::ConnectionConfig c;
    c.UserID = wsCfg_.Event.UserID;
    c.EventID = atomics_.EventID.Load();
    c.Slug = slug;
    c.VideoCodec = cfg_->Webrtc.VideoCodec;
    c.ContentCodec = cfg_->Webrtc.ContentCodec;
    c.AudioCodec = audioCodec;
    c.TracksType = "rtp";
    c.WsToken = wsCfg_.Event.Token;
    c.CamState = atomics_.IsCamEnabled.load();
    c.MicState = atomics_.IsMicEnabled.load();
    c.TimeoutChecking = wsCfg_.ConnectTimeout;
    return c;
  }
  webrtc::websocket::Config WsConfig() const {
    return {.Url = cfg_->WsClient.URL, .ReadAnswerTimeoutSec = cfg_->WsClient.ReadAnswerTimeoutSec,
            .Version = cfg_->WsClient.Version};
  }

  // Serves both the first connection and a reconnect from conferenceDisconnect, so its steps must
  // bear being run again: the dispatcher starts once, and CountIn counts once.
  asio::awaitable<common::Result<void>> connect() {
    if (!webRtc_) co_return common::Fail("no webrtc connection");
    // Before the WebSocket opens, so that messages arriving while ConnectWS is still running find
    // a reader for the queue.
    StartDispatcher();
    auto config = ConnConfig(wsCfg_.Event.Slug, cfg_->Webrtc.AudioCodec);
    // The reader only queues: the dispatcher handles.
    webrtc::websocket::MessageCallback onMessage = [weak = weak_from_this()](model::BaseRequest message)
        -> asio::awaitable<common::Result<void>> {
      if (auto self = weak.lock()) self->Enqueue(std::move(message));
      co_return common::Result<void>{};
    };
    auto sessionID = co_await webRtc_->ConnectWS(config, WsConfig(), onMessage);
    if (!sessionID) co_return std::unexpected(sessionID.error());
    if (auto subscribed = webRtc_->SubscribeToConference(atomics_.EventID.Load(), atomics_.SignalingSessionID.Load(), "2.0");
        !subscribed) {
      co_return std::unexpected(subscribed.error());
    }
    CountIn();
    if (atomics_.SignalingSessionID.Load().empty() && !sessionID->empty()) logger_.Infof("SessionID: %s", *sessionID);
    // Every successful connect gets a watcher for its own stop signal, so a reconnected WebSocket
    // is watched as the first one was.
    if (auto stopped = webRtc_->WsStopped()) {
      common::async::Spawn(executor_, watchConnection(shared_from_this(), *stopped), {.name = "ws connection watcher"});
    }
    co_return common::Result<void>{};
  }

  // Static, with `self` by value, as in the other spawned tasks: the coroutine frame then holds
  // the reference, where a member coroutine would keep a bare `this`.
  static asio::awaitable<void> watchConnection(std::shared_ptr<handler> self, Signal stopped) {
    co_await stopped.Wait();
    // These are the ends that the handler expects: a kick, a reconnect in progress, and
    // Disconnect. Any other end of the WebSocket is a fault, which the caller hears about before
    // the call closes.
    if (self->atomics_.IsKicking.load() || self->atomics_.IsDisconnected.load() || self->stopSignal_.IsClosed()) {
      co_return;
    }
    co_await self->AudioWaited("technicalproblems", false);
    co_await self->Close("connectWS");
  }

  // ---- dispatcher ----
  void Enqueue(model::BaseRequest message) {
    if (!pending_.TrySend(std::move(message))) logger_.Warn("platform message dropped: the handler is too far behind");
  }
  void StartDispatcher() {
    // connect() comes here again on a reconnect. A second loop would handle messages side by side
    // with the first and break the one-at-a-time rule that the fields without a lock rely on.
    if (dispatcherStarted_.exchange(true)) return;
    common::async::Spawn(executor_, dispatchLoop(shared_from_this()), {.name = "ws dispatcher"});
  }
  static asio::awaitable<void> dispatchLoop(std::shared_ptr<handler> self) {
    // The loop works on its own copies of the queue and the signal and lets go of the handler, so
    // that waiting for a message does not keep the handler alive.
    auto pending = self->pending_;
    auto stop = self->stopSignal_;
    std::weak_ptr<handler> weak = self;
    self.reset();
    while (auto message = co_await pending.Receive(stop)) {
      // Locked for the length of one message: the handler cannot be destroyed in the middle of it,
      // and if it is already gone the loop ends.
      auto h = weak.lock();
      if (!h) co_return;
      // Copied before the message is moved into HandleMessage, since the error line below still
      // needs the name.
      auto method = message->Method;
      if (auto handled = co_await h->HandleMessage(std::move(*message)); !handled) {
        h->logger_.Errorf("error on handling %s: %v", method, handled.error());
      }
    }
  }

  // Routes a notice by its method name. A handler that is awaited here holds up all later messages
  // until it returns; work that needs such a message must be spawned instead. An unknown method
  // counts as handled.
  asio::awaitable<common::Result<void>> dispatch(model::BaseRequest m) {
    logger_.Infof("webrtcWsCallback %+v", RedactedEnvelope(m));
    if (m.Params.is_null()) co_return common::Fail("webrtcWsCallback params can't be nil");
    // Once a kick has begun the call is on its way out, so later notices must not start prompts or
    // media again.
    if (atomics_.IsKicking.load()) co_return common::Result<void>{};
    // Refers into `m`, which is a by-value parameter and so lives in the coroutine frame across
    // every co_await below.
    const std::string& method = m.Method;
    const common::Result<void> ok;
    if (method == "server:mute_all" || method == "server:mute_one" || method == "server:you_muted") {
      if (dtmfHandler_) dtmfHandler_->MuteMicByAdmin();
      co_return ok;
    }
    if (method == "server:you_joined") co_return co_await youJoined(m.Params);
    if (method == "server:you_kicked") co_return co_await youKicked(m.Params);
    if (method == "server:access_denied") {
      co_await accessDenied();
      co_return ok;
    }
    if (method == "server:conf_complete") {
      co_await Close("ConferenceComplete");
      co_return ok;
    }
    if (method == "server:action_required") {
      if (!webRtc_) co_return common::Fail("no webrtc connection");
      if (auto sent = webRtc_->SendImHere(); !sent) {
        logger_.Errorf("failed to send im here via webrtc: %v", sent.error());
        co_return sent;
      }
      logger_.Info("sent im_here_confirm");
      co_return ok;
    }
    if (method == "server:return_to_main_room" || method == "server:breakout_rooms_added" ||
        method == "server:breakout_rooms_removed") {
      co_return ok;
    }
    if (method == "server:move_to_breakout_room") co_return co_await moveToBreakoutRoom(m.Params);
    if (method == "server:webinar_speaker_changed") co_return co_await webinarSpeakerChanged(m.Params);
    // Lowers the flag and no more; the media comes up with the "server:you_joined" notice. While
    // the flag is down, the waiting-room music is not started.
    if (method == "server:approved_in_waiting_room") {
      atomics_.InWaitingRoom.store(false);
      co_return ok;
    }
    if (method == "server:declined_in_waiting_room") {
      atomics_.InWaitingRoom.store(false);
      // Remembered for the kick that may follow: KickPrompt then tells the caller that entry was
      // refused, whatever reason the kick gives.
      atomics_.WasDeclinedInWaitingRoom.store(true);
      co_return ok;
    }
    if (method == "server:all_moderators_left_event") {
      co_await allModeratorsLeftEvent();
      co_return ok;
    }
    if (method == "server:event_access_code_updated") {
      auto p = Decode<model::PinCodeUpdatedParams>(m.Params);
      if (!p) co_return std::unexpected(p.error());
      atomics_.PinCode.Store(p->AccessCode);
      co_return ok;
    }
    if (method == "server:screensharing_switched_on") co_return co_await screenSharingOn(m.Params);
    if (method == "server:screensharing_switched_off") {
      co_await screenSharingOff();
      co_return ok;
    }
    if (method == "server:you_joined_to_waiting_room") {
      co_await waitingRoom("waitingroom", "waitingroomwaitapprove");
      co_return ok;
    }
    if (method == "server:you_joined_to_await_moderators_room") {
      co_await waitingRoom("nomoderatorinroom", "waitingroomwaitadmin");
      co_return ok;
    }
    if (method == "server:moderator_returned_to_event") {
      atomics_.InWaitingRoom.store(false);
      atomics_.WasInWaitingRoom.store(true);
      StopVideo();
      AudioOnce("moderatorreturned");
      co_return ok;
    }
    if (method == "server:params_changed:webinar_mode") co_return co_await webinarMode(m.Params);
    if (method == "server:response:conf_speakers_state") {
      (void)co_await checkConferenceState(m.Params);
      co_return ok;
    }
    if (method == "server:params_changed:access_code_mode") {
      auto p = Decode<model::PinModeChangeParams>(m.Params);
      if (!p) co_return std::unexpected(p.error());
      atomics_.PinCode.Store(p->AccessCode);
      co_return ok;
    }
    if (method == "server:params_changed:breakout_rooms_mode") {
      auto p = Decode<model::ChangedBreakoutRoomsModeParams>(m.Params);
      if (!p) co_return std::unexpected(p.error());
      // Turning the mode on asks for the conference state; the prompt about opened halls comes
      // from checkConferenceState when the answer lists rooms. Turning it off is announced at
      // once.
      if (p->State) co_return webRtc_ ? webRtc_->RequestConferenceState(atomics_.SignalingSessionID.Load()) : ok;
      AudioOnce("sessionhallclosed");
      co_return ok;
    }
    if (method == "server:you_joined_to_room_with_access_code") {
      co_await conferencePinLocked();
      co_return ok;
    }
    if (method == "server:notify:subscribe:conference:disconnect") co_return co_await conferenceDisconnect(m.Params);
    co_return ok;
  }

  // ---- speaker and listener ----
  asio::awaitable<void> becomeSpeaker() {
    if (!webRtc_) co_return;
    (void)co_await webRtc_->SetMicMainState(true, false);
    atomics_.IsMicEnabled.store(true);
    if (!atomics_.IsCallFromPhone.load()) {
      (void)co_await webRtc_->SetVideoMainState(true, false);
      atomics_.IsCamEnabled.store(true);
    }
  }
  asio::awaitable<void> becomeListener() {
    // Lowered before the connection is checked or awaited, so that a configuration built in the
    // meantime, or with no connection yet, already has the microphone off.
    atomics_.IsMicEnabled.store(false);
    if (!webRtc_) co_return;
    (void)co_await webRtc_->SetMicMainState(false, false);
    if (!atomics_.IsCallFromPhone.load()) {
      atomics_.IsCamEnabled.store(false);
      (void)co_await webRtc_->SetVideoMainState(false, false);
    }
  }

  // ---- joined ----
  asio::awaitable<common::Result<void>> youJoined(const model::Json& params) {
    auto p = Decode<model::YouJoinParams>(params);
    if (!p) co_return std::unexpected(p.error());
    StopVideo();
    atomics_.InWaitingRoom.store(false);
    atomics_.IsPinLocked.store(false);
    // Runs beside the connection attempt and tells the caller to wait if the media is not up after
    // the delay.
    common::async::Spawn(executor_, waitConnect(shared_from_this()), {.name = "ws waitconnect"});
    // This must come before the connection is started: connectWebRTC reads the microphone and
    // camera flags for its configuration, and a webinar guest is to join as a listener.
    if (p->EventParams.IsWebinar) {
      atomics_.IsWebinar.store(true);
      atomics_.IsSpeaker.store(false);
      co_await becomeListener();
    }
    // Spawned so that opening the media does not hold up the queue. The slug is copied now, as a
    // later move may change currentSlug_.
    common::async::Spawn(executor_, connectWebRTC(shared_from_this(), currentSlug_), {.name = "ws connectWebRTC"});
    if (webRtc_) {
      // The answer arrives as a notice of its own. In a webinar, checkConferenceState uses it to
      // make this user a speaker again if the list says so.
      if (auto asked = webRtc_->RequestConferenceState(atomics_.SignalingSessionID.Load()); !asked) {
        logger_.Errorf("failed to request conference speaker state: %v", asked.error());
      }
    }
    logger_.Infof("session halls on you_join eid: %s", atomics_.SignalingSessionID.Load());
    co_return common::Result<void>{};
  }

  static asio::awaitable<void> waitConnect(std::shared_ptr<handler> self) {
    if (!co_await SleepFor(self->t_.waitConnect, self->stopSignal_)) co_return;
    if (self->webRtc_ && !self->webRtc_->IsConnected()) self->AudioOnce("waitconnect");
  }

  static asio::awaitable<void> connectWebRTC(std::shared_ptr<handler> self, std::string slug) {
    const auto start = Clock::now();
    auto log = self->logger_.Named("connectWebRTC");
    const auto formats = self->Formats();
    // A format named PCMU gives "audio/PCMU"; with no audio format agreed the result is just
    // "audio/".
    const std::string audio = "audio/" + (formats->AudioFormat ? formats->AudioFormat->Name : std::string());
    auto connected = co_await self->webRtc_->ConnectWebRTC(self->ConnConfig(slug, audio), self->WsConfig());
    if (!connected) {
      log.Errorf("failed to open webrtc connection: %v", connected.error());
      // The caller hears the prompt to its end first, because the close that follows takes the
      // call down.
      co_await self->AudioWaited("technicalproblems");
      co_await self->closeCallDoToReason("connectWebrtc");
      // The close ended the dialog: the extra BYE goes only to a dialog still up.
      if (self->atomics_.IsCallConfirmed.load()) self->ByeUnlessEnded();
    } else if (auto call = self->call_.lock()) {
      call->OnWebRTCConnected();
    }
    metrics::SetRequestTime("webrtc_CONNECT", MillisSince(start));
    log.Infow("done", "elapsed", static_cast<int64_t>(MillisSince(start)));
  }

  // ---- waiting rooms ----
  asio::awaitable<void> waitingRoom(const std::string& still, const std::string& prompt) {
    if (auto call = call_.lock()) call->OnJoinWaits();
    atomics_.InWaitingRoom.store(true);
    atomics_.WasInWaitingRoom.store(true);
    if (!atomics_.IsCallFromPhone.load()) Still(still);
    co_await AudioWaited(prompt);
    // Checked after the prompt, which takes time: the music starts only if the call is still
    // waiting, is not being kicked and has no media connection yet.
    if (cfg_->IVRConfig.WaitingRoomWaitMusicEnabled && webRtc_ && !webRtc_->IsConnected() &&
        atomics_.InWaitingRoom.load() && !atomics_.IsKicking.load()) {
      AudioLoop("waitingroomwaitmusic");
    }
  }
  // The prompt goes to every call, while the still and the music are for one that is in the
  // waiting room.
  asio::awaitable<void> allModeratorsLeftEvent() {
    if (atomics_.InWaitingRoom.load()) Still("nomoderatorinroom");
    co_await AudioWaited("allmoderatorsleft");
    if (cfg_->IVRConfig.WaitingRoomWaitMusicEnabled && atomics_.InWaitingRoom.load()) AudioLoop("waitingroomwaitmusic");
  }

  // ---- kicks and refusals ----
  asio::awaitable<common::Result<void>> youKicked(const model::Json& params) {
    auto p = Decode<model::YouKickedParams>(params);
    if (!p) co_return std::unexpected(p.error());
    // Raised before the first wait, so that watchConnection takes a WebSocket closed by the
    // platform for part of the kick and plays no fault prompt over it.
    atomics_.IsKicking.store(true);
    // The result is ignored on purpose of order: a closed stop signal cuts the pause short, and
    // the prompt and the BYE still follow.
    co_await SleepFor(t_.kickPause, stopSignal_);
    StopAudio();
    StopVideo();
    co_await AudioWaited(KickPrompt(p->Reason), false);
    co_await ByeAndClose("kicked by conference owner/moderator");
    co_return common::Result<void>{};
  }
  // A refusal in the waiting room outranks the reason sent with the kick. A reason not listed here
  // gets the general "kicked" prompt.
  std::string KickPrompt(const std::string& reason) const {
    if (atomics_.WasDeclinedInWaitingRoom.load()) return "adminnotallowedtojoin";
    if (reason == "wait_timer_exceeded") return "waitroomtimeout";
    if (reason == "access_only_with_moderators") return "allowedonlyifmoderatorinconf";
    if (reason == "waiting_room_limit_exceeded") return "waitroomapprovelimit";
    if (reason == "wait_for_moderator_room_limit_exceeded") return "waitroomadminlimit";
    return "kicked";
  }
  asio::awaitable<void> accessDenied() {
    StopAudio();
    StopVideo();
    Still("noguests");
    co_await AudioWaited("noguests", false);
    co_await ByeAndClose("webrtcWsCallback: access_denied");
  }

  // ---- conference state and webinar ----
  asio::awaitable<common::Result<void>> checkConferenceState(const model::Json& params) {
    auto p = Decode<model::ConferenceStateParams>(params);
    if (!p) co_return std::unexpected(p.error());
    // The prompt needs the mode to be open and at least one room in the list; an open mode without
    // rooms is not announced.
    if (p->BreakOutRooms && p->BreakOutRooms->BreakOutRoomOpened && !p->BreakOutRooms->BreakoutRooms.empty()) {
      AudioOnce("sessionhallopened");
    }
    // youJoined has made every webinar guest a listener; finding this user among the speakers
    // undoes that.
    if (atomics_.IsWebinar.load()) {
      for (const auto& s : p->Speakers) {
        if (s.UserID == userID_ && s.WebinarRole == "speaker") {
          atomics_.IsSpeaker.store(true);
          co_await becomeSpeaker();
          break;
        }
      }
    }
    // A share reported in the state was running before this call could get a notice of its start,
    // so it is picked up here.
    if (p->ScreenSharing && isDualVideoEnabled_ && services_.BFCPService) {
      contentMonitor_ = {true, p->ScreenSharing->SessionID, p->ScreenSharing->UserID};
      common::async::Spawn(executor_, earlyContent(shared_from_this(), *p->ScreenSharing), {.name = "ws early content"});
    }
    // A state answer shows that the connection works again, so the limit in conferenceDisconnect
    // applies to disconnects without such an answer between them.
    reconnectAttempts_ = 0;
    co_return common::Result<void>{};
  }

  // Polls until the media is up, a content format is agreed, the call is confirmed and BFCP is
  // verified, since these come about in no fixed order. `sharing` is a copy, as the notice is gone
  // by then.
  static asio::awaitable<void> earlyContent(std::shared_ptr<handler> self, model::ScreenSharingParams sharing) {
    auto bfcp = self->services_.BFCPService;
    for (;;) {
      if (!co_await SleepFor(self->t_.earlyContentPeriod, self->stopSignal_)) {
        self->logger_.Info("exit from early content start due to signal");
        co_return;
      }
      if (self->webRtc_->IsConnected() && self->Formats()->ContentFormat && self->atomics_.IsCallConfirmed.load() &&
          bfcp->IsBFCPVerified()) {
        break;
      }
    }
    // The platform is asked first; if that fails, the SIP side is not given a floor with no
    // content behind it.
    if (auto sent = self->webRtc_->SendGiveMeScreenSharing(sharing.UserID, sharing.SessionID); !sent) {
      self->logger_.Error("get error on give me screensharing");
      co_return;
    }
    co_await bfcp->ProvideSIPFloor();
    co_await self->DualVideoBitrate();
  }
  // Sets the main video to its bitrate for the time content runs beside it; screenSharingOff puts
  // the ordinary bitrate back.
  asio::awaitable<void> DualVideoBitrate() {
    auto formats = Formats();
    if (formats->VideoFormat && services_.Relay) co_await services_.Relay->SetKamuMainVideoBitrate(formats->VideoFormat->DualVideoBitrate);
  }

  asio::awaitable<common::Result<void>> webinarMode(const model::Json& params) {
    auto p = Decode<model::WebinarModeParams>(params);
    if (!p) co_return std::unexpected(p.error());
    // Raises the speaker flag but does not lower it: a user missing from the list keeps the role
    // held before.
    for (const auto& id : p->SpeakerIDs) {
      if (id == userID_) atomics_.IsSpeaker.store(true);
    }
    if (!p->State) {
      atomics_.IsWebinar.store(false);
      co_await becomeSpeaker();
      AudioOnce("webinardisabled");
    } else if (!atomics_.IsWebinar.load()) {
      atomics_.IsMicEnabled.store(false);
      atomics_.IsWebinar.store(true);
      co_await AudioWaited("webinarenabled");
      StopAudio();
      if (atomics_.IsSpeaker.load()) {
        co_await becomeSpeaker();
        AudioOnce("webinarspeaker");
      } else {
        // The content from the SIP side is given up before the microphone and camera go off, since
        // a listener may not present.
        co_await ReleaseSIPContent();
        co_await becomeListener();
        AudioOnce("webinarlistener");
      }
    }
    co_return common::Result<void>{};
  }
  asio::awaitable<void> ReleaseSIPContent() {
    if (!services_.BFCPService) co_return;
    co_await services_.BFCPService->ManualContentRelease();
    if (services_.Relay) co_await services_.Relay->StopContentFromSIP();
  }
  asio::awaitable<common::Result<void>> webinarSpeakerChanged(const model::Json& params) {
    auto p = Decode<model::WebinarSpeakerChangedParams>(params);
    if (!p) co_return std::unexpected(p.error());
    // The notice names whichever user's role has changed; one about somebody else is of no concern
    // to this call.
    if (p->UserID != userID_) co_return common::Result<void>{};
    if (p->WebinarRole == "speaker") {
      atomics_.IsSpeaker.store(true);
      co_await becomeSpeaker();
      AudioOnce("webinarspeaker");
    } else if (p->WebinarRole == "listener") {
      co_await ReleaseSIPContent();
      atomics_.IsSpeaker.store(false);
      co_await becomeListener();
      AudioOnce("webinarlistener");
    }
    co_return common::Result<void>{};
  }

  // ---- screen sharing ----
  bool BfcpReady() const {
    return isDualVideoEnabled_ && services_.BFCPService && services_.BFCPService->IsBFCPVerified();
  }
  asio::awaitable<common::Result<void>> screenSharingOn(const model::Json& params) {
    auto p = Decode<model::ScreenSharingParams>(params);
    if (!p) co_return std::unexpected(p.error());
    // Copied before the new share overwrites it, as the test for a new presenter needs both.
    const ContentState before = contentMonitor_;
    contentMonitor_ = {true, p->SessionID, p->UserID};
    // User and session must both differ. After user 5 with session a, a notice for user 7 with
    // session b is a new presenter, while user 5 with session b goes through the full start below.
    const bool newPresenter = before.Active && before.UserID != p->UserID && before.SessionID != p->SessionID;
    if (newPresenter && BfcpReady()) {
      // With a change of presenter the floor and the bitrate are already set, so it is enough to
      // ask for the new content and a key frame. If the SIP side is streaming itself, the request
      // for content is left out.
      if (!services_.BFCPService->IsSIPStreaming()) {
        if (auto sent = webRtc_->SendGiveMeScreenSharing(p->UserID, p->SessionID); !sent) {
          logger_.Error("get error on give me screensharing");
          co_return sent;
        }
      }
      if (services_.Relay) services_.Relay->RequestKamuContentKeyFrame();
      co_return common::Result<void>{};
    }
    // The call was presenting its own content and the platform's share takes over: the relay stops
    // that content and the floor is released before it is given out again below.
    if (services_.Relay && services_.Relay->IsSIPTransmitting()) {
      co_await services_.Relay->StopContentFromSIP();
      if (services_.BFCPService) co_await services_.BFCPService->ManualContentRelease();
      co_await DualVideoBitrate();
    }
    if (BfcpReady()) {
      if (auto sent = webRtc_->SendGiveMeScreenSharing(p->UserID, p->SessionID); !sent) {
        logger_.Error("get error on give me screensharing");
        co_return sent;
      }
      co_await services_.BFCPService->ProvideSIPFloor();
      co_await DualVideoBitrate();
    }
    co_return common::Result<void>{};
  }
  asio::awaitable<void> screenSharingOff() {
    if (isDualVideoEnabled_ && services_.BFCPService) {
      if (webRtc_) webRtc_->ResetVideoContentMimeType();
      co_await services_.BFCPService->ReleaseSIPFloor();
      auto formats = Formats();
      if (formats->VideoFormat && services_.Relay) co_await services_.Relay->SetKamuMainVideoBitrate(formats->VideoFormat->Bitrate);
    }
    // Cleared even without dual video, or the next share would be compared with one that has
    // ended.
    contentMonitor_ = {};
  }

  // ---- breakout rooms ----
  asio::awaitable<common::Result<void>> moveToBreakoutRoom(const model::Json& params) {
    model::BreakoutRoom target;
    // Set before the params are read, so that the current event stands wherever the reading leaves
    // the id untouched.
    target.ID = atomics_.EventID.Load();
    if (auto read = model::ReadValue(params, "params", target); !read) co_return std::unexpected(read.error());
    // The hall being left is kept, because currentHallID_ is overwritten next and the unsubscribe
    // further down must name the old one.
    const std::string left = currentHallID_;
    currentHallID_ = target.ID;
    logger_.Infof("going to room: %s", target.ID);
    if (services_.BFCPService) co_await services_.BFCPService->ReleaseSIPFloor();
    // Content stops in both directions and the relay lets go of its media before the connection is
    // closed. The previous event id stays set in the relay until afterMove clears it.
    if (auto relay = services_.Relay) {
      co_await relay->StopContentFromKAMU();
      co_await relay->StopContentFromSIP();
      relay->SetPreviousEventID(atomics_.EventID.Load());
      relay->FreeMediaResources();
    }
    co_await webRtc_->CloseWebRTCConnection();
    if (auto out = webRtc_->UnsubscribeFromConference(left, atomics_.SignalingSessionID.Load()); !out) {
      co_await closeCallDoToReason("closedBy UnsubscribeFromConference");
      co_return out;
    }
    // A new session id for the new hall, made after the unsubscribe, which has to carry the id
    // that the old hall was subscribed with.
    atomics_.SignalingSessionID.Store(sipstack::util::NewUUIDv4());
    // The event id and the slug change before the subscription, because the "you joined" notice
    // that it brings makes connectWebRTC use them.
    atomics_.EventID.Store(target.ID);
    currentSlug_ = target.Slug;
    co_await AudioWaited("movetosessionhall");
    logger_.Infof("moving to event = %s", target.ID);
    if (auto in = webRtc_->SubscribeToConference(target.ID, atomics_.SignalingSessionID.Load(), "2.0"); !in) {
      co_await closeCallDoToReason("closedBy SubscribeToConference");
      co_return in;
    }
    logger_.Infof("session halls change eid: %s", atomics_.SignalingSessionID.Load());
    // Spawned, not awaited: it waits for a connection that youJoined starts, and youJoined cannot
    // run until this handler gives the dispatcher back.
    common::async::Spawn(executor_, afterMove(shared_from_this(), true), {.name = "ws after move"});
    co_return common::Result<void>{};
  }

  // After a move (`moved`) or a reconnect: the PIN step, the peer, then the media again.
  static asio::awaitable<void> afterMove(std::shared_ptr<handler> self, bool moved) {
    const auto stop = self->stopSignal_;
    // Leaves the dispatcher one step to handle a PIN notice from the new hall, before the lock
    // flag is read for the first time.
    if (!co_await SleepFor(self->t_.step, stop)) co_return;
    while (self->atomics_.IsPinLocked.load()) {
      if (!co_await SleepFor(self->t_.step, stop)) co_return;
    }
    // Waits ten steps at most, then goes on even if the connection is not up, so the relay's media
    // is opened in either case.
    for (int i = 0; i < 10 && !self->webRtc_->IsConnected(); ++i) {
      if (!co_await SleepFor(self->t_.step, stop)) co_return;
    }
    if (moved) self->AudioOnce("enteredsessionhall");
    if (auto relay = self->services_.Relay) {
      relay->OpenMediaResources();
      if (moved) relay->SetPreviousEventID("");
      // The key frame is asked for one step after the media was opened, not in the same breath.
      if (!co_await SleepFor(self->t_.step, stop)) co_return;
      relay->RequestSipMainVideoKeyFrame();
    }
  }

  // ---- disconnect notices ----
  asio::awaitable<common::Result<void>> conferenceDisconnect(const model::Json& params) {
    // The count goes up before the test, so the first and second disconnects try to reconnect and
    // the third closes the call. A conference state answer in between sets it back to 0.
    if (++reconnectAttempts_ > 2) {
      logger_.Info("websocket connection lost max reconnect attempts reached, closing call execution");
      co_await AudioWaited("technicalproblems", false);
      co_await Close("wsConnectionLost");
      co_return common::Result<void>{};
    }
    // Tells watchConnection that the WebSocket closed below is meant to end; without it, the
    // watcher would play the fault prompt and close the call during the reconnect.
    atomics_.IsDisconnected.store(true);
    // The destructor lowers the flag on every way out, through an early co_return or an exception
    // alike. A flag left up would hide a real loss of the connection later.
    struct Reset {
      std::atomic<bool>& flag;
      ~Reset() { flag.store(false); }
    } reset{atomics_.IsDisconnected};
    auto p = Decode<model::ConferenceDisconnectParams>(params);
    if (!p) co_return std::unexpected(p.error());
    logger_.Infof("got websocket disconnect message: %s, code: %d", p->Message, p->Code);
    if (!p->AllowReconnect) {
      logger_.Infof("exit from conference do to reason %s", p->Message);
      co_await closeCallDoToReason("conferenceDisconnect");
      co_return common::Result<void>{};
    }
    co_await webRtc_->Disconnect();
    if (auto connected = co_await connect(); !connected) {
      logger_.Errorf("failed to connect to ws in disconnect handler: %v", connected.error());
      co_await closeCallDoToReason("failedToConnectToWS");
      co_return connected;
    }
    // Once the new WebSocket is up, the floor and the relay's media from the old connection are
    // released; afterMove opens the media again.
    if (services_.BFCPService) co_await services_.BFCPService->ReleaseSIPFloor();
    if (auto relay = services_.Relay) {
      co_await relay->StopContentFromKAMU();
      co_await relay->StopContentFromSIP();
      relay->FreeMediaResources();
    }
    co_await SleepFor(t_.reconnectPause, stopSignal_);
    // Keeps the event and session ids that the call had, unlike a move, which makes a new session
    // id.
    if (auto in = webRtc_->SubscribeToConference(atomics_.EventID.Load(), atomics_.SignalingSessionID.Load(), "2.0");
        !in) {
      logger_.Errorf("failed to subscribe to new conference do to error: %v", in.error());
      co_await AudioWaited("technicalproblems", false);
      co_await closeCallDoToReason("failedToSubscribeToConference");
      co_return in;
    }
    common::async::Spawn(executor_, afterMove(shared_from_this(), false), {.name = "ws after reconnect"});
    co_return common::Result<void>{};
  }

  // ---- PIN rooms ----
  asio::awaitable<void> conferencePinLocked() {
    if (auto call = call_.lock()) call->OnJoinWaits();
    // Holds afterMove in its loop, so that it opens no media until the PIN is accepted.
    atomics_.IsPinLocked.store(true);
    AudioOnce("pinconflocked");
    Still("pinlocked");
    if (!dtmfHandler_) co_return;
    // The dispatcher itself waits here while the caller keys in the PIN; later notices queue up
    // until a result comes or the stop signal closes.
    auto status = co_await dtmfHandler_->PinCodeStatus().Receive(stopSignal_);
    if (!status) {
      logger_.Info("exit from pincode do to callStopSignal signal");
      co_return;
    }
    if (!status->Status) {
      logger_.Info("invalid pincode closing call execution");
      // The session is ended first and the call's execution closed after it; a call without a
      // session goes straight to the close.
      if (auto call = call_.lock(); call && call->HasSession()) (void)call->End();
      co_await Close("invalidPinCode");
      co_return;
    }
    // Lowered before the confirmation is sent, which lets a waiting afterMove go on to the
    // connection.
    atomics_.IsPinLocked.store(false);
    StopVideo();
    if (webRtc_) (void)webRtc_->ConfirmPinCode(status->Pin);
    // The delayed key frame below is for a call whose event differs from the hall the dispatcher
    // last recorded; with the two equal there is no more to do.
    if (atomics_.EventID.Load() == currentHallID_) co_return;
    common::async::Spawn(
        executor_,
        [self = shared_from_this()]() -> asio::awaitable<void> {
          if (!co_await SleepFor(self->t_.pinKeyFrameDelay, self->stopSignal_)) co_return;
          if (self->services_.Relay) self->services_.Relay->RequestSipMainVideoKeyFrame();
        },
        {.name = "ws pin key frame"});
  }

  const std::string userID_;
  // Weak, so the handler does not keep the call alive; each use locks it and must cope with the
  // call being gone.
  const std::weak_ptr<CallLink> call_;
  const std::shared_ptr<dtmf::HandlerDTMF> dtmfHandler_;
  const bool isDualVideoEnabled_;
  // Keeps the object behind atomics_ alive and has to stay declared above it, as members are
  // initialized in order of declaration.
  const std::shared_ptr<sipcall::AtomicSignals> atomicsOwner_;
  sipcall::AtomicSignals& atomics_;
  const sipcall::ServiceControllers services_;
  const std::shared_ptr<webrtc::connector::IWebRTCConnection> webRtc_;
  const sipcall::WebSocketHandlerConfig wsCfg_;
  const std::shared_ptr<const config::Config> cfg_;
  const logger::Logger logger_;
  const asio::any_io_executor executor_;
  const Timings t_;
  // Replaced whole by UpdateMediaParams while other tasks read it. A reader that needs two fields
  // to agree should take Formats() once and use that copy.
  sipcall::Snapshot<sipcall::MediaFormats> mediaFormats_;
  // Closed by Disconnect. It cuts short the sleeps of the spawned tasks, the wait for a PIN and
  // the dispatcher's wait for a message.
  const Signal stopSignal_;
  const common::async::Chan<model::BaseRequest> pending_{kPendingMessages};
  std::atomic<bool> dispatcherStarted_{false};
  std::mutex countMu_;
  std::optional<std::pair<std::string, std::string>> counted_;  // event id, mode

  // Written only by the dispatcher, one message at a time.
  std::string currentHallID_;
  std::string currentSlug_;
  ContentState contentMonitor_;
  int reconnectAttempts_ = 0;
};

}  // namespace

// Connects nothing yet: the dispatcher and the WebSocket start with Connect. make_shared is
// required here, as connect() takes weak_from_this() and the tasks shared_from_this().
std::shared_ptr<WebSocketHandler> NewWebSocketHandler(Params params) {
  return std::make_shared<handler>(std::move(params));
}

}  // namespace handlers::websocket
