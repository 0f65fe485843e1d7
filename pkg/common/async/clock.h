#pragma once
// The clock of every timer, sleep and wait with a deadline in pkg/common/async.

#include <chrono>

namespace common::async {

using Duration = std::chrono::steady_clock::duration;
using Deadline = std::chrono::steady_clock::time_point;

}  // namespace common::async
