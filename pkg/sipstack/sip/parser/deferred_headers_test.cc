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
#include "pkg/sipstack/sip/factories.h"
#include "pkg/sipstack/sip/request.h"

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

// What a message recorded of its lines that failed, as one comparable text.
std::string MalformedText(const Message& m) {
  std::string out;
  for (const auto& bad : m.MalformedHeaders()) out += bad.name + " '" + bad.line + "': " + bad.cause + ";";
  return out;
}

// Whether the message of `datagram` is refused by the filer, with its lines parsed at once
// and left for later alike, and by the datagram parser.
bool RefusedByAll(const std::string& datagram) {
  const size_t blank = datagram.find("\r\n\r\n");
  const std::string_view head = std::string_view(datagram).substr(0, blank);
  const size_t eol = head.find("\r\n");
  Limits limits;
  HeadScanner scanner(limits);
  bool refused = !PacketParser().ParseMessage(datagram);
  for (const bool defer : {false, true}) {
    StartLine start;
    EXPECT_TRUE(ParseStartLine(head.substr(0, eol), start, defer));
    const log::Logger log;
    const auto decoder = defer ? NewLineDecoder(log) : nullptr;
    MessageFiler filer(log, BadHeaders::kDrop, decoder);
    EXPECT_TRUE(filer.Begin(start, head));
    scanner.Scan(head, eol + 2, filer);
    refused = refused && !filer.Finish();
  }
  return refused;
}

// The datagram's message built twice from one scan: every line parsed at once, and with the
// lines (and a plain Request-URI) left for later; and as the datagram parser builds it, which
// copies a small datagram whole and of a large one the head alone.
struct Pair {
  MessagePtr eager;
  MessagePtr deferred;
  MessagePtr packet;
};

Pair BuildBoth(const std::string& datagram, const log::Logger& log = {}) {
  const size_t blank = datagram.find("\r\n\r\n");
  EXPECT_NE(blank, std::string::npos);
  const std::string_view head = std::string_view(datagram).substr(0, blank);
  const size_t eol = head.find("\r\n");
  Limits limits;
  HeadScanner scanner(limits);
  Pair out;
  for (auto* target : {&out.eager, &out.deferred}) {
    const bool defer = target == &out.deferred;
    StartLine start;
    EXPECT_TRUE(ParseStartLine(head.substr(0, eol), start, defer));
    auto decoder = defer ? NewLineDecoder(log) : nullptr;
    MessageFiler filer(log, BadHeaders::kDrop, decoder);
    EXPECT_TRUE(filer.Begin(start, head));
    EXPECT_TRUE(scanner.Scan(head, eol + 2, filer).empty());
    auto built = filer.Finish();
    EXPECT_TRUE(built) << built.error().Text();
    if (built) *target = *built;
  }
  auto packet = PacketParser(log).ParseMessage(datagram);
  EXPECT_TRUE(packet) << packet.error().Text();
  if (packet) out.packet = *packet;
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
      // Read off the received lines, before any group is made.
      {"Content-Length and Content-Type", [](const Message& m) { (void)m.ContentLength(), (void)m.ContentType(); }},
      {"match keys", [](const Message& m) { (void)m.ReadMatchKeys(); }},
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
    "Max-Forwards: seventy\r\n"
    "Content-Length: 0\r\n\r\n";

// `fixture` with a padding line after its start line that makes its head `head_size` bytes.
std::string Padded(const std::string& fixture, size_t head_size) {
  const size_t first_end = fixture.find("\r\n") + 2;
  const size_t head = fixture.find("\r\n\r\n");
  const std::string name = "X-Pad: ";
  const size_t fill = head_size - head - name.size() - 2;
  return fixture.substr(0, first_end) + name + std::string(fill, 'p') + "\r\n" + fixture.substr(first_end);
}

std::vector<std::string> Fixtures() {
  // A message keeps the text of a head of up to 1 KiB in itself: the tricky message also with
  // a head just short of that (its folded line then takes the text over the edge) and with
  // one beyond it.
  std::vector<std::string> out = {testdata::Invite(), testdata::Ok200(), testdata::Options(), kTricky,
                                  Padded(kTricky, 1020), Padded(kTricky, 1500)};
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
      ASSERT_TRUE(m.packet);
      first(*m.deferred);
      first(*m.packet);
      EXPECT_EQ(Names(m.deferred->Headers()), Names(m.eager->Headers()));
      EXPECT_EQ(m.packet->StartLine(), m.eager->StartLine());
      EXPECT_EQ(m.packet->HeadersString(), m.eager->HeadersString());
      for (std::string_view name : {"contact", "allow", "x-a", "supported", "max-forwards", "route", "content-type"}) {
        EXPECT_EQ(Names(m.deferred->GetHeaders(name)), Names(m.eager->GetHeaders(name))) << name;
      }
      EXPECT_EQ(m.deferred->String(), m.eager->String());
      EXPECT_EQ(MalformedText(*m.deferred), MalformedText(*m.eager));
      EXPECT_EQ(MalformedText(*m.packet), MalformedText(*m.eager));
      EXPECT_EQ((m.deferred->Contact() == nullptr), (m.eager->Contact() == nullptr));
      const auto length = [](const Message& msg) {
        return msg.ContentLength() ? std::int64_t{msg.ContentLength()->Number()} : std::int64_t{-1};
      };
      EXPECT_EQ(length(*m.deferred), length(*m.eager));
    }
  }
}

// A group copied into another message (a response, an ACK, a CANCEL) reads as the group of
// the message parsed at once, whatever was read before, and is the copy's own: the source's
// lines go on waiting, and changing the copy leaves the source as it was.
TEST(DeferredHeaders, CopiedGroupsReadLikeHeadersParsedAtOnce) {
  std::vector<std::pair<std::string, std::function<void(const Message&)>>> uses = FirstUses();
  uses.emplace_back("nothing", [](const Message&) {});
  for (const auto& fixture : Fixtures()) {
    for (const auto& [use, first] : uses) {
      SCOPED_TRACE(fixture.substr(0, fixture.find('\r')) + " / first use: " + use);
      Pair m = BuildBoth(fixture);
      ASSERT_TRUE(m.packet);
      first(*m.deferred);
      const std::string before = m.eager->String();
      for (std::string_view name : {"via", "From", "to", "call-id", "cseq", "contact", "x-a", "supported"}) {
        HeaderList copied, cloned;
        m.deferred->CopyGroup(name, copied);
        m.eager->CopyGroup(name, cloned);
        auto as_text = [](const HeaderList& headers) {
          std::string out;
          for (const auto& h : headers) out += h->String() + "\n";
          return out;
        };
        EXPECT_EQ(as_text(copied), as_text(m.eager->GetHeaders(name))) << name;
        EXPECT_EQ(as_text(cloned), as_text(m.eager->GetHeaders(name))) << name;
      }
      if (auto request = AsRequest(m.deferred)) {
        const auto eager = AsRequest(m.eager);
        auto response = NewResponseFromRequest("", *request, 180, "Ringing", "");
        auto from_eager = NewResponseFromRequest("", *eager, 180, "Ringing", "");
        // Changing the copies changes no request; the tag is also one the responses may have
        // made each of its own.
        for (const auto& r : {response, from_eager}) {
          auto to = r->To();
          if (!to) continue;  // a fixture without To
          if (!to->params) to->params.emplace();
          to->params->Add("tag", "copy");
        }
        EXPECT_EQ(response->String(), from_eager->String());
      }
      EXPECT_EQ(m.deferred->String(), before);
      EXPECT_EQ(m.eager->String(), before);
    }
  }
}

// The parser's own calls, mixed as no datagram mixes them: a header parsed on arrival under a
// name of its own comes between waiting lines of one group.
TEST(DeferredHeaders, ParsedHeaderOfItsOwnNameAmongWaitingLines) {
  const std::string head =
      "Via: SIP/2.0/UDP a;branch=z9hG4bK1\r\nVia: SIP/2.0/UDP b;branch=z9hG4bK2\r\nl: 0";
  const auto fill = [&](Message& m, bool defer) {
    m.BeginReceived(defer ? NewLineDecoder({}) : nullptr, head);
    const std::string_view text = head;
    const size_t second = text.find("\r\n") + 2, third = text.find("\r\n", second) + 2;
    const std::string_view via1 = text.substr(0, second - 2), via2 = text.substr(second, third - 2 - second),
                           cl = text.substr(third);
    const auto via = static_cast<std::uint8_t>(HeaderId::kVia);
    const auto cl_code = static_cast<std::uint8_t>(HeaderId::kContentLength);
    if (defer) {
      m.AppendUnparsed("via", via, via1, via1.substr(0, 3), via1.substr(5));
    } else {
      m.AppendReceived("via", true, (*ParseHeader(via1)).front());
    }
    m.AppendReceived("x-own", false, std::make_shared<GenericHeader>("X-Own", "1"));
    if (defer) {
      m.AppendUnparsed("via", via, via2, via2.substr(0, 3), via2.substr(5));
      m.AppendUnparsed("content-length", cl_code, cl, cl.substr(0, 1), cl.substr(3));
    } else {
      m.AppendReceived("via", true, (*ParseHeader(via2)).front());
      m.AppendReceived("content-length", true, (*ParseHeader(cl)).front());
    }
  };
  auto eager = NewRequest("", "OPTIONS", *ParseUri("sip:h"), "SIP/2.0", {}, "", {});
  auto deferred = NewRequest("", "OPTIONS", *ParseUri("sip:h"), "SIP/2.0", {}, "", {});
  fill(*eager, false);
  fill(*deferred, true);
  ASSERT_TRUE(deferred->ContentLength());
  EXPECT_EQ(deferred->ContentLength()->Number(), 0U);
  EXPECT_EQ(deferred->String(), eager->String());
  EXPECT_EQ(Names(deferred->Headers()), "Via;Via;X-Own;Content-Length;");
}

// A plain Request-URI is only checked on arrival and built on first use; any other is built at
// once. Either way the request reads as if it had been built at once.
TEST(DeferredHeaders, RequestUriReadsAsParsedAtOnce) {
  const std::vector<std::string> uris = {
      "sip:conf.example.com",
      "SIP:Alice@Example.COM:05060;Transport=TCP;lr;maddr=10.0.0.1",
      "sips:bob:secret@192.0.2.1:5061;a=1;b=2;c=3;d=4;e=5;f=6;g=7;h=8",
      "sip:h;a=1;b=2;c=3;d=4;e=5;f=6;g=7;h=8;i=9",  // more parameters than the plain cut takes
      "sip:%61lice@h",
      "sip:[2001:db8::1]:5060",
      "sip:h?subject=x",
  };
  const std::vector<std::pair<std::string, std::function<std::string(const Request&)>>> reads = {
      {"Recipient", [](const Request& r) { return r.Recipient().String(); }},
      {"StartLine", [](const Request& r) { return r.StartLine(); }},
      {"String", [](const Request& r) { return r.String(); }},
      {"Clone", [](const Request& r) { return r.Clone()->String(); }},
      {"Destination", [](const Request& r) { return r.Transport() + " " + r.Destination(); }},
  };
  for (const auto& uri : uris) {
    const std::string datagram = "OPTIONS " + uri + " SIP/2.0\r\nVia: SIP/2.0/UDP h;branch=z9hG4bK1\r\n\r\n";
    for (const auto& [name, read] : reads) {
      SCOPED_TRACE(uri + " / first read: " + name);
      Pair m = BuildBoth(datagram);
      ASSERT_TRUE(m.eager && m.deferred);
      const auto& eager = static_cast<const Request&>(*m.eager);
      const auto& deferred = static_cast<const Request&>(*m.deferred);
      EXPECT_EQ(read(deferred), read(eager));
      for (const auto& [again, read_again] : reads) EXPECT_EQ(read_again(deferred), read_again(eager)) << again;
    }
  }
  // A new Request-URI replaces the waiting one.
  Pair m = BuildBoth("OPTIONS sip:old@h SIP/2.0\r\n\r\n");
  auto& request = static_cast<Request&>(*m.deferred);
  request.SetRecipient(*ParseUri("sip:new@h"));
  EXPECT_EQ(request.StartLine(), "OPTIONS sip:new@h SIP/2.0");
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

// A bad line is known on arrival, left for later or not: dropped with its warning then, and
// recorded in the message; reading the message later changes neither.
TEST(DeferredHeaders, BadLineIsDroppedAndRecordedOnArrival) {
  auto captured = std::make_shared<Captured>();
  // Every warning written: the three parsers share the logger, and so its limiter.
  const auto unlimited = std::make_shared<common::LogLimiter>(common::LogLimiter::Clock::now, std::chrono::seconds(0));
  const log::Logger log = log::Logger(captured, "test").WithLimiter(unlimited);
  Pair m = BuildBoth(
      "OPTIONS sip:b@y SIP/2.0\r\nContact: <sip:bad@x\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n", log);
  const std::string warning = "skip header 'Contact: <sip:bad@x' due to error:";
  auto warned = [&] {
    auto lines = captured->Lines();
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(warning); });
  };
  EXPECT_EQ(warned(), 3);  // the eager, the deferred and the datagram parser's build
  const std::string recorded = "Contact 'Contact: <sip:bad@x': '<' without closing '>' in address <sip:bad@x;";
  for (const MessagePtr& msg : {m.eager, m.deferred, m.packet}) EXPECT_EQ(MalformedText(*msg), recorded);
  EXPECT_EQ(m.deferred->GetHeaders("max-forwards").size(), 1U);
  EXPECT_TRUE(m.deferred->GetHeaders("contact").empty());
  (void)m.deferred->String();
  (void)m.deferred->Contact();
  EXPECT_EQ(warned(), 3);
  EXPECT_EQ(Names(m.deferred->Headers()), "Max-Forwards;Content-Length;");
}

// The keys as one comparable text: "call-id|cseq method|branch|from tag|to tag".
std::string KeysText(const Message& m) {
  const MatchKeys k = m.ReadMatchKeys();
  return std::string(k.call_id) + "|" + (k.cseq ? std::to_string(*k.cseq) + " " : "-") + std::string(k.cseq_method) +
         "|" + std::string(k.via_branch) + "|" + std::string(k.from_tag) + "|" + std::string(k.to_tag);
}

// Read off the waiting lines, the keys are what the parsed headers give: from a message parsed
// at once, and from the same message once its headers are built.
TEST(MatchKeys, ReadOffWaitingLinesAsFromTheHeaders) {
  const std::string start = "OPTIONS sip:b@y SIP/2.0\r\n";
  const std::string rest = "Content-Length: 0\r\n\r\n";
  const std::string plain =
      "Via: SIP/2.0/UDP h;branch=z9hG4bK1\r\nFrom: <sip:a@x>;tag=f1\r\nTo: <sip:b@y>;tag=t1\r\n"
      "Call-ID: c1@h\r\nCSeq: 7 OPTIONS\r\n";
  struct Case {
    std::string name;
    std::string headers;
    std::string keys;
  } cases[] = {
      {"plain", plain, "c1@h|7 OPTIONS|z9hG4bK1|f1|t1"},
      {"compact forms", "v: SIP/2.0/TCP h;branch=b2\r\nf: <sip:a@x>;tag=f2\r\nt: sip:b@y\r\ni: c2\r\n",
       "c2|-|b2|f2|"},
      {"a repeated parameter takes the later value",
       "Via: SIP/2.0/UDP h;branch=one;branch=two\r\nFrom: <sip:a@x>;tag=a;tag=b\r\n", "|-|two|b|"},
      {"names compare byte for byte", "Via: SIP/2.0/UDP h;Branch=B\r\nFrom: <sip:a@x>;TAG=T\r\n", "|-|||"},
      {"flags and empty values", "Via: SIP/2.0/UDP h;branch\r\nFrom: <sip:a@x>;tag=\r\n", "|-|||"},
      {"the first hop of several", "Via: SIP/2.0/UDP h1;branch=first, SIP/2.0/UDP h2;branch=second\r\n",
       "|-|first||"},

      {"escapes and other schemes are parsed at once",
       "From: <sip:al%20ice@x>;tag=f4\r\nTo: <tel:+4930123>;tag=t4\r\nVia: SIP/2.0/UDP h;branch=%41\r\n",
       "|-|%41|f4|t4"},
      {"a quoted tag keeps its quotes", "From: <sip:a@x>;tag=\"q t\"\r\n", "|-||\"q t\"|"},
      {"a folded line", "Via: SIP/2.0/UDP h\r\n ;branch=folded\r\nCSeq: 3\r\n\tINVITE\r\n", "|3 INVITE|folded||"},
      {"nothing", "", "|-|||"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair m = BuildBoth(start + c.headers + rest);
    EXPECT_EQ(KeysText(*m.deferred), c.keys);
    EXPECT_EQ(KeysText(*m.eager), c.keys);
    (void)m.deferred->Headers();
    EXPECT_EQ(KeysText(*m.deferred), c.keys);
  }
  // A bad line of a key's header refuses the message: a later line of the name never gives
  // the key.
  for (const std::string headers :
       {"Via: SIP/2.0/UDP\r\nVia: SIP/2.0/UDP h;branch=next\r\n", "Call-ID: has blank\r\nCall-ID: c3\r\n",
        "CSeq: x OPTIONS\r\nCSeq: 2 options\r\n", "From: <sip:a@x\r\nFrom: <sip:a@x>;tag=f3\r\n",
        "Via: SIP/2.0/UDP h;branch=lost, bad hop\r\nVia: SIP/2.0/UDP h;branch=kept\r\n",
        "To: <sip:a@x>;tag=1, <sip:b@y>;tag=2\r\n"}) {
    SCOPED_TRACE(headers);
    EXPECT_TRUE(RefusedByAll(start + headers + rest));
  }
  for (const auto& fixture : Fixtures()) {
    SCOPED_TRACE(fixture.substr(0, fixture.find('\r')));
    Pair m = BuildBoth(fixture);
    const std::string keys = KeysText(*m.deferred);
    EXPECT_EQ(keys, KeysText(*m.eager));
    (void)m.deferred->Via(), (void)m.deferred->To();
    EXPECT_EQ(KeysText(*m.deferred), keys);
  }
}

TEST(MatchKeys, FollowChangesOfTheHeaders) {
  const std::string options = testdata::Options();
  struct Case {
    std::string name;
    std::function<void(Message&)> change;
    std::string keys;
  } cases[] = {
      {"none", [](Message&) {}, "a84b4c76e66710@192.0.2.20|63104 OPTIONS|z9hG4bK776asdhds|1928301774|"},
      {"a hop changed in place", [](Message& m) { m.ViaHop()->params->Add("branch", "z9hG4bKnew"); },
       "a84b4c76e66710@192.0.2.20|63104 OPTIONS|z9hG4bKnew|1928301774|"},
      {"a To tag added in place", [](Message& m) { m.To()->params->Add("tag", "t9"); },
       "a84b4c76e66710@192.0.2.20|63104 OPTIONS|z9hG4bK776asdhds|1928301774|t9"},
      {"Call-ID replaced", [](Message& m) { m.ReplaceHeaders("call-id", {std::make_shared<CallID>("other")}); },
       "other|63104 OPTIONS|z9hG4bK776asdhds|1928301774|"},
      {"a Via prepended",
       [](Message& m) {
         ViaHop hop;
         hop.transport = "UDP";
         hop.host = "proxy";
         hop.params.emplace().Add("branch", "z9hG4bKtop");
         m.PrependHeader(std::make_shared<ViaHeader>(std::vector<ViaHop>{hop}));
       },
       "a84b4c76e66710@192.0.2.20|63104 OPTIONS|z9hG4bKtop|1928301774|"},
      {"CSeq removed", [](Message& m) { m.RemoveHeader("cseq"); },
       "a84b4c76e66710@192.0.2.20|-|z9hG4bK776asdhds|1928301774|"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair m = BuildBoth(options);
    const MatchKeys before = m.deferred->ReadMatchKeys();  // views stay valid through changes
    c.change(*m.deferred);
    EXPECT_EQ(KeysText(*m.deferred), c.keys);
    EXPECT_EQ(before.via_branch, "z9hG4bK776asdhds");
    EXPECT_EQ(before.call_id, "a84b4c76e66710@192.0.2.20");
  }
}

}  // namespace
}  // namespace sipstack::sip::parser
