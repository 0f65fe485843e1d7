/*
 * Holds the work the relay's legs share: starting tasks on the leg's strand, telling the
 * endpoint's datagrams from foreign ones, opening a transcoder output and passing transcoded video
 * to the WebRTC peer. Packet failures end in a drop counter and a packet log line, and the stream
 * goes on; a refused output is logged and counted here, then returned to the caller to act on.
 */
#include "internal/services/retranslator/leg.h"

#include "internal/metrics/metrics.h"
#include "pkg/common/async/spawn.h"
#include "pkg/sipua/media/rtp/packet.h"

namespace retranslator {

namespace rtp = sipua::media::rtp;

// The executor is copied, not moved, because the strand is built from it too. A null event ID is
// replaced by a fresh one, so the member is never null. The packet log is built from the logger
// and clocks members, so these must stay declared before it.
LegBase::LegBase(LegParams params, std::string_view name)
    : executor_(params.executor),
      strand_(boost::asio::make_strand(params.executor)),
      cfg_(std::move(params.cfg)),
      callID_(std::move(params.callID)),
      eventID_(params.eventID ? std::move(params.eventID) : std::make_shared<AtomicText>()),
      ports_(params.ports),
      rtcpController_(std::move(params.rtcp)),
      webRtc_(std::move(params.webRtc)),
      mediaController_(std::move(params.mediaController)),
      closed_(std::move(params.closed)),
      clocks_(std::move(params.clocks)),
      timings_(params.timings),
      logger_(params.logger.Named(name)),
      packetLog_(logger_, clocks_.steady) {
  sipAddr_->Store(params.sipAddr);
}

void LegBase::spawn(std::shared_ptr<const void> keep, boost::asio::awaitable<void> task, const char* name,
                    std::function<void()> on_exit) {
  // Counted before the task is launched, so that a waiter cannot find the group empty while the
  // task is on its way.
  pending_.Add();
  common::async::Spawn(strand_, std::move(task),
                       {.name = name,
                        .on_exception = [log = logger_](std::string_view what) {
                          log.Errorf("recovered from panic in retranslator: %v", what);
                        },
                        .on_exit = [pending = pending_, on_exit = std::move(on_exit), keep = std::move(keep)] {
                          // The exit step runs before the count drops: whoever waited for the
                          // group finds its effects done.
                          if (on_exit) on_exit();
                          pending.Done();
                        }});
}

bool LegBase::fromEndpoint(const Endpoint& from) {
  if (sipAddr_->Accept(from)) return true;
  drops_.foreignSource.fetch_add(1, std::memory_order_relaxed);
  packetLog_.Warn("foreign source", [&] { return ForeignSourceLine(from); });
  return false;
}

// The target is held by reference and the body runs only once awaited, so the stream must live
// until then; its address is copied before the call suspends.
boost::asio::awaitable<common::Result<grpcclients::TranscoderInput>> LegBase::addTranscoder(
    std::string event, std::string id, const Stream& target, std::int64_t outPayload, int inCodec, int outCodec,
    Quality quality, const char* failText) {
  const Endpoint local = target->LocalAddr();
  transcoder_server::Quality q;
  q.set_width(quality.width);
  q.set_height(quality.height);
  q.set_bitratekbitsec(quality.bitrateKbps);
  q.set_framerate(quality.framerate);
  auto input = co_await mediaController_->AddVideoOutputTransServer(
      event, std::move(id), local.address().to_string(), cfg_->GRPC.Host, local.port(), cfg_->GRPC.Port, outPayload,
      static_cast<transcoder_server::Codecs>(inCodec), static_cast<transcoder_server::Codecs>(outCodec), q);
  // The event was passed on without a move because the metric still needs it here.
  if (!input) {
    logger_.Errorf(failText, input.error());
    metrics::AddTranscodersMKAllocatesErrorsError("unknown", event);
  }
  co_return input;
}

void LegBase::toPlatform(const rtp::ReceivedBatch& batch, rtpnormalizer::RTPNormalizer& normalizer,
                         common::Result<void> (webrtc::connector::IWebRTCConnection::*write)(std::span<const std::uint8_t>)) {
  for (std::size_t i = 0; i < batch.size(); ++i) {
    auto datagram = batch[i];
    auto packet = rtp::Parse(datagram);
    if (!packet) {
      drops_.undecodable.fetch_add(1, std::memory_order_relaxed);
      packetLog_.Error("transcoder unmarshal", logger::Sprintf("failed to unmarshal transcoder message: %v", packet.error()));
      // Skipped before the normalizer sees it: with the second of three datagrams undecodable,
      // only the first and third are renumbered and written.
      continue;
    }
    const auto [seq, ts] = normalizer.Normalize(packet->SequenceNumber, packet->Timestamp);
    rtp::WriteSequenceNumber(datagram, seq);
    rtp::WriteTimestamp(datagram, ts);
    // By now the datagram has its new number, so a failed write is not retried and the loop moves
    // on to the next.
    if (auto written = ((*webRtc_).*write)(datagram); !written) {
      drops_.sendFailed.fetch_add(1, std::memory_order_relaxed);
      packetLog_.Error("webrtc write", logger::Sprintf("failed to send packet to webrtc: %v", written.error()));
    }
  }
}

}  // namespace retranslator
