/*
 * Keeps a SIP registration going: it sends REGISTER through the user agent, reports the outcome to
 * a handler and sends again before the granted time runs out. The static SendRegister creates the
 * object and makes the first attempt; after a grant the member of the same name arms a timer,
 * whose callback spawns that member again. A grant of 0 ends the cycle, and a failed attempt arms
 * nothing. mu_ guards the kept request and the CSeq counter and is not held while an answer is
 * awaited.
 */
#include "pkg/sipua/ua/register.h"

#include <algorithm>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "pkg/common/async/spawn.h"
#include "pkg/common/text/text.h"
#include "pkg/sipstack/sip/factories.h"
#include "pkg/sipstack/util/rand.h"
#include "pkg/sipua/auth/client_authorizer.h"

namespace sipua::ua {

namespace {

// The expiration an answer grants: its Expires header, else the "expires" parameter of its
// first Contact (0 when that is not a number), else 0.
std::uint32_t ExpirationOf(const sip::Response& response) {
  for (const auto& header : response.GetHeaders("Expires")) {
    if (auto expires = sip::HeaderAs<sip::Expires>(header)) return expires->Number();
  }
  if (auto contact = response.Contact(); contact && contact->params) {
    // The parameter may be present without a value, so both levels are checked. ParseInt is
    // bounded to the 32-bit range, so the cast loses nothing.
    if (auto value = contact->params->Get("expires"); value && *value) {
      return static_cast<std::uint32_t>(common::text::ParseInt(**value, 0, UINT32_MAX).value_or(0));
    }
  }
  return 0;
}

}  // namespace

// Picks the longest of ten seconds early, half the time, and one second. 3600 gives 3590; 16 gives
// 8, since 6 would be shorter; 1 gives 1, as the first term is negative. The length of a second is
// a parameter, so the whole scale can be shortened.
common::async::Duration Register::RefreshDelay(std::uint32_t expiration, common::async::Duration second) {
  const auto whole = second * static_cast<std::int64_t>(expiration);
  return std::max({whole - 10 * second, whole / 2, second});
}

// An empty transport means UDP. The authorizer is made from profile_, not from the parameter,
// which has been moved from by then, so profile_ must be initialised first. Without AuthInfo it
// stays null.
Register::Register(std::shared_ptr<UserAgent> ua, account::Profile profile, sip::Uri recipient, std::any user_data,
                   std::string transport, RegisterHandler handler, RegisterOptions options,
                   const asio::any_io_executor& executor)
    : ua_(std::move(ua)),
      profile_(std::move(profile)),
      recipient_(std::move(recipient)),
      data_(std::move(user_data)),
      network_protocol_(transport.empty() ? "UDP" : std::move(transport)),
      handler_(std::move(handler)),
      options_(options),
      executor_(executor),
      authorizer_(profile_.AuthInfo ? auth::NewClientAuthorizer(*profile_.AuthInfo) : nullptr),
      timer_(executor) {}

// Returns an error only when the request could not be built. A REGISTER that was refused or got no
// answer still yields the object, and the handler learns of the failure.
asio::awaitable<common::Result<std::shared_ptr<Register>>> Register::SendRegister(
    std::shared_ptr<UserAgent> ua, account::Profile profile, sip::Uri recipient, std::uint32_t expiry,
    std::any user_data, std::string transport, RegisterHandler handler, RegisterOptions options) {
  auto executor = co_await asio::this_coro::executor;
  auto reg = std::make_shared<Register>(ua, std::move(profile), std::move(recipient), std::move(user_data),
                                        std::move(transport), std::move(handler), options, executor);
  auto sent = co_await reg->SendRegister(expiry);
  if (!sent) {
    ua->Log().Errorf("SendRegister failed, err => {}", sent.error().Text());
    co_return std::unexpected(sent.error());
  }
  co_return reg;
}

common::Result<sip::RequestPtr> Register::NextRequest(std::uint32_t expiry) {
  std::lock_guard lock(mu_);
  // Built anew on the first call, after a grant of 0, and for each removal (expiry 0). A new build
  // takes a fresh From tag and restarts CSeq at 1.
  if (!request_ || expiry == 0) {
    sip::Address from{std::nullopt, profile_.URI.Clone(), sip::Params()};
    from.params->Add("tag", sipstack::util::RandString(8));
    sip::Uri to_uri = profile_.URI.Clone();
    to_uri.SetUriParams(std::nullopt);
    auto built = sip::RequestBuilder()
                     .SetMethod("REGISTER")
                     .SetRecipient(recipient_)
                     .SetTransport(network_protocol_)
                     .SetFrom(from)
                     .SetTo(sip::Address{std::nullopt, std::move(to_uri), std::nullopt})
                     .SetContact(profile_.Contact())
                     .SetRoutes(profile_.Routes)
                     .Build();
    if (!built) {
      ua_->Log().Errorf("Register: err = {}", built.error().Text());
      return built;
    }
    request_ = *built;
    next_cseq_ = 1;
  }
  // Each REGISTER is a new transaction of the same registration: a copy of the kept request
  // without Via (the stack adds one with a new branch), the next CSeq, the new expiry.
  auto request = request_->Clone();
  request->RemoveHeader("Via");
  // The first request gets 1 and leaves 2 for the next, while the kept request stays unchanged
  // because this is a copy.
  request->ReplaceHeaders("CSeq", {std::make_shared<sip::CSeq>(next_cseq_++, "REGISTER")});
  request->RemoveHeader("Expires");
  request->AppendHeader(std::make_shared<sip::Expires>(expiry));
  return request;
}

asio::awaitable<common::Result<void>> Register::SendRegister(std::uint32_t expiry) {
  auto request = NextRequest(expiry);
  if (!request) co_return std::unexpected(request.error());
  auto outcome = co_await ua_->RequestWithContext(ctx_, *request, authorizer_, true, 1);

  RegisterState state;
  state.Account = profile_;
  state.UserData = data_;
  if (!outcome) {
    ua_->Log().Errorf("Request [{}] failed, err => {}", "REGISTER", outcome.error().error.Text());
    // A SIP status is passed on with its response; an error without one is reported as 500 with
    // the error's text.
    if (outcome.error().status) {
      state.StatusCode = static_cast<sip::StatusCode>(outcome.error().status->code);
      state.Reason = outcome.error().status->reason;
      state.Response = outcome.error().status->response;
    } else {
      state.StatusCode = 500;
      state.Reason = outcome.error().error.Text();
    }
    ua_->Log().Debugf("Request [{}], has error {}, state => {} {}", "REGISTER", outcome.error().error.Text(),
                      state.StatusCode, state.Reason);
    Report(state);
    // Counts as success for the caller, because the handler has already been told of the failure.
    co_return common::Result<void>{};
  }
  const sip::ResponsePtr& response = *outcome;
  ua_->Log().Debugf("{} resp {} => {}", "REGISTER", response->StatusCode(), response->Short());
  state.Response = response;
  state.StatusCode = response->StatusCode();
  state.Reason = response->Reason();
  state.Expiration = ExpirationOf(*response);
  if (auto cseq = response->CSeq()) {
    // The answer may be to a retry with credentials, which took the next number.
    std::lock_guard lock(mu_);
    // If CSeq 1 was sent and the retry used 2, the answer carries 2 and the next request takes 3.
    // The maximum keeps the counter from going back.
    next_cseq_ = std::max(next_cseq_, cseq->seq_no + 1);
  }
  if (state.Expiration != 0) {
    // The granted time sets the delay, but the refresh asks for the originally requested time
    // again.
    ScheduleRefresh(state.Expiration, expiry);
  } else {
    timer_.Cancel();
    std::lock_guard lock(mu_);
    // Without a kept request, the next REGISTER starts afresh.
    request_ = nullptr;
  }
  ua_->Log().Debugf("Request [{}], response: state => {} {} expires {}", "REGISTER", state.StatusCode, state.Reason,
                    state.Expiration);
  // Called with mu_ released, so a handler that starts another REGISTER does not deadlock.
  Report(state);
  co_return common::Result<void>{};
}

void Register::ScheduleRefresh(std::uint32_t expiration, std::uint32_t expiry) {
  if (ctx_.IsClosed()) return;
  // The timer holds only a weak pointer, so a pending refresh does not keep a dropped registration
  // alive.
  std::weak_ptr<Register> weak = weak_from_this();
  auto executor = executor_;
  timer_.Arm(RefreshDelay(expiration, options_.second), [weak, executor, expiry] {
    auto self = weak.lock();
    if (!self || self->ctx_.IsClosed()) return;
    // The coroutine holds a strong pointer, which keeps the object alive until the answer has been
    // handled.
    common::async::Spawn(executor, [self, expiry]() -> asio::awaitable<void> { (void)co_await self->SendRegister(expiry); },
                         {.name = "register refresh"});
  });
}

// Closing the context also covers a timer callback that is already under way: it sees the closed
// context and sends nothing, and ScheduleRefresh arms no new timer.
void Register::Stop() {
  timer_.Cancel();
  ctx_.Close();
}

void Register::Report(const RegisterState& state) const {
  if (handler_) handler_(state);
}

}  // namespace sipua::ua
