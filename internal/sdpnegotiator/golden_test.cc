// Every offer of the SDP corpus against a few call profiles, answered with a fixed clock,
// ports and address, equals its reviewed golden file. A golden file changes only through an
// update run (testdata/update_golden.sh), which rewrites the files and shows their diff.

#include <gst/sdp/sdp.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "internal/sdpnegotiator/service.h"
#include "internal/sdpnegotiator/template.h"
#include "internal/sdpnegotiator/test_util.h"

namespace sdpnegotiator {
namespace {

namespace fs = std::filesystem;
using testing::FixedClock;
using testing::TestPayloads;

// One set of arguments for MakeSdpTemplate, besides the shared payloads and clock. The name ends
// up in the golden file names, so renaming a profile makes its old files stale.
struct Profile {
  std::string name;
  int64_t bandwidth;
  std::vector<std::string> audio, video, content;
};

// The phone profile lists no video or content formats, so its golden files show how offers with
// video are answered by an audio call.
const std::vector<Profile> kGoldenProfiles = {
    {"opus_h264", 1024, {"opus", "g711a"}, {"h264"}, {"h264"}},
    {"room", 1920, {"opus", "g722", "g711u", "g711a"}, {"h264", "h263p", "h263"}, {"h264", "h263p", "h263"}},
    {"phone", 256, {"g711u", "g711a"}, {}, {}},
};

using testutil::ReadFile;

// Gathers the .sdp files of both directories and sorts them, since directory_iterator gives no
// fixed order.
std::vector<fs::path> Offers() {
  std::vector<fs::path> files;
  for (const auto& dir : {fs::path(testutil::SourcePath("pkg/flatsdp/testdata/corpus")),
                          fs::path(testing::TestData()) / "offers"}) {
    for (const auto& entry : fs::directory_iterator(dir)) {
      if (entry.path().extension() == ".sdp") files.push_back(entry.path());
    }
  }
  std::sort(files.begin(), files.end());
  return files;
}

// Turns one negotiation into text. A parse failure or a negotiation error also becomes a golden
// line, so a changed error text shows up like a changed answer.
std::string Describe(const std::string& offer_text, const Profile& profile) {
  // Static, so one storage serves all calls and outlives each Service built on it.
  static testing::TempStorage storage;
  Service service(storage.DB(), logger::Logger(), Options{"", FixedClock});
  std::string out;
  auto offer = flatsdp::Parse(offer_text);
  if (!offer) return "offer: " + offer.error().Text() + "\n";
  auto local = MakeSdpTemplate(TestPayloads(), profile.bandwidth, profile.audio, profile.video, profile.content,
                               FixedClock);
  auto result = service.NegotiateSDP(*offer, local);
  if (result.Error) return "error: " + result.Error->Text() + "\n";
  std::string wire = testing::WireText(*result.AnswerSdp);
  testing::CheckWire(wire);
  // Carriage returns go only after CheckWire has seen the real wire text; the golden files hold
  // plain newlines.
  wire.erase(std::remove(wire.begin(), wire.end(), '\r'), wire.end());
  out += "--- answer\n" + wire;
  out += "--- streams\n";
  out += "audio: " + medianegotiator::String(result.InternalAudio) + "\n";
  out += "dtmf: " + std::to_string(result.DtmfPayloadType) + "\n";
  out += "video: " + medianegotiator::String(result.InternalVideo) + "\n";
  out += "content: " + medianegotiator::String(result.InternalContent) + "\n";
  out += "bfcp: " + medianegotiator::String(result.InternalApplication) + "\n";
  return out;
}

TEST(AnswerGoldenTest, CorpusAnswers) {
  // Any value turns updating on, even an empty one, because only presence is tested.
  bool update = std::getenv("SDP_GOLDEN_UPDATE") != nullptr;
  fs::path golden_dir = fs::path(testing::TestData()) / "golden";
  auto offers = Offers();
  // Without a lower bound, a misplaced corpus would let the comparison loop pass with nothing
  // compared.
  ASSERT_GE(offers.size(), 20u);
  std::set<std::string> expected_files;
  for (const auto& offer : offers) {
    for (const auto& profile : kGoldenProfiles) {
      // An offer a.sdp under profile phone gives a.phone.golden. The directory is not part of the
      // name, so stems have to differ across both directories.
      std::string name = offer.stem().string() + "." + profile.name + ".golden";
      SCOPED_TRACE(name);
      expected_files.insert(name);
      std::string got = Describe(ReadFile(offer), profile);
      fs::path file = golden_dir / name;
      if (update) {
        std::ofstream(file, std::ios::binary) << got;
        continue;
      }
      // A missing file ends the test here, while a differing one is reported and the loop goes on.
      ASSERT_TRUE(fs::exists(file)) << "no golden file; run internal/sdpnegotiator/testdata/update_golden.sh";
      EXPECT_EQ(got, ReadFile(file));
    }
  }
  // No golden file stays behind for an offer or profile that is gone.
  for (const auto& entry : fs::directory_iterator(golden_dir)) {
    std::string name = entry.path().filename().string();
    if (expected_files.contains(name)) continue;
    if (update) {
      fs::remove(entry.path());
    } else {
      ADD_FAILURE() << "stale golden file " << name;
    }
  }
}

}  // namespace
}  // namespace sdpnegotiator
