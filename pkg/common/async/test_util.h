#pragma once
// Test helpers: an io_context run by a few threads for the life of a test, and the rounds of
// a stress test.

#include <chrono>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace common::async::testing {

class Threads {
 public:
  explicit Threads(int n) : work_(io.get_executor()) {
    for (int i = 0; i < n; ++i) threads_.emplace_back([this] { io.run(); });
  }
  ~Threads() { Join(); }
  void Join() {
    work_.reset();
    for (auto& t : threads_)
      if (t.joinable()) t.join();
  }
  boost::asio::io_context io;

 private:
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

// Runs `round(i)` for i in [0, n), or stops early once `budget` has passed, so that a
// sanitizer build on a loaded machine still ends in bounded time. Returns the rounds run.
template <class Round>
int RunRounds(int n, Round&& round, std::chrono::seconds budget = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + budget;
  int i = 0;
  for (; i < n && std::chrono::steady_clock::now() < end; ++i) round(i);
  return i;
}

}  // namespace common::async::testing
