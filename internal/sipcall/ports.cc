// A call's ports: four public blocks of two (audio, video, content RTP and RTCP; BFCP uses the
// first port of its block) and five local ports, taken in a fixed order and given back once.

#include <fmt/format.h>

#include "internal/metrics/metrics.h"
#include "internal/sipcall/calls_manager.h"

namespace sipcall {

namespace {

struct PortStep {
  bool is_public;
  int flatsdp::LocalPorts::*first;
  int flatsdp::LocalPorts::*second;  // the RTCP port of a public block, or null
  std::string_view failure;          // "{}" takes the allocator's error
};

// Step 1 (audio) comes first; steps 2 to 9 follow it for a call with video.
constexpr PortStep kSteps[] = {
    {true, &flatsdp::LocalPorts::AudioSIPIncomePort, &flatsdp::LocalPorts::AudioSIPRTCPIncomePort,
     "failed to get free port to accept audio to/from sip: {}"},
    {true, &flatsdp::LocalPorts::VideoSIPIncomePort, &flatsdp::LocalPorts::VideoSIPRTCPIncomePort,
     "failed to get free port to accept video to/from sip: {}"},
    {false, &flatsdp::LocalPorts::VideoTranscoderPort, nullptr, "failed to get free port for transcoder main video: {}"},
    {false, &flatsdp::LocalPorts::VideoSIPTranslatorPort, nullptr, "failed to get free port for translator: {}"},
    {false, &flatsdp::LocalPorts::VideoLocalPort, nullptr, "failed to get free port for video ffmpeg watcher"},
    {true, &flatsdp::LocalPorts::ContentSIPIncomePort, &flatsdp::LocalPorts::ContentSIPRTCPTraffic,
     "failed to get free port to accept content to/from sip: {}"},
    {false, &flatsdp::LocalPorts::ContentTranscoderFromKAMUPort, nullptr,
     "failed to get free port for transcoder content video from kamu: {}"},
    {false, &flatsdp::LocalPorts::ContentTranscoderFromSIPPort, nullptr,
     "failed to get free port for transcoder content video from sip: {}"},
    {true, &flatsdp::LocalPorts::BfcpIncomePort, nullptr, "failed to get free port to accept bfcp to/from sip: {}"},
};

// The order in which ports are given back, with the allocator of each (true: public).
constexpr std::pair<int flatsdp::LocalPorts::*, bool> kReleaseOrder[] = {
    {&flatsdp::LocalPorts::AudioSIPIncomePort, true},         {&flatsdp::LocalPorts::AudioSIPRTCPIncomePort, true},
    {&flatsdp::LocalPorts::VideoSIPIncomePort, true},         {&flatsdp::LocalPorts::VideoSIPRTCPIncomePort, true},
    {&flatsdp::LocalPorts::VideoSIPTranslatorPort, false},    {&flatsdp::LocalPorts::VideoTranscoderPort, false},
    {&flatsdp::LocalPorts::VideoLocalPort, false},            {&flatsdp::LocalPorts::ContentSIPIncomePort, true},
    {&flatsdp::LocalPorts::ContentSIPRTCPTraffic, true},      {&flatsdp::LocalPorts::ContentTranscoderFromKAMUPort, false},
    {&flatsdp::LocalPorts::ContentTranscoderFromSIPPort, false}, {&flatsdp::LocalPorts::BfcpIncomePort, true},
};

}  // namespace

common::Result<std::shared_ptr<CallPorts>> CallsManager::preparePorts(bool audio_only) {
  auto holder = std::make_shared<CallPorts>();
  auto& ports = holder->ports;
  for (const auto& step : kSteps) {
    auto& allocator = step.is_public ? PublicPortWatcher : LocalPortWatcher;
    auto port = allocator.GetFreePort();
    if (!port) {
      const bool first = &step == &kSteps[0];
      if (!first) freePorts(*holder);
      return common::Fail(fmt::format(fmt::runtime(step.failure), port.error().Text()));
    }
    ports.*step.first = *port;
    metrics::SipUdpRtpPortsUsed().Inc();
    if (step.second) {
      ports.*step.second = *port + 1;
      metrics::SipUdpRtpPortsUsed().Inc();
    }
    if (audio_only) break;
  }
  return holder;
}

void CallsManager::freePorts(CallPorts& holder) {
  if (holder.released.exchange(true)) return;
  const auto& ports = holder.ports;
  for (const auto& [field, is_public] : kReleaseOrder) {
    // The fields stay as they are (readers may hold the call still): the flag makes the
    // release happen once.
    const int port = ports.*field;
    if (port == 0) continue;
    (is_public ? PublicPortWatcher : LocalPortWatcher).DeletePort(port);
    metrics::SipUdpRtpPortsUsed().Dec();
  }
}

}  // namespace sipcall
