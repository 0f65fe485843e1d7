#pragma once
// A test-only sip::Transport over the transport layer, doing what the user agent's stack does
// before a message goes down: a request gets a branch on its top Via (a new Via hop after the
// Route headers when it has none), and a message without Content-Length gets one from its
// body. Everything else is the layer's, unchanged.

#include <memory>

#include "pkg/sipstack/sip/transaction.h"
#include "pkg/sipstack/transport/layer.h"

namespace sipprobe {

class ProbeTransport final : public sipstack::sip::Transport {
 public:
  explicit ProbeTransport(std::shared_ptr<sipstack::transport::Layer> layer) : layer_(std::move(layer)) {}

  bool IsReliable(std::string_view network) const override { return layer_->IsReliable(network); }
  bool IsStreamed(std::string_view network) const override { return layer_->IsStreamed(network); }
  common::async::Chan<sipstack::sip::MessagePtr> Messages() override { return layer_->Messages(); }
  common::Result<void> Send(sipstack::sip::MessagePtr message) override;
  common::Result<sipstack::sip::SentMessage> SendKept(sipstack::sip::MessagePtr message) override;
  common::Result<void> Resend(const sipstack::sip::SentMessage& sent) override { return layer_->Resend(sent); }

  const std::shared_ptr<sipstack::transport::Layer>& Layer() const { return layer_; }

 private:
  static void Prepare(sipstack::sip::Message& message);

  std::shared_ptr<sipstack::transport::Layer> layer_;
};

}  // namespace sipprobe
