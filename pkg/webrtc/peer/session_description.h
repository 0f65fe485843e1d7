#pragma once
// The peer's offer as SDP text, and what it needs of the platform's answer: every media
// section bundled on one transport (one ICE ufrag and password, one fingerprint, rtcp-mux),
// the sections in the order of the offer's transceivers, a data-channel section last.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "pkg/common/error.h"
#include "pkg/webrtc/peer/transport.h"

namespace webrtc::peer {

struct SdpCodec {
  int payload_type;
  std::string encoding_name;  // "PCMU", "OPUS", "VP8"
  int clock_rate;
  int channels = 0;  // 0: not written
  std::string fmtp;  // "packetization-mode=1;profile-level-id=42e01f"
};

struct OfferSection {
  std::string mid;
  std::string kind;       // "audio", "video" or "application"
  std::string direction;  // "sendonly", "recvonly"
  std::vector<SdpCodec> codecs;
  uint32_t ssrc = 0;  // a sending section's
};

// The offer's text: `sections` in order, with `local`'s ICE and DTLS parameters in each, a
// BUNDLE group of all their mids, `cname` on the senders' SSRCs.
std::string WriteOffer(const TransportParameters& local, const std::vector<OfferSection>& sections,
                       const std::string& cname, uint64_t session_id);

struct AnswerSection {
  std::string mid;
  std::string kind;
  bool rejected = false;                        // port 0
  std::map<int, std::string> encoding_names;    // payload type -> upper-case encoding name
  std::vector<int> payload_types;               // in the answer's order
  std::vector<uint32_t> ssrcs;                  // the far end's a=ssrc
  std::string direction;
  int sctp_port = 0;
};

struct Answer {
  TransportParameters transport;  // of the first bundled section (or the session's)
  std::vector<AnswerSection> sections;
};

// The answer's text read: "the answer is not a session description" when it has no section.
common::Result<Answer> ReadAnswer(const std::string& sdp);

}  // namespace webrtc::peer
