#include "pkg/flatsdp/session.h"

namespace flatsdp {

bool IsDirection(std::string_view name) {
  return name == "sendrecv" || name == "sendonly" || name == "recvonly" || name == "inactive";
}

// "RTP/AVP", "RTP/SAVPF", "UDP/TLS/RTP/SAVPF", "TCP/RTP/AVP": RTP is one of the
// slash-separated parts. "UDP/BFCP", "udptl" and "UDP/DTLS/SCTP" are not RTP.
bool IsRtpProto(std::string_view proto) {
  size_t start = 0;
  while (start <= proto.size()) {
    size_t end = proto.find('/', start);
    if (end == std::string_view::npos) end = proto.size();
    if (proto.substr(start, end - start) == "RTP") return true;
    start = end + 1;
  }
  return false;
}

}  // namespace flatsdp
