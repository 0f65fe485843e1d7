// A fixed-seed mutation run over fmtp and rtpmap texts: every negotiator must give a match, no
// match or an error, never a crash or undefined behaviour (the suite runs under ASan+UBSan).

#include <random>

#include <gtest/gtest.h>

#include "internal/medianegotiator/bfcp.h"
#include "internal/medianegotiator/media.h"
#include "internal/medianegotiator/negotiators.h"
#include "internal/medianegotiator/test_util.h"
#include "pkg/flatsdp/reader.h"

namespace medianegotiator {
namespace {

using testing::F;

// Covers the parameter styles of several codecs plus an image attribute and a floorid, so a codec
// often receives text meant for another one.
const std::vector<std::string> kSeeds = {
    "0-15",
    "0-11,16",
    "0-16",
    "0-15, 16",
    "maxplaybackrate=48000; stereo=1; sprop-stereo=1; useinbandfec=1",
    "minptime=10;useinbandfec=1",
    "CIF=1;QCIF=1;SQCIF=1;CIF4=2;CIF16=3",
    "CIF=1;F;J;T;custom=1280,720,2;PAR=12:11;CPCF=30000,1001,1,1,1,1,1,1;BPP=1024;HRD=1;MAXBR=2000",
    "profile-level-id=42e01f;packetization-mode=1;level-asymmetry-allowed=1",
    "profile-level-id=428016;max-br=5000;max-mbps=490000;max-fs=8160;packetization-mode=1",
    "profile-level-id=640c1f;sprop-parameter-sets=Z0LgH5ZUBQHtCAAAAwAIAAADAeB4oRCo,aM4xUg==",
    "97 send [x=1280,y=720] recv [x=1280,y=720,q=0.4] [x=640,y=360]",
    "1 mstrm:2",
};

// Each name has a row in the codec table once lowered, so an unchanged name always finds a
// negotiator.
const std::vector<std::string> kNames = {"PCMU", "PCMA", "G722", "opus", "telephone-event", "H263", "H263-1998", "H264"};

// Mixes digits and separators with a tab and a byte outside ASCII, which is negative where char is
// signed.
const std::string kAlphabet = "0123456789=;,- :[]xyq.abcfHhPpMm\t\xff";

// Applies one to four random edits, each working on the result of the one before.
std::string Mutate(std::mt19937& rng, std::string text) {
  int steps = 1 + static_cast<int>(rng() % 4);
  for (int i = 0; i < steps; ++i) {
    // The position may equal the length, which is valid for an insertion, so the erasing and
    // overwriting cases check it again. It is drawn anew on every step because the length changes.
    size_t at = text.empty() ? 0 : rng() % (text.size() + 1);
    switch (rng() % 7) {
      case 0: text.insert(at, 1, kAlphabet[rng() % kAlphabet.size()]); break;
      case 1:
        if (!text.empty() && at < text.size()) text.erase(at, 1 + rng() % 3);
        break;
      case 2:
        if (at < text.size()) text[at] = kAlphabet[rng() % kAlphabet.size()];
        break;
      case 3: text.insert(at, std::to_string(rng()) + std::to_string(rng())); break;  // numbers past 64 bits
      case 4: text.insert(at, (rng() % 2) != 0 ? "=" : ";;"); break;
      case 5: text.insert(at, (rng() % 2) != 0 ? "-0" : "custom=0,0,0"); break;
      // Repeats a prefix at the end: "0-15" with position 2 becomes "0-150-".
      default: text += text.substr(0, at); break;
    }
  }
  return text;
}

// Each round compares one remote format with eight local ones, feeds the same text to the smaller
// parsers and finally sends it through the SDP reader.
TEST(MediaNegotiatorMutationTest, FmtpAndRtpmapTexts) {
  std::mt19937 rng(20261215);
  constexpr int kCases = 10000;
  int matches = 0;
  for (int i = 0; i < kCases; ++i) {
    std::string fmtp = Mutate(rng, kSeeds[rng() % kSeeds.size()]);
    std::string other = Mutate(rng, kSeeds[rng() % kSeeds.size()]);
    const std::string& name = kNames[rng() % kNames.size()];
    // About a third of the rounds draw from the full range 0 to 127; the others stay in the
    // dynamic range 96 to 127.
    int pt = (rng() % 3) == 0 ? static_cast<int>(rng() % 128) : 96 + static_cast<int>(rng() % 32);
    int clock = (rng() % 2) != 0 ? 90000 : static_cast<int>(rng() % 100000);
    flatsdp::Format remote = F(pt, (rng() % 5) == 0 ? Mutate(rng, name) : name, clock, {fmtp},
                               static_cast<int>(rng() % 3));
    // The first four types reach their negotiator directly, even when the random name belongs to
    // another codec. The rest are chosen by name.
    for (int local_pt : {0, 8, 9, 34, 96, 97, 101, 111}) {
      // Copying the channel count from the remote keeps a difference there from hiding the other
      // comparisons.
      flatsdp::Format local = F(local_pt, name, clock, {other}, remote.Channels);
      auto result = CompareMediaFormats(local, remote, {fmtp});
      // Counts only real matches; errors and plain mismatches are equally acceptable results.
      if (result && result->has_value()) ++matches;
    }
    Media media;
    // The frame rate covers the whole uint8_t range, including 0.
    media.Framerate = static_cast<uint8_t>(rng() % 256);
    applyImageattr(media, fmtp);
    (void)dtmfParseParamString(fmtp);
    (void)opusParseParamString(fmtp);
    (void)bfcpFloorMstrmConvert(fmtp);

    // The same texts through the SDP reader, as a peer's offer would bring them.
    std::string sdp = "v=0\r\no=- 1 1 IN IP4 192.0.2.1\r\ns=-\r\nt=0 0\r\nm=video 5000 RTP/AVP " + std::to_string(pt) +
                      "\r\na=rtpmap:" + std::to_string(pt) + " " + Mutate(rng, name + "/90000") + "\r\na=fmtp:" +
                      std::to_string(pt) + " " + fmtp + "\r\n";
    // The reader may reject the mutated text, and front() needs at least one media line, so both
    // are checked first.
    if (auto parsed = flatsdp::Parse(sdp); parsed && !parsed->Media.empty()) {
      for (const auto& format : parsed->Media.front().Format) {
        (void)CompareMediaFormats(F(97, "H264", 90000, {"profile-level-id=42e01f;packetization-mode=1"}), format, {});
        (void)CompareMediaFormats(F(101, "telephone-event", 8000, {"0-15"}), format, {});
        (void)CompareMediaFormats(F(96, "H263-1998", 90000, {"CIF=1;QCIF=1"}), format, {});
      }
    }
  }
  // The seeds are valid texts; a fair share of their mutations still agree.
  EXPECT_GT(matches, 0);
}

}  // namespace
}  // namespace medianegotiator
