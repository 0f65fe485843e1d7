// The main video reports: the endpoint's stream arrives over loopback with a sequence wrap,
// 10 % loss, reordering and late packets from before the wrap, and the report block we send
// back holds the values worked out by hand below; tshark decodes the sender report.

#include <gmock/gmock.h>

#include <condition_variable>
#include <mutex>

#include "internal/services/retranslator/test_util.h"
#include "pkg/sipua/media/rtp/tshark_util.h"

namespace retranslator {
namespace {

using namespace std::chrono_literals;
using testing::RtcpServiceTest;
namespace rtp = sipua::media::rtp;
namespace rtcp = sipua::media::rtp::rtcp;

constexpr std::uint32_t kEndpointSsrc = 0xE0E0E0E0;
constexpr std::uint32_t kSentSsrc = 0x7777;

std::vector<std::uint8_t> RtpBytes(std::uint32_t ssrc, std::uint16_t seq, std::uint32_t ts, std::size_t payload = 100) {
  static const std::vector<std::uint8_t> zeros(1500, 0);
  rtp::Packet p;
  p.PayloadType = 96;
  p.SequenceNumber = seq;
  p.Timestamp = ts;
  p.SSRC = ssrc;
  p.Payload = std::span(zeros).first(payload);
  return *rtp::Marshal(p);
}

class ReportsTest : public RtcpServiceTest {
 protected:
  void SetUp() override {
    RtcpServiceTest::SetUp();
    // The endpoint's main video arrives on a socket of its own, as the video relay reads it.
    auto stream = rtp::NewRtpUDPStream(threads_.io.get_executor(), "127.0.0.1", 0, 0, 3,
                                       [this](std::span<const std::uint8_t> d, const Endpoint&) {
                                         auto p = rtp::Parse(d);
                                         ASSERT_TRUE(p.has_value());
                                         svc_->updateSipMainVideoReceiverReport(*p);
                                         std::lock_guard lock(mu_);
                                         ++arrived_;
                                         cv_.notify_all();
                                       });
    ASSERT_TRUE(stream.has_value());
    rtp_in_ = *stream;
    rtp_in_->AsyncRead(common::async::Signal());
    sender_.open(boost::asio::ip::udp::v4());
  }
  void TearDown() override {
    rtp_in_->Close();
    RtcpServiceTest::TearDown();
  }
  // Sends one packet of the endpoint and waits until the relay has counted it.
  void Arrive(std::uint32_t ssrc, std::uint16_t seq, std::uint32_t ts) {
    std::unique_lock lock(mu_);
    const int want = arrived_ + 1;
    sender_.send_to(boost::asio::buffer(RtpBytes(ssrc, seq, ts)), rtp_in_->LocalAddr());
    ASSERT_TRUE(cv_.wait_for(lock, 20s, [&] { return arrived_ >= want; }));
  }
  void EndpointSenderReport(std::uint64_t ntp, std::uint32_t rtp_ts) {
    svc_->handleRtcpFromMainVideoSip(Bytes({rtcp::SenderReport{kEndpointSsrc, ntp, rtp_ts, 0, 0, {}, {}}}), {});
  }
  rtcp::SenderReport OneReport() {
    svc_->sendRtcpSipMainVideoReports();
    auto got = Take(video_);
    EXPECT_EQ(got.size(), 1u);
    if (got.size() != 1) return {};
    last_datagram_ = *rtcp::MarshalCompound(got[0]);
    return std::get<rtcp::SenderReport>(got[0].at(0));
  }

  std::shared_ptr<rtp::RTPStreamController> rtp_in_;
  boost::asio::ip::udp::socket sender_{io_};
  std::mutex mu_;
  std::condition_variable cv_;
  int arrived_ = 0;
  std::vector<std::uint8_t> last_datagram_;
};

TEST_F(ReportsTest, LoopbackStreamGivesTheHandComputedBlock) {
  const std::int64_t base = clocks_.UnixNanos();
  auto at = [&](std::chrono::nanoseconds since_base) {
    clocks_.Advance(std::chrono::nanoseconds(base + since_base.count() - clocks_.UnixNanos()));
  };
  // k counts the endpoint's packets from 65506 (k 0) to 9 after the wrap (k 39); each is 1 ms
  // of a 90 kHz clock (90 ticks) after the one before.
  auto seq = [](int k) { return static_cast<std::uint16_t>(65506 + k); };
  auto ts = [](int k) { return static_cast<std::uint32_t>(5000 + 90 * k); };

  at(0ns);
  Arrive(kEndpointSsrc, seq(0), ts(0));
  // The relay sends the endpoint two packets of its own, 30 ms and 2700 ticks apart.
  at(500us);
  svc_->updateSipMainVideoSenderReport(*rtp::Parse(RtpBytes(kSentSsrc, 1, 1000)));
  at(30500us);
  svc_->updateSipMainVideoSenderReport(*rtp::Parse(RtpBytes(kSentSsrc, 2, 3700)));
  // Before two sender reports of the endpoint: a report without a block.
  at(100ms);
  EXPECT_TRUE(OneReport().Reports.empty());

  // Two sender reports 1 s apart map our clock to the endpoint's RTP clock (90 ticks per ms).
  at(500ms);
  EndpointSenderReport(0xE8C2A1B200000000ULL, 1'000'000);
  at(1500ms);
  EndpointSenderReport(0xE8C2A1B340000000ULL, 1'090'000);

  // Arrival order: lost are k 4, 14, 28 and 29 (65534, 65535): 4 of 40; 5 comes before the
  // late 65531 and 6 before 65532.
  const std::vector<int> order = {1,  2,  3,  5,  6,  7,  8,  9,  10, 11, 12, 13, 15, 16, 17, 18, 19, 20,
                                  21, 22, 23, 24, 35, 25, 36, 26, 27, 30, 31, 32, 33, 34, 37, 38, 39};
  for (std::size_t j = 0; j < order.size(); ++j) {
    at(1500500us + std::chrono::milliseconds(j));  // one arrival per ms from 0.5 ms after the second report
    Arrive(kEndpointSsrc, seq(order[j]), ts(order[j]));
  }

  at(4000ms);  // 2.5 s after the endpoint's last sender report
  const rtcp::SenderReport sr = OneReport();
  EXPECT_EQ(sr.SSRC, kSentSsrc);
  EXPECT_EQ(sr.PacketCount, 2u);
  EXPECT_EQ(sr.OctetCount, 200u);
  // 3700 + 90 ticks per ms x 3969.5 ms since the last packet sent
  EXPECT_EQ(sr.RTPTime, 3700u + 357255u);
  // 1'700'000'004 s since 1970; the fraction of 0 s
  EXPECT_EQ(sr.NTPTime, (std::uint64_t{1'700'000'004 + 2'208'988'800u} << 32));
  ASSERT_EQ(sr.Reports.size(), 1u);
  const rtcp::ReceptionReport& block = sr.Reports[0];
  EXPECT_EQ(block.SSRC, kEndpointSsrc);
  EXPECT_EQ(block.FractionLost, 25);            // 4 x 256 / 40 = 25.6
  EXPECT_EQ(block.TotalLost, 4u);
  EXPECT_EQ(block.LastSequenceNumber, 65545u);  // one wrap, highest 9: 1 x 65536 + 9
  // A.8 over the arrivals: the transit differences |D| in ticks are 90 x |1 - (k step)|:
  //   0 0 90 0 0 0 0 0 0 0 0 90 0 0 0 0 0 0 0 0 0 900 990 900 990 0 180 0 0 0 0 180 0 0
  // (the first arrival after the second sender report only sets the transit), and
  // J += (|D| - J) / 16 over them ends at 139.6.
  EXPECT_EQ(block.Jitter, 139u);
  EXPECT_EQ(block.LastSenderReport, 0xA1B34000u);  // the middle of 0xE8C2A1B3'40000000
  EXPECT_EQ(block.Delay, 163840u);                 // 2.5 s x 65536

  const std::vector<std::string> fields = {"rtcp.pt",           "rtcp.rc",           "rtcp.senderssrc",
                                           "rtcp.timestamp.rtp", "rtcp.sender.packetcount", "rtcp.ssrc.identifier",
                                           "rtcp.ssrc.fraction", "rtcp.ssrc.cum_nr",  "rtcp.ssrc.ext_high",
                                           "rtcp.ssrc.jitter",   "rtcp.ssrc.lsr",     "rtcp.ssrc.dlsr"};
  const auto rows = rtp::testing::Tshark({last_datagram_}, "rtcp", 5005, fields);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].at("rtcp.pt"), "200");
  EXPECT_EQ(rows[0].at("rtcp.rc"), "1");
  EXPECT_EQ(rows[0].at("rtcp.senderssrc"), "0x00007777");
  EXPECT_EQ(rows[0].at("rtcp.timestamp.rtp"), "360955");
  EXPECT_EQ(rows[0].at("rtcp.sender.packetcount"), "2");
  EXPECT_EQ(rows[0].at("rtcp.ssrc.identifier"), "0xe0e0e0e0");
  EXPECT_EQ(rows[0].at("rtcp.ssrc.fraction"), "25");
  EXPECT_EQ(rows[0].at("rtcp.ssrc.cum_nr"), "4");
  EXPECT_EQ(rows[0].at("rtcp.ssrc.ext_high"), "65545");
  EXPECT_EQ(rows[0].at("rtcp.ssrc.jitter"), "139");
  EXPECT_EQ(rows[0].at("rtcp.ssrc.lsr"), std::to_string(0xA1B34000u));
  EXPECT_EQ(rows[0].at("rtcp.ssrc.dlsr"), "163840");

  // The next interval: 10 expected (10..19), 9 received and one duplicate; then the
  // endpoint's SSRC changes and the report goes without a block until two new sender reports.
  for (int k = 40; k < 50; ++k) {
    if (k == 44) continue;
    Arrive(kEndpointSsrc, seq(k), ts(k));
  }
  Arrive(kEndpointSsrc, seq(45), ts(45));
  clocks_.Advance(5s);
  const rtcp::SenderReport next = OneReport();
  ASSERT_EQ(next.Reports.size(), 1u);
  EXPECT_EQ(next.Reports[0].FractionLost, 0);  // 10 expected, 10 arrived
  EXPECT_EQ(next.Reports[0].TotalLost, 4u);    // 50 expected, 46 received
  EXPECT_EQ(next.Reports[0].LastSequenceNumber, 65536u + 19);
  Arrive(0xE1E1E1E1, 100, 7);
  clocks_.Advance(5s);
  EXPECT_TRUE(OneReport().Reports.empty());  // never the old block frozen
}

TEST_F(ReportsTest, LossIntervalsFollowTheSequenceNumbers) {
  EndpointSenderReport(1ULL << 40, 0);
  clocks_.Advance(1s);
  EndpointSenderReport(2ULL << 40, 90000);
  svc_->updateSipMainVideoSenderReport(*rtp::Parse(RtpBytes(kSentSsrc, 1, 5000)));
  clocks_.Advance(33ms);
  svc_->updateSipMainVideoSenderReport(*rtp::Parse(RtpBytes(kSentSsrc, 2, 5000)));
  // The SSRC change of the first packet starts the statistics; 100 expected, 90 received.
  EndpointSenderReport(3ULL << 40, 180000);
  Arrive(kEndpointSsrc, 1000, 0);
  EndpointSenderReport(4ULL << 40, 270000);
  EndpointSenderReport(5ULL << 40, 360000);
  for (int s = 1001; s < 1100; ++s) {
    if (s % 10 == 5) continue;
    Arrive(kEndpointSsrc, static_cast<std::uint16_t>(s), 0);
  }
  const auto first = OneReport();
  ASSERT_EQ(first.Reports.size(), 1u);
  EXPECT_EQ(first.Reports[0].FractionLost, 25);  // 10 x 256 / 100 = 25.6
  EXPECT_EQ(first.Reports[0].TotalLost, 10u);
  // Same-timestamp packets (one video frame): the report's RTP time is that timestamp.
  EXPECT_EQ(first.RTPTime, 5000u);
  // A restarted sender: a jump of more than 3000 counts once two packets confirm it.
  Arrive(kEndpointSsrc, 40000, 0);
  Arrive(kEndpointSsrc, 40001, 0);
  Arrive(kEndpointSsrc, 40002, 0);
  const auto after = OneReport();
  ASSERT_EQ(after.Reports.size(), 1u);
  EXPECT_EQ(after.Reports[0].LastSequenceNumber, 40002u);
  EXPECT_EQ(after.Reports[0].TotalLost, 0u);
}

TEST_F(ReportsTest, SenderReportRtpTimeRunsOnFromTheLastPacket) {
  svc_->updateSipMainVideoSenderReport(*rtp::Parse(RtpBytes(kSentSsrc, 1, 10000)));
  clocks_.Advance(33ms);
  svc_->updateSipMainVideoSenderReport(*rtp::Parse(RtpBytes(kSentSsrc, 2, 13000)));
  clocks_.Advance(1s);
  const auto sr = OneReport();
  EXPECT_EQ(sr.RTPTime, 13000u + 90909u);  // 3000 ticks per 33 ms, for 1000 ms
  EXPECT_TRUE(sr.Reports.empty());
  EXPECT_THAT(Messages("RTCP"), ::testing::Contains("send report packet to sip main video, SSRC '30583'"));
}

}  // namespace
}  // namespace retranslator
