#pragma once
// The interfaces through which transactions reach the network and the user agent sees its
// transactions. Built on pkg/common/async: a target that includes this file links
// pkg_sipstack_sip_transaction (the message model and the parser, which are built free of
// Asio, cannot include it).

#include <string>

#include "pkg/common/async/chan.h"
#include "pkg/common/async/signal.h"
#include "pkg/common/error.h"
#include "pkg/sipstack/sip/request.h"
#include "pkg/sipstack/sip/response.h"

namespace sipstack::sip {

// The text that names a transaction; ACK and CANCEL take the key of their INVITE.
using TransactionKey = std::string;

// What the transaction layer sends through and receives from; the user agent's stack
// implements it.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual bool IsReliable(std::string_view network) const = 0;
  virtual bool IsStreamed(std::string_view network) const = 0;
  virtual common::async::Chan<MessagePtr> Messages() = 0;
  virtual common::Result<void> Send(MessagePtr message) = 0;
  // Sends again, unchanged, the bytes of a message that Send sent (a final response that a
  // completed transaction repeats over an unreliable network). This default parses them back
  // and hands the message to Send; a transport that sends bytes as they are overrides it.
  virtual common::Result<void> Resend(const SentMessage& sent);
  // As Send, and gives back what went out (the bytes with every header the sender added, and
  // both ends), for Resend. This default prints the message again after Send; a transport
  // that prints a message to send it overrides it to hand back those bytes.
  virtual common::Result<SentMessage> SendKept(MessagePtr message);
};

class Transaction {
 public:
  virtual ~Transaction() = default;
  virtual common::async::Signal Done() const = 0;
  virtual common::async::Chan<common::Error> Errors() const = 0;
  virtual TransactionKey Key() const = 0;
  virtual RequestPtr Origin() const = 0;
  virtual std::string String() const = 0;
};

// Virtual bases: a transaction's implementation shares one Transaction part between this view
// and the transaction layer's own interface.
class ClientTransaction : public virtual Transaction {
 public:
  virtual common::async::Chan<ResponsePtr> Responses() const = 0;
  virtual common::Result<void> Cancel() = 0;
};

class ServerTransaction : public virtual Transaction {
 public:
  virtual common::async::Chan<RequestPtr> Acks() const = 0;
  virtual common::async::Chan<RequestPtr> Cancels() const = 0;
  virtual common::Result<void> Respond(ResponsePtr response) = 0;
};

// Adds credentials to a request that `challenge` asked for; the user agent implements it.
class Authorizer {
 public:
  virtual ~Authorizer() = default;
  virtual common::Result<void> AuthorizeRequest(Request& request, const Response& challenge) = 0;
};

}  // namespace sipstack::sip
