#pragma once
// A second, independent answering peer: aiortc_answerer.py (Debian's aiortc) as a child
// process. It answers one offer, sends a 1000 Hz tone on mid "0" and reports what it saw as
// lines ("connected", "channel <label>", "tone <hz>" of the first second of audio heard on
// mid "1", or of each second with `every_second`). With `talk_on_channels` it sends a text and
// a binary message on each data channel as it opens, then closes it ("closed <label>"). On
// request it sends a picture loss indication towards a mid.

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "test/tools/process/process.h"
#include "test/util/files.h"

namespace fakes::platform {

class AiortcAnswerer {
 public:
  explicit AiortcAnswerer(bool every_second = false, bool talk_on_channels = false)
      : process_(testproc::Process::Start(Command(every_second, talk_on_channels),
                                          {.pipe_stdout = true, .log = {}, .pipe_stdin = true})) {}
  ~AiortcAnswerer() {
    if (!process_) return;
    process_->CloseStdin();  // the script ends when its input does
    process_->Wait(std::chrono::seconds(10));
  }
  AiortcAnswerer(const AiortcAnswerer&) = delete;
  AiortcAnswerer& operator=(const AiortcAnswerer&) = delete;

  bool Started() const { return process_ != nullptr; }
  // The compressed answer to a compressed offer: the script's first line.
  std::optional<std::string> Answer(const std::string& offer) {
    if (!process_ || !process_->WriteLine(offer)) return std::nullopt;
    std::lock_guard lock(mu_);
    if (lines_.empty() && !ReadOneLocked(std::chrono::seconds(30))) return std::nullopt;
    return lines_.front();
  }
  // Whether the script has said `want` (a whole line) as its line `from` or later, reading on
  // for up to `limit`.
  bool WaitLine(const std::string& want, std::chrono::milliseconds limit = std::chrono::seconds(30), size_t from = 0) {
    std::lock_guard lock(mu_);
    const auto end = std::chrono::steady_clock::now() + limit;
    while (lines_.size() <= from || std::find(lines_.begin() + from, lines_.end(), want) == lines_.end()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !ReadOneLocked(left)) return false;
    }
    return true;
  }
  // Asks the sender of the stream it receives on `mid` for a key frame (an RTCP PLI); false
  // when the script did not say it sent one.
  bool SendPLI(const std::string& mid) {
    const size_t from = Lines().size();
    return process_ && process_->WriteLine("pli " + mid) && WaitLine("pli " + mid, std::chrono::seconds(10), from);
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  static std::string Script() { return testutil::SourcePath("test/fakes/platform/aiortc_answerer.py"); }
  static std::vector<std::string> Command(bool every_second, bool talk_on_channels) {
    std::vector<std::string> command = {"/usr/bin/python3", Script()};
    if (every_second) command.push_back("--every-second");
    if (talk_on_channels) command.push_back("--talk-on-channels");
    return command;
  }
  bool ReadOneLocked(std::chrono::milliseconds limit) {
    auto line = process_ ? process_->ReadLine(testproc::Process::kStdout, limit) : std::nullopt;
    if (line) lines_.push_back(std::move(*line));
    return line.has_value();
  }

  std::unique_ptr<testproc::Process> process_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace fakes::platform
