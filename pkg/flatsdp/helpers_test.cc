/*
 * Tests the role, comparison, completion, port and credential helpers, mostly through tables of
 * named cases. Sessions are either built by hand from small media or parsed from SDP text, so the
 * parsed cases also depend on how the reader splits lines between formats, modes and attributes.
 * Each case runs under its name as a trace, which shows up in the failure message.
 */
#include "pkg/flatsdp/helpers.h"

#include <gtest/gtest.h>

#include "pkg/flatsdp/reader.h"

namespace flatsdp {
namespace {

// Builds only what the pairing and port code looks at; formats, connection and mode stay at their
// defaults. Port 5000 stands for a line already in use, unlike 0 or -1.
Media M(std::string type, std::string proto, std::vector<Attr> attrs = {}, int port = 5000) {
  Media m;
  m.Type = std::move(type);
  m.Proto = std::move(proto);
  m.Attributes = std::move(attrs);
  m.Port = port;
  return m;
}

// ASSERT cannot be used in a function that returns a value, so a failed parse is recorded and the
// test goes on with an empty session.
Session ParseOrDie(const std::string& text) {
  auto s = Parse(text);
  EXPECT_TRUE(s.has_value()) << s.error().Text();
  return s.value_or(Session{});
}

TEST(SdpHelpersTest, MediaPairing) {
  struct Case {
    std::string name;
    Media a, b;
    bool equal;
  };
  // Pairing needs an exact protocol except for AVP and AVPF, which is why BFCP over UDP and over
  // TCP do not match. Alt content and image lines are expected to be unequal even to an identical
  // line, as they have no role.
  const std::vector<Case> cases = {
      {"avp and avpf", M("audio", "RTP/AVP"), M("audio", "RTP/AVPF"), true},
      {"avp and savp", M("audio", "RTP/AVP"), M("audio", "RTP/SAVP"), false},
      {"video without content is main", M("video", "RTP/AVP"), M("video", "RTP/AVP", {{"content", "main"}}), true},
      {"empty content is main", M("video", "RTP/AVP", {{"content", ""}}), M("video", "RTP/AVP"), true},
      {"main against slides", M("video", "RTP/AVP"), M("video", "RTP/AVP", {{"content", "slides"}}), false},
      {"slides and slides", M("video", "RTP/AVP", {{"content", "slides"}}), M("video", "RTP/AVPF", {{"content", "slides"}}),
       true},
      {"alt content", M("video", "RTP/AVP", {{"content", "alt"}}), M("video", "RTP/AVP", {{"content", "alt"}}), false},
      {"bfcp udp and tcp", M("application", "UDP/BFCP"), M("application", "TCP/BFCP"), false},
      {"image", M("image", "udptl"), M("image", "udptl"), false},
      {"types differ", M("audio", "RTP/AVP"), M("video", "RTP/AVP"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsMediaEqual(c.a, c.b), c.equal);
    // The swapped call checks that pairing does not depend on the order of its arguments.
    EXPECT_EQ(IsMediaEqual(c.b, c.a), c.equal);
  }
}

// The change functions below index into this text. The audio line is Media[0] and payload 101 its
// Format[1]; the label is the first attribute of Media[1], because the reader moves the rtpmap and
// fmtp lines into the format. The audio line states its direction and the video line does not.
const char* kOffer =
    "v=0\r\no=- 1 1 IN IP4 192.0.2.1\r\ns=-\r\nc=IN IP4 192.0.2.1\r\nb=AS:1024\r\nt=0 0\r\n"
    "m=audio 49170 RTP/AVP 0 101\r\na=rtpmap:101 telephone-event/8000\r\na=fmtp:101 0-15\r\na=sendrecv\r\n"
    "m=video 51372 RTP/AVP 97\r\na=rtpmap:97 H264/90000\r\na=fmtp:97 profile-level-id=42e01f\r\na=label:11\r\n";

TEST(SdpHelpersTest, SdpEquality) {
  Session base = ParseOrDie(kOffer);
  struct Case {
    std::string name;
    // The cases need no captures, so plain function pointers are enough.
    void (*change)(Session&);
    bool equal;
  };
  // A session mode of inactive changes only the video line here, since the audio line has its own
  // sendrecv; that one line is enough to make the sessions differ. An explicit sendrecv on the
  // video line changes nothing, as that is the direction in force without it.
  const std::vector<Case> cases = {
      {"origin version only", [](Session& s) { s.Origin.SessionVersion = "2"; }, true},
      {"attribute only", [](Session& s) { s.Media[1].Attributes[0].Value = "12"; }, true},
      {"port", [](Session& s) { s.Media[0].Port = 49180; }, false},
      {"connection", [](Session& s) { s.Connection->Address = "192.0.2.2"; }, false},
      {"session bandwidth", [](Session& s) { s.Bandwidth[0].Value = 512; }, false},
      {"payload type", [](Session& s) { s.Media[0].Format[1].Payload = 100; }, false},
      {"fmtp", [](Session& s) { s.Media[1].Format[0].Params[0] = "profile-level-id=42e01e"; }, false},
      {"hold by sendonly", [](Session& s) { s.Media[0].Mode = "sendonly"; }, false},
      {"hold at session level", [](Session& s) { s.Mode = "inactive"; }, false},
      {"explicit sendrecv", [](Session& s) { s.Media[1].Mode = "sendrecv"; }, true},
      {"m-line dropped", [](Session& s) { s.Media.pop_back(); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each change starts from a fresh copy, so cases cannot affect one another.
    Session changed = base;
    c.change(changed);
    EXPECT_EQ(IsSdpEqual(base, changed), c.equal);
  }
}

TEST(SdpHelpersTest, EnrichFillsWaitingPorts) {
  // The only audio line has port 0 and is still filled, because no audio line waits with -1. The
  // last video line also has 0 and keeps it, since outside audio only -1 is replaced. BFCP stands
  // before the slides, so 10006 comes before 10004 in the result.
  Session answer;
  answer.Media = {M("audio", "RTP/AVP", {}, 0), M("video", "RTP/AVP", {}, -1), M("application", "UDP/BFCP", {}, -1),
                  M("video", "RTP/AVP", {{"content", "slides"}}, -1), M("video", "RTP/AVP", {}, 0)};
  LocalPorts ports{.AudioSIPIncomePort = 10000, .VideoSIPIncomePort = 10002, .ContentSIPIncomePort = 10004,
                   .BfcpIncomePort = 10006};
  EnrichSdpWithNetworkParams(ports, "203.0.113.9", answer);
  EXPECT_EQ(answer.Connection->Address, "203.0.113.9");
  EXPECT_EQ(answer.Origin.Address, "203.0.113.9");
  std::vector<int> got;
  for (const auto& m : answer.Media) got.push_back(m.Port);
  EXPECT_EQ(got, (std::vector<int>{10000, 10002, 10006, 10004, 0}));

  // A rejected first audio line stays rejected when a later one waits for its port.
  Session two;
  two.Media = {M("audio", "RTP/AVP", {}, 0), M("audio", "RTP/AVP", {}, -1)};
  EnrichSdpWithNetworkParams(ports, "203.0.113.9", two);
  EXPECT_EQ(two.Media[0].Port, 0);
  EXPECT_EQ(two.Media[1].Port, 10000);
}

TEST(SdpHelpersTest, TerminalCredentials) {
  struct Case {
    std::string name;
    std::string audio_lines;
    std::string ip;
    int port;
    std::string rtcp_ip;
    int rtcp_port;
    bool held = false;  // the endpoint takes no audio
  };
  // A port of 70000 or a junk value falls back to the RTP port plus one, 49171. Unspecified
  // addresses and port 0 empty all four fields, while sendonly and inactive keep the address and
  // only set the held flag.
  const std::vector<Case> cases = {
      {"plain", "m=audio 49170 RTP/AVP 0\r\n", "192.0.2.1", 49170, "192.0.2.1", 49171},
      {"rtcp port", "m=audio 49170 RTP/AVP 0\r\na=rtcp:53020\r\n", "192.0.2.1", 49170, "192.0.2.1", 53020},
      {"rtcp address", "m=audio 49170 RTP/AVP 0\r\na=rtcp:53020 IN IP4 192.0.2.4\r\n", "192.0.2.1", 49170, "192.0.2.4",
       53020},
      {"rtcp port too large", "m=audio 49170 RTP/AVP 0\r\na=rtcp:70000\r\n", "192.0.2.1", 49170, "192.0.2.1", 49171},
      {"rtcp junk", "m=audio 49170 RTP/AVP 0\r\na=rtcp:x\r\n", "192.0.2.1", 49170, "192.0.2.1", 49171},
      {"last port has no rtcp neighbour", "m=audio 65535 RTP/AVP 0\r\n", "192.0.2.1", 65535, "192.0.2.1", 0},
      {"media connection", "m=audio 49170 RTP/AVP 0\r\nc=IN IP4 198.51.100.3\r\n", "198.51.100.3", 49170, "198.51.100.3",
       49171},
      {"hold by 0.0.0.0", "m=audio 49170 RTP/AVP 0\r\nc=IN IP4 0.0.0.0\r\n", "", 0, "", 0, true},
      {"hold by ::", "m=audio 49170 RTP/AVP 0\r\nc=IN IP6 ::\r\n", "", 0, "", 0, true},
      {"rejected", "m=audio 0 RTP/AVP 0\r\n", "", 0, "", 0, true},
      {"hold by sendonly", "m=audio 49170 RTP/AVP 0\r\na=sendonly\r\n", "192.0.2.1", 49170, "192.0.2.1", 49171, true},
      {"inactive", "m=audio 49170 RTP/AVP 0\r\na=inactive\r\n", "192.0.2.1", 49170, "192.0.2.1", 49171, true},
      {"recvonly takes audio", "m=audio 49170 RTP/AVP 0\r\na=recvonly\r\n", "192.0.2.1", 49170, "192.0.2.1", 49171},
      {"sendonly for the session", "a=sendonly\r\nm=audio 49170 RTP/AVP 0\r\n", "192.0.2.1", 49170, "192.0.2.1",
       49171, true},
      {"the line's own mode first", "a=sendonly\r\nm=audio 49170 RTP/AVP 0\r\na=sendrecv\r\n", "192.0.2.1", 49170,
       "192.0.2.1", 49171},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The common head ends inside the session part, so an a= line at the start of audio_lines
    // applies to the session and one after m= to the audio line.
    Session s = ParseOrDie("v=0\r\no=- 1 1 IN IP4 192.0.2.1\r\ns=-\r\nc=IN IP4 192.0.2.1\r\nt=0 0\r\n" + c.audio_lines);
    auto creds = NewSIPTerminalCredentials(s);
    EXPECT_EQ(creds.AudioSIPIP, c.ip);
    EXPECT_EQ(creds.AudioSIPPort, c.port);
    EXPECT_EQ(creds.AudioRTCPIP, c.rtcp_ip);
    EXPECT_EQ(creds.AudioRTCPPort, c.rtcp_port);
    EXPECT_EQ(creds.AudioHeld, c.held);
    // No case has a video line, so its fields must keep their defaults.
    EXPECT_EQ(creds.VideoSIPPort, 0);
  }
}

TEST(SdpHelpersTest, AddMissingMediaAndLabels) {
  Session local;
  Media audio = M("audio", "RTP/AVP");
  Media video = M("video", "RTP/AVP", {{"content", "main"}, {"label", "1"}});
  video.Bandwidth = {{"TIAS", 768000}};
  local.Media = {audio, video};
  Media bfcp = M("application", "UDP/BFCP", {}, 0);
  Media content = M("video", "RTP/AVP", {{"content", "slides"}, {"label", "2"}}, 0);
  content.Bandwidth = {{"TIAS", 1024000}};
  AddMissingMedia(local, {audio, video, bfcp, content});
  // Stops the test here on a wrong count, because the lines below index into the list.
  ASSERT_EQ(local.Media.size(), 4u);
  EXPECT_EQ(local.Media[2].Type, "application");
  // The slides arrive with 1024000 and must leave with the 768000 of the main video.
  EXPECT_EQ(local.Media[3].Bandwidth, (std::vector<Bandwidth>{{"TIAS", 768000}}));
  EXPECT_EQ(GetVideoMainLabel(local), "1");
  EXPECT_EQ(GetVideoContentLabel(local), "2");
  EXPECT_FALSE(IsAudioOnlyCall(local));

  Session empty;
  // A session without media is left empty, not filled from the template.
  AddMissingMedia(empty, {audio});
  EXPECT_TRUE(empty.Media.empty());
  EXPECT_TRUE(IsAudioOnlyCall(empty));
  EXPECT_EQ(GetVideoMainLabel(empty), "");

  Format pcma;
  pcma.Payload = 8;
  // The null entry checks that a null pointer is carried over and not dereferenced.
  std::vector<std::shared_ptr<Format>> list = {std::make_shared<Format>(pcma), nullptr};
  auto copy = CopySliceOfPointers(list);
  ASSERT_EQ(copy.size(), 2u);
  // A different pointer with an equal value shows that the object itself was copied.
  EXPECT_NE(copy[0], list[0]);
  EXPECT_EQ(*copy[0], *list[0]);
  EXPECT_EQ(copy[1], nullptr);
}

}  // namespace
}  // namespace flatsdp
