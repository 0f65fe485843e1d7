// The RFC 4733 captures the call tests write, read back by tshark: every key once, as an event
// with its marked start, growing duration and three end packets, on one sequence line.

#include <gtest/gtest.h>

#include <sstream>

#include "test/callctl/rtp_event_pcap.h"
#include "test/tools/process/process.h"
#include "test/util/files.h"

namespace callctl {
namespace {

// Each capture is written to a temporary directory, decoded by tshark into one Packet per output
// line, and checked against what a packet's place in its key's run predicts. A second capture then
// carries on from the first; only its sequence number is compared, since the RTP timestamp is not
// among the fields read.
struct Packet {
  int seq, marker, event, end, duration;
};

// Nothing in a capture says what its UDP payloads are, so the two -d rules must match the
// destination port and payload type the writer uses. The result is empty if tshark does not start.
std::vector<Packet> Decoded(const std::string& path) {
  auto tshark = testproc::Process::Start({"tshark", "-r", path, "-d", "udp.port==4002,rtp", "-d", "rtp.pt==101,rtpevent",
                                          "-T", "fields", "-E", "separator=,", "-e", "rtp.seq", "-e", "rtp.marker",
                                          "-e", "rtpevent.event_id", "-e", "rtpevent.end_of_event", "-e",
                                          "rtpevent.duration"},
                                         {.pipe_stdout = true});
  std::vector<Packet> packets;
  if (!tshark) return packets;
  while (auto line = tshark->ReadLine(testproc::Process::kStdout, std::chrono::seconds(30))) {
    Packet p{};
    char comma;
    std::istringstream in(*line);
    // A line missing any of the five numbers is dropped, and so shows up as a wrong packet count.
    if (in >> p.seq >> comma >> p.marker >> comma >> p.event >> comma >> p.end >> comma >> p.duration)
      packets.push_back(p);
  }
  tshark->Wait();
  return packets;
}

TEST(RtpEventPcap, EveryKeyOnceAsTsharkReadsIt) {
  testutil::TempDir dir{"key-pcap"};
  const std::string path = dir.File("keys.pcap");
  const std::string keys = "0123456789*#AD";
  // 60 ms gives 60 / 20 = 3 updates, plus 3 end packets: 6 per key, 84 for the 14 keys.
  ASSERT_TRUE(WriteKeyPcap(path, keys, {.key_ms = 60}));
  const auto packets = Decoded(path);
  ASSERT_EQ(packets.size(), keys.size() * 6) << "three updates and three end packets per key";
  std::string ends;
  for (std::size_t i = 0; i < packets.size(); ++i) {
    const auto& p = packets[i];
    // Runs from 1000 to 1083, so the 16-bit number does not wrap here.
    EXPECT_EQ(p.seq, packets[0].seq + static_cast<int>(i));
    const std::size_t at = i % 6;
    EXPECT_EQ(p.marker, at == 0 ? 1 : 0) << i;
    EXPECT_EQ(p.end, at >= 3 ? 1 : 0) << i;
    // 160, 320, 480, then 480 again on each end packet.
    EXPECT_EQ(p.duration, 160 * static_cast<int>(std::min<std::size_t>(at + 1, 3))) << i;
    // Taking only the first end packet counts each key once; the string is indexed by event code,
    // so D is 15.
    if (at == 3) ends += "0123456789*#ABCD"[p.event];
  }
  EXPECT_EQ(ends, keys);
  // A capture that goes on from this one starts where it ended.
  const KeyPcapOptions first{.key_ms = 60};
  // Sequence 1000 + 14 * 6 = 1084, timestamp 8000 + 14 * (960 + 1600) = 43840.
  const KeyPcapOptions next{.key_ms = 60, .first_seq = NextSeq(first, keys.size()),
                            .first_timestamp = NextTimestamp(first, keys.size())};
  ASSERT_TRUE(WriteKeyPcap(dir.File("next.pcap"), "5", next));
  const auto more = Decoded(dir.File("next.pcap"));
  ASSERT_FALSE(more.empty());
  EXPECT_EQ(more[0].seq, packets.back().seq + 1);
  // The x has no event code, which fails the whole capture before the file is opened.
  EXPECT_FALSE(WriteKeyPcap(dir.File("bad.pcap"), "12x"));
}

}  // namespace
}  // namespace callctl
