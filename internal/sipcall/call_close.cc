// The call's one close step: every end of a call (the dialog's, the platform's, an operator's,
// a failed step's, the services' own, the shutdown's) reaches `close`, which runs once, and
// the teardown of the running services it ends with.

#include <fmt/format.h>

#include "internal/sipcall/call.h"
#include "pkg/common/async/spawn.h"

namespace sipcall {

using common::async::Signal;
using common::async::Spawn;
namespace session_states = sipua::session;
using PhoneStatus = signalling::UpdatePhoneCallStatusRequest;

asio::awaitable<void> call::CloseCallExecution(std::string reason) {
  return AtHome(close({.kind = Ending::Kind::kFinished, .reason = std::move(reason)}));
}

asio::awaitable<void> call::close(Ending ending) {
  AssertHome();
  // The close takes the call out of the table, which may hold the last other reference.
  auto self = shared_from_this();
  auto log = GetLogger();
  const bool finished = ending.kind == Ending::Kind::kFinished;
  if (atomics_->IsCallClosed.exchange(true)) {
    if (finished) log.Infof("call was closed multiple times, caller: %s", ending.reason);
    co_return;
  }
  if (session_ && ending.kind != Ending::Kind::kQuiet && ending.endDialog) {
    auto ended = session_->End();
    if (!ended && finished) log.Warnf("sip session end error on stopping: %v", ended.error());
  }
  if (finished) {
    if (callDatabaseType_) callDatabaseType_->Update([&](auto& record) { record.Status = "FINISHED: " + ending.reason; });
    log.Infof("Call exit by command from: %s", ending.reason);
  }
  // The manager's table entry, the ports and the record's end: from here only.
  if (cmCloseCallback_) cmCloseCallback_(callKey_, *ports_);
  RaiseStopped();
  mediaPlayerStopSignal_.Close();
  if (running_) {
    if (!runEnded_) log.Info(fmt::format("call {} stopped by signal", id_));
    runEnded_ = true;
    teardown(*running_);
  }
  if (finished && direction_ == session_states::kOutgoing) {
    co_await updateStatusAtHome(PhoneStatus::COMPLETED);
  }
}

void call::teardown(Signal own) {
  AssertHome();
  auto services = services_.Load();
  auto components = components_.Load();
  if (components->ws) {
    const bool now = !connecting_;
    if (connecting_) disconnectPending_ = true;
    disconnected_ = true;
    // A connection still being made is disconnected by its own task once it is up. The
    // disconnect starts first but runs as a task of its own: the peer's stop behind it waits
    // for GStreamer to take the pipeline down, which may never come back, and the call's
    // other services (the relay above all) must stop all the same.
    if (now) Spawn(executor_, [ws = components->ws]() { return ws->Disconnect(); }, {.name = "platform disconnect"});
  }
  if (services->BFCPService) services->BFCPService->Close();
  if (components->dtmf) components->dtmf->Stop();
  own.Close();
  if (services->MediaPlayer) {
    services->MediaPlayer->StopAudio();
    services->MediaPlayer->StopVideo();
  }
  if (services->Relay) services->Relay->CloseRetranslator();
}

}  // namespace sipcall
