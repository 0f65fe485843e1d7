#pragma once
// The branch every request carries on its top Via hop when it is sent.

#include "pkg/sipstack/sip/message.h"

namespace sipstack::sip {

// Gives a request about to be sent a branch on its top Via hop, or, without a Via, a new top
// hop (no transport, host or port: the transport layer fills them) with a fresh branch, placed
// after the Route headers. A branch already there is never changed: it is the key of the
// request's client transaction.
void EnsureBranch(Message& request);

}  // namespace sipstack::sip
