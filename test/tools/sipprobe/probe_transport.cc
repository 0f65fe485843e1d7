#include "test/tools/sipprobe/probe_transport.h"

#include "pkg/sipstack/sip/core.h"
#include "pkg/sipstack/sip/header.h"

namespace sipprobe {

namespace sip = sipstack::sip;

common::Result<void> ProbeTransport::Send(sip::MessagePtr message) {
  if (message->IsRequest()) {
    if (auto hop = message->ViaHop()) {
      if (!hop->params) hop->params.emplace();
      // A branch already there is the client transaction's key: never changed.
      if (!hop->params->Has("branch")) hop->params->Add("branch", sip::GenerateBranch());
    } else {
      sip::ViaHop fresh;
      fresh.params.emplace();
      fresh.params->Add("branch", sip::GenerateBranch());
      message->PrependHeaderAfter(std::make_shared<sip::ViaHeader>(std::vector<sip::ViaHop>{fresh}), "Route");
    }
  }
  if (!message->ContentLength()) {
    message->AppendHeader(std::make_shared<sip::ContentLength>(static_cast<std::uint32_t>(message->Body().size())));
  }
  return layer_->Send(message);
}

}  // namespace sipprobe
