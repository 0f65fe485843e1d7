/*
 * Makes and prints the error of a failed request, a plain value that holds its own message copies
 * beside code and reason.
 */
#include "pkg/sipstack/sip/request_error.h"

#include <fmt/format.h>

#include "pkg/sipstack/sip/factories.h"

namespace sipstack::sip {

std::string RequestError::Error() const {
  std::string reason_text = reason;
  if (code != 0) reason_text += fmt::format(" (PayloadCode {})", code);
  return fmt::format("sip.RequestError: request failed with reason '{}'", reason_text);
}

RequestError NewRequestError(unsigned code, std::string reason, const RequestPtr& request,
                             const ResponsePtr& response) {
  RequestError err;
  err.code = code;
  err.reason = std::move(reason);
  // Either pointer may be null: the test guards the dereference and leaves the error's field null.
  if (request) err.request = CopyRequest(*request);
  if (response) err.response = CopyResponse(*response);
  return err;
}

}  // namespace sipstack::sip
