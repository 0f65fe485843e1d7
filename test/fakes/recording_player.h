#pragma once
// A stand-in for the IVR media player in the tests of call control: it records every
// operation ("PlayAudio(kicked)", "PlayAudioLoop(waitingroommusic)", "PlayAudioSync(noguests)",
// "PlayVideoLoop(pinlocked)", "StopAudio", ...). PlayAudioSync completes at once unless the
// test holds that key, so a test can look at what happens while a prompt plays; a test's
// OnAudio hook sees each audio prompt as it starts.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "internal/services/mediaplayer/media_player.h"
#include "pkg/common/async/signal.h"
#include "test/fakes/call_recorder.h"

namespace fakes {

class RecordingPlayer final : public mediaplayer::MediaPlayer {
 public:
  void PlayAudio(const std::optional<medianegotiator::Media>& media, const std::string& key, bool loop) override {
    Note(media);
    Started(key);
    calls->Record((loop ? "PlayAudioLoop(" : "PlayAudio(") + key + ")");
  }
  boost::asio::awaitable<void> PlayAudioSync(std::optional<medianegotiator::Media> media, std::string key) override {
    Note(media);
    Started(key);
    calls->Record("PlayAudioSync(" + key + ")");
    std::optional<common::async::Signal> hold;
    {
      std::lock_guard lock(mu_);
      if (auto it = held_.find(key); it != held_.end()) hold = it->second;
    }
    if (hold) co_await hold->Wait();
    calls->Record("PlayAudioSyncDone(" + key + ")");
  }
  void PlayVideo(const std::optional<medianegotiator::Media>& media, const std::string& key, bool loop) override {
    Note(media);
    calls->Record((loop ? "PlayVideoLoop(" : "PlayVideo(") + key + ")");
  }
  void RequestKeyFrameFromVideo() override { calls->Record("RequestKeyFrameFromVideo"); }
  void StopAudio() override { calls->Record("StopAudio"); }
  void StopVideo() override { calls->Record("StopVideo"); }
  void SetPromptFile(bool audio, const std::string& key, const std::string& path) override {
    calls->Record(std::string(audio ? "SetAudioFile(" : "SetVideoFile(") + key + "," + path + ")");
  }

  // PlayAudioSync of `key` waits until Release(key).
  void Hold(const std::string& key) {
    std::lock_guard lock(mu_);
    held_.emplace(key, common::async::Signal());
  }
  void Release(const std::string& key) {
    std::lock_guard lock(mu_);
    if (auto it = held_.find(key); it != held_.end()) {
      it->second.Close();
      held_.erase(it);
    }
  }
  // Runs at the start of each audio prompt, with its key, on the thread that plays it.
  void OnAudio(std::function<void(const std::string& key)> hook) {
    std::lock_guard lock(mu_);
    onAudio_ = std::move(hook);
  }
  // The format of the last prompt started.
  std::optional<medianegotiator::Media> LastMedia() const {
    std::lock_guard lock(mu_);
    return last_;
  }

  // Shared, so that one timeline can hold the calls of several doubles.
  std::shared_ptr<CallRecorder> calls = std::make_shared<CallRecorder>();

 private:
  void Note(const std::optional<medianegotiator::Media>& media) {
    std::lock_guard lock(mu_);
    last_ = media;
  }
  void Started(const std::string& key) {
    std::function<void(const std::string&)> hook;
    {
      std::lock_guard lock(mu_);
      hook = onAudio_;
    }
    if (hook) hook(key);
  }
  mutable std::mutex mu_;
  std::function<void(const std::string&)> onAudio_;
  std::map<std::string, common::async::Signal> held_;
  std::optional<medianegotiator::Media> last_;
};

}  // namespace fakes
