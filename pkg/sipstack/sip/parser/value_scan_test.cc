/*
 * Table-driven and generated checks of the functions that cut SIP header text into names,
 * parameters, hosts, Via hops, addresses and lines. Several tables flatten a scan's result, or its
 * error text, into one string, so that a row compares the whole outcome and pins the error wording
 * too. The line-end searches are held against std::string_view::find, and a scan that runs past
 * the head is held against a scan of the head alone. ScanHead is the shared way into the scanner
 * for the last two tests: it skips the start line and collects the headers.
 */
#include "pkg/sipstack/sip/parser/value_scan.h"

#include <gtest/gtest.h>

#include "pkg/sipstack/sip/parser/header_name.h"
#include "pkg/sipstack/sip/parser/scanner.h"

namespace sipstack::sip::parser {
namespace {

// Near misses matter as much as hits here. "Subjects" and "Contacts" are one letter longer than a
// known name, "g" is a single letter that maps to nothing, and the empty name has no first letter
// to look at; all of them must give kOther.
TEST(HeaderName, LooksUpFullAndCompactFormsInAnyCase) {
  struct Case {
    std::string_view name;
    HeaderId id;
  } cases[] = {
      {"Call-ID", HeaderId::kCallId}, {"CALL-ID", HeaderId::kCallId}, {"i", HeaderId::kCallId},
      {"m", HeaderId::kContact},      {"v", HeaderId::kVia},          {"V", HeaderId::kVia},
      {"l", HeaderId::kContentLength}, {"c", HeaderId::kContentType}, {"k", HeaderId::kSupported},
      {"t", HeaderId::kTo},           {"f", HeaderId::kFrom},         {"MaX-fOrWaRdS", HeaderId::kMaxForwards},
      {"record-route", HeaderId::kRecordRoute}, {"Route", HeaderId::kRoute}, {"CSeq", HeaderId::kCSeq},
      {"s", HeaderId::kSubject},      {"Subject", HeaderId::kSubject}, {"o", HeaderId::kEvent},
      {"u", HeaderId::kAllowEvents},  {"Allow-Events", HeaderId::kAllowEvents}, {"r", HeaderId::kReferTo},
      {"b", HeaderId::kReferredBy},   {"Referred-By", HeaderId::kReferredBy}, {"x", HeaderId::kSessionExpires},
      {"SESSION-EXPIRES", HeaderId::kSessionExpires}, {"y", HeaderId::kIdentity}, {"a", HeaderId::kAcceptContact},
      {"Accept-Contact", HeaderId::kAcceptContact}, {"j", HeaderId::kRejectContact},
      {"Reject-Contact", HeaderId::kRejectContact}, {"d", HeaderId::kRequestDisposition},
      {"Request-Disposition", HeaderId::kRequestDisposition}, {"E", HeaderId::kContentEncoding},
      {"content-encoding", HeaderId::kContentEncoding}, {"Refer-To", HeaderId::kReferTo},
      {"Identity", HeaderId::kIdentity}, {"Event", HeaderId::kEvent}, {"g", HeaderId::kOther},
      {"Subjects", HeaderId::kOther},
      {"X-Kamu-External-Route", HeaderId::kOther}, {"", HeaderId::kOther}, {"Contacts", HeaderId::kOther},
  };
  for (const auto& c : cases) {
    // Failures inside the loop would otherwise show only this one source line, so the trace names
    // the row.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(LookupHeaderName(c.name), c.id);
  }
}

// Prints a scan as "[name]" or "[name=value]" for each parameter, so that one without a value
// ("[lr]") can be told from one with an empty value ("[lr=]").
std::string Params(std::string_view text, const ParamSpec& spec, size_t* consumed_out = nullptr) {
  std::vector<ParamView> out;
  size_t consumed = 0;
  auto err = ScanParams(text, spec, out, consumed);
  // Handed out before the error check, so a caller gets the count for a failed scan as well.
  if (consumed_out) *consumed_out = consumed;
  if (err) return "error: " + err->text;
  std::string s;
  for (const auto& p : out) {
    s += "[" + std::string(p.name);
    if (p.value) s += "=" + std::string(*p.value);
    s += "]";
  }
  return s;
}

// A separator inside quotes does not split, and the quotes and backslashes stay in the value:
// `;a="x;y";b` gives two parameters, not three. A trailing ";" yields a parameter with an empty
// name, while an empty name before "=" is an error. The spec decides the opening character,
// whether a parameter may lack a value, and where the scan stops: with kAddressParams the comma in
// ";q=0.5,<sip:b>" ends it without an error.
TEST(ScanParams, Table) {
  struct Case {
    std::string_view text;
    ParamSpec spec;
    std::string want;
  } cases[] = {
      {";tag=1;lr", kAddressParams, "[tag=1][lr]"},
      {";  tag    = 1918181833n", kAddressParams, "[tag=1918181833n]"},
      {";a=\"x;y\";b", kUriParams, "[a=\"x;y\"][b]"},
      {";a=\"x\\\";y\";b", kUriParams, "[a=\"x\\\";y\"][b]"},
      {";a=\"x\"z", kUriParams, "error: unexpected character z after quoted param in \";a=\"x\"z\""},
      {";a=b=c", kUriParams, "error: unexpected '=' char in value token: \";a=b=c\""},
      {";=c", kUriParams, "error: key of length 0 in params \";=c\""},
      {";\"a\"=c", kUriParams, "error: unexpected '\"' in parameter key in params \";\"a\"=c\""},
      {";a=\"open", kUriParams, "error: unclosed quotes in parameter string: ;a=\"open"},
      {";lr;", kUriParams, "[lr][]"},
      {"?a=1&b", kUriHeaders, "error: singleton param 'b' when parsing params which disallow singletons: \"?a=1&b\""},
      {"tag=1", kAddressParams, "error: expected ; at start of key-value section; got t. section was tag=1"},
      {";branch=z9hG4bK-.!%66*_+`'~", kViaParams, "[branch=z9hG4bK-.!%66*_+`'~]"},
      {";q=0.5,<sip:b>", kAddressParams, "[q=0.5]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Params(c.text, c.spec), c.want);
  }
  size_t consumed = 0;
  Params(";transport=tcp?subject=x", kUriParams, &consumed);
  // ";transport=tcp" is 1 + 9 + 1 + 3 = 14 characters, so the scan stopped on the "?" and left it
  // for whoever reads the URI headers.
  EXPECT_EQ(consumed, 14u);
}

// Text that is not one whole quoted string must come back unchanged, quotes included. In the last
// row the final quote is escaped, so the string never closes, although it begins and ends with a
// quote character.
TEST(UnquoteValue, ResolvesQuotedPairsOfAWholeQuotedString) {
  struct Case {
    std::string_view raw, want;
  };
  const Case cases[] = {
      {R"("abc")", "abc"},
      {R"("")", ""},
      {R"("a \"b\" c\\d")", R"(a "b" c\d)"},
      {"token", "token"},
      {R"("open)", R"("open)"},
      {R"("a" b)", R"("a" b)"},
      {R"("escaped end\")", R"("escaped end\")"},
  };
  for (const auto& c : cases) EXPECT_EQ(UnquoteValue(c.raw), c.want) << c.raw;
}

// A colon with nothing after it counts as no port, and the brackets of an IPv6 host stay part of
// the host. 65536 is one past the largest 16-bit port, so it must be refused rather than wrap to
// 0.
TEST(ScanHostPort, Table) {
  struct Case {
    std::string_view text;
    std::string_view host;
    int port;  // -1 none
    std::string_view error;
  } cases[] = {
      {"example.com", "example.com", -1, ""},
      {"example.com:5070", "example.com", 5070, ""},
      {"example.com:", "example.com", -1, ""},
      {"[2001:db8::1]", "[2001:db8::1]", -1, ""},
      {"[2001:db8::1]:5061", "[2001:db8::1]", 5061, ""},
      {"[fe80::1%25eth0]:5060", "[fe80::1%25eth0]", 5060, ""},
      {"host:65536", "", -1, "parse port: parsing \"65536\": value out of range"},
      {"host:x", "", -1, "parse port: parsing \"x\": invalid syntax"},
      {"[::1", "", -1, "unescape host: invalid character \"[\" in host name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    HostPortView hp;
    auto err = ScanHostPort(c.text, hp);
    // Rows that expect an error end here, so the empty host and the -1 they carry are never
    // compared.
    if (!c.error.empty()) {
      ASSERT_TRUE(err);
      EXPECT_EQ(err->text, c.error);
      continue;
    }
    ASSERT_FALSE(err) << err->text;
    EXPECT_EQ(hp.host, c.host);
    // Widened to int so that -1 can stand for "no port" without clashing with a real port number.
    EXPECT_EQ(hp.port.has_value() ? int(*hp.port) : -1, c.port);
  }
}

// Spaces around the slashes and before the ";" are dropped, but the parameters are kept as written
// from the ";" on, as in ";  branch=x". A hop without parameters leaves an empty last part, which
// is why its expected text ends in a space.
TEST(ScanViaHop, KeepsWhiteSpaceTheGrammarAllows) {
  struct Case {
    std::string_view entry;
    std::string want;  // name/version/transport host port params, or the error
  } cases[] = {
      {"SIP/2.0/UDP 10.0.0.1:5060;branch=z9hG4bK1", "SIP/2.0/UDP 10.0.0.1 5060 ;branch=z9hG4bK1"},
      {"SIP  /   2.0  /UDP     192.0.2.2;branch=390skdjuw", "SIP/2.0/UDP 192.0.2.2 -1 ;branch=390skdjuw"},
      {"SIP/2.0/TCP  host.example.com   ;  branch=x", "SIP/2.0/TCP host.example.com -1 ;  branch=x"},
      {"SIP/2.0/UDP [2001:db8::9]", "SIP/2.0/UDP [2001:db8::9] -1 "},
      {"SIP/2.0/UDP", "error: expected whitespace after sent-protocol part in via header 'SIP/2.0/UDP'"},
      {"SIP/2.0", "error: not enough protocol parts in via header: '[SIP 2.0]'"},
      {"/2.0/UDP h", "error: no protocol name provided in via header '/2.0/UDP h'"},
      {"SIP//UDP h", "error: no version provided in via header 'SIP//UDP h'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    ViaHopView v;
    auto err = ScanViaHop(c.entry, v);
    std::string got = err ? "error: " + err->text
                          : std::string(v.protocol_name) + "/" + std::string(v.protocol_version) + "/" +
                                std::string(v.transport) + " " + std::string(v.sent_by.host) + " " +
                                std::to_string(v.sent_by.port ? int(*v.sent_by.port) : -1) + " " +
                                std::string(v.params);
    EXPECT_EQ(got, c.want);
  }
}

// Without angle brackets, what follows the ";" belongs to the header and not to the URI:
// "sip:a@x;tag=1" gives the URI "sip:a@x". For the same reason a bare URI with "?" is refused. A
// quoted display name loses its outer quotes but keeps its backslash escapes, so resolving those
// is left to the caller.
TEST(ScanAddress, Table) {
  struct Case {
    std::string_view text;
    std::string want;  // display|uri|params or error
  } cases[] = {
      {"\"Alice\" <sip:a@x>;tag=1", "Alice|sip:a@x|;tag=1"},
      {"caller<sip:caller@example.com>;tag=323", "caller|sip:caller@example.com|;tag=323"},
      {"sip:a@x;tag=1", "-|sip:a@x|;tag=1"},
      {" sip:vivekg@chair-dnrc.example.com ;   tag    = 1918181833n",
       "-|sip:vivekg@chair-dnrc.example.com|;   tag    = 1918181833n"},
      {"\"J Rosenberg \\\\\\\"\"       <sip:jdrosen@example.com>   ;   tag = 98asjd8",
       "J Rosenberg \\\\\\\"|sip:jdrosen@example.com|;   tag = 98asjd8"},
      {"\"a, b\" <sip:x>", "a, b|sip:x|"},
      {"   ", "error: address-type header has empty body"},
      {"<sip:a@x", "error: '<' without closing '>' in address <sip:a@x"},
      {"<>", "error: '<' without closing '>' in address <>"},
      {"\"Joe <sip:a>", "error: unclosed quotes in header text: \"Joe <sip:a>"},
      {"sip:user@example.com?Route=%3Csip:sip.example.com%3E",
       "error: URI with '?' or ',' must be enclosed in '<' and '>' in address "
       "sip:user@example.com?Route=%3Csip:sip.example.com%3E"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    AddressView a;
    auto err = ScanAddress(c.text, a);
    // The "-" marks a missing display name, which an empty one would not print.
    std::string got = err ? "error: " + err->text
                          : std::string(a.display_name ? *a.display_name : "-") + "|" + std::string(a.uri) +
                                "|" + std::string(a.params);
    EXPECT_EQ(got, c.want);
  }
}

// The first text has four commas, but one lies in brackets and one in quotes, so only two of them
// split it into three pieces. Pieces are not trimmed: the second keeps its leading space. A blank
// piece after a trailing comma is an error.
TEST(SplitAddresses, CommasOutsideQuotesAndBrackets) {
  std::vector<std::string_view> out;
  ASSERT_FALSE(SplitAddresses("<sip:a;x=1,2>, \"b, c\" <sip:b>,sip:c", out));
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0], "<sip:a;x=1,2>");
  EXPECT_EQ(out[1], " \"b, c\" <sip:b>");
  auto err = SplitAddresses("<sip:a>, ", out);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->text, "address-type header has empty body");
}

// The block-wise searches against a plain one, for every place of the line ends across the
// sixteen-byte blocks and every starting offset.
TEST(HeadScanner, LineEndSearchesMatchAPlainSearch) {
  // Sizes up to 40 cover two whole blocks and a tail of eight bytes, before the six-byte prefix
  // shifts everything once more.
  for (size_t size = 0; size <= 40; ++size) {
    for (size_t at = 0; at + 2 <= size; ++at) {
      for (std::string_view end : {"\r\n\r\n", "\r\n", "\n\r\n", "\r\r\n\n"}) {
        std::string text(size, 'x');
        // The pattern is cut to the room left, so the text keeps its size and can end in half a
        // blank line: with size 10 and at 8, "\r\n\r\n" shrinks to "\r\n".
        text.replace(at, std::min(end.size(), size - at), end.substr(0, std::min(end.size(), size - at)));
        // The prefix ends in "\r", so a pattern "\n\r\n" placed at 0 completes a blank line that
        // starts in the prefix.
        text = "ab\ncd\r" + text;  // stray breaks before it
        // The upper bound is inclusive: a search from the very end must find nothing and read
        // nothing beyond it.
        for (size_t from = 0; from <= text.size(); ++from) {
          SCOPED_TRACE(testing::PrintToString(text) + " from " + std::to_string(from));
          EXPECT_EQ(FindBlankLine(text, from), std::string_view(text).find("\r\n\r\n", from));
          EXPECT_EQ(FindCrlf(text, from), std::string_view(text).find("\r\n", from));
        }
      }
    }
  }
}

// The header lines of a head, cut as the parsers cut them: from past the start line.
struct ScannedHead {
  std::vector<RawHeader> headers;
  // A fault of the scan as a whole; a bad line is reported in the fault of its own RawHeader
  // instead.
  std::string_view fault;
};
ScannedHead ScanHead(HeadScanner& scanner, std::string_view head, size_t* head_end = nullptr) {
  ScannedHead out;
  const size_t eol = FindCrlf(head, 0);
  out.fault = scanner.Scan(
      head, eol == std::string_view::npos ? head.size() : eol + 2,
      [&out](const RawHeader& h) { out.headers.push_back(h); }, head_end);
  return out;
}

// Scanning on past the head finds the blank line where FindBlankLine does, and cuts the
// same lines as a scan of the head alone.
TEST(HeadScanner, ScanPastTheHeadStopsAtTheBlankLine) {
  std::vector<std::string> texts = {
      "INVITE sip:a SIP/2.0\r\nA: 1\r\nB: 2\r\n\r\nbody\r\n\r\nC: 3\r\n",
      "\r\n\r\n",
      "\r\nX: 1\r\n\r\n",
      "S\r\nA: 1\r\r\n\r\n",
      "S\r\nA: 1\n\r\n\r\n",
      "S\r\nA: 1\r\n \r\n\r\n",
      "S\r\nA: 1\r\n b\r\n\tc\r\n\r\n d\r\n",
      "S\r\nA: 1\r\n",
      "S\r\n\r",
      "S",
      "",
  };
  for (size_t size = 0; size <= 40; ++size) {
    for (size_t at = 0; at + 2 <= size; ++at) {
      for (std::string_view end : {"\r\n\r\n", "\r\n", "\n\r\n", "\r\r\n\n"}) {
        std::string text(size, 'x');
        text.replace(at, std::min(end.size(), size - at), end.substr(0, std::min(end.size(), size - at)));
        // The fixed tail guarantees a blank line in each generated text, so all of these reach the
        // comparison with the second scan.
        texts.push_back("S\r\nA: b\ncd\r" + text + "\r\nZ: z\r\n\r\n");
      }
    }
  }
  Limits limits;
  // Both scanners are reused for all the texts, so state left over from one scan would show in a
  // later one.
  HeadScanner past(limits), alone(limits);
  for (const std::string& text : texts) {
    SCOPED_TRACE(testing::PrintToString(text));
    size_t end = 0;
    const ScannedHead a = ScanHead(past, text, &end);
    ASSERT_TRUE(a.fault.empty());
    // The blank line is reported from the CRLF that ends the last line before it. For "\r\n\r\n"
    // the scan starts at 2, yet the end must be 0.
    ASSERT_EQ(end, text.find("\r\n\r\n"));
    if (end == std::string::npos) continue;
    // The cut also removes the CRLF of the last header line, so this scan has to accept a line
    // that ends with the text.
    const ScannedHead b = ScanHead(alone, std::string_view(text).substr(0, end));
    ASSERT_TRUE(b.fault.empty());
    ASSERT_EQ(a.headers.size(), b.headers.size());
    for (size_t i = 0; i < a.headers.size(); ++i) {
      EXPECT_EQ(a.headers[i].id, b.headers[i].id);
      EXPECT_EQ(a.headers[i].line, b.headers[i].line);
      EXPECT_EQ(a.headers[i].name, b.headers[i].name);
      EXPECT_EQ(a.headers[i].value, b.headers[i].value);
      EXPECT_EQ(a.headers[i].fault, b.headers[i].fault);
    }
  }
}

// A continuation with no header before it is dropped, which leaves five headers from the eight
// lines. A bad line is still delivered, with its fault set, and does not stop the scan.
TEST(HeadScanner, FoldsLinesAndFlagsStrayBreaks) {
  Limits limits;
  HeadScanner scanner(limits);
  std::string text =
      "INVITE sip:a SIP/2.0\r\n"
      " stray continuation\r\n"
      "Subject: a\r\n"
      "  b\r\n"
      "X-Bad: one\rtwo\r\n"
      "X-Lf: one\ntwo\r\n"
      "no colon here\r\n"
      "X-Trail: v\r";
  const ScannedHead head = ScanHead(scanner, text);
  ASSERT_TRUE(head.fault.empty());
  ASSERT_EQ(head.headers.size(), 5u);
  // The line break turns into one space and the two spaces of the continuation stay, which makes
  // three.
  EXPECT_EQ(head.headers[0].value, "a   b");
  EXPECT_TRUE(head.headers[0].fault.empty());
  EXPECT_FALSE(head.headers[1].fault.empty());
  EXPECT_FALSE(head.headers[2].fault.empty());
  EXPECT_EQ(head.headers[3].fault, "field name with no value in header");
  EXPECT_TRUE(head.headers[4].fault.empty());
  // A lone "\r" at the very end of the text is stripped, not flagged as a stray break.
  EXPECT_EQ(head.headers[4].value, "v");
}

}  // namespace
}  // namespace sipstack::sip::parser
