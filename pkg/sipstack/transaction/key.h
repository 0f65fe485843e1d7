#pragma once
// Transaction keys (RFC 3261 17.1.3 and 17.2.3): the text that ties every message to its
// transaction. Parts are joined by "__"; the CSeq methods ACK and CANCEL (exactly, in upper
// case) count as INVITE, so an INVITE, its ACK of a non-2xx answer and its CANCEL share a key.
//
//   client: branch__METHOD
//   server: branch__sent-by host__port__METHOD            (RFC 3261 branch)
//           from-tag__Call-ID: id__METHOD__cseq__top Via  (RFC 2543 peers)

#include "pkg/common/error.h"
#include "pkg/sipstack/sip/message.h"
#include "pkg/sipstack/sip/transaction.h"

namespace sipstack::transaction {

using sip::TransactionKey;

// For a request we send or a response we receive. Only an RFC 3261 branch names a client
// transaction.
common::Result<TransactionKey> MakeClientTxKey(const sip::Message& message);
// The client key of a request by its top Via branch and CSeq method (what MakeClientTxKey
// reads from the message); a branch that is not RFC 3261's names no client transaction.
common::Result<TransactionKey> MakeClientTxKey(std::string_view branch, std::string_view cseq_method);
// For a request we receive (its ACK and CANCEL included) or a response we send.
common::Result<TransactionKey> MakeServerTxKey(const sip::Message& message);

// The top hop's branch begins with the magic cookie, exactly, and has more after it.
bool HasRfc3261Branch(const sip::ViaHop& hop);

}  // namespace sipstack::transaction
