#include "pkg/webrtc/peer/sctp_channels.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <functional>
#include <optional>
#include <random>
#include <thread>

namespace webrtc::peer {
namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;
using std::chrono::milliseconds;

// The library's timers are the process's: every test reads this one clock, the system's
// moved ahead by what the tests added, so it never goes back.
std::atomic<Clock::rep> g_clock_offset{0};
Clock::time_point Now() { return Clock::now() + Clock::duration(g_clock_offset.load()); }
void Advance(Clock::duration d) { g_clock_offset += d.count(); }

// CRC32c (RFC 4960 appendix B), bit by bit: an oracle of its own for the packets we craft.
std::uint32_t Crc32c(std::span<const std::uint8_t> bytes) {
  std::uint32_t crc = 0xffffffff;
  for (std::uint8_t b : bytes) {
    crc ^= b;
    for (int i = 0; i < 8; ++i) crc = (crc >> 1) ^ (0x82f63b78 & (0u - (crc & 1)));
  }
  return ~crc;
}
void SetChecksum(Bytes& packet) {
  packet[8] = packet[9] = packet[10] = packet[11] = 0;
  const std::uint32_t crc = Crc32c(packet);
  for (int i = 0; i < 4; ++i) packet[8 + i] = static_cast<std::uint8_t>(crc >> (8 * i));
}

std::uint32_t Get32(const Bytes& b, std::size_t at) {
  return std::uint32_t{b[at]} << 24 | std::uint32_t{b[at + 1]} << 16 | std::uint32_t{b[at + 2]} << 8 | b[at + 3];
}
void Put16(Bytes& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}
void Put32(Bytes& b, std::uint32_t v) {
  Put16(b, static_cast<std::uint16_t>(v >> 16));
  Put16(b, static_cast<std::uint16_t>(v));
}

// The offset of the packet's first DATA chunk, if it has one.
std::optional<std::size_t> DataChunk(const Bytes& packet) {
  for (std::size_t at = 12; at + 4 <= packet.size();) {
    const std::size_t length = std::size_t{packet[at + 2]} << 8 | packet[at + 3];
    if (packet[at] == 0) return at;
    if (length < 4) return std::nullopt;
    at += (length + 3) & ~std::size_t{3};
  }
  return std::nullopt;
}

// One end: its association and what it sent that was not delivered yet.
struct End {
  std::deque<Bytes> wire;
  std::vector<Bytes> sent;  // everything, for the tests that craft packets from it
  std::vector<DataChannel> opened;
  std::vector<std::string> closed;
  std::unique_ptr<SctpChannels> sctp;  // destroyed first: its ABORT goes into the fields above
};

// Two associations back to back in memory.
class Pair {
 public:
  explicit Pair(SctpOptions a_options = {}, SctpOptions b_options = {}) {
    Make(a, a_options);
    Make(b, b_options);
  }

  // Delivers what each end sent to the other until both are quiet; `lose` drops a packet
  // (from a when its first argument is true).
  void Pump(const std::function<bool(bool, const Bytes&)>& lose = {}) {
    for (int rounds = 0; rounds < 1000 && (!a.wire.empty() || !b.wire.empty()); ++rounds) {
      Deliver(a, b, true, lose);
      Deliver(b, a, false, lose);
    }
    ASSERT_TRUE(a.wire.empty() && b.wire.empty()) << "the ends never went quiet";
  }
  // Ticks both ends each 10 ms of the system's clock until `done`, delivering between ticks,
  // as an owner's loop does: the library times the retransmission of DATA and its heartbeats
  // by the system's clock as well as by its ticks.
  bool RunUntil(const std::function<bool()>& done, Clock::duration limit = std::chrono::seconds(30)) {
    const Clock::time_point give_up = Clock::now() + limit;
    while (!done() && Clock::now() < give_up) {
      std::this_thread::sleep_for(milliseconds(10));
      a.sctp->Tick(Now());
      b.sctp->Tick(Now());
      Pump();
    }
    return done();
  }
  // Moves the clock ahead in steps until `done`, ticking both ends and delivering between
  // ticks: for the timers the library keeps by its ticks alone (INIT's).
  bool TickUntil(const std::function<bool()>& done, Clock::duration limit = std::chrono::seconds(30)) {
    for (Clock::duration waited{}; waited < limit; waited += milliseconds(100)) {
      if (done()) return true;
      Advance(milliseconds(100));
      a.sctp->Tick(Now());
      b.sctp->Tick(Now());
      Pump();
    }
    return done();
  }
  void Connect() {
    ASSERT_TRUE(a.sctp->Start(DtlsRole::kClient));
    ASSERT_TRUE(b.sctp->Start(DtlsRole::kServer));
    Pump();
    ASSERT_TRUE(a.sctp->Established() && b.sctp->Established());
  }

  End a, b;

 private:
  static void Make(End& end, const SctpOptions& options) {
    SctpHandlers handlers;
    handlers.send = [&end](std::span<const std::uint8_t> packet) {
      end.wire.emplace_back(packet.begin(), packet.end());
      end.sent.emplace_back(packet.begin(), packet.end());
    };
    handlers.channel_open = [&end](const DataChannel& c) { end.opened.push_back(c); };
    handlers.closed = [&end](const std::string& cause) { end.closed.push_back(cause); };
    auto made = SctpChannels::NewSctpChannels(options, std::move(handlers), logger::Logger());
    ASSERT_TRUE(made) << made.error().Text();
    end.sctp = std::move(*made);
  }
  static void Deliver(End& from, End& to, bool from_a, const std::function<bool(bool, const Bytes&)>& lose) {
    std::deque<Bytes> batch;
    batch.swap(from.wire);
    for (const Bytes& packet : batch) {
      if (lose && lose(from_a, packet)) continue;
      auto taken = to.sctp->OnDtlsData(packet);
      EXPECT_TRUE(taken) << taken.error().Text();
    }
  }
};

DataChannel Channel(std::uint16_t stream, std::string label, std::string protocol, bool ordered,
                    std::optional<std::uint32_t> max_retransmits, bool local) {
  DataChannel c;
  c.stream_id = stream;
  c.label = std::move(label);
  c.protocol = std::move(protocol);
  c.ordered = ordered;
  c.max_retransmits = max_retransmits;
  c.local = local;
  return c;
}
DataChannel Remote(DataChannel c) {
  c.local = false;
  return c;
}

TEST(SctpChannelsTest, ChannelsOpenedOnOneSideAppearOnTheOther) {
  Pair pair;
  ASSERT_TRUE(pair.a.sctp->Start(DtlsRole::kClient));
  ASSERT_TRUE(pair.b.sctp->Start(DtlsRole::kServer));
  // Opened before the association is up: the OPENs go when it is.
  for (const char* label : {"vad", "stats", "speed"}) {
    ASSERT_TRUE(pair.a.sctp->OpenChannel(label, "", true, std::nullopt));
  }
  auto server_side = pair.b.sctp->OpenChannel("from the server", "proto", false, 3);
  ASSERT_TRUE(server_side);
  EXPECT_EQ(*server_side, 1);
  pair.Pump();

  const std::vector<DataChannel> client_channels = {
      Channel(0, "vad", "", true, std::nullopt, true),
      Channel(2, "stats", "", true, std::nullopt, true),
      Channel(4, "speed", "", true, std::nullopt, true),
  };
  const DataChannel server_channel = Channel(1, "from the server", "proto", false, 3, true);
  std::vector<DataChannel> on_a = client_channels;
  on_a.push_back(Remote(server_channel));
  std::vector<DataChannel> on_b = {server_channel};
  for (const auto& c : client_channels) on_b.push_back(Remote(c));

  EXPECT_THAT(pair.a.opened, testing::UnorderedElementsAreArray(on_a));
  EXPECT_THAT(pair.b.opened, testing::UnorderedElementsAreArray(on_b));
  EXPECT_EQ(pair.a.sctp->Channels(), pair.a.opened);
  EXPECT_EQ(pair.b.sctp->Channels(), pair.b.opened);
  EXPECT_TRUE(pair.a.sctp->Established());
  EXPECT_TRUE(pair.a.closed.empty() && pair.b.closed.empty());

  // Opened on an association that is up.
  auto late = pair.a.sctp->OpenChannel("late", "", true, 0);
  ASSERT_TRUE(late);
  EXPECT_EQ(*late, 6);
  pair.Pump();
  EXPECT_EQ(pair.b.opened.back(), Channel(6, "late", "", true, 0, false));
}

TEST(SctpChannelsTest, ALostPacketIsRecoveredByTheTicksRetransmission) {
  // Which packets to lose: the first one of an end (its INIT), or its first DATA (the OPEN
  // from a, the ACK from b).
  struct Case {
    const char* name;
    bool from_a;
    bool from_b;
    bool data;
  };
  const Case cases[] = {
      {"the client's INIT", true, false, false},
      {"the server's INIT", false, true, false},
      {"both INITs", true, true, false},
      {"the OPEN", true, false, true},
      {"the ACK", false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair pair;
    bool lost_a = !c.from_a;
    bool lost_b = !c.from_b;
    const auto lose = [&](bool from_a, const Bytes& packet) {
      bool& lost = from_a ? lost_a : lost_b;
      if (lost || (c.data && !DataChunk(packet))) return false;
      lost = true;
      return true;
    };
    ASSERT_TRUE(pair.a.sctp->Start(DtlsRole::kClient));
    ASSERT_TRUE(pair.b.sctp->Start(DtlsRole::kServer));
    ASSERT_TRUE(pair.a.sctp->OpenChannel("vad", "", true, std::nullopt));
    pair.Pump(lose);
    ASSERT_TRUE(lost_a && lost_b);
    const auto both_open = [&] { return pair.a.opened.size() == 1 && pair.b.opened.size() == 1; };
    EXPECT_TRUE(c.data ? pair.RunUntil(both_open) : pair.TickUntil(both_open));
    EXPECT_EQ(pair.b.opened, std::vector<DataChannel>{Channel(0, "vad", "", true, std::nullopt, false)});
  }
}

TEST(SctpChannelsTest, APacketThatIsNotOfTheAssociationIsAnError) {
  Pair pair;
  pair.Connect();
  Bytes good = *std::max_element(pair.b.sent.begin(), pair.b.sent.end(),
                                 [](const Bytes& x, const Bytes& y) { return x.size() < y.size(); });
  Bytes bad_sum = good;
  bad_sum[8] ^= 1;
  Bytes cut = good;
  cut.resize(cut.size() - 1);
  Bytes other_ports = good;
  other_ports[1] ^= 1;
  SetChecksum(other_ports);
  struct Case {
    const char* name;
    Bytes packet;
    const char* error;
  };
  const Case cases[] = {
      {"empty", {}, "sctp: packet of 0 bytes, shorter than a header and a chunk"},
      {"a header alone", Bytes(good.begin(), good.begin() + 12), "sctp: packet of 12 bytes, shorter than a header and a chunk"},
      {"a bad checksum", bad_sum, "sctp: packet of a bad checksum"},
      {"cut short", cut, "sctp: packet of a bad checksum"},
      {"other ports", other_ports, "sctp: packet from port 5001 to 5000, the association is 5000 to 5000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto taken = pair.a.sctp->OnDtlsData(c.packet);
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error().Text(), c.error);
  }
  // A packet of a good checksum that SCTP itself refuses (a wrong verification tag) is dropped.
  Bytes wrong_tag = good;
  wrong_tag[4] ^= 0xff;
  SetChecksum(wrong_tag);
  EXPECT_TRUE(pair.a.sctp->OnDtlsData(wrong_tag));
  EXPECT_TRUE(pair.a.sctp->OnDtlsData(good));  // our CRC32c agrees with the library's

  // Mutations of every packet the server sent, with good checksums: the library takes or drops
  // them, never crashes, and the association still opens a channel after them (unless one of
  // them ended it: an ABORT).
  std::mt19937 random(7);
  for (int round = 0; round < 2000; ++round) {
    Bytes packet = pair.b.sent[random() % pair.b.sent.size()];
    const int flips = 1 + random() % 4;
    for (int i = 0; i < flips; ++i) packet[12 + random() % (packet.size() - 12)] = static_cast<std::uint8_t>(random());
    SetChecksum(packet);
    EXPECT_TRUE(pair.a.sctp->OnDtlsData(packet));
  }
  pair.a.wire.clear();
  if (!pair.a.closed.empty()) return;
  ASSERT_TRUE(pair.a.sctp->OpenChannel("after", "", true, std::nullopt));
  pair.TickUntil([&] { return !pair.b.opened.empty() || !pair.a.closed.empty(); });
}

// Messages crafted as the peer would send them: DATA chunks after the last one the client
// sent, on its association with the server, which the server must read.
class CraftedMessages {
 public:
  explicit CraftedMessages(const Bytes& last_data_packet) {
    const std::size_t at = *DataChunk(last_data_packet);
    header_.assign(last_data_packet.begin(), last_data_packet.begin() + 12);
    next_tsn_ = Get32(last_data_packet, at + 4) + 1;
  }
  // One whole, unordered message.
  Bytes Message(std::uint16_t stream, std::uint32_t ppid, const Bytes& payload) {
    Bytes packet = header_;
    const std::size_t length = 16 + payload.size();
    packet.push_back(0);     // DATA
    packet.push_back(0x07);  // unordered, first and last piece
    Put16(packet, static_cast<std::uint16_t>(length));
    Put32(packet, next_tsn_++);
    Put16(packet, stream);
    Put16(packet, 0);
    Put32(packet, ppid);
    packet.insert(packet.end(), payload.begin(), payload.end());
    while (packet.size() % 4 != 0) packet.push_back(0);
    SetChecksum(packet);
    return packet;
  }

 private:
  Bytes header_;
  std::uint32_t next_tsn_ = 0;
};

Bytes DcepOpen(std::uint8_t type, std::uint32_t reliability, const std::string& label, const std::string& protocol) {
  Bytes b = {0x03, type, 0, 0};
  Put32(b, reliability);
  Put16(b, static_cast<std::uint16_t>(label.size()));
  Put16(b, static_cast<std::uint16_t>(protocol.size()));
  b.insert(b.end(), label.begin(), label.end());
  b.insert(b.end(), protocol.begin(), protocol.end());
  return b;
}

TEST(SctpChannelsTest, MessagesAreReadAndDroppedAndOpensAreAcked) {
  Pair pair;
  pair.Connect();
  ASSERT_TRUE(pair.a.sctp->OpenChannel("vad", "", true, std::nullopt));
  pair.Pump();
  ASSERT_EQ(pair.b.opened.size(), 1u);
  const Bytes* last_data = nullptr;
  for (const Bytes& p : pair.a.sent) {
    if (DataChunk(p)) last_data = &p;
  }
  ASSERT_NE(last_data, nullptr);
  CraftedMessages crafted(*last_data);

  struct Case {
    const char* name;
    std::uint16_t stream;
    std::uint32_t ppid;
    Bytes payload;
    std::uint64_t dropped;                // the server's count after it
    std::optional<DataChannel> opened;    // the channel it opens on the server
  };
  const std::vector<Case> cases = {
      {"a text message", 0, 51, {'h', 'i'}, 1, std::nullopt},
      {"a binary message", 0, 53, {1, 2, 3}, 2, std::nullopt},
      {"an empty text message", 0, 56, {0}, 3, std::nullopt},
      {"an unknown payload protocol", 0, 99, {1}, 4, std::nullopt},
      {"a message on a stream without a channel", 40, 51, {'x'}, 5, std::nullopt},
      {"an OPEN of partial reliability by retransmissions", 8, 50, DcepOpen(0x81, 5, "rexmit", "p"), 5,
       Channel(8, "rexmit", "p", false, 5, false)},
      {"an OPEN of partial reliability by lifetime", 10, 50, DcepOpen(0x02, 250, "timed", ""), 5, [] {
         DataChannel c = Channel(10, "timed", "", true, std::nullopt, false);
         c.max_packet_life = 250;
         return c;
       }()},
      {"an OPEN cut short", 12, 50, {0x03, 0x00, 0, 0, 0, 0, 0, 0, 0, 5}, 5, std::nullopt},
      {"an OPEN whose label runs past its end", 12, 50, {0x03, 0x00, 0, 0, 0, 0, 0, 0, 0, 9, 0, 0, 'a'}, 5,
       std::nullopt},
      {"an OPEN of an unknown channel type", 12, 50, DcepOpen(0x05, 0, "odd", ""), 5, std::nullopt},
      {"an OPEN on a stream that has a channel", 0, 50, DcepOpen(0x00, 0, "again", ""), 5, std::nullopt},
      {"an ACK nobody waits for", 14, 50, {0x02}, 5, std::nullopt},
      {"a DCEP message of an unknown type", 14, 50, {0x7f, 1, 2}, 5, std::nullopt},
      {"a good OPEN after the bad ones", 12, 50, DcepOpen(0x00, 0, "good", ""), 5,
       Channel(12, "good", "", true, std::nullopt, false)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t opened_before = pair.b.opened.size();
    ASSERT_TRUE(pair.b.sctp->OnDtlsData(crafted.Message(c.stream, c.ppid, c.payload)));
    EXPECT_EQ(pair.b.sctp->DroppedMessages(), c.dropped);
    if (c.opened) {
      ASSERT_EQ(pair.b.opened.size(), opened_before + 1);
      EXPECT_EQ(pair.b.opened.back(), *c.opened);
    } else {
      EXPECT_EQ(pair.b.opened.size(), opened_before);
    }
    // The client never sent these: its association must not see the server's SACKs of them.
    pair.b.wire.clear();
  }
  EXPECT_TRUE(pair.b.closed.empty());
  EXPECT_TRUE(pair.b.sctp->Established());
}

TEST(SctpChannelsTest, CloseAbortsThePeerAndEndsEverything) {
  Pair pair;
  EXPECT_EQ(pair.a.sctp->OpenChannel("early", "", true, std::nullopt).error().Text(),
            "sctp: channel opened before start");
  pair.Connect();
  ASSERT_TRUE(pair.a.sctp->OpenChannel("vad", "", true, std::nullopt));
  pair.Pump();
  EXPECT_EQ(pair.a.sctp->Start(DtlsRole::kClient).error().Text(), "sctp: started already");

  pair.a.sctp->Close();
  pair.a.sctp->Close();
  ASSERT_EQ(pair.a.wire.size(), 1u);  // the ABORT
  pair.Pump();
  EXPECT_EQ(pair.b.closed, std::vector<std::string>{"association lost"});
  EXPECT_FALSE(pair.b.sctp->Established());
  EXPECT_TRUE(pair.a.closed.empty());

  EXPECT_EQ(pair.a.sctp->OnDtlsData(pair.b.sent.back()).error().Text(), "sctp: packet after close");
  EXPECT_EQ(pair.a.sctp->OpenChannel("x", "", true, std::nullopt).error().Text(), "sctp: channel opened after close");
  EXPECT_EQ(pair.a.sctp->Start(DtlsRole::kClient).error().Text(), "sctp: start after close");
  const std::size_t sent = pair.a.sent.size();
  Advance(std::chrono::seconds(60));
  pair.a.sctp->Tick(Now());
  pair.b.sctp->Tick(Now());
  EXPECT_EQ(pair.a.sent.size(), sent);
  pair.b.sctp.reset();  // destroyed without Close: the destructor closes
}

TEST(SctpChannelsTest, OtherPortsFromTheSdp) {
  SctpOptions a_options;
  a_options.local_port = 5001;
  a_options.remote_port = 5002;
  SctpOptions b_options;
  b_options.local_port = 5002;
  b_options.remote_port = 5001;
  Pair pair(a_options, b_options);
  pair.Connect();
  ASSERT_TRUE(pair.b.sctp->OpenChannel("vad", "", true, std::nullopt));
  pair.Pump();
  EXPECT_EQ(pair.a.opened, std::vector<DataChannel>{Channel(1, "vad", "", true, std::nullopt, false)});
}

// Associations driven from threads of their own at once, as peers of different calls are:
// the library's one lock and its callbacks keep each association's state apart.
TEST(SctpChannelsTest, AssociationsOnSeveralThreadsAtOnce) {
  constexpr int kThreads = 4;
  constexpr int kPairsPerThread = 3;
  std::atomic<int> opened{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kPairsPerThread; ++i) {
        Pair pair;
        pair.Connect();
        for (const char* label : {"vad", "stats", "speed"}) {
          ASSERT_TRUE(pair.a.sctp->OpenChannel(label, "", true, std::nullopt));
        }
        pair.Pump();
        pair.a.sctp->Tick(Now());
        pair.b.sctp->Tick(Now());
        pair.Pump();
        if (pair.b.opened.size() == 3 && pair.a.opened.size() == 3) ++opened;
        pair.a.sctp->Close();
        pair.Pump();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(opened.load(), kThreads * kPairsPerThread);
}

}  // namespace
}  // namespace webrtc::peer
