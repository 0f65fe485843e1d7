/*
 * Completes outgoing messages in place before handing them to the transport layer, on both the
 * plain and the kept send path.
 */
#include "test/tools/sipprobe/probe_transport.h"

#include "pkg/sipstack/sip/via_branch.h"
#include "pkg/sipstack/sip/header.h"

namespace sipprobe {

namespace sip = sipstack::sip;

void ProbeTransport::Prepare(sip::Message& message) {
  if (message.IsRequest()) sip::EnsureBranch(message);
  // A length already set is left alone; an empty body gets 0.
  if (!message.ContentLength()) {
    message.AppendHeader(std::make_shared<sip::ContentLength>(static_cast<std::uint32_t>(message.Body().size())));
  }
}

common::Result<void> ProbeTransport::Send(sip::MessagePtr message) {
  Prepare(*message);
  return layer_->Send(message);
}

common::Result<sip::SentMessage> ProbeTransport::SendKept(sip::MessagePtr message) {
  Prepare(*message);
  return layer_->SendKept(message);
}

}  // namespace sipprobe
