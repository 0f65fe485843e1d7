/*
 * Builds complete SIP messages as strings from fixed text, so each call gives the same bytes. Each
 * message function hands its start line and headers to one helper, which appends the length
 * header, the blank line and the body. The INVITE and its 200 OK carry the same generated offer;
 * the OPTIONS has no body.
 */
#pragma once
// The messages that the parser's allocation test and the benchmark both parse: a typical
// INVITE from a desk video system with a 450-byte SDP offer, its 200 OK and a short OPTIONS
// keep-alive. Content-Length is always the body's real size.

#include <string>

namespace sipstack::sip::parser::testdata {

inline std::string Sdp450() {
  std::string sdp =
      "v=0\r\n"
      "o=- 3905362771 3905362771 IN IP4 192.0.2.10\r\n"
      "s=-\r\n"
      "c=IN IP4 192.0.2.10\r\n"
      "b=AS:2048\r\n"
      "t=0 0\r\n"
      "m=audio 49170 RTP/AVP 9 0 8 101\r\n"
      "a=rtpmap:9 G722/8000\r\n"
      "a=rtpmap:0 PCMU/8000\r\n"
      "a=rtpmap:8 PCMA/8000\r\n"
      "a=rtpmap:101 telephone-event/8000\r\n"
      "a=fmtp:101 0-15\r\n"
      "a=sendrecv\r\n"
      "m=video 51372 RTP/AVP 97 96\r\n"
      "b=TIAS:2000000\r\n"
      "a=rtpmap:97 H264/90000\r\n"
      "a=fmtp:97 profile-level-id=42e01f;packetization-mode=1\r\n"
      "a=rtpmap:96 VP8/90000\r\n"
      "a=rtcp-fb:* nack pli\r\n"
      "a=label:";
  // The label pads the offer to exactly 450 bytes.
  const std::string tail = "\r\na=sendrecv\r\n";
  // The fixed text is 435 bytes and the tail 14, so one '1' is added here. The subtraction is
  // unsigned: if the two together outgrow 450, it wraps to a huge count and append throws, so
  // lengthening a line above means shortening another.
  sdp.append(450 - sdp.size() - tail.size(), '1');
  sdp += tail;
  return sdp;
}

// `head` must end with the CR LF of its last header and carry no Content-Length of its own, since
// that header is added right after it.
inline std::string WithBody(std::string head, const std::string& body) {
  head += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  return head + body;
}

inline std::string Invite() {
  return WithBody(
      "INVITE sip:7001234@conf.example.com;transport=udp SIP/2.0\r\n"
      "Via: SIP/2.0/UDP 192.0.2.10:5060;branch=z9hG4bK.a8Yc3kL0pQ2r;rport\r\n"
      "Max-Forwards: 70\r\n"
      "From: \"Room 4.12\" <sip:room412@example.com>;tag=9fxced76sl\r\n"
      "To: <sip:7001234@conf.example.com>\r\n"
      "Call-ID: 3848276298220188511@192.0.2.10\r\n"
      "CSeq: 1 INVITE\r\n"
      "Contact: <sip:room412@192.0.2.10:5060;transport=udp>;+sip.instance=\"<urn:uuid:00000000-0000-1000-8000-0004f2a1b2c3>\"\r\n"
      "Allow: INVITE, ACK, CANCEL, BYE, UPDATE, INFO, OPTIONS, REFER, NOTIFY\r\n"
      "Supported: replaces, timer, 100rel\r\n"
      "User-Agent: DeskVideo/9.15.3\r\n"
      "Session-Expires: 1800\r\n"
      "Content-Type: application/sdp\r\n",
      Sdp450());
}

// Via branch, From tag, Call-ID and CSeq repeat those of Invite, so the two read as one
// transaction; change them together.
inline std::string Ok200() {
  return WithBody(
      "SIP/2.0 200 OK\r\n"
      "Via: SIP/2.0/UDP 192.0.2.10:5060;branch=z9hG4bK.a8Yc3kL0pQ2r;rport=5060;received=192.0.2.10\r\n"
      "Record-Route: <sip:198.51.100.1;lr>\r\n"
      "From: \"Room 4.12\" <sip:room412@example.com>;tag=9fxced76sl\r\n"
      "To: <sip:7001234@conf.example.com>;tag=as58f4201b\r\n"
      "Call-ID: 3848276298220188511@192.0.2.10\r\n"
      "CSeq: 1 INVITE\r\n"
      "Contact: <sip:7001234@198.51.100.2:5060>\r\n"
      "Allow: INVITE, ACK, CANCEL, BYE, OPTIONS, INFO\r\n"
      "Supported: timer\r\n"
      "Server: ConfServer\r\n"
      "Content-Type: application/sdp\r\n",
      Sdp450());
}

// The empty body gives "Content-Length: 0", and the text ends with the blank line.
inline std::string Options() {
  return WithBody(
      "OPTIONS sip:conf.example.com SIP/2.0\r\n"
      "Via: SIP/2.0/UDP 192.0.2.20:5060;branch=z9hG4bK776asdhds\r\n"
      "Max-Forwards: 70\r\n"
      "From: <sip:ping@192.0.2.20>;tag=1928301774\r\n"
      "To: <sip:conf.example.com>\r\n"
      "Call-ID: a84b4c76e66710@192.0.2.20\r\n"
      "CSeq: 63104 OPTIONS\r\n",
      "");
}

}  // namespace sipstack::sip::parser::testdata
