/*
 * Gives transports a default way to keep a sent message and repeat it later, using only their own
 * Send.
 */
#include "pkg/sipstack/sip/transaction.h"

#include "pkg/sipstack/sip/parser/message_parser.h"

namespace sipstack::sip {

common::Result<void> Transport::Resend(const SentMessage& sent) {
  parser::PacketParser parser;
  auto message = parser.ParseMessage(sent.bytes);
  if (!message) return std::unexpected(message.error());
  (*message)->SetTransport(sent.transport);
  (*message)->SetSource(sent.source);
  (*message)->SetDestination(sent.destination);
  return Send(std::move(*message));
}

common::Result<SentMessage> Transport::SendKept(MessagePtr message) {
  // Passing the pointer by copy keeps `message` usable below, where it is recorded only after Send
  // succeeded.
  if (auto sent = Send(message); !sent) return std::unexpected(sent.error());
  return SentMessage::Of(*message);
}

}  // namespace sipstack::sip
