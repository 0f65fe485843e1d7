#pragma once
// Test helper: an io_context run by a few threads for the life of a test.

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

}  // namespace common::async::testing
