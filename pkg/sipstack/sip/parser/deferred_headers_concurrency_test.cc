// Readers of a received message may be the first to need a line that waits as text, at the
// same moment. Run under ThreadSanitizer too.

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/sipstack/sip/parser/message_parser.h"
#include "pkg/sipstack/sip/parser/testdata/sample_messages.h"
#include "pkg/sipstack/sip/request.h"

namespace sipstack::sip::parser {
namespace {

// Half the readers use the received message first in another way while the others read one
// header: every reader must see the one header object, the one the container holds.
TEST(DeferredHeadersConcurrency, ReadersSeeOneHeaderObject) {
  struct Case {
    std::string name;
    std::function<void(const Message&)> other_use;
    std::function<HeaderPtr(const Message&)> read;
    std::string group;
  } cases[] = {
      // They race to decode the same waiting group.
      {"a waiting group", [](const Message& m) { (void)m.String(); }, [](const Message& m) { return m.Contact(); },
       "contact"},
      // Content-Length, parsed on arrival, is read off the received lines while the others
      // build the container from them.
      {"a header parsed on arrival", [](const Message& m) { (void)m.GetHeaders("allow"); },
       [](const Message& m) { return m.ContentLength(); }, "content-length"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (int round = 0; round < 50; ++round) {
      auto msg = *PacketParser().ParseMessage(testdata::Invite());
      std::vector<HeaderPtr> seen(4);
      std::vector<std::thread> threads;
      for (size_t i = 0; i < seen.size(); ++i) {
        threads.emplace_back([&, i] {
          if (i % 2 == 0) c.other_use(*msg);
          seen[i] = c.read(*msg);
        });
      }
      for (auto& t : threads) t.join();
      for (const auto& h : seen) {
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(h, seen[0]);
      }
      EXPECT_EQ(msg->GetHeaders(c.group).front(), seen[0]);
    }
  }
}

// The match keys are read off the waiting lines while other readers build those very headers;
// every reader sees the same keys.
TEST(DeferredHeadersConcurrency, KeysWhileTheirHeadersAreBuilt) {
  for (int round = 0; round < 50; ++round) {
    auto msg = *PacketParser().ParseMessage(testdata::Options());
    std::vector<std::string> seen(4);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < seen.size(); ++i) {
      threads.emplace_back([&, i] {
        if (i % 2 == 0) (void)msg->Via(), (void)msg->From();
        const MatchKeys k = msg->ReadMatchKeys();
        seen[i] = std::string(k.call_id) + "|" + std::string(k.via_branch) + "|" + std::string(k.from_tag);
      });
    }
    for (auto& t : threads) t.join();
    for (const auto& s : seen) EXPECT_EQ(s, "a84b4c76e66710@192.0.2.20|z9hG4bK776asdhds|1928301774");
  }
}

// A Request-URI left as text is built by whichever reader needs it first; the others see it
// built once.
TEST(DeferredHeadersConcurrency, RequestUriBuiltOnceForAllReaders) {
  for (int round = 0; round < 50; ++round) {
    auto msg = AsRequest(*PacketParser().ParseMessage(testdata::Options()));
    ASSERT_NE(msg, nullptr);
    std::vector<std::string> seen(4);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < seen.size(); ++i) {
      threads.emplace_back([&, i] { seen[i] = i % 2 == 0 ? msg->StartLine() : msg->Recipient().String(); });
    }
    for (auto& t : threads) t.join();
    for (size_t i = 0; i < seen.size(); ++i) {
      EXPECT_EQ(seen[i], i % 2 == 0 ? "OPTIONS sip:conf.example.com SIP/2.0" : "sip:conf.example.com");
    }
  }
}

}  // namespace
}  // namespace sipstack::sip::parser
