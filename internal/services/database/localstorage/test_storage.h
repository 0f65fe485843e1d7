/*
 * Gives a storage test a service whose files, log and time the test controls. A test can first
 * place files in dir_, then calls Start, which hands the four paths, the options and a log sink to
 * Service::New. Both the sink and the clock point back into the fixture, at log_ and now_ns_, so
 * the fixture must outlive the service. Afterwards the test can look at the file text through Read
 * and at the recorded log lines.
 */
#pragma once
// Tests only: a storage on four files in a scratch folder, with its log recorded and its
// clock in the test's hand.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "internal/services/database/localstorage/local_storage.h"
#include "internal/services/database/localstorage/test_files.h"

namespace database::localstorage {

inline constexpr std::string_view kTestAdminPassword = "Initial-Adm1n";
inline constexpr std::string_view kTestLegacySalt = "0123456789abcdefg";

class LogRecorder {
 public:
  // The sink holds a bare pointer to this recorder, so the recorder must stay in place while the
  // sink may still be called.
  StorageLog Sink() {
    return [this](LogLevel level, const std::string& text, const std::source_location&) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(level, text);
    };
  }
  std::vector<std::pair<LogLevel, std::string>> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  bool Contains(std::string_view part) const {
    std::lock_guard lock(mu_);
    for (const auto& [level, text] : lines_) {
      if (text.find(part) != std::string::npos) return true;
    }
    return false;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<LogLevel, std::string>> lines_;
};

class StorageTest : public ::testing::Test {
 protected:
  StorageTest() = default;
  explicit StorageTest(const std::filesystem::path& base) : dir_(base) {}

  StorageFiles Files() const {
    return {dir_.File("settings.yaml"), dir_.File("users.yaml"), dir_.File("call_profiles.yaml"),
            dir_.File("trunks.yaml")};
  }

  // The clock reads now_ns_ at each call, so SetNow also moves the time of a service already
  // started.
  StorageOptions Options() {
    return StorageOptions{
        .admin_initial_password = std::string(kTestAdminPassword),
        .legacy_password_salt = std::string(kTestLegacySalt),
        .clock = [this] { return std::chrono::system_clock::time_point(std::chrono::nanoseconds(now_ns_.load())); },
    };
  }

  std::unique_ptr<Service> Start() { return Start(Options()); }
  // A failed start is recorded as a test failure and gives nullptr. Starting again within one test
  // uses the same four files.
  std::unique_ptr<Service> Start(StorageOptions options) {
    auto service = Service::New(Files(), std::move(options), log_.Sink());
    EXPECT_TRUE(service.has_value()) << (service ? "" : service.error().Text());
    return service ? std::move(*service) : nullptr;
  }

  void SetNow(std::chrono::system_clock::time_point tp) {
    now_ns_ = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  }

  std::string Read(const std::string& name) const { return ReadText(dir_.File(name)); }

  TempDir dir_;
  LogRecorder log_;
  // Begins at the real time, then stands still until SetNow.
  std::atomic<std::int64_t> now_ns_{
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count()};
};

}  // namespace database::localstorage
