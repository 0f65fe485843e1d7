#pragma once
// The generated stubs of one service, one per channel of its connection, and the one way the
// clients make a call: pick a channel, run the unary call on the callback API, and turn a
// failed status into the call's error.

#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "pkg/common/error.h"
#include "pkg/grpcclients/connection.h"
#include "pkg/grpcclients/unary_call.h"

namespace grpcclients {

template <class Service>
class StubPool {
 public:
  using Stub = typename Service::Stub;

  explicit StubPool(std::shared_ptr<Connection> connection) : connection_(std::move(connection)) {
    for (size_t i = 0; i < connection_->Size(); ++i) stubs_.push_back(Service::NewStub(connection_->Channel(i)));
  }

  Connection& connection() const { return *connection_; }

  // `rpc` names the method on the stub's callback interface:
  //   [](auto* api, auto... a) { api->GetEventByID(a...); }
  template <class Response, class Request, class Rpc>
  boost::asio::awaitable<common::Result<Response>> Call(Rpc rpc, Request request, Deadline deadline) const {
    if (connection_->IsClosed()) {
      co_return common::Fail(grpc::StatusCode::CANCELLED, "CANCELLED: the connection is closed");
    }
    Stub* stub = stubs_[connection_->Pick()].get();
    auto reply = co_await UnaryCall<Response>(
        [stub, rpc](grpc::ClientContext* ctx, const Request* req, Response* resp,
                    std::function<void(grpc::Status)> done) { rpc(stub->async(), ctx, req, resp, std::move(done)); },
        std::move(request), deadline);
    if (!reply.status.ok()) co_return std::unexpected(StatusError(reply.status));
    co_return std::move(reply.response);
  }

 private:
  std::shared_ptr<Connection> connection_;
  std::vector<std::unique_ptr<Stub>> stubs_;
};

}  // namespace grpcclients
