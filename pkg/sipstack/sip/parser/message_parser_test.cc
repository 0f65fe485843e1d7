/*
 * Checks the datagram parser and the stream parser by feeding them bytes and comparing the outcome
 * as text. A datagram goes through PacketParser and yields one result; stream bytes go through
 * Parser::Write, which hands each result to a sink that stores it as a string. Tables of cases
 * then compare those strings, mostly by prefix, and received faults also pass through
 * CheckMessage, because the default parser leaves some malformed lines for it to report. The
 * stream tests add what a datagram doesn't need: framing by Content-Length, the broken state after
 * a framing error, Stop, Reset, and size limits met before the input ends.
 */
#include "pkg/sipstack/sip/parser/message_parser.h"

#include <gtest/gtest.h>

#include "pkg/sipstack/sip/parser/message_check.h"
#include "pkg/sipstack/sip/parser/test_util.h"
#include "pkg/sipstack/sip/parser/testdata/sample_messages.h"
#include "pkg/sipstack/sip/request.h"
#include "pkg/sipstack/sip/response.h"

// Every split of a long stream allocates a lot; ASan's fill of each new block is the bulk of
// that time and finds nothing the poisoning does not.
extern "C" const char* __asan_default_options() { return "max_malloc_fill_size=0"; }

namespace sipstack::sip::parser {
namespace {

using testing::Describe;
using testing::KindName;

// Call this on text that holds bare \n only. Input that already has CR LF would come out as CR CR
// LF, and a lone LF meant as a fault would be repaired. For that reason the cases about stray CR
// or LF build the faulty piece outside this function and join it on.
std::string Lines(std::string text) {
  // Tables are easier to read with \n; the wire uses CR LF.
  std::string out;
  for (char c : text) {
    // The test is on single characters with no look at the one before, so "a\nb" becomes "a\r\nb"
    // and a CR already in the text is copied as it stands.
    if (c == '\n') out += "\r\n";
    else out += c;
  }
  return out;
}

// Kept in \n form, so it must pass through Lines before it is parsed. It has no blank line at the
// end, which lets a case add header lines after it. The order matters as well: cases cut off the
// Via by skipping the first line, and cut off the CSeq by keeping the text before "CSeq", which
// works because those are the first and last lines.
constexpr std::string_view kHead =
    "Via: SIP/2.0/UDP 10.0.0.1:5060;branch=z9hG4bK1\n"
    "From: <sip:a@x>;tag=1\n"
    "To: <sip:b@y>\n"
    "Call-ID: c1\n"
    "CSeq: 1 INVITE\n";

// What the datagram parser makes of one datagram: the message text it re-prints, or the
// kind and text of its error.
TEST(PacketParser, Table) {
  // The expected text is what the parser prints, not what was sent, so a case can show
  // normalisation: the compact "i: c" comes back as "Call-ID: c", and "SIP / 2.0 / TCP
  // h.example.com  ;" loses its inner blanks. For Content-Length 10 with 20 bytes sent, the want
  // ends in "0123456789" and the other ten bytes are gone; with 30 declared and 10 sent the
  // datagram is refused instead.
  struct Case {
    std::string name;
    std::string datagram;
    std::string want;  // "message:\n" + printed text, or "<Kind>: <text>"; a prefix is enough
  } cases[] = {
      {"request without body and without Content-Length",
       Lines("INVITE sip:b@y SIP/2.0\nVia: SIP/2.0/UDP h;branch=z9hG4bK2\nCSeq: 2 INVITE\n\n"),
       Lines("message:\nINVITE sip:b@y SIP/2.0\nVia: SIP/2.0/UDP h;branch=z9hG4bK2\nCSeq: 2 INVITE\n\n")},
      {"Content-Length honoured: trailing bytes dropped",
       Lines("MESSAGE sip:b@y SIP/2.0\nContent-Length: 10\n\n") + "0123456789abcdefghij",
       Lines("message:\nMESSAGE sip:b@y SIP/2.0\nContent-Length: 10\n\n") + "0123456789"},
      {"short body refused", Lines("MESSAGE sip:b@y SIP/2.0\nContent-Length: 30\n\n") + "0123456789",
       "Broken: BrokenMessageError: read message body failed: body of 10 bytes is shorter than its Content-Length 30"},
      {"several Content-Length refused", Lines("MESSAGE sip:b@y SIP/2.0\nl: 1\nContent-Length: 1\n\n") + "x",
       "Malformed: MalformedMessageError: multiple 'Content-Length' headers on message"},
      {"negative Content-Length refused", Lines("MESSAGE sip:b@y SIP/2.0\nContent-Length: -999\n\n") + "x",
       "Malformed: MalformedMessageError: invalid 'Content-Length' header"},
      {"no blank line", "INVITE sip:b@y SIP/2.0\r\nVia: SIP/2.0/UDP h\r\n",
       "InvalidMessageFormat: parser.InvalidMessageFormat: Parser cannot write data: double CRLF sequence not found "
       "in the input data"},
      {"begins with CR LF", Lines("\nINVITE sip:b@y SIP/2.0\n\n"),
       "InvalidStartLine: parser.InvalidStartLineError: Parser failed to parse first line of message: "
       "transmission beginning '' is not a SIP message"},
      {"CR CR LF ends a header line", "OPTIONS sip:b@y SIP/2.0\r\nSubject: a\r\r\n\r\n",
       Lines("message:\nOPTIONS sip:b@y SIP/2.0\nSubject: a\n\n")},
      {"bad CSeq refuses the message", Lines("OPTIONS sip:b@y SIP/2.0\nCSeq: x OPTIONS\nCall-ID: c\n\n"),
       "Malformed: MalformedMessageError: malformed header 'CSeq: x OPTIONS': parsing \"x\": invalid syntax"},
      {"blank body dropped", Lines("OPTIONS sip:b@y SIP/2.0\nCall-ID: c\n\n") + "   ",
       Lines("message:\nOPTIONS sip:b@y SIP/2.0\nCall-ID: c\n\n")},
      {"folded line", Lines("OPTIONS sip:b@y SIP/2.0\nSubject: a\n  b\n\n"),
       Lines("message:\nOPTIONS sip:b@y SIP/2.0\nSubject: a   b\n\n")},
      {"continuation right after the start line dropped", Lines("OPTIONS sip:b@y SIP/2.0\n  stray\nCall-ID: c\n\n"),
       Lines("message:\nOPTIONS sip:b@y SIP/2.0\nCall-ID: c\n\n")},
      // A line of a known kind that cannot be a header is dropped and recorded (CheckMessage
      // refuses the message); one of no kind the stack reads refuses it at once.
      {"lone CR inside a value drops the line", "OPTIONS sip:b@y SIP/2.0\r\nSubject: a\rInjected: x\r\nCall-ID: c\r\n\r\n",
       Lines("message:\nOPTIONS sip:b@y SIP/2.0\nCall-ID: c\n\n")},
      {"lone LF inside a value drops the line", "OPTIONS sip:b@y SIP/2.0\r\nSubject: a\nInjected: x\r\nCall-ID: c\r\n\r\n",
       Lines("message:\nOPTIONS sip:b@y SIP/2.0\nCall-ID: c\n\n")},
      {"lone CR inside an unknown header refuses the message",
       "OPTIONS sip:b@y SIP/2.0\r\nX-Note: a\rInjected: x\r\nCall-ID: c\r\n\r\n",
       "Malformed: MalformedMessageError: malformed header 'X-Note: a\rInjected: x': a lone CR or LF inside a header "
       "line"},
      {"header without colon refuses the message", Lines("OPTIONS sip:b@y SIP/2.0\nnonsense\nCall-ID: c\n\n"),
       "Malformed: MalformedMessageError: malformed header 'nonsense': field name with no value in header"},
      {"bracketed IPv6 host without port", Lines("OPTIONS sip:[2001:db8::1] SIP/2.0\nVia: SIP/2.0/UDP [2001:db8::2];rport\n\n"),
       Lines("message:\nOPTIONS sip:[2001:db8::1] SIP/2.0\nVia: SIP/2.0/UDP [2001:db8::2];rport\n\n")},
      {"Via with white space kept", Lines("OPTIONS sip:b@y SIP/2.0\nVia: SIP / 2.0 / TCP   h.example.com  ;branch=z9hG4bKx\n\n"),
       Lines("message:\nOPTIONS sip:b@y SIP/2.0\nVia: SIP/2.0/TCP h.example.com;branch=z9hG4bKx\n\n")},
      {"tel: From and To kept", Lines("INVITE sip:b@y SIP/2.0\nFrom: <tel:+4930123>;tag=9\nTo: tel:+4930999\n\n"),
       Lines("message:\nINVITE sip:b@y SIP/2.0\nFrom: <tel:+4930123>;tag=9\nTo: <tel:+4930999>\n\n")},
      {"tel: Contact kept", Lines("INVITE sip:b@y SIP/2.0\nContact: <tel:+4930123>\nCall-ID: c\n\n"),
       Lines("message:\nINVITE sip:b@y SIP/2.0\nContact: <tel:+4930123>\nCall-ID: c\n\n")},
      {"tel: Request-URI kept", Lines("INVITE tel:+4930999 SIP/2.0\n\n"),
       Lines("message:\nINVITE tel:+4930999 SIP/2.0\n\n")},
      {"compact forms", Lines("OPTIONS sip:b@y SIP/2.0\ni: c\nm: <sip:a@h>\nv: SIP/2.0/UDP h\nl: 0\nc: text/plain\n"
                              "k: timer\nt: <sip:b@y>\nf: <sip:a@x>;tag=2\n\n"),
       Lines("message:\nOPTIONS sip:b@y SIP/2.0\nCall-ID: c\nContact: <sip:a@h>\nVia: SIP/2.0/UDP h\n"
             "Content-Length: 0\nContent-Type: text/plain\nSupported: timer\nTo: <sip:b@y>\nFrom: <sip:a@x>;tag=2\n\n")},
      {"status line with empty reason", Lines("SIP/2.0 100 \nCall-ID: c\n\n"), Lines("message:\nSIP/2.0 100 \nCall-ID: c\n\n")},
      {"status code above 16 bits", Lines("SIP/2.0 4294967301 big\n\n"),
       "InvalidStartLine: parser.InvalidStartLineError: Parser failed to parse first line of message: parsing "
       "\"4294967301\": value out of range"},
      {"request line with three blanks", Lines("INVITE sip:b@y; lr SIP/2.0\n\n"),
       "InvalidStartLine: parser.InvalidStartLineError: Parser failed to parse first line of message: transmission "
       "beginning 'INVITE sip:b@y; lr SIP/2.0' is not a SIP message"},
      {"wildcard Request-URI", Lines("INVITE * SIP/2.0\n\n"),
       "InvalidStartLine: parser.InvalidStartLineError: Parser failed to parse first line of message: wildcard URI '*' "
       "not permitted in request line: 'INVITE * SIP/2.0'"},
      {"unsupported scheme in Request-URI", Lines("INVITE <sip:b@y> SIP/2.0\n\n"),
       "InvalidStartLine: parser.InvalidStartLineError: Parser failed to parse first line of message: unsupported URI "
       "schema <sip"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new parser for each case keeps one case's error from touching the next. Reuse after an
    // error has its own test below.
    PacketParser parser;
    const std::string got = Describe(parser.ParseMessage(c.datagram));
    // Cuts the result to the length of the wanted text, so a case may leave out the variable end
    // of a message. A result shorter than the wanted text still fails, since substr then returns
    // all of it. The full result is printed on failure because the cut one may hide the cause.
    EXPECT_EQ(got.substr(0, c.want.size()), c.want) << got;
  }
}

// Datagrams are independent of each other: "garbage" has no blank line and fails, yet the same
// parser object must read the next datagram without a Reset. This differs from the stream parser,
// where a framing error blocks later writes.
TEST(PacketParser, NextDatagramParsesAfterAnError) {
  PacketParser parser;
  EXPECT_FALSE(parser.ParseMessage("garbage"));
  auto msg = parser.ParseMessage(testdata::Options());
  // An ASSERT rather than an EXPECT, because the next line dereferences the result and must not
  // run when the parse failed.
  ASSERT_TRUE(msg) << msg.error().Text();
  EXPECT_EQ((*msg)->CallID()->Text(), "a84b4c76e66710@192.0.2.20");
}

// Stop is final for the datagram parser too. A datagram that is otherwise valid must come back as
// a WriteError and not as a message.
TEST(PacketParser, StoppedParserRefusesWrites) {
  PacketParser parser;
  parser.Stop();
  auto r = parser.ParseMessage(testdata::Options());
  ASSERT_FALSE(r);
  EXPECT_EQ(KindName(r.error()), "WriteError");
  EXPECT_EQ(testing::Anonymous(r.error().Text()), "parser.WriteError: cannot write data to stopped Parser");
}

TEST(PacketParser, ReadsTheFieldsOfAnInvite) {
  PacketParser parser;
  auto r = parser.ParseMessage(testdata::Invite());
  ASSERT_TRUE(r) << r.error().Text();
  auto req = AsRequest(*r);
  ASSERT_TRUE(req);
  EXPECT_EQ(req->Method(), "INVITE");
  EXPECT_EQ(req->Recipient().String(), "sip:7001234@conf.example.com;transport=udp");
  EXPECT_EQ(req->CallID()->Text(), "3848276298220188511@192.0.2.10");
  EXPECT_EQ(req->CSeq()->seq_no, 1u);
  EXPECT_EQ(req->ViaHop()->params->Get("branch"), MaybeString("z9hG4bK.a8Yc3kL0pQ2r"));
  EXPECT_EQ(req->From()->params->Get("tag"), MaybeString("9fxced76sl"));
  EXPECT_EQ(req->From()->display_name, MaybeString("Room 4.12"));
  // The declared length and the real body size are checked apart, since the header value alone
  // would not show that the body was kept whole. Both must be 450.
  EXPECT_EQ(req->ContentLength()->Number(), 450u);
  EXPECT_EQ(req->Body().size(), 450u);
  // A full round trip: printing the parsed request must give the fixture back byte for byte. The
  // fixture therefore has to stay in the form the printer emits, with long header names and the
  // same spacing, or this line fails although the parse was right.
  EXPECT_EQ(req->String(), testdata::Invite());
}

// A trunk names caller and callee by tel: URIs; the dialog still needs their tags.
TEST(PacketParser, ReadsTheTelUrisOfATrunkCall) {
  PacketParser parser;
  auto r = parser.ParseMessage(Lines(
      "INVITE sip:+4930999@conf.example.com SIP/2.0\n"
      "Via: SIP/2.0/UDP 192.0.2.7;branch=z9hG4bKt1\n"
      "From: \"Trunk\" <tel:+4930123;phone-context=example.com>;tag=t-1\n"
      "To: tel:+4930999;tag=t-2\n"
      "Call-ID: trunk-1\n"
      "CSeq: 1 INVITE\n"
      "Contact: <sip:gw@192.0.2.7>\n\n"));
  ASSERT_TRUE(r) << r.error().Text();
  auto req = AsRequest(*r);
  ASSERT_TRUE(req);
  auto from = req->From();
  ASSERT_TRUE(from);
  EXPECT_EQ(from->display_name, MaybeString("Trunk"));
  EXPECT_TRUE(from->address.IsOpaque());
  EXPECT_EQ(from->address.Scheme(), "tel");
  // Inside angle brackets the semicolon belongs to the URI, so phone-context stays in the opaque
  // text, while the tag after ">" becomes a header parameter.
  EXPECT_EQ(from->address.OpaqueText(), "tel:+4930123;phone-context=example.com");
  EXPECT_EQ(from->params->Get("tag"), MaybeString("t-1"));
  auto to = req->To();
  ASSERT_TRUE(to);
  // Without angle brackets everything after the first semicolon belongs to the header.
  // "tel:+4930999;tag=t-2" thus splits into the address "tel:+4930999" and the tag "t-2", and the
  // tag must not leak into the address.
  EXPECT_EQ(to->address.String(), "tel:+4930999");
  EXPECT_EQ(to->params->Get("tag"), MaybeString("t-2"));
  EXPECT_EQ(to->address.Host(), "");
  // An opaque URI has no parameter set at all, so code that reads UriParams has to allow for a
  // null pointer. Its host is likewise an empty string.
  EXPECT_EQ(to->address.UriParams(), nullptr);
  EXPECT_EQ(req->Contact()->address.String(), "sip:gw@192.0.2.7");
}

// ---- faults of received messages ----

// What a server makes of one received message, through either parser: the parser's error, or
// CheckMessage's, or the message as it prints.
std::string Verdict(const common::Result<MessagePtr>& r) {
  // There are three outcomes. A parsed message that fails CheckMessage gets the "check " prefix,
  // which lets a case pin down which stage refused it. A parser error and a message that passes
  // both fall through to Describe, which prints the error or the message text.
  if (r) {
    if (auto checked = CheckMessage(**r); !checked) return "check " + KindName(checked.error()) + ": " + checked.error().Text();
  }
  return Describe(r);
}

// Each fault a received message may carry gives the same verdict through the datagram parser
// and the stream parser; on a stream a refused message costs only itself, and the message
// after it is read.
TEST(ReceivedFaults, SameVerdictFromDatagramAndStream) {
  // The message sent after each faulty one. It carries Content-Length: 0 so that the stream parser
  // can tell where it ends, a Call-ID of its own, and the exact spelling the printer uses, since
  // it is later compared in full.
  const std::string good = Lines(
      "OPTIONS sip:b@y SIP/2.0\nVia: SIP/2.0/TCP h;branch=z9hG4bKnext\nFrom: <sip:a@x>;tag=1\nTo: <sip:b@y>\n"
      "Call-ID: next\nCSeq: 1 OPTIONS\nContent-Length: 0\n\n");
  // Still in \n form and still without a Content-Length or a blank line. Each case appends its own
  // header lines and then wraps the whole in Lines, so wrapping here as well would double the CRs.
  const std::string invite = "INVITE sip:b@y SIP/2.0\n" + std::string(kHead);
  // Start of an error raised by the parser itself. The header line follows as it was received, for
  // example "t: <>" and not "To: <>".
  constexpr std::string_view kRefused = "Malformed: MalformedMessageError: malformed header '";
  // Start of an error raised by CheckMessage after the parser had let the message through, as
  // Verdict marks it with "check ".
  constexpr std::string_view kChecked = "check Malformed: MalformedMessageError: ";
  // Which of the two prefixes a case expects depends on the header. Broken Via, From, To, Call-ID
  // and CSeq lines stop the parser, also when a good line of that name is present: the From case
  // appends its broken line to a head that already holds a good one. Broken Contact, Route or
  // Max-Forwards lines surface in CheckMessage. Max-Forwards has the range 0 to 255, so 256 is
  // reported as out of range just as 99999999999 is refused.
  struct Case {
    std::string name;
    std::string message;  // ends with Content-Length and the body
    std::string want;     // prefix of the verdict
    // True where the length of the body can't be known, as with two Content-Length lines or the
    // value "abc". The stream parser then has no way to find the start of the next message, so it
    // gives up the stream instead of guessing. Other faults leave the framing intact and cost one
    // message.
    bool breaks_stream = false;
  } cases[] = {
      // A malformed line of a match key's header refuses the message; a later line of the
      // name never stands in for it.
      {"bad top Via before a good one",
       Lines("INVITE sip:b@y SIP/2.0\nVia: SIP/2.0/UDP\nVia: SIP/2.0/UDP h2;branch=z9hG4bK2\n") +
           Lines(std::string(kHead.substr(kHead.find('\n') + 1)) + "Content-Length: 0\n\n"),
       std::string(kRefused) + "Via: SIP/2.0/UDP': expected whitespace after sent-protocol part"},
      {"bad first From before a good one",
       Lines(invite + "From: <sip:evil@x\nFrom: <sip:a@x>;tag=2\nContent-Length: 0\n\n"),
       std::string(kRefused) + "From: <sip:evil@x': '<' without closing '>'"},
      {"bad To", Lines("OPTIONS sip:b@y SIP/2.0\nt: <>\nContent-Length: 0\n\n"), std::string(kRefused) + "t: <>'"},
      {"bad Call-ID", Lines("OPTIONS sip:b@y SIP/2.0\nCall-ID: a b\nContent-Length: 0\n\n"),
       std::string(kRefused) + "Call-ID: a b': unexpected whitespace"},
      {"bad CSeq", Lines("OPTIONS sip:b@y SIP/2.0\nCSeq: 1\nContent-Length: 0\n\n"),
       std::string(kRefused) + "CSeq: 1': CSeq field should have precisely one whitespace section"},
      // A malformed line of another kind the stack reads is seen by CheckMessage.
      {"REGISTER with a broken Contact",
       Lines(invite + "Contact: <sip:alice@192.0.2.1\nContent-Length: 0\n\n"),
       std::string(kChecked) + "malformed Contact header 'Contact: <sip:alice@192.0.2.1': '<' without closing '>'"},
      {"Max-Forwards beyond 32 bits", Lines(invite + "Max-Forwards: 99999999999\nContent-Length: 0\n\n"),
       std::string(kChecked) + "malformed Max-Forwards header 'Max-Forwards: 99999999999': parsing"},
      {"Max-Forwards above 255", Lines(invite + "Max-Forwards: 256\nContent-Length: 0\n\n"),
       std::string(kChecked) + "malformed Max-Forwards header 'Max-Forwards: 256': parsing \"256\": value out of range"},
      {"bad Route", Lines(invite + "Route: <sip:p1;lr\nContent-Length: 0\n\n"),
       std::string(kChecked) + "malformed Route header 'Route: <sip:p1;lr'"},
      {"bad Record-Route", Lines(invite + "Record-Route: sip:p1;lr, \nContent-Length: 0\n\n"),
       std::string(kChecked) + "malformed Record-Route header 'Record-Route: sip:p1;lr, ': address-type header has "
                               "empty body"},
      {"bad Expires", Lines(invite + "Expires: soon\nContent-Length: 0\n\n"),
       std::string(kChecked) + "malformed Expires header 'Expires: soon'"},
      {"bad Content-Type", Lines(invite + "c: sdp\nContent-Length: 0\n\n"),
       std::string(kChecked) + "malformed Content-Type header 'c: sdp': invalid media type"},
      // The body is kept byte for byte with its Content-Length.
      {"body of one CR LF", Lines(invite + "Content-Length: 2\n\n") + "\r\n",
       Lines("message:\nINVITE sip:b@y SIP/2.0\n" + std::string(kHead) + "Content-Length: 2\n\n") + "\r\n"},
      {"body of three blanks", Lines(invite + "Content-Length: 3\n\n") + "   ",
       Lines("message:\nINVITE sip:b@y SIP/2.0\n" + std::string(kHead) + "Content-Length: 3\n\n") + "   "},
      // URIs of other schemes are kept, and print back unchanged.
      {"tel: Request-URI", Lines("INVITE tel:+4930999;phone-context=example.com SIP/2.0\n" + std::string(kHead) +
                                 "Content-Length: 0\n\n"),
       Lines("message:\nINVITE tel:+4930999;phone-context=example.com SIP/2.0\n")},
      {"urn: Contact, foo: From",
       Lines("INVITE sip:b@y SIP/2.0\nVia: SIP/2.0/UDP h;branch=z9hG4bK1\nFrom: <foo:bar>;tag=1\nTo: <sip:b@y>\n"
             "Call-ID: c1\nCSeq: 1 INVITE\nContact: <urn:uuid:f81d4fae-7dec>\nContent-Length: 0\n\n"),
       Lines("message:\nINVITE sip:b@y SIP/2.0\nVia: SIP/2.0/UDP h;branch=z9hG4bK1\nFrom: <foo:bar>;tag=1\n"
             "To: <sip:b@y>\nCall-ID: c1\nCSeq: 1 INVITE\nContact: <urn:uuid:f81d4fae-7dec>\n")},
      // One value of each single-value header.
      {"two Call-ID lines", Lines(invite + "Call-ID: c2\nContent-Length: 0\n\n"),
       std::string(kChecked) + "more than one 'Call-ID' header"},
      {"two From lines", Lines(invite + "f: <sip:z@x>;tag=2\nContent-Length: 0\n\n"),
       std::string(kChecked) + "more than one 'From' header"},
      {"two To lines", Lines(invite + "To: <sip:z@y>\nContent-Length: 0\n\n"),
       std::string(kChecked) + "more than one 'To' header"},
      {"two CSeq lines", Lines(invite + "CSeq: 2 INVITE\nContent-Length: 0\n\n"),
       std::string(kChecked) + "more than one 'CSeq' header"},
      {"two Max-Forwards lines", Lines(invite + "Max-Forwards: 70\nMax-Forwards: 69\nContent-Length: 0\n\n"),
       std::string(kChecked) + "more than one 'Max-Forwards' header"},
      {"two Content-Length lines", Lines(invite + "l: 0\nContent-Length: 0\n\n"),
       "Malformed: MalformedMessageError: multiple 'Content-Length' headers on message", true},
      // Methods are case-sensitive.
      {"lower-case method kept, and not INVITE",
       Lines("invite sip:b@y SIP/2.0\n" + std::string(kHead.substr(0, kHead.find("CSeq"))) +
             "CSeq: 1 invite\nContent-Length: 0\n\n"),
       Lines("message:\ninvite sip:b@y SIP/2.0\n")},
      {"CSeq method in another case", Lines("INVITE sip:b@y SIP/2.0\n" + std::string(kHead.substr(0, kHead.find("CSeq"))) +
                                            "CSeq: 1 invite\nContent-Length: 0\n\n"),
       std::string(kChecked) + "CSeq method 'invite' does not match request method 'INVITE'"},
      // Compact forms: a compact and a long line of one header form one group.
      {"compact forms of headers kept as text",
       Lines(invite + "s: one\nX-A: 1\nSubject: two\no: dialog\nu: talk\nr: <sip:c@h>\nb: <sip:a@h>\n"
                                  "x: 1800\ny: sig\na: *;audio\nj: *;video\nd: proxy\ne: gzip\nContent-Length: 0\n\n"),
       Lines("message:\nINVITE sip:b@y SIP/2.0\n" + std::string(kHead) +
             "Subject: one\nSubject: two\nX-A: 1\nEvent: dialog\nAllow-Events: talk\nRefer-To: <sip:c@h>\n"
             "Referred-By: <sip:a@h>\nSession-Expires: 1800\nIdentity: sig\nAccept-Contact: *;audio\n"
             "Reject-Contact: *;video\nRequest-Disposition: proxy\nContent-Encoding: gzip\nContent-Length: 0\n\n")},
      // Errors say what was wrong.
      {"Content-Length not a number", Lines(invite + "Content-Length: abc\n\n"),
       "Malformed: MalformedMessageError: invalid 'Content-Length' header", true},
      {"comma in an unquoted display name",
       Lines("INVITE sip:b@y SIP/2.0\nFrom: Bell, Alexander <sip:a@x>;tag=1\nContent-Length: 0\n\n"),
       std::string(kRefused) + "From: Bell, Alexander <sip:a@x>;tag=1': bad display name in from: header"},
      // A line of no kind the stack reads that cannot be a header refuses the message, as it
      // does in strict mode; one of a kind the stack reads is recorded for CheckMessage.
      {"line without a colon", Lines(invite + "nonsense\nContent-Length: 0\n\n"),
       std::string(kRefused) + "nonsense': field name with no value in header"},
      {"unknown header with a lone CR", Lines(invite) + "X-Note: a\rb\r\n" + Lines("Content-Length: 0\n\n"),
       std::string(kRefused) + "X-Note: a\rb': a lone CR or LF inside a header line"},
      {"unknown header with a lone LF", Lines(invite) + "X-Note: a\nb\r\n" + Lines("Content-Length: 0\n\n"),
       std::string(kRefused) + "X-Note: a\nb': a lone CR or LF inside a header line"},
      {"Contact with a lone CR", Lines(invite) + "Contact: <sip:a@x>\rX: y\r\n" + Lines("Content-Length: 0\n\n"),
       std::string(kChecked) + "malformed Contact header 'Contact: <sip:a@x>\rX: y': a lone CR or LF inside a header "
                               "line"},
      {"NUL in a header value", Lines(invite + "Subject: a") + std::string(1, '\0') +
                                    Lines("b\nContent-Length: 0\n\n"),
       std::string(kRefused) + "Subject: a"},
      {"NUL as a quoted pair in a display name",
       Lines("INVITE sip:b@y SIP/2.0\nVia: SIP/2.0/UDP h;branch=z9hG4bK1\nFrom: \"a\\") + std::string(1, '\0') +
           Lines("\" <sip:a@x>;tag=1\nTo: <sip:b@y>\nCall-ID: c1\nCSeq: 1 INVITE\nContent-Length: 0\n\n"),
       "message:\r\nINVITE sip:b@y SIP/2.0\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PacketParser packet;
    // The datagram run comes first and acts as the reference; the stream run below is held to the
    // same wanted prefix, which is how the two parsers are shown to agree.
    const std::string datagram = Verdict(packet.ParseMessage(c.message));
    EXPECT_EQ(datagram.substr(0, c.want.size()), c.want) << datagram;
    // Declared ahead of the parser because the sink holds a reference to it; locals are destroyed
    // in reverse order, so the vector outlives the parser.
    std::vector<std::string> stream;
    Parser p([&stream](common::Result<MessagePtr> r) { stream.push_back(Verdict(r)); });
    (void)p.Write(c.message + good);
    // One result when the stream breaks, since the good message behind the fault is never read,
    // and two otherwise. A fault that swallowed part of the next message, or was reported twice,
    // would change this count. It is an ASSERT because the lines below index into the vector.
    ASSERT_EQ(stream.size(), c.breaks_stream ? 1U : 2U) << ::testing::PrintToString(stream);
    EXPECT_EQ(stream[0].substr(0, c.want.size()), c.want) << stream[0];
    if (!c.breaks_stream) {
      // A full comparison, not a prefix: the message after the fault must arrive complete and
      // unchanged, which shows that framing resumed at exactly the right byte.
      EXPECT_EQ(stream[1], "message:\r\n" + good);
    }
  }
}

// Leaving header lines for later never changes a verdict: what the strict parser refuses, the
// default one refuses too, at once or through CheckMessage (a mutated datagram that held a
// line without colon, or a lone CR or LF in a header of no kind the stack reads, used to pass).
TEST(ReceivedFaults, DefaultModeRefusesWhatStrictModeRefuses) {
  // Already in wire form, unlike the variable of the same name in the test above. The lines under
  // test carry their own CR LF and are inserted as they are, because Lines would turn their lone
  // LF into a proper line end.
  const std::string invite = Lines("INVITE sip:b@y SIP/2.0\n" + std::string(kHead));
  const std::string end = Lines("Content-Length: 0\n\n");
  // The set mixes a line with no colon, unknown and known headers with a lone CR or LF, and a NUL.
  // The NUL is added as a character because a std::string made from a literal stops at the first
  // NUL.
  const std::vector<std::string> lines = {"nonsense\r\n",       "X-Note: a\rb\r\n",
                                         "X-Note: a\nb\r\n",     "Subject: a\rb\r\n",
                                         "Contact: <sip:a@x>\nX: y\r\n", std::string("X-Note: a") + '\0' + "b\r\n"};
  for (const std::string& line : lines) {
    SCOPED_TRACE(::testing::PrintToString(line));
    const std::string datagram = invite + line + end;
    // In strict mode the parser refuses the malformed line by itself, with no call to
    // CheckMessage. This makes sure that each line in the list really is one strict mode refuses;
    // without it the default-mode checks below could pass for an unrelated reason.
    PacketParser strict({}, Limits{}, BadHeaders::kRefuse);
    ASSERT_FALSE(strict.ParseMessage(datagram));
    PacketParser packet;
    // "message:" has 8 characters, and Verdict starts with it only when both the parser and
    // CheckMessage accept the message. Whether the refusal came from the first or the second stage
    // doesn't matter here.
    EXPECT_NE(Verdict(packet.ParseMessage(datagram)).substr(0, 8), "message:");
    std::vector<std::string> stream;
    Parser p([&stream](common::Result<MessagePtr> r) { stream.push_back(Verdict(r)); });
    (void)p.Write(datagram);
    // The Content-Length line after the faulty one is valid, so the stream parser still knows
    // where the message ends and must report it exactly once.
    ASSERT_EQ(stream.size(), 1U);
    EXPECT_NE(stream[0].substr(0, 8), "message:");
  }
}

// A received request keeps its method as written; an extension method in any case is not one
// of RFC 3261's, and a URI of another scheme stays an opaque one.
TEST(ReceivedFaults, MethodsAndOtherSchemesAsReceived) {
  PacketParser parser;
  // The added "\n" is the blank line that ends the head. The CSeq in kHead says INVITE while the
  // request line says "invite"; ParseMessage accepts that, as the comparison of the two methods
  // belongs to CheckMessage, which this test doesn't call.
  auto r = parser.ParseMessage(Lines("invite tel:+4930999 SIP/2.0\n" + std::string(kHead) + "\n"));
  ASSERT_TRUE(r) << r.error().Text();
  auto req = AsRequest(*r);
  ASSERT_TRUE(req);
  EXPECT_EQ(req->Method(), "invite");
  // Method names are compared with case, so "invite" is an extension method and must not be
  // handled as an INVITE.
  EXPECT_FALSE(req->IsInvite());
  EXPECT_TRUE(req->Recipient().IsOpaque());
  EXPECT_EQ(req->Recipient().Scheme(), "tel");
  // A tel: URI names no host, so there is no address to derive from it, and the result is empty
  // rather than something built from the number.
  EXPECT_EQ(req->Destination(), "");
}

// ---- streams ----

struct Collected {
  // Results are stored as text in the order of arrival, so two runs can be compared with a plain
  // ==, including the errors.
  std::vector<std::string> results;
  Parser::Sink Sink() {
    // The sink captures this, so a Collected must stay in place and outlive its parser. The tests
    // declare it just before the parser for that reason; returning or copying it while a parser
    // still reports to the original would lose results.
    return [this](common::Result<MessagePtr> r) { results.push_back(Describe(r)); };
  }
};

// The reference run for the framing tests: all bytes in a single Write. Stop isn't called, so a
// message left unfinished at the end produces no entry here.
std::vector<std::string> FeedWhole(std::string_view bytes) {
  Collected c;
  Parser p(c.Sink());
  (void)p.Write(bytes);
  return c.results;
}

// A stream has no datagram edge to mark the end of a body, so Content-Length is required here
// although the datagram parser does without it. When it is missing, the bytes after the head can't
// be told apart from a new message; the case with a complete "SIP/2.0 200 OK" as its body checks
// that such bytes never come out as a message.
TEST(Parser, StreamTable) {
  const std::string a = testdata::Options();
  const std::string b = testdata::Invite();
  struct Case {
    std::string name;
    std::string bytes;
    // The number of entries is exact even though each text is a prefix. Two blank lines, or
    // "hello" and "world", give one report for the whole run of noise, so a sender of keep-alives
    // or garbage doesn't cause an error per line.
    std::vector<std::string> want;  // each a prefix of the result
  } cases[] = {
      {"two messages in one write", a + b, {"message:\r\n" + a, "message:\r\n" + b}},
      {"blank lines after a message: one report", a + "\r\n\r\n" + a,
       {"message:\r\n" + a,
        "InvalidStartLine: parser.InvalidStartLineError: Parser failed to parse first line of message: transmission "
        "beginning '' is not a SIP message",
        "message:\r\n" + a}},
      {"missing Content-Length breaks the stream; the body never becomes a message",
       Lines("MESSAGE sip:b@y SIP/2.0\nCall-ID: c\n\n") + Lines("SIP/2.0 200 OK\nContent-Length: 0\n\n") + a,
       {"Malformed: MalformedMessageError: missing required 'Content-Length' header\nMessage dump:\nMESSAGE sip:b@y "
        "SIP/2.0\r\nCall-ID: c\r\n\r\n"}},
      {"several Content-Length break the stream", Lines("MESSAGE sip:b@y SIP/2.0\nl: 0\nContent-Length: 0\n\n") + a,
       {"Malformed: MalformedMessageError: multiple 'Content-Length' headers on message 'sip.Request<"}},
      {"garbage lines before a message: one report", "hello\r\nworld\r\n" + a,
       {"InvalidStartLine: parser.InvalidStartLineError: Parser failed to parse first line of message: transmission "
        "beginning 'hello' is not a SIP message",
        "message:\r\n" + a}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = FeedWhole(c.bytes);
    // Stops on a wrong count before the loop, which indexes both vectors with the same i.
    ASSERT_EQ(got.size(), c.want.size()) << ::testing::PrintToString(got);
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].substr(0, c.want[i].size()), c.want[i]);
  }
}

TEST(Parser, BrokenStreamRefusesLaterWrites) {
  Collected c;
  Parser p(c.Sink());
  // Write succeeds although the message is refused. Faults in a message go to the sink, while the
  // result of Write says whether the parser took the bytes, so a caller has to look at Broken or
  // at the sink to learn of the fault.
  ASSERT_TRUE(p.Write(Lines("MESSAGE sip:b@y SIP/2.0\nCall-ID: c\n\n")));
  EXPECT_TRUE(p.Broken());
  auto r = p.Write(testdata::Options());
  ASSERT_FALSE(r);
  EXPECT_EQ(KindName(r.error()), "WriteError");
  // The refused write must not reach the sink: the count stays at the one error that broke the
  // stream.
  EXPECT_EQ(c.results.size(), 1u);
  // Reset is the way back from the broken state. After it, the next bytes are read as the start of
  // a new message, so it fits a fresh connection and not the middle of an old one.
  p.Reset();
  EXPECT_FALSE(p.Broken());
  ASSERT_TRUE(p.Write(testdata::Options()));
  EXPECT_EQ(c.results.size(), 2u);
}

TEST(Parser, StopReportsAnUnfinishedMessageAndRefusesWrites) {
  Collected c;
  Parser p(c.Sink());
  const std::string invite = testdata::Invite();
  // Leaves off the last 100 bytes. The body is 450 bytes long, so the head is complete and 350
  // bytes of the body have arrived, which means the parser is waiting inside the body when Stop is
  // called.
  ASSERT_TRUE(p.Write(std::string_view(invite).substr(0, invite.size() - 100)));
  // An incomplete message is not a fault in itself, since more bytes may follow. It becomes an
  // error only once Stop says that none will.
  EXPECT_TRUE(c.results.empty());
  p.Stop();
  ASSERT_EQ(c.results.size(), 1u);
  // 60 is the length of the expected text, so the two have to be changed together.
  EXPECT_EQ(c.results[0].substr(0, 60), "Broken: BrokenMessageError: read message body failed: parser");
  auto r = p.Write(testdata::Options());
  ASSERT_FALSE(r);
  EXPECT_EQ(KindName(r.error()), "WriteError");
  p.Stop();  // a second Stop returns at once
  EXPECT_EQ(c.results.size(), 1u);
}

// Every split of the bytes into writes gives the results of one whole write.
void ExpectInvariant(const std::string& bytes, bool every_split) {
  // The result of one write is the yardstick. It says nothing on whether that result is correct,
  // which is the job of the tables above; here only equality between the runs counts.
  const auto whole = FeedWhole(bytes);
  {
    Collected c;
    Parser p(c.Sink());
    // Puts a write boundary between all neighbouring bytes, including inside CR LF pairs and the
    // blank line. The view points at the loop variable, which changes with the next byte, so it is
    // valid only during the call.
    for (char ch : bytes) (void)p.Write(std::string_view(&ch, 1));
    // An ASSERT in a helper leaves the helper and not the calling test, so the caller goes on with
    // its next fixture.
    ASSERT_EQ(c.results, whole) << "1-byte writes";
  }
  if (!every_split) return;
  // Runs from 1 to size - 1 so that both writes hold at least one byte; a 5-byte input gives 4
  // splits. Each split parses the whole input again, so the cost grows with the square of the
  // length.
  for (size_t cut = 1; cut < bytes.size(); ++cut) {
    Collected c;
    Parser p(c.Sink());
    (void)p.Write(std::string_view(bytes).substr(0, cut));
    (void)p.Write(std::string_view(bytes).substr(cut));
    ASSERT_EQ(c.results, whole) << "split at " << cut;
  }
}

// Holds refused messages and noise beside good ones, because errors too must come out the same
// however the bytes are cut.
std::vector<std::string> StreamFixtures() {
  std::vector<std::string> out = {testdata::Invite(), testdata::Ok200(), testdata::Options()};
  for (const char* name : {"valid_wsinv", "valid_esc01", "valid_longreq", "valid_mpart01", "valid_unreason",
                           "valid_noreason", "valid_intmeth", "valid_esc02", "valid_semiuri", "valid_lwsdisp",
                           "invalid_ltgtruri", "invalid_bigcode", "invalid_quotbal"}) {
    out.push_back(testing::ReadFile(
        testing::SourcePath(std::string("pkg/sipstack/sip/parser/testdata/rfc4475/") + name + ".sip")));
  }
  // Noise between messages, and a blank keep-alive.
  out.push_back("\r\n\r\n");
  out.push_back("noise\r\n");
  return out;
}

TEST(Parser, FramingDoesNotDependOnHowBytesArrive) {
  std::string all;
  for (const auto& f : StreamFixtures()) {
    // With an empty input every run gives no results and they all agree, so a fixture that could
    // not be read would pass unnoticed without this check.
    ASSERT_FALSE(f.empty());
    SCOPED_TRACE(f.substr(0, 40));
    ExpectInvariant(f, true);
    // The long request has had every split on its own; leaving it out of the joined stream
    // keeps the quadratic run short under the sanitizers.
    if (f.find("longreq.one") == std::string::npos) all += f;
  }
  // All fixtures in one stream, then the stream ending in a framing error.
  ExpectInvariant(all, true);
  // The added message lacks a Content-Length and breaks the stream, and the OPTIONS after it must
  // stay unread when the bytes come one at a time just as in one write. The full set of splits is
  // skipped for this longer input.
  ExpectInvariant(all + Lines("MESSAGE sip:b@y SIP/2.0\nCall-ID: c\n\n") + testdata::Options(), false);
}

// ---- limits ----

TEST(Parser, LimitsGiveAClearErrorAndBreakTheStream) {
  struct Case {
    std::string name;
    std::string head;  // written in 4 KiB pieces
    // Compared in full, unlike the prefixes in the other tables, so the limit quoted in the error
    // text is checked as well.
    std::string want;
  } cases[] = {
      {"Content-Length 4294967295", Lines("MESSAGE sip:b@y SIP/2.0\nContent-Length: 4294967295\n\n"),
       "InvalidMessageFormat: parser.InvalidMessageFormat: Parser refused message: Content-Length 4294967295 exceeds "
       "the limit of 1048576 bytes"},
      {"1 MiB header line", Lines("MESSAGE sip:b@y SIP/2.0\nX-Long: ") + std::string(1 << 20, 'a') + "\r\n\r\n",
       "InvalidMessageFormat: parser.InvalidMessageFormat: Parser refused message: header line exceeds 16384 bytes"},
      {"100 000 headers",
       [] {
         std::string s = "MESSAGE sip:b@y SIP/2.0\r\n";
         for (int i = 0; i < 100000; ++i) s += "X: y\r\n";
         return s + "\r\n";
       }(),
       "InvalidMessageFormat: parser.InvalidMessageFormat: Parser refused message: more than 256 header lines"},
      {"1 MiB start line", std::string(1 << 20, 'a') + "\r\n",
       "InvalidMessageFormat: parser.InvalidMessageFormat: Parser refused message: start line exceeds 16384 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Collected col;
    Parser p(col.Sink());
    // The error comes while the parser holds no more than its limits: long before the whole
    // input has been written.
    size_t written = 0;
    std::string_view rest = c.head;
    // Ends at the first report, so written tells how much the parser took before it refused. For a
    // line limit of 16384 bytes and a start line of 1048576, that can be no sooner than the fifth
    // piece.
    while (!rest.empty() && col.results.empty()) {
      const size_t n = std::min<size_t>(4096, rest.size());
      // The write that crosses the limit also succeeds, as the error goes to the sink; it is the
      // next write that gets refused.
      ASSERT_TRUE(p.Write(rest.substr(0, n)));
      written += n;
      rest.remove_prefix(n);
    }
    ASSERT_EQ(col.results.size(), 1u);
    EXPECT_EQ(col.results[0], c.want);
    // The last piece may run past the limit before the parser can report, hence the allowance of
    // one piece of 4096 bytes. A parser that collected the whole line first would exceed this
    // bound.
    EXPECT_LE(written, Limits{}.max_head_bytes + 4096);
    EXPECT_TRUE(p.Broken());
    // Whatever follows on the connection is never read as a message.
    EXPECT_FALSE(p.Write(testdata::Options()));
    EXPECT_EQ(col.results.size(), 1u);
    // One whole write gives the same error.
    EXPECT_EQ(FeedWhole(c.head + testdata::Options()), std::vector<std::string>{c.want});
  }
}

// The three datagrams go through one parser, so this also shows that going over a limit doesn't
// block the datagrams that follow, as it would on a stream.
TEST(PacketParser, LimitsGiveAClearError) {
  PacketParser parser;
  // Built without its closing blank line so that the header lines can be used again below under
  // another start line.
  std::string many = "MESSAGE sip:b@y SIP/2.0\r\n";
  // 300 lines are enough to pass the limit of 256.
  for (int i = 0; i < 300; ++i) many += "X: y\r\n";
  EXPECT_EQ(Describe(parser.ParseMessage(many + "\r\n")),
            "InvalidMessageFormat: parser.InvalidMessageFormat: Parser refused message: more than 256 header lines");
  EXPECT_EQ(Describe(parser.ParseMessage("MESSAGE sip:b@y SIP/2.0\r\nX: " + std::string(20000, 'a') + "\r\n\r\n")),
            "InvalidMessageFormat: parser.InvalidMessageFormat: Parser refused message: header line exceeds 16384 bytes");
  // A bad start line is the error, whatever the lines after it hold.
  EXPECT_EQ(Describe(parser.ParseMessage("HELLO\r\n" + many.substr(many.find('\n') + 1) + "\r\n")),
            "InvalidStartLine: parser.InvalidStartLineError: Parser failed to parse first line of message: transmission "
            "beginning 'HELLO' is not a SIP message");
}

}  // namespace
}  // namespace sipstack::sip::parser
