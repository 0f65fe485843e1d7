/*
 * Turns the keys a caller presses into a room number, a PIN or a command ended by "#". Relay
 * packets, SIP INFO keys, silence expiries, prompt ends and stop requests all pass through the
 * queue inputs_, and one coroutine, keyLoop, takes them one at a time, so the key state needs no
 * lock. Results leave through channels the owner reads: the room found, the PIN's outcome, or the
 * end of room dialing. Start may be called again once a loop has ended, for instance after a room
 * was found; loop_mu_ guards that change of runs.
 */
#include "internal/handlers/dtmf/dtmf_handler.h"

#include <atomic>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>

#include "internal/services/mediaplayer/media_player.h"
#include "internal/services/retranslator/retranslator.h"
#include "pkg/common/async/spawn.h"
#include "pkg/common/async/timer.h"
#include "pkg/grpcclients/api_client.h"
#include "pkg/grpcclients/media_controller.h"
#include "pkg/sipua/media/rtp/packet.h"
#include "pkg/webrtc/connector/connector.h"

namespace handlers::dtmf {

namespace asio = boost::asio;
using common::async::Chan;
using common::async::Signal;

// Telephone event codes 0 to 15 map to one key each, 10 to "*" and 11 to "#". The check keeps
// higher codes from reading past the table.
std::optional<std::string> KeyForCode(std::uint8_t code) {
  static constexpr const char* kKeys[] = {"0", "1", "2", "3", "4", "5", "6", "7",
                                          "8", "9", "*", "#", "A", "B", "C", "D"};
  if (code > 15) return std::nullopt;
  return std::string(kKeys[code]);
}

namespace {

// Inputs of the key loop, in the order they arrive.
struct RelayKey {
  // Kept as received; OnRelayKey parses it when its turn comes.
  retranslator::MediaPacket packet;
};
struct InfoKey {
  std::string key;
};
struct Expired {
  // The value of round_ when the timer was armed, by which Handle tells a late expiry from the
  // current one.
  std::uint64_t round;
};
struct AdminMute {
  bool on;
};
struct PinPromptDone {
  std::string prompt;
};
// Travels in the queue like a key, so inputs that were waiting before it are handled first.
struct StopRequest {};
using Input = std::variant<RelayKey, InfoKey, Expired, AdminMute, PinPromptDone, StopRequest>;

// Room for INFO keys and prompt ends while the loop is busy with a request.
constexpr std::size_t kInputCapacity = 64;
constexpr std::size_t kRoomNumberLength = 7;
constexpr std::uint8_t kRoomNumberAttempts = 3;

class asioSilenceTimer final : public SilenceTimer {
 public:
  explicit asioSilenceTimer(const asio::any_io_executor& executor) : timer_(executor) {}
  void Arm(common::async::Duration after, std::function<void()> on_expiry) override {
    timer_.Arm(after, std::move(on_expiry));
  }
  void Cancel() override { timer_.Cancel(); }

 private:
  common::async::Timer timer_;
};

// Start value of forwarded_: the first run has no forwarder before it, and its wait must end at
// once.
Signal ClosedSignal() {
  Signal closed;
  closed.Close();
  return closed;
}

class handler final : public HandlerDTMF, public std::enable_shared_from_this<handler> {
 public:
  // Members are initialized in the order they are declared, and three depend on it: atomics_
  // refers into atomicsOwner_, timer_ is built on executor_, and isCallRoomless_ reads atomics_.
  // The atomics in the params must not be null. An empty event id at this point means the caller
  // still has to key a room number.
  explicit handler(Params p)
      : userID_(std::move(p.userID)),
        atomicsOwner_(std::move(p.atomics)),
        atomics_(*atomicsOwner_),
        webrtcEventID_(std::move(p.webrtcEventID)),
        mediaPlayer_(std::move(p.mediaPlayer)),
        mediaController_(p.mediaController),
        capiController_(p.capiController),
        pinFailures_(std::move(p.pinFailures)),
        sourceAddress_(std::move(p.sourceAddress)),
        relay_(std::move(p.relay)),
        webRtc_(std::move(p.webRtc)),
        cfg_(std::move(p.cfg)),
        sipTranslatorSessionID_(std::move(p.sipTranslatorSessionID)),
        logger_(std::move(p.logger)),
        executor_(std::move(p.executor)),
        keySilence_(p.keySilence),
        timer_(p.silenceTimer ? std::move(p.silenceTimer) : NewSilenceTimer(executor_)),
        isCallRoomless_(atomics_.EventID.Load().empty()),
        noiseSuppressionEnabled_(p.noiseSuppressionEnabled),
        mainAudioCodec_(std::move(p.audioCodec)) {
    keySeq_.reserve(15);
  }

  Chan<std::monostate> AbortDialingRoomNumberChan() const override { return abortDialingRoomNumberChan_; }
  Chan<proto::EventResponse> EventRespChan() const override { return eventRespChan_; }
  Chan<PinStatus> PinCodeStatus() const override { return pinStatus_; }

  void ManualDTMFKeyExecute(std::string key) override {
    // Does not wait for room: with the queue full the key is lost and only the warning remains.
    if (!inputs_.TrySend(InfoKey{std::move(key)})) logger_.Warn("dtmf key of SIP INFO dropped: too many keys waiting");
  }

  void MuteMicByAdmin() override {
    common::async::Spawn(executor_, announceAdminMute(shared_from_this()), {.name = "dtmf admin mute"});
  }

  void Start(Signal ctx) override {
    std::uint64_t loop;
    Signal loopDone;
    Signal forwarded;
    Signal previousForwarded;
    {
      std::lock_guard lock(loop_mu_);
      if (isStarted_) return;
      isStarted_ = true;
      // The number tells the runs apart, so that a late Finish of an older loop cannot end this
      // one.
      loop = ++loopGen_;
      loopDone_ = loopDone;
      // Each run takes the end signal of the forwarder before it and leaves its own for the next
      // run, which chains the forwarders one after another.
      previousForwarded = forwarded_;
      forwarded_ = forwarded;
    }
    auto self = shared_from_this();
    if (relay_) {
      common::async::Spawn(executor_, forwardRelayKeys(self, relay_->ReadDTMF(), loopDone, previousForwarded),
                           {.name = "dtmf relay keys", .on_exit = [forwarded] { forwarded.Close(); }});
    } else {
      // No forwarder runs without a relay, so its end is marked here.
      forwarded.Close();
    }
    // The loop's own exits have called Finish before on_exit does; the repeat changes nothing, as
    // Finish checks the number and isStarted_.
    common::async::Spawn(
        executor_, keyLoop(self, ctx, loop),
        {.name = "dtmf key loop",
         .on_exception = [log = logger_](std::string_view what) { log.Errorf("panic in dtmfHandler: %v", what); },
         .on_exit = [self, loop] { self->Finish(loop); }});
  }

  void Stop() override {
    // With the queue full a task waits for room in its place, so the caller of Stop is not held
    // up. That task holds the channel, not the handler.
    if (inputs_.TrySend(StopRequest{})) return;
    auto inputs = inputs_;
    common::async::Spawn(executor_, [inputs]() -> asio::awaitable<void> { co_await inputs.Send(StopRequest{}); },
                         {.name = "dtmf stop"});
  }

  void UpdateAudioCodec(medianegotiator::Media media) override {
    std::lock_guard lock(codec_mu_);
    mainAudioCodec_ = std::move(media);
  }

 private:
  std::optional<medianegotiator::Media> AudioCodec() const {
    // The codec is copied out, so that the lock is not held while a prompt plays and an update may
    // come at the same time.
    std::lock_guard lock(codec_mu_);
    return mainAudioCodec_;
  }
  void StopPrompt() {
    // The player may be null; prompts are then left out and the key handling goes on as usual.
    if (mediaPlayer_) mediaPlayer_->StopAudio();
  }
  void PlayInBackground(const std::string& key) {
    if (mediaPlayer_) mediaPlayer_->PlayAudio(AudioCodec(), key, false);
  }
  asio::awaitable<void> PlayToEnd(std::string key) {
    if (mediaPlayer_) co_await mediaPlayer_->PlayAudioSync(AudioCodec(), std::move(key));
  }
  void ArmRound() {
    // Raising the number makes an expiry that is already queued stale: if round 4 fired just
    // before a key was handled, round_ is 5 by the time Expired{4} is read, and it is dropped.
    const std::uint64_t round = ++round_;
    // The handler owns the timer, so a strong pointer in the callback would keep both alive in a
    // circle.
    timer_->Arm(keySilence_, [weak = weak_from_this(), round] {
      if (auto self = weak.lock()) self->inputs_.TrySend(Expired{round});
    });
  }

  // A loop's forwarder takes keys only once the forwarder of the loop before has ended: that one
  // may still hold a key it took as its loop ended, and forwards it first, so that the keys
  // reach the new loop in the order they were typed.
  static asio::awaitable<void> forwardRelayKeys(std::shared_ptr<handler> self, retranslator::PacketChan keys,
                                                Signal loopDone, Signal previousForwarded) {
    co_await previousForwarded.Wait();
    // Ends when Finish closes loopDone. Send waits for room in the queue, so relay keys are held
    // back where INFO keys are dropped.
    while (auto packet = co_await keys.Receive(loopDone)) {
      // The input queue keeps a key the loop has not read, also for its next run.
      if (!co_await self->inputs_.Send(RelayKey{std::move(*packet)})) co_return;
    }
  }

  // The loop marks itself ended before anyone can learn that it ended (its log line, the room
  // handed over), so that a Start right after runs a new loop instead of being dropped.
  void Finish(std::uint64_t loop) {
    std::lock_guard lock(loop_mu_);
    // Acts once per run: a second call, or one from a loop that a newer Start has replaced, stops
    // here and leaves the new run's timer and signal alone.
    if (loop != loopGen_ || !isStarted_) return;
    timer_->Cancel();
    loopDone_.Close();
    isStarted_ = false;
  }

  static asio::awaitable<void> keyLoop(std::shared_ptr<handler> self, Signal ctx, std::uint64_t loop) {
    self->ArmRound();
    for (;;) {
      // Gives nothing once ctx is closed, which is how the owner's context ends the loop.
      auto input = co_await self->inputs_.Receive(ctx);
      if (!input) {
        self->Finish(loop);
        self->logger_.Info("exit from dtmf handler via context");
        co_return;
      }
      if (std::holds_alternative<StopRequest>(*input)) {
        self->Finish(loop);
        self->logger_.Info("exit from dtmf handler via stop signal");
        co_return;
      }
      // Recorded for checkRoomNumber, which has to call Finish itself before it hands over the
      // room.
      self->loop_ = loop;
      if (co_await self->Handle(std::move(*input))) co_return;
    }
  }

  // One input; true ends the loop (a room was found).
  asio::awaitable<bool> Handle(Input input) {
    if (auto* relayKey = std::get_if<RelayKey>(&input)) {
      const bool found = co_await OnRelayKey(relayKey->packet);
      // Armed after the key is handled, so the time spent on a request or prompt does not count as
      // silence. After a room was found it must stay unarmed, since Finish has just cancelled the
      // timer.
      if (!found) ArmRound();
      co_return found;
    }
    if (auto* expired = std::get_if<Expired>(&input)) {
      if (expired->round != round_) co_return false;  // a key came after it was armed
      const bool found = co_await OnSilence();
      if (!found) ArmRound();
      co_return found;
    }
    if (auto* info = std::get_if<InfoKey>(&input)) {
      // A room number or a PIN is keyed on the media path only: an INFO key there would
      // lengthen the entry past its check.
      if (isCallRoomless_ || atomics_.IsPinLocked.load()) {
        logger_.Info("dtmf key of SIP INFO ignored while a room number or PIN is entered");
        co_return false;
      }
      if (adminMutes_ > 0) co_return false;
      co_await OnCommandKey(info->key);
      co_return false;
    }
    if (auto* mute = std::get_if<AdminMute>(&input)) {
      // A count rather than a flag, because announcements may overlap: two mutes make 2, the end
      // of the first leaves 1 and keys are still dropped, the end of the second makes 0.
      adminMutes_ += mute->on ? 1 : -1;
      if (adminMutes_ == 0) logger_.Debug("dtmf keys taken again after the admin mute prompt");
      co_return false;
    }
    if (auto* done = std::get_if<PinPromptDone>(&input)) {
      isPinUIActive_ = false;
      logger_.Debug("dtmf keys taken again after the PIN prompt ", done->prompt);
    }
    co_return false;
  }

  asio::awaitable<bool> OnRelayKey(const retranslator::MediaPacket& datagram) {
    // Each packet that parses counts as one key press, and the first payload byte is its event
    // code. What the key means depends on the state, asked in this order: room number, PIN, then
    // command.
    auto packet = sipua::media::rtp::Parse(datagram);
    if (!packet || packet->Payload.empty()) co_return false;
    const std::uint8_t code = packet->Payload[0];
    const auto key = KeyForCode(code);
    if (isCallRoomless_) {
      if (!key) {
        logger_.Infof("skip dtmf packet %v payload %v", packet->SequenceNumber, code);
        co_return false;
      }
      logger_.Info("got dtmf command on default IVR: ", *key);
      StopPrompt();
      keySeq_.push_back(*key);
      // The seventh key starts the lookup at once, without waiting for silence.
      if (keySeq_.size() == kRoomNumberLength) co_return co_await checkRoomNumber();
      co_return false;
    }
    if (atomics_.IsPinLocked.load()) {
      if (isPinUIActive_) co_return false;
      if (!key) {
        logger_.Infof("skip dtmf packet %v payload %v", packet->SequenceNumber, "*");
        co_return false;
      }
      // The digits of a PIN never reach the log.
      logger_.Info("got dtmf command on PIN enter: ", "*");
      StopPrompt();
      keySeq_.push_back(*key);
      // A full-length entry is checked at once. With an empty PinCode no count can match, as at
      // least one key is held here, and the check is left to OnSilence.
      if (keySeq_.size() == atomics_.PinCode.Load().size()) co_await checkPinCode();
      co_return false;
    }
    if (!key) {
      logger_.Infof("skip dtmf packet %v payload %v", packet->SequenceNumber, code);
      co_return false;
    }
    logger_.Info("got dtmf command: ", *key);
    if (atomics_.IsWebinar.load() && !atomics_.IsSpeaker.load()) {
      logger_.Info("ignore dtmf command because we in webinar mod and not a speaker");
      co_return false;
    }
    if (adminMutes_ > 0) co_return false;
    co_await OnCommandKey(*key);
    co_return false;
  }

  asio::awaitable<bool> OnSilence() {
    bool found = false;
    if (isCallRoomless_) {
      if (keySeq_.size() > kRoomNumberLength - 1) found = co_await checkRoomNumber();
    } else if (atomics_.IsPinLocked.load()) {
      // Three or more keys are tried as a PIN after a pause; one or two are taken for a slip and
      // cleared below without costing an attempt.
      if (keySeq_.size() > 2 && !isPinUIActive_) co_await checkPinCode();
    }
    // A pause clears a half-typed entry in each state: "1", silence, "#" makes the command "#",
    // not "1#".
    ResetKeys();
    co_return found;
  }

  void ResetKeys() {
    keySeq_ = {};
    keySeq_.reserve(15);
  }

  asio::awaitable<void> OnCommandKey(const std::string& key) {
    StopPrompt();
    keySeq_.push_back(key);
    // Keys pile up until "#" closes the command. The whole sequence must match, so "3", "1", "#"
    // becomes "31#" and does nothing.
    if (key == "#") co_await executeCommand();
  }

  asio::awaitable<void> executeCommand() {
    std::string command;
    for (const auto& k : keySeq_) command += k;
    ResetKeys();
    if (command == "1#" || command == "2#") {
      const bool forward = command == "2#";
      constexpr std::size_t n = std::size(kCarousel);
      // The index is unsigned, so n is added before one is taken off. With three entries, back
      // from 0 gives (0 + 3 - 1) % 3 = 2, and forward from 2 gives 0.
      carouselStateIndex_ = forward ? (carouselStateIndex_ + 1) % n : (carouselStateIndex_ + n - 1) % n;
      // A missing controller is turned into a failed result, so it is logged the same way as a
      // refused request.
      auto changed = mediaController_ ? co_await mediaController_->ChangeTiles(
                                            atomics_.EventID.Load(), sipTranslatorSessionID_,
                                            kCarousel[carouselStateIndex_])
                                      : common::Result<void>(common::Fail("no media controller"));
      if (!changed) {
        logger_.Errorf(forward ? "failed to change tiles in sfu forward with session_id %s: %v"
                               : "failed to change tiles in sfu backward with session_id %s: %v",
                       sipTranslatorSessionID_, changed.error());
      }
      co_return;
    }
    if (command == "5#") {
      logger_.Info("Processing ChangeNoiseSuppressionState");
      const bool next = !noiseSuppressionEnabled_;
      auto changed = mediaController_ ? co_await mediaController_->ChangeNoiseSuppressionStateSFU(
                                            webrtcEventID_, atomics_.SignalingSessionID.Load(),
                                            atomics_.EventID.Load(), next)
                                      : common::Result<void>(common::Fail("no media controller"));
      if (!changed) {
        logger_.Errorf(next ? "failed to enable noise suppression in sfu: %v"
                            : "failed to disable noise suppression in sfu: %v",
                       changed.error());
        co_return;
      }
      // Changed only after the request succeeded: after a failure the next "5#" asks for the same
      // state again.
      noiseSuppressionEnabled_ = next;
      PlayInBackground(next ? "noisesuppressionon" : "noisesuppressionoff");
      co_return;
    }
    if (command == "8#" || command == "9#") {
      const bool on = command == "9#";
      logger_.Info(on ? "Processing EnableMic" : "Processing DisableMic");
      auto set = webRtc_ ? co_await webRtc_->SetMicMainState(on, true)
                         : common::Result<void>(common::Fail("no webrtc connection"));
      // On failure no prompt is played, so the caller does not hear a confirmation of a change
      // that did not happen.
      if (!set) {
        logger_.Errorf(on ? "error on mic enable dtmf command webrtc error: %v" : "error on set mic webrtc: %v",
                       set.error());
        co_return;
      }
      PlayInBackground(on ? "micon" : "micoff");
      co_return;
    }
    logger_.Infof("nothing to process with dtmf %s", command);
  }

  asio::awaitable<void> checkPinCode() {
    std::string pin;
    for (const auto& k : keySeq_) pin += k;
    ResetKeys();
    // Past the bound of its address the call ends as one whose attempts are used up, and the
    // platform is not asked.
    if (pinFailures_ && !pinFailures_->Allowed(sourceAddress_)) {
      isPinUIActive_ = true;
      common::async::Spawn(executor_,
                           announcePin(shared_from_this(), "pintryagainlater", PinStatus{false, std::move(pin)}),
                           {.name = "dtmf pin prompt"});
      co_return;
    }
    auto checked = capiController_ ? co_await capiController_->CheckAccessCode(atomics_.EventID.Load(), userID_, pin)
                                   : common::Result<grpcclients::CheckResponse>(common::Fail("no client API"));
    // A check that could not be made is no wrong PIN: nothing is counted against the address, the
    // call stays locked and the caller may key the PIN again.
    if (!checked) {
      logger_.Errorf("failed to check access code: %v", checked.error());
      co_return;
    }
    if (checked->Result) {
      // From the unlock on, relay keys are read as commands.
      pinStatus_.TrySend(PinStatus{true, pin});
      atomics_.IsPinLocked.store(false);
      co_return;
    }
    if (pinFailures_) pinFailures_->Failed(sourceAddress_);
    // Keys are dropped while the caller hears why; the task posts the end into the loop.
    isPinUIActive_ = true;
    // With three attempts allowed, a first miss gets the plain prompt, the second (3 - 2 is 1)
    // announces the last try, and the third is final and carries a refusal for pinStatus_.
    const bool last = checked->Attempt >= checked->MaxAttempts;
    std::string prompt = last                                             ? "pintryagainlater"
                         : checked->MaxAttempts - checked->Attempt == 1 ? "pinincorrecttryagainlasttry"
                                                                          : "pinincorrecttryagain";
    std::optional<PinStatus> refused;
    if (last) refused = PinStatus{false, std::move(pin)};
    // Spawned instead of awaited, so that the loop goes on reading and throws away keys typed
    // during the prompt; otherwise they would wait in the queue and count towards the next PIN.
    common::async::Spawn(executor_, announcePin(shared_from_this(), std::move(prompt), std::move(refused)),
                         {.name = "dtmf pin prompt"});
  }

  static asio::awaitable<void> announcePin(std::shared_ptr<handler> self, std::string prompt,
                                           std::optional<PinStatus> refused) {
    self->StopPrompt();
    co_await self->PlayToEnd(prompt);
    // Sent after the prompt has ended, so the caller hears the reason before the owner learns of
    // the refusal and can act on it.
    if (refused) co_await self->pinStatus_.Send(std::move(*refused));
    co_await self->inputs_.Send(PinPromptDone{std::move(prompt)});
  }

  static asio::awaitable<void> announceAdminMute(std::shared_ptr<handler> self) {
    self->logger_.Info("mic was muted by admin");
    // Queued before the prompt starts: a command key handled meanwhile would stop the
    // announcement. The matching false below must follow, or command keys would stay ignored.
    co_await self->inputs_.Send(AdminMute{true});
    self->StopPrompt();
    co_await self->PlayToEnd("micoffbyadmin");
    co_await self->inputs_.Send(AdminMute{false});
  }

  // True when the number names a room; the room goes to the room-number wait.
  asio::awaitable<bool> checkRoomNumber() {
    std::string number;
    for (const auto& k : keySeq_) number += k;
    ResetKeys();
    // Counted before the lookup, so a failed request uses up an attempt as a wrong number does.
    // The check keeps the unsigned counter from wrapping from 0 to 255.
    if (attemptsToEnterRoomNumber_ > 0) --attemptsToEnterRoomNumber_;
    auto event = capiController_ ? co_await capiController_->GetEventBySIPNumber(number)
                                 : common::Result<proto::EventResponse>(common::Fail("no client API"));
    if (!event) {
      logger_.Errorf("checkRoomNumber error, room: '%s', error: '%v'", number, event.error());
    } else if (!event->has_event() || event->event().id().empty()) {
      logger_.Error("checkRoomNumber error: empty EventID");
    } else {
      // The order matters: the state leaves room entry first, then the run is marked ended, and
      // the room is handed over last. Whoever receives it may call Start at once, and the new loop
      // already takes keys as a PIN or commands.
      isCallRoomless_ = false;
      Finish(loop_);
      eventRespChan_.TrySend(std::move(*event));
      co_return true;
    }
    // Starting from 3, the first two misses leave 2 and 1 and ask for another number; the third
    // leaves 0 and signals the abort once its prompt is over. The loop itself runs on until ctx or
    // Stop ends it.
    if (attemptsToEnterRoomNumber_ > 0) {
      // Awaited in the loop, unlike the PIN prompts: keys typed meanwhile stay queued and begin
      // the next number.
      co_await PlayToEnd("wrongroomnumber");
    } else {
      co_await PlayToEnd("roomnotfound");
      abortDialingRoomNumberChan_.TrySend(std::monostate{});
    }
    co_return false;
  }

  const std::string userID_;
  const std::shared_ptr<sipcall::AtomicSignals> atomicsOwner_;
  sipcall::AtomicSignals& atomics_;
  const std::string webrtcEventID_;
  const std::shared_ptr<mediaplayer::MediaPlayer> mediaPlayer_;
  const grpcclients::MediaController* const mediaController_;
  const grpcclients::APIClient* const capiController_;
  const std::shared_ptr<PinFailures> pinFailures_;
  const std::string sourceAddress_;
  const std::shared_ptr<retranslator::Retranslator> relay_;
  const std::shared_ptr<webrtc::connector::IWebRTCConnection> webRtc_;
  const std::shared_ptr<const config::Config> cfg_;
  const std::string sipTranslatorSessionID_;
  const logger::Logger logger_;
  const asio::any_io_executor executor_;
  const common::async::Duration keySilence_;
  const std::unique_ptr<SilenceTimer> timer_;

  // Room for one value in each of these three, so a result can be left without waiting for its
  // reader.
  const Chan<PinStatus> pinStatus_{1};
  const Chan<proto::EventResponse> eventRespChan_{1};
  const Chan<std::monostate> abortDialingRoomNumberChan_{1};
  const Chan<Input> inputs_{kInputCapacity};
  std::mutex loop_mu_;  // guards the four below
  bool isStarted_ = false;
  std::uint64_t loopGen_ = 0;
  Signal loopDone_;
  Signal forwarded_ = ClosedSignal();  // closed once the last loop's relay forwarder ended
  std::uint64_t loop_ = 0;  // the running loop's number, for its own exits

  // Owned by the key loop.
  std::vector<std::string> keySeq_;
  bool isPinUIActive_ = false;
  int adminMutes_ = 0;  // announcements of the administrator's mute playing
  // Set from the event id at construction and cleared for good when a room is found.
  bool isCallRoomless_;
  std::uint8_t attemptsToEnterRoomNumber_ = kRoomNumberAttempts;
  std::size_t carouselStateIndex_ = 0;
  bool noiseSuppressionEnabled_;
  // Raised by ArmRound, which only the key loop calls; the timer callback carries a copy and does
  // not read it.
  std::uint64_t round_ = 0;

  // Guards mainAudioCodec_, which UpdateAudioCodec may replace while the loop or a prompt task
  // reads it.
  mutable std::mutex codec_mu_;
  std::optional<medianegotiator::Media> mainAudioCodec_;
};

}  // namespace

std::unique_ptr<SilenceTimer> NewSilenceTimer(const asio::any_io_executor& executor) {
  return std::make_unique<asioSilenceTimer>(executor);
}

// The handler must be owned by a shared_ptr, because its tasks keep it alive through
// shared_from_this.
std::shared_ptr<HandlerDTMF> NewDTMFHandler(Params params) { return std::make_shared<handler>(std::move(params)); }

}  // namespace handlers::dtmf
