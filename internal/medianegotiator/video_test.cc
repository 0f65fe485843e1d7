/*
 * Checks the video negotiation end to end, and the H.264 level rules beneath it on their own. A
 * table of format pairs goes through CompareMediaFormats, and one loop compares either the error
 * text or the answer and media fields of each row. The other two tests call the profile-level-id
 * functions directly, so a failure there points at the parsing or the level choice rather than at
 * the fmtp handling.
 */
#include <gtest/gtest.h>

// The case tables leave trailing fields at their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include "internal/medianegotiator/h264_profile.h"
#include "internal/medianegotiator/media.h"
#include "internal/medianegotiator/negotiators.h"
#include "internal/medianegotiator/test_util.h"

namespace medianegotiator {
namespace {

using testing::F;

// A row is read in one of three ways: a non-empty error expects that text, match false without an
// error expects no agreement, and match true checks the fields after it. The defaults mean no
// match and no error, so name, local and remote alone make a no-match row.
struct VideoCase {
  std::string name;
  flatsdp::Format local;
  flatsdp::Format remote;
  std::string imageattr;
  bool match = false;
  std::string error;
  // Compared as the whole parameter list, so the text must agree in order and letter case; H.263
  // size names come back in lower case.
  std::string answer_fmtp;
  int width = 0;
  int height = 0;
  int fps = 0;
  // An empty level or profile is not checked, which lets rows about sizes leave them out.
  std::string level;
  std::string profile;
  // Checked in each matching row, so an empty value asserts that no imageattr was applied.
  std::string applied;  // Imageattr
};

// The default of 34 is the static payload type of H.263; the two builders below default to numbers
// from the dynamic range.
flatsdp::Format H263(std::string fmtp, int pt = 34) { return F(pt, "H263", 90000, {std::move(fmtp)}); }
flatsdp::Format H263P(std::string fmtp, int pt = 96) { return F(pt, "H263-1998", 90000, {std::move(fmtp)}); }
flatsdp::Format H264(std::string fmtp, int pt = 97) { return F(pt, "H264", 90000, {std::move(fmtp)}); }

// Constrained baseline at level 3.1, since the last byte 1f is 31. The level table gives it
// 1280x720 at 30, which its rows expect unless an imageattr applies and lowers the rate to 25.
const std::string kCb31 = "profile-level-id=42e01f;packetization-mode=1";

// The expected numbers can be worked out by hand. In "h263 rfc example" MPI 2 gives CIF 30 / 2 =
// 15 frames and a weight of 1520640, above QCIF at 760320, so cif=2 leads the answer. In "h263 mpi
// 32" the division 30 / 32 rounds down to 0, so a match at rate 0 is expected.
std::vector<VideoCase> VideoCases() {
  // In "h264 narrowed" max-mbps comes from the remote alone and is dropped, so the size stems from
  // level 3 and not from a threshold. "h264 to 1080p" has both values on both sides and reaches
  // 1920x1080 and level 4.1, while profile-level-id stays at 42e01f. In the last row level 1.2
  // starts at 15 frames, and the imageattr takes off 5 to leave 10.
  return {
      {"h263 rfc example", H263("QCIF=1;CIF=1;SQCIF=1"), H263("CIF=2;QCIF=1"), "", true, "", "cif=2;qcif=1", 352, 288, 15},
      {"h263 larger mpi wins", H263("QCIF=2;SQCIF=1"), H263("CIF=1;QCIF=1"), "", true, "", "qcif=2", 176, 144, 15},
      // RFC 3551 gives 34 to H.263: no rtpmap needed.
      {"h263 static without rtpmap", H263("CIF=1;QCIF=1"), F(34, "", 0, {"CIF=1"}), "", true, "", "cif=1", 352, 288, 30},
      {"h263 mpi 0 and 33 ignored", H263("CIF=1;QCIF=1"), H263("CIF=0;QCIF=33")},
      {"h263 mpi 32", H263("CIF=1"), H263("CIF=32"), "", true, "", "cif=32", 352, 288, 0},
      {"h263 piece without value", H263("CIF=1"), H263("CIF=1;QCIF"), "", false, "wrong h.263 parameters format in sdp"},
      {"h263 trailing semicolon", H263("CIF=1"), H263("CIF=1;"), "", true, "", "cif=1", 352, 288, 30},
      {"h263 blanks inside a piece", H263("CIF=1"), H263(" cif = 1 ; QCIF=1")},
      {"h263 two fmtp", H263("CIF=1"), F(34, "H263", 90000, {"CIF=1", "QCIF=1"}), "", false,
       "parameters mismatch in sdp h.263 format, must be one parameter"},
      {"h263 no fmtp", H263("CIF=1"), F(34, "H263", 90000), "", false,
       "parameters mismatch in sdp h.263 format, must be one parameter"},
      {"h263 empty fmtp", H263("CIF=1"), H263(""), "", false, "empty parameters list in h.263 sdp format"},
      {"h263 other clock", H263("CIF=1"), F(34, "H263", 8000, {"CIF=1"})},
      {"h263p annexes", H263P("CIF=1;QCIF=1"), H263P("CIF=1;F;J"), "", true, "", "cif=1", 352, 288, 30},
      {"h263p trailing semicolon", H263P("CIF=1"), H263P("CIF=1;"), "", true, "", "cif=1", 352, 288, 30},
      {"h263p lower-case name", H263P("CIF=1"), F(96, "h263-1998", 90000, {"CIF=1"}), "", true, "", "cif=1", 352, 288, 30},
      {"h263p custom pairs", H263P("custom=1280,720,1;CIF=1"), H263P("custom=1280,720,2"), "", true, "",
       "custom=1280,720,2", 1280, 720, 15},
      {"h263p custom other size", H263P("custom=1280,720,1"), H263P("custom=1024,768,1")},
      {"h263p custom mpi 0 ignored", H263P("custom=1280,720,1;CIF=1"), H263P("custom=1280,720,0;CIF=1"), "", true, "",
       "cif=1", 352, 288, 30},
      {"h263p custom huge ignored", H263P("CIF=1"), H263P("custom=99999,2147483647,1;CIF=2"), "", true, "", "cif=2", 352,
       288, 15},
      {"h263p custom not numbers", H263P("CIF=1"), H263P("custom=a,b,c"), "", false, "wrong h.263+ parameters format in sdp"},
      {"h263p annex with two =", H263P("CIF=1"), H263P("CIF=1;F=1=2"), "", false, "wrong h.263+ parameters format in sdp"},
      {"h263p size without value", H263P("CIF=1"), H263P("CIF"), "", false, "wrong h.263+ parameters format in sdp"},
      {"h263p unknown junk ignored", H263P("CIF=1"), H263P("CIF=1;X;foo=1=2"), "", true, "", "cif=1", 352, 288, 30},
      // H.264, RFC 6184
      {"h264 narrowed", H264("profile-level-id=42e01f;packetization-mode=1;max-fs=3600"),
       H264("profile-level-id=42e01e;packetization-mode=1;max-fs=1620;max-mbps=40500", 109), "", true, "",
       "profile-level-id=42e01e;packetization-mode=1;max-fs=1620", 720, 480, 30, "3", "constrained-baseline"},
      {"h264 packetization differs", H264(kCb31), H264("profile-level-id=42e01f;packetization-mode=0")},
      {"h264 baseline against constrained", H264(kCb31), H264("profile-level-id=42001f;packetization-mode=1")},
      {"h264 level asymmetry on one side", H264(kCb31),
       H264("profile-level-id=42e01f;packetization-mode=1;level-asymmetry-allowed=1"), "", true, "",
       "profile-level-id=42e01f;packetization-mode=1", 1280, 720, 30, "3.1", "constrained-baseline"},
      {"h264 level asymmetry both keeps ours", H264("profile-level-id=42e01f;packetization-mode=1;level-asymmetry-allowed=1"),
       H264("profile-level-id=42e00d;packetization-mode=1;level-asymmetry-allowed=1"), "", true, "",
       "profile-level-id=42e01f;packetization-mode=1;level-asymmetry-allowed=1", 1280, 720, 30, "3.1"},
      {"h264 to 1080p", H264("profile-level-id=42e01f;packetization-mode=1;max-fs=8160;max-mbps=245000"),
       H264("profile-level-id=42e01f;packetization-mode=1;max-mbps=245000;max-fs=8160"), "", true, "",
       "profile-level-id=42e01f;packetization-mode=1;max-fs=8160;max-mbps=245000", 1920, 1080, 30, "4.1"},
      // Base64 parameter sets end in "=": only the first "=" separates name and value.
      {"h264 sprop with padding", H264(kCb31),
       H264("profile-level-id=42e01f;packetization-mode=1;sprop-parameter-sets=Z0LgH5ZUBQHtCAAAAwAIAAADAeB4oRCo,aM4xUg=="),
       "", true, "", "profile-level-id=42e01f;packetization-mode=1", 1280, 720, 30, "3.1"},
      {"h264 trailing and empty pieces", H264(kCb31), H264("profile-level-id=42e01f;;packetization-mode=1;"), "", true, "",
       "profile-level-id=42e01f;packetization-mode=1", 1280, 720, 30},
      {"h264 missing profile-level-id is baseline 1", H264("profile-level-id=42001f;packetization-mode=0"),
       H264("packetization-mode=0"), "", true, "", "profile-level-id=42000a;packetization-mode=0", 128, 96, 30, "1",
       "baseline"},
      {"h264 bad profile-level-id", H264(kCb31), H264("profile-level-id=zzzzzz;packetization-mode=1"), "", false,
       "wrong h.264 parameters format in sdp (profile-level-id)"},
      {"h264 bad packetization", H264(kCb31), H264("profile-level-id=42e01f;packetization-mode=3"), "", false,
       "wrong h.264 parameters format in sdp (packetization-mode)"},
      {"h264 bad asymmetry", H264(kCb31), H264("profile-level-id=42e01f;level-asymmetry-allowed=2"), "", false,
       "wrong h.264 parameters format in sdp (level-asymmetry-allowed)"},
      {"h264 bad max-fs", H264(kCb31), H264("profile-level-id=42e01f;max-fs=lots"), "", false,
       "wrong h.264 parameters format in sdp (max-fs)"},
      {"h264 piece without =", H264(kCb31), H264("profile-level-id=42e01f;packetization-mode"), "", false,
       "wrong h.264 parameters format in sdp"},
      {"h264 two fmtp", H264(kCb31), F(97, "H264", 90000, {kCb31, kCb31}), "", false,
       "parameters mismatch in sdp h.264 format, must be one parameter"},
      {"h264 empty fmtp", H264(kCb31), H264(""), "", false, "empty parameters list in h.264 sdp format"},
      // RFC 6236 image attributes of the remote's recv sets
      {"imageattr takes the best recv set", H264(kCb31), H264(kCb31), "97 send [x=1280,y=720] recv [x=1280,y=720,q=0.4] [x=640,y=360]",
       true, "", kCb31, 640, 360, 25, "", "", "640x360"},
      {"imageattr rfc 6236 3.1 ranges", H264(kCb31), H264(kCb31),
       "97 send [x=[480:16:800],y=[320:16:640],par=[1.2-1.3],q=0.6] [x=[176:8:208],y=[144:8:176],par=[1.2-1.3]] recv *",
       true, "", kCb31, 1280, 720, 30},
      {"imageattr rfc 6236 3.1 recv sizes", H264(kCb31), H264(kCb31),
       "97 recv [x=800,y=640,sar=1.1,q=0.6] [x=480,y=320] send [x=320,y=240]", true, "", kCb31, 800, 640, 25, "", "",
       "800x640"},
      {"imageattr rfc 6236 3.1 send then recv", H264(kCb31), H264(kCb31),
       "97 send [x=800,y=640,sar=1.1,q=0.6] [x=480,y=320] recv [x=330,y=250]", true, "", kCb31, 330, 250, 25, "", "",
       "330x250"},
      {"imageattr rfc 6236 3.1 recv with sar", H264(kCb31), H264(kCb31), "97 recv [x=800,y=640,sar=1.1] send [x=330,y=250]",
       true, "", kCb31, 800, 640, 25, "", "", "800x640"},
      {"imageattr send star", H264(kCb31), H264(kCb31), "97 send * recv [x=330,y=250]", true, "", kCb31, 330, 250, 25, "",
       "", "330x250"},
      {"imageattr without recv", H264(kCb31), H264(kCb31), "97 send [x=330,y=250]", true, "", kCb31, 1280, 720, 30},
      {"imageattr bad q", H264(kCb31), H264(kCb31), "97 recv [x=640,y=360,q=high]", true, "", kCb31, 1280, 720, 30},
      {"imageattr recv first then send", H264(kCb31), H264(kCb31), "* recv [x=320,y=240] send [x=1280,y=720]", true, "",
       kCb31, 320, 240, 25, "", "", "320x240"},
      {"imageattr only ranges", H264(kCb31), H264(kCb31), "97 recv [x=[320:16:640],y=[240:16:480]]", true, "", kCb31, 1280,
       720, 30},
      {"imageattr huge size ignored", H264(kCb31), H264(kCb31), "97 recv [x=100000,y=720]", true, "", kCb31, 1280, 720, 30},
      {"imageattr low rate floors at 1", H264("profile-level-id=42e00c;packetization-mode=1"),
       H264("profile-level-id=42e00c;packetization-mode=1"), "97 recv [x=320,y=240]", true, "",
       "profile-level-id=42e00c;packetization-mode=1", 320, 240, 10, "1.2", "", "320x240"},
  };
}

TEST(VideoNegotiatorTest, Table) {
  for (const VideoCase& c : VideoCases()) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> extra;
    // A row without imageattr passes no entry at all, which covers the empty case in
    // h264ParamsNegotiate.
    if (!c.imageattr.empty()) extra.push_back(c.imageattr);
    auto result = CompareMediaFormats(c.local, c.remote, extra);
    if (!c.error.empty()) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().Text(), c.error);
      continue;
    }
    ASSERT_TRUE(result.has_value()) << result.error().Text();
    // Two layers are checked in turn: the outer one says that the negotiation ended without an
    // error, the inner one whether the formats agree.
    ASSERT_EQ(result->has_value(), c.match);
    if (!c.match) continue;
    const FormatMatch& m = **result;
    EXPECT_EQ(m.Answer.Payload, c.local.Payload);
    EXPECT_EQ(m.Answer.Params, std::vector<std::string>{c.answer_fmtp});
    EXPECT_EQ(m.Media.Type, "video");
    // The two payload types differ in "h264 narrowed", 109 from the remote and 97 from us, which
    // would expose a swap.
    EXPECT_EQ(m.Media.SipPayloadType, c.remote.Payload);
    EXPECT_EQ(m.Media.KamuPayloadType, c.local.Payload);
    EXPECT_EQ(m.Media.Width, c.width);
    EXPECT_EQ(m.Media.Height, c.height);
    EXPECT_EQ(m.Media.Framerate, c.fps);
    if (!c.level.empty()) {
      EXPECT_EQ(m.Media.Level, c.level);
    }
    if (!c.profile.empty()) {
      EXPECT_EQ(m.Media.Profile, c.profile);
    }
    EXPECT_EQ(m.Media.Imageattr, c.applied);
  }
}

// Runs each text through the parser, the two name functions and the writer. Different texts can
// share one meaning: 42801f is written back as 42001f, and 4de01f as 42e01f. Level byte 0b is
// level 1.1 in 42e00b but 1.b in 42f00b, where the constraint flag 0x10 is set; the high profile
// marks 1.b with level byte 09 instead.
TEST(VideoNegotiatorTest, ProfileLevelIdVectors) {
  struct Row {
    std::string text;
    bool valid;
    std::string profile;
    std::string level;
    std::string canonical;
  };
  // The rejected rows cover a level byte, a profile and constraint bytes that are not accepted,
  // then lengths of five and seven digits, text that is not hex, and the empty string.
  const std::vector<Row> rows = {
      {"42e01f", true, "constrained-baseline", "3.1", "42e01f"},
      {"42E01F", true, "constrained-baseline", "3.1", "42e01f"},
      {"42801f", true, "baseline", "3.1", "42001f"},
      {"4d0032", true, "main", "5", "4d0032"},
      {"640c1f", true, "constrained-high", "3.1", "640c1f"},
      {"64001f", true, "high", "3.1", "64001f"},
      {"42f00b", true, "constrained-baseline", "1.b", "42f00b"},
      {"42100b", true, "baseline", "1.b", "42100b"},
      {"4d100b", true, "main", "1.b", "4d100b"},
      {"42e00b", true, "constrained-baseline", "1.1", "42e00b"},
      {"4de01f", true, "constrained-baseline", "3.1", "42e01f"},
      {"640009", true, "high", "1.b", "640009"},
      {"42e0ff", false},
      {"58001f", false},
      {"4d201f", false},
      {"640d1f", false},
      {"42e01", false},
      {"42e01f0", false},
      {"bad text", false},
      {"", false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    auto id = ParseProfileLevelId(r.text);
    ASSERT_EQ(id.has_value(), r.valid);
    if (!r.valid) continue;
    EXPECT_EQ(ProfileText(id->Profile), r.profile);
    EXPECT_EQ(LevelText(id->Level), r.level);
    EXPECT_EQ(ProfileLevelIdString(*id), r.canonical);
    // Writing and parsing again must give the same value, even where the canonical text differs
    // from the input, as with 42801f.
    EXPECT_EQ(ParseProfileLevelId(ProfileLevelIdString(*id)), id);
  }
}

// The first argument is our side and the second the remote, the order in which h264GetResultParams
// passes them. Swapping them would change the answer when asymmetry is allowed.
TEST(VideoNegotiatorTest, AnswerLevelRule) {
  auto id = [](const char* text) { return *ParseProfileLevelId(text); };
  EXPECT_EQ(H264AnswerProfileLevelId(id("42e01f"), id("42e00d"), false), id("42e00d"));
  // Same pair as above with asymmetry allowed: 1f is 31 and 0d is 13, so the answer moves from
  // level 1.3 to 3.1.
  EXPECT_EQ(H264AnswerProfileLevelId(id("42e01f"), id("42e00d"), true), id("42e01f"));
  EXPECT_EQ(H264AnswerProfileLevelId(id("42e00a"), id("42f00b"), false), id("42e00a"));  // 1 is below 1b
  // Different profiles have no common answer, even at the same level.
  EXPECT_EQ(H264AnswerProfileLevelId(id("42e01f"), id("64001f"), false), std::nullopt);
}

}  // namespace
}  // namespace medianegotiator
