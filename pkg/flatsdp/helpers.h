#pragma once
// Operations on sessions that negotiation and call control share: the roles of m-lines and
// their pairing test, the comparison that tells a re-INVITE that changes nothing, completing
// a local SDP from the template, filling in the call's address and ports, and reading where
// the remote terminal receives media.

#include <memory>
#include <string>
#include <vector>

#include "pkg/flatsdp/session.h"

namespace flatsdp {

// The ports of one call, 0 when not allocated. Only AudioSIPIncomePort, VideoSIPIncomePort,
// ContentSIPIncomePort and BfcpIncomePort appear in SDP.
struct LocalPorts {
  int AudioSIPIncomePort = 0;
  int AudioSIPRTCPIncomePort = 0;
  int VideoSIPIncomePort = 0;
  int VideoSIPRTCPIncomePort = 0;
  int VideoSIPTranslatorPort = 0;
  int VideoTranscoderPort = 0;
  int VideoLocalPort = 0;
  int ContentSIPIncomePort = 0;
  int ContentSIPRTCPTraffic = 0;
  int ContentTranscoderFromKAMUPort = 0;
  int ContentTranscoderFromSIPPort = 0;
  int BfcpIncomePort = 0;
};

// Where the remote terminal receives media; empty and 0 for a role the SDP lacks or holds.
struct SIPTerminalCredentials {
  std::string AudioSIPIP;
  int AudioSIPPort = 0;
  std::string AudioRTCPIP;
  int AudioRTCPPort = 0;
  std::string VideoSIPIP;
  int VideoSIPPort = 0;
  std::string VideoRTCPIP;
  int VideoRTCPPort = 0;
  std::string ContentSIPIP;
  int ContentSIPPort = 0;
  std::string ContentRTCPIP;
  int ContentRTCPPort = 0;
  // The endpoint takes no audio from us: its audio line is sendonly or inactive, or names
  // no address (0.0.0.0) or port 0.
  bool AudioHeld = false;
  bool operator==(const SIPTerminalCredentials&) const = default;
};

// Roles: main video has a first "content" of "main", empty or none; content video "slides";
// BFCP is an application line whose protocol names BFCP.
bool IsAudioMedia(const Media& media);
bool IsMainVideo(const Media& media);
bool IsContentVideo(const Media& media);
bool IsBfcpMedia(const Media& media);

// The value of the first attribute of that name, or empty.
std::string FirstAttrValue(const Media& media, std::string_view name);

// The address the media is sent to: its first c= line, else the session's. An unspecified
// address (0.0.0.0, ::) is the old way of putting a call on hold and gives the empty text.
std::string MediaAddress(const Session& session, const Media& media);

template <class T>
std::vector<std::shared_ptr<T>> CopySliceOfPointers(const std::vector<std::shared_ptr<T>>& list) {
  std::vector<std::shared_ptr<T>> copy;
  copy.reserve(list.size());
  for (const auto& entry : list) copy.push_back(entry ? std::make_shared<T>(*entry) : nullptr);
  return copy;
}

// Whether two m-lines fill the same role ("RTP/AVP" and "RTP/AVPF" count as one protocol).
bool IsMediaEqual(const Media& a, const Media& b);
// Whether two sessions would be negotiated alike: connection, first session bandwidth, and
// per m-line the role, port, first connection, formats and direction.
bool IsSdpEqual(const Session& a, const Session& b);

void AddMissingMedia(Session& session, const std::vector<Media>& template_media);
// Sets the local address and the call's ports. The audio line is the first one waiting for
// its port (-1), else the first audio line; other roles are filled only where the port is -1.
void EnrichSdpWithNetworkParams(const LocalPorts& ports, const std::string& ip, Session& session);

SIPTerminalCredentials NewSIPTerminalCredentials(const Session& session);

std::string GetVideoMainLabel(const Session& session);
std::string GetVideoContentLabel(const Session& session);
bool IsAudioOnlyCall(const Session& session);

}  // namespace flatsdp
