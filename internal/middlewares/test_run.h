#pragma once
// Tests only: runs one awaitable to its end on a small thread pool and gives its result.

#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "pkg/common/async/test_util.h"

namespace middlewares::testing {

template <class T>
T RunTask(common::async::testing::Threads& threads, boost::asio::awaitable<T> task) {
  return boost::asio::co_spawn(threads.io, std::move(task), boost::asio::use_future).get();
}

}  // namespace middlewares::testing
