// A call's audio through the server program with the fake platform process, from an endpoint
// of the test's own (a SIP socket and an RTP socket per call), counted where the platform
// receives it: a third party's packets never reach the platform nor keep a silent call up;
// held calls stay up through silences that end active calls with our BYE, and are watched
// again once they take audio again. Two seconds of silence end a call here.

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <regex>
#include <thread>

#include "test/callctl/call_rig.h"
#include "test/callctl/sdp_offers.h"
#include "test/callctl/server_e2e.h"

namespace callctl {
namespace {

using namespace std::chrono_literals;

// An RTP packet of the endpoint's audio: PCMU, 160 bytes of `fill`.
std::vector<uint8_t> Pcmu(uint16_t seq, uint32_t ssrc, uint8_t fill) {
  const uint32_t ts = 160u * seq;
  std::vector<uint8_t> p = {0x80, 0x00, uint8_t(seq >> 8), uint8_t(seq), uint8_t(ts >> 24), uint8_t(ts >> 16),
                            uint8_t(ts >> 8), uint8_t(ts), uint8_t(ssrc >> 24), uint8_t(ssrc >> 16), uint8_t(ssrc >> 8),
                            uint8_t(ssrc)};
  p.insert(p.end(), 160, fill);
  return p;
}

// The payload of an RTP packet, past its CSRCs and header extension; empty when malformed.
std::vector<uint8_t> PayloadOf(const std::vector<uint8_t>& p) {
  if (p.size() < 12) return {};
  std::size_t at = 12 + 4 * (p[0] & 0x0F);
  if ((p[0] & 0x10) != 0) {
    if (p.size() < at + 4) return {};
    at += 4 + 4 * (std::size_t(p[at + 2]) << 8 | p[at + 3]);
  }
  if (p.size() < at) return {};
  return {p.begin() + static_cast<long>(at), p.end()};
}

void SendTo(int fd, int port, const std::vector<uint8_t>& bytes) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
}

// One call of the endpoint: the audio line it offers, the server's answer.
struct EndpointCall {
  std::string call_id;
  testproc::BoundSocket rtp{SOCK_DGRAM};
  std::string to_tag;
  int server_audio = 0;  // our audio port; RTCP on the next
  int cseq = 1;

  // The endpoint's offer: PCMU at its RTP socket on `address`, with `direction`.
  std::string Offer(const std::string& direction, const std::string& address = "127.0.0.1") const {
    return "v=0\r\no=peer 1 " + std::to_string(cseq) + " IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 " + address +
           "\r\nt=0 0\r\nm=audio " + std::to_string(rtp.port) +
           " RTP/AVP 0 101\r\na=rtpmap:0 PCMU/8000\r\na=rtpmap:101 telephone-event/8000\r\na=fmtp:101 0-15\r\na=" +
           direction + "\r\n";
  }
};

class CallMediaE2ETest : public ServerE2ETest {
 protected:
  void Configure(std::string& text) const override {
    const auto at = text.find("\n  SipPort:");
    ASSERT_NE(at, std::string::npos);
    text.insert(at, "\n  MediaSilenceTimeoutSec: 2");
  }

  // The endpoint's call `call` to the room with `direction`, answered and acknowledged.
  void Establish(EndpointCall& call, const std::string& direction) {
    call.call_id = "media-" + std::to_string(++calls_);
    caller_->peer.Send(sip_port_, caller_->peer.InviteText(call.call_id, "1234567", call.Offer(direction)));
    const std::string answer = caller_->Next(call.call_id, "SIP/2.0 ");
    ASSERT_TRUE(answer.starts_with("SIP/2.0 200")) << answer << testutil::ReadFile(server_log_);
    call.to_tag = ToTag(answer);
    std::smatch port;
    const std::string body = Body(answer);
    ASSERT_TRUE(std::regex_search(body, port, std::regex("m=audio ([0-9]+) "))) << body;
    call.server_audio = std::stoi(port[1]);
    caller_->peer.Send(sip_port_, caller_->peer.InDialog("ACK", call.call_id, call.to_tag, call.cseq));
  }

  // A re-INVITE of `call` with a new offer, answered 200 and acknowledged.
  void Renegotiate(EndpointCall& call, const std::string& direction, const std::string& address = "127.0.0.1") {
    ++call.cseq;
    caller_->peer.Send(sip_port_, caller_->peer.InviteText(call.call_id, "1234567", call.Offer(direction, address),
                                                         SipPeer::Length::kCounted, call.to_tag, call.cseq));
    const std::string answer = caller_->Next(call.call_id, "SIP/2.0 ");
    ASSERT_TRUE(answer.starts_with("SIP/2.0 200")) << answer;
    caller_->peer.Send(sip_port_, caller_->peer.InDialog("ACK", call.call_id, call.to_tag, call.cseq));
  }

  void Hangup(EndpointCall& call) {
    caller_->peer.Send(sip_port_, caller_->peer.InDialog("BYE", call.call_id, call.to_tag, ++call.cseq));
    EXPECT_TRUE(caller_->Next(call.call_id, "SIP/2.0 200").size() > 0);
  }

  // Our BYE of `call`, answered; false when none came within the guard.
  bool ByeOf(const EndpointCall& call) {
    if (caller_->byes.contains(call.call_id)) return true;
    caller_->Next(call.call_id, "BYE ", 20s);
    return caller_->byes.contains(call.call_id);
  }

  // The audio packets the newest call's peer at the platform received.
  std::vector<std::vector<uint8_t>> PlatformAudio() {
    std::vector<std::vector<uint8_t>> packets;
    for (const auto& hex : PlatformCommand({{"cmd", "received"}, {"mid", "1"}}).value("packets", json::array())) {
      const std::string h = hex.get<std::string>();
      std::vector<uint8_t> p;
      for (std::size_t i = 0; i + 1 < h.size(); i += 2) p.push_back(static_cast<uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
      packets.push_back(std::move(p));
    }
    return packets;
  }

  std::unique_ptr<Caller> caller_;
  int calls_ = 0;

  void SetUp() override {
    ServerE2ETest::SetUp();
    caller_ = std::make_unique<Caller>(sip_port_);
  }
};

// The endpoint's audio reaches the platform; a third party sending to the call's RTP and RTCP
// ports with the endpoint's SSRC and its next sequence numbers is neither heard there nor
// keeps the call up once the endpoint is silent: the call ends with our BYE.
TEST_F(CallMediaE2ETest, ThirdPartyIsNeverHeardAndKeepsNoSilentCallUp) {
  EndpointCall call;
  Establish(call, "sendrecv");
  ASSERT_FALSE(HasFailure());
  constexpr uint32_t kSsrc = 0x5151AA01;
  uint16_t seq = 1;
  // The endpoint speaks (a packet every 20 ms, whatever the platform's answers take) until the
  // platform's peer hears it.
  std::atomic<bool> heard{false};
  std::thread speak([&] {
    for (; !heard.load(); ++seq) {
      SendTo(call.rtp.fd, call.server_audio, Pcmu(seq, kSsrc, 0x11));
      std::this_thread::sleep_for(20ms);
    }
  });
  for (auto until = std::chrono::steady_clock::now() + 30s; !heard && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(200ms);
    heard = PlatformAudio().size() >= 5;
  }
  const bool was_heard = heard.exchange(true);
  speak.join();
  ASSERT_TRUE(was_heard) << testutil::ReadFile(server_log_);

  // A third party (on another address of the host) goes on with the stream, RTCP too; then
  // the endpoint speaks again, further on.
  testproc::BoundSocket third(SOCK_DGRAM, 0, "127.0.0.2");
  ASSERT_TRUE(third.ok);
  const std::vector<uint8_t> report = {0x80, 201, 0x00, 0x01, 0x51, 0x51, 0xAA, 0x01};  // RR, no blocks
  for (int i = 0; i < 25; ++i) {
    SendTo(third.fd, call.server_audio, Pcmu(static_cast<uint16_t>(seq + i), kSsrc, 0x33));
    SendTo(third.fd, call.server_audio + 1, report);
    std::this_thread::sleep_for(20ms);
  }
  seq = static_cast<uint16_t>(seq + 25);
  const uint16_t last = static_cast<uint16_t>(seq + 19);
  for (; seq != static_cast<uint16_t>(last + 1); ++seq) {
    SendTo(call.rtp.fd, call.server_audio, Pcmu(seq, kSsrc, 0x11));
    std::this_thread::sleep_for(20ms);
  }
  std::vector<std::vector<uint8_t>> packets;
  ASSERT_TRUE(CallRig::WaitFor([&] {
    packets = PlatformAudio();
    return !packets.empty() && packets.back().size() > 4 && (packets.back()[2] << 8 | packets.back()[3]) == last;
  }, 20s)) << "the endpoint's last packet never reached the platform";
  std::size_t endpoint = 0;
  for (const auto& p : packets) {
    const auto payload = PayloadOf(p);
    ASSERT_FALSE(payload.empty());
    EXPECT_NE(payload.front(), 0x33) << "a third party's packet reached the platform";
    endpoint += payload.front() == 0x11;
  }
  EXPECT_EQ(endpoint, packets.size());

  // The endpoint falls silent; the third party keeps sending: the call ends all the same.
  std::atomic<bool> stop{false};
  std::thread flood([&] {
    for (uint16_t s = seq; !stop.load(); ++s) {
      SendTo(third.fd, call.server_audio, Pcmu(s, kSsrc, 0x33));
      SendTo(third.fd, call.server_audio + 1, report);
      std::this_thread::sleep_for(20ms);
    }
  });
  const bool ended = ByeOf(call);
  stop = true;
  flood.join();
  ASSERT_TRUE(ended) << testutil::ReadFile(server_log_);
  const std::string log = testutil::ReadFile(server_log_);
  EXPECT_NE(log.find("dropped a packet from 127.0.0.2:" + std::to_string(third.port) +
                     ": the endpoint sends from another address"),
            std::string::npos);
  EXPECT_EQ(Count(log, "stopped: no audio packets incoming"), 1u);
  ExpectNoCallLeft();
}

// Calls held by the endpoint (sendonly, inactive, and 0.0.0.0 by a re-INVITE) are sent no
// audio and stay up through the silences of two active calls that are ended one after the
// other with our BYE; taken off hold, a call is watched again and ends alike.
TEST_F(CallMediaE2ETest, HeldCallsOutliveSilencesThatEndActiveCalls) {
  EndpointCall sendonly, inactive, zeroed, first, second;
  Establish(sendonly, "sendonly");
  Establish(inactive, "inactive");
  {
    // Speaking until its re-INVITE puts it on hold, so that its silence starts there.
    std::atomic<bool> held{false};
    std::thread speak;
    Establish(zeroed, "sendrecv");
    ASSERT_FALSE(HasFailure());
    speak = std::thread([&] {
      for (uint16_t s = 1; !held.load(); ++s) {
        SendTo(zeroed.rtp.fd, zeroed.server_audio, Pcmu(s, 0x5151AA02, 0x11));
        std::this_thread::sleep_for(20ms);
      }
    });
    Renegotiate(zeroed, "sendrecv", "0.0.0.0");
    held = true;
    speak.join();
  }
  ASSERT_FALSE(HasFailure());
  // Silent, each for more than a silence: the first ends, then the second.
  Establish(first, "sendrecv");
  ASSERT_TRUE(ByeOf(first)) << testutil::ReadFile(server_log_);
  Establish(second, "sendrecv");
  ASSERT_TRUE(ByeOf(second)) << testutil::ReadFile(server_log_);
  caller_->Drain(100ms);
  for (const auto* held : {&sendonly, &inactive, &zeroed}) EXPECT_FALSE(caller_->byes.contains(held->call_id)) << held->call_id;
  EXPECT_EQ(Metric("sip_calls_online"), 3);
  // Neither call held from its start was sent audio.
  for (const auto* held : {&sendonly, &inactive}) {
    pollfd p{held->rtp.fd, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 0) << held->call_id << " was sent audio";
  }

  Renegotiate(sendonly, "sendrecv");  // off hold, and silent
  EXPECT_TRUE(ByeOf(sendonly)) << testutil::ReadFile(server_log_);
  Hangup(inactive);
  Hangup(zeroed);
  EXPECT_EQ(Count(testutil::ReadFile(server_log_), "stopped: no audio packets incoming"), 3u);
  ExpectNoCallLeft();
}

}  // namespace
}  // namespace callctl
