/*
 * Feeds whole SDP bodies to Parse and checks either fields of the resulting Session or the exact
 * error text, line number included. One table test holds most inputs, usually a shared valid head
 * plus the few lines under test, and a single loop decides from the expected error which outcome
 * to demand. The attribute limit has its own test, which parses the same growing text on both
 * sides of the boundary.
 */
#include "pkg/flatsdp/reader.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace flatsdp {
namespace {

const std::string kHead = "v=0\r\no=- 1 2 IN IP4 192.0.2.1\r\ns=-\r\nt=0 0\r\n";

// Returns `count` numbers, each with a leading blank, so the result can directly follow the
// protocol of an m= line. Values cycle through 100 numbers from `first`: with 5000 and 0 they run
// 0 to 99 fifty times, about 14.5 KB, which stays below kMaxTextBytes. Payload types therefore
// repeat from the 101st entry on, yet the RTP case expects the format limit error, so the count
// has to be checked before duplicates are reported.
std::string Formats(int count, int first) {
  std::string out;
  for (int i = 0; i < count; ++i) out += " " + std::to_string(first + i % 100);
  return out;
}

// One row of the table: an input and its single expected outcome. `check` runs only when `error`
// is empty, so a row that expects a failure leaves it out.
struct Case {
  std::string name;
  // An owning string rather than a C string, because one row carries a NUL byte and passes the
  // length 7 explicitly; without that length the text would end at the NUL.
  std::string text;
  std::string error;  // empty: the text must parse
  // The default does nothing, for rows where parsing without an error is the whole expectation,
  // such as the one with ports 65535 and 0.
  std::function<void(const Session&)> check = [](const Session&) {};
};

TEST(ReaderTest, Table) {
  const Case cases[] = {
      {"minimal session without media", kHead, "",
       [](const Session& s) {
         EXPECT_EQ(s.Origin.Address, "192.0.2.1");
         EXPECT_EQ(s.Origin.SessionID, "1");
         EXPECT_TRUE(s.Media.empty());
         ASSERT_EQ(s.Timing.size(), 1u);
       }},
      {"LF endings, empty lines and unknown line types",
       "v=0\n\no=- 1 2 IN IP4 h\ny=whatever\ns=x\n\nm=audio 5004 RTP/AVP 0\nx=skip\na=sendonly\n", "",
       [](const Session& s) {
         EXPECT_EQ(s.Name, "x");
         ASSERT_EQ(s.Media.size(), 1u);
         // The direction goes to Mode alone, so the attribute list checked next has to stay empty.
         EXPECT_EQ(s.Media[0].Mode, "sendonly");
         EXPECT_TRUE(s.Media[0].Attributes.empty());
       }},
      {"rtpmap, fmtp and rtcp-fb bind to listed formats",
       kHead +
           "m=video 5006 RTP/AVPF 96 34\r\na=rtpmap:96 H264/90000\r\na=fmtp:96 profile-level-id=42e01f;packetization-mode=1\r\n"
           "a=rtcp-fb:96 nack pli\r\na=rtcp-fb:* ccm fir\r\na=rtpmap:97 VP8/90000\r\na=fmtp:98 x=1\r\n",
       "",
       [](const Session& s) {
         const Media& m = s.Media.at(0);
         ASSERT_EQ(m.Format.size(), 2u);
         // Format equality compares all six fields, so this also proves that no channel count was
         // made up and that the fmtp text is kept whole, not split at the semicolon.
         EXPECT_EQ(m.Format[0], (Format{96, "H264", 90000, 0, {"nack pli"},
                                        {"profile-level-id=42e01f;packetization-mode=1"}}));
         // static type without rtpmap: no name, clock 0
         EXPECT_EQ(m.Format[1], (Format{34, "", 0, 0, {}, {}}));
         // wildcard and unlisted types stay attributes, nothing lost
         ASSERT_EQ(m.Attributes.size(), 3u);
         // Left-over attributes keep the order of the text, and the payload type or "*" stays at
         // the front of the value.
         EXPECT_EQ(m.Attributes[0], (Attr{"rtcp-fb", "* ccm fir"}));
         EXPECT_EQ(m.Attributes[1], (Attr{"rtpmap", "97 VP8/90000"}));
         EXPECT_EQ(m.Attributes[2], (Attr{"fmtp", "98 x=1"}));
       }},
      {"rtpmap with channels, repeated rtpmap kept as attribute",
       kHead + "m=audio 5004 RTP/AVP 111\r\na=rtpmap:111 opus/48000/2\r\na=rtpmap:111 OPUS/48000/2\r\n", "",
       [](const Session& s) {
         const Media& m = s.Media.at(0);
         // The first rtpmap for a payload type wins. The later one, which differs only in case,
         // neither overwrites the name nor raises an error.
         EXPECT_EQ(m.Format[0].Name, "opus");
         EXPECT_EQ(m.Format[0].Channels, 2);
         ASSERT_EQ(m.Attributes.size(), 1u);
         EXPECT_EQ(m.Attributes[0].Value, "111 OPUS/48000/2");
       }},
      {"non-RTP protocols keep their format text",
       kHead + "m=application 5070 UDP/BFCP *\r\nm=image 5080 udptl t38\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n",
       "",
       [](const Session& s) {
         ASSERT_EQ(s.Media.size(), 3u);
         EXPECT_EQ(s.Media[0].FormatDescr, "*");
         // For these protocols the format list stays empty and the text goes to FormatDescr, so
         // "*" and "t38" are never read as payload numbers.
         EXPECT_TRUE(s.Media[0].Format.empty());
         EXPECT_EQ(s.Media[1].FormatDescr, "t38");
         EXPECT_EQ(s.Media[2].FormatDescr, "webrtc-datachannel");
       }},
      {"connection ttl and count, port count, bandwidths",
       "v=0\r\no=- 1 2 IN IP4 h\r\ns=-\r\nc=IN IP4 224.2.1.1/127/3\r\nb=AS:2048\r\nt=0 0\r\n"
       "m=video 49170/2 RTP/AVP 31\r\nc=IN IP6 ff15::101/3\r\nb=TIAS:1024000\r\n",
       "",
       [](const Session& s) {
         // For IP4 the first number after the address is the TTL and the second the count:
         // "/127/3" gives 127 and 3.
         EXPECT_EQ(s.Connection, (Connection{"IN", "IP4", "224.2.1.1", 127, 3}));
         EXPECT_EQ(s.Bandwidth.at(0), (Bandwidth{"AS", 2048}));
         const Media& m = s.Media.at(0);
         EXPECT_EQ(m.PortNum, 2);
         // IP6 has no TTL, so a lone "/3" is the address count and TTL stays 0.
         EXPECT_EQ(m.Connection.at(0), (Connection{"IN", "IP6", "ff15::101", 0, 3}));
         EXPECT_EQ(m.Bandwidth.at(0), (Bandwidth{"TIAS", 1024000}));
       }},
      {"repeat and time zone typed times",
       kHead + "r=7d 1h 0 25h\r\nz=2882844526 -1h 2898848070 0\r\n", "",
       [](const Session& s) {
         ASSERT_EQ(s.Timing.at(0).Repeat.size(), 1u);
         // Unit suffixes are turned into seconds: 7d is 7 * 86400 = 604800, 1h is 3600 and 25h is
         // 90000. The first two values are interval and duration, the rest are offsets.
         EXPECT_EQ(s.Timing[0].Repeat[0], (Repeat{604800, 3600, {0, 90000}}));
         ASSERT_EQ(s.TimeZone.size(), 2u);
         // The z= values are taken in pairs of time and offset, so four values make two entries,
         // and the sign survives the unit: -1h is -3600.
         EXPECT_EQ(s.TimeZone[0], (TimeZone{2882844526, -3600}));
       }},
      {"session direction held apart, second one kept",
       kHead + "a=recvonly\r\na=inactive\r\na=tool:x\r\n", "",
       [](const Session& s) {
         // Only the first direction sets Mode; "inactive" joins the attributes ahead of "tool",
         // which makes two.
         EXPECT_EQ(s.Mode, "recvonly");
         ASSERT_EQ(s.Attributes.size(), 2u);
         EXPECT_EQ(s.Attributes[0].Name, "inactive");
       }},
      {"port 65535 and port 0", kHead + "m=audio 65535 RTP/AVP 0\r\nm=video 0 RTP/AVP 127\r\n", ""},

      {"empty text", "", "sdp: line 1: description does not start with \"v=\""},
      {"no v=", "o=- 1 2 IN IP4 h\r\ns=-\r\n", "sdp: line 1: description does not start with \"v=\""},
      {"v= not 0", "v=1\r\no=- 1 2 IN IP4 h\r\n", "sdp: line 1: unsupported version \"1\""},
      {"no o=", "v=0\r\ns=-\r\nt=0 0\r\n", "sdp: line 4: missing \"o=\" line"},
      {"two o=", kHead + "o=- 1 2 IN IP4 h\r\n", "sdp: line 5: repeated \"o=\" line"},
      {"short origin", "v=0\r\no=- 1 IN IP4 h\r\n", "sdp: line 2: invalid origin: want 6 fields, got 5"},
      {"not a line", kHead + "hello\r\n", "sdp: line 5: invalid line \"hello\""},
      {"port 70000", kHead + "m=audio 70000 RTP/AVP 0\r\n", "sdp: line 5: invalid port \"70000\""},
      {"negative port", kHead + "m=audio -1 RTP/AVP 0\r\n", "sdp: line 5: invalid port \"-1\""},
      {"payload type 200", kHead + "m=audio 5004 RTP/AVP 0 200\r\n", "sdp: line 5: invalid payload type \"200\""},
      {"payload type text", kHead + "m=audio 5004 RTP/AVP PCMU\r\n", "sdp: line 5: invalid payload type \"PCMU\""},
      {"payload listed twice", kHead + "m=audio 5004 RTP/AVP 8 8\r\n", "sdp: line 5: payload type 8 listed twice"},
      {"m= without formats", kHead + "m=audio 5004 RTP/AVP\r\n", "sdp: line 5: invalid media \"audio 5004 RTP/AVP\""},
      {"rtpmap clock x", kHead + "m=audio 5004 RTP/AVP 96\r\na=rtpmap:96 opus/x\r\n",
       "sdp: line 6: invalid rtpmap clock rate \"x\""},
      {"rtpmap without clock", kHead + "m=audio 5004 RTP/AVP 96\r\na=rtpmap:96 opus\r\n",
       "sdp: line 6: invalid rtpmap \"opus\""},
      {"negative b=", kHead + "b=AS:-64\r\n", "sdp: line 5: invalid bandwidth \"-64\""},
      {"b= without value", kHead + "b=AS\r\n", "sdp: line 5: invalid bandwidth \"AS\""},
      {"5000 formats", kHead + "m=audio 5004 RTP/AVP" + Formats(5000, 0) + "\r\n", "sdp: line 5: more than 128 formats"},
      {"5000 formats, other protocol", kHead + "m=application 5004 UDP/BFCP" + Formats(5000, 0) + "\r\n",
       "sdp: line 5: more than 128 formats"},
      {"NUL byte", kHead + std::string("s=a\0b\r\n", 7), "sdp: line 5: NUL byte"},
      {"bare CR", kHead + "a=label:1\rb=AS:1\r\n", "sdp: line 5: CR inside a line"},
      {"1 MiB of junk", std::string(1 << 20, 'x'), "sdp: line 1: description longer than 65536 bytes"},
      {"junk after v=", "v=0\r\n\x01\x02\xff\r\n", "sdp: line 2: invalid line \"\\x01\\x02\\xff\""},
      {"t= inside media", kHead + "m=audio 5004 RTP/AVP 0\r\nt=0 0\r\n", "sdp: line 6: \"t=\" line inside a media description"},
      {"r= before t=", "v=0\r\no=- 1 2 IN IP4 h\r\nr=7d 1h 0\r\n", "sdp: line 3: \"r=\" line without \"t=\" line"},
      {"bad connection ttl", kHead + "c=IN IP4 224.2.1.1/300\r\n", "sdp: line 5: invalid connection ttl \"300\""},
      {"bad timing", "v=0\r\no=- 1 2 IN IP4 h\r\nt=now 0\r\n", "sdp: line 3: invalid timing \"now 0\""},
      {"attribute without name", kHead + "a=:x\r\n", "sdp: line 5: attribute without a name"},
      {"65 media", kHead + [] {
         std::string m;
         for (int i = 0; i < 65; ++i) m += "m=audio 0 RTP/AVP 0\r\n";
         return m;
       }(), "sdp: line 69: more than 64 media descriptions"},
  };
  for (const Case& c : cases) {
    // Adds the row's name to each failure message, including those raised inside its check.
    SCOPED_TRACE(c.name);
    auto parsed = Parse(c.text);
    if (c.error.empty()) {
      // A failed assertion here leaves the whole test, so later rows do not run. One inside a
      // check only returns from that lambda, and the loop goes on.
      ASSERT_TRUE(parsed.has_value()) << parsed.error().Text();
      c.check(*parsed);
    } else {
      ASSERT_FALSE(parsed.has_value());
      EXPECT_EQ(parsed.error().Text(), c.error);
    }
  }
}

// Covers the media level: the attributes follow an m= line, so they count against that description
// and not against the session.
TEST(ReaderTest, AttributeLimitPerLevel) {
  std::string text = kHead + "m=audio 5004 RTP/AVP 0\r\n";
  for (size_t i = 0; i < kMaxAttributes; ++i) text += "a=x\r\n";
  // Exactly kMaxAttributes lines must still pass; the limit itself is allowed.
  ASSERT_TRUE(Parse(text).has_value());
  text += "a=x\r\n";
  auto parsed = Parse(text);
  ASSERT_FALSE(parsed.has_value());
  EXPECT_EQ(parsed.error().Text(), "sdp: line " + std::to_string(6 + kMaxAttributes) + ": more than 512 attributes");
}

}  // namespace
}  // namespace flatsdp
