#pragma once
// APIClient: the one object through which the system asks the platform's client API for
// events, the platform user of a SIP party, signalling tickets and access codes. One is built
// at start and shared by every call; operations may run from any number of tasks at once.
// Each operation is one RPC (two for GetPinIfPinLocked) with a bounded deadline; the awaiting
// coroutine resumes on its own executor, and cancelling it cancels the RPC.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "pkg/common/error.h"
#include "pkg/grpcclients/connection.h"
#include "pkg/grpcclients/stub_pool.h"
#include "proto/api_client/api_client.grpc.pb.h"

namespace grpcclients {

// The outcome of an access-code check.
struct CheckResponse {
  int64_t Attempt = 0;      // wrong codes entered so far
  int64_t MaxAttempts = 0;  // wrong codes the event allows
  bool Result = false;      // the code was right
};

// The deadline of each client API call when the configuration sets none.
inline constexpr std::chrono::milliseconds kDefaultAPITimeout{10000};

class APIClient {
 public:
  template <class T>
  using Task = boost::asio::awaitable<common::Result<T>>;

  APIClient(std::shared_ptr<Connection> connection, std::string organization_id,
            std::chrono::milliseconds timeout);

  // Errors: the call's status (kind grpc::StatusCode); an answer without an event, or with an
  // event without id, is NOT_FOUND "event not found".
  Task<proto::EventResponse> GetEventByID(std::string event_id) const;
  Task<proto::EventResponse> GetEventBySIPNumber(std::string sip_number) const;
  Task<proto::EventResponse> GetEventBySlug(std::string slug) const;
  // An answer without a user, or with an empty user id, is an error.
  Task<proto::AuthResponse> GetUserForSIP(std::string sip_user_name,
                                          proto::GetUserForSIPRequest::UserRole role) const;
  Task<proto::TicketResponse> GetTicket(std::string event_id, std::string user_id) const;
  // The event's access code, empty when none is required. An event that requires a code
  // while the platform gives an empty one is an error: the room must not open without it.
  Task<std::string> GetPinIfPinLocked(std::string event_id, std::string user_id) const;
  Task<CheckResponse> CheckAccessCode(std::string event_id, std::string user_id,
                                      std::string access_code) const;

  Connection& connection() const { return stubs_.connection(); }

 private:
  Task<proto::EventResponse> FoundEvent(Task<proto::EventResponse> call) const;

  StubPool<proto::ApiClients> stubs_;
  std::string organization_id_;
  std::chrono::milliseconds timeout_;
};

// Builds the client from its connection settings; fails on a bad address or TLS file.
common::Result<std::unique_ptr<APIClient>> NewAPIClient(const ConnectionSettings& settings,
                                                        std::string organization_id,
                                                        std::chrono::milliseconds timeout);

}  // namespace grpcclients
