#include <gtest/gtest.h>

#include <deque>

#include "pkg/webrtc/peer/dtls_session.h"
#include "pkg/webrtc/peer/srtp_session.h"

namespace webrtc::peer {
namespace {

using namespace std::chrono_literals;
using Datagram = std::vector<uint8_t>;
using State = DtlsSession::State;

// Two sessions back to back in memory: what one sends is queued for the other. The
// retransmission timer's first value is 1 ms, which OpenSSL counts as expired at once (it
// treats less than 15 ms left as run out), so a "timer expiry" here is a call, not a wait.
struct Pair {
  explicit Pair(std::string fingerprint_of_server = DtlsIdentity::Shared().fingerprint) {
    auto c = DtlsSession::New(
        true, fingerprint_of_server, [this](std::span<const uint8_t> d) { to_server.emplace_back(d.begin(), d.end()); },
        [this](std::span<const uint8_t> d) { at_client.emplace_back(d.begin(), d.end()); }, 1ms);
    auto s = DtlsSession::New(
        false, DtlsIdentity::Shared().fingerprint,
        [this](std::span<const uint8_t> d) { to_client.emplace_back(d.begin(), d.end()); },
        [this](std::span<const uint8_t> d) { at_server.emplace_back(d.begin(), d.end()); }, 1ms);
    EXPECT_TRUE(c && s);
    client = std::move(*c);
    server = std::move(*s);
  }
  // Delivers the queued datagrams (the first `drop_*` of each way lost) until both ends are
  // done or failed; when nothing is in flight, the end whose timer runs has it expire.
  void Run(int drop_to_server = 0, int drop_to_client = 0) {
    client->Start();
    for (int round = 0; round < 100 && !Done(); ++round) {
      if (to_server.empty() && to_client.empty()) {
        for (DtlsSession* end : {client.get(), server.get()})
          if (end->NextTimeout()) end->OnTimeout();
        continue;
      }
      while (!to_server.empty()) {
        Datagram d = std::move(to_server.front());
        to_server.pop_front();
        if (drop_to_server > 0 && drop_to_server--) continue;
        server->OnDatagram(d);
      }
      while (!to_client.empty()) {
        Datagram d = std::move(to_client.front());
        to_client.pop_front();
        if (drop_to_client > 0 && drop_to_client--) continue;
        client->OnDatagram(d);
      }
    }
  }
  bool Done() const {
    auto over = [](const DtlsSession& s) { return s.state() != State::kHandshaking; };
    return (over(*client) && over(*server) && to_server.empty() && to_client.empty()) ||
           client->state() == State::kFailed || server->state() == State::kFailed;
  }

  std::unique_ptr<DtlsSession> client, server;
  std::deque<Datagram> to_server, to_client;
  std::vector<Datagram> at_client, at_server;
};

// The handshake keys both ends alike (one's local SRTP key is the other's remote) and
// application data then passes, also when a flight is lost and its timer sends it again.
TEST(DtlsSessionTest, HandshakeKeysBothEndsAlsoAfterALostFlight) {
  struct Case {
    const char* name;
    int drop_to_server;
    int drop_to_client;
  };
  for (const Case& c : std::vector<Case>{{"no loss", 0, 0},
                                         {"the client's first flight lost", 1, 0},
                                         {"the server's first flight lost", 0, 1},
                                         {"both first flights lost", 1, 1}}) {
    SCOPED_TRACE(c.name);
    Pair pair;
    pair.Run(c.drop_to_server, c.drop_to_client);
    ASSERT_EQ(pair.client->state(), State::kConnected) << pair.client->Error();
    ASSERT_EQ(pair.server->state(), State::kConnected) << pair.server->Error();
    EXPECT_EQ(pair.client->Keys().local, pair.server->Keys().remote);
    EXPECT_EQ(pair.client->Keys().remote, pair.server->Keys().local);
    EXPECT_NE(pair.client->Keys().local, pair.client->Keys().remote);
    const Datagram hello = {1, 2, 3, 4};
    ASSERT_TRUE(pair.client->Write(hello));
    while (!pair.to_server.empty()) {
      pair.server->OnDatagram(pair.to_server.front());
      pair.to_server.pop_front();
    }
    EXPECT_EQ(pair.at_server, std::vector<Datagram>{hello});
  }
}

// The far end's certificate is not the one its description names: the end that checks fails
// with the cause, and has no keys to give.
TEST(DtlsSessionTest, ACertificateOtherThanTheDescriptionsFails) {
  std::string other = DtlsIdentity::Shared().fingerprint;
  other[0] = other[0] == 'A' ? 'B' : 'A';
  Pair pair(other);
  pair.Run();
  EXPECT_EQ(pair.client->state(), State::kFailed);
  EXPECT_TRUE(pair.client->Error().starts_with("DTLS: the remote certificate's fingerprint ")) << pair.client->Error();
  EXPECT_FALSE(pair.client->Write(Datagram{1}));
  // A session needs a fingerprint to check against.
  EXPECT_FALSE(DtlsSession::New(true, "", nullptr, nullptr));
}

// Datagrams that are no DTLS of this session change nothing: the handshake goes on.
TEST(DtlsSessionTest, GarbageDatagramsAreIgnored) {
  Pair pair;
  for (const Datagram& junk : std::vector<Datagram>{{22}, {22, 254, 253, 0, 0, 0, 0, 0, 0, 0, 0, 0, 200, 1},
                                                    Datagram(300, 23), {20, 0}}) {
    EXPECT_EQ(pair.server->OnDatagram(junk), State::kHandshaking);
  }
  pair.Run();
  EXPECT_EQ(pair.client->state(), State::kConnected) << pair.client->Error();
  EXPECT_EQ(pair.server->state(), State::kConnected) << pair.server->Error();
}

// SRTP and SRTCP keyed from one handshake: what one end protects, the other unprotects to the
// same bytes; a changed byte, a replay and a packet of the wrong key are refused.
TEST(SrtpSessionTest, ProtectedPacketsComeBackAsSentAndNothingElseDoes) {
  Pair pair;
  pair.Run();
  ASSERT_EQ(pair.server->state(), State::kConnected);
  auto ours = SrtpSession::New(pair.client->Keys());
  auto theirs = SrtpSession::New(pair.server->Keys());
  ASSERT_TRUE(ours && theirs);
  auto wrong = SrtpSession::New(pair.client->Keys());  // takes the server's key in, not ours
  ASSERT_TRUE(wrong);

  auto packet = [](uint16_t seq) {
    Datagram p(12 + 160, 0x55);
    p[0] = 0x80, p[1] = 0, p[2] = uint8_t(seq >> 8), p[3] = uint8_t(seq), p[8] = 0x11;
    return p;
  };
  for (uint16_t seq : {100, 101, 103}) {
    SCOPED_TRACE(seq);
    const Datagram plain = packet(seq);
    Datagram buffer(plain.size() + kSrtpTrailer);
    std::copy(plain.begin(), plain.end(), buffer.begin());
    auto len = (*ours)->ProtectRtp(buffer, plain.size());
    ASSERT_TRUE(len);
    EXPECT_EQ(*len, plain.size() + 10);  // the 80-bit tag
    Datagram wire(buffer.begin(), buffer.begin() + *len);
    Datagram tampered = wire, copy = wire;
    tampered[20] ^= 1;
    EXPECT_FALSE((*theirs)->UnprotectRtp(tampered));
    EXPECT_FALSE((*wrong)->UnprotectRtp(copy));
    auto back = (*theirs)->UnprotectRtp(wire);
    ASSERT_TRUE(back) << back.error().Text();
    EXPECT_EQ(Datagram(wire.begin(), wire.begin() + *back), plain);
    Datagram again(buffer.begin(), buffer.begin() + *len);
    EXPECT_FALSE((*theirs)->UnprotectRtp(again)) << "a replay";
  }
  // A receiver report of ours (RFC 3550 section 6.4.2, no report block).
  const Datagram rr = {0x80, 201, 0, 1, 0x11, 0, 0, 0};
  Datagram buffer(rr.size() + kSrtpTrailer);
  std::copy(rr.begin(), rr.end(), buffer.begin());
  auto len = (*ours)->ProtectRtcp(buffer, rr.size());
  ASSERT_TRUE(len);
  std::span<uint8_t> wire(buffer.data(), *len);
  auto back = (*theirs)->UnprotectRtcp(wire);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(Datagram(wire.begin(), wire.begin() + *back), rr);
  // No room for the tag: refused before libsrtp writes past the buffer.
  Datagram tight = packet(200);
  EXPECT_FALSE((*ours)->ProtectRtp(tight, tight.size()));
}

}  // namespace
}  // namespace webrtc::peer
