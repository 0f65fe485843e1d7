#pragma once
// The error of a request that failed with a SIP status, with copies of the request and of its
// last response (later changes to the caller's messages do not reach it).

#include <string>

#include "pkg/sipstack/sip/request.h"
#include "pkg/sipstack/sip/response.h"

namespace sipstack::sip {

struct RequestError {
  RequestPtr request;    // a copy; nullptr when made without one
  ResponsePtr response;  // a copy; nullptr when made without one
  unsigned code = 0;
  std::string reason;

  // "sip.RequestError: request failed with reason 'Request Timeout (PayloadCode 408)'"; without
  // a code the reason stands alone.
  std::string Error() const;
};

RequestError NewRequestError(unsigned code, std::string reason, const RequestPtr& request,
                             const ResponsePtr& response);

}  // namespace sipstack::sip
