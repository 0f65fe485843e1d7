#pragma once
// MediaPlayer: plays one call's IVR prompts (voice prompts and still pictures named by keys of
// the call's prompt maps) into the media relay's local queues, in the codec negotiated with
// the SIP endpoint. Every operation returns at once except PlayAudioSync, whose caller's
// coroutine (not its thread) waits for the prompt's end.

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "internal/medianegotiator/media.h"

namespace mediaplayer {

class MediaPlayer {
 public:
  virtual ~MediaPlayer() = default;

  // Starts an audio prompt in the background; `loop` plays it until stopped. The medium is
  // taken before the call returns, so a StopAudio right after it stops this prompt.
  virtual void PlayAudio(const std::optional<medianegotiator::Media>& media, const std::string& key, bool loop) = 0;
  // Plays an audio prompt once and completes when it has ended.
  virtual boost::asio::awaitable<void> PlayAudioSync(std::optional<medianegotiator::Media> media, std::string key) = 0;
  virtual void PlayVideo(const std::optional<medianegotiator::Media>& media, const std::string& key, bool loop) = 0;
  // The running video prompt's encoder emits a key frame; nothing without one.
  virtual void RequestKeyFrameFromVideo() = 0;
  // Stops that medium's prompt and gives the medium back to the platform (also when idle).
  virtual void StopAudio() = 0;
  virtual void StopVideo() = 0;
  // Replaces the file behind one prompt key of this call's maps (a prompt of the call's own,
  // such as a denied organization's); plays started afterwards take it.
  virtual void SetPromptFile(bool audio, const std::string& key, const std::string& path) = 0;
};

}  // namespace mediaplayer
