#pragma once
// The common ground of the tests of a call's handlers: two io threads, a log kept for the
// test, one timeline shared by the recording player and connector, and a recording relay.
// Stop() ends the io threads once every task of the test has ended.

#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "test/fakes/call_recorder.h"
#include "test/fakes/recording_connector.h"
#include "test/fakes/recording_player.h"
#include "test/fakes/recording_retranslator.h"
#include "tools/pkg/logger/test_util.h"

namespace fakes {

struct CallTestBed {
  CallTestBed() {
    player_->calls = timeline_;
    connector_->calls = timeline_;
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  void StopIo() {
    work_.reset();
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_{io_.get_executor()};
  std::vector<std::thread> threads_;
  std::shared_ptr<logger::testing::LineRecorder> lines_ = std::make_shared<logger::testing::LineRecorder>();
  logger::Logger log_ = logger::NewLoggerTo({lines_}, -1);
  std::shared_ptr<CallRecorder> timeline_ = std::make_shared<CallRecorder>();
  std::shared_ptr<RecordingPlayer> player_ = std::make_shared<RecordingPlayer>();
  std::shared_ptr<RecordingConnector> connector_ = std::make_shared<RecordingConnector>();
  std::shared_ptr<RecordingRetranslator> relay_ = std::make_shared<RecordingRetranslator>();
};

}  // namespace fakes
