#pragma once
// The room check: whether a dialled SIP number leads to a platform room that admits guests.
// The caller-ID webhook asks it; it is built once at start and shared by every request.

#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "pkg/common/error.h"

namespace grpcclients {
class APIClient;
}
namespace sipcall {
class CallsManager;
}

namespace usecase {

// The error of a room that the platform names without an identifier or a slug.
inline constexpr std::string_view kErrNoDTMF = "errNoDTMF";
// The room parameter that admits guests.
inline constexpr std::string_view kGuestAccess = "guest_access";

class SIPCallUseCase {
 public:
  // Both may be null (the service without platform clients): every check then fails.
  SIPCallUseCase(std::shared_ptr<sipcall::CallsManager> scm, grpcclients::APIClient* api_client)
      : scm_(std::move(scm)), apiClient_(api_client) {}

  // True when the room of `sip_number` admits guests; the client's error as it came.
  boost::asio::awaitable<common::Result<bool>> CheckRoom(std::string sip_number) const;

 private:
  std::shared_ptr<sipcall::CallsManager> scm_;
  grpcclients::APIClient* apiClient_;
};

}  // namespace usecase
