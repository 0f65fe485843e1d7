/*
 * Answers a relay's operations from memory and logs them as text, so a test can see what was
 * called and in what order. Operations pass through Record, which stores the call, counts it by
 * name and wakes WaitCalls; plain state readers such as IsSIPTransmitting leave no entry. Start
 * and Stop keep the content rules over two flags, at most one of which is true. One non-recursive
 * mutex guards the mutable state, so a method must let go of it before calling Record. State
 * changes come before the record, so a test woken by WaitCalls already sees them.
 */
#include "test/fakes/recording_retranslator.h"

#include <utility>

namespace fakes {

namespace {

const char* Flag(bool on) { return on ? "true" : "false"; }

}  // namespace

RecordingRetranslator::RecordingRetranslator(Options options) : options_(options) {}

// The text and the count change under one lock, so a reader never sees one without the other. The
// count uses the bare name: SwitchLocalAudioTraffic with "false" is stored as
// "SwitchLocalAudioTraffic(false)" but counted under "SwitchLocalAudioTraffic". An empty argument
// gives no brackets.
void RecordingRetranslator::Record(const std::string& name, const std::string& argument) {
  std::string call = argument.empty() ? name : name + "(" + argument + ")";
  {
    std::lock_guard lock(mu_);
    calls_.push_back(call);
    ++counts_[name];
  }
  changed_.notify_all();
  // Runs after mu_ is released, so the two recorders' work is never nested under this lock. Two
  // threads recording at once may therefore appear here in another order than in calls_.
  if (timeline) timeline->Record("relay." + call);
}

std::optional<retranslator::PacketChan> RecordingRetranslator::AudioLocalChanel() {
  Record("AudioLocalChanel");
  // The request is already recorded, so it shows in Calls() even when the answer is nullopt.
  if (!options_.audio) return std::nullopt;
  return audioLocal_;
}

void RecordingRetranslator::CloseRetranslator() {
  {
    std::lock_guard lock(mu_);
    // Nothing sets this back to false, so after it Start refuses both directions.
    closed_ = true;
    fromSIP_ = fromKAMU_ = false;
  }
  Record("CloseRetranslator");
}

void RecordingRetranslator::FreeMediaResources() { Record("FreeMediaResources"); }

std::optional<retranslator::SignalChan> RecordingRetranslator::IsPacketsIncoming() {
  Record("IsPacketsIncoming");
  if (!options_.audio) return std::nullopt;
  return packetLoss_;
}

bool RecordingRetranslator::IsSIPTransmitting() const {
  std::lock_guard lock(mu_);
  return fromSIP_;
}

bool RecordingRetranslator::IsKAMUTransmitting() const {
  std::lock_guard lock(mu_);
  return fromKAMU_;
}

void RecordingRetranslator::OpenMediaResources() { Record("OpenMediaResources"); }

common::Result<void> RecordingRetranslator::ReInitMedia(const retranslator::RetranslatorParams&) {
  Record("ReInitMedia");
  return {};
}

retranslator::PacketChan RecordingRetranslator::ReadDTMF() {
  Record("ReadDTMF");
  return dtmf_;
}

void RecordingRetranslator::RequestKamuContentKeyFrame() { Record("RequestKamuContentKeyFrame"); }
void RecordingRetranslator::RequestKamuMainVideoKeyFrame() { Record("RequestKamuMainVideoKeyFrame"); }

retranslator::SignalChan RecordingRetranslator::RequestKeyFrameFromLocalPlayer() {
  Record("RequestKeyFrameFromLocalPlayer");
  return localKeyFrame_;
}

void RecordingRetranslator::RequestSipContentKeyFrame() { Record("RequestSipContentKeyFrame"); }
void RecordingRetranslator::RequestSipMainVideoKeyFrame() { Record("RequestSipMainVideoKeyFrame"); }

retranslator::RetranslatorParams RecordingRetranslator::RetranslatorParams() const {
  std::lock_guard lock(mu_);
  return params_;
}

void RecordingRetranslator::SetParams(retranslator::RetranslatorParams params) {
  std::lock_guard lock(mu_);
  params_ = std::move(params);
}

boost::asio::awaitable<void> RecordingRetranslator::SetKamuMainVideoBitrate(int kbps) {
  Record("SetKamuMainVideoBitrate", std::to_string(kbps));
  co_return;
}

void RecordingRetranslator::SetPreviousEventID(std::string eventID) { Record("SetPreviousEventID", eventID); }
void RecordingRetranslator::StartAudio(common::async::Signal) { Record("StartAudio"); }
void RecordingRetranslator::StartRetranslator(common::async::Signal) { Record("StartRetranslator"); }

common::Result<void> RecordingRetranslator::StartVideo(common::async::Signal,
                                                       std::shared_ptr<retranslator::AtomicText>) {
  Record("StartVideo");
  if (!options_.video) return common::Fail("failed to start video");
  return {};
}

void RecordingRetranslator::FailNextStart(Direction direction, std::string text) {
  std::lock_guard lock(mu_);
  // Texts queue up per direction: two calls for kFromSIP fail two starts from SIP, in the order
  // given, and leave starts from KAMU alone.
  failures_[direction].push_back(std::move(text));
}

// The relay's rules: an absent leg or the other direction running refuses, the same direction
// running gives no error, an injected failure is the start's result.
common::Result<void> RecordingRetranslator::Start(Direction direction) {
  const bool sip = direction == Direction::kFromSIP;
  std::lock_guard lock(mu_);
  // Checked first, so a missing leg or a closed relay refuses without using up a queued failure.
  if (!options_.content || closed_) {
    return common::Fail(sip ? "failed to start content from sip" : "failed to start content from kamu");
  }
  // A reference, because a successful start sets the member through it below.
  bool& mine = sip ? fromSIP_ : fromKAMU_;
  const bool other = sip ? fromKAMU_ : fromSIP_;
  if (mine) return {};
  if (other) {
    return common::Fail(sip ? "can't start content from sip: now streaming content from kamu"
                            : "can't start content from kamu: now streaming content from sip");
  }
  // Reached only by a start that would otherwise succeed, so a repeated or refused start leaves
  // the queue as it was. The flag stays false after an injected failure, and the next start needs
  // no stop before it.
  if (auto& queued = failures_[direction]; !queued.empty()) {
    std::string text = std::move(queued.front());
    queued.pop_front();
    return common::Fail(std::move(text));
  }
  mine = true;
  return {};
}

void RecordingRetranslator::Stop(Direction direction) {
  std::lock_guard lock(mu_);
  (direction == Direction::kFromSIP ? fromSIP_ : fromKAMU_) = false;
}

boost::asio::awaitable<common::Result<void>> RecordingRetranslator::StartContentFromKAMU(common::async::Signal) {
  // The outcome is settled before the call is recorded, and a refused start is recorded like a
  // successful one. As the body of a coroutine, this runs only once the awaitable is awaited or
  // spawned.
  auto result = Start(Direction::kFromKAMU);
  Record("StartContentFromKAMU");
  co_return result;
}

boost::asio::awaitable<common::Result<void>> RecordingRetranslator::StartContentFromSIP(common::async::Signal) {
  auto result = Start(Direction::kFromSIP);
  Record("StartContentFromSIP");
  co_return result;
}

boost::asio::awaitable<void> RecordingRetranslator::StopContentFromKAMU() {
  Stop(Direction::kFromKAMU);
  Record("StopContentFromKAMU");
  co_return;
}

boost::asio::awaitable<void> RecordingRetranslator::StopContentFromSIP() {
  Stop(Direction::kFromSIP);
  Record("StopContentFromSIP");
  co_return;
}

// Each Stop takes and frees mu_ by itself. One entry, "StopAVC", is recorded, so the counts of
// StopContentFromSIP and StopContentFromKAMU do not move.
void RecordingRetranslator::StopAVC() {
  Stop(Direction::kFromSIP);
  Stop(Direction::kFromKAMU);
  Record("StopAVC");
}

void RecordingRetranslator::StopAudio() { Record("StopAudio"); }
void RecordingRetranslator::StopVideo() { Record("StopVideo"); }

void RecordingRetranslator::SwitchLocalAudioTraffic(bool on) {
  {
    std::lock_guard lock(mu_);
    audioSwitch_ = on;
    // Repeats are kept: switching to false twice gives two entries, though the current value did
    // not change.
    audioSwitches_.push_back(on);
  }
  Record("SwitchLocalAudioTraffic", Flag(on));
}

void RecordingRetranslator::SwitchLocalVideoTraffic(bool on) {
  {
    std::lock_guard lock(mu_);
    videoSwitch_ = on;
    videoSwitches_.push_back(on);
  }
  Record("SwitchLocalVideoTraffic", Flag(on));
}

std::optional<retranslator::PacketChan> RecordingRetranslator::VideoLocalChanel() {
  Record("VideoLocalChanel");
  if (!options_.video) return std::nullopt;
  return videoLocal_;
}

std::vector<std::string> RecordingRetranslator::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

std::size_t RecordingRetranslator::Count(const std::string& name) const {
  std::lock_guard lock(mu_);
  // A lookup with find adds no entry for an unknown name, which this const method could not do
  // anyway; such a name counts as 0.
  auto it = counts_.find(name);
  return it == counts_.end() ? 0 : it->second;
}

bool RecordingRetranslator::WaitCalls(const std::string& name, std::size_t count,
                                      std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  // The condition is tested before the first sleep, so calls made earlier count too, and mu_ is
  // free during the sleep so that Record can get in. More calls than asked for also satisfy it.
  return changed_.wait_for(lock, limit, [&] {
    auto it = counts_.find(name);
    return it != counts_.end() && it->second >= count;
  });
}

bool RecordingRetranslator::AudioSwitch() const {
  std::lock_guard lock(mu_);
  return audioSwitch_;
}

bool RecordingRetranslator::VideoSwitch() const {
  std::lock_guard lock(mu_);
  return videoSwitch_;
}

std::vector<bool> RecordingRetranslator::AudioSwitchHistory() const {
  std::lock_guard lock(mu_);
  return audioSwitches_;
}

std::vector<bool> RecordingRetranslator::VideoSwitchHistory() const {
  std::lock_guard lock(mu_);
  return videoSwitches_;
}

bool RecordingRetranslator::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

}  // namespace fakes
