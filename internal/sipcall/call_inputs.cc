// The call's inputs: what each does to the call, decided on the call's home in the order the
// inputs arrived. The dialog's steps that wait (the confirmation's platform look-up and the
// start-up, a re-INVITE held until the start-up ends) run as tasks of the call on its home, so
// an end that comes meanwhile is decided at once; every end reaches `close` (call_close.cc).

#include <fmt/format.h>

#include <boost/asio/post.hpp>

#include "internal/metrics/metrics.h"
#include "internal/services/retranslator/retranslator.h"
#include "internal/sipcall/call.h"
#include "pkg/common/async/spawn.h"
#include "pkg/common/async/timer.h"
#include "pkg/flatsdp/writer.h"

namespace sipcall {

namespace sip = sipstack::sip;
namespace session_states = sipua::session;
using PhoneStatus = signalling::UpdatePhoneCallStatusRequest;
using common::async::Spawn;

namespace {

// The status of an outgoing call that a failure answer ends.
CallStatus FailureStatus(int code) {
  switch (code) {
    case 403: return PhoneStatus::NOT_EXIST;
    case 480: return PhoneStatus::IGNORED;
    case 486: return PhoneStatus::BUSY;
    default: return PhoneStatus::ERROR;
  }
}

template <class... F>
struct Overloads : F... {
  using F::operator()...;
};

}  // namespace

HandlingTime::~HandlingTime() {
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started_).count();
  metrics::SetRequestTime(name_, ms);
  log_.Infow("done", "elapsed", static_cast<int64_t>(ms));
}

void AnswerInvite(const sipua::session::SessionPtr& session, sip::StatusCode code, const logger::Logger& log) {
  if (auto sent = session->Reject(code, std::string(session_states::ReasonPhrase(code))); !sent) {
    log.Warnf("answer %d failed: %v", code, sent.error());
  }
}

call::~call() = default;

void call::Post(CallInput input) {
  asio::post(home_, [self = shared_from_this(), input = std::move(input)]() mutable { self->Handle(std::move(input)); });
}

template <class F>
void call::Run(std::string_view name, F step) {
  common::async::Spawn(home_, std::move(step), {.name = name});
}

void call::Handle(CallInput input) {
  AssertHome();
  auto self = shared_from_this();
  const bool outgoing = direction_ == session_states::kOutgoing;
  std::visit(
      Overloads{
          [&](input::Confirmed& in) {
            Run("call confirmed", [self, in = std::move(in)] { return self->onConfirmed(in.request, in.response); });
          },
          [&](input::ReInviteOffer& in) {
            Run("call re-INVITE", [self, in = std::move(in)] { return self->onReInvite(in); });
          },
          [&](input::Provisional& in) {
            if (!outgoing) return;
            const CallStatus status = in.code == 100 ? PhoneStatus::CONNECTING : PhoneStatus::RINGING;
            Run("call status", [self, status] { return self->updateStatusAtHome(status); });
          },
          [&](input::Failed& in) {
            const CallStatus status = FailureStatus(in.code);
            GetLogger().Infof("req type: %s, resp code: %d, chosen status: %s", in.method, in.code,
                              PhoneStatus::CallStatus_Name(status));
            auto reason = fmt::format("call failed, status: {} {}", in.code,
                                      session_states::ReasonPhrase(static_cast<sip::StatusCode>(in.code)));
            Run("call failed", [self, status, reason = std::move(reason)] { return self->end(status, reason); });
          },
          [&](input::TimedOut&) {
            // With or without a provisional answer first: an INVITE nobody answered times out too.
            if (!outgoing) return;
            Run("call timed out", [self] { return self->end(PhoneStatus::IGNORED, "call timed out"); });
          },
          [&](input::DialogEnded&) {
            std::optional<CallStatus> status;
            if (outgoing) status = PhoneStatus::COMPLETED;
            Run("call dialog ended", [self, status] { return self->end(status, "terminated by remote sip endpoint"); });
          },
          [&](input::InfoKey& in) {
            // Keys go to the DTMF handler, which start-up builds; before it there is none to take them.
            if (auto dtmf = GetDTMFHandler()) {
              dtmf->ManualDTMFKeyExecute(std::move(in.key));
            } else {
              GetLogger().Infof("dtmf key %s ignored: the call has no DTMF handler", in.key);
            }
          },
          [&](input::KeyFrameRequest& in) {
            auto relay = services_.Load()->Relay;
            if (in.content && relay) {
              relay->RequestKamuContentKeyFrame();
            } else {
              RequestVideoKeyFrame();
            }
          },
          // While the caller keys a room number these end its wait; later the running services.
          [&](input::NoAudio&) {
            const std::string line = fmt::format("call {} stopped: no audio packets incoming", id_);
            if (roomWait_) {
              decideRoomWait(line);
            } else {
              endRun(line, "no audio packets incoming");
            }
          },
          [&](input::ContextEnded& in) {
            const std::string which = in.upper ? "upper" : "local";
            const std::string line = fmt::format("call {} stopped by {} context", id_, which);
            if (roomWait_) {
              decideRoomWait(line);
            } else {
              endRun(line, fmt::format("stopped by {} context", which));
            }
          },
          [&](input::RoomFound& in) { decideRoomWait("", std::move(in.room)); },
          [&](input::RoomNumberAborted&) { decideRoomWait("number of attempts to enter room number is exceeded"); },
          [&](input::CallStopped&) { decideRoomWait(fmt::format("call {} stopped by signal", id_)); },
          [&](input::LocalKeyFrame&) {
            if (!running()) return;
            if (auto player = services_.Load()->MediaPlayer) player->RequestKeyFrameFromVideo();
          },
          [&](input::MediaSwitch& in) {
            auto relay = services_.Load()->Relay;
            if (!running() || !relay) return;
            using Kind = input::MediaSwitch::Kind;
            switch (in.kind) {
              case Kind::kStopVideo: relay->StopVideo(); break;
              case Kind::kStopAudio: relay->StopAudio(); break;
              case Kind::kStartVideo:
                if (auto started = relay->StartVideo(*running_, std::shared_ptr<AtomicText>(atomics_, &atomics_->SignalingSessionID)); !started)
                  GetLogger().Errorf("can't start video: %v", started.error());
                break;
              case Kind::kStartAudio: relay->StartAudio(*running_); break;
            }
          },
          [&](input::Joined&) {
            if (!running()) return;
            auto log = GetLogger();
            Spawn(home_, [self, own = *running_]() { return self->onJoinWatcher(own); },
                  {.name = "onJoinWatcher",
                   .on_exception = [log](std::string_view what) { log.Errorf("panic in onJoinWatcher: %v", what); }});
          },
          [&](input::ConfirmTimeout&) {
            if (atomics_->IsCallConfirmed.load()) return;
            GetLogger().Infof("call %s closed due to no call confirmation", id_);
            Run("call not confirmed", [self] { return self->close({.kind = Ending::Kind::kFinished, .reason = "call not confirmed"}); });
          },
          [&](input::Hangup& in) {
            Run("call hang-up", [self, in = std::move(in)] { return self->end(in.status, in.reason); });
          },
      },
      input);
}

void call::WatchConfirmation() {
  // The wait holds the call weakly: what it needs is copied in, the call is taken again only
  // when the time is up.
  Spawn(home_,
        [weak = weak_from_this(), stop = callStopSignal_, timeout = confirmTimeout_, log = GetLogger()]()
            -> asio::awaitable<void> {
          if (!co_await common::async::SleepFor(timeout, stop)) {
            log.Info("exit from confirmWatcher due to callStopSignal");
            co_return;
          }
          if (auto self = weak.lock()) self->Post(input::ConfirmTimeout{});
        },
        {.name = "confirmWatcher"});
}

void call::failed(const std::string& reason) {
  if (cmFailCallback_) cmFailCallback_(callDatabaseType_, reason);
}

void call::storeRecord(const logger::Logger& log) {
  if (!db_ || !callDatabaseType_) return;
  if (auto updated = db_->UpdateCallByID(callKey_, callDatabaseType_->Get()); !updated)
    log.Errorf("failed to update call in database: %v", updated.error());
}

// ---- the dialog's steps ----

asio::awaitable<void> call::onConfirmed(sip::RequestPtr request, sip::ResponsePtr response) {
  AssertHome();
  auto log = GetLogger();
  const Ending failure{.kind = Ending::Kind::kFailed, .reason = {}, .endDialog = true};
  if (atomics_->IsCallConfirmed && !atomics_->IsCallInitialized) {
    // The answer to the call's own re-INVITE with floor control: the start-up follows.
    if (auto answered = reinviteAnswer(response); !answered) {
      if (session_) (void)session_->End();
      failed("HandleReinviteAnswer error: " + answered.error().Text());
      co_await close({.kind = Ending::Kind::kFailed, .reason = {}, .endDialog = false});
      co_return;
    }
    co_await startIncomingCall("error starting incoming call with re-Invite");
    co_return;
  }
  if (atomics_->IsCallConfirmed) co_return;
  if (direction_ == session_states::kOutgoing) {
    if (auto confirmed = co_await confirmedOutgoingAtHome(); !confirmed) {
      failed(fmt::format("HandleConfirmedOutgoing error: {}", confirmed.error().Text()));
      co_await updateStatusAtHome(PhoneStatus::ERROR);
      co_await close(failure);
      co_return;
    }
    // Closed while it was confirmed: its ports are given back, and may be another call's already.
    if (atomics_->IsCallClosed) co_return;
    if (auto started = co_await startOutgoingAtHome(common::async::Signal()); !started) {
      failed("StartOutgoing error: " + started.error().Text());
      co_await updateStatusAtHome(PhoneStatus::ERROR);
      co_await close({.kind = Ending::Kind::kFinished, .reason = "error starting outgoing call"});
      co_return;
    }
    co_await updateStatusAtHome(PhoneStatus::SUCCESS);
    storeRecord(log);
    co_return;
  }
  if (!sdpSessions_.Load()->RemoteSDP) {
    if (auto taken = delayedOfferAck(*request); !taken) {
      failed("HandleDelayedOfferAck error: " + taken.error().Text());
      co_await close(failure);
      co_return;
    }
  }
  if (auto confirmed = co_await confirmedIncomingAtHome(); !confirmed) {
    failed("HandleConfirmedIncoming error: " + confirmed.error().Text());
    co_await close(failure);
    co_return;
  }
  if (IsNeededBfcp()) {
    // The remote may send its own re-INVITE with floor control; without one in time, ours.
    co_await common::async::SleepFor(bfcpReInviteWait_, callStopSignal_);
    if (callStopSignal_.IsClosed() || atomics_->IsBfcpReInviteReceived) co_return;
    session_->ProvideOffer(reInviteOffer());
    if (auto sent = session_->ReInvite(); !sent) log.Errorf("bfcp re-INVITE failed: %v", sent.error());
    co_return;
  }
  co_await startIncomingCall("error starting incoming call");
}

asio::awaitable<void> call::startIncomingCall(std::string close_reason) {
  AssertHome();
  // A call closed while it was confirmed (a BYE right after the ACK) keeps its final record.
  if (atomics_->IsCallClosed) co_return;
  if (auto started = co_await startIncomingAtHome(common::async::Signal()); !started) {
    // Hung up while it waited for its room number: the hang-up's record is the call's last.
    if (started.error().Is(CallError::kClosed)) co_return;
    failed(fmt::format("failed to start call due to error: {}", started.error().Text()));
    co_await close({.kind = Ending::Kind::kFinished, .reason = std::move(close_reason)});
    co_return;
  }
  if (atomics_->IsCallClosed) co_return;
  storeRecord(GetLogger());
}

asio::awaitable<void> call::onReInvite(input::ReInviteOffer offer) {
  AssertHome();
  auto log = GetLogger();
  const auto& session = offer.session;
  const auto& request = offer.request;
  const bool bfcp = !atomics_->IsCallInitialized && IsNeededBfcp();
  if (bfcp) atomics_->IsBfcpReInviteReceived = true;
  // Held until the call is confirmed (floor control) or started; a call that stops meanwhile
  // leaves the re-INVITE to 487.
  co_await (bfcp ? confirmed_ : initialized_).Wait();
  const auto ready = bfcp ? &AtomicSignals::IsCallConfirmed : &AtomicSignals::IsCallInitialized;
  if (!(atomics_.get()->*ready).load()) {
    AnswerInvite(session, 487, log);
    co_return;
  }
  auto answer = bfcp ? reInviteBfcp(*request) : reInvite(*request);
  if (!answer) {
    failed(answer.error().Text());
    AnswerInvite(session, answer.error().Is(CallError::kSdp) ? 488 : 500, log);
    co_await close({.kind = Ending::Kind::kFinished, .reason = bfcp ? "error on HandleReInviteBfcp" : "error on HandleReInvite"});
    co_return;
  }
  if (db_ && callDatabaseType_) {
    if (auto updated = db_->UpdateCallByID(callKey_, callDatabaseType_->Get()); !updated)
      log.Errorf("failed to update call in database on OnReInviteReceived call Info: %+v", callDatabaseType_->Get().ID);
  }
  auto text = flatsdp::Write(*answer);
  session->ProvideAnswer(text ? *text : "");
  if (auto accepted = session->Accept(200); !accepted) log.Errorf("re-INVITE answer failed: %v", accepted.error());
}

asio::awaitable<void> call::end(std::optional<CallStatus> status, std::string reason) {
  AssertHome();
  if (status) co_await updateStatusAtHome(*status);
  co_await close({.kind = Ending::Kind::kFinished, .reason = std::move(reason)});
}

}  // namespace sipcall
