/*
 * Runs Write over a table of edited sessions and compares the whole text, or the error text, with
 * what is wanted. Text that is written goes on through Parse and must give back the same session,
 * once the defaults Write filled in are copied to the original. A separate test checks that a
 * clone shares nothing with its source.
 */
#include "pkg/flatsdp/writer.h"

#include <gtest/gtest.h>

#include <functional>

#include "pkg/flatsdp/reader.h"

namespace flatsdp {
namespace {

// The smallest session the cases start from: an origin and a name, without timing or media, so a
// case sets only what it is about.
Session Base() {
  Session s;
  s.Origin = {"kamu", "1700000000000", "1700000000001", "IN", "IP4", "192.0.2.10"};
  s.Name = "-";
  return s;
}

// Three formats that differ in the lines they yield: 8 gives an rtpmap, 101 an rtpmap and an fmtp,
// and 0, having no name, appears on the m= line alone.
Media Audio() {
  Media m;
  m.Type = "audio";
  m.Port = 5004;
  m.Proto = "RTP/AVP";
  m.Mode = "sendrecv";
  m.Bandwidth = {{"TIAS", 64000}};
  m.Format = {{8, "PCMA", 8000, 0, {}, {}}, {101, "telephone-event", 8000, 0, {}, {"0-15"}}, {0, "", 0, 0, {}, {}}};
  m.Attributes = {{"ptime", "20"}};
  return m;
}

struct WriterCase {
  std::string name;
  std::function<void(Session&)> edit;
  std::string want;  // the whole text, or the error
  bool fails = false;
};

TEST(WriterTest, Table) {
  const WriterCase cases[] = {
      {"no media: t=0 0 is written for a session without timing", [](Session&) {},
       "v=0\r\no=kamu 1700000000000 1700000000001 IN IP4 192.0.2.10\r\ns=-\r\nt=0 0\r\n"},
      {"RFC order at both levels, formats' lines before the direction",
       [](Session& s) {
         s.Information = "info";
         s.Connection = Connection{"IN", "IP4", "192.0.2.10"};
         s.Bandwidth = {{"AS", 1024}};
         s.Timing = {{0, 0, {{604800, 3600, {0, 90000}}}}};
         s.TimeZone = {{2882844526, -3600}};
         // A key without value is written without a colon, as k=prompt, while clear with a value
         // becomes k=clear:secret.
         s.Key = {{"prompt", ""}};
         s.Mode = "sendonly";
         s.Attributes = {{"tool", "x"}};
         Media m = Audio();
         m.Information = "voice";
         m.Connection = {{"IN", "IP4", "224.2.1.1", 127, 3}};
         m.Key = {{"clear", "secret"}};
         s.Media = {m};
       },
       "v=0\r\no=kamu 1700000000000 1700000000001 IN IP4 192.0.2.10\r\ns=-\r\ni=info\r\n"
       "c=IN IP4 192.0.2.10\r\nb=AS:1024\r\nt=0 0\r\nr=604800 3600 0 90000\r\nz=2882844526 -3600\r\n"
       "k=prompt\r\na=sendonly\r\na=tool:x\r\n"
       "m=audio 5004 RTP/AVP 8 101 0\r\ni=voice\r\nc=IN IP4 224.2.1.1/127/3\r\nb=TIAS:64000\r\nk=clear:secret\r\n"
       "a=rtpmap:8 PCMA/8000\r\na=rtpmap:101 telephone-event/8000\r\na=fmtp:101 0-15\r\n"
       "a=sendrecv\r\na=ptime:20\r\n"},
      {"BFCP writes its format text, channels and feedback",
       [](Session& s) {
         Media bfcp;
         bfcp.Type = "application";
         bfcp.Port = 5070;
         bfcp.Proto = "UDP/BFCP";
         // Stands in for the format list: Format stays empty here, yet the m= line is accepted and
         // ends in this text.
         bfcp.FormatDescr = "*";
         bfcp.Attributes = {{"floorctrl", "c-s"}};
         Media opus;
         opus.Type = "audio";
         // Zero is a valid port, so the refusal starts at -1.
         opus.Port = 0;
         opus.Proto = "RTP/AVPF";
         // Two channels end the rtpmap as opus/48000/2; a count of zero, as in Audio, adds no
         // third part.
         opus.Format = {{111, "opus", 48000, 2, {"transport-cc"}, {}}};
         s.Media = {bfcp, opus};
       },
       "v=0\r\no=kamu 1700000000000 1700000000001 IN IP4 192.0.2.10\r\ns=-\r\nt=0 0\r\n"
       "m=application 5070 UDP/BFCP *\r\na=floorctrl:c-s\r\n"
       "m=audio 0 RTP/AVPF 111\r\na=rtpmap:111 opus/48000/2\r\na=rtcp-fb:111 transport-cc\r\n"},
      {"empty parts of the origin get their usual values",
       [](Session& s) { s.Origin = {"", "", "", "", "", "192.0.2.10"}; s.Name.clear(); },
       "v=0\r\no=- 0 0 IN IP4 192.0.2.10\r\ns=-\r\nt=0 0\r\n"},

      {"port not filled in", [](Session& s) { s.Media = {Audio()}; s.Media[0].Port = -1; },
       "sdp: media 1 has port -1", true},
      {"port past 65535", [](Session& s) { s.Media = {Audio(), Audio()}; s.Media[1].Port = 65536; },
       "sdp: media 2 has port 65536", true},
      {"origin without address", [](Session& s) { s.Origin.Address.clear(); }, "sdp: origin has no address", true},
      {"media without formats", [](Session& s) { s.Media = {Audio()}; s.Media[0].Format.clear(); },
       "sdp: media 1 has no formats", true},
      {"line break in a value",
       [](Session& s) { s.Media = {Audio()}; s.Media[0].Attributes = {{"label", "1\r\na=evil"}}; },
       "sdp: \"a=\" value holds a line break or NUL", true},
  };
  for (const WriterCase& c : cases) {
    SCOPED_TRACE(c.name);
    Session s = Base();
    c.edit(s);
    auto text = Write(s);
    if (c.fails) {
      ASSERT_FALSE(text.has_value());
      // Media are counted from one in error texts, so a bad port at index 1 is reported as media
      // 2.
      EXPECT_EQ(text.error().Text(), c.want);
      continue;
    }
    ASSERT_TRUE(text.has_value()) << text.error().Text();
    EXPECT_EQ(*text, c.want);
    auto back = Parse(*text);
    ASSERT_TRUE(back.has_value()) << back.error().Text();
    // Write fills gaps that Parse then reads as real values, so the original gets the same
    // defaults before the comparison: one timing of zeros for t=0 0.
    if (s.Timing.empty()) s.Timing = {{}};
    // Testing the user name is enough because the case that clears it clears every other origin
    // part but the address.
    if (s.Origin.Username.empty()) s.Origin = {"-", "0", "0", "IN", "IP4", s.Origin.Address};
    if (s.Name.empty()) s.Name = "-";
    EXPECT_EQ(*back, s);
  }
}

TEST(WriterTest, CopiesAreIndependent) {
  Session s = Base();
  s.Media = {Audio()};
  Session copy = CloneSdp(s);
  // Changes a vector nested three levels down, which a copy sharing any inner storage would show
  // in the source.
  copy.Media[0].Format[0].Params.push_back("x");
  copy.Media[0].Port = 0;
  EXPECT_TRUE(s.Media[0].Format[0].Params.empty());
  EXPECT_EQ(s.Media[0].Port, 5004);
  EXPECT_FALSE(CloneSdp(std::optional<Session>()).has_value());
}

}  // namespace
}  // namespace flatsdp
