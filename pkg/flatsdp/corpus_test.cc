// Every offer of the corpus (captured from real peers by testdata/capture.py, and written by
// hand after RFC examples and common devices) must survive a round trip through our reader
// and writer, and what we write must read the same in GStreamer's independent SDP parser.

#include <gst/sdp/sdp.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "pkg/flatsdp/reader.h"
#include "pkg/flatsdp/writer.h"
#include "test/util/files.h"

// Two tests share one sorted list of corpus files. The first parses a file, writes the session,
// parses the written text and compares the two sessions, then compares that text as GStreamer
// reads it with the first session; attributes are flattened on both sides into sorted key and
// value lists. The second hands each file, and edited copies of it, to the fuzz entry, which
// aborts the process when an invariant breaks, so that test has no expectations of its own.
extern "C" int FlatSdpFuzzOne(const uint8_t* data, size_t size);

namespace flatsdp {
namespace {

namespace fs = std::filesystem;

fs::path CorpusDir() { return testutil::SourcePath("pkg/flatsdp/testdata/corpus"); }

// Directory order is unspecified. One random generator runs through all files in turn, so without
// the sort the mutations would differ from machine to machine.
std::vector<fs::path> CorpusFiles() {
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(CorpusDir())) {
    if (entry.path().extension() == ".sdp") files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

using testutil::ReadFile;

using AttrList = std::vector<std::pair<std::string, std::string>>;

// The a= lines that our model says a media (or the session) carries, as key and value.
AttrList ModelAttrs(const std::vector<Format>& formats, const std::string& mode, const std::vector<Attr>& attrs) {
  // The reader moves rtpmap, rtcp-fb, fmtp and direction lines out of the attribute list, so they
  // are rebuilt here: payload 101, name telephone-event, rate 8000 and no channels give "101
  // telephone-event/8000".
  AttrList out;
  for (const Format& f : formats) {
    std::string pt = std::to_string(f.Payload);
    if (!f.Name.empty()) {
      std::string map = pt + " " + f.Name + "/" + std::to_string(f.ClockRate);
      if (f.Channels > 0) map += "/" + std::to_string(f.Channels);
      out.emplace_back("rtpmap", map);
    }
    for (const auto& fb : f.Feedback) out.emplace_back("rtcp-fb", pt + " " + fb);
    // An fmtp that held only the payload type is kept as an empty parameter text and must come
    // back without a trailing blank.
    for (const auto& p : f.Params) out.emplace_back("fmtp", p.empty() ? pt : pt + " " + p);
  }
  if (!mode.empty()) out.emplace_back(mode, "");
  for (const Attr& a : attrs) out.emplace_back(a.Name, a.Value);
  // The model does not keep where a format's lines stood among the others, so both sides are
  // sorted and order is not compared.
  std::sort(out.begin(), out.end());
  return out;
}

// The getter is passed in because sessions and media have separate accessors in GStreamer; a null
// key or value becomes an empty text so that it compares with the model.
template <class Get>
AttrList GstAttrs(guint count, Get get) {
  AttrList out;
  for (guint i = 0; i < count; ++i) {
    const GstSDPAttribute* a = get(i);
    out.emplace_back(a->key ? a->key : "", a->value ? a->value : "");
  }
  std::sort(out.begin(), out.end());
  return out;
}

void ExpectGstAgrees(const std::string& text, const Session& s) {
  GstSDPMessage* msg = nullptr;
  // A failing ASSERT leaves only this helper; the calling loop goes on with the next file.
  ASSERT_EQ(gst_sdp_message_new(&msg), GST_SDP_OK);
  ASSERT_EQ(gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(text.data()), text.size(), msg), GST_SDP_OK);
  EXPECT_STREQ(gst_sdp_message_get_version(msg), "0");
  EXPECT_EQ(gst_sdp_message_get_origin(msg)->addr, s.Origin.Address);
  EXPECT_EQ(GstAttrs(gst_sdp_message_attributes_len(msg), [&](guint i) { return gst_sdp_message_get_attribute(msg, i); }),
            ModelAttrs({}, s.Mode, s.Attributes));
  ASSERT_EQ(gst_sdp_message_medias_len(msg), s.Media.size());
  for (guint i = 0; i < s.Media.size(); ++i) {
    SCOPED_TRACE("m-line " + std::to_string(i + 1));
    const Media& m = s.Media[i];
    const GstSDPMedia* g = gst_sdp_message_get_media(msg, i);
    EXPECT_EQ(gst_sdp_media_get_media(g), m.Type);
    EXPECT_EQ(static_cast<int>(gst_sdp_media_get_port(g)), m.Port);
    EXPECT_EQ(static_cast<int>(gst_sdp_media_get_num_ports(g)), m.PortNum);
    EXPECT_EQ(gst_sdp_media_get_proto(g), m.Proto);
    std::string formats;
    for (guint f = 0; f < gst_sdp_media_formats_len(g); ++f) {
      formats += (f ? " " : "") + std::string(gst_sdp_media_get_format(g, f));
    }
    std::string want;
    for (const Format& f : m.Format) want += (want.empty() ? "" : " ") + std::to_string(f.Payload);
    // RTP lines are compared as payload numbers joined by blanks, "0 101"; other protocols have no
    // Format entries and keep their text in FormatDescr.
    EXPECT_EQ(formats, m.Format.empty() ? m.FormatDescr : want);
    EXPECT_EQ(GstAttrs(gst_sdp_media_attributes_len(g), [&](guint a) { return gst_sdp_media_get_attribute(g, a); }),
              ModelAttrs(m.Format, m.Mode, m.Attributes));
  }
  gst_sdp_message_free(msg);
}

TEST(CorpusTest, RoundTripAndOracle) {
  auto files = CorpusFiles();
  // Guards against a missing or nearly empty corpus, with which the loop would pass without
  // testing much.
  ASSERT_GE(files.size(), 20u);
  for (const auto& path : files) {
    SCOPED_TRACE(path.filename().string());
    auto first = Parse(ReadFile(path));
    ASSERT_TRUE(first.has_value()) << first.error().Text();
    auto text = Write(*first);
    ASSERT_TRUE(text.has_value()) << text.error().Text();
    auto second = Parse(*text);
    ASSERT_TRUE(second.has_value()) << second.error().Text();
    EXPECT_EQ(*second, *first);
    ExpectGstAgrees(*text, *first);
  }
}

// The fuzz entry's invariants over the corpus and over seeded random mutations of it, so
// that every test run, not only fuzzing sessions, walks the reader's error paths.
TEST(CorpusTest, FuzzEntryOnMutatedCorpus) {
  std::mt19937 rng(20240611);
  const std::string alphabet = "=:/ \r\n\t0123456789amvcbtorzk*-\x00\xff";
  for (const auto& path : CorpusFiles()) {
    std::string base = ReadFile(path);
    FlatSdpFuzzOne(reinterpret_cast<const uint8_t*>(base.data()), base.size());
    for (int round = 0; round < 300; ++round) {
      std::string text = base;
      int edits = 1 + static_cast<int>(rng() % 4);
      // The emptiness test comes first because a deletion can remove the last byte, and the modulo
      // below needs a size above zero.
      for (int e = 0; e < edits && !text.empty(); ++e) {
        size_t at = rng() % text.size();
        switch (rng() % 3) {
          case 0: text[at] = alphabet[rng() % alphabet.size()]; break;
          case 1: text.insert(at, 1, alphabet[rng() % alphabet.size()]); break;
          // Removes 1 to 8 bytes; erase stops at the end of the text when fewer are left.
          default: text.erase(at, 1 + rng() % 8); break;
        }
      }
      FlatSdpFuzzOne(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    }
  }
}

}  // namespace
}  // namespace flatsdp
