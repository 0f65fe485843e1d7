/*
 * Checks the templates built from short codec lists, for the most part as complete SDP text, so
 * that a change in line order, attribute order or line ends fails too. The expected texts are
 * joined from shared pieces, one for each block that several cases have in common. A fixed clock
 * makes the session id and version predictable; only the last test also reads the system clock.
 */
#include "internal/sdpnegotiator/template.h"

#include <gtest/gtest.h>

#include "internal/sdpnegotiator/test_util.h"

namespace sdpnegotiator {
namespace {

using testing::FixedClock;
using testing::TestPayloads;

// The template as text, with only the origin address filled in (ports stay 0).
std::string TemplateText(const flatsdp::Session& s) {
  // Works on a copy, so the template under test keeps its unset address.
  flatsdp::Session copy = s;
  copy.Origin.Address = "192.0.2.100";
  auto text = flatsdp::Write(copy);
  // A failed write returns the error's text, which can't match the expected SDP and so shows the
  // reason in the test output.
  return text ? *text : text.error().Text();
}

// Removes entries from the payload table while the profile still names the codec, which reaches
// the second of the two lookups.
config::Payloads Without(std::initializer_list<uint8_t> types) {
  config::Payloads p = TestPayloads();
  for (uint8_t t : types) p.erase(t);
  return p;
}

// Session id and version are equal because both are read from the same fixed clock.
const std::string kHead =
    "v=0\r\no=- 1765800000000 1765800000000 IN IP4 192.0.2.100\r\ns=-\r\n";
// Telephone-event closes the format list although no case names it: the template adds it after the
// profile's codecs.
const std::string kAudioPcma =
    "m=audio 0 RTP/AVP 8 101\r\nb=TIAS:64000\r\na=rtpmap:8 PCMA/8000\r\na=rtpmap:101 telephone-event/8000\r\n"
    "a=fmtp:101 0-15\r\na=sendrecv\r\n";
const std::string kH264 =
    "a=rtpmap:97 H264/90000\r\na=rtcp-fb:97 nack pli\r\na=rtcp-fb:97 ccm fir\r\n"
    "a=fmtp:97 profile-level-id=42e01f;packetization-mode=1;max-mbps=245000;max-fs=8160\r\n";
// Differs from type 97 in its packetization-mode, 0 instead of 1, so the two are separate formats
// to a peer.
const std::string kH264b =
    "a=rtpmap:98 H264/90000\r\na=rtcp-fb:98 nack pli\r\na=rtcp-fb:98 ccm fir\r\n"
    "a=fmtp:98 profile-level-id=42e01f;packetization-mode=0\r\n";
const std::string kH263 = "a=rtpmap:34 H263/90000\r\na=fmtp:34 CIF=1;QCIF=1\r\n";
// The stream number 2 in floorid is the label that the slides line carries in the "content only"
// case.
const std::string kBfcp =
    "m=application 0 UDP/BFCP *\r\na=sendrecv\r\na=bfcpver:2 1\r\na=floorctrl:c-s\r\na=confid:1\r\na=userid:2\r\n"
    "a=floorid:1 mstrm:2\r\n";

TEST(SdpTemplateTest, Table) {
  struct Case {
    std::string name;
    config::Payloads payloads;
    int64_t bandwidth;
    std::vector<std::string> audio, video, content;
    std::string text;
  };
  // In the duplicates case "G711A" is dropped as an unknown name, not as a repeat. An audio list
  // without a usable codec must give no m=audio line at all, though 101 is in the table. The
  // content case expects 97 without 98, as the second H.264 format belongs to main video only, and
  // without a known content codec the BFCP line goes too.
  const std::vector<Case> cases = {
      {"g711a only", TestPayloads(), 1024, {"g711a"}, {}, {}, kHead + "b=AS:1024\r\nt=0 0\r\n" + kAudioPcma},
      {"unknown audio name leaves no audio", TestPayloads(), 512, {"g729"}, {}, {},
       kHead + "b=AS:512\r\nt=0 0\r\n"},
      {"name without payload entry", Without({8}), 512, {"g711a"}, {}, {}, kHead + "b=AS:512\r\nt=0 0\r\n"},
      {"duplicate names list a type once", TestPayloads(), 1024, {"g711a", "g711a", "G711A"}, {}, {},
       kHead + "b=AS:1024\r\nt=0 0\r\n" + kAudioPcma},
      {"missing 101 keeps the codecs", Without({101}), 256, {"g711u", "g722"}, {}, {},
       kHead + "b=AS:256\r\nt=0 0\r\nm=audio 0 RTP/AVP 0 9\r\nb=TIAS:64000\r\na=rtpmap:0 PCMU/8000\r\n"
               "a=rtpmap:9 G722/8000\r\na=sendrecv\r\n"},
      {"video h264 h263 brings 98", TestPayloads(), 1024, {"g711a"}, {"h264", "h263"}, {},
       kHead + "b=AS:1024\r\nt=0 0\r\n" + kAudioPcma + "m=video 0 RTP/AVP 97 98 34\r\nb=TIAS:1024000\r\n" + kH264 +
           kH264b + kH263 + "a=sendrecv\r\na=content:main\r\na=label:1\r\n"},
      {"h264 twice brings 98 once", TestPayloads(), 1024, {"g711a"}, {"h264", "h264"}, {},
       kHead + "b=AS:1024\r\nt=0 0\r\n" + kAudioPcma + "m=video 0 RTP/AVP 97 98\r\nb=TIAS:1024000\r\n" + kH264 +
           kH264b + "a=sendrecv\r\na=content:main\r\na=label:1\r\n"},
      {"missing 98", Without({98}), 1024, {"g711a"}, {"h264"}, {},
       kHead + "b=AS:1024\r\nt=0 0\r\n" + kAudioPcma + "m=video 0 RTP/AVP 97\r\nb=TIAS:1024000\r\n" + kH264 +
           "a=sendrecv\r\na=content:main\r\na=label:1\r\n"},
      {"content only", TestPayloads(), 2048, {"g711a"}, {}, {"h264"},
       kHead + "b=AS:2048\r\nt=0 0\r\n" + kAudioPcma + kBfcp + "m=video 0 RTP/AVP 97\r\nb=TIAS:2048000\r\n" + kH264 +
           "a=sendrecv\r\na=content:slides\r\na=label:2\r\n"},
      {"content without known codec", TestPayloads(), 2048, {"g711a"}, {}, {"vp8"},
       kHead + "b=AS:2048\r\nt=0 0\r\n" + kAudioPcma},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = MakeSdpTemplate(c.payloads, c.bandwidth, c.audio, c.video, c.content, FixedClock);
    EXPECT_EQ(TemplateText(s), c.text);
  }
}

TEST(SdpTemplateTest, PartProfile) {
  // Fills all three lists, so the order of the lines can be checked: BFCP stands between main
  // video and slides.
  auto s = MakeSdpTemplate(TestPayloads(), 1024, {"opus", "g711a"}, {"h264"}, {"h264"}, FixedClock);
  ASSERT_EQ(s.Media.size(), 4u);
  EXPECT_EQ(s.Bandwidth, (std::vector<flatsdp::Bandwidth>{{"AS", 1024}}));
  std::vector<std::string> roles;
  std::vector<std::vector<int>> formats;
  for (const auto& m : s.Media) {
    roles.push_back(m.Type + " " + m.Proto);
    // Starts a list for every line, even one without formats, so that the positions match those of
    // `roles`; the BFCP line gives the empty list.
    formats.emplace_back();
    for (const auto& f : m.Format) formats.back().push_back(f.Payload);
    EXPECT_EQ(m.Port, 0);
  }
  EXPECT_EQ(roles, (std::vector<std::string>{"audio RTP/AVP", "video RTP/AVP", "application UDP/BFCP", "video RTP/AVP"}));
  EXPECT_EQ(formats, (std::vector<std::vector<int>>{{111, 8, 101}, {97, 98}, {}, {97}}));
  // Audio has a fixed 64000 bit/s, while both video lines carry the call's 1024 kbit/s as 1024000.
  EXPECT_EQ(s.Media[0].Bandwidth.front().Value, 64000);
  EXPECT_EQ(s.Media[1].Bandwidth.front().Value, 1024000);
  EXPECT_EQ(s.Media[3].Bandwidth.front().Value, 1024000);
  // The formats are the payload table's own entries.
  EXPECT_EQ(s.Media[0].Format[0], TestPayloads().at(111));
}

// The session id is nothing but the clock's milliseconds, so two templates made in the same
// millisecond share it.
TEST(SdpTemplateTest, OneMillisecondOneSessionId) {
  auto a = MakeSdpTemplate(TestPayloads(), 1024, {"g711a"}, {}, {}, FixedClock);
  auto b = MakeSdpTemplate(TestPayloads(), 1024, {"g711a"}, {}, {}, FixedClock);
  EXPECT_EQ(a.Origin.SessionID, b.Origin.SessionID);
  // Without a clock argument the default SystemMillis is used, and its value must lie after the
  // fixed instant.
  auto now = MakeSdpTemplate(TestPayloads(), 1024, {"g711a"}, {}, {});
  EXPECT_GT(std::stoll(now.Origin.SessionID), testing::kFixedMillis);
}

}  // namespace
}  // namespace sdpnegotiator
