#include "test/tools/sipprobe/probe_transport.h"

#include "pkg/sipstack/sip/via_branch.h"
#include "pkg/sipstack/sip/header.h"

namespace sipprobe {

namespace sip = sipstack::sip;

common::Result<void> ProbeTransport::Send(sip::MessagePtr message) {
  if (message->IsRequest()) sip::EnsureBranch(*message);
  if (!message->ContentLength()) {
    message->AppendHeader(std::make_shared<sip::ContentLength>(static_cast<std::uint32_t>(message->Body().size())));
  }
  return layer_->Send(message);
}

}  // namespace sipprobe
