/*
 * Writes an offer as SDP text and reads an answer's text back into sections and one transport. The
 * writer repeats the same transport lines in each section. The reader walks the lines once: an m=
 * line opens a section and the a= lines after it fill that section, while those before the first
 * m= line go into a session-level set that later fills the gaps.
 */
#include "pkg/webrtc/peer/session_description.h"

#include <algorithm>
#include <charconv>
#include <string_view>

#include "pkg/common/text/text.h"

namespace webrtc::peer {
namespace {

// Gives -1 when no number can be read or it does not fit, which callers use as "not a payload
// type". Parsing stops at the first non-digit, so "96 x" gives 96.
int ToInt(std::string_view s) {
  int v = -1;
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

// As ToInt, but with 0 for what cannot be read.
uint32_t ToU32(std::string_view s) {
  uint32_t v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

// The first word of `s` and the rest after one space.
std::pair<std::string_view, std::string_view> Word(std::string_view s) {
  const auto space = s.find(' ');
  if (space == std::string_view::npos) return {s, {}};
  return {s.substr(0, space), s.substr(space + 1)};
}

}  // namespace

std::string WriteOffer(const TransportParameters& local, const std::vector<OfferSection>& sections,
                       const std::string& cname, uint64_t session_id) {
  std::string sdp = "v=0\r\no=- " + std::to_string(session_id) + " 0 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n";
  sdp += "a=group:BUNDLE";
  for (const auto& s : sections) sdp += " " + s.mid;
  sdp += "\r\na=msid-semantic: WMS *\r\n";
  const auto transport = [&] {
    return "c=IN IP4 0.0.0.0\r\na=setup:" + local.setup + "\r\na=ice-ufrag:" + local.ufrag + "\r\na=ice-pwd:" + local.pwd +
           "\r\na=fingerprint:sha-256 " + local.fingerprint + "\r\n";
  };
  for (const auto& s : sections) {
    if (s.kind == "application") {
      sdp += "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n" + transport() + "a=mid:" + s.mid +
             "\r\na=sctp-port:5000\r\na=max-message-size:262144\r\n";
      continue;
    }
    sdp += "m=" + s.kind + " 9 UDP/TLS/RTP/SAVPF";
    for (const auto& c : s.codecs) sdp += " " + std::to_string(c.payload_type);
    sdp += "\r\n" + transport() + "a=mid:" + s.mid + "\r\na=" + s.direction + "\r\na=rtcp-mux\r\na=rtcp-rsize\r\n";
    for (const auto& c : s.codecs) {
      const std::string pt = std::to_string(c.payload_type);
      sdp += "a=rtpmap:" + pt + " " + c.encoding_name + "/" + std::to_string(c.clock_rate);
      // Two channels give "OPUS/48000/2"; with 0 the line ends at the clock rate.
      if (c.channels > 0) sdp += "/" + std::to_string(c.channels);
      sdp += "\r\n";
      if (!c.fmtp.empty()) sdp += "a=fmtp:" + pt + " " + c.fmtp + "\r\n";
      if (s.kind == "video") sdp += "a=rtcp-fb:" + pt + " nack\r\na=rtcp-fb:" + pt + " nack pli\r\n";
    }
    // An SSRC of 0 marks a section that sends nothing, so no source is announced for it.
    if (s.ssrc) {
      const std::string ssrc = std::to_string(s.ssrc);
      sdp += "a=ssrc:" + ssrc + " msid:" + cname + " " + cname + "-" + s.mid + "\r\na=ssrc:" + ssrc + " cname:" + cname +
             "\r\n";
    }
  }
  return sdp;
}

common::Result<Answer> ReadAnswer(const std::string& text) {
  Answer answer;
  TransportParameters session;
  std::vector<TransportParameters> per_section;
  std::string_view rest = text;
  while (!rest.empty()) {
    auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    // A last line without a newline is still read: `end` is npos, the line takes everything left,
    // and the loop ends.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() < 2 || line[1] != '=') continue;
    const char type = line[0];
    std::string_view value = line.substr(2);
    if (type == 'm') {
      AnswerSection s;
      auto [kind, after_kind] = Word(value);
      auto [port, after_port] = Word(after_kind);
      auto [proto, formats] = Word(after_port);
      (void)proto;
      s.kind = kind;
      s.rejected = port == "0";
      // Two spaces in a row yield an empty word, which ToInt turns into -1 and the test below
      // drops.
      while (!formats.empty()) {
        auto [f, more] = Word(formats);
        if (const int pt = ToInt(f); pt >= 0) s.payload_types.push_back(pt);
        formats = more;
      }
      answer.sections.push_back(std::move(s));
      // Grows in step with answer.sections, so the last entry of both belongs to the same m= line.
      per_section.emplace_back();
      continue;
    }
    if (type != 'a') continue;
    const auto colon = value.find(':');
    // A flag such as "sendonly" has no colon; substr up to npos then takes the whole value as the
    // key.
    const std::string_view key = value.substr(0, colon);
    const std::string_view v = colon == std::string_view::npos ? std::string_view() : value.substr(colon + 1);
    TransportParameters& t = per_section.empty() ? session : per_section.back();
    if (key == "ice-ufrag") t.ufrag = v;
    else if (key == "ice-pwd") t.pwd = v;
    else if (key == "setup") t.setup = v;
    else if (key == "candidate") t.candidates.emplace_back(v);
    else if (key == "fingerprint") {
      auto [hash, fp] = Word(v);
      // Hash name and digits are upper-cased so that the letter case the far end chose does not
      // matter. A fingerprint of another hash is passed over.
      if (common::text::Upper(hash) == "SHA-256") t.fingerprint = common::text::Upper(fp);
    }
    if (answer.sections.empty()) continue;
    AnswerSection& s = answer.sections.back();
    if (key == "mid") s.mid = v;
    else if (key == "sendonly" || key == "recvonly" || key == "sendrecv" || key == "inactive") s.direction = key;
    else if (key == "sctp-port") s.sctp_port = ToInt(v);
    else if (key == "rtpmap") {
      auto [pt, codec] = Word(v);
      // "opus/48000/2" is stored as "OPUS": the clock rate and channels are cut off.
      s.encoding_names[ToInt(pt)] = common::text::Upper(codec.substr(0, codec.find('/')));
    } else if (key == "ssrc") {
      const uint32_t ssrc = ToU32(Word(v).first);
      // SDP repeats a=ssrc for each attribute of a source (cname, msid), so one SSRC on several
      // lines is kept once.
      if (std::find(s.ssrcs.begin(), s.ssrcs.end(), ssrc) == s.ssrcs.end()) s.ssrcs.push_back(ssrc);
    }
  }
  if (answer.sections.empty()) return common::Fail("the answer is not a session description");
  // The bundle's transport is the first section's; what a section leaves out comes from the
  // session level.
  answer.transport = per_section.front();
  TransportParameters& t = answer.transport;
  // Each field falls back by itself, so a section may bring its own ufrag and take the fingerprint
  // from the session. Candidates are not merged: one in the section hides the session's.
  if (t.ufrag.empty()) t.ufrag = session.ufrag;
  if (t.pwd.empty()) t.pwd = session.pwd;
  if (t.fingerprint.empty()) t.fingerprint = session.fingerprint;
  if (t.setup.empty()) t.setup = session.setup;
  if (t.candidates.empty()) t.candidates = session.candidates;
  // A rejected section's port is ignored; with several accepted ones the last wins.
  for (const auto& s : answer.sections)
    if (s.kind == "application" && !s.rejected && s.sctp_port > 0) t.sctp_port = s.sctp_port;
  return answer;
}

}  // namespace webrtc::peer
