/*
 * Looks the dialled number up through the client API and turns the reply into yes, no or an error,
 * rejecting an unusable event before its parameters are read.
 */
#include "internal/usecase/sip_call_usecase.h"

#include <algorithm>

#include "pkg/grpcclients/api_client.h"

namespace usecase {

boost::asio::awaitable<common::Result<bool>> SIPCallUseCase::CheckRoom(std::string sip_number) const {
  if (apiClient_ == nullptr) co_return common::Fail("no client API");
  auto answer = co_await apiClient_->GetEventBySIPNumber(std::move(sip_number));
  if (!answer) co_return std::unexpected(answer.error());
  if (!answer->has_event() || answer->event().id().empty() || answer->event().slug().empty()) {
    co_return common::Fail(std::string(kErrNoDTMF));
  }
  // A room without the parameter is a plain false, not an error.
  co_return std::ranges::find(answer->params(), kGuestAccess) != answer->params().end();
}

}  // namespace usecase
