// The match key read off a waiting header line must be the one its header gives once built,
// and a line is only left waiting when it will build. The common shapes are read in one pass
// and every other shape by the general check: both are held to the parser here, on shapes
// next to the common ones, good and bad.

#include <string>

#include <gtest/gtest.h>

#include "pkg/sipstack/sip/parser/header_parser.h"

namespace sipstack::sip::parser {
namespace {

// The key of the header a value builds, as "key" or "number method"; "refused" when it does
// not build.
std::string BuiltKey(HeaderId id, std::string_view value) {
  // A parser error and a success that yields no header both end as "refused", so the out[0] reads
  // further down always have an element.
  HeaderList out;
  if (!ParseHeaderValue(id, LowerName(id), value, out) || out.empty()) return "refused";
  // Three cases come back as the same empty string: no parameter list at all, a list without the
  // name, and the name without a value. That is why "<sip:conf.example.com>" and "<sip:a@x>;tag"
  // are both expected as "" in the table below.
  const auto param = [](const std::optional<Params>& params, std::string_view name) {
    if (!params) return std::string();
    auto v = params->Get(name);
    // Two levels are tested before the double dereference: whether the name was found, then
    // whether it carries a value. Dropping the second test would break on ";tag" and ";branch",
    // where the name stands alone.
    return v && *v ? **v : std::string();
  };
  switch (id) {
    // The key comes from the first hop, so a line holding h1 with branch "first" and h2 with
    // branch "second" gives "first". Within one hop it is the later of two branch parameters that
    // counts, as the "one" and "two" row shows.
    case HeaderId::kVia: return param(HeaderAs<ViaHeader>(out[0])->hops.at(0).params, "branch");
    case HeaderId::kFrom: return param(HeaderAs<FromHeader>(out[0])->params, "tag");
    case HeaderId::kTo: return param(HeaderAs<ToHeader>(out[0])->params, "tag");
    case HeaderId::kCallId: return HeaderAs<CallID>(out[0])->Text();
    // The number is printed back from its parsed value, so leading zeros vanish: "000000001 ACK"
    // becomes "1 ACK". ReadKey prints its number the same way, which is what makes the two strings
    // comparable.
    case HeaderId::kCSeq: {
      auto c = HeaderAs<CSeq>(out[0]);
      return std::to_string(c->seq_no) + " " + c->method_name;
    }
    // No row expects this text, so a row of a new kind whose line is read fails here until the
    // switch gets a case for that kind.
    default: return "unexpected kind";
  }
}

// The same from the line's check; "parse" when it leaves the line to the parser.
std::string ReadKey(HeaderId id, std::string_view value) {
  LineKey key;
  // The word stands in for a false return and shares the result string with real keys. A row whose
  // tag, branch or Call-ID was literally "parse" could not be told from a declined line, so the
  // table must avoid that value.
  if (!ReadLineKey(id, value, key)) return "parse";
  // CSeq is the kind whose key has two parts, the number and the method in text; for the other
  // kinds text alone is the key.
  if (id == HeaderId::kCSeq) return std::to_string(key.number) + " " + std::string(key.text);
  return std::string(key.text);
}

// A key that is read is held to two things, the literal in its row and the key of the built
// header. The literal catches an error that both paths share, and the built key catches one path
// drifting from the other.
TEST(LineKeys, EqualTheKeysOfTheBuiltHeaders) {
  struct Case {
    HeaderId id;
    std::string value;
    std::string read;  // what ReadKey answers
  };
  const HeaderId kFrom = HeaderId::kFrom, kTo = HeaderId::kTo, kVia = HeaderId::kVia, kCSeq = HeaderId::kCSeq,
                 kCallId = HeaderId::kCallId;
  // Some rows pin choices that are easy to break. Of repeated tags the last wins, so
  // ";tag=a;x;tag=b" reads "b". A quoted tag keeps its quotes, so an empty quoted one reads as two
  // quote characters and not as "". Parameter names are matched by case here, so "TAG=T" gives no
  // tag. A CSeq number is read up to 2147483647, and 2147483648 is left to the parser.
  const Case cases[] = {
      // Addresses: the common shape and its neighbours.
      {kFrom, "\"Room 4.12\" <sip:room412@example.com>;tag=9fxced76sl", "9fxced76sl"},
      {kFrom, "<sip:ping@192.0.2.20>;tag=1928301774", "1928301774"},
      {kTo, "<sip:conf.example.com>", ""},
      {kTo, "<sips:7001234@conf.example.com:5061;transport=tls;lr>;tag=as58", "as58"},
      {kFrom, "<SIP:Alice:secret@Example.COM:5060;user=phone>;tag=a;x;tag=b", "b"},
      {kFrom, "<sip:a@x>;tag", ""},
      {kFrom, "<sip:a@x>;tag=", ""},
      {kFrom, "<sip:a@x>;TAG=T", ""},
      {kFrom, "<sip:a@x> ;tag=lws", "lws"},
      {kFrom, "<sip:a@x>;tag = spaced", "spaced"},
      {kFrom, "Alice <sip:a@x>;tag=unquoted", "unquoted"},
      {kFrom, "\"A \\\"B\\\"\" <sip:a@x>;tag=escaped", "escaped"},
      {kFrom, "\"A, B\" <sip:a@x>;tag=comma", "comma"},
      {kFrom, "\"A\"<sip:a@x>;tag=tight", "tight"},
      {kFrom, "sip:a@x;tag=bare", "bare"},
      {kFrom, "<sip:a@x:>;tag=emptyport", "emptyport"},
      {kFrom, "<sip:a:b:c@h:1:2>;tag=colons", "colons"},
      {kFrom, "<sip:h:1:2>;tag=hostcolons", "hostcolons"},
      {kFrom, "<sip:a!b@x>;tag=mark", "mark"},
      {kFrom, "<sip:a@[2001:db8::1]:5060>;tag=v6", "v6"},
      {kFrom, "<sip:a@x?subject=hi>;tag=hdr", "hdr"},
      {kFrom, "<sip:a@x;p=\"q\">;tag=quotedparam", "quotedparam"},
      {kFrom, "<sip:x;u=1@y>;tag=at-in-params", "at-in-params"},
      {kFrom, "<sip:a@x>;tag=\"q t\"", "\"q t\""},
      {kFrom, "<sip:a@x>;x=\"a,b;c<d>=e\";tag=after", "after"},
      {kFrom, "<sip:a@x>;tag=\"\"", "\"\""},
      {kFrom, "<sip:a@x>;tag=\"a\\\"b\"", "\"a\\\"b\""},
      {kFrom, "<sip:a@x>;tag=\"open", "parse"},
      {kFrom, "<sip:a@x>;tag=\"q\"x", "parse"},
      {kFrom, "<sip:a@x>;tag=a\"q\"", "parse"},
      {kFrom, "<sip:a@x>;tag=a@b", "a@b"},
      {kFrom, "<sip:a%40b@x>;tag=escape", "parse"},
      {kFrom, "<tel:+4930123>;tag=tel", "parse"},
      {kFrom, "< sip:a@x>;tag=blank", "parse"},
      {kFrom, "<sip:a@x>;tag=1, <sip:b@y>;tag=2", "parse"},
      {kFrom, "<sip:a@x>junk", "parse"},
      {kFrom, "<sip:a@x", "parse"},
      {kFrom, "<>", "parse"},
      {kFrom, "\"open <sip:a@x>", "parse"},
      {kFrom, "<sip:a@x>;=v", "parse"},
      {kFrom, "<sip:a@x>;a=b=c", "parse"},
      {kFrom, "<sip:a@x:99999>", "parse"},
      {kFrom, "<sip:a@x:50a>", "parse"},
      {kFrom, "<sip:@x>;tag=nouser", "nouser"},
      {kFrom, "<sip:>", ""},
      {kFrom, "<*>", "parse"},
      {kFrom, "", "parse"},
      // Via.
      {kVia, "SIP/2.0/UDP 192.0.2.10:5060;branch=z9hG4bK.a8Yc3kL0pQ2r;rport", "z9hG4bK.a8Yc3kL0pQ2r"},
      {kVia, "SIP/2.0/TCP h", ""},
      {kVia, "SIP/2.0/UDP h;branch=one;branch=two", "two"},
      {kVia, "SIP/2.0/UDP h;branch", ""},
      {kVia, "SIP/2.0/UDP\th:;branch=tab", "tab"},
      {kVia, "SIP/2.0/UDP  h ;branch=lws", "lws"},
      {kVia, "SIP / 2.0 / UDP h;branch=spaced", "spaced"},
      {kVia, "SIP/2.0/UDP [2001:db8::1]:5060;branch=v6", "v6"},
      {kVia, "SIP/2.0/UDP h;received=\"x\";branch=quoted", "quoted"},
      {kVia, "SIP/2.0/UDP h1;branch=first, SIP/2.0/UDP h2;branch=second", "first"},
      {kVia, "SIP/2.0/UDP h;branch=%41", "%41"},
      {kVia, "SIP/2.0/UDP h:70000;branch=port", "parse"},
      {kVia, "SIP/2.0/UDP h:x;branch=port", "parse"},
      {kVia, "SIP/2.0/UDP", "parse"},
      {kVia, "SIP/2.0 h;branch=two-parts", "parse"},
      {kVia, "SIP/2.0/UDP h;branch=a=b", "parse"},
      // CSeq.
      {kCSeq, "63104 OPTIONS", "63104 OPTIONS"},
      {kCSeq, "1\tINVITE", "1 INVITE"},
      {kCSeq, "000000001 ACK", "1 ACK"},
      {kCSeq, "2147483647 BYE", "2147483647 BYE"},
      {kCSeq, "0000000002147483647 BYE", "2147483647 BYE"},
      {kCSeq, "2147483648 BYE", "parse"},
      {kCSeq, "1 INVITE ", "1 INVITE"},
      {kCSeq, "1 INV;ITE", "parse"},
      {kCSeq, "1", "parse"},
      {kCSeq, "x INVITE", "parse"},
      {kCSeq, "1 INVITE extra", "parse"},
      // Call-ID.
      {kCallId, "3848276298220188511@192.0.2.10", "3848276298220188511@192.0.2.10"},
      {kCallId, "a", "a"},
      {kCallId, "12345678;abc", "parse"},
      {kCallId, "1234567 8", "parse"},
      {kCallId, "123456789012345\t", "parse"},
  };
  for (const auto& c : cases) {
    // The kind is put in front of the value because the value alone, such as the empty From line,
    // would not say which row failed.
    SCOPED_TRACE(std::string(LowerName(c.id)) + ": " + c.value);
    const std::string read = ReadKey(c.id, c.value);
    EXPECT_EQ(read, c.read);
    // A declined line promises nothing about building, so these rows stop at the first check:
    // whether the parser takes or refuses "<sip:a%40b@x>" is not tested here.
    if (read != "parse") {
      EXPECT_EQ(BuiltKey(c.id, c.value), read);
    }
  }
}

// A line of the other kinds that may fail is left waiting only when it will build: what the
// check accepts, the parser accepts; what it cannot tell is parsed on arrival.
TEST(LineChecks, AcceptOnlyWhatTheParserAccepts) {
  struct Case {
    HeaderId id;
    std::string value;
    std::string want;  // "waits", "parse" (left to the parser, which builds it) or "refused"
  };
  // Also the shapes the one-pass check takes.
  const HeaderId kContact = HeaderId::kContact, kRoute = HeaderId::kRoute, kRecordRoute = HeaderId::kRecordRoute,
                 kMaxForwards = HeaderId::kMaxForwards, kExpires = HeaderId::kExpires,
                 kContentType = HeaderId::kContentType;
  // The number rows sit on both sides of a limit: Max-Forwards waits at 255 and is refused at 256,
  // and Expires waits at 4294967295 and is refused at 4294967296. Leading zeros do not count
  // towards the limit, so "0000000070" still waits. The same URI can differ by kind: a tel URI is
  // left to the parser in a Contact but refused in a Route.
  const Case cases[] = {
      {kContact, "<sip:room412@192.0.2.10:5060;transport=udp>", "waits"},
      {kContact, "\"Room\" <sip:r@h>;expires=3600;+sip.instance=x", "waits"},
      {kContact, "Room <sip:r@h>;q=0.5", "waits"},
      {kContact, "*", "parse"},
      {kContact, "<sip:a@h>, <sip:b@h>", "waits"},
      {kContact, "sip:a@h;expires=60", "waits"},
      {kContact, "<sip:r@h>;+sip.instance=\"<urn:uuid:0000-1000>\"", "waits"},
      {kContact, "<sip:%61@h>", "parse"},
      {kContact, "<sip:a@h>;x=\"open", "refused"},
      {kContact, "<tel:+4930123>", "parse"},
      {kContact, "<sip:alice@192.0.2.1", "refused"},
      {kContact, "<sip:a@h>;=x", "refused"},
      {kContact, "Bell, Alexander <sip:a@h>", "refused"},
      {kRoute, "<sip:p1.example.com;lr>", "waits"},
      {kRoute, "<sip:p1;lr>,<sip:p2;lr>", "waits"},
      {kRoute, "*", "parse"},
      {kRoute, "<sip:p1;lr", "refused"},
      {kRoute, "<tel:+49>", "refused"},
      {kRecordRoute, "<sip:p1;lr>;x=1", "waits"},
      {kRecordRoute, "sip:p1;lr, ", "refused"},
      {kMaxForwards, "70", "waits"},
      {kMaxForwards, "255", "waits"},
      {kMaxForwards, "256", "refused"},
      {kMaxForwards, "99999999999", "refused"},
      {kMaxForwards, "-1", "refused"},
      {kMaxForwards, "000000070", "waits"},
      {kMaxForwards, "0000000070", "waits"},
      {kMaxForwards, "7 0", "refused"},
      {kMaxForwards, "", "refused"},
      {kExpires, "4294967295", "waits"},
      {kExpires, "4294967296", "refused"},
      {kExpires, "soon", "refused"},
      {kContentType, "application/sdp", "waits"},
      {kContentType, "multipart/mixed;boundary=\"x;y\"", "waits"},
      {kContentType, "application / sdp ; charset = utf-8", "waits"},
      {kContentType, "sdp", "refused"},
      {kContentType, "application/sdp;", "refused"},
      {kContentType, "", "refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(LowerName(c.id)) + ": " + c.value);
    // A new list for each row keeps the headers built from one value out of the next one's result.
    HeaderList out;
    const bool builds = ParseHeaderValue(c.id, LowerName(c.id), c.value, out).has_value();
    const bool waits = LineDecodes(c.id, c.value);
    // Waiting takes precedence over building when the outcome is named. For "<sip:%61@h>" the
    // check declines and the parser builds, giving "parse"; for "<sip:p1;lr" both say no, giving
    // "refused".
    EXPECT_EQ(waits ? "waits" : builds ? "parse" : "refused", c.want);
    // The line above would report "waits" even for a value that does not build, so this
    // implication is checked separately. It is the rule that matters: a line left waiting must not
    // fail when it is decoded later.
    EXPECT_TRUE(!waits || builds);
    // Rows may use only kinds for which a line can fail; a kind from the loop below would break
    // this expectation.
    EXPECT_EQ(MayFail(c.id), true);
  }
  // For these kinds no value is refused, so the line can wait whatever it holds. The sample text
  // has an unclosed quote and an unclosed angle bracket, which would be refused in an address
  // header.
  for (const HeaderId id : {HeaderId::kUserAgent, HeaderId::kAllow, HeaderId::kAccept, HeaderId::kRequire,
                            HeaderId::kSupported, HeaderId::kSubject, HeaderId::kOther}) {
    EXPECT_FALSE(MayFail(id));
    EXPECT_TRUE(LineDecodes(id, "any text, \"even <this"));
  }
}

// The sent-by read off a Via of the common shape is what the built header holds; every
// other shape is left to decoding.
TEST(LineKeys, PlainSentByIsTheBuiltHops) {
  struct Case {
    std::string value;
    // False means the shape is left to decoding, not that the line is bad: the bracketed IPv6 host
    // and the spaced "SIP / 2.0 / UDP" are among the false rows, and the first test shows both of
    // those shapes building.
    bool plain;
  };
  const Case cases[] = {
      {"SIP/2.0/UDP 192.0.2.10:5060;branch=z9hG4bK776asdhds", true},
      {"SIP/2.0/TCP pc33.atlanta.example.com;branch=z9hG4bK.x;rport", true},
      {"SIP/2.0/udp 192.0.2.10:05060;received=192.0.2.9;branch=z9hG4bK1", true},
      {"sip/2.0/TLS client.example.com:5061;branch=z9hG4bK2", true},
      {"SIP/2.0/UDP 192.0.2.10:5060", false},               // no parameters
      {"SIP/2.0/UDP 192.0.2.10:;branch=z9hG4bK1", false},   // a colon without a port
      {"SIP/2.0/UDP [2001:db8::1]:5060;branch=z9hG4bK1", false},
      {"SIP/2.0/UDP a.example.com;branch=z9hG4bK1, SIP/2.0/UDP b.example.com;branch=z9hG4bK2", false},
      {"SIP / 2.0 / UDP a.example.com;branch=z9hG4bK1", false},
      {"SIP/2.0/UDP a.example.com ;branch=z9hG4bK1", false},
      {"SIP/2.0/UDP a.example.com:70000;branch=z9hG4bK1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    PlainSentBy sent_by;
    // A wrong answer ends the test here, because the comparisons below need sent_by to have been
    // filled in.
    ASSERT_EQ(ReadPlainSentBy(c.value, sent_by), c.plain);
    if (!c.plain) continue;
    HeaderList out;
    ASSERT_TRUE(ParseHeaderValue(HeaderId::kVia, "via", c.value, out).has_value());
    // Comparing the first hop is enough, since a line with two hops is expected not to be plain.
    const ViaHop& hop = HeaderAs<ViaHeader>(out.at(0))->hops.at(0);
    EXPECT_EQ(sent_by.transport, hop.transport);
    EXPECT_EQ(sent_by.host, hop.host);
    // The row with port "05060" checks that the leading zero leads to the same port on both paths.
    EXPECT_EQ(sent_by.port, hop.port);
    // The parameters are the raw rest of the line with the first semicolon included: for the pc33
    // row, ";branch=z9hG4bK.x;rport". A plain row must therefore contain a semicolon, as substr
    // would throw on the npos that find returns without one.
    EXPECT_EQ(std::string(sent_by.params), c.value.substr(c.value.find(';')));
  }
}

}  // namespace
}  // namespace sipstack::sip::parser
