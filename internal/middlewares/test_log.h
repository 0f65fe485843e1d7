#pragma once
// Tests only: a logger whose every line is kept for the test to read.

#include <memory>
#include <mutex>
#include <string>

#include "tools/pkg/logger/logger.h"

namespace middlewares::testing {

class LogLines : public logger::Writer {
 public:
  common::Result<void> Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    text_ += line;
    return {};
  }
  std::string Text() const {
    std::lock_guard lock(mu_);
    return text_;
  }
  bool Contains(std::string_view part) const { return Text().find(part) != std::string::npos; }

 private:
  mutable std::mutex mu_;
  std::string text_;
};

struct CapturedLog {
  std::shared_ptr<LogLines> lines = std::make_shared<LogLines>();
  logger::Logger log = logger::NewLoggerTo({lines}, -1);
};

}  // namespace middlewares::testing
