#pragma once
// Tests only: the pieces of a SIP endpoint's offer that the call tests put together: the
// session head, PCMU audio with RFC 4733 keys, H.264 main video and BFCP floor control.
//
//   peer.InviteText("c1", "1234567", callctl::kHead + callctl::kAudio + callctl::kVideo);

#include <string>

namespace callctl {

inline const std::string kHead = "v=0\r\no=peer 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n";
inline const std::string kAudio = "m=audio 40000 RTP/AVP 0 101\r\na=rtpmap:0 PCMU/8000\r\n"
                                  "a=rtpmap:101 telephone-event/8000\r\na=fmtp:101 0-15\r\n";
inline const std::string kVideo = "m=video 40002 RTP/AVP 109\r\na=rtpmap:109 H264/90000\r\n"
                                  "a=fmtp:109 profile-level-id=42e01f;packetization-mode=1\r\n";
inline const std::string kBfcp = "m=application 40004 UDP/BFCP *\r\na=floorctrl:s-only\r\na=confid:1\r\na=userid:5\r\n"
                                 "a=floorid:1 mstrm:12\r\n";

}  // namespace callctl
