// The audio leg against the stand-in connector and the endpoint's sockets on 127.0.0.1: DTMF
// end packets, bad input, the two sources towards the endpoint and their numbering.

#include <gmock/gmock.h>

#include "internal/services/retranslator/relay_test_util.h"

namespace retranslator {
namespace {

using namespace std::chrono_literals;
using testing::Peer;
using testing::RelaySetup;
using testing::Rtp;
using AudioRelayTest = testing::RelayTest;

// A telephone event (RFC 4733): event, E bit and volume, duration.
std::vector<std::uint8_t> Event(std::uint16_t seq, std::uint8_t key, bool end, std::uint8_t pt = 101) {
  return Rtp(pt, seq, 8000, 0x1234, {key, static_cast<std::uint8_t>((end ? 0x80 : 0) | 10), 0x03, 0x20});
}

TEST_F(AudioRelayTest, DTMFEndPacketsOncePerKeyAcrossWrapAndRestart) {
  auto relay = Make({.video = false, .content = false});
  relay->StartAudio(ctx_);
  auto& leg = *relay->audioLeg();
  auto dtmf = relay->ReadDTMF();
  struct Row {
    std::uint16_t seq;
    std::vector<std::uint8_t> datagram;
    int key;  // the key handed on, -1 for none
  };
  const Row rows[] = {
      {1, Event(1, 5, true), 5},           // a first key at sequence 1
      {2, Event(2, 5, true), -1},          // its repeats
      {3, Event(3, 5, true), -1},
      {4, Event(4, 6, false), -1},         // progress of the next event
      {5, Event(5, 6, true), 6},           // the next key's end
      {6, Event(6, 6, true), -1},
      {7, Event(7, 6, true), -1},
      {9, Rtp(101, 9, 8000, 1, {7}), -1},  // shorter than 2 bytes
      {10, Event(10, 7, false), -1},       // no E bit
      {11, Event(11, 8, true), 8},
      {1, Rtp(0, 1, 1, 1), -1},            // the endpoint restarts its stream
      {65533, Event(65533, 9, true), 9},
      {65534, Event(65534, 9, true), -1},
      {65535, Event(65535, 9, true), -1},
      {2, Event(2, 1, true), 1},           // after the wrap
      {65535, Event(65535, 2, true), -1},  // an old one, late
      {1, Rtp(0, 1, 1, 1), -1},            // restart
      {65535, Event(65535, 2, true), 2},
      {0, Event(0, 2, true), -1},          // repeats across the wrap: 1 is no restart here
      {1, Event(1, 2, true), -1},
      {4, Event(4, 3, true), 3},
      {8, Event(8, 3, true), -1},          // a repeat sent between audio packets: same event
      {12, Rtp(101, 12, 9000, 0x1234, {3, 0x8a, 0x03, 0x20}), 3},  // the same key again, a new event
      {1, Rtp(0, 1, 1, 1), -1},            // restart
      {2, Event(2, 4, true), 4},           // a first key at sequence 2 of the new stream
  };

  for (const auto& row : rows) {
    SCOPED_TRACE(row.seq);
    leg.sipMessageHandler(row.datagram);
    auto handed = dtmf.TryReceive();
    if (row.key < 0) {
      EXPECT_FALSE(handed.has_value());
      continue;
    }
    ASSERT_TRUE(handed.has_value());
    EXPECT_EQ((*handed)[12], row.key);
    EXPECT_EQ(*handed, row.datagram);
  }
  // No telephone event reached the platform; the audio packets did.
  ASSERT_EQ(webrtc_->Written("main audio").size(), 3u);
}

TEST_F(AudioRelayTest, WithoutDTMFTypePCMUIsAudio) {
  auto relay = Make({.video = false, .content = false, .dtmfPT = 0});
  relay->StartAudio(ctx_);
  relay->audioLeg()->sipMessageHandler(Rtp(0, 7, 1, 1, {0x80, 0x80, 0x80}));
  EXPECT_FALSE(relay->ReadDTMF().TryReceive().has_value());
  EXPECT_EQ(webrtc_->Written("main audio").size(), 1u);
}

// A DTMF handler that never reads loses the oldest keys, with one warning, and audio goes on.
TEST_F(AudioRelayTest, UnreadDTMFDropsOldestKeysNeverAudio) {
  auto relay = Make({.video = false, .content = false});
  relay->StartAudio(ctx_);
  auto& leg = *relay->audioLeg();
  constexpr int kKeys = kDTMFQueueCapacity + 4;
  for (int i = 0; i < kKeys; ++i) {
    leg.sipMessageHandler(Event(static_cast<std::uint16_t>(100 + 10 * i), static_cast<std::uint8_t>(i), true));
    leg.sipMessageHandler(Rtp(0, static_cast<std::uint16_t>(101 + 10 * i), 1, 1));
  }
  EXPECT_EQ(webrtc_->Written("main audio").size(), static_cast<std::size_t>(kKeys));
  EXPECT_EQ(leg.drops().dtmfOverflow.load(), 4u);
  auto dtmf = relay->ReadDTMF();
  ASSERT_EQ(dtmf.Size(), kDTMFQueueCapacity);
  EXPECT_EQ((*dtmf.TryReceive())[12], 4);  // the four oldest went
  EXPECT_EQ(CountLines("AudioRelay", "DTMF keys not read in time: the oldest key dropped"), 1u);
}

TEST_F(AudioRelayTest, BadInputIsDroppedCountedAndLoggedOncePerSecondPerReason) {
  auto relay = Make({.video = false, .content = false});
  relay->StartAudio(ctx_);
  auto& leg = *relay->audioLeg();
  auto version1 = Rtp(0, 1, 1, 1);
  version1[0] = 0x40;
  for (int i = 0; i < 10; ++i) {
    leg.sipMessageHandler(std::vector<std::uint8_t>(5, 0x80));  // short
    leg.sipMessageHandler(version1);
    leg.sipMessageHandler(Rtp(8, static_cast<std::uint16_t>(i + 2), 1, 1));  // PCMA where PCMU was agreed
  }
  EXPECT_EQ(leg.drops().undecodable.load(), 20u);
  EXPECT_EQ(leg.drops().payloadTypeMismatch.load(), 10u);
  EXPECT_TRUE(webrtc_->Written("main audio").empty());
  EXPECT_EQ(CountLines("AudioRelay", "got packet payload type mismatch: expected '0', got '8'"), 1u);
  auto undecodable = log_.Messages("AudioRelay");
  EXPECT_EQ(std::count_if(undecodable.begin(), undecodable.end(),
                          [](const std::string& m) { return m.starts_with("dropped undecodable audio packet"); }),
            1);
  clocks_.Advance(1100ms);
  leg.sipMessageHandler(Rtp(8, 50, 1, 1));
  const auto entries = log_.Entries("AudioRelay");
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries.back().value("msg", ""), "got packet payload type mismatch: expected '0', got '8'");
  EXPECT_EQ(entries.back().value("suppressed", 0), 9);
}

// Conference audio reaches the endpoint renumbered with the endpoint's payload type; the IVR
// switch and a new peer keep the endpoint's sequence going by one.
TEST_F(AudioRelayTest, TowardsTheEndpointOneLineAcrossSwitchAndReconnect) {
  RelaySetup setup{.video = false, .content = false};
  setup.audio = testing::MakeMedia("audio", "", 107, 111, "opus", 48000);
  auto relay = Make(setup);
  relay->StartAudio(ctx_);
  auto send_platform = [&](std::uint16_t seq, std::uint8_t pt = 111) {
    ASSERT_TRUE(webrtc_->SendAudio(Rtp(pt, seq, 1000u + 960u * seq, 0xAA)));
  };
  std::vector<std::vector<std::uint8_t>> got;
  auto take = [&](std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      auto d = audio_.Receive();
      ASSERT_TRUE(d.has_value()) << "packet " << got.size();
      got.push_back(*d);
    }
  };
  for (std::uint16_t s = 1; s <= 3; ++s) send_platform(s);
  take(3);
  send_platform(4, 8);  // a static type stays
  take(1);
  EXPECT_EQ(testing::PayloadTypeOf(got[0]), 107);
  EXPECT_EQ(testing::PayloadTypeOf(got[3]), 8);

  clocks_.Advance(20ms);
  relay->SwitchLocalAudioTraffic(false);  // the IVR speaks: platform audio is dropped
  auto ivr = relay->AudioLocalChanel();
  ASSERT_TRUE(ivr.has_value());
  send_platform(5);
  ASSERT_TRUE(ivr->TrySend(Rtp(111, 60000, 777777, 0xBB)));
  take(1);
  EXPECT_EQ(testing::SeqOf(got[4]), testing::SeqOf(got[3]) + 1);
  EXPECT_EQ(testing::TsOf(got[4]), testing::TsOf(got[3]) + 960);  // 20 ms at 48 kHz
  relay->SwitchLocalAudioTraffic(true);

  webrtc_->Reconnect();  // a new peer, numbered from its own start
  ASSERT_TRUE(webrtc_->SendAudio(Rtp(111, 9, 5, 0xCC)));
  take(1);
  EXPECT_EQ(testing::SeqOf(got[5]), testing::SeqOf(got[4]) + 1);
  EXPECT_EQ(audio_.Pending(), 0u);
  relay->StopAudio();
}

TEST_F(AudioRelayTest, EndpointAudioReachesThePlatformAsReceived) {
  auto relay = Make({.video = false, .content = false});
  relay->StartAudio(ctx_);
  const auto to = relay->audioLeg()->stream()->LocalAddr();
  std::vector<std::vector<std::uint8_t>> sent;
  for (std::uint16_t s = 0; s < 50; ++s) {
    sent.push_back(Rtp(0, static_cast<std::uint16_t>(1000 + s), 160u * s, 0xDEAD, std::vector<std::uint8_t>(160, s)));
    audio_.SendTo(to, sent.back());
  }
  ASSERT_TRUE(webrtc_->WaitWritten("main audio", sent.size()));
  EXPECT_EQ(webrtc_->Written("main audio"), sent);
}

// Only the endpoint's datagrams reach the platform: those from the address its SDP names, or,
// when it sends from elsewhere (behind NAT), from the first source that sends. A third
// party's, with the stream's SSRC and its next sequence numbers, are dropped, counted and
// logged once per second, until a renegotiation names another address.
TEST_F(AudioRelayTest, OnlyTheEndpointsSourceReachesThePlatform) {
  auto relay = Make({.video = false, .content = false});
  relay->StartAudio(ctx_);
  auto& leg = *relay->audioLeg();
  const auto to = leg.stream()->LocalAddr();
  testing::Peer third, natted, named;
  const auto packet = [](std::uint16_t seq, std::uint8_t fill) {
    return Rtp(0, seq, 160u * seq, 0xDEAD, std::vector<std::uint8_t>(160, fill));
  };
  audio_.SendTo(to, packet(1, 0x11));
  for (std::uint16_t seq = 2; seq <= 11; ++seq) third.SendTo(to, packet(seq, 0x33));
  audio_.SendTo(to, packet(12, 0x11));
  ASSERT_TRUE(webrtc_->WaitWritten("main audio", 2));
  EXPECT_EQ(webrtc_->Written("main audio"), (std::vector<std::vector<std::uint8_t>>{packet(1, 0x11), packet(12, 0x11)}));
  EXPECT_EQ(leg.drops().foreignSource.load(), 10u);
  const std::string dropped = "dropped a packet from 127.0.0.1:" + std::to_string(third.Addr().port()) +
                              ": the endpoint sends from another address";
  EXPECT_EQ(CountLines("AudioRelay", dropped), 1u);

  // Renegotiated to an address that never sends: the first source to send is the endpoint's.
  auto p = relay->RetranslatorParams();
  p.AudioParams = Params().AudioParams;
  p.SipCreds = Params().SipCreds;
  p.SipCreds.AudioSIPPort = named.Addr().port();
  ASSERT_TRUE(relay->ReInitMedia(p).has_value());
  natted.SendTo(to, packet(13, 0x11));
  third.SendTo(to, packet(14, 0x33));
  audio_.SendTo(to, packet(15, 0x33));  // the address of the old SDP
  natted.SendTo(to, packet(16, 0x11));
  ASSERT_TRUE(webrtc_->WaitWritten("main audio", 4));
  const auto written = webrtc_->Written("main audio");
  EXPECT_EQ(written.at(2), packet(13, 0x11));
  EXPECT_EQ(written.at(3), packet(16, 0x11));
  EXPECT_EQ(leg.drops().foreignSource.load(), 12u);
  // The same renegotiation again keeps the source taken.
  ASSERT_TRUE(relay->ReInitMedia(p).has_value());
  natted.SendTo(to, packet(17, 0x11));
  ASSERT_TRUE(webrtc_->WaitWritten("main audio", 5));

  // Its RTCP, the SDP's RTCP address silent too, is taken from the address its RTP comes
  // from, not from a stranger's that sends first.
  const auto rtcpTo = relay->rtcp()->audioRTCPUDP()->LocalAddr();
  const std::vector<sipua::media::rtp::rtcp::Packet> report = {sipua::media::rtp::rtcp::ReceiverReport{0xDEAD, {}, {}}};
  const auto bytes = *sipua::media::rtp::rtcp::MarshalCompound(report);
  boost::asio::io_context io;
  boost::asio::ip::udp::socket stranger(io, Endpoint(boost::asio::ip::make_address("127.0.0.2"), 0));
  const auto before = relay->rtcp()->lastAudioRtcpIncome();
  clocks_.Advance(1s);
  stranger.send_to(boost::asio::buffer(bytes), rtcpTo);
  testing::Peer nattedRtcp;  // the endpoint's RTCP port behind the NAT, on its RTP's address
  nattedRtcp.SendTo(rtcpTo, bytes);
  ASSERT_TRUE(Eventually([&] { return relay->rtcp()->lastAudioRtcpIncome() != before; }));
  EXPECT_EQ(CountLines("RTCP.handleRTCPFromAudioSIP", "dropped a packet from 127.0.0.2:" +
                                                          std::to_string(stranger.local_endpoint().port()) +
                                                          ": the endpoint sends from another address"),
            1u);
}

// While we send the endpoint audio, neither RTP nor RTCP from it for the silence time signals
// the loss queue, once. A held endpoint (sendonly, inactive, no address) is sent nothing and
// not watched, and is watched afresh once it takes audio again; a third party's packets keep
// nothing alive.
TEST_F(AudioRelayTest, SilenceOfAnEndpointWeSendToSignalsTheLossQueueOnce) {
  auto p = Params({.video = false, .content = false});
  p.Timings.audioLossPeriod = std::chrono::hours(1);  // the test runs each pass of the watch itself
  auto made = NewRetranslator(p);
  ASSERT_TRUE(made.has_value()) << made.error().Text();
  relay_ = std::dynamic_pointer_cast<service>(*made);
  relay_->StartAudio(ctx_);
  auto& leg = *relay_->audioLeg();
  auto loss = *relay_->IsPacketsIncoming();
  const auto to = leg.stream()->LocalAddr();
  const auto renegotiate = [&](bool held) {
    auto again = relay_->RetranslatorParams();
    again.AudioParams = p.AudioParams;
    again.SipCreds = p.SipCreds;
    again.SipCreds.AudioHeld = held;
    ASSERT_TRUE(relay_->ReInitMedia(again).has_value());
  };

  audio_.SendTo(to, Rtp(0, 1, 160, 0xDEAD));
  ASSERT_TRUE(webrtc_->WaitWritten("main audio", 1));
  clocks_.Advance(29s);
  EXPECT_FALSE(leg.checkSilence());

  renegotiate(true);  // on hold: nothing is sent to the endpoint, nothing watched
  EXPECT_FALSE(leg.toEndpoint());
  // Platform audio meanwhile, each packet handled by the time the peer's hand-over returns.
  ASSERT_TRUE(webrtc_->SendAudio(Rtp(0, 100, 16000, 0xAA, std::vector<std::uint8_t>(160, 0x01))));
  ASSERT_TRUE(webrtc_->SendAudio(Rtp(0, 101, 16160, 0xAA, std::vector<std::uint8_t>(160, 0x03))));
  clocks_.Advance(5min);
  EXPECT_FALSE(leg.checkSilence());

  renegotiate(false);  // back: 30 s from now
  ASSERT_TRUE(webrtc_->SendAudio(Rtp(0, 102, 16320, 0xAA, std::vector<std::uint8_t>(160, 0x02))));
  for (;;) {
    auto heard = audio_.Receive();
    ASSERT_TRUE(heard.has_value());
    ASSERT_NE(heard->back(), 0x01) << "platform audio sent to the endpoint while it was held";
    if (heard->back() == 0x02) break;
  }
  clocks_.Advance(29s);
  EXPECT_FALSE(leg.checkSilence());
  // Audio RTCP from the endpoint counts as much as its RTP; a third party's RTP does not.
  const auto rtcpTo = relay_->rtcp()->audioRTCPUDP()->LocalAddr();
  const auto rtcpBefore = relay_->rtcp()->lastAudioRtcpIncome();
  const std::vector<sipua::media::rtp::rtcp::Packet> report = {sipua::media::rtp::rtcp::ReceiverReport{0xDEAD, {}, {}}};
  audioRtcp_.SendTo(rtcpTo, *sipua::media::rtp::rtcp::MarshalCompound(report));
  ASSERT_TRUE(Eventually([&] { return relay_->rtcp()->lastAudioRtcpIncome() != rtcpBefore; }));
  testing::Peer third;
  third.SendTo(to, Rtp(0, 2, 320, 0xDEAD));
  ASSERT_TRUE(Eventually([&] { return leg.drops().foreignSource.load() == 1; }));
  clocks_.Advance(29s);
  EXPECT_FALSE(leg.checkSilence());
  EXPECT_FALSE(loss.TryReceive().has_value());
  clocks_.Advance(2s);
  EXPECT_TRUE(leg.checkSilence());
  EXPECT_TRUE(leg.checkSilence());
  EXPECT_TRUE(loss.TryReceive().has_value());
  EXPECT_FALSE(loss.TryReceive().has_value()) << "one signal per silence";
  EXPECT_EQ(CountLines("AudioRelay", "no RTP or RTCP from the endpoint for 30 s while it is sent audio"), 1u);
}

// The silence time 0: no call is ended for silence.
TEST_F(AudioRelayTest, SilenceTimeZeroWatchesNothing) {
  auto cfg = std::make_shared<config::Config>(*cfg_);
  cfg->SIP.MediaSilenceTimeoutSec = 0;
  cfg_ = cfg;
  auto relay = Make({.video = false, .content = false});
  relay->StartAudio(ctx_);
  clocks_.Advance(24h);
  EXPECT_FALSE(relay->audioLeg()->checkSilence());
}

}  // namespace
}  // namespace retranslator
