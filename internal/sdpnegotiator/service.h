#pragma once
// The one implementation of SDPNegotiator, with the steps of its two operations open to the
// tests.

#include <optional>
#include <utility>
#include <vector>

#include "internal/sdpnegotiator/negotiator.h"
#include "pkg/sipstack/sip/header.h"

namespace sdpnegotiator {

// The bandwidth rule: the first list's first entry, lowered to the second's and then to the
// first further entry, in the first one's unit ("AS" kbit/s, "TIAS" bit/s); AS 384 when
// nobody says anything.
std::vector<flatsdp::Bandwidth> negotiateBandwidth(const std::vector<flatsdp::Bandwidth>& first,
                                                   const std::vector<flatsdp::Bandwidth>& second,
                                                   const std::vector<flatsdp::Bandwidth>& further);

// Continues the o= session of `previous` (an SDP of ours earlier in the dialog) in `next`:
// same session id, version one higher only when the description changed.
void KeepDialogOrigin(const flatsdp::Session& previous, flatsdp::Session& next);

// Where a request really came from: the Via hop's received and rport, as the transport stamps
// them (RFC 3261 section 18.2.1, RFC 3581), over its sent-by, which the sender writes.
sipstack::sip::ViaHop RealSource(const sipstack::sip::ViaHop& hop);

// The source named by the SIP station's "X-Kamu-External-Route" header, or 0.0.0.0:5060/TCP.
sipstack::sip::ViaHop getViaOverProxy(const sipstack::sip::Request& request);

class Service final : public SDPNegotiator {
 public:
  Service(database::DBService& db, logger::Logger log, Options options);

  common::Result<Detection> DetectTrunkAndCallProfile(const sipstack::sip::Request& request, bool proxy_mode) override;
  NegotiatingResult NegotiateSDP(const flatsdp::Session& remote, const flatsdp::Session& local) override;

 private:
  common::Result<MediaNegotiatingResult> negotiateMedia(const flatsdp::Session& remote,
                                                        const std::vector<flatsdp::Media>& local,
                                                        const std::vector<flatsdp::Bandwidth>& s);
  std::optional<std::pair<flatsdp::Media, medianegotiator::Media>> negotiateFormatsForMedia(
      flatsdp::Media w, const flatsdp::Media& m, const std::vector<flatsdp::Bandwidth>& s);
  std::optional<medianegotiator::Bfcp> negotiateApplication(flatsdp::Media& w, const flatsdp::Media& m);

  database::DBService& db_;
  logger::Logger log_;
  std::string station_ip_;
  Clock now_;
};

}  // namespace sdpnegotiator
