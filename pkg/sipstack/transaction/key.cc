#include "pkg/sipstack/transaction/key.h"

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
std::string Branch(const sip::ViaHop& hop) {
  if (!hop.params) return "";
  auto branch = hop.params->Get("branch");
  if (!branch || !*branch) return "";
  return **branch;
}

std::unexpected<common::Error> NoCSeq(const sip::Message& m) {
  return common::Fail(fmt::format("'CSeq' header not found in message '{}'", m.Short()));
}
std::unexpected<common::Error> NoVia(const sip::Message& m) {
  return common::Fail(fmt::format("'Via' header not found or empty in message '{}'", m.Short()));
}

}  // namespace

bool HasRfc3261Branch(const sip::ViaHop& hop) {
  std::string branch = Branch(hop);
  return branch.size() > sip::kBranchCookie.size() && branch.starts_with(sip::kBranchCookie);
}

common::Result<TransactionKey> MakeClientTxKey(const sip::Message& message) {
  auto cseq = message.CSeq();
  if (!cseq) return NoCSeq(message);
  auto hop = message.ViaHop();
  if (!hop) return NoVia(message);
  if (!HasRfc3261Branch(*hop)) {
    return common::Fail(fmt::format("'branch' not found or empty in 'Via' header of message '{}'", message.Short()));
  }
  std::string key = Branch(*hop);
  key.append(kSep).append(MethodPart(*cseq));
  return key;
}

common::Result<TransactionKey> MakeServerTxKey(const sip::Message& message) {
  auto hop = message.ViaHop();
  if (!hop) return NoVia(message);
  auto cseq = message.CSeq();
  if (!cseq) return NoCSeq(message);
  std::string_view method = MethodPart(*cseq);
  if (HasRfc3261Branch(*hop)) {
    sip::Port port = hop->port ? *hop->port : sip::DefaultPort(hop->transport);
    return fmt::format("{}{}{}{}{}{}{}", Branch(*hop), kSep, hop->host, kSep, port, kSep, method);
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
