#pragma once
// One unary RPC of the grpc++ callback API as an Asio awaitable. gRPC completes
// the call on one of its own threads; the completion is only posted from there,
// so the awaiting coroutine always resumes on its own executor (and strand, if
// it has one). An Asio cancellation of the awaiting operation asks gRPC to
// cancel the call (TryCancel); the call then ends with CANCELLED, or with
// whatever outcome won the race.

#include <grpcpp/client_context.h>
#include <grpcpp/support/status.h>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "pkg/common/error.h"

namespace grpcclients {

// The outcome of one unary call: its status and, when the status is OK, the
// answer.
template <class Response>
struct UnaryReply {
  grpc::Status status;
  Response response;
};

// The error of a failed call: the status code as its kind, and "CODE: message"
// as its text.
common::Error StatusError(const grpc::Status &status);

// The callback API's shape of one stub method, e.g.
//   [stub](auto* ctx, auto* req, auto* resp, auto done) {
//   stub->async()->Rpc(ctx, req, resp, done); }
template <class Start, class Request, class Response>
concept UnaryStarter = requires(Start start, grpc::ClientContext *ctx, const Request *req, Response *resp,
                                std::function<void(grpc::Status)> done) {
  start(ctx, req, resp, std::move(done));
};

namespace detail {

// gRPC hands a call from the starting thread to its completion thread through
// gRPC core, whose locks ThreadSanitizer cannot see (the packaged library is
// not instrumented). These two marks tell it about that edge, so that what the
// caller wrote before the start is ordered before the completion; they cost
// nothing in other builds.
#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void *addr);
extern "C" void __tsan_release(void *addr);
inline void HandOver(void *addr) { __tsan_release(addr); }
inline void TakeOver(void *addr) { __tsan_acquire(addr); }
#else
inline void HandOver(void *) {}
inline void TakeOver(void *) {}
#endif

// Everything gRPC touches while the call runs. It is shared by the caller and
// by gRPC's completion, so it outlives the awaiting frame if that frame is ever
// destroyed first.
template <class Request, class Response>
struct UnaryCallState {
  grpc::ClientContext context;
  Request request;
  Response response;
  grpc::Status status;
};

// The awaiting handler, with work counted on its executor until the completion
// runs there.
template <class Handler>
struct PendingCompletion {
  Handler handler;
  // By value: prefer() returns a reference to its argument where the executor counts no work.
  std::decay_t<decltype(boost::asio::prefer(boost::asio::get_associated_executor(std::declval<Handler &>()),
                                            boost::asio::execution::outstanding_work.tracked))>
      work;

  explicit PendingCompletion(Handler h)
      : handler(std::move(h)),
        work(boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                 boost::asio::execution::outstanding_work.tracked)) {}
};

}  // namespace detail

using Deadline = std::chrono::system_clock::time_point;

inline Deadline DeadlineAfter(std::chrono::milliseconds timeout) {
  return std::chrono::system_clock::now() + timeout;
}

// Makes the call, which ends by the deadline at the latest; never throws for a
// failed call.
template <class Response, class Request, class Start>
requires UnaryStarter<Start, Request, Response> boost::asio::awaitable<UnaryReply<Response>> UnaryCall(
    Start start, Request request, Deadline deadline) {
  namespace asio = boost::asio;
  auto state = std::make_shared<detail::UnaryCallState<Request, Response>>();
  state->request = std::move(request);
  state->context.set_deadline(deadline);

  // The operation is built in a statement of its own and only then awaited: g++
  // 12 destroys a lambda temporary of a co_await expression twice, which would
  // drop a reference too many.
  auto operation = asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [&start, state](auto handler) {
        using Handler = decltype(handler);
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) {
          // TryCancel is safe from any thread and after the call ended; the
          // state keeps the context alive for as long as the slot can fire.
          slot.assign([state](asio::cancellation_type type) {
            if (type != asio::cancellation_type::none) state->context.TryCancel();
          });
        }
        auto pending = std::make_shared<detail::PendingCompletion<Handler>>(std::move(handler));
        std::function<void(grpc::Status)> done = [state, pending](grpc::Status status) mutable {
          detail::TakeOver(state.get());
          state->status = std::move(status);
          auto work = pending->work;
          // Both move on with the completion: the last reference to the
          // call's context must drop on the caller's executor. Dropped on
          // gRPC's completion thread, it can end the channel there, which
          // gRPC does not survive.
          asio::post(work, [state = std::move(state), pending = std::move(pending)]() mutable {
            // Completing detaches the slot: a later cancellation must not
            // reach a call whose awaiting frame has moved on.
            asio::get_associated_cancellation_slot(pending->handler).clear();
            std::move(pending->handler)();
          });
        };
        detail::HandOver(state.get());
        start(&state->context, &state->request, &state->response, std::move(done));
      },
      asio::use_awaitable);
  co_await std::move(operation);

  UnaryReply<Response> reply;
  reply.status = std::move(state->status);
  reply.response = std::move(state->response);
  co_return reply;
}

}  // namespace grpcclients
