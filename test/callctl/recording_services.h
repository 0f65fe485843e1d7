/*
 * Supplies a call's service factories and keeps, for each call, the doubles they handed out
 * together with the arguments they received. Asking for a connector opens a new set; the other
 * factories serve from the newest set, so a call must ask for its connector first. NewSet points
 * the doubles at one recorder, so a test can check order across services, for example that one was
 * closed before another. Tests fetch a set by call number through WaitSet, then read its timeline
 * or steer its doubles.
 */
#pragma once
// Tests only: a started call's services as recording doubles on one timeline per call. The
// connector, player and relay are the doubles of test/fakes; floor control, the DTMF handler
// and the signalling event handler record their own operations ("bfcp.Close", "dtmf.Stop",
// "ws.Disconnect", ...). Each call the factories serve gets a fresh set; calls build their
// services one at a time.
//
//   RecordingServices services;
//   CallRig rig({.script = ..., .services = services.Factories()});
//   ... the call starts ...
//   auto set = services.WaitSet(0);
//   EXPECT_TRUE(set->timeline->WaitFor("relay.CloseRetranslator"));

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/sipcall/call_services.h"
#include "test/fakes/call_recorder.h"
#include "test/fakes/recording_connector.h"
#include "test/fakes/recording_player.h"
#include "test/fakes/recording_retranslator.h"

namespace callctl {

// Both state queries answer false whatever was started or requested before, so no entry on the
// timeline changes what the call sees here.
class RecordingBfcp final : public bfcpmanager::BFCPManager {
 public:
  explicit RecordingBfcp(std::shared_ptr<fakes::CallRecorder> timeline) : timeline_(std::move(timeline)) {}
  void Close() override { timeline_->Record("bfcp.Close"); }
  bool IsBFCPVerified() const override { return false; }
  bool IsSIPStreaming() const override { return false; }
  // An asio awaitable starts running only when awaited, so the entry marks the moment the caller
  // awaits the operation, not the moment it creates it. The same holds for the other coroutines
  // here.
  boost::asio::awaitable<void> ManualContentRelease() override {
    timeline_->Record("bfcp.ManualContentRelease");
    co_return;
  }
  boost::asio::awaitable<void> ProvideSIPFloor() override {
    timeline_->Record("bfcp.ProvideSIPFloor");
    co_return;
  }
  boost::asio::awaitable<void> ReleaseSIPFloor() override {
    timeline_->Record("bfcp.ReleaseSIPFloor");
    co_return;
  }
  // The relay is dropped, not stored, so this double doesn't prolong its life.
  void SetRelay(std::shared_ptr<retranslator::Retranslator>) override { timeline_->Record("bfcp.SetRelay"); }
  void Start(common::async::Signal) override { timeline_->Record("bfcp.Start"); }
  // Accepts any credentials. IP "host" with port 5070 is recorded as
  // "bfcp.UpdateBFCPPorts(host:5070)".
  common::Result<void> UpdateBFCPPorts(const medianegotiator::BfcpCredentials& creds) override {
    timeline_->Record("bfcp.UpdateBFCPPorts(" + creds.IP + ":" + std::to_string(creds.Port) + ")");
    return {};
  }

 private:
  std::shared_ptr<fakes::CallRecorder> timeline_;
};

class RecordingDtmf final : public handlers::dtmf::HandlerDTMF {
 public:
  explicit RecordingDtmf(std::shared_ptr<fakes::CallRecorder> timeline) : timeline_(std::move(timeline)) {}
  common::async::Chan<std::monostate> AbortDialingRoomNumberChan() const override { return abort_; }
  common::async::Chan<proto::EventResponse> EventRespChan() const override { return rooms_; }
  void ManualDTMFKeyExecute(std::string key) override { timeline_->Record("dtmf.ManualDTMFKeyExecute(" + key + ")"); }
  void MuteMicByAdmin() override { timeline_->Record("dtmf.MuteMicByAdmin"); }
  common::async::Chan<handlers::dtmf::PinStatus> PinCodeStatus() const override { return pins_; }
  void Start(common::async::Signal) override { timeline_->Record("dtmf.Start"); }
  void Stop() override { timeline_->Record("dtmf.Stop"); }
  void UpdateAudioCodec(medianegotiator::Media) override { timeline_->Record("dtmf.UpdateAudioCodec"); }

  // Nothing in this class sends on these channels. They are public, so a test can reach them
  // directly.
  common::async::Chan<std::monostate> abort_{1};
  common::async::Chan<proto::EventResponse> rooms_{1};
  common::async::Chan<handlers::dtmf::PinStatus> pins_{1};

 private:
  std::shared_ptr<fakes::CallRecorder> timeline_;
};

// Connect succeeds and Disconnect returns at once unless a test sets otherwise through FailConnect
// or HoldDisconnect.
class RecordingWebSocket final : public handlers::websocket::WebSocketHandler {
 public:
  RecordingWebSocket(std::shared_ptr<fakes::CallRecorder> timeline,
                     std::shared_ptr<webrtc::connector::IWebRTCConnection> conn)
      : timeline_(std::move(timeline)), conn_(std::move(conn)) {}
  boost::asio::awaitable<common::Result<void>> Connect() override {
    timeline_->Record("ws.Connect");
    std::string failure;
    {
      // The text is copied under the lock, since a test may set it from another thread while the
      // call is connecting.
      std::lock_guard lock(mu_);
      failure = connectFailure_;
    }
    if (!failure.empty()) co_return common::Fail(failure);
    co_return common::Result<void>{};
  }
  boost::asio::awaitable<void> Disconnect() override {
    timeline_->Record("ws.Disconnect");
    std::optional<common::async::Signal> hold;
    {
      // The lock ends with this block, before the wait below. Held across co_await, it would block
      // HoldDisconnect, and the coroutine might resume on another thread, which must not unlock a
      // std::mutex it didn't lock.
      std::lock_guard lock(mu_);
      hold = disconnectHold_;
    }
    // Without a hold the timeline gets "ws.Disconnect" alone; "ws.Disconnected" appears only after
    // a held stop is released.
    if (!hold) co_return;
    co_await hold->Wait();
    timeline_->Record("ws.Disconnected");
  }
  std::shared_ptr<webrtc::connector::IWebRTCConnection> GetWebRTCConnection() const override { return conn_; }
  common::Result<void> SIPInfoPli(bool, bool, const std::string& label) override {
    timeline_->Record("ws.SIPInfoPli(" + label + ")");
    return {};
  }
  void UpdateMediaParams(sipcall::MediaFormats) override { timeline_->Record("ws.UpdateMediaParams"); }
  void WebRTCPli() override { timeline_->Record("ws.WebRTCPli"); }
  // Reports success without recording, so incoming messages leave no trace on the timeline.
  boost::asio::awaitable<common::Result<void>> HandleMessage(webrtc::model::BaseRequest) override {
    co_return common::Result<void>{};
  }
  // Takes effect for every Connect that reads it afterwards, until replaced; an empty text makes
  // Connect succeed again.
  void FailConnect(std::string text) {
    std::lock_guard lock(mu_);
    connectFailure_ = std::move(text);
  }
  // Disconnect, once recorded, waits for `release` (as for a peer whose stop does not come
  // back), then records "ws.Disconnected".
  void HoldDisconnect(common::async::Signal release) {
    std::lock_guard lock(mu_);
    disconnectHold_ = std::move(release);
  }

 private:
  std::shared_ptr<fakes::CallRecorder> timeline_;
  std::shared_ptr<webrtc::connector::IWebRTCConnection> conn_;
  // Guards the two settings below; the pointers above are set in the constructor and not
  // reassigned.
  std::mutex mu_;
  std::string connectFailure_;
  std::optional<common::async::Signal> disconnectHold_;
};

// The doubles of one call.
struct ServiceSet {
  // Members are initialised in declaration order, and the initialisers of bfcp, dtmf and ws read
  // timeline and connector, so these two must stay above them.
  std::shared_ptr<fakes::CallRecorder> timeline = std::make_shared<fakes::CallRecorder>();
  std::shared_ptr<fakes::RecordingConnector> connector = std::make_shared<fakes::RecordingConnector>();
  std::shared_ptr<fakes::RecordingPlayer> player = std::make_shared<fakes::RecordingPlayer>();
  // Null until NewSet builds it, because it needs the options of RecordingServices.
  std::shared_ptr<fakes::RecordingRetranslator> relay;
  std::shared_ptr<RecordingBfcp> bfcp = std::make_shared<RecordingBfcp>(timeline);
  std::shared_ptr<RecordingDtmf> dtmf = std::make_shared<RecordingDtmf>(timeline);
  std::shared_ptr<RecordingWebSocket> ws = std::make_shared<RecordingWebSocket>(timeline, connector);
  // What the call gave its relay and its handlers.
  retranslator::RetranslatorParams relayParams;
  // Stays empty until the floor control factory runs, so it also tells whether the call asked for
  // one, even if building then failed.
  std::optional<sipcall::BfcpArgs> bfcpArgs;
  std::optional<sipcall::PlayerArgs> playerArgs;
};

class RecordingServices {
 public:
  struct Options {
    fakes::RecordingRetranslator::Options relay = {};
    std::string bfcpFailure = "";  // building floor control fails with this text
    // The same for the relay; while empty, the factory hands out the double.
    std::string relayFailure = "";
  };
  RecordingServices() : RecordingServices(Options{}) {}
  explicit RecordingServices(Options options) : options_(std::move(options)) {}

  // The lambdas capture this, so the RecordingServices must outlive every call that may still use
  // its factories.
  sipcall::CallServiceFactories Factories() {
    sipcall::CallServiceFactories f;
    f.Connector = [this](const grpcclients::APIClient*, const logger::Logger&, const config::Config&) {
      auto set = NewSet();
      set->timeline->Record("connector.New");
      return std::static_pointer_cast<webrtc::connector::IWebRTCConnection>(set->connector);
    };
    f.Bfcp = [this](sipcall::BfcpArgs args) -> common::Result<std::shared_ptr<bfcpmanager::BFCPManager>> {
      auto set = Current();
      // The entry and the arguments are stored before the failure check, so a test sees the
      // attempt even when it fails. The relay factory keeps the same order.
      set->timeline->Record("bfcp.New");
      set->bfcpArgs = args;
      if (!options_.bfcpFailure.empty()) return common::Fail(options_.bfcpFailure);
      return std::static_pointer_cast<bfcpmanager::BFCPManager>(set->bfcp);
    };
    f.Relay = [this](retranslator::RetranslatorParams params)
        -> common::Result<std::shared_ptr<retranslator::Retranslator>> {
      auto set = Current();
      set->timeline->Record("relay.New");
      set->relayParams = params;
      if (!options_.relayFailure.empty()) return common::Fail(options_.relayFailure);
      return std::static_pointer_cast<retranslator::Retranslator>(set->relay);
    };
    f.Player = [this](sipcall::PlayerArgs args) {
      auto set = Current();
      set->timeline->Record("player.New");
      set->playerArgs = args;
      return std::static_pointer_cast<mediaplayer::MediaPlayer>(set->player);
    };
    f.Dtmf = [this](handlers::dtmf::Params) {
      auto set = Current();
      set->timeline->Record("dtmf.New");
      return std::static_pointer_cast<handlers::dtmf::HandlerDTMF>(set->dtmf);
    };
    // The params are ignored: the double already holds the set's connector, the same object the
    // connector factory returned for this call.
    f.WebSocket = [this](handlers::websocket::Params) {
      auto set = Current();
      set->timeline->Record("ws.New");
      return std::static_pointer_cast<handlers::websocket::WebSocketHandler>(set->ws);
    };
    return f;
  }

  // The set of the `index`-th call that started building its services; null when none came.
  std::shared_ptr<ServiceSet> WaitSet(std::size_t index, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mu_);
    // The predicate covers a set that arrived before the wait as well as spurious wakeups. Index 1
    // needs two sets, so it waits until the size is at least 2. A set is listed before the later
    // factories run, so its recorded arguments may still be unset on return.
    changed_.wait_for(lock, limit, [&] { return sets_.size() > index; });
    return sets_.size() > index ? sets_[index] : nullptr;
  }

 private:
  std::shared_ptr<ServiceSet> NewSet() {
    auto set = std::make_shared<ServiceSet>();
    set->relay = std::make_shared<fakes::RecordingRetranslator>(options_.relay);
    // The shared timeline is wired in before the set is listed, so a test woken by WaitSet can't
    // get doubles that still record elsewhere.
    set->relay->timeline = set->timeline;
    set->player->calls = set->timeline;
    set->connector->calls = set->timeline;
    {
      std::lock_guard lock(mu_);
      sets_.push_back(set);
    }
    changed_.notify_all();
    return set;
  }
  // Needs at least one set, as back() on an empty vector is undefined. If a second call opened its
  // set while the first was still building, the first would get the second's doubles.
  std::shared_ptr<ServiceSet> Current() {
    std::lock_guard lock(mu_);
    return sets_.back();
  }

  Options options_;
  std::mutex mu_;
  std::condition_variable changed_;
  // Sets are only appended, in the order calls asked for connectors, so an index keeps naming the
  // same call.
  std::vector<std::shared_ptr<ServiceSet>> sets_;
};

}  // namespace callctl
