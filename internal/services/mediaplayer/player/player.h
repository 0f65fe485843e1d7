#pragma once
// The GStreamer implementation of MediaPlayer: one pipeline run (Controller) per prompt and
// medium, at most one per medium at a time. A key picks a file from the call's prompt maps;
// the pipeline decodes it, encodes it in the negotiated codec with the SIP side's payload
// type, and hands each RTP packet to the relay's local queue; the relay's switch sends those
// packets to the endpoint instead of the platform's while the prompt plays.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "internal/medianegotiator/media.h"
#include "internal/services/mediaplayer/media_player.h"
#include "internal/services/mediaplayer/player/controller/controller.h"
#include "internal/services/retranslator/retranslator.h"
#include "pkg/common/async/signal.h"
#include "pkg/common/error.h"
#include "tools/pkg/logger/logger.h"

namespace mediaplayer::player {

using SwitchCallback = std::function<void(bool)>;
using FilesList = std::map<std::string, std::string>;

// The launch text of a prompt, source first ("filesrc name=src"; a looping still "multifilesrc
// name=src loop=true", while a looping voice prompt starts its file again at each end); the
// file goes in as the source's location property. Bitrates in
// each encoder's own unit: bit/s for opusenc, avenc_g722, avenc_h263 and avenc_h263p (the
// negotiated kbit/s times 1000), kbit/s for x264enc and x265enc; a zero bitrate leaves the
// encoder's default. Errors: "unsupported audio codec: %s", "unsupported video codec: %s".
common::Result<std::string> AudioLaunchText(const medianegotiator::Media& media);
common::Result<std::string> VideoLaunchText(const medianegotiator::Media& media, bool loop);
// The location property for the source: multifilesrc reads its location as a pattern, so
// every "%" is doubled there.
std::string SourceLocation(const std::string& path, bool loop);

class service final : public MediaPlayer, public std::enable_shared_from_this<service> {
 public:
  void PlayAudio(const std::optional<medianegotiator::Media>& media, const std::string& key, bool loop) override;
  boost::asio::awaitable<void> PlayAudioSync(std::optional<medianegotiator::Media> media, std::string key) override;
  void PlayVideo(const std::optional<medianegotiator::Media>& media, const std::string& key, bool loop) override;
  void RequestKeyFrameFromVideo() override;
  void StopAudio() override;
  void StopVideo() override;
  void SetPromptFile(bool audio, const std::string& key, const std::string& path) override;

  // The running pipeline of a medium ("audio" or "video"), for inspection; none when idle.
  std::shared_ptr<controller::Controller> Running(const std::string& mediaType) const;

 private:
  friend std::shared_ptr<MediaPlayer> NewGstProcessor(FilesList, FilesList, SwitchCallback, SwitchCallback,
                                                      std::optional<retranslator::PacketChan>,
                                                      std::optional<retranslator::PacketChan>, common::async::Signal,
                                                      const logger::Logger&, controller::Env);
  // One medium's prompt slot: taken by a play before it returns, released by its run's end
  // (when still its own) or by a stop.
  struct Slot {
    common::async::Signal stop;
    std::shared_ptr<controller::Controller> ctr;
  };
  struct Medium;
  struct Prepared;

  service() = default;
  Medium MediumOf(bool audio);
  // Checks and takes the slot; none when nothing is to play.
  std::optional<Prepared> Prepare(bool audio, const std::optional<medianegotiator::Media>& media,
                                  const std::string& key, bool loop);
  boost::asio::awaitable<void> Run(std::shared_ptr<service> self, bool audio, Prepared prepared);
  void Stop(bool audio);
  void StopAll();

  FilesList audioFilesList;  // under mu_
  FilesList videoFilesList;  // under mu_
  SwitchCallback switchAudioFlowStateCallback;
  SwitchCallback switchVideoFlowStateCallback;
  std::optional<retranslator::PacketChan> audioFlow;
  std::optional<retranslator::PacketChan> videoFlow;
  mutable std::mutex mu_;
  std::shared_ptr<Slot> actr;
  std::shared_ptr<Slot> vctr;
  common::async::Signal closeSignal;
  logger::Logger l;
  controller::Env env_;
};

// The call's player. Its prompts end at the latest when `stop` (the call's player stop
// signal) closes, with their pipelines at NULL.
std::shared_ptr<MediaPlayer> NewGstProcessor(FilesList audioFiles, FilesList videoFiles, SwitchCallback audioSwitch,
                                             SwitchCallback videoSwitch, std::optional<retranslator::PacketChan> audio,
                                             std::optional<retranslator::PacketChan> video, common::async::Signal stop,
                                             const logger::Logger& log, controller::Env env);

}  // namespace mediaplayer::player
