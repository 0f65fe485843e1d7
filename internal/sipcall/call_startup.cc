// The start-up of a confirmed call and its run loop: the services built in their order, the
// platform connection behind the call policy, the roomless wait for a room number, the join
// watcher and the first key-frame requests.

#include <fmt/format.h>

#include <boost/asio/bind_executor.hpp>

#include "internal/sipcall/call.h"
#include "internal/sipcall/callpolicy/call_policy.h"
#include "pkg/common/async/spawn.h"
#include "pkg/common/async/timer.h"
#include "pkg/flatsdp/helpers.h"
#include "pkg/grpcclients/api_client.h"

namespace sipcall {

using common::async::Chan;
using common::async::error_code;
using common::async::Signal;
using common::async::SleepFor;
using common::async::Spawn;

namespace {

// The pointer returned points at one member but shares ownership of the whole AtomicSignals, so a
// service may keep it after the call has dropped its own. `member` has to lie inside `*owner`.
template <class T>
std::shared_ptr<T> Alias(const std::shared_ptr<AtomicSignals>& owner, T* member) {
  return std::shared_ptr<T>(owner, member);
}

}  // namespace

// ---- start-up ----

asio::awaitable<common::Result<void>> call::StartIncoming(Signal ctx) {
  return AtHome(startIncomingAtHome(std::move(ctx)));
}

// Without an EventID the call takes the roomless way and asks its caller for a room first. With
// one, the PIN is asked for before a service is built, so a failed request returns with nothing to
// take down.
asio::awaitable<common::Result<void>> call::startIncomingAtHome(Signal ctx) {
  AssertHome();
  if (direction_ == sipua::session::kOutgoing) co_return common::Fail("should be StartOutgoing");
  if (atomics_->EventID.Load().empty()) co_return co_await startIncomingRoomless(std::move(ctx));
  if (auto pin = co_await setPinIfPinLocked(); !pin) co_return pin;
  // Closed while the PIN was asked for: its ports are given back, and may be another call's
  // already, so nothing is built on them.
  if (atomics_->IsCallClosed) co_return common::Fail(CallError::kClosed, "call closed during its start-up");
  if (auto built = initComponents(); !built) co_return built;
  startRunning(std::move(ctx), true);
  co_return common::Result<void>{};
}

asio::awaitable<common::Result<void>> call::StartOutgoing(Signal ctx) {
  return AtHome(startOutgoingAtHome(std::move(ctx)));
}

// An outgoing call asks for no PIN here and goes straight to building its services.
asio::awaitable<common::Result<void>> call::startOutgoingAtHome(Signal ctx) {
  AssertHome();
  if (direction_ == sipua::session::kIncoming) co_return common::Fail("should be StartIncoming");
  if (auto built = initComponents(); !built) co_return built;
  startRunning(std::move(ctx), true);
  co_return common::Result<void>{};
}

// `services` is false when the room-number wait has already called runServices; `ctx` is then
// unused. The connection task holds the call strongly until it ends, while the key-frame task gets
// a weak pointer and lets the call go.
void call::startRunning(Signal ctx, bool services) {
  auto self = shared_from_this();
  if (services) runServices(std::move(ctx));
  Spawn(home_, [self]() { return self->connectToKamu(); }, {.name = "connectToKamu"});
  markActive();
  if (mediaFormats_.Load()->VideoFormat) {
    Spawn(home_, requestInitialSipMainVideoKeyFrame(weak_from_this()), {.name = "initial key frame"});
  }
}

void call::markActive() {
  // Under the record's lock: a close that wrote its "FINISHED" first keeps it.
  if (!callDatabaseType_) return;
  callDatabaseType_->Update([this](auto& record) {
    if (!atomics_->IsCallClosed) record.Status = "ACTIVE";
  });
}

// Returns a copy: a player built from it does not see later changes of the maps, which is why
// applyCallPolicy also hands replaced prompts to the player.
std::map<std::string, std::string> call::PromptFiles(bool audio) const {
  return audio ? audioIVRFiles_ : videoIVRFiles_;
}

common::Result<void> call::initComponents() {
  // The build order follows what each service takes in: the connector goes into floor control, the
  // relay and both handlers, the relay's queues go into the player, and the DTMF handler goes into
  // the event handler. The services are started later, by runServices or the room-number wait.
  if (!factories_) return common::Fail("no call services");
  auto log = GetLogger();
  auto formats = mediaFormats_.Load();
  auto sessions = sdpSessions_.Load();
  std::string userID;
  WebSocketHandlerConfig wsCfg;
  {
    userID = userID_;
    wsCfg = wsCfg_;
  }
  // 1. The platform connector; it connects later.
  auto conn = factories_->Connector(grpcControllers_.APIClientController, log, *cfg_);
  // 2. Floor control, with negotiated BFCP and a remote BFCP address.
  std::shared_ptr<bfcpmanager::BFCPManager> bfcp;
  // Floor control is optional. When it is not negotiated, has no remote address or cannot be
  // built, the call goes on with a null `bfcp`, and the relay learns of it through IsBFCPCreated.
  if (formats->BfcpFormat && sessions->RemoteSDP) {
    auto creds = medianegotiator::NewBfcpCredentials(*sessions->RemoteSDP, *formats->BfcpFormat);
    if (!creds.IP.empty() && creds.Port != 0) {
      log.Infof("remote bfcp credentials: %+v",
                fmt::format("{{IP:{} Port:{} UserID:{} ConfID:{} FloorID:{} Mstrm:{}}}", creds.IP, creds.Port,
                            creds.UserID, creds.ConfID, creds.FloorID, creds.Mstrm));
      auto built = factories_->Bfcp({.Flags = {.IsPinLocked = Alias(atomics_, &atomics_->IsPinLocked),
                                               .IsWebinar = Alias(atomics_, &atomics_->IsWebinar),
                                               .IsSpeaker = Alias(atomics_, &atomics_->IsSpeaker),
                                               .InWaitingRoom = Alias(atomics_, &atomics_->InWaitingRoom)},
                                     .IsClient = formats->BfcpFormat->FloorCtrl == "c-only",
                                     .Creds = creds,
                                     .Conn = conn,
                                     .LocalPort = ports_->ports.BfcpIncomePort,
                                     .Cfg = cfg_,
                                     .Log = log});
      if (built) {
        bfcp = *built;
      } else {
        log.Errorf("failed to create bfcp manager controller: %v", built.error());
      }
    } else {
      log.Info("no bfcp support by remote endpoint");
    }
  } else {
    log.Info("no bfcp support in call");
  }
  // Whatever fails from here on leaves no socket of the floor control open.
  auto fail = [&](common::Error error) -> common::Result<void> {
    if (bfcp) bfcp->Close();
    return std::unexpected(std::move(error));
  };
  // 3. The endpoint's addresses.
  flatsdp::SIPTerminalCredentials sip;
  if (sessions->RemoteSDP) sip = flatsdp::NewSIPTerminalCredentials(*sessions->RemoteSDP);
  // Audio is the one medium a call cannot do without: a missing address or a zero port ends the
  // start-up, while the video and content formats passed below may be absent.
  if (sip.AudioSIPIP.empty() || sip.AudioSIPPort == 0) return fail(common::Error("empty ip or port in audio channel"));
  // 4. The media relay.
  retranslator::RetranslatorParams params;
  params.CallID = id_;
  // These pointers share the call's own fields instead of copying their values, so the relay reads
  // what the fields hold at that moment, such as an EventID stored after the relay was built.
  params.SignalingSessionID = Alias(atomics_, &atomics_->SignalingSessionID);
  params.EventID = Alias(atomics_, &atomics_->EventID);
  params.IsCamEnabledSignal = Alias(atomics_, &atomics_->IsCamEnabled);
  params.IsReadyForPli = Alias(atomics_, &atomics_->IsReadyForPli);
  params.SipSession = session_ ? session_->String() : std::string();
  params.DTMFPayloadType = DtmfPayloadType();
  params.SipTranslatorSessionID = sipTranslatorSessionID_;
  params.AudioParams = formats->AudioFormat;
  params.VideoParams = formats->VideoFormat;
  params.ContentParams = formats->ContentFormat;
  params.SipCreds = sip;
  params.ListenPorts = ports_->ports;
  params.IsDualVideoEnabled = callProfile_.DualVideo;
  params.IsBFCPCreated = bfcp != nullptr;
  params.WebRTC = conn;
  // The clients belong to the application, which outlives every call.
  if (grpcControllers_.MediaControllerClient) {
    // The empty owner makes this a non-owning pointer: dropping the last copy deletes nothing.
    params.MediaController = std::shared_ptr<grpcclients::MediaController>(std::shared_ptr<void>(),
                                                                           grpcControllers_.MediaControllerClient);
  }
  params.Config = cfg_;
  params.Logger = log;
  params.Executor = executor_;
  params.Timings = timings_.Relay;
  auto relay = factories_->Relay(std::move(params));
  if (!relay) return fail(relay.error());
  // 5. Floor control drives the relay's content.
  if (bfcp) bfcp->SetRelay(*relay);
  // 6. The IVR player, into the relay's local queues.
  std::weak_ptr<retranslator::Retranslator> weakRelay = *relay;
  // The two switches hold the relay weakly, so these callbacks do not keep it alive, and a switch
  // after the relay is gone does nothing.
  auto player = factories_->Player({.AudioFiles = PromptFiles(true),
                                    .VideoFiles = PromptFiles(false),
                                    .AudioSwitch =
                                        [weakRelay](bool on) {
                                          if (auto r = weakRelay.lock()) r->SwitchLocalAudioTraffic(on);
                                        },
                                    .VideoSwitch =
                                        [weakRelay](bool on) {
                                          if (auto r = weakRelay.lock()) r->SwitchLocalVideoTraffic(on);
                                        },
                                    .Audio = (*relay)->AudioLocalChanel(),
                                    .Video = (*relay)->VideoLocalChanel(),
                                    .Stop = mediaPlayerStopSignal_,
                                    .Log = log});
  // 7. The DTMF handler: in room-number mode while the call has no room.
  handlers::dtmf::Params dtmfParams;
  dtmfParams.userID = userID;
  dtmfParams.atomics = atomics_;
  dtmfParams.webrtcEventID = wsCfg.Event.EventID;
  dtmfParams.audioCodec = formats->AudioFormat;
  dtmfParams.mediaPlayer = player;
  dtmfParams.mediaController = grpcControllers_.MediaControllerClient;
  dtmfParams.capiController = grpcControllers_.APIClientController;
  dtmfParams.pinFailures = pinFailures_;
  if (auto invite = session_->Request()) dtmfParams.sourceAddress = handlers::dtmf::SourceHost(invite->Source());
  dtmfParams.relay = *relay;
  dtmfParams.webRtc = conn;
  dtmfParams.cfg = cfg_;
  dtmfParams.noiseSuppressionEnabled = atomics_->IsNoiseSuppressionEnabled.load();
  dtmfParams.sipTranslatorSessionID = sipTranslatorSessionID_;
  dtmfParams.logger = log;
  dtmfParams.executor = executor_;
  dtmfParams.keySilence = timings_.KeySilence;
  auto dtmf = factories_->Dtmf(std::move(dtmfParams));
  // 8. The signalling event handler.
  const ServiceControllers services{.Relay = *relay, .MediaPlayer = player, .BFCPService = bfcp};
  handlers::websocket::Params wsParams;
  wsParams.UserID = userID;
  // The call keeps this handler in components_, so a strong pointer back would form a cycle and
  // neither would be freed.
  wsParams.call = std::weak_ptr<handlers::websocket::CallLink>(shared_from_this());
  wsParams.dtmfHandler = dtmf;
  wsParams.mediaFormats = *formats;
  wsParams.isDualVideoEnabled = callProfile_.DualVideo;
  wsParams.atomics = atomics_;
  wsParams.services = services;
  wsParams.webRtc = conn;
  wsParams.WScfg = wsCfg;
  wsParams.cfg = cfg_;
  wsParams.logger = log;
  wsParams.executor = executor_;
  wsParams.timings = timings_.WebSocket;
  auto ws = factories_->WebSocket(std::move(wsParams));
  // Both sets are stored before the initialized flag and signal below, so whoever wakes on the
  // signal finds the services in place.
  services_.Store(services);
  components_.Store(Components{.dtmf = dtmf, .ws = ws});
  // 9.
  atomics_->IsCallInitialized = true;
  initialized_.Close();
  return {};
}

// ---- the running services ----

void call::runServices(Signal ctx) {
  // Starts the services on a fresh signal, `own`, that ends with `ctx` or by itself, and turns
  // what happens during the run into inputs for Handle.
  AssertHome();
  auto log = GetLogger();
  Signal own;
  // Set before the channel forwards below, which fall back to this signal when given no `until`
  // and would otherwise dereference an empty optional.
  running_ = own;
  deriveContext(ctx, own);
  forward(own, input::ContextEnded{.upper = false});
  try {
    auto services = services_.Load();
    auto components = components_.Load();
    auto formats = mediaFormats_.Load();
    const auto& relay = services->Relay;
    if (relay) relay->StartRetranslator(own);
    if (components->dtmf) components->dtmf->Start(own);
    if (relay && formats->AudioFormat) relay->StartAudio(own);
    if (relay && formats->VideoFormat) {
      // A video failure is logged and the call carries on without it.
      if (auto started = relay->StartVideo(own, Alias(atomics_, &atomics_->SignalingSessionID)); !started)
        log.Errorf("can't start video: %v", started.error());
    }
    if (services->BFCPService) services->BFCPService->Start(own);
    if (relay) {
      if (auto loss = relay->IsPacketsIncoming()) forward(*loss, input::NoAudio{});
      forward(relay->RequestKeyFrameFromLocalPlayer(), input::LocalKeyFrame{});
    }
    forward(joined_, input::Joined{});
    using Switch = input::MediaSwitch::Kind;
    forward(channels_.StopVideo, input::MediaSwitch{.kind = Switch::kStopVideo});
    forward(channels_.StopAudio, input::MediaSwitch{.kind = Switch::kStopAudio});
    forward(channels_.StartVideo, input::MediaSwitch{.kind = Switch::kStartVideo});
    forward(channels_.StartAudio, input::MediaSwitch{.kind = Switch::kStartAudio});
    // Closed while the start-up waited (on the platform's PIN check): the close found nothing
    // running to stop.
    if (atomics_->IsCallClosed) {
      log.Info(fmt::format("call {} stopped by signal", id_));
      // With this set running() is false, so an input that still arrives cannot make endRun start
      // another close.
      runEnded_ = true;
      teardown(own);
    }
  } catch (const std::exception& e) {
    log.Errorf("panic in asyncStart: %v", e.what());
    // Set before the close is spawned: an endRun that comes in between finds the run over and adds
    // no second close.
    runEnded_ = true;
    // The services that started are stopped, and everything given back, with nothing to say.
    Spawn(home_, [self = shared_from_this()] { return self->close({.kind = Ending::Kind::kQuiet, .reason = {}}); },
          {.name = "call close"});
  }
}

// Sends the same input for each value received; the value itself is dropped. Use forwardEach when
// the input has to carry it. Without `until` the run's signal ends the loop, so running_ must be
// set by then.
template <class T>
void call::forward(const Chan<T>& source, CallInput input, std::optional<Signal> until) {
  forwardEach(source, [input = std::move(input)](T&&) { return input; }, until ? *until : *running_);
}

template <class T, class Make>
void call::forwardEach(const Chan<T>& source, Make make, Signal until) {
  // On the call's home: each value is decided as it is taken, the next taken after.
  Spawn(
      home_,
      [weak = weak_from_this(), source, make = std::move(make), until = std::move(until)]() -> asio::awaitable<void> {
        // The call is locked anew for each value and released before the next Receive, so a
        // forwarder waiting on a quiet channel does not keep the call alive. An empty result ends
        // the loop.
        while (auto value = co_await source.Receive(until)) {
          auto self = weak.lock();
          if (!self) co_return;
          self->Handle(make(std::move(*value)));
        }
      },
      {.name = "call input"});
}

// Delivers at most one input. `until` is checked when the signal closes, not before: if
// callStopSignal_ closes after the room wait was decided, its CallStopped is dropped. Unlike the
// channel form, a missing `until` means no limit and does not fall back to running_.
void call::forward(const Signal& signal, CallInput input, std::optional<Signal> until) {
  signal.AsyncWait(asio::bind_executor(home_, [weak = weak_from_this(), input = std::move(input), until](error_code ec) {
    if (ec || (until && until->IsClosed())) return;
    if (auto self = weak.lock()) self->Handle(input);
  }));
}

// Closes `own` when `upper` closes. The input goes to Handle first, so the upper end is decided
// before the one that `own` reports with upper = false. `until` holds back just the input: after
// the room wait is decided, a closing `ctx` still closes the wait's `own`, on which the services
// then run.
void call::deriveContext(const Signal& upper, const Signal& own, std::optional<Signal> until) {
  upper.AsyncWait(asio::bind_executor(home_, [weak = weak_from_this(), own, until](error_code ec) {
    if (ec) return;
    if (auto self = weak.lock(); self && !(until && until->IsClosed())) self->Handle(input::ContextEnded{.upper = true});
    own.Close();
  }));
}

// True from runServices until the run is ended or the call closed. The room-number wait does not
// count as running, as running_ is not set yet.
bool call::running() const { return running_ && !runEnded_ && !atomics_->IsCallClosed; }

// The first end wins: runEnded_ is set at once, so a second call returns before logging its line
// or spawning another close. The close runs as a task of its own because this function cannot
// await, and `self` keeps the call alive for it.
void call::endRun(const std::string& line, std::string reason) {
  if (!running()) return;
  runEnded_ = true;
  GetLogger().Info(line);
  // The services' own end closes the call as any other end does: BYE, the record.
  Spawn(home_,
        [self = shared_from_this(), reason = std::move(reason)] {
          return self->close({.kind = Ending::Kind::kFinished, .reason = reason});
        },
        {.name = "call close"});
}

// ---- key frames ----

asio::awaitable<void> call::requestInitialSipMainVideoKeyFrame(std::weak_ptr<call> weak) {
  // Looks at once and then after each period, until the relay is ready. With the default 300 ms
  // and 100 rounds the looks fall at 0, 0.3 and so on up to 29.7 s; round 100 gives up.
  for (int round = 0;; ++round) {
    Signal stop;
    std::chrono::milliseconds period;
    {
      // The strong pointer lives in this block alone. The stop signal and the period are copied
      // out, so the sleep below neither holds the call nor touches it.
      auto self = weak.lock();
      if (!self || round >= self->timings_.KeyFrameRounds) co_return;
      auto relay = self->services_.Load()->Relay;
      if (self->atomics_->IsReadyForPli && relay) {
        relay->RequestSipMainVideoKeyFrame();
        auto remote = self->sdpSessions_.Load()->RemoteSDP;
        const std::string label = remote ? flatsdp::GetVideoMainLabel(*remote) : std::string();
        if (auto ws = self->components_.Load()->ws) (void)ws->SIPInfoPli(true, false, label);
        co_return;
      }
      stop = self->callStopSignal_;
      period = self->timings_.KeyFramePeriod;
    }
    if (!co_await SleepFor(period, stop)) co_return;
  }
}

// Needs both the relay and the player: with either one missing, neither is asked for a key frame.
void call::RequestVideoKeyFrame() {
  auto services = services_.Load();
  if (!services->Relay || !services->MediaPlayer) return;
  services->Relay->RequestKamuMainVideoKeyFrame();
  services->MediaPlayer->RequestKeyFrameFromVideo();
}

void call::SendPLIWebRTCContent() {
  auto ws = components_.Load()->ws;
  auto conn = ws ? ws->GetWebRTCConnection() : nullptr;
  // Without a handler or a connection there is nobody to ask, and the log line is left out too.
  if (!conn) return;
  (void)conn->WritePLIContent();
  GetLogger().Info("WritePLIContentWebrtc");
}

// ---- the platform ----

asio::awaitable<common::Result<void>> call::setPinIfPinLocked() {
  auto* api = grpcControllers_.APIClientController;
  // Without a client the lock cannot be checked, so this fails instead of treating the room as
  // open.
  if (!api) co_return common::Fail("CheckIfPINLocked: no client API");
  std::string userID;
  {
    userID = userID_;
  }
  auto pin = co_await api->GetPinIfPinLocked(atomics_->EventID.Load(), userID);
  if (!pin) {
    GetLogger().Errorf("CheckIfPINLocked: %v", pin.error());
    co_return std::unexpected(pin.error());
  }
  // An empty answer means no PIN is needed, and both fields stay as they are. Otherwise the code
  // is stored before the flag, so a reader that sees IsPinLocked set finds the code already there.
  if (!pin->empty()) {
    atomics_->PinCode.Store(*pin);
    atomics_->IsPinLocked = true;
  }
  co_return common::Result<void>{};
}

asio::awaitable<void> call::connectToKamu() {
  AssertHome();
  // The policy comes first, so a refused call hears its prompt and is closed without a connection
  // being opened.
  if (!co_await applyCallPolicy()) co_return;
  auto ws = components_.Load()->ws;
  if (!ws) co_return;
  // The policy check above may have waited, so the call's state is read again before connecting.
  if (disconnected_) co_return;  // the call ended meanwhile
  // Marks the time in which Connect is pending. A disconnect asked for meanwhile through
  // disconnectPending_ is carried out below, once Connect has returned, whether it succeeded or
  // not; this path then leaves without a close of its own.
  connecting_ = true;
  auto connected = co_await ws->Connect();
  AssertHome();
  connecting_ = false;
  if (disconnectPending_) {
    co_await ws->Disconnect();
    co_return;
  }
  if (!connected) {
    GetLogger().Errorf("failed to open websocket connection: %v", connected.error());
    co_await close({.kind = Ending::Kind::kFinished, .reason = "websocket handler connection failed"});
  }
}

// Gives true when the call may connect, and false once a refusal has been played and handled.
asio::awaitable<bool> call::applyCallPolicy() {
  callpolicy::Room room;
  {
    room.orgID = orgID_;
    room.isOnCloud = isOnCloud_;
  }
  room.direction = direction_;
  room.guestsAllowed = atomics_->GuestsAllowedInEvent.load();
  auto formats = mediaFormats_.Load();
  room.hasVideo = formats->VideoFormat.has_value();
  // Outgoing calls are not subject to the policy.
  if (room.direction != sipua::session::kIncoming) co_return true;
  database::datatypes::Settings settings;
  database::datatypes::CloudSettings cloud;
  // One kind of settings is loaded, the cloud's when no organization is configured, otherwise the
  // organization's. The other kind, or both without a database, keeps its default values.
  if (db_) {
    if (cfg_->Organization.empty()) cloud = db_->GetCloudSettings();
    else settings = db_->GetSettings();
  }
  auto refusal = callpolicy::Decide(room, cfg_->Organization, settings, cloud);
  if (!refusal) co_return true;
  auto player = services_.Load()->MediaPlayer;
  // A listed organization's own prompts, for this call only.
  if (!refusal->AudioFile.empty() || !refusal->VideoFile.empty()) {
    if (!refusal->AudioFile.empty()) audioIVRFiles_[refusal->AudioPrompt] = refusal->AudioFile;
    if (!refusal->VideoFile.empty()) videoIVRFiles_[refusal->VideoPrompt] = refusal->VideoFile;
  }
  if (player) {
    // The player works from its own copy of the prompt files, so changing the call's maps is not
    // enough.
    if (!refusal->AudioFile.empty()) player->SetPromptFile(true, refusal->AudioPrompt, refusal->AudioFile);
    if (!refusal->VideoFile.empty()) player->SetPromptFile(false, refusal->VideoPrompt, refusal->VideoFile);
  }
  auto self = shared_from_this();
  const callpolicy::CloseFn close = [self](std::string reason) { return self->CloseCallExecution(std::move(reason)); };
  // `player` may be null here. The local shared pointer keeps the player alive while Refuse, which
  // gets a plain pointer, is awaited.
  co_await callpolicy::Refuse(player.get(), formats->AudioFormat, formats->VideoFormat, *refusal, close);
  co_return false;
}

// ---- roomless calls ----

asio::awaitable<common::Result<void>> call::startIncomingRoomless(Signal ctx) {
  // The services are built without a PIN step, because there is no room yet to ask about; the wait
  // does that step once a room is found.
  if (auto built = initComponents(); !built) co_return built;
  // From here the call waits on its caller's keys: it is out of set-up.
  setupPlace_.Release();
  if (auto entered = co_await waitForRoomNumberEntered(std::move(ctx)); !entered) co_return entered;
  // The wait started the services on its own context.
  startRunning(Signal(), false);
  co_return common::Result<void>{};
}

// The wait's inputs are the call's own (call_inputs.cc), decided on its home as they come, the
// first one deciding; the start-up awaits the decision.
asio::awaitable<common::Result<void>> call::waitForRoomNumberEntered(Signal ctx) {
  // Keeps the call alive over the awaits below, whatever its other holders do meanwhile.
  auto self = shared_from_this();
  auto log = GetLogger();
  Signal own;
  AssertHome();
  // Set up before the inputs are forwarded, because decideRoomWait ignores a decision while there
  // is no wait.
  roomWait_.emplace();
  // A copy of the signal, needed after roomWait_ is reset, and the limit given to each forward
  // below, so that inputs of the wait stop counting once it is decided.
  const Signal decided = roomWait_->decided;
  deriveContext(ctx, own, decided);
  forward(callStopSignal_, input::CallStopped{}, decided);
  forward(own, input::ContextEnded{.upper = false}, decided);
  auto services = services_.Load();
  auto components = components_.Load();
  auto formats = mediaFormats_.Load();
  const auto& relay = services->Relay;
  const auto& player = services->MediaPlayer;
  // Audio and video start now for the prompts and keys; StartRetranslator is left to runServices,
  // after a room is known.
  if (relay && formats->AudioFormat) relay->StartAudio(own);
  if (relay && formats->VideoFormat) (void)relay->StartVideo(own, Alias(atomics_, &atomics_->SignalingSessionID));
  if (components->dtmf) {
    components->dtmf->Start(own);
    forward(components->dtmf->AbortDialingRoomNumberChan(), input::RoomNumberAborted{}, decided);
    // forwardEach is used here because the input has to carry the room found.
    forwardEach(
        components->dtmf->EventRespChan(),
        [](proto::EventResponse&& room) -> CallInput { return input::RoomFound{.room = std::move(room)}; }, decided);
  }
  if (relay) {
    if (auto loss = relay->IsPacketsIncoming()) forward(*loss, input::NoAudio{}, decided);
  }
  // The caller may type during the prompt: the first key stops it.
  if (player) {
    player->PlayVideo(formats->VideoFormat, "enterconfnumber", true);
    co_await player->PlayAudioSync(formats->AudioFormat, "enterroomnumber");
  }
  // A decision made while the prompt was playing is not lost: the signal stays closed and this
  // wait ends at once.
  co_await decided.Wait();
  AssertHome();
  // The result is moved out before the reset. From then on decideRoomWait does nothing, so a late
  // input cannot change the outcome.
  RoomWait wait = std::move(*roomWait_);
  roomWait_.reset();
  if (!wait.line.empty()) log.Info(wait.line);
  std::optional<proto::EventResponse> room = std::move(wait.room);
  if (player) {
    player->StopAudio();
    player->StopVideo();
  }
  std::string reason = "waitForRoomNumberEntered";
  if (room) {
    // A room is joined only through its PIN step: a room that cannot be taken over, or whose
    // PIN cannot be asked for, ends the call.
    auto taken = takeEvent(*room);
    // Each step runs only if the one before succeeded. If taking over the room or asking for its
    // PIN fails, control falls through to the same take-down as a wait that ended without a room,
    // with another reason.
    if (!taken) log.Errorf("failed to take over the room entered: %v", taken.error());
    if (taken) taken = co_await setPinIfPinLocked();
    if (taken) {
      // The wait's `own` becomes the upper context of the run, so closing it, or the original
      // `ctx` behind it, ends the services.
      runServices(own);
      co_return common::Result<void>{};
    }
    reason = "error starting incoming call";
  }
  if (relay) {
    relay->StopAudio();
    relay->CloseRetranslator();
  }
  if (services->BFCPService) services->BFCPService->Close();
  if (components->dtmf) components->dtmf->Stop();
  // Closed after the services are stopped. It brings no ContextEnded input from this wait, since
  // `decided` is already closed.
  own.Close();
  // Closed by another end meanwhile (the caller's BYE above all): that close's record stays.
  const bool closed_elsewhere = atomics_->IsCallClosed;
  if (!closed_elsewhere) co_await close({.kind = Ending::Kind::kFinished, .reason = reason});
  // The error code tells the starter whether the call was closed by another end during the wait or
  // by this function.
  co_return common::Fail(closed_elsewhere ? CallError::kClosed : CallError::kOther, "room number was not entered");
}

// The first decision counts; later ones are ignored. The line and the room are stored before the
// signal closes, so the waiting start-up finds them when it resumes. An empty `room` means the
// wait ended without one.
void call::decideRoomWait(std::string line, std::optional<proto::EventResponse> room) {
  AssertHome();
  if (!roomWait_ || roomWait_->decided.IsClosed()) return;
  roomWait_->line = std::move(line);
  roomWait_->room = std::move(room);
  roomWait_->decided.Close();
}

// ---- watchers ----

asio::awaitable<void> call::onJoinWatcher(Signal own) {
  // Greets the caller after the join and, in a webinar, announces the mode and the caller's role.
  // Each pause gives up when `own` closes, so a call that ends meanwhile starts no further prompt.
  // The call must be kept alive by whoever runs this, as it holds no pointer of its own.
  auto ws = components_.Load()->ws;
  auto conn = ws ? ws->GetWebRTCConnection() : nullptr;
  if (!conn) co_return;
  auto player = services_.Load()->MediaPlayer;
  // Reads the format afresh for each prompt, so one replaced during a pause is picked up.
  auto audio = [this] { return mediaFormats_.Load()->AudioFormat; };
  if (player) player->StopAudio();
  if (!co_await SleepFor(timings_.JoinGreetDelay, own)) co_return;
  // The long greeting is for incoming phone calls: an outgoing call, or an incoming one with
  // IsCallFromPhone false, gets "shortjoined".
  const bool shortGreeting = direction_ == sipua::session::kOutgoing || !atomics_->IsCallFromPhone;
  if (player) co_await player->PlayAudioSync(audio(), shortGreeting ? "shortjoined" : "onjoined");
  if (!atomics_->IsWebinar) co_return;
  if (!co_await SleepFor(timings_.WebinarPause, own)) co_return;
  if (player) {
    player->StopAudio();
    co_await player->PlayAudioSync(audio(), "webinarenabled");
  }
  if (!co_await SleepFor(timings_.WebinarPause, own)) co_return;
  if (player) player->StopAudio();
  // Read once, after the pauses: a role changed during them is taken into account, and the
  // microphone state and the prompt below agree.
  const bool speaker = atomics_->IsSpeaker.load();
  (void)co_await conn->SetMicMainState(speaker, false);
  if (player) co_await player->PlayAudioSync(audio(), speaker ? "webinarspeaker" : "webinarlistener");
}

}  // namespace sipcall
