#include "internal/sipcall/admission.h"

#include <string>

#include "internal/metrics/metrics.h"

namespace sipcall {

namespace {

// The reason a call refused for the bound on calls in set-up is counted under.
constexpr std::string_view kCallsInSetup = "calls in set-up";

}  // namespace

Admission::Admission(const config::SipLimits& limits)
    : max_setup_(static_cast<std::size_t>(limits.MaxCallsInSetup)),
      max_server_(static_cast<std::size_t>(limits.TransactionMemoryMB) * 1024 * 1024 / kBytesPerServerTransaction),
      max_invite_(static_cast<std::size_t>(limits.MaxInviteTransactions)),
      retry_after_(limits.RetryAfterSec) {}

std::optional<Admission::Place> Admission::AdmitCall() {
  // Taken first and given back when past the bound, so that two INVITEs at once never both
  // take the last place.
  if (in_setup_.fetch_add(1, std::memory_order_relaxed) >= max_setup_) {
    in_setup_.fetch_sub(1, std::memory_order_relaxed);
    metrics::IncRefusedRequest(kCallsInSetup);
    return std::nullopt;
  }
  return Place(&in_setup_);
}

sipstack::transaction::TxLimits Admission::TransactionLimits() const {
  return {.max_server = max_server_,
          .max_invite = max_invite_,
          .retry_after = retry_after_,
          .on_refused = [](std::string_view reason) { metrics::IncRefusedRequest(reason); }};
}

sipstack::transport::DatagramLimits Admission::DatagramLimits() const {
  return {.retry_after = retry_after_,
          .on_shed = [](std::string_view reason) { metrics::IncRefusedRequest(reason); },
          .refuse_call = [this](const sipstack::sip::Message&) {
            return CallsInSetup() >= max_setup_ ? kCallsInSetup : std::string_view();
          }};
}

sipstack::sip::HeaderList Admission::RefusalHeaders() const {
  return {std::make_shared<sipstack::sip::GenericHeader>("Retry-After", std::to_string(retry_after_.count()))};
}

}  // namespace sipcall
