#include <gtest/gtest.h>

// The case tables leave trailing fields at their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include "internal/medianegotiator/media.h"
#include "internal/medianegotiator/negotiators.h"
#include "internal/medianegotiator/test_util.h"

namespace medianegotiator {
namespace {

using testing::F;

// One row: local and remote format, and what must come out. `error` set: the comparison fails
// with that text; `match` false: no match; else the answer's payload type and fmtp and the
// stream's payload types.
struct Case {
  std::string name;
  flatsdp::Format local;
  flatsdp::Format remote;
  bool match = false;
  std::string error;
  int answer_pt = -1;
  std::vector<std::string> answer_params;
  int sip_pt = -1;
  int kamu_pt = -1;
  std::string answer_name;
  int answer_clock = -1;
  int answer_channels = 0;
};

const flatsdp::Format kPcmu = F(0, "PCMU", 8000);
const flatsdp::Format kPcma = F(8, "PCMA", 8000);
const flatsdp::Format kG722 = F(9, "G722", 8000);
const flatsdp::Format kOpus = F(111, "opus", 48000, {"maxplaybackrate=48000;useinbandfec=1"}, 2);
const flatsdp::Format kDtmf = F(101, "telephone-event", 8000, {"0-15"});

std::vector<Case> Cases() {
  return {
      {"pcmu without rtpmap", kPcmu, F(0, "", 0), true, "", 0, {}, 0, 0, "PCMU", 8000},
      {"pcmu at 16 kHz", kPcmu, F(0, "PCMU", 16000)},
      {"pcmu lower-case name", kPcmu, F(0, "pcmu", 8000), true, "", 0, {}, 0, 0, "PCMU", 8000},
      {"pcmu other payload", kPcmu, F(8, "PCMU", 8000)},
      {"pcma", kPcma, F(8, "PCMA", 8000), true, "", 8, {}, 8, 8, "PCMA", 8000},
      {"pcma against pcmu", kPcma, F(0, "PCMU", 8000)},
      {"local g722 lower case", F(9, "g722", 8000), F(9, "G722", 8000)},
      {"remote g722 lower case", kG722, F(9, "g722", 8000), true, "", 9, {}, 9, 9, "G722", 8000},
      {"static type 3 never matches", F(3, "GSM", 8000), F(3, "GSM", 8000)},
      // Media subtypes are case-insensitive (RFC 4855), so "OPUS" at 96 is opus.
      {"opus upper case", kOpus, F(96, "OPUS", 48000, {}, 2), true, "", 111, {"maxplaybackrate=48000;useinbandfec=1"},
       96, 111, "OPUS", 48000, 2},
      {"opus channels", kOpus, F(96, "opus", 48000, {}, 1), false, "opus - different number of channels"},
      {"opus clock", kOpus, F(96, "opus", 16000, {}, 2), false, "opus - different codec names or clockrates"},
      {"opus narrowed", kOpus, F(96, "opus", 48000, {"maxplaybackrate=16000;stereo=1"}, 2), true, "", 111,
       {"maxplaybackrate=16000;useinbandfec=1"}, 96, 111, "opus", 48000, 2},
      // RFC 7587 section 7 writes blanks after the semicolons.
      {"opus fmtp with blanks", kOpus, F(96, "opus", 48000, {"maxplaybackrate=16000; sprop-maxcapturerate=16000; stereo=0"}, 2),
       true, "", 111, {"maxplaybackrate=16000;useinbandfec=1"}, 96, 111, "opus", 48000, 2},
      {"opus junk pieces ignored", kOpus, F(96, "opus", 48000, {";;maxplaybackrate=x;=5;maxplaybackrate=8000=1"}, 2), true,
       "", 111, {"maxplaybackrate=48000;useinbandfec=1"}, 96, 111, "opus", 48000, 2},
      {"local opus misnamed", F(111, "Opus", 48000, {}, 2), F(96, "opus", 48000, {}, 2), false,
       "opus - local.Name != opus"},
      {"vp8 not supported", F(100, "VP8", 90000), F(100, "VP8", 90000), false, "not supported codec"},
      {"dynamic names differ", kOpus, F(96, "speex", 48000)},
      // telephone-event, RFC 4733
      {"dtmf remote without fmtp", kDtmf, F(100, "telephone-event", 8000), true, "", 100, {"0-15"}, 100, 101,
       "telephone-event", 8000},
      {"dtmf same text", kDtmf, F(100, "telephone-event", 8000, {"0-15"}), true, "", 100, {"0-15"}, 100, 101,
       "telephone-event", 8000},
      {"dtmf 0-16 against 0-15", kDtmf, F(100, "telephone-event", 8000, {"0-16"}), true, "", 101, {"0-15"}, 100, 101,
       "telephone-event", 8000},
      {"dtmf 16 only", kDtmf, F(100, "telephone-event", 8000, {"16"})},
      {"dtmf 0-15,16 against 0-16", F(101, "telephone-event", 8000, {"0-16"}),
       F(100, "telephone-event", 8000, {"0-15,16"}), true, "", 101, {"0-16"}, 100, 101, "telephone-event", 8000},
      {"dtmf 0-11,16", kDtmf, F(100, "telephone-event", 8000, {"0-11,16"}), true, "", 101, {"0-11"}, 100, 101,
       "telephone-event", 8000},
      {"dtmf runs", F(101, "telephone-event", 8000, {"0-11,16"}), F(100, "telephone-event", 8000, {"0-20"}), true, "",
       101, {"0-11,16"}, 100, 101, "telephone-event", 8000},
      {"dtmf blank after comma", kDtmf, F(100, "telephone-event", 8000, {"0-15, 16"}), false,
       "wrong telephone-event parameters format in sdp"},
      {"dtmf value too large", kDtmf, F(100, "telephone-event", 8000, {"0-256"}), false,
       "wrong telephone-event parameters format in sdp"},
      {"dtmf three parts", kDtmf, F(100, "telephone-event", 8000, {"0-5-9"}), false,
       "wrong telephone-event parameters format in sdp"},
      {"dtmf no clock on one side", F(101, "telephone-event", 0, {"0-15"}), F(100, "telephone-event", 8000), true, "",
       100, {"0-15"}, 100, 101, "telephone-event", 8000},
      {"dtmf 48 kHz", kDtmf, F(100, "telephone-event", 48000)},
      {"dtmf two remote fmtp", kDtmf, F(100, "telephone-event", 8000, {"0-15", "16"}), false,
       "parameters mismatch in sdp telephone-event format, must be up to 1 parameter for remote 1 & 1 for local"},
      {"dtmf local without fmtp", F(101, "telephone-event", 8000), F(100, "telephone-event", 8000), false,
       "parameters mismatch in sdp telephone-event format, must be up to 1 parameter for remote 1 & 1 for local"},
  };
}

TEST(AudioNegotiatorTest, Table) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    auto result = CompareMediaFormats(c.local, c.remote, {});
    if (!c.error.empty()) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().Text(), c.error);
      continue;
    }
    ASSERT_TRUE(result.has_value()) << result.error().Text();
    ASSERT_EQ(result->has_value(), c.match);
    if (!c.match) continue;
    const FormatMatch& m = **result;
    EXPECT_EQ(m.Answer.Payload, c.answer_pt);
    EXPECT_EQ(m.Answer.Params, c.answer_params);
    EXPECT_EQ(m.Answer.Name, c.answer_name);
    EXPECT_EQ(m.Answer.ClockRate, c.answer_clock);
    EXPECT_EQ(m.Answer.Channels, c.answer_channels);
    EXPECT_EQ(m.Media.Type, "audio");
    EXPECT_EQ(m.Media.SipPayloadType, c.sip_pt);
    EXPECT_EQ(m.Media.KamuPayloadType, c.kamu_pt);
  }
}

TEST(AudioNegotiatorTest, EventListWriting) {
  struct Row {
    std::set<int> events;
    std::string text;
  };
  for (const Row& r : std::vector<Row>{{{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 16}, "0-11,16"},
                                       {{1, 3, 4}, "1,3-4"},
                                       {{7}, "7"},
                                       {{}, ""}}) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(dtmfWriteEventList(r.events), r.text);
  }
  auto reversed = dtmfParseParamString("9-3");
  ASSERT_TRUE(reversed.has_value());
  EXPECT_TRUE(reversed->empty());
}

TEST(AudioNegotiatorTest, LogTexts) {
  Media audio{.Type = "audio", .SipPayloadType = 8, .KamuPayloadType = 8, .Name = "PCMA", .Clockrate = 8000, .Bitrate = 64};
  EXPECT_EQ(String(audio), "media for translator/sfu - audio: Sip/Kamu PT 8/8, PCMA/8000 64 Kbps");
  EXPECT_EQ(ShortString(audio), "PCMA/8000 64 Kbps");
  Media video{.Type = "video", .SubType = "main", .SipPayloadType = 109, .KamuPayloadType = 97, .Name = "H264",
              .Clockrate = 90000, .Profile = "constrained-baseline", .Level = "3.1", .Width = 1280, .Height = 720,
              .Framerate = 30, .Bitrate = 1024, .DualVideoBitrate = 512};
  EXPECT_EQ(String(video),
            "media for translator/sfu - video/content: main, Sip/Kamu PT 109/97, H264/90000 1280x720/30 1024 Kbps "
            "(dual video bitrate is 512 kbps), profile constrained-baseline, level 3.1");
  EXPECT_EQ(ShortString(video), "H264/90000 1280x720/30 1024 Kbps");
  EXPECT_EQ(String(std::nullopt), "media is nil");
  EXPECT_EQ(ShortString(std::nullopt), "none");
  EXPECT_EQ(String(Media{.Type = "text"}), "media.Type text, add fields in String() for it");
}

}  // namespace
}  // namespace medianegotiator
