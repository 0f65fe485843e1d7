/*
 * Builds the call object and carries out its SDP work: the first offer and answer, re-INVITEs from
 * either side, and the step that marks the call confirmed. The public steps return awaitables that
 * run a private body on the call's home strand, so the bodies read and write plain fields without
 * locks. Most SDP paths parse the remote text and go through negotiate(), which swaps in new
 * formats and SDPs as whole snapshots. The handler of signalling events, the media relay and the
 * stored record are then brought in line with those snapshots. A delayed offer needs its offer
 * step before its ACK step, and an outgoing call needs its local SDP stored before it is
 * confirmed.
 */
#include "internal/sipcall/call.h"

#include <cassert>
#include <chrono>

#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include "internal/metrics/metrics.h"
#include "pkg/common/async/timer.h"
#include "internal/sdpnegotiator/service.h"
#include "internal/services/bfcpmanager/bfcp_manager.h"
#include "internal/services/retranslator/retranslator.h"
#include "pkg/flatsdp/helpers.h"
#include "pkg/flatsdp/reader.h"
#include "pkg/flatsdp/writer.h"
#include "pkg/grpcclients/api_client.h"
#include "pkg/grpcclients/media_controller.h"
#include "pkg/sipstack/util/rand.h"

namespace sipcall {

namespace sip = sipstack::sip;

namespace {

int64_t UnixMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool HasVideoLine(const flatsdp::Session& session) {
  for (const auto& media : session.Media)
    if (media.Type == "video") return true;
  return false;
}

// The template's lines are made with port 0; in an offer of ours each waits for its port.
// A line of a role that has none of the call's ports stays rejected.
void FillOfferPorts(const flatsdp::LocalPorts& ports, const std::string& address, flatsdp::Session& offer,
                    std::size_t from_line) {
  for (std::size_t i = from_line; i < offer.Media.size(); ++i)
    if (offer.Media[i].Port == 0) offer.Media[i].Port = -1;
  flatsdp::EnrichSdpWithNetworkParams(ports, address, offer);
  // What is still negative found no port and goes back to 0, so the marker never reaches the SDP
  // text.
  for (auto& media : offer.Media)
    if (media.Port < 0) media.Port = 0;
}

bool HasBfcpLine(const flatsdp::Session& session) {
  // Both type and protocol must match exactly; an application line over another transport, such as
  // TCP/BFCP, does not count.
  for (const auto& media : session.Media)
    if (media.Type == "application" && media.Proto == "UDP/BFCP") return true;
  return false;
}

// The phone-call statuses after which nothing more is reported.
bool IsTerminal(CallStatus status) {
  // Written as "none of the three statuses in progress", so a status added to the enum later
  // counts as terminal until it is listed here.
  return status != signalling::UpdatePhoneCallStatusRequest::CONNECTING &&
         status != signalling::UpdatePhoneCallStatusRequest::RINGING &&
         status != signalling::UpdatePhoneCallStatusRequest::SUCCESS;
}

}  // namespace

bool HasBody(const sip::Message& message) { return !message.Body().empty(); }

// Members are initialised in the order the class declares them, and some depend on earlier ones:
// home_ on executor_, atomics_ on id_ (a.id is already moved from by then), templateHasBfcp_ on
// sdpTemplate_. Keep that order when moving fields. A null a.ports is replaced by a fresh record,
// so the other methods use ports_ without a check.
call::call(CallArgs a)
    : id_(std::move(a.id)),
      callKey_(std::move(a.call_key)),
      callTo_(std::move(a.call_to)),
      callID_(std::move(a.call_id)),
      direction_(std::move(a.direction)),
      trunk_(std::move(a.trunk)),
      callProfile_(std::move(a.call_profile)),
      grpcControllers_(a.grpc),
      portGetter_(a.port_getter),
      session_(std::move(a.session)),
      cfg_(std::move(a.cfg)),
      cmCloseCallback_(std::move(a.close_callback)),
      cmFailCallback_(std::move(a.fail_callback)),
      sdpNegotiator_(a.negotiator),
      db_(a.db),
      callDatabaseType_(std::move(a.record)),
      ports_(a.ports ? std::move(a.ports) : std::make_shared<CallPorts>()),
      executor_(std::move(a.executor)),
      home_(asio::make_strand(executor_)),
      confirmTimeout_(a.confirm_timeout),
      bfcpReInviteWait_(a.bfcp_reinvite_wait),
      sipTranslatorSessionID_(sipstack::util::NewUUIDv4()),
      factories_(std::move(a.services)),
      timings_(std::move(a.timings)),
      pinFailures_(std::move(a.pin_failures)),
      atomics_(std::make_shared<AtomicSignals>(id_, a.event_id, a.guests_allowed)),
      setupPlace_(std::move(a.setup_place)),
      sdpTemplate_(std::move(a.sdp_template)),
      callFrom_(std::move(a.call_from)),
      orgID_(std::move(a.org_id)),
      isOnCloud_(a.on_cloud),
      wsCfg_(std::move(a.ws_cfg)),
      templateHasBfcp_(HasBfcpLine(sdpTemplate_)),
      audioIVRFiles_(std::move(a.audio_files)),
      videoIVRFiles_(std::move(a.video_files)) {
  logger_.Store(std::move(a.log));
  // There is no report before the first one, so its wait must end at once; left open, the first
  // status update would wait for ever.
  lastReport_.Close();
  // The offer of an outgoing call is kept from the start because confirmedOutgoingAtHome
  // negotiates the answer against it and fails with "no local sdp" without it.
  if (a.local_sdp) sdpSessions_.Store(SDPSessions{.LocalSDP = std::move(a.local_sdp), .RemoteSDP = {}});
}

std::shared_ptr<call> NewCall(CallArgs args) { return std::make_shared<call>(std::move(args)); }

logger::Logger call::GetLogger() const { return *logger_.Load(); }

std::optional<OutgoingCallParams> call::GetOutgoingCallParams() const { return *outgoingCallParams_.Load(); }

asio::awaitable<void> call::SetOutgoingCallParams(OutgoingCallParams params) {
  // The step holds a plain pointer to the call, as do the other steps posted this way, so whoever
  // awaits it keeps the call alive until it is done.
  return PostHome([this, params = std::move(params)]() mutable {
    AssertHome();
    outgoingCallParams_.Store(std::move(params));
    atomics_->GuestsAllowedInEvent = true;
    atomics_->IsMicEnabled = true;
  });
}

void call::AssertHome() const { assert(home_.running_in_this_thread()); }

// Also empty when the stored SDP cannot be written as text, so an empty result alone does not
// prove that there is no local SDP.
std::string call::LocalSdpText() const {
  auto sessions = sdpSessions_.Load();
  if (!sessions->LocalSDP) return "";
  auto text = flatsdp::Write(*sessions->LocalSDP);
  return text ? *text : "";
}

// Wakes the waiters without touching IsCallConfirmed or IsCallInitialized: a waiter on a call that
// stopped early wakes and still reads false. On a confirmed call confirmed_ is already closed when
// this runs.
void call::RaiseStopped() {
  setupPlace_.Release();
  callStopSignal_.Close();
  confirmed_.Close();
  initialized_.Close();
}

asio::awaitable<void> call::UpdatePhoneCallStatus(CallStatus status) { return AtHome(updateStatusAtHome(status)); }

// Reports form a chain: each takes the signal of the one before it and leaves its own in
// lastReport_. With A, B and C asked for in turn, B waits for A's signal and C for B's. Nothing
// suspends between the terminal claim and the swap, so on the strand no other report can slip in
// there. Once a terminal status is claimed, later reports are dropped, whether terminal or not.
asio::awaitable<void> call::updateStatusAtHome(CallStatus status) {
  AssertHome();
  auto params = GetOutgoingCallParams();
  if (atomics_->TerminatingStatusSent.load() || !params || params->OutgoingCallSessionId.empty()) co_return;
  // Claimed before the report goes out, so two terminal reports never race each other.
  if (IsTerminal(status) && atomics_->TerminatingStatusSent.exchange(true)) co_return;
  // After the report asked for before this one: the platform sees them in their order.
  const common::async::Signal previous = std::exchange(lastReport_, common::async::Signal());
  // A later report may replace lastReport_ while this one waits, so its own signal is held here to
  // be closed at the end.
  const common::async::Signal sent = lastReport_;
  co_await previous.Wait();
  if (auto* client = grpcControllers_.MediaControllerClient) {
    (void)co_await client->UpdatePhoneCallStatus(GetEventID(), params->OutgoingCallSessionId, status);
  }
  // Closed whether or not there was a client and whatever the request returned; otherwise the next
  // report would never go out.
  sent.Close();
}

// ---- room ----

common::Result<void> call::takeEvent(const proto::EventResponse& response) {
  // Both parts of the response are checked before the first write, so a refused response leaves
  // the call's room fields as they were.
  AssertHome();
  if (!response.has_event() || response.event().id().empty())
    return common::Fail("SetEventRelatedFields error: empty EventID");
  if (!response.has_organization()) return common::Fail("SetEventRelatedFields error: event organization ID is nil");
  const auto& event = response.event();
  // Guests are let in only when the room says so: a response without "guest_access" turns off a
  // flag that may have been true since the call was built.
  bool guests = false;
  for (const auto& param : response.params())
    if (param == "guest_access") guests = true;
  {
    logger_.Store(logger_.Load()->With("event_id", event.id()));
    orgID_ = response.organization().id();
    isOnCloud_ = event.is_on_cloud();
    wsCfg_.Event.EventID = event.id();
    wsCfg_.Event.Slug = event.slug();
  }
  if (callDatabaseType_) callDatabaseType_->Update([&](auto& record) { record.KamuSlug = event.slug(); });
  atomics_->GuestsAllowedInEvent = guests;
  atomics_->EventID.Store(event.id());
  return {};
}

// ---- the dialog, for the signalling event handler ----

// The BYE goes out on the call's home, where its dialog's end comes back after it.
common::Result<void> call::Bye() {
  // Success means that the BYE was posted, not that it was sent; a failure to send shows up in the
  // log alone. The posted step owns a reference, so the call lives until it has run.
  if (!session_) return common::Fail("ErrNoSipSession");
  asio::post(home_, [self = shared_from_this()] { self->sendBye(); });
  return {};
}

// Needs a session; both callers check for one first.
void call::sendBye() {
  AssertHome();
  if (auto sent = session_->Bye(); !sent) GetLogger().Warnf("sip bye error: %v", sent.error());
}

// The BYE and the close in one step on the call's home: between the two nothing else runs
// there, so the dialog's end that answers the BYE finds the call closed with `reason`. (Two
// steps, a BYE posted and then a close, leave the order to the poster's thread: the answer may
// come and close the call as one the remote side ended before the close is even posted.)
asio::awaitable<void> call::ByeAndClose(std::string reason) {
  // The call and the reason are passed as parameters, not captured: parameters live in the
  // coroutine's frame, while captures would die with the temporary lambda before the coroutine
  // first runs.
  return AtHome([](std::shared_ptr<call> self, std::string reason) -> asio::awaitable<void> {
    // A dialog that is missing or already over gets no BYE, but the close below still runs.
    if (self->HasSession() && !self->SessionEnded()) self->sendBye();
    co_await self->close({.kind = Ending::Kind::kFinished, .reason = std::move(reason)});
  }(shared_from_this(), std::move(reason)));
}

common::Result<void> call::End() {
  if (!session_) return common::Fail("ErrNoSipSession");
  // Unlike Bye, this acts on the session directly on the caller's task and hands back its result,
  // as Info does.
  return session_->End();
}

common::Result<void> call::Info(std::string body, std::string content_type) {
  if (!session_) return common::Fail("ErrNoSipSession");
  return session_->Info(std::move(body), std::move(content_type));
}

// ---- SDP steps ----

common::Result<void> call::negotiate(const flatsdp::Session& remote, const flatsdp::Session& local,
                                           Round round) {
  // Nothing is stored until the negotiator has returned an answer without an error, so a failed
  // round leaves the earlier formats and SDPs in force.
  auto result = sdpNegotiator_->NegotiateSDP(remote, local);
  if (result.Error) return std::unexpected(*result.Error);
  if (!result.AnswerSdp) return common::Fail("no answer sdp");
  flatsdp::Session answer = std::move(*result.AnswerSdp);
  flatsdp::EnrichSdpWithNetworkParams(ports_->ports, cfg_->SIP.HostRemoteAddr, answer);
  auto old_formats = mediaFormats_.Load();
  auto old_sessions = sdpSessions_.Load();
  if (round == Round::kReInvite && old_sessions->LocalSDP) {
    // The o= line goes on from our earlier SDP: same session, a new version only on change.
    sdpnegotiator::KeepDialogOrigin(*old_sessions->LocalSDP, answer);
  }
  MediaFormats formats;
  formats.AudioFormat = result.InternalAudio;
  formats.ContentFormat = result.InternalContent;
  formats.BfcpFormat = result.InternalApplication;
  // The first round alone settles the DTMF payload type; a re-INVITE leaves it as it was.
  if (round == Round::kFirst) {
    formats.VideoFormat = result.InternalVideo;
    dtmfPayloadType_ = result.DtmfPayloadType;
  } else {
    // A call without video keeps none; a size taken from an image attribute stays.
    const auto& old_video = old_formats->VideoFormat;
    // Three cases: no video before stays no video, even if this round found one; old video without
    // an image attribute takes this round's result, which may be none; old video with one is kept
    // whole.
    formats.VideoFormat = (old_video && old_video->Imageattr.empty()) ? result.InternalVideo : old_video;
  }
  // Two separate swaps: a reader on another task may see the new formats beside the old SDPs for a
  // moment. Steps on the home cannot, since nothing suspends between them.
  mediaFormats_.Store(std::move(formats));
  sdpSessions_.Store(SDPSessions{.LocalSDP = std::move(answer), .RemoteSDP = remote});
  return {};
}

void call::UpdateHandlerFormats() {
  // Before start-up has built the handler there is nobody to tell, and the call does nothing.
  if (auto ws = components_.Load()->ws) ws->UpdateMediaParams(*mediaFormats_.Load());
}

void call::WriteFormatsToRecord(const MediaFormats& formats) {
  if (!callDatabaseType_) return;
  callDatabaseType_->Update([&](auto& record) {
    record.Audio = medianegotiator::ShortString(formats.AudioFormat);
    record.Video = medianegotiator::ShortString(formats.VideoFormat);
    record.Content = medianegotiator::ShortString(formats.ContentFormat);
  });
}

void call::LogFormats(std::string_view prefix, const MediaFormats& formats) const {
  auto log = GetLogger();
  // The prefix becomes part of the format string, so it must hold no percent sign. "handle
  // incoming re-Invite: " gives "handle incoming re-Invite: %s".
  const std::string format = std::string(prefix) + "%s";
  log.Infof(logger::Text(format), medianegotiator::String(formats.AudioFormat));
  log.Infof(logger::Text(format), medianegotiator::String(formats.VideoFormat));
  log.Infof(logger::Text(format), medianegotiator::String(formats.ContentFormat));
  log.Infof(logger::Text(format), medianegotiator::String(formats.BfcpFormat));
}

asio::awaitable<common::Result<void>> call::SetUpIncoming(std::optional<proto::EventResponse> room, bool early) {
  return PostHome([this, room = std::move(room), early]() -> common::Result<void> {
    // The room comes first, so its failure ends the set-up before any SDP is made, and lines
    // logged afterwards carry the room's event_id.
    if (room) {
      if (auto taken = takeEvent(*room); !taken) return taken;
    }
    return early ? earlyOffer() : delayedOffer();
  });
}

asio::awaitable<common::Result<void>> call::HandleEarlyOffer(const sip::Request&) {
  return PostHome([this] { return earlyOffer(); });
}

common::Result<void> call::earlyOffer() {
  AssertHome();
  // The offer is read from the session, which is why HandleEarlyOffer leaves its request argument
  // unused.
  auto remote = flatsdp::Parse(session_ ? session_->RemoteSdp() : "");
  if (!remote) return std::unexpected(remote.error());
  return negotiate(*remote, sdpTemplate_, Round::kFirst);
}

asio::awaitable<common::Result<void>> call::HandleDelayedOffer(const sip::Request&) {
  return PostHome([this] { return delayedOffer(); });
}

// Turns the template itself into the offer, not a copy: delayedOfferAck negotiates the remote's
// answer against sdpTemplate_, which must by then hold the origin and ports that were offered.
common::Result<void> call::delayedOffer() {
  AssertHome();
  sdpTemplate_.Name = "-";
  sdpTemplate_.Timing = {flatsdp::Timing{}};
  sdpTemplate_.Origin.Username = "kamu";
  sdpTemplate_.Origin.SessionID = std::to_string(UnixMillis());
  sdpTemplate_.Origin.SessionVersion = std::to_string(UnixMillis());
  sdpTemplate_.Origin.Network = "IN";
  sdpTemplate_.Origin.Type = "IP4";
  FillOfferPorts(ports_->ports, cfg_->SIP.HostRemoteAddr, sdpTemplate_, 0);
  // Snapshots are never edited in place: this copies the current one, changes the local side and
  // swaps it in whole, which keeps the remote side as it was.
  auto sessions = *sdpSessions_.Load();
  sessions.LocalSDP = sdpTemplate_;
  sdpSessions_.Store(std::move(sessions));
  return {};
}

asio::awaitable<common::Result<void>> call::HandleDelayedOfferAck(const sip::Request& ack) {
  return PostHome([this, &ack] { return delayedOfferAck(ack); });
}

// Here the ACK carries the remote's answer to our offer, so this is the call's first negotiation,
// and the handler hears of formats only if it succeeds.
common::Result<void> call::delayedOfferAck(const sip::Request& ack) {
  AssertHome();
  auto remote = flatsdp::Parse(ack.Body());
  if (!remote) return std::unexpected(remote.error());
  auto done = negotiate(*remote, sdpTemplate_, Round::kFirst);
  if (done) UpdateHandlerFormats();
  return done;
}

asio::awaitable<common::Result<void>> call::HandleConfirmedOutgoing() { return AtHome(confirmedOutgoingAtHome()); }

asio::awaitable<common::Result<void>> call::confirmedOutgoingAtHome() {
  AssertHome();
  {
    auto remote = flatsdp::Parse(session_ ? session_->RemoteSdp() : "");
    if (!remote) co_return std::unexpected(remote.error());
    auto local = sdpSessions_.Load()->LocalSDP;
    if (!local) co_return common::Fail("no local sdp");
    if (auto done = negotiate(*remote, *local, Round::kFirst); !done) co_return done;
    // On an outgoing call the remote party stands in the To header of the response. It has to be
    // taken before the shared confirmation step below, which looks up the platform user by
    // callFrom_.
    if (session_) {
      if (auto response = session_->Response())
        if (auto to = response->To()) callFrom_ = to->Value();
    }
  }
  co_return co_await confirmedIncomingAtHome();
}

asio::awaitable<common::Result<void>> call::HandleConfirmedIncoming() { return AtHome(confirmedIncomingAtHome()); }

asio::awaitable<common::Result<void>> call::confirmedIncomingAtHome() {
  AssertHome();
  const auto started = std::chrono::steady_clock::now();
  // A destructor does the timing so that each way out is measured, the early failures included.
  // The time covers the wait for the user lookup.
  struct Elapsed {
    std::chrono::steady_clock::time_point started;
    ~Elapsed() {
      metrics::SetRequestTime(
          "sip_CONFIRMED",
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count());
    }
  } elapsed{started};
  auto sessions = sdpSessions_.Load();
  const bool video = sessions->RemoteSDP && HasVideoLine(*sessions->RemoteSDP);
  const bool outgoing = direction_ == sipua::session::kOutgoing;
  // Video decides before direction: a video call is a DEVICE whether it came in or went out, and
  // an audio call is TO_PSTN when outgoing and FROM_PSTN when incoming.
  auto role = video      ? proto::GetUserForSIPRequest::DEVICE
              : outgoing ? proto::GetUserForSIPRequest::TO_PSTN
                         : proto::GetUserForSIPRequest::FROM_PSTN;
  std::string from;
  {
    // A copy, because other steps of the call may run on its home while the lookup below is
    // awaited.
    from = callFrom_;
  }
  auto* api = grpcControllers_.APIClientController;
  if (!api) co_return common::Fail("GetSIPUserToken error: no client API");
  auto user = co_await api->GetUserForSIP(from, role);
  if (!user) co_return common::Fail(fmt::format("GetSIPUserToken error: {}", user.error().Text()));
  auto formats = mediaFormats_.Load();
  {
    // The coroutine was spawned on the home strand and resumes there after the lookup, so these
    // plain fields may be written without a lock.
    userID_ = user->user().id();
    wsCfg_.Event.UserID = userID_;
    wsCfg_.Event.Token = user->accesstoken();
  }
  atomics_->IsCallFromPhone = !video;
  // An incoming audio call thus starts with its microphone off; an outgoing one, or one with
  // video, starts with it on.
  atomics_->IsMicEnabled = video || outgoing;
  atomics_->IsCamEnabled = formats->VideoFormat.has_value();
  auto log = GetLogger();
  log.Infof("remote device trunk: %s", trunk_.Name);
  const auto& p = ports_->ports;
  log.Infof("local udp ports for call: %s",
            fmt::format("{{AudioSIPIncomePort:{} AudioSIPRTCPIncomePort:{} VideoSIPIncomePort:{} "
                        "VideoSIPRTCPIncomePort:{} VideoSIPTranslatorPort:{} VideoTranscoderPort:{} VideoLocalPort:{} "
                        "ContentSIPIncomePort:{} ContentSIPRTCPTraffic:{} ContentTranscoderFromKAMUPort:{} "
                        "ContentTranscoderFromSIPPort:{} BfcpIncomePort:{}}}",
                        p.AudioSIPIncomePort, p.AudioSIPRTCPIncomePort, p.VideoSIPIncomePort,
                        p.VideoSIPRTCPIncomePort, p.VideoSIPTranslatorPort, p.VideoTranscoderPort, p.VideoLocalPort,
                        p.ContentSIPIncomePort, p.ContentSIPRTCPTraffic, p.ContentTranscoderFromKAMUPort,
                        p.ContentTranscoderFromSIPPort, p.BfcpIncomePort));
  if (sessions->RemoteSDP)
    if (auto text = flatsdp::Write(*sessions->RemoteSDP)) log.Infof("remote SDP: %s", *text);
  log.Infof("local SDP: %s", LocalSdpText());
  log.Info(medianegotiator::String(formats->AudioFormat));
  log.Info(medianegotiator::String(formats->VideoFormat));
  log.Info(medianegotiator::String(formats->ContentFormat));
  log.Info(medianegotiator::String(formats->BfcpFormat));
  WriteFormatsToRecord(*formats);
  UpdateHandlerFormats();
  // 64 is recorded when the local SDP has no bandwidth line; with several, the first one counts.
  int64_t bandwidth = 64;
  if (sessions->LocalSDP && !sessions->LocalSDP->Bandwidth.empty()) bandwidth = sessions->LocalSDP->Bandwidth.front().Value;
  if (callDatabaseType_) callDatabaseType_->Update([&](auto& record) { record.Bandwidth = bandwidth; });
  // The flag is set before the signal closes, because waiters read it on waking to tell a
  // confirmed call from a stopped one. The other way round, a waiter could take this call for
  // stopped.
  atomics_->IsCallConfirmed = true;
  confirmed_.Close();
  co_return common::Result<void>{};
}

asio::awaitable<common::Result<flatsdp::Session>> call::HandleReInvite(const sip::Request& reinvite) {
  return PostHome([this, &reinvite] { return reInvite(reinvite); });
}

// Has three outcomes: no body returns the current local SDP, an unchanged remote SDP returns it
// too, and a changed one is negotiated and passed on to the running media. Errors of kind kSdp
// mark a remote SDP that could not be parsed or negotiated; the other failures carry no such kind.
common::Result<flatsdp::Session> call::reInvite(const sip::Request& reinvite) {
  AssertHome();
  auto log = GetLogger();
  auto sessions = sdpSessions_.Load();
  if (!HasBody(reinvite)) {
    log.Info("handle incoming re-Invite: remote SDP is empty, sending local SDP");
    if (!sessions->LocalSDP) return common::Fail("handle incoming re-Invite: no local SDP");
    return *sessions->LocalSDP;
  }
  auto remote = flatsdp::Parse(reinvite.Body());
  if (!remote) return common::Fail(CallError::kSdp, fmt::format("handle incoming re-Invite: error parsing remote sdp: {}", remote.error().Text()));
  if (sessions->RemoteSDP && sessions->LocalSDP && flatsdp::IsSdpEqual(*remote, *sessions->RemoteSDP)) {
    log.Info("handle incoming re-Invite: new remote SDP is equal to old remote SDP, sending local SDP");
    // Although equal, the newly parsed remote SDP replaces the old one; the local side stays, so
    // the answer repeats what was sent before and the media is not restarted.
    sdpSessions_.Store(SDPSessions{.LocalSDP = sessions->LocalSDP, .RemoteSDP = std::move(*remote)});
    return *sessions->LocalSDP;
  }
  log.Info("handle incoming re-Invite: new remote SDP is not equal to old remote SDP, re-negotiating local SDP");
  // The local side is the template, not the last answer, so media left out of an earlier round can
  // be negotiated now. The new formats and SDPs are stored from here on, also when a later step
  // fails.
  if (auto done = negotiate(*remote, sdpTemplate_, Round::kReInvite); !done)
    return common::Fail(CallError::kSdp, fmt::format("handle incoming re-Invite: NegotiateSDP error: {}", done.error().Text()));
  auto now = sdpSessions_.Load();
  auto formats = mediaFormats_.Load();
  auto services = services_.Load();
  if (!services->Relay) return common::Fail("handle incoming re-Invite: retranslator is not initialized");
  // Starts from the relay's current parameters and replaces those that the negotiation settles;
  // the rest carry over.
  auto params = services->Relay->RetranslatorParams();
  params.SipCreds = flatsdp::NewSIPTerminalCredentials(*now->RemoteSDP);
  params.ListenPorts = ports_->ports;
  params.AudioParams = formats->AudioFormat;
  params.VideoParams = formats->VideoFormat;
  params.ContentParams = formats->ContentFormat;
  if (auto reinit = services->Relay->ReInitMedia(params); !reinit)
    return common::Fail(fmt::format("handle incoming re-Invite: ReInitMedia error - {}", reinit.error().Text()));
  UpdateHandlerFormats();
  // Floor control is updated only if this round agreed on it and its service exists; otherwise the
  // step is passed over without an error.
  if (formats->BfcpFormat && services->BFCPService) {
    auto creds = medianegotiator::NewBfcpCredentials(*now->RemoteSDP, *formats->BfcpFormat);
    if (auto updated = services->BFCPService->UpdateBFCPPorts(creds); !updated)
      return common::Fail(fmt::format("handle incoming re-Invite: UpdateBFCPPorts error - {}", updated.error().Text()));
  }
  log.Infof("handle incoming re-Invite: new local SDP: %v", LocalSdpText());
  if (auto text = flatsdp::Write(*now->RemoteSDP)) log.Infof("handle incoming re-Invite: new remote SDP: %v", *text);
  LogFormats("handle incoming re-Invite: ", *formats);
  WriteFormatsToRecord(*formats);
  return *now->LocalSDP;
}

asio::awaitable<common::Result<flatsdp::Session>> call::HandleReInviteBfcp(const sip::Request& reinvite) {
  return PostHome([this, &reinvite] { return reInviteBfcp(reinvite); });
}

// Differs from reInvite in three ways: an empty body is an error, an unchanged SDP is negotiated
// again all the same, and neither the relay nor the floor control service is touched.
common::Result<flatsdp::Session> call::reInviteBfcp(const sip::Request& reinvite) {
  AssertHome();
  if (!HasBody(reinvite)) return common::Fail(CallError::kSdp, "handle incoming bfcp re-Invite: remote SDP is empty");
  auto remote = flatsdp::Parse(reinvite.Body());
  if (!remote)
    return common::Fail(CallError::kSdp, fmt::format("handle incoming bfcp re-Invite: error parsing remote sdp - {}", remote.error().Text()));
  if (auto done = negotiate(*remote, sdpTemplate_, Round::kReInvite); !done)
    return common::Fail(CallError::kSdp, fmt::format("handle incoming bfcp re-Invite: NegotiateSDP error - {}", done.error().Text()));
  auto now = sdpSessions_.Load();
  auto formats = mediaFormats_.Load();
  GetLogger().Infof("handle incoming bfcp re-Invite: new local SDP: %v", LocalSdpText());
  if (auto text = flatsdp::Write(*now->RemoteSDP)) GetLogger().Infof("handle incoming bfcp re-Invite: new remote SDP: %v", *text);
  LogFormats("handle incoming bfcp re-Invite: ", *formats);
  WriteFormatsToRecord(*formats);
  UpdateHandlerFormats();
  return *now->LocalSDP;
}

asio::awaitable<common::Result<void>> call::HandleReinviteAnswer(const sip::ResponsePtr& response) {
  return PostHome([this, &response] { return reinviteAnswer(response); });
}

common::Result<void> call::reinviteAnswer(const sip::ResponsePtr& response) {
  AssertHome();
  // No response counts as success and changes nothing.
  if (!response) return {};
  if (!HasBody(*response)) return common::Fail("handle outgoing re-Invite answer: remote SDP is empty");
  auto remote = flatsdp::Parse(response->Body());
  if (!remote)
    return common::Fail(
        fmt::format("handle outgoing re-Invite answer: error parsing remote sdp: {}", remote.error().Text()));
  // The stored local SDP is the offer that reInviteOffer saved, so the answer is matched against
  // the lines that were sent, the added ones included.
  auto local = sdpSessions_.Load()->LocalSDP;
  if (!local) return common::Fail("handle outgoing re-Invite answer: NegotiateSDP error - no local SDP");
  if (auto done = negotiate(*remote, *local, Round::kReInvite); !done)
    return common::Fail(fmt::format("handle outgoing re-Invite answer: NegotiateSDP error - {}", done.error().Text()));
  auto now = sdpSessions_.Load();
  auto formats = mediaFormats_.Load();
  GetLogger().Infof("handle outgoing re-Invite answer: new local SDP: %v", LocalSdpText());
  if (auto text = flatsdp::Write(*now->RemoteSDP))
    GetLogger().Infof("handle outgoing re-Invite answer: new remote SDP: %v", *text);
  LogFormats("handle outgoing re-Invite answer: ", *formats);
  WriteFormatsToRecord(*formats);
  UpdateHandlerFormats();
  return {};
}

// True for a call with audio and video agreed whose template has floor control but whose formats
// do not. An audio-only call gives false, and so does one where a later round agreed on floor
// control.
bool call::IsNeededBfcp() const {
  if (!templateHasBfcp_) return false;
  auto formats = mediaFormats_.Load();
  return formats->AudioFormat && formats->VideoFormat && !formats->BfcpFormat;
}

asio::awaitable<std::string> call::CreateReInviteSdp() {
  return PostHome([this] { return reInviteOffer(); });
}

// Adds the template's missing lines to the current local SDP and returns it as text. Empty means
// that there is no local SDP or that it could not be written.
std::string call::reInviteOffer() {
  AssertHome();
  auto sessions = *sdpSessions_.Load();
  if (!sessions.LocalSDP) return "";
  const std::size_t had = sessions.LocalSDP->Media.size();
  flatsdp::AddMissingMedia(*sessions.LocalSDP, sdpTemplate_.Media);
  FillOfferPorts(ports_->ports, cfg_->SIP.HostRemoteAddr, *sessions.LocalSDP, had);
  // The text is made before the store, which moves the sessions away.
  auto text = flatsdp::Write(*sessions.LocalSDP);
  sdpSessions_.Store(std::move(sessions));
  return text ? *text : "";
}

}  // namespace sipcall
