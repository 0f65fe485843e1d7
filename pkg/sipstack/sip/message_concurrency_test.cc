// A message is read and changed by several tasks at once (the transport reader, the
// transaction, the user agent); its two locks and the parameter lists' locks must keep every
// reader consistent. Run under ThreadSanitizer too.

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "pkg/sipstack/sip/factories.h"
#include "pkg/sipstack/sip/test_util.h"

namespace sipstack::sip {
namespace {

// The Params lock guards the Via parameters and the message's own locks guard its headers, body
// and transport, so the writer touches each of them in turn on every pass.
TEST(MessageConcurrencyTest, ReadersAndWriters) {
  auto invite = testing::Invite();
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; i < 2000; ++i) {
      invite->ViaHop()->params->Add("received", "192.0.2." + std::to_string(i % 250));
      invite->SetBody(std::string(static_cast<std::size_t>(i % 50), 'x'), true);
      invite->AppendHeader(std::make_shared<GenericHeader>("X-N", std::to_string(i)));
      // Removal in another letter case still matches X-N. It also bounds the growth: i = 1 to 100
      // leaves at most 100 such lines before they go.
      if (i % 100 == 0) invite->RemoveHeader("x-n");
      // Odd passes store a transport and even ones clear it, so readers meet both the stored and
      // the derived answer, and neither may be empty.
      invite->SetTransport(i % 2 ? "udp" : "");
      invite->WithFields({{"i", static_cast<std::int64_t>(i)}});
    }
    stop = true;
  });
  std::thread reader([&] {
    // The loop may run zero times when the writer finishes first.
    while (!stop) {
      std::string text = invite->String();
      EXPECT_TRUE(text.starts_with("INVITE sip:bob@biloxi.example.com SIP/2.0\r\n"));
      EXPECT_FALSE(invite->Transport().empty());
      EXPECT_FALSE(invite->Source().empty());
      EXPECT_FALSE(invite->Short().empty());
      EXPECT_NE(invite->CallID(), nullptr);
      auto copy = CopyRequest(*invite);
      EXPECT_EQ(copy->MessageID(), invite->MessageID());
    }
  });
  std::thread answerer([&] {
    while (!stop) {
      auto response = NewResponseFromRequest("", *invite, 180, "Ringing", "");
      EXPECT_EQ(response->StatusCode(), 180);
      auto cancel = NewCancelRequest("", *invite, {});
      EXPECT_EQ(cancel->GetHeaders("via").size(), 1u);
    }
  });
  writer.join();
  reader.join();
  answerer.join();
}

TEST(MessageConcurrencyTest, SharedParamsList) {
  // The writer touches just k0 to k6, so branch keeps the first place in every snapshot.
  Params params{{"branch", "z9hG4bK.1"}};
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; i < 5000; ++i) {
      params.Add("k" + std::to_string(i % 7), std::to_string(i));
      // k0, added at i = 0, leaves at i = 4, since (4 + 3) % 7 is 0. The list therefore keeps
      // growing and shrinking under the reader.
      params.Remove("k" + std::to_string((i + 3) % 7));
    }
    stop = true;
  });
  while (!stop) {
    std::string text = params.ToString(';');
    EXPECT_TRUE(text.starts_with("branch=z9hG4bK.1"));
    Params copy = params;
    EXPECT_TRUE(copy.Has("branch"));
    (void)params.Equals(copy);
  }
  writer.join();
}

}  // namespace
}  // namespace sipstack::sip
