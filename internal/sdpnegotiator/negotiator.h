#pragma once
// The SDP negotiator service of call control: answering a remote SDP against the call's local
// SDP (RFC 3264 offer/answer, codec by codec), and finding an incoming call's trunk, source
// route and call profile. Built once at start and shared by all calls; it keeps no state
// between calls.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/medianegotiator/bfcp.h"
#include "internal/medianegotiator/media.h"
#include "internal/services/database/datatypes/records.h"
#include "internal/services/database/db_service.h"
#include "pkg/common/error.h"
#include "pkg/flatsdp/session.h"
#include "pkg/sipstack/sip/request.h"
#include "tools/pkg/logger/logger.h"

namespace sdpnegotiator {

// Milliseconds since the Unix epoch; tests inject a fixed one.
using Clock = std::function<int64_t()>;
int64_t SystemMillis();

struct MediaNegotiatingResult {
  // The answer lines (what goes on the wire) for the remote audio, main video, content video
  // and BFCP lines.
  std::optional<flatsdp::Media> ExternalAudio;
  std::optional<flatsdp::Media> ExternalVideo;
  std::optional<flatsdp::Media> ExternalContent;
  std::optional<flatsdp::Media> ExternalApplication;
  uint8_t DtmfPayloadType = 0;
  // The negotiated streams for the media relay, the media player and the BFCP manager.
  std::optional<medianegotiator::Media> InternalAudio;
  std::optional<medianegotiator::Media> InternalVideo;
  std::optional<medianegotiator::Media> InternalContent;
  std::optional<medianegotiator::Bfcp> InternalApplication;
  // The position of the remote m-line that each External line answers, -1 when none agreed:
  // every other remote line, a second one of the same role included, is rejected.
  int AudioIndex = -1;
  int VideoIndex = -1;
  int ContentIndex = -1;
  int ApplicationIndex = -1;

  // The answer's m-lines, one per remote m-line in the remote's order. Agreed lines wait for
  // their port (-1); the others are rejected with port 0 (RFC 3264 section 6).
  common::Result<std::vector<flatsdp::Media>> BuildSdpMedia(const std::vector<flatsdp::Media>& remote) const;
};

struct NegotiatingResult : MediaNegotiatingResult {
  std::optional<flatsdp::Session> AnswerSdp;
  std::optional<common::Error> Error;
};

// The source route of a detected call: the address, port and transport it came from.
struct Detection {
  database::datatypes::Trunk Trunk;
  database::datatypes::Route Route;
  database::datatypes::CallProfile CallProfile;
};

class SDPNegotiator {
 public:
  virtual ~SDPNegotiator() = default;
  // `proxy_mode`: the service sits behind a SIP station, which names the real source in the
  // "X-Kamu-External-Route" header.
  virtual common::Result<Detection> DetectTrunkAndCallProfile(const sipstack::sip::Request& request,
                                                              bool proxy_mode) = 0;
  // Neither input is changed. The caller fills in the address and ports of the answer with
  // EnrichSdpWithNetworkParams before sending it.
  virtual NegotiatingResult NegotiateSDP(const flatsdp::Session& remote, const flatsdp::Session& local) = 0;
};

struct Options {
  // The configuration's SipStationAddress: the only source whose route header is believed.
  std::string SipStationAddress;
  Clock Now;  // empty: the system clock
};

// `db` must outlive the negotiator.
std::unique_ptr<SDPNegotiator> NewSDPNegotiator(database::DBService& db, logger::Logger log, Options options = {});

}  // namespace sdpnegotiator
