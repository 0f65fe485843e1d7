// A received message leaves most header lines as text until they are used. Whatever is read
// first, and in whatever order, the message must read exactly as one whose lines were all
// parsed at once: same headers, same order, same text, the same bad lines dropped.

#include <dirent.h>

#include <algorithm>
#include <functional>
#include <mutex>

#include <gtest/gtest.h>

#include "pkg/sipstack/sip/parser/message_builder.h"
#include "pkg/sipstack/sip/parser/message_parser.h"
#include "pkg/sipstack/sip/parser/test_util.h"
#include "pkg/sipstack/sip/parser/testdata/sample_messages.h"

namespace sipstack::sip::parser {
namespace {

class Captured : public log::Backend {
 public:
  void Write(log::Level, const log::Fields&, std::string_view msg) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(msg);
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// The datagram's message built twice from one scan: every line parsed at once, and with the
// lines left for later.
struct Pair {
  MessagePtr eager;
  MessagePtr deferred;
};

Pair BuildBoth(const std::string& datagram, const log::Logger& log = {}) {
  const size_t blank = datagram.find("\r\n\r\n");
  EXPECT_NE(blank, std::string::npos);
  const std::string_view head = std::string_view(datagram).substr(0, blank);
  Limits limits;
  HeadScanner scanner(limits);
  ScannedHead scanned;
  EXPECT_TRUE(scanner.Scan(head, scanned).empty());
  Pair out;
  for (auto* target : {&out.eager, &out.deferred}) {
    StartLine start;
    EXPECT_TRUE(ParseStartLine(scanned.start_line, start));
    auto decoder = target == &out.deferred ? NewLineDecoder(log) : nullptr;
    auto built = BuildMessage(start, head, scanned.headers, log, BadHeaders::kDrop, decoder);
    EXPECT_TRUE(built);
    *target = *built;
  }
  return out;
}

std::string Names(const HeaderList& headers) {
  std::string out;
  for (const auto& h : headers) out += std::string(h->Name()) + ";";
  return out;
}

// Each way a user may touch a received message first.
const std::vector<std::pair<std::string, std::function<void(const Message&)>>>& FirstUses() {
  static const std::vector<std::pair<std::string, std::function<void(const Message&)>>> uses = {
      {"typed getters only", [](const Message& m) { (void)m.CallID(), (void)m.Via(), (void)m.From(); }},
      {"Contact", [](const Message& m) { (void)m.Contact(); }},
      {"one generic group", [](const Message& m) { (void)m.GetHeaders("session-expires"); }},
      {"a group in another case", [](const Message& m) { (void)m.GetHeaders("ALLOW"); }},
      {"Content-Type then Contact", [](const Message& m) { (void)m.ContentType(), (void)m.Contact(); }},
      {"String", [](const Message& m) { (void)m.String(); }},
      {"Headers", [](const Message& m) { (void)m.Headers(); }},
  };
  return uses;
}

// Repeated and interleaved names, a compact form, a folded line, a bad Contact between good
// ones, a line without colon, a group whose only line is bad.
const std::string kTricky =
    "INVITE sip:b@y SIP/2.0\r\n"
    "m: <sip:one@x>\r\n"
    "Via: SIP/2.0/UDP h;branch=z9hG4bK1\r\n"
    "Contact: <sip:bad@x\r\n"
    "X-A: 1\r\n"
    "Contact: <sip:two@x>, <sip:three@x>\r\n"
    "Supported: timer,\r\n"
    " 100rel\r\n"
    "x-a: 2\r\n"
    "Route: <sip:p1;lr>\r\n"
    "no colon here\r\n"
    "Max-Forwards: seventy\r\n"
    "Content-Length: 0\r\n\r\n";

std::vector<std::string> Fixtures() {
  std::vector<std::string> out = {testdata::Invite(), testdata::Ok200(), testdata::Options(), kTricky};
  const std::string dir = testing::SourcePath("pkg/sipstack/sip/parser/testdata/rfc4475");
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string name = e->d_name;
      if (!name.starts_with("valid_")) continue;
      std::string text = testing::ReadFile(dir + "/" + name);
      if (text.find("\r\n\r\n") != std::string::npos) out.push_back(text);
    }
    closedir(d);
  }
  return out;
}

TEST(DeferredHeaders, ReadLikeHeadersParsedAtOnce) {
  const auto fixtures = Fixtures();
  ASSERT_GT(fixtures.size(), 10U);
  for (const auto& fixture : fixtures) {
    for (const auto& [use, first] : FirstUses()) {
      SCOPED_TRACE(fixture.substr(0, fixture.find('\r')) + " / first use: " + use);
      Pair m = BuildBoth(fixture);
      first(*m.deferred);
      EXPECT_EQ(Names(m.deferred->Headers()), Names(m.eager->Headers()));
      for (std::string_view name : {"contact", "allow", "x-a", "supported", "max-forwards", "route", "content-type"}) {
        EXPECT_EQ(Names(m.deferred->GetHeaders(name)), Names(m.eager->GetHeaders(name))) << name;
      }
      EXPECT_EQ(m.deferred->String(), m.eager->String());
      EXPECT_EQ((m.deferred->Contact() == nullptr), (m.eager->Contact() == nullptr));
    }
  }
}

TEST(DeferredHeaders, ChangesKeepTheOrderOfLinesNotYetParsed) {
  struct Case {
    std::string name;
    std::function<void(Message&)> change;
  } cases[] = {
      {"append to a new group", [](Message& m) { m.AppendHeader(std::make_shared<GenericHeader>("X-New", "1")); }},
      {"append to a waiting group", [](Message& m) { m.AppendHeader(std::make_shared<SupportedHeader>()); }},
      {"prepend", [](Message& m) { m.PrependHeader(std::make_shared<MaxForwards>(69)); }},
      {"prepend after", [](Message& m) { m.PrependHeaderAfter(std::make_shared<GenericHeader>("Allow", "X"), "via"); }},
      {"replace", [](Message& m) { m.ReplaceHeaders("user-agent", {std::make_shared<UserAgentHeader>("B")}); }},
      {"remove", [](Message& m) { m.RemoveHeader("contact"); }},
      {"body", [](Message& m) { m.SetBody("x", true); }},
      {"replace a group of bad lines only", [](Message& m) { m.ReplaceHeaders("max-forwards", {}); }},
  };
  for (const std::string& fixture : {testdata::Invite(), kTricky}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(fixture.substr(0, 20) + c.name);
      Pair m = BuildBoth(fixture);
      c.change(*m.eager);
      c.change(*m.deferred);
      EXPECT_EQ(m.deferred->String(), m.eager->String());
    }
  }
}

TEST(DeferredHeaders, BadLineIsDroppedWithItsWarningWhenFirstUsed) {
  auto captured = std::make_shared<Captured>();
  log::Logger log(captured, "test");
  Pair m = BuildBoth(
      "OPTIONS sip:b@y SIP/2.0\r\nContact: <sip:bad@x\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n", log);
  const std::string warning = "skip header 'Contact: <sip:bad@x' due to error:";
  auto warned = [&] {
    auto lines = captured->Lines();
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(warning); });
  };
  EXPECT_EQ(warned(), 1);  // the eager build
  EXPECT_EQ(m.deferred->GetHeaders("max-forwards").size(), 1U);
  EXPECT_EQ(warned(), 1);  // another group: the bad line still waits
  EXPECT_TRUE(m.deferred->GetHeaders("contact").empty());
  EXPECT_EQ(warned(), 2);
  (void)m.deferred->String();
  (void)m.deferred->Contact();
  EXPECT_EQ(warned(), 2);  // once only
  EXPECT_EQ(Names(m.deferred->Headers()), "Max-Forwards;Content-Length;");
}

}  // namespace
}  // namespace sipstack::sip::parser
