#include "pkg/sipstack/transaction/key.h"

#include <charconv>
#include <string>

#include <fmt/format.h>

#include "pkg/sipstack/sip/core.h"
#include "pkg/sipstack/sip/header.h"
#include "pkg/sipstack/sip/parser/header_parser.h"

namespace sipstack::transaction {
namespace {

constexpr std::string_view kSep = "__";

std::string_view MethodPart(std::string_view method) {
  if (method == "ACK" || method == "CANCEL") return "INVITE";
  return method;
}

// branch__sent-by host__port__METHOD, in one string reserved once.
TransactionKey Rfc3261ServerKey(std::string_view branch, std::string_view host, sip::Port port,
                                std::string_view method) {
  char digits[8];
  const auto end = std::to_chars(digits, digits + sizeof digits, port).ptr;
  TransactionKey key;
  key.reserve(branch.size() + 3 * kSep.size() + host.size() + static_cast<std::size_t>(end - digits) + method.size());
  key.append(branch).append(kSep).append(host).append(kSep).append(digits, end).append(kSep).append(method);
  return key;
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
  auto key = MakeClientTxKey(Branch(*hop), cseq->method_name);
  if (!key) {
    return common::Fail(fmt::format("'branch' not found or empty in 'Via' header of message '{}'", message.Short()));
  }
  return key;
}

common::Result<TransactionKey> MakeClientTxKey(std::string_view branch, std::string_view cseq_method) {
  if (!IsRfc3261Branch(branch)) return common::Fail("no RFC 3261 branch");
  const std::string_view method = MethodPart(cseq_method);
  TransactionKey key;
  key.reserve(branch.size() + kSep.size() + method.size());
  key.append(branch).append(kSep).append(method);
  return key;
}

namespace {

// The RFC 3261 key off the text of a top Via that still waits as received, in its common
// shape, and the match keys: the same text as from the headers, none of them decoded. Empty
// when the message is not such a one.
TransactionKey WaitingServerTxKey(const sip::Message& message) {
  const auto via = message.FirstWaitingValue("via");
  sip::parser::PlainSentBy sent_by;
  if (!via || !sip::parser::ReadPlainSentBy(*via, sent_by)) return {};
  const sip::MatchKeys keys = message.ReadMatchKeys();
  if (!keys.cseq || !IsRfc3261Branch(keys.via_branch)) return {};
  const sip::Port port = sent_by.port ? *sent_by.port : sip::DefaultPort(sent_by.transport);
  return Rfc3261ServerKey(keys.via_branch, sent_by.host, port, MethodPart(keys.cseq_method));
}

}  // namespace

common::Result<TransactionKey> MakeServerTxKey(const sip::Message& message) {
  if (TransactionKey key = WaitingServerTxKey(message); !key.empty()) return key;
  auto hop = message.ViaHop();
  if (!hop) return NoVia(message);
  auto cseq = message.CSeq();
  if (!cseq) return NoCSeq(message);
  std::string_view method = MethodPart(cseq->method_name);
  if (const std::string branch = Branch(*hop); IsRfc3261Branch(branch)) {
    return Rfc3261ServerKey(branch, hop->host, hop->port ? *hop->port : sip::DefaultPort(hop->transport), method);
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
