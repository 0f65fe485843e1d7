#pragma once
// A SIP response. Its transport is the stored one, else the top Via's, else UDP; its source
// is only what was stored; its destination is stored, else the top Via's host and port with
// "received" and "rport" applied (RFC 3261 18.2.2).

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pkg/sipstack/log/fields.h"
#include "pkg/sipstack/sip/message.h"
#include "pkg/sipstack/util/block_cache.h"

namespace sipstack::sip {

using StatusCode = std::uint16_t;

class Response : public Message {
 public:
  // Use NewResponse, which takes its arguments by value and moves them here.
  Response(sip::MessageID&& id, std::string&& sip_version, sip::StatusCode status, std::string&& reason,
           std::string&& body, HeaderList&& headers, const log::Fields& fields);
  // A received response, which the parser makes through MakeReceivedResponse.
  Response(ReceivedLines& lines, std::string_view sip_version, sip::StatusCode status, std::string_view reason);

  sip::StatusCode StatusCode() const;
  void SetStatusCode(sip::StatusCode status);
  std::string Reason() const;
  void SetReason(std::string reason);
  // Responses received before this one on the same client request (attached by the user agent).
  std::vector<ResponsePtr> Previous() const;
  void SetPrevious(std::vector<ResponsePtr> previous);

  // By the CSeq method, exactly.
  bool IsAck() const override;
  bool IsCancel() const override;
  bool IsProvisional() const;   // < 200
  bool IsSuccess() const;       // 2xx
  bool IsRedirection() const;   // 3xx
  bool IsClientError() const;   // 4xx
  bool IsServerError() const;   // 5xx
  bool IsGlobalError() const;   // >= 600

  std::string Transport() const override;
  std::string Source() const override;
  std::string Destination() const override;
  // "SIP/2.0 200 OK".
  void AppendStartLine(std::string& out) const override;
  log::Fields Fields() const override;
  std::string Short() const override;

  ResponsePtr Clone() const;
  MessagePtr CloneMessage() const override { return Clone(); }

 private:
  sip::StatusCode status_;            // under mu_
  std::string reason_;                // under mu_
  std::vector<ResponsePtr> previous_;  // under mu_
};

// As MakeRequest, for responses.
template <class... Args>
ResponsePtr MakeResponse(Args&&... args) {
  return std::allocate_shared<Response>(util::BlockCache<Response>(), std::forward<Args>(args)...);
}
template <class... Args>
ResponsePtr MakeReceivedResponse(Args&&... args) {
  return std::allocate_shared<Received<Response>>(util::BlockCache<Received<Response>>(),
                                                  std::forward<Args>(args)...);
}

// As NewRequest, with "response_id" in the log fields.
ResponsePtr NewResponse(sip::MessageID id, std::string sip_version, sip::StatusCode status, std::string reason,
                        std::string body, HeaderList headers, const log::Fields& fields);

}  // namespace sipstack::sip
