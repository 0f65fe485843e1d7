// One shared negotiator answering and detecting for many calls at once, as call control uses
// it.

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "internal/sdpnegotiator/service.h"
#include "internal/sdpnegotiator/template.h"
#include "internal/sdpnegotiator/test_util.h"
#include "pkg/sipstack/sip/parser/message_parser.h"

namespace sdpnegotiator {
namespace {

// Four threads make 50 rounds each against one Service, and every round negotiates once and
// detects once. The answers are compared with one made beforehand on a single thread, so state
// leaking between calls shows up as a difference.
TEST(SdpNegotiatorConcurrencyTest, SharedServiceManyCalls) {
  testing::TempStorage storage;
  Service service(storage.DB(), logger::Logger(), Options{});
  auto local = MakeSdpTemplate(testing::TestPayloads(), 1024, {"opus", "g711a"}, {"h264"}, {"h264"});
  // The audio line offers payload 8, which is PCMA by its static number and needs no rtpmap; 100
  // carries telephone events. The video line offers one H264 format.
  auto offer = testing::ParseSdp(
      "v=0\r\no=- 1 1 IN IP4 192.0.2.1\r\ns=-\r\nc=IN IP4 192.0.2.1\r\nt=0 0\r\n"
      "m=audio 5000 RTP/AVP 8 100\r\na=rtpmap:100 telephone-event/8000\r\na=fmtp:100 0-16\r\n"
      "m=video 5002 RTP/AVP 109\r\na=rtpmap:109 H264/90000\r\n"
      "a=fmtp:109 profile-level-id=42e01f;packetization-mode=1\r\n");
  const std::string invite =
      "INVITE sip:room@192.0.2.100 SIP/2.0\r\nVia: SIP/2.0/UDP 192.0.2.1:5060;branch=z9hG4bK1\r\n"
      "From: <sip:a@example.com>;tag=1\r\nTo: <sip:room@192.0.2.100>\r\nCall-ID: c\r\nCSeq: 1 INVITE\r\n"
      "Content-Length: 0\r\n\r\n";
  sipstack::sip::parser::PacketParser parser;
  auto message = parser.ParseMessage(invite);
  ASSERT_TRUE(message.has_value());
  auto request = std::dynamic_pointer_cast<sipstack::sip::Request>(*message);

  // The reference answer is taken before any thread starts, and the test stops here if there is
  // none, since the threads dereference it.
  auto expected = service.NegotiateSDP(offer, local);
  ASSERT_TRUE(expected.AnswerSdp);
  // The threads only count mismatches; the one assertion runs after the joins.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        auto r = service.NegotiateSDP(offer, local);
        if (!r.AnswerSdp || r.AnswerSdp->Media != expected.AnswerSdp->Media) ++failures;
        auto d = service.DetectTrunkAndCallProfile(*request, false);
        // The empty result is tested first, so the trunk is read only when there is one.
        if (!d || d->Trunk.Name != "default") ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace sdpnegotiator
