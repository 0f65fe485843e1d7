#pragma once
// Tests only: a Call that records what is asked of it, for the tests of the calls manager and
// of the subsystems that reach calls through the table (the administration API, the gRPC
// entry). Its close runs once, as the real one's, and takes it out of the manager's table.
//
//   auto call = std::make_shared<callctl::RecordingCall>(manager, "key_1", "eid", "event");
//   manager->AddCall("key_1", call);
//   ...
//   EXPECT_EQ(call->Reasons(), std::vector<std::string>{"stopped by SIP Admin API user"});

#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "internal/sipcall/calls_manager.h"
#include "internal/services/retranslator/retranslator.h"

namespace callctl {

class RecordingCall : public sipcall::Call {
 public:
  RecordingCall(const std::shared_ptr<sipcall::CallsManager>& manager, std::string key, std::string eid,
                std::string event)
      : manager_(manager), key_(std::move(key)), eid_(std::move(eid)) {
    atomics_.EventID.Store(std::move(event));
  }

  // What was asked, in order ("RequestVideoKeyFrame", "CloseCallExecution(reason)", ...).
  std::vector<std::string> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // The reasons of every close asked for (the first one closed the call).
  std::vector<std::string> Reasons() const {
    std::lock_guard lock(mu_);
    return reasons_;
  }
  void SetServices(sipcall::ServiceControllers services) { services_.Store(std::move(services)); }
  void SetSDP(sipcall::SDPSessions sessions) { sdp_.Store(std::move(sessions)); }

  // Records the input by its kind ("Hangup(reason)", "InfoKey(5)", ...); a key-frame request
  // asks the relay for the platform's content, or records "RequestVideoKeyFrame".
  void Post(sipcall::CallInput input) override {
    namespace in = sipcall::input;
    if (auto* keyframe = std::get_if<in::KeyFrameRequest>(&input)) {
      auto relay = services_.Load()->Relay;
      if (keyframe->content && relay) {
        relay->RequestKamuContentKeyFrame();
      } else {
        Record("RequestVideoKeyFrame");
      }
    } else if (auto* hangup = std::get_if<in::Hangup>(&input)) {
      Record("Hangup(" + hangup->reason + ")");
    } else if (auto* key = std::get_if<in::InfoKey>(&input)) {
      Record("InfoKey(" + key->key + ")");
    } else {
      Record("Post(" + std::to_string(input.index()) + ")");
    }
  }
  sipua::session::SessionPtr CallSession() const override { return nullptr; }
  boost::asio::awaitable<void> CloseCallExecution(std::string reason) override {
    Record("CloseCallExecution(" + reason + ")");
    {
      std::lock_guard lock(mu_);
      reasons_.push_back(reason);
    }
    if (atomics_.IsCallClosed.exchange(true)) co_return;
    co_await OnClose(reason);
    if (auto manager = manager_.lock()) manager->DeleteCall(key_);
    stop_.Close();
  }
  sipcall::AtomicSignals& GetAtomicSignals() override { return atomics_; }
  std::shared_ptr<const sipcall::MediaFormats> GetCallMediaFormats() const override { return formats_.Load(); }
  flatsdp::LocalPorts GetCallPorts() const override { return {}; }
  std::shared_ptr<const sipcall::SDPSessions> GetCallSDP() const override { return sdp_.Load(); }
  sipcall::ServiceControllers GetCallServices() const override { return *services_.Load(); }
  std::shared_ptr<handlers::dtmf::HandlerDTMF> GetDTMFHandler() const override { return nullptr; }
  std::string GetEid() const override { return eid_; }
  std::string GetEventID() const override { return atomics_.EventID.Load(); }
  logger::Logger GetLogger() const override { return {}; }
  std::optional<sipcall::OutgoingCallParams> GetOutgoingCallParams() const override { return std::nullopt; }
  common::async::Signal IsCallStopped() const override { return stop_; }
  void SendPLIWebRTCContent() override { Record("SendPLIWebRTCContent"); }
  boost::asio::awaitable<void> SetOutgoingCallParams(sipcall::OutgoingCallParams) override { co_return; }

 protected:
  // What a test's own double does on the first close, before the call leaves the table.
  virtual boost::asio::awaitable<void> OnClose(const std::string&) { co_return; }
  void Record(std::string what) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(what));
  }

 private:
  std::weak_ptr<sipcall::CallsManager> manager_;  // a call released late may outlive the manager
  const std::string key_;
  const std::string eid_;
  sipcall::AtomicSignals atomics_;
  common::async::Signal stop_;
  sipcall::Snapshot<sipcall::MediaFormats> formats_;
  sipcall::Snapshot<sipcall::SDPSessions> sdp_;
  sipcall::Snapshot<sipcall::ServiceControllers> services_;
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
  std::vector<std::string> reasons_;
};

}  // namespace callctl
