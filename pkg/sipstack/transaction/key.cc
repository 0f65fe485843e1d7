#include "pkg/sipstack/transaction/key.h"

#include <charconv>
#include <string>

#include <fmt/format.h>

#include "pkg/sipstack/sip/core.h"
#include "pkg/sipstack/sip/header.h"

namespace sipstack::transaction {
namespace {

constexpr std::string_view kSep = "__";

std::string_view MethodPart(const sip::CSeq& cseq) {
  if (cseq.method_name == "ACK" || cseq.method_name == "CANCEL") return "INVITE";
  return cseq.method_name;
}

// The branch text; empty without one or when it has no value.
std::string Branch(const sip::ViaHop& hop) { return sip::ParamText(hop.params, "branch"); }

bool IsRfc3261Branch(std::string_view branch) {
  return branch.size() > sip::kBranchCookie.size() && branch.starts_with(sip::kBranchCookie);
}

std::unexpected<common::Error> NoCSeq(const sip::Message& m) {
  return common::Fail(fmt::format("'CSeq' header not found in message '{}'", m.Short()));
}
std::unexpected<common::Error> NoVia(const sip::Message& m) {
  return common::Fail(fmt::format("'Via' header not found or empty in message '{}'", m.Short()));
}

}  // namespace

bool HasRfc3261Branch(const sip::ViaHop& hop) { return IsRfc3261Branch(Branch(hop)); }

common::Result<TransactionKey> MakeClientTxKey(const sip::Message& message) {
  auto cseq = message.CSeq();
  if (!cseq) return NoCSeq(message);
  auto hop = message.ViaHop();
  if (!hop) return NoVia(message);
  std::string key = Branch(*hop);
  if (!IsRfc3261Branch(key)) {
    return common::Fail(fmt::format("'branch' not found or empty in 'Via' header of message '{}'", message.Short()));
  }
  key.append(kSep).append(MethodPart(*cseq));
  return key;
}

common::Result<TransactionKey> MakeServerTxKey(const sip::Message& message) {
  auto hop = message.ViaHop();
  if (!hop) return NoVia(message);
  auto cseq = message.CSeq();
  if (!cseq) return NoCSeq(message);
  std::string_view method = MethodPart(*cseq);
  // The key is the branch, read once, with the rest appended to it.
  if (std::string key = Branch(*hop); IsRfc3261Branch(key)) {
    const sip::Port port = hop->port ? *hop->port : sip::DefaultPort(hop->transport);
    char digits[8];
    const auto end = std::to_chars(digits, digits + sizeof digits, port).ptr;
    key.reserve(key.size() + 3 * kSep.size() + hop->host.size() + static_cast<std::size_t>(end - digits) +
                method.size());
    key.append(kSep).append(hop->host).append(kSep).append(digits, end).append(kSep).append(method);
    return key;
  }
  // RFC 2543 peers: an absent tag parameter and one written without a value both count as
  // the empty tag, so such a request still gets a key of its own instead of being lost.
  auto from = message.From();
  if (!from) return common::Fail(fmt::format("'From' header not found in message '{}'", message.Short()));
  const std::string tag = sip::ParamText(from->params, "tag");
  auto call_id = message.CallID();
  if (!call_id) return common::Fail(fmt::format("'Call-ID' header not found in message '{}'", message.Short()));
  return fmt::format("{}{}{}{}{}{}{}{}{}", tag, kSep, call_id->String(), kSep, method, kSep, cseq->seq_no, kSep,
                     hop->String());
}

}  // namespace sipstack::transaction
