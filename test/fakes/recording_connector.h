/*
 * Turns connector calls into lines of text in a shared recorder and gives back scripted results.
 * Most requests go through Answer, which records the call and then looks its name up in the
 * failure table; the connect calls change their flag only if that lookup finds no failure. A mutex
 * guards the table, callback, config and signal, while the two flags are atomics, so a test may
 * script from one thread while the code under test runs on another.
 */
#pragma once
// A stand-in for the platform connector in the tests of call control: it records every
// request ("SetMicMainState(false,wait)", "SubscribeToConference(ev-1,sess-1,2.0)",
// "ConnectWS", "Disconnect", ...), answers each with success unless the test made that
// request fail (Fail("SetMicMainState", "refused")), and keeps the two connected flags and
// the signalling end signal for the test to set. No socket, no peer.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "pkg/webrtc/connector/connector.h"
#include "test/fakes/call_recorder.h"

namespace fakes {

// Coroutine methods finish without suspending, so a test needs no timers or network to drive them.
class RecordingConnector final : public webrtc::connector::IWebRTCConnection {
 public:
  using Packet = webrtc::connector::Packet;
  template <class T>
  using Task = webrtc::connector::Task<T>;

  // ---- script ----
  void Fail(const std::string& request, std::string text) {
    // The key is the bare method name: Fail("SetMicMainState", "refused") fails both the true and
    // the false call, each time, until Succeed removes it. A second Fail replaces the text.
    std::lock_guard lock(mu_);
    failures_[request] = std::move(text);
  }
  void Succeed(const std::string& request) {
    std::lock_guard lock(mu_);
    failures_.erase(request);
  }
  void SetConnected(bool on) { connected_.store(on); }
  // Sets the flag alone and leaves the end signal as it is; EndWs does the reverse. A test that
  // imitates a full loss of signalling needs both.
  void SetWsConnected(bool on) { wsConnected_.store(on); }
  // Ends the signalling connection as the platform would.
  void EndWs() { wsStopped_.Close(); }
  // The callback ConnectWS registered.
  webrtc::websocket::MessageCallback Callback() const {
    // Returned as a copy, so the test calls it without holding mu_ and the callback may call the
    // connector again. It is empty until one is registered, and the latest registration wins.
    std::lock_guard lock(mu_);
    return callback_;
  }
  // Holds the config of the latest ConnectWS or ConnectWebRTC, including one that was made to
  // fail; empty before the first.
  std::optional<webrtc::connector::ConnectionConfig> LastConfig() const {
    std::lock_guard lock(mu_);
    return lastConfig_;
  }

  // Shared, so that one timeline can hold the calls of several doubles.
  std::shared_ptr<CallRecorder> calls = std::make_shared<CallRecorder>();

  // ---- IWebRTCConnection ----
  boost::asio::awaitable<void> CloseWebRTCConnection() override {
    // An asio awaitable starts suspended, so the call is recorded when it is awaited, not when it
    // is made. It does not go through Answer, so Fail has no effect on it.
    calls->Record("CloseWebRTCConnection");
    connected_.store(false);
    co_return;
  }
  common::Result<void> ConfirmPinCode(const std::string& access_code) override {
    return Answer("ConfirmPinCode", "ConfirmPinCode(" + access_code + ")");
  }
  // On success it stores the callback, renews the end signal and raises the flag, in that order,
  // so whoever sees the flag up finds the callback in place.
  Task<std::string> ConnectWS(webrtc::connector::ConnectionConfig& config, const webrtc::websocket::Config&,
                              const webrtc::websocket::MessageCallback& callback) override {
    {
      std::lock_guard lock(mu_);
      lastConfig_ = config;
    }
    auto result = Answer("ConnectWS", "ConnectWS");
    // A scripted failure leaves the callback, the signal and the flag from before.
    if (!result) co_return std::unexpected(result.error());
    {
      std::lock_guard lock(mu_);
      callback_ = callback;
      // The old signal may already be closed by EndWs or Disconnect; a reconnect needs an open
      // one. Code that waits on the end must call WsStopped() again after reconnecting.
      wsStopped_ = common::async::Signal();
    }
    wsConnected_.store(true);
    co_return std::string("ws-session");
  }
  Task<std::string> ConnectWebRTC(const webrtc::connector::ConnectionConfig& config,
                                  const webrtc::websocket::Config&) override {
    {
      std::lock_guard lock(mu_);
      lastConfig_ = config;
    }
    // With slug "room" and codec "opus" the record reads "ConnectWebRTC(room,opus)"; the failure
    // key is still "ConnectWebRTC".
    auto result = Answer("ConnectWebRTC", "ConnectWebRTC(" + config.Slug + "," + config.AudioCodec + ")");
    if (!result) co_return std::unexpected(result.error());
    connected_.store(true);
    co_return std::string();
  }
  // Ends signalling only: connected_ keeps its value until CloseWebRTCConnection or
  // SetConnected(false).
  boost::asio::awaitable<void> Disconnect() override {
    calls->Record("Disconnect");
    wsConnected_.store(false);
    // Closes through the copy WsStopped() returns, so mu_ is not held while the signal closes.
    WsStopped()->Close();
    co_return;
  }
  std::optional<common::async::Chan<webrtc::peer::PLIReq>> GetPLIChan() const override { return std::nullopt; }
  void SetAudioReceiver(std::shared_ptr<webrtc::peer::PacketReceiver>) override {}  // no media here
  void SetVideoContentReceiver(std::shared_ptr<webrtc::peer::PacketReceiver>) override {}
  bool IsConnected() const override { return connected_.load(); }
  bool IsWsConnected() const override { return wsConnected_.load(); }
  // Replaces the callback given to ConnectWS and leaves no record.
  void RegisterOnWsMessageCallback(const webrtc::websocket::MessageCallback& callback) override {
    std::lock_guard lock(mu_);
    callback_ = callback;
  }
  common::Result<void> ReplaceAudioTrackFromVoiceMessage() override {
    return Answer("ReplaceAudioTrackFromVoiceMessage", "ReplaceAudioTrackFromVoiceMessage");
  }
  common::Result<void> ReplaceAudioTrackToVoiceMessage() override {
    return Answer("ReplaceAudioTrackToVoiceMessage", "ReplaceAudioTrackToVoiceMessage");
  }
  common::Result<void> RequestConferenceState(const std::string& session_id) override {
    return Answer("RequestConferenceState", "RequestConferenceState(" + session_id + ")");
  }
  // Recorded directly, so it cannot be made to fail.
  void ResetVideoContentMimeType() override { calls->Record("ResetVideoContentMimeType"); }
  common::Result<void> SendGiveMeScreenSharing(const std::string& user_id, const std::string& session_id) override {
    return Answer("SendGiveMeScreenSharing", "SendGiveMeScreenSharing(" + user_id + "," + session_id + ")");
  }
  common::Result<void> SendImHere() override { return Answer("SendImHere", "SendImHere"); }
  // The message's content is not kept; only the fact of the call is recorded.
  common::Result<void> SendReportToWebsocket(const reports::CClientStatMsg&) override {
    return Answer("SendReportToWebsocket", "SendReportToWebsocket");
  }
  // `wait` shows in the record but delays nothing: the result is ready at once.
  Task<void> SetMicMainState(bool state, bool wait) override {
    co_return Answer("SetMicMainState", State("SetMicMainState", state, wait));
  }
  Task<void> SetVideoMainState(bool state, bool wait) override {
    co_return Answer("SetVideoMainState", State("SetVideoMainState", state, wait));
  }
  // The record carries a state although the method takes none: StartScreenSharing(false) is
  // recorded as "StartScreenSharing(true)", and StopScreenSharing(false) as
  // "StopScreenSharing(false)".
  Task<void> StartScreenSharing(bool wait) override {
    co_return Answer("StartScreenSharing", State("StartScreenSharing", true, wait));
  }
  Task<void> StopScreenSharing(bool wait) override {
    co_return Answer("StopScreenSharing", State("StopScreenSharing", false, wait));
  }
  common::Result<void> SubscribeToConference(const std::string& event_id, const std::string& session_id,
                                             const std::string& version) override {
    return Answer("SubscribeToConference",
                  "SubscribeToConference(" + event_id + "," + session_id + "," + version + ")");
  }
  common::Result<void> UnsubscribeFromConference(const std::string& event_id,
                                                 const std::string& session_id) override {
    return Answer("UnsubscribeFromConference", "UnsubscribeFromConference(" + event_id + "," + session_id + ")");
  }
  std::string VideoContentMimeType() const override { return {}; }
  // The four media writes drop their bytes and succeed; they are neither recorded nor open to
  // Fail.
  common::Result<void> WriteContentAudioBytes(std::span<const uint8_t>) override { return {}; }
  common::Result<void> WriteContentVideoBytes(std::span<const uint8_t>) override { return {}; }
  common::Result<void> WriteMainAudioBytes(std::span<const uint8_t>) override { return {}; }
  common::Result<void> WriteMainVideoBytes(std::span<const uint8_t>) override { return {}; }
  common::Result<void> WritePLIContent() override { return Answer("WritePLIContent", "WritePLIContent"); }
  // Never empty here, even before ConnectWS, because the signal exists from construction.
  std::optional<common::async::Signal> WsStopped() const override {
    std::lock_guard lock(mu_);
    return wsStopped_;
  }

 private:
  // Adds ",wait" only when asked: (name, true, false) gives "name(true)", (name, false, true)
  // gives "name(false,wait)".
  static std::string State(const std::string& name, bool state, bool wait) {
    return name + "(" + (state ? "true" : "false") + (wait ? ",wait)" : ")");
  }
  // `request` is the key for the failure table and `record` the full text for the timeline.
  // Recording comes first, so a failed request also appears in `calls`.
  common::Result<void> Answer(const std::string& request, std::string record) {
    calls->Record(std::move(record));
    std::lock_guard lock(mu_);
    if (auto it = failures_.find(request); it != failures_.end()) return common::Fail(it->second);
    return {};
  }

  // Not recursive: methods that hold it must not call Answer, WsStopped or other methods that lock
  // it, which is why the connect calls release it before Answer.
  mutable std::mutex mu_;
  std::map<std::string, std::string> failures_;
  webrtc::websocket::MessageCallback callback_;
  std::optional<webrtc::connector::ConnectionConfig> lastConfig_;
  common::async::Signal wsStopped_;
  std::atomic<bool> connected_{false};
  std::atomic<bool> wsConnected_{false};
};

}  // namespace fakes
