#pragma once
// The call object: one SIP call bridged to one platform conference, from the INVITE to its
// close. The calls manager builds it (NewCall) once the INVITE is accepted and keeps it in its
// table; from then on everything that happens to the call is an input (call_input.h) posted to
// it, which the call decides on its home, a strand of the calls' executor, in arrival order
// (call_inputs.cc). Every end reaches one close step (call_close.cc), which runs once (the
// closed flag is taken by exchange) and tells the manager. Its SDP steps are in call.cc, its
// start-up and running services in call_startup.cc.
//
// What readers on other tasks need is kept so that they are safe: the shared flags in
// AtomicSignals, the formats, SDP sessions, logger and outgoing parameters as snapshots
// swapped whole.

#include <map>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "internal/handlers/websocket/websocket_handler.h"
#include "internal/sipcall/call_services.h"
#include "internal/sipcall/calls_manager.h"

namespace sipcall {

// Whether a message carries a body: what it holds, whatever its Content-Length says (over UDP
// a message may have none, RFC 3261 18.3). An INVITE with one is an early offer.
bool HasBody(const sipstack::sip::Message& message);

// The manager's close callback: table entry, ports, end time, the stored record.
using CloseCallback = std::function<void(const std::string& key, CallPorts& ports)>;
// The manager's failure callback: the record "FAILED: <reason>", dropped from those in progress.
using FailCallback = std::function<void(const LiveRecordPtr& record, const std::string& reason)>;

// The answer `code` to the INVITE (or re-INVITE) of `session`, with its standard phrase.
void AnswerInvite(const sipua::session::SessionPtr& session, sipstack::sip::StatusCode code, const logger::Logger& log);

// Observes the handling time under `name` and logs "done" with it when the handler ends.
class HandlingTime {
 public:
  HandlingTime(std::string_view name, logger::Logger log) : name_(name), log_(std::move(log)) {}
  ~HandlingTime();

 private:
  std::string_view name_;
  logger::Logger log_;
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
};

// What NewCall takes, in the order of the call record's fields.
struct CallArgs {
  std::string id;
  std::string event_id;
  std::string org_id;
  bool on_cloud = false;
  std::string call_key;
  std::string call_to;
  std::string call_from;
  std::string call_id;
  LiveRecordPtr record;
  std::string direction;
  database::datatypes::Trunk trunk;
  database::datatypes::CallProfile call_profile;
  flatsdp::Session sdp_template;
  bool guests_allowed = true;
  std::shared_ptr<CallPorts> ports;
  GRPCControllers grpc;
  portgetter::FreePortGetter* port_getter = nullptr;
  WebSocketHandlerConfig ws_cfg;
  sipua::session::SessionPtr session;
  std::shared_ptr<const config::Config> cfg;
  logger::Logger log;
  CloseCallback close_callback;
  FailCallback fail_callback;
  sdpnegotiator::SDPNegotiator* negotiator = nullptr;
  std::map<std::string, std::string> audio_files;
  std::map<std::string, std::string> video_files;
  database::DBService* db = nullptr;
  // The call's home: its watchers and tasks run here.
  asio::any_io_executor executor;
  std::chrono::milliseconds confirm_timeout{32000};
  // For the remote's own re-INVITE with floor control, before the call sends one.
  std::chrono::milliseconds bfcp_reinvite_wait{500};
  // An outgoing call's offer as sent: its answer is negotiated against it.
  std::optional<flatsdp::Session> local_sdp;
  // The services start-up builds, and the waits of the started call.
  std::shared_ptr<const CallServiceFactories> services;
  CallTimings timings;
  // The failed PIN checks by source address, shared by the calls; none: no bound.
  std::shared_ptr<handlers::dtmf::PinFailures> pin_failures;
  // An incoming call's place in set-up: given back once it joined, waits on a person, or stops.
  Admission::Place setup_place;
};

class call final : public Call, public handlers::websocket::CallLink, public std::enable_shared_from_this<call> {
 public:
  explicit call(CallArgs args);

  ~call() override;

  void Post(CallInput input) override;
  sipua::session::SessionPtr CallSession() const override { return session_; }
  asio::awaitable<void> CloseCallExecution(std::string reason) override;
  AtomicSignals& GetAtomicSignals() override { return *atomics_; }
  std::shared_ptr<const MediaFormats> GetCallMediaFormats() const override { return mediaFormats_.Load(); }
  flatsdp::LocalPorts GetCallPorts() const override { return ports_->ports; }
  std::shared_ptr<const SDPSessions> GetCallSDP() const override { return sdpSessions_.Load(); }
  ServiceControllers GetCallServices() const override { return *services_.Load(); }
  std::shared_ptr<handlers::dtmf::HandlerDTMF> GetDTMFHandler() const override { return components_.Load()->dtmf; }
  std::string GetEid() const override { return id_; }
  std::string GetEventID() const override { return atomics_->EventID.Load(); }
  logger::Logger GetLogger() const override;
  std::optional<OutgoingCallParams> GetOutgoingCallParams() const override;
  common::async::Signal IsCallStopped() const override { return callStopSignal_; }
  void SendPLIWebRTCContent() override;
  asio::awaitable<void> SetOutgoingCallParams(OutgoingCallParams params) override;

  // The set-up of an incoming call before its 200, in one step on its home: the room it was
  // dialled to (none: a call without a room), then the answer to an early offer or the offer
  // of a delayed one. They send nothing.
  asio::awaitable<common::Result<void>> SetUpIncoming(std::optional<proto::EventResponse> room, bool earlyOffer);
  asio::awaitable<common::Result<void>> HandleDelayedOffer(const sipstack::sip::Request& invite);
  asio::awaitable<common::Result<void>> HandleEarlyOffer(const sipstack::sip::Request& invite);

  // Posts input::ConfirmTimeout once the confirmation time is up, unless the call stops first.
  void WatchConfirmation();

  // ---- the call's steps, each on its home (awaited by the inputs' steps; tests await them) ----
  asio::awaitable<std::string> CreateReInviteSdp();
  asio::awaitable<common::Result<void>> HandleConfirmedIncoming();
  asio::awaitable<common::Result<void>> HandleConfirmedOutgoing();
  asio::awaitable<common::Result<void>> HandleDelayedOfferAck(const sipstack::sip::Request& ack);
  asio::awaitable<common::Result<flatsdp::Session>> HandleReInvite(const sipstack::sip::Request& reinvite);
  asio::awaitable<common::Result<flatsdp::Session>> HandleReInviteBfcp(const sipstack::sip::Request& reinvite);
  asio::awaitable<common::Result<void>> HandleReinviteAnswer(const sipstack::sip::ResponsePtr& response);
  // Start-up once the dialog is confirmed; `ctx` ends the call's run loop when it closes.
  asio::awaitable<common::Result<void>> StartIncoming(common::async::Signal ctx);
  asio::awaitable<common::Result<void>> StartOutgoing(common::async::Signal ctx);
  // Reports the status of a phone call the platform placed; nothing for other calls. Reports
  // go out one after the other, in the order they were asked for.
  asio::awaitable<void> UpdatePhoneCallStatus(CallStatus status);
  // Raised once the call is confirmed (IsCallConfirmed) or, at the latest, when it stops; a
  // waiter reads the flag after the wait to tell the two apart.
  common::async::Signal ConfirmedOrStopped() const { return confirmed_; }
  // The same for the end of the start-up (IsCallInitialized).
  common::async::Signal InitializedOrStopped() const { return initialized_; }
  bool IsNeededBfcp() const;
  // Key frames of the video sent to the SIP endpoint.
  void RequestVideoKeyFrame();

  // ---- what the signalling event handler needs of its call ----
  bool HasSession() const override { return session_ != nullptr; }
  bool SessionEnded() const override { return !session_ || session_->IsEnded(); }
  common::Result<void> Bye() override;
  asio::awaitable<void> ByeAndClose(std::string reason) override;
  common::Result<void> End() override;
  common::Result<void> Info(std::string body, std::string content_type) override;
  void OnWebRTCConnected() override {
    setupPlace_.Release();
    joined_.Close();
  }
  void OnJoinWaits() override { setupPlace_.Release(); }

  // Builds the call's services in their order (the start operations and the roomless
  // start-up use it; a test may build them without starting the call).
  common::Result<void> initComponents();

  // The run loop's control queues (the platform's audio and video switches).
  ChanelSignals& Channels() { return channels_; }

  const std::string& CallKey() const { return callKey_; }
  uint8_t DtmfPayloadType() const { return dtmfPayloadType_.load(); }
  // The ports record the close callback releases.
  CallPorts& Ports() { return *ports_; }
  // The local SDP as it goes on the wire; empty before the first negotiation.
  std::string LocalSdpText() const;

 private:
  // Checks, in debug builds, that a step runs on the call's home strand.
  void AssertHome() const;
  // The dialog's BYE, on the call's home.
  void sendBye();

  // ---- the inputs (call_inputs.cc) ----
  // Decides what `input` does, on the call's home, in arrival order.
  void Handle(CallInput input);
  // The steps of the dialog's inputs.
  asio::awaitable<void> onConfirmed(sipstack::sip::RequestPtr request, sipstack::sip::ResponsePtr response);
  asio::awaitable<void> startIncomingCall(std::string close_reason);
  asio::awaitable<void> onReInvite(input::ReInviteOffer offer);
  // An end: `status` reported first (a phone call the platform placed), then the close.
  asio::awaitable<void> end(std::optional<CallStatus> status, std::string reason);
  // The call's steps run as tasks of its own on its home.
  template <class F>
  void Run(std::string_view name, F step);
  // The record "FAILED: <reason>", through the manager.
  void failed(const std::string& reason);
  // The record as it is now, stored.
  void storeRecord(const logger::Logger& log);

  // ---- the one close step (call_close.cc) ----
  struct Ending {
    enum class Kind {
      kFinished,  // a close with its reason: BYE or final answer, "FINISHED: <reason>", the status
      kFailed,    // a failed step: the record is "FAILED: …" already; the dialog ends quietly
      kQuiet,     // the run loop ended by itself with nothing to say: no SIP, no record status
    };
    Kind kind = Kind::kFinished;
    std::string reason;
    bool endDialog = true;
  };
  // Runs once, whoever asks first: ends the dialog, writes the record, gives the admission
  // place back, tells the manager (table entry, ports, record's end) and raises the stop
  // signal, on which the services stop. Later ends only log (a finished one) or do nothing.
  asio::awaitable<void> close(Ending ending);
  // Raises IsCallStopped and with it ConfirmedOrStopped and InitializedOrStopped.
  void RaiseStopped();
  // `step` run on the call's home; its result comes back on the awaiting task's executor.
  template <class T>
  asio::awaitable<T> AtHome(asio::awaitable<T> step) {
    return asio::co_spawn(home_, std::move(step), asio::use_awaitable);
  }
  template <class F>
  auto PostHome(F step) -> asio::awaitable<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    return asio::co_spawn(home_, [step = std::move(step)]() mutable -> asio::awaitable<R> { co_return step(); },
                          asio::use_awaitable);
  }
  // The bodies of the steps of the same names, on the call's home.
  asio::awaitable<common::Result<void>> confirmedIncomingAtHome();
  asio::awaitable<common::Result<void>> confirmedOutgoingAtHome();
  asio::awaitable<common::Result<void>> startIncomingAtHome(common::async::Signal ctx);
  asio::awaitable<common::Result<void>> startOutgoingAtHome(common::async::Signal ctx);
  asio::awaitable<void> updateStatusAtHome(CallStatus status);
  common::Result<void> earlyOffer();
  common::Result<void> delayedOffer();
  common::Result<void> delayedOfferAck(const sipstack::sip::Request& ack);
  common::Result<flatsdp::Session> reInvite(const sipstack::sip::Request& reinvite);
  common::Result<flatsdp::Session> reInviteBfcp(const sipstack::sip::Request& reinvite);
  common::Result<void> reinviteAnswer(const sipstack::sip::ResponsePtr& response);
  common::Result<void> takeEvent(const proto::EventResponse& event);
  std::string reInviteOffer();

  enum class Round { kFirst, kReInvite };
  // Parse, negotiate against `local`, fill in address and ports, store formats and both SDPs.
  common::Result<void> negotiate(const flatsdp::Session& remote, const flatsdp::Session& local, Round round);
  // The signalling event handler takes the current formats (when there is one).
  void UpdateHandlerFormats();
  // The record's Audio, Video and Content from the formats.
  void WriteFormatsToRecord(const MediaFormats& formats);
  void LogFormats(std::string_view prefix, const MediaFormats& formats) const;
  // ---- start-up and the running services (call_startup.cc) ----
  // The handlers built at start-up; none before.
  struct Components {
    std::shared_ptr<handlers::dtmf::HandlerDTMF> dtmf;
    std::shared_ptr<handlers::websocket::WebSocketHandler> ws;
  };
  // The services, the platform connection, "ACTIVE" and the first key frame.
  void startRunning(common::async::Signal ctx, bool services);
  // Starts the services on a context of their own that `ctx` ends, and hands their events to
  // Handle as inputs.
  void runServices(common::async::Signal ctx);
  // The events of the services, handed to Handle: every value of `source` is `input` (or the
  // input `make` makes of it) until `until` closes, by default the running services' context;
  // `signal` closing is `input`, unless `until` closed first.
  template <class T>
  void forward(const common::async::Chan<T>& source, CallInput input,
               std::optional<common::async::Signal> until = std::nullopt);
  template <class T, class Make>
  void forwardEach(const common::async::Chan<T>& source, Make make, common::async::Signal until);
  void forward(const common::async::Signal& signal, CallInput input,
               std::optional<common::async::Signal> until = std::nullopt);
  // `upper` closing is the input ContextEnded{upper} (unless `until` closed first), then ends
  // `own` too.
  void deriveContext(const common::async::Signal& upper, const common::async::Signal& own,
                     std::optional<common::async::Signal> until = std::nullopt);
  // Whether the services run and no input has ended them yet.
  bool running() const;
  // An input that ends the running services: its line, then the close with `reason`.
  void endRun(const std::string& line, std::string reason);
  // Stops the services once, in their order; the platform's disconnect as a task of its own.
  void teardown(common::async::Signal own);
  static asio::awaitable<void> requestInitialSipMainVideoKeyFrame(std::weak_ptr<call> weak);
  // The greeting once the platform's WebRTC connection is up, then the webinar notices.
  asio::awaitable<void> onJoinWatcher(common::async::Signal own);
  void markActive();
  asio::awaitable<common::Result<void>> setPinIfPinLocked();
  asio::awaitable<void> connectToKamu();
  asio::awaitable<bool> applyCallPolicy();
  asio::awaitable<common::Result<void>> startIncomingRoomless(common::async::Signal ctx);
  asio::awaitable<common::Result<void>> waitForRoomNumberEntered(common::async::Signal ctx);
  // Decides the room-number wait, with the room keyed or else the log line of its end: the
  // first such input does, on the call's home; nothing while no wait runs.
  void decideRoomWait(std::string line, std::optional<proto::EventResponse> room = std::nullopt);
  std::map<std::string, std::string> PromptFiles(bool audio) const;

  const std::string id_;
  const std::string callKey_;
  const std::string callTo_;
  const std::string callID_;
  const std::string direction_;
  const database::datatypes::Trunk trunk_;
  const database::datatypes::CallProfile callProfile_;
  const GRPCControllers grpcControllers_;
  portgetter::FreePortGetter* const portGetter_;
  const sipua::session::SessionPtr session_;
  const std::shared_ptr<const config::Config> cfg_;
  const CloseCallback cmCloseCallback_;
  const FailCallback cmFailCallback_;
  sdpnegotiator::SDPNegotiator* const sdpNegotiator_;
  database::DBService* const db_;
  const LiveRecordPtr callDatabaseType_;
  const std::shared_ptr<CallPorts> ports_;
  // The services' executor; the call's own steps and tasks run on `home_`, a strand of it.
  const asio::any_io_executor executor_;
  const asio::strand<asio::any_io_executor> home_;
  const std::chrono::milliseconds confirmTimeout_;
  const std::chrono::milliseconds bfcpReInviteWait_;
  const std::string sipTranslatorSessionID_;
  const std::shared_ptr<const CallServiceFactories> factories_;
  const CallTimings timings_;
  const std::shared_ptr<handlers::dtmf::PinFailures> pinFailures_;

  // Shared with the services, which keep them as long as their tasks run.
  const std::shared_ptr<AtomicSignals> atomics_;
  ChanelSignals channels_;
  common::async::Signal callStopSignal_;
  // Closed when IsCallConfirmed and IsCallInitialized are set, and both when the call stops.
  common::async::Signal confirmed_;
  common::async::Signal initialized_;
  // The context of the running services, once started; whether an input ended them.
  std::optional<common::async::Signal> running_;
  bool runEnded_ = false;
  // The room-number wait of a call dialled without a room, while it runs: its decision, and
  // the signal its start-up awaits.
  struct RoomWait {
    common::async::Signal decided;
    std::optional<proto::EventResponse> room;
    std::string line;
  };
  std::optional<RoomWait> roomWait_;
  // Closed once the platform's WebRTC connection first came up: the call then greets.
  common::async::Signal joined_;
  // The call's place in set-up (admission): given back where its join ends (joined, or
  // waiting on a person) or, at the latest, when the close stops the call.
  Admission::Place setupPlace_;
  common::async::Signal mediaPlayerStopSignal_;
  // Closed when the last phone-call status report asked for has gone out.
  common::async::Signal lastReport_;
  Snapshot<MediaFormats> mediaFormats_;
  Snapshot<SDPSessions> sdpSessions_;
  Snapshot<ServiceControllers> services_;
  Snapshot<Components> components_;
  // The platform connection against the run loop's disconnect, both on the call's home: a
  // connection that comes up after the teardown is disconnected by the task that made it.
  bool connecting_ = false;
  bool disconnected_ = false;
  bool disconnectPending_ = false;

  // Written by the call's steps on its home only; read there too.
  flatsdp::Session sdpTemplate_;
  std::string userID_;
  std::string callFrom_;
  std::string orgID_;
  bool isOnCloud_ = false;
  WebSocketHandlerConfig wsCfg_;
  // Whether the template offers floor control (its media lines never change).
  const bool templateHasBfcp_;
  // Read from other tasks as well: an atomic or a snapshot swapped whole.
  std::atomic<uint8_t> dtmfPayloadType_{0};
  Snapshot<std::optional<OutgoingCallParams>> outgoingCallParams_;
  Snapshot<logger::Logger> logger_;
  std::map<std::string, std::string> audioIVRFiles_;
  std::map<std::string, std::string> videoIVRFiles_;
};

std::shared_ptr<call> NewCall(CallArgs args);

}  // namespace sipcall
