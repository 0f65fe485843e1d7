// The torture messages of RFC 4475, section 3.1: the valid ones parse and pass the message
// checks, the invalid ones are refused with a clear error, and none crashes the parser.

#include <gtest/gtest.h>

#include "pkg/sipstack/sip/parser/message_check.h"
#include "pkg/sipstack/sip/parser/message_parser.h"
#include "pkg/sipstack/sip/parser/test_util.h"
#include "pkg/sipstack/sip/request.h"
#include "pkg/sipstack/sip/response.h"

namespace sipstack::sip::parser {
namespace {

// An empty result is recorded as a failure of the test but doesn't stop it; gtest's ASSERT macros
// can't be used in a function that returns a value. After a missing fixture the parse that follows
// will therefore fail as well, and the first failure names the cause.
std::string Fixture(const std::string& name) {
  const std::string text =
      testing::ReadFile(testing::SourcePath("pkg/sipstack/sip/parser/testdata/rfc4475/" + name + ".sip"));
  EXPECT_FALSE(text.empty()) << name;
  return text;
}

// A strict datagram parse followed by the RFC 3261 checks: what a server must do before it
// answers anything.
common::Result<MessagePtr> Receive(const std::string& datagram) {
  // kRefuse makes the parser itself reject a malformed header line, so the error texts in this
  // test read "malformed header" with the line quoted, in place of the wording CheckMessage uses
  // in default mode.
  PacketParser parser({}, Limits{}, BadHeaders::kRefuse);
  auto msg = parser.ParseMessage(datagram);
  if (!msg) return msg;
  // CheckMessage returns another result type, so its error is wrapped anew to fit this function's.
  // The caller can't tell from the outcome which stage refused the message, and the tests compare
  // the text alone. The order is fixed: the check needs a parsed message to work on.
  if (auto ok = CheckMessage(**msg); !ok) return std::unexpected(ok.error());
  return msg;
}

TEST(Rfc4475, ValidMessagesParse) {
  struct Case {
    std::string name;
    std::string call_id;
  } cases[] = {
      {"valid_wsinv", "wsinv.ndaksdj@192.0.2.1"},
      {"valid_intmeth", "intmeth.word%ZK-!.*_+'@word`~)(><:\\/\"][?}{"},
      {"valid_esc01", "esc01.239409asdfakjkn23onasd0-3234"},
      {"valid_escnull", "escnull.39203ndfvkjdasfkq3w4otrq0adsfdfnavd"},
      {"valid_esc02", "esc02.asdfnqwo34rq23i34jrjasdcnl23nrlknsdf"},
      {"valid_lwsdisp", "lwsdisp.1234abcd@funky.example.com"},
      {"valid_longreq", ""},
      {"valid_dblreq", "dblreq.0ha0isndaksdj99sdfafnl3lk233412"},
      {"valid_semiuri", "semiuri.0ha0isndaksdj"},
      {"valid_transports", "transports.kijh4akdnaqjkwendsasfdj"},
      {"valid_mpart01", "3d9485ad0c49859b@Zmx1ZmZ5LW1hY2Jvb2stMy5sb2NhbA.."},
      {"valid_unreason", "unreason.1234ksdfak3j2erwedfsASdf"},
      {"valid_noreason", "noreason.asndj203insdf99223ndf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto msg = Receive(Fixture(c.name));
    ASSERT_TRUE(msg) << msg.error().Text();
    // A case without a call_id checks only that the message is accepted.
    if (!c.call_id.empty()) {
      EXPECT_EQ((*msg)->CallID()->Text(), c.call_id);
    }
  }
}

TEST(Rfc4475, ValidMessagesKeepWhatTheRfcSaysTheyHold) {
  {
    auto msg = Receive(Fixture("valid_wsinv"));
    ASSERT_TRUE(msg) << msg.error().Text();
    const auto& m = **msg;
    EXPECT_EQ(m.To()->params->Get("tag"), MaybeString("1918181833n"));
    // The literal stands for three backslashes and a quote, so the display name keeps its quoted
    // pairs as they were written. Code that shows the name to a user would still have to resolve
    // them.
    EXPECT_EQ(m.From()->display_name, MaybeString("J Rosenberg \\\\\\\""));
    EXPECT_EQ(m.From()->params->Get("tag"), MaybeString("98asjd8"));
    EXPECT_EQ(m.CSeq()->seq_no, 9u);
    // Counts header lines, not hops: the second Via line below holds two hops in one header.
    // Looking up "via" in lower case works as names are matched without regard to case.
    ASSERT_EQ(m.GetHeaders("via").size(), 2u);
    auto second = HeaderAs<ViaHeader>(m.GetHeaders("via")[1]);
    // An ASSERT, because the next lines index hops[0] and hops[1].
    ASSERT_EQ(second->hops.size(), 2u);
    EXPECT_EQ(second->hops[0].transport, "TCP");
    EXPECT_EQ(second->hops[0].host, "spindle.example.com");
    EXPECT_EQ(second->hops[1].params->Get("branch"), MaybeString("z9hG4bK30239"));
    EXPECT_EQ(m.Contact()->params->Get("q"), MaybeString("0.33"));
    EXPECT_EQ(m.Body().size(), 150u);
  }
  {
    auto msg = Receive(Fixture("valid_esc01"));
    ASSERT_TRUE(msg);
    // The user part comes back with its percent escapes decoded, as the "@" inside it shows. To
    // put it back into a URI it has to be escaped again, or the text would split at the wrong
    // place.
    EXPECT_EQ(AsRequest(*msg)->Recipient().User(), MaybeString("sips:user@example.com"));
    EXPECT_EQ((*msg)->From()->address.User(), MaybeString("I have spaces"));
  }
  {
    // Only the first request of the datagram counts; the second one is dropped.
    auto msg = Receive(Fixture("valid_dblreq"));
    ASSERT_TRUE(msg);
    EXPECT_EQ(AsRequest(*msg)->Method(), "REGISTER");
    // The second request must not turn into a body of the first either; the bytes past the
    // declared length are simply gone.
    EXPECT_TRUE((*msg)->Body().empty());
  }
  {
    auto msg = Receive(Fixture("valid_semiuri"));
    ASSERT_TRUE(msg);
    // The semicolon here belongs to the user and doesn't start URI parameters, and the "@" in it
    // doesn't end the user. The host checked next is therefore example.com and not example.net.
    EXPECT_EQ(AsRequest(*msg)->Recipient().User(), MaybeString("user;par=u@example.net"));
    EXPECT_EQ(AsRequest(*msg)->Recipient().Host(), "example.com");
  }
  {
    auto msg = Receive(Fixture("valid_noreason"));
    ASSERT_TRUE(msg);
    EXPECT_EQ(AsResponse(*msg)->Reason(), "");
  }
}

TEST(Rfc4475, InvalidMessagesAreRefusedWithAClearError) {
  // The table covers both stages of Receive: a broken line or start line stops the parser, while a
  // CSeq method that differs from the request method is found by CheckMessage. Numbers must be
  // refused and not wrapped: the CSeq 36893488147419103232 is 2 to the power of 65, which would
  // become 0 in a 32-bit or 64-bit integer.
  struct Case {
    std::string name;
    std::string error;  // the start of the error text
  } cases[] = {
      {"invalid_badinv01", "MalformedMessageError: malformed header 'Via: SIP/2.0/UDP 192.0.2.15;;,;,,'"},
      {"invalid_clerr", "BrokenMessageError: read message body failed: body of 154 bytes is shorter than its "
                        "Content-Length 9999"},
      {"invalid_ncl", "MalformedMessageError: malformed header 'Content-Length: -999': parsing \"-999\": invalid syntax"},
      {"invalid_scalar02", "MalformedMessageError: malformed header 'CSeq: 36893488147419103232 REGISTER'"},
      {"invalid_scalarlg", "MalformedMessageError: malformed header 'CSeq: 9292394834772304023312 OPTIONS'"},
      {"invalid_quotbal", "MalformedMessageError: malformed header 'To: \"Mr. J. User <sip:j.user@example.com>': "
                          "unclosed quotes in header text"},
      {"invalid_ltgtruri", "parser.InvalidStartLineError: Parser failed to parse first line of message: unsupported "
                           "URI schema <sip"},
      {"invalid_lwsruri", "parser.InvalidStartLineError: Parser failed to parse first line of message: transmission "
                          "beginning"},
      {"invalid_lwsstart", "parser.InvalidStartLineError: Parser failed to parse first line of message: transmission "
                           "beginning"},
      {"invalid_trws", "parser.InvalidStartLineError: Parser failed to parse first line of message: transmission "
                       "beginning"},
      {"invalid_escruri", "MalformedMessageError: Request-URI 'sip:user@example.com?Route=%3Csip:example.com%3E' "
                          "must not hold headers"},
      {"invalid_baddate", "MalformedMessageError: Date header not in GMT: 'Fri, 01 Jan 2010 16:00:00 EST'"},
      {"invalid_regbadct", "MalformedMessageError: malformed header 'Contact: sip:user@example.com?Route="},
      {"invalid_badaspec", "MalformedMessageError: malformed header 'To: \"Watson, Thomas\" < sip:t.watson@example.org >'"},
      {"invalid_baddn", "MalformedMessageError: malformed header 'From:    Bell, Alexander"},
      {"invalid_badvers", "MalformedMessageError: unsupported SIP version 'SIP/7.0'"},
      {"invalid_mismatch01", "MalformedMessageError: CSeq method 'INVITE' does not match request method 'OPTIONS'"},
      {"invalid_mismatch02", "MalformedMessageError: CSeq method 'INVITE' does not match request method 'NEWMETHOD'"},
      {"invalid_bigcode", "parser.InvalidStartLineError: Parser failed to parse first line of message: parsing "
                          "\"4294967301\": value out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto msg = Receive(Fixture(c.name));
    // The streamed text is evaluated only when the assertion fails, which is when msg holds a
    // message, so the dereference is valid there. It shows what was accepted by mistake.
    ASSERT_FALSE(msg) << (*msg)->String();
    const std::string text = testing::Anonymous(msg.error().Text());
    EXPECT_EQ(text.substr(0, c.error.size()), c.error) << text;
  }
}

TEST(Rfc4475, EveryMessageSurvivesEveryParser) {
  // The lenient parsers the transport uses: no crash, one result per datagram, and the stream
  // parser frames each message on its own.
  for (const char* name : {"valid_wsinv", "valid_intmeth", "valid_esc01", "valid_escnull", "valid_esc02",
                           "valid_lwsdisp", "valid_longreq", "valid_dblreq", "valid_semiuri", "valid_transports",
                           "valid_mpart01", "valid_unreason", "valid_noreason", "invalid_badinv01", "invalid_clerr",
                           "invalid_ncl", "invalid_scalar02", "invalid_scalarlg", "invalid_quotbal",
                           "invalid_ltgtruri", "invalid_lwsruri", "invalid_lwsstart", "invalid_trws",
                           "invalid_escruri", "invalid_baddate", "invalid_regbadct", "invalid_badaspec",
                           "invalid_baddn", "invalid_badvers", "invalid_mismatch01", "invalid_mismatch02",
                           "invalid_bigcode"}) {
    SCOPED_TRACE(name);
    const std::string text = Fixture(name);
    // The result is dropped on purpose: the lenient parser may accept or refuse the text, and the
    // test asks just that it returns.
    PacketParser packet;
    (void)packet.ParseMessage(text);
    int results = 0;
    Parser stream([&](common::Result<MessagePtr>) { ++results; });
    (void)stream.Write(text);
    // Needed before counting. A message that declares more body than it has, such as invalid_clerr
    // with 154 of 9999 bytes, leaves the parser waiting, and Stop is what turns that into a
    // reported error.
    stream.Stop();
    // At least one and not exactly one, since a fixture can hold more than a single message, as
    // valid_dblreq does.
    EXPECT_GE(results, 1);
  }
}

}  // namespace
}  // namespace sipstack::sip::parser
