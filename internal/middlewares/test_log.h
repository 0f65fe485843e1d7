#pragma once
// Tests only: a logger whose every line is kept for the test to read.

#include <memory>

#include "tools/pkg/logger/logger.h"
#include "tools/pkg/logger/test_util.h"

namespace middlewares::testing {

struct CapturedLog {
  std::shared_ptr<logger::testing::LineRecorder> lines = std::make_shared<logger::testing::LineRecorder>();
  logger::Logger log = logger::NewLoggerTo({lines}, -1);
};

}  // namespace middlewares::testing
