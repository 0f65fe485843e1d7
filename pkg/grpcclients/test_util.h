#pragma once
// Test helpers of the platform clients: a thread-backed io_context, running a task to its end
// from the test's thread, and waiting for a condition with a bound.

#include <chrono>
#include <functional>
#include <future>
#include <thread>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "pkg/common/async/test_util.h"
#include "pkg/grpcclients/connection.h"

namespace grpcclients::testing {

using common::async::testing::Threads;

// Plaintext settings for these addresses.
inline ConnectionSettings Plain(std::vector<std::string> addresses) {
  ConnectionSettings settings;
  settings.addresses = std::move(addresses);
  return settings;
}

template <class T>
T Await(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
  return boost::asio::co_spawn(io, std::move(task), boost::asio::use_future).get();
}

// Polls `done` every 10 ms until it holds or `limit` passes; gives its last value.
inline bool Eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace grpcclients::testing
