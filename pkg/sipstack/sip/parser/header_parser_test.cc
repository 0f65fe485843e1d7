/*
 * Holds the SIP text parsers to exact results: tables feed them one line or URI at a time, and the
 * outcome is turned back into a string and compared with the expected text, errors included.
 * Header lines pass through one helper that parses and prints; URIs are broken into their parts,
 * so that an absent part differs from an empty one. Further tests hold fast paths to slower
 * equivalents: the one-pass URI reading against the general one, and the block-wise blank search
 * against the standard string search. The last test runs values in a chosen order, because stored
 * Content-Length headers outlive a single call.
 */
#include "pkg/sipstack/sip/parser/header_parser.h"
#include "pkg/sipstack/sip/parser/value_scan.h"

#include <algorithm>

#include <gtest/gtest.h>

namespace sipstack::sip::parser {
namespace {

// Each header line as the parser sees it, and what it gives: the printed headers joined by
// " | ", or "error: " and the error text.
std::string Parsed(std::string_view line) {
  // One line may give several headers: a Contact with three addresses yields three list entries,
  // while a Via with two hops stays one header printed with a comma. The joined text shows which
  // of the two happened.
  auto headers = ParseHeader(line);
  // The full error text becomes the result, so a changed word, quote or space in a parser's
  // message fails the row that expects it.
  if (!headers) return "error: " + headers.error().Text();
  std::string out;
  for (const auto& h : *headers) {
    // An empty string stands for "no header yet", which keeps the separator between headers and
    // out of the front.
    if (!out.empty()) out += " | ";
    out += h->String();
  }
  return out;
}

// Parsing and printing are tested together, so rows also pin what is normalised on the way:
// "Max-Forwards: 0070" prints 70, and the second Route address loses its display name and its
// foo=1. Paired rows mark the limits: CSeq takes 2147483647 (2^31 - 1) and refuses 2147483648,
// Max-Forwards takes 255 and refuses 256, Expires takes 4294967295 (2^32 - 1) and refuses
// 4294967296.
TEST(ParseHeader, Table) {
  // Where an input breaks two rules, the row fixes which one is reported. The Call-ID "a b;c" has
  // both a blank and a semicolon and must fail on the blank, so swapping those two checks in the
  // parser breaks it even though the value is still refused.
  struct Case {
    // A view suffices because the rows are string literals, which live as long as the program.
    std::string_view line;
    std::string want;
  } cases[] = {
      // names: compact forms, any case, unknown names kept as written
      {"i: abc@host", "Call-ID: abc@host"},
      {"CALL-ID: x", "Call-ID: x"},
      {"X-Kamu-External-Route: <sip:a@b>", "X-Kamu-External-Route: <sip:a@b>"},
      // the compact forms of headers kept as text take the full name, the name of their group
      {"e: gzip", "Content-Encoding: gzip"},
      {"s: Hello", "Subject: Hello"},
      {"SUBJECT: Hello", "SUBJECT: Hello"},
      {"o: dialog", "Event: dialog"},
      {"u: talk, hold", "Allow-Events: talk, hold"},
      {"r: <sip:c@h>", "Refer-To: <sip:c@h>"},
      {"b: <sip:a@h>", "Referred-By: <sip:a@h>"},
      {"x: 1800;refresher=uac", "Session-Expires: 1800;refresher=uac"},
      {"y: abc", "Identity: abc"},
      {"a: *;audio", "Accept-Contact: *;audio"},
      {"j: *;video", "Reject-Contact: *;video"},
      {"d: proxy", "Request-Disposition: proxy"},
      {"g: unknown", "g: unknown"},
      {": value", ": value"},
      {"no colon", "error: field name with no value in header: no colon"},
      // CSeq
      {"CSeq: 2147483647 INVITE", "CSeq: 2147483647 INVITE"},
      {"CSeq: 2147483648 INVITE", "error: invalid CSeq 2147483648: exceeds maximum permitted value 2**31 - 1"},
      {"CSeq: 0 INVITE", "CSeq: 0 INVITE"},
      {"CSeq: 7   invite", "CSeq: 7 invite"},
      {"CSeq: 7", "error: CSeq field should have precisely one whitespace section: '7'"},
      {"CSeq: 7 INVITE;x", "error: unexpected ';' in CSeq body: 7 INVITE;x"},
      {"CSeq: x INVITE", "error: parsing \"x\": invalid syntax"},
      // Call-ID, in the order of its checks
      {"Call-ID: a b;c", "error: unexpected whitespace in CallID header body 'a b;c'"},
      {"Call-ID: a;c", "error: unexpected semicolon in CallID header body 'a;c'"},
      {"Call-ID: ", "error: empty Call-ID body"},
      // Via
      {"Via: SIP/2.0/UDP a.example.com;branch=z9hG4bK1, SIP/2.0/TCP b.example.com:5070;rport",
       "Via: SIP/2.0/UDP a.example.com;branch=z9hG4bK1, SIP/2.0/TCP b.example.com:5070;rport"},
      {"v: SIP/2.0/UDP  host;branch=z9hG4bK1", "Via: SIP/2.0/UDP host;branch=z9hG4bK1"},
      {"Via: SIP/2.0/UDP host ;branch=z9hG4bK1", "Via: SIP/2.0/UDP host;branch=z9hG4bK1"},
      {"Via: SIP/2.0/UDP [2001:db8::1];branch=z9hG4bK1", "Via: SIP/2.0/UDP [2001:db8::1];branch=z9hG4bK1"},
      {"Via: SIP/2.0/UDP h, SIP/2.0", "error: not enough protocol parts in via header: '[ SIP 2.0]'"},
      // Contact
      {"Contact: *", "Contact: *"},
      {"Contact: *;expires=0", "error: wildcard contact header should contain no parameters: '*;expires=0"},
      {"Contact: \"x\" <*>", "error: wildcard contact header should contain no display name \"x\" <*>"},
      {"m: <sip:a@h>, <sip:b@h>;q=0.5, sip:c@h", "Contact: <sip:a@h> | Contact: <sip:b@h>;q=0.5 | Contact: <sip:c@h>"},
      {"Contact: <sip:a@h>, ", "error: address-type header has empty body"},
      // To and From
      {"To: <sip:a@h>, <sip:b@h>", "error: multiple to: headers in message:\nto: <sip:a@h>, <sip:b@h>"},
      {"f: <sip:a@h>, <sip:b@h>", "error: multiple from: headers in message:\nfrom: <sip:a@h>, <sip:b@h>"},
      {"To: *", "error: wildcard uri not permitted in to: header: *"},
      {"From: \"Doe, \\\"J\\\"\" <sip:j@h>;tag=1", "From: \"Doe, \\\"J\\\"\" <sip:j@h>;tag=1"},
      {"From: sip:j@h;tag=1", "From: <sip:j@h>;tag=1"},
      {"From: Alice <sip:a@h> ;tag=9", "From: \"Alice\" <sip:a@h>;tag=9"},
      // other URI schemes in To and From: kept as received, the parameters after an addr-spec
      // the header's own
      {"From: <tel:+4930123>;tag=1", "From: <tel:+4930123>;tag=1"},
      {"From: tel:+4930123;tag=1", "From: <tel:+4930123>;tag=1"},
      {"To: \"Trunk\" <TEL:+49-30-123;phone-context=example.com>;tag=a",
       "To: \"Trunk\" <TEL:+49-30-123;phone-context=example.com>;tag=a"},
      {"t: Trunk <tel:+4930123>", "To: \"Trunk\" <tel:+4930123>"},
      {"To: <urn:service:sos>", "To: <urn:service:sos>"},
      {"To: <tel:%2B49>", "To: <tel:%2B49>"},
      {"From: <1tel:+4930123>;tag=1", "error: unsupported URI schema 1tel"},
      {"From: <:x>", "error: unsupported URI schema "},
      {"From: <t@l:+49>", "error: unsupported URI schema t@l"},
      {"From: Alice tel:+49", "error: unsupported URI schema Alice tel"},
      {"To: <tel:>", "error: nothing after ':' in URI tel:"},
      {"To: <tel:+49 30>", "error: invalid character \" \" in URI tel:+49 30"},
      {"To: <tel:+49\"30>", "error: invalid character \"\\\"\" in URI tel:+49\"30"},
      {"To: tel:+49>", "error: invalid character \">\" in URI tel:+49>"},
      {"To: <tel:+49%4>", "error: invalid URL escape \"%4\""},
      {"To: <tel:+49%zz1>", "error: invalid URL escape \"%zz\""},
      {"To: tel:+49?x=1", "error: URI with '?' or ',' must be enclosed in '<' and '>' in address tel:+49?x=1"},
      {"To: <tel:+1>, <tel:+2>", "error: multiple to: headers in message:\nto: <tel:+1>, <tel:+2>"},
      {"Contact: <tel:+4930123>", "Contact: <tel:+4930123>"},
      {"m: <urn:uuid:f81d4fae>, foo:bar", "Contact: <urn:uuid:f81d4fae> | Contact: <foo:bar>"},
      {"Contact: <1tel:+4930123>", "error: unsupported URI schema 1tel"},
      {"Route: <tel:+4930123>", "error: unsupported URI schema tel"},
      {"From: Alice sip:a@h", "error: unsupported URI schema Alice sip"},
      {"To: \"Alice\" sip:a@h", "error: unsupported URI schema \"Alice\" sip"},
      {"To: Alice", "error: no ':' in URI Alice"},
      // a comma in a display name without quotes
      {"From: Bell, Alexander <sip:a@h>;tag=1",
       "error: bad display name in from: header: a comma outside quotes: Bell, Alexander <sip:a@h>;tag=1"},
      {"Contact: Bell, Alexander <sip:a@h>",
       "error: bad display name in contact: header: a comma outside quotes: Bell, Alexander <sip:a@h>"},
      {"To: <sip:a@h", "error: '<' without closing '>' in address <sip:a@h"},
      {"To: <>", "error: '<' without closing '>' in address <>"},
      {"To:    ", "error: address-type header has empty body"},
      // lists and numbers
      {"Allow: INVITE, ACK, , BYE", "Allow: INVITE, ACK, , BYE"},
      {"k: timer, 100rel", "Supported: timer, 100rel"},
      {"Require: 100rel", "Require: 100rel"},
      {"Max-Forwards: 0070", "Max-Forwards: 70"},
      {"Max-Forwards: 255", "Max-Forwards: 255"},
      {"Max-Forwards: 256", "error: parsing \"256\": value out of range"},
      {"Max-Forwards: 99999999999", "error: parsing \"99999999999\": value out of range"},
      {"Content-Type: application/sdp", "Content-Type: application/sdp"},
      {"c: multipart/mixed ; boundary=\"a b;c\"", "Content-Type: multipart/mixed ; boundary=\"a b;c\""},
      {"Content-Type: text/plain;charset=UTF-8;format=flowed", "Content-Type: text/plain;charset=UTF-8;format=flowed"},
      {"Content-Type: sdp", "error: invalid media type in Content-Type header: 'sdp'"},
      {"Content-Type: application/sdp junk", "error: invalid media type in Content-Type header: 'application/sdp junk'"},
      {"Content-Type: text/plain;charset", "error: invalid media type in Content-Type header: 'text/plain;charset'"},
      {"Content-Type: text/plain;q=\"open", "error: invalid media type in Content-Type header: 'text/plain;q=\"open'"},
      {"Expires: 4294967295", "Expires: 4294967295"},
      {"Expires: 4294967296", "error: parsing \"4294967296\": value out of range"},
      {"l: -1", "error: parsing \"-1\": invalid syntax"},
      {"Route: <sip:p1;lr>, \"x\" <sip:p2;lr>;foo=1", "Route: <sip:p1;lr>, <sip:p2;lr>"},
      {"Record-Route: <sip:p1;lr>", "Record-Route: <sip:p1;lr>"},
      {"User-Agent: DeskVideo/9", "User-Agent: DeskVideo/9"},
  };
  // A mismatch is recorded without ending the loop, so one run reports all the failing rows; the
  // trace names the input line, which the compared strings may not contain.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(Parsed(c.line), c.want);
  }
}

// An absent part is written "-", an empty one as nothing. "sip:@h" therefore expects "|-|h|-|0|0",
// a user that is present but empty, and "sip:h;" counts one parameter although nothing follows the
// semicolon. "sip:h;lr;transport=tcp?subject=x&y=z" gives no user, no password, host h, no port,
// two parameters and two headers.
TEST(ParseUri, Table) {
  struct Case {
    std::string_view text;
    std::string want;  // user|password|host|port|params|headers, or the error
  } cases[] = {
      {"sip:alice:secret@example.com:5070", "alice|secret|example.com|5070|0|0"},
      {"SIP:a@h", "a|-|h|-|0|0"},
      {"Sip:a@h", "a|-|h|-|0|0"},
      {"sips:a@h", "a|-|h|-|0|0|secure"},
      {"sip:h;lr;transport=tcp?subject=x&y=z", "-|-|h|-|2|2"},
      {"sip:h;", "-|-|h|-|1|0"},
      {"sip:[fe80::1%25eth0]:5060", "-|-|[fe80::1%eth0]|5060|0|0"},
      {"sip:[2001:db8::1]", "-|-|[2001:db8::1]|-|0|0"},
      {"sip:%61lice@h", "alice|-|h|-|0|0"},
      {"sip:@h", "|-|h|-|0|0"},
      {"*", "wildcard"},
      {"tel:+4930123", "error: unsupported URI schema tel"},
      {"sip", "error: no ':' in URI sip"},
      {"sip:h?x", "error: singleton param 'x' when parsing params which disallow singletons: \"?x\""},
      {"sip:h h", "error: unescape host: invalid character \" \" in host name"},
      {"sip:h:99999", "error: parse port: parsing \"99999\": value out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // ParseUri takes sip:, sips: and "*" alone, hence the error expected for the tel: row; From,
    // To, Contact and the request line accept other schemes, as their own rows show.
    auto uri = ParseUri(c.text);
    std::string got;
    if (!uri) {
      got = "error: " + uri.error().Text();
    } else if (uri->IsWildcard()) {
      got = "wildcard";
    } else {
      // User, password and port are tested before they are dereferenced, since each may be
      // missing. The 99 marks a parameter or header list that does not exist: no row expects it,
      // so a count of 0 demands a list that is there and empty. The "secure" suffix appears just
      // for an encrypted URI.
      got = (uri->User() ? *uri->User() : "-") + "|" + (uri->Password() ? *uri->Password() : "-") + "|" +
            uri->Host() + "|" + (uri->Port() ? std::to_string(*uri->Port()) : "-") + "|" +
            std::to_string(uri->UriParams() ? uri->UriParams()->Length() : 99) + "|" +
            std::to_string(uri->Headers() ? uri->Headers()->Length() : 99) + (uri->IsEncrypted() ? "|secure" : "");
    }
    EXPECT_EQ(got, c.want);
  }
  // Called directly, ParseSipUri words its failures differently: "sip" gives "no ':' in URI sip"
  // through ParseUri in the table above, but the longer text here. Both messages have to be kept.
  Uri target;
  auto r = ParseSipUri("sip", target);
  // Stops the test on an unexpected success, because the next line reads an error that would not
  // exist.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "no ':' after protocol name in SIP uri 'sip'");
  // The same target is passed again after a failed parse, which is allowed because each call fills
  // it in full. "si" is too short to hold the protocol name, so that check answers before the one
  // for the colon.
  r = ParseSipUri("si", target);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "invalid SIP uri protocol name in 'si'");
  // A target that held another URI is overwritten in full, whatever its form.
  for (Uri before : {Uri::Opaque("tel", "+4930123"), Uri::Wildcard(), *ParseUri("sips:a:pw@h:1;x=1?y=2")}) {
    // The loop variable is a copy, so it can serve as the target. Its text is captured here,
    // before the parse replaces it, so a failure names the URI that was held earlier.
    SCOPED_TRACE(before.String());
    ASSERT_TRUE(ParseSipUri("sip:bob@example.com", before));
    // Leftovers would show in the printed text: the third starting URI carries a password, port 1,
    // a parameter, a header and the sips scheme, none of which the new URI has.
    EXPECT_EQ(before.String(), "sip:bob@example.com");
    EXPECT_FALSE(before.IsOpaque());
  }
}

// A URI of the common shape is read in one pass; with one escaped byte the same URI takes the
// general scan. Both must give the same URI.
TEST(ParseUri, PlainFormsEqualTheGeneralScan) {
  // The two texts of a row mean the same URI, with one byte of the second written as an escape:
  // %70 is 'p', so "ud%70" decodes to "udp". The rows choose shapes where two scanners could drift
  // apart: an empty port, a second colon after the host, a repeated name, nine parameters in a row
  // and unusual punctuation in a value.
  struct Case {
    std::string_view plain, escaped;
  } cases[] = {
      {"sip:7001234@conf.example.com;transport=udp", "sip:7001234@conf.example.com;transport=ud%70"},
      {"sips:a:pw@h:5061;lr;x=1;x=2", "sips:%61:pw@h:5061;lr;x=1;x=2"},
      {"sip:h:;lr", "sip:h:;l%72"},
      {"sip:a@h:1:2;maddr=[::1]", "sip:%61@h:1:2;maddr=[::1]"},
      {"sip:h;a;b;c;d;e;f;g;h;i=1", "sip:h;%61;b;c;d;e;f;g;h;i=1"},
      {"sip:a!b@h;p=#^{|}", "sip:a%21b@h;p=#^{|}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plain);
    auto plain = ParseUri(c.plain);
    auto escaped = ParseUri(c.escaped);
    // Both results must hold a URI before they are dereferenced below, so a failure ends the test
    // here.
    ASSERT_TRUE(plain);
    ASSERT_TRUE(escaped);
    EXPECT_EQ(plain->String(), escaped->String());
    // The lists are checked for existence before their lengths are read. The counts add to the
    // text comparison that, for instance, x=1;x=2 is kept as the same number of entries by both
    // readings.
    ASSERT_TRUE(plain->UriParams() && escaped->UriParams());
    EXPECT_EQ(plain->UriParams()->Length(), escaped->UriParams()->Length());
    // Without a '?' the header list must still exist and be empty, as for a URI read by the
    // general scan.
    EXPECT_TRUE(plain->Headers() && plain->Headers()->Empty());
    // The one-pass scan ends where it ends when it fills the parts too.
    for (std::string_view text : {c.plain, c.escaped}) {
      SipUriView view;
      // Just the agreement is tested, on the escaped text as well, whatever position comes back.
      // PlainSipUriEnd and ScanPlainSipUri have to follow the same grammar, so a byte newly
      // accepted or refused by one must be treated alike by the other.
      EXPECT_EQ(PlainSipUriEnd(text), ScanPlainSipUri(text, view)) << text;
    }
  }
}

TEST(ParseStartLines, Table) {
  // Methods are case-sensitive: kept as written.
  auto req = ParseRequestLine("invite sip:a@h SIP/2.0");
  ASSERT_TRUE(req);
  EXPECT_EQ(req->method, "invite");
  // A request line takes a URI of another scheme, which ParseUri refuses, and keeps it opaque so
  // that it prints back unchanged.
  auto tel = ParseRequestLine("INVITE tel:+4930999 SIP/2.0");
  ASSERT_TRUE(tel);
  EXPECT_TRUE(tel->recipient.IsOpaque());
  EXPECT_EQ(tel->recipient.String(), "tel:+4930999");
  EXPECT_EQ(req->sip_version, "SIP/2.0");
  // The doubled blank before the version makes three in all. Blanks are counted one by one, not as
  // runs, so the line is refused.
  EXPECT_EQ(ParseRequestLine("INVITE sip:a@h  SIP/2.0").error().Text(),
            "request line should have 2 spaces: 'INVITE sip:a@h  SIP/2.0'");
  // The reason phrase keeps its own blank: the line is split at the first two blanks, and the rest
  // is the reason.
  auto st = ParseStatusLine("SIP/2.0 486 Busy Here");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->status_code, 486);
  EXPECT_EQ(st->reason, "Busy Here");
  // A code with no blank after it is refused, so even an empty reason needs the second blank.
  EXPECT_EQ(ParseStatusLine("SIP/2.0 486").error().Text(), "status line has too few spaces: 'SIP/2.0 486'");
  // The status code is held in 16 bits, and 65536 is the first value past its limit of 65535.
  EXPECT_EQ(ParseStatusLine("SIP/2.0 65536 x").error().Text(), "parsing \"65536\": value out of range");
}

// The block-wise search for the blanks of a request line against a plain one, for one, two and
// three blanks at every place across the sixteen-byte blocks.
TEST(ParseStartLines, RequestLineBlanksMatchAPlainSearch) {
  // Forty bytes cover two whole sixteen-byte blocks and a tail of eight, so blanks fall at block
  // edges, in different blocks and in the remainder. Size 0 never enters the inner loops and is
  // tested after them.
  for (size_t size = 0; size <= 40; ++size) {
    for (size_t a = 0; a < size; ++a) {
      for (size_t b = a; b < size; ++b) {
        // The third position decides how many distinct blanks there are. With size 20, a = 6 and b
        // = 18, c = 18 adds none and leaves two, while c = 19 or c = 3 makes three. Positions may
        // coincide, and b starting at a also gives lines with a single blank.
        for (size_t c : {b, size - 1, a / 2}) {
          std::string line(size, 'x');
          line[a] = line[b] = line[c] = ' ';
          SCOPED_TRACE(testing::PrintToString(line));
          const std::string_view v = line;
          size_t first = 0, last = 0;
          const bool two = RequestLineBlanks(v, first, last);
          // Both positions are checked whatever the call returned, so RequestLineBlanks must set
          // them for one or three blanks too; with a single blank they are equal.
          EXPECT_EQ(first, v.find(' '));
          EXPECT_EQ(last, v.rfind(' '));
          EXPECT_EQ(two, std::count(line.begin(), line.end(), ' ') == 2);
        }
      }
    }
  }
  // Starting from 0 proves that the call itself writes npos for an empty line.
  size_t first = 0, last = 0;
  EXPECT_FALSE(RequestLineBlanks("", first, last));
  EXPECT_EQ(first, std::string_view::npos);
  EXPECT_EQ(last, std::string_view::npos);
}

// Content-Length headers of a value seen before are handed out again: values that share a
// place in that store (5 and 69, 64 apart) must each keep their own.
TEST(ParseHeader, ReusedContentLengthsKeepTheirValues) {
  const auto length = [](const std::string& line) {
    // A non-fatal check is used because the lambda returns a value, which the fatal ASSERT forms
    // do not allow. The size is therefore tested again before front() is called, and a failed
    // parse gives -1, which no row expects.
    auto h = ParseHeader(line);
    EXPECT_TRUE(h && h->size() == 1) << line;
    auto cl = h && h->size() == 1 ? HeaderAs<ContentLength>(h->front()) : nullptr;
    return cl ? static_cast<long>(cl->Number()) : -1L;
  };
  // The order matters. 5 is stored first, 69 then lands in the same place, and the second 5 must
  // not be handed the header of 69; the closing 69 repeats the test the other way round. 0 and
  // 4294967295 are the ends of the 32-bit range.
  for (const auto& [line, value] : std::vector<std::pair<std::string, long>>{
           {"Content-Length: 5", 5}, {"l: 69", 69}, {"Content-Length: 5", 5}, {"Content-Length: 0", 0},
           {"Content-Length: 4294967295", 4294967295L}, {"Content-Length: 69", 69}}) {
    EXPECT_EQ(length(line), value) << line;
  }
}

}  // namespace
}  // namespace sipstack::sip::parser
