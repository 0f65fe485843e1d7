#pragma once
// A stand-in for the media relay in the tests of its users (the IVR player, BFCP floor
// control, call control): it records every operation in order, keeps the two switches, gives
// out real local queues, and answers the content operations as the relay does (one direction
// at a time, the relay's refusal texts, injectable start failures). Nothing touches a socket.
//
//   auto relay = std::make_shared<fakes::RecordingRetranslator>();
//   relay->FailNextStart(fakes::Direction::kFromSIP, "transcoder refused");
//   player.Play(...);                        // writes into relay->AudioLocalChanel()
//   relay->WaitCalls("StopContentFromSIP", 1);
//   EXPECT_THAT(relay->Calls(), ElementsAre("SwitchLocalAudioTraffic(false)", ...));

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/services/retranslator/retranslator.h"
#include "test/fakes/call_recorder.h"

namespace fakes {

enum class Direction { kFromSIP, kFromKAMU };

class RecordingRetranslator final : public retranslator::Retranslator {
 public:
  struct Options {
    bool audio = true;    // an audio leg: AudioLocalChanel and IsPacketsIncoming give queues
    bool video = true;    // a main video leg: VideoLocalChanel gives a queue, StartVideo succeeds
    bool content = true;  // a content leg: the content starts are answered, else refused
  };
  RecordingRetranslator() : RecordingRetranslator(Options{}) {}
  explicit RecordingRetranslator(Options options);

  // ---- the relay's operations ----
  std::optional<retranslator::PacketChan> AudioLocalChanel() override;
  void CloseRetranslator() override;
  void FreeMediaResources() override;
  std::optional<retranslator::SignalChan> IsPacketsIncoming() override;
  bool IsSIPTransmitting() const override;
  void OpenMediaResources() override;
  common::Result<void> ReInitMedia(const retranslator::RetranslatorParams& params) override;
  retranslator::PacketChan ReadDTMF() override;
  void RequestKamuContentKeyFrame() override;
  void RequestKamuMainVideoKeyFrame() override;
  retranslator::SignalChan RequestKeyFrameFromLocalPlayer() override;
  void RequestSipContentKeyFrame() override;
  void RequestSipMainVideoKeyFrame() override;
  retranslator::RetranslatorParams RetranslatorParams() const override;
  boost::asio::awaitable<void> SetKamuMainVideoBitrate(int kbps) override;
  void SetPreviousEventID(std::string eventID) override;
  void StartAudio(common::async::Signal ctx) override;
  boost::asio::awaitable<common::Result<void>> StartContentFromKAMU(common::async::Signal ctx) override;
  boost::asio::awaitable<common::Result<void>> StartContentFromSIP(common::async::Signal ctx) override;
  void StartRetranslator(common::async::Signal ctx) override;
  common::Result<void> StartVideo(common::async::Signal ctx,
                                  std::shared_ptr<retranslator::AtomicText> signalingSessionID) override;
  void StopAVC() override;
  void StopAudio() override;
  boost::asio::awaitable<void> StopContentFromKAMU() override;
  boost::asio::awaitable<void> StopContentFromSIP() override;
  void StopVideo() override;
  void SwitchLocalAudioTraffic(bool on) override;
  void SwitchLocalVideoTraffic(bool on) override;
  std::optional<retranslator::PacketChan> VideoLocalChanel() override;

  // Where set (before the relay is used), every operation also goes there as "relay.<call>",
  // so that one timeline holds the calls of several doubles.
  std::shared_ptr<CallRecorder> timeline;

  // ---- script ----
  // The next start of that direction fails with this text (once per call of this).
  void FailNextStart(Direction direction, std::string text);
  // The parameters RetranslatorParams() gives back.
  void SetParams(retranslator::RetranslatorParams params);

  // ---- records ----
  // Every operation in order: its name, with its argument in brackets where it has one
  // ("SwitchLocalAudioTraffic(false)", "SetKamuMainVideoBitrate(512)", "StartContentFromSIP").
  std::vector<std::string> Calls() const;
  std::size_t Count(const std::string& name) const;  // calls of one operation, by name alone
  // Waits until `name` was called `count` times; false when `limit` passed first.
  bool WaitCalls(const std::string& name, std::size_t count,
                 std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  bool AudioSwitch() const;  // the switches now; both start true
  bool VideoSwitch() const;
  std::vector<bool> AudioSwitchHistory() const;  // every value set, in order
  std::vector<bool> VideoSwitchHistory() const;
  bool IsKAMUTransmitting() const;
  bool Closed() const;
  // The queues the relay would fill: the test plays the endpoint's keys and key-frame requests.
  const retranslator::PacketChan& DTMF() const { return dtmf_; }
  const retranslator::SignalChan& LocalKeyFrame() const { return localKeyFrame_; }

 private:
  void Record(const std::string& name, const std::string& argument = {});
  common::Result<void> Start(Direction direction);
  void Stop(Direction direction);

  const Options options_;
  retranslator::PacketChan audioLocal_{retranslator::kPacketQueueCapacity};
  retranslator::PacketChan videoLocal_{retranslator::kPacketQueueCapacity};
  retranslator::PacketChan dtmf_{retranslator::kDTMFQueueCapacity};
  retranslator::SignalChan localKeyFrame_{5};
  retranslator::SignalChan packetLoss_{1};

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::vector<std::string> calls_;
  std::map<std::string, std::size_t, std::less<>> counts_;
  std::vector<bool> audioSwitches_;
  std::vector<bool> videoSwitches_;
  bool audioSwitch_ = true;
  bool videoSwitch_ = true;
  bool fromSIP_ = false;
  bool fromKAMU_ = false;
  bool closed_ = false;
  std::map<Direction, std::deque<std::string>> failures_;
  retranslator::RetranslatorParams params_;
};

}  // namespace fakes
