/*
 * Pins the exact text of transaction keys, and of the errors returned when a message cannot give
 * one. The table test builds requests from a set of switchable header parts, makes both the client
 * and the server key from them, and compares the results with literal strings. The remaining tests
 * compare keys with each other, a response against its request and a freshly parsed message
 * against one already decoded, and check the wording and kind of the transaction errors. The
 * literals spell out the key format, so a change to a separator, a default port or the order of
 * parts shows up here.
 */
#include "pkg/sipstack/transaction/key.h"

#include <gtest/gtest.h>

#include "pkg/sipstack/sip/factories.h"
#include "pkg/sipstack/sip/parser/message_parser.h"
#include "pkg/sipstack/sip/test_util.h"
#include "pkg/sipstack/transaction/errors.h"

namespace sipstack::transaction {
namespace {

using sip::Params;
using sip::testing::SipUri;

// The defaults describe a complete RFC 3261 INVITE, so a case sets only what it is about. The
// branch and the tag have three states: nullopt leaves the parameter out, an empty MaybeString
// writes it without a value (";branch"), and a filled one writes name and value.
struct Parts {
  std::optional<std::string> via_transport = "UDP";
  // With nullopt the Via has no port, and the server key must supply the transport's default: 5060
  // for UDP, 5061 for TLS.
  sip::MaybePort via_port = 5060;
  std::optional<sip::MaybeString> branch = sip::MaybeString("z9hG4bK.b1");  // nullopt: no param
  std::optional<std::string> cseq_method = "INVITE";
  std::optional<sip::MaybeString> from_tag = sip::MaybeString("abc");  // nullopt: no tag param
  bool from = true;
  bool call_id = true;
};

// Leaves out the headers that the parts switch off, so that a missing header reaches the key
// functions as an error to report.
sip::RequestPtr Build(const Parts& p) {
  sip::HeaderList headers;
  if (p.via_transport) {
    Params params;
    if (p.branch) params.Add("branch", *p.branch);
    headers.push_back(sip::testing::Via(*p.via_transport, "pc33.atlanta.example.com", p.via_port, params));
  }
  if (p.from) {
    Params params;
    if (p.from_tag) params.Add("tag", *p.from_tag);
    headers.push_back(std::make_shared<sip::FromHeader>("Alice", SipUri("atlanta.example.com", "alice"), params));
  }
  headers.push_back(std::make_shared<sip::ToHeader>("Bob", SipUri("biloxi.example.com", "bob"), Params()));
  if (p.call_id) headers.push_back(std::make_shared<sip::CallID>("123"));
  if (p.cseq_method) headers.push_back(std::make_shared<sip::CSeq>(1, *p.cseq_method));
  // Without a CSeq the start line still needs a method, hence the INVITE fallback; otherwise the
  // start line and the CSeq name the same method.
  return sip::NewRequest("", p.cseq_method.value_or("INVITE"), SipUri("biloxi.example.com", "bob"), "SIP/2.0",
                         std::move(headers), "", {});
}

// The top Via as an RFC 2543 key ends with it, printed whole; cases whose Via has a branch append
// it, as in ";branch=z9hG4bK".
const std::string kHop2543 = "SIP/2.0/UDP pc33.atlanta.example.com:5060";

TEST(TransactionKey, ClientAndServerForms) {
  struct Case {
    std::string name;
    Parts parts;
    std::string client;  // a key, or the start of the error text
    std::string server;
  };
  // Changes a fresh copy of the defaults, so no case sees another's changes.
  auto with = [](auto change) {
    Parts p;
    change(p);
    return p;
  };
  // These are only the beginnings of the error texts, since the message's own description follows
  // them.
  const std::string kViaMissing = "error: 'Via' header not found or empty in message";
  const std::string kCSeqMissing = "error: 'CSeq' header not found in message";
  const std::string kBranchBad = "error: 'branch' not found or empty in 'Via' header of message";
  // A branch that is not RFC 3261's fails for the client but not for the server, which falls back
  // to the longer form: "Z9HG4BK.x" gives kBranchBad on one side and "abc__Call-ID:
  // 123__INVITE__1__" plus the Via on the other. An absent tag leaves its place empty, so that key
  // starts with "__". The "neither" case fixes the order of checks: the client looks for the CSeq
  // first, the server for the Via.
  const Case cases[] = {
      {"INVITE with RFC 3261 branch", Parts{}, "z9hG4bK.b1__INVITE",
       "z9hG4bK.b1__pc33.atlanta.example.com__5060__INVITE"},
      {"its ACK shares the key", with([](Parts& p) { p.cseq_method = "ACK"; }), "z9hG4bK.b1__INVITE",
       "z9hG4bK.b1__pc33.atlanta.example.com__5060__INVITE"},
      {"its CANCEL shares the key", with([](Parts& p) { p.cseq_method = "CANCEL"; }), "z9hG4bK.b1__INVITE",
       "z9hG4bK.b1__pc33.atlanta.example.com__5060__INVITE"},
      {"lower-case ack is its own method", with([](Parts& p) { p.cseq_method = "ack"; }), "z9hG4bK.b1__ack",
       "z9hG4bK.b1__pc33.atlanta.example.com__5060__ack"},
      {"no port over TLS", with([](Parts& p) { p.via_transport = "TLS", p.via_port = std::nullopt; }),
       "z9hG4bK.b1__INVITE", "z9hG4bK.b1__pc33.atlanta.example.com__5061__INVITE"},
      {"no port over UDP", with([](Parts& p) { p.via_port = std::nullopt; }), "z9hG4bK.b1__INVITE",
       "z9hG4bK.b1__pc33.atlanta.example.com__5060__INVITE"},
      {"bare cookie is RFC 2543", with([](Parts& p) { p.branch = sip::MaybeString("z9hG4bK"); }), kBranchBad,
       "abc__Call-ID: 123__INVITE__1__" + kHop2543 + ";branch=z9hG4bK"},
      {"cookie in other case is RFC 2543", with([](Parts& p) { p.branch = sip::MaybeString("Z9HG4BK.x"); }),
       kBranchBad, "abc__Call-ID: 123__INVITE__1__" + kHop2543 + ";branch=Z9HG4BK.x"},
      {"branch without value", with([](Parts& p) { p.branch = sip::MaybeString(); }), kBranchBad,
       "abc__Call-ID: 123__INVITE__1__" + kHop2543 + ";branch"},
      {"RFC 2543 request", with([](Parts& p) { p.branch = std::nullopt; }), kBranchBad,
       "abc__Call-ID: 123__INVITE__1__" + kHop2543},
      {"RFC 2543 without From tag counts it empty",
       with([](Parts& p) { p.branch = std::nullopt, p.from_tag = std::nullopt; }), kBranchBad,
       "__Call-ID: 123__INVITE__1__" + kHop2543},
      {"RFC 2543 with valueless tag", with([](Parts& p) { p.branch = std::nullopt, p.from_tag = sip::MaybeString(); }),
       kBranchBad, "__Call-ID: 123__INVITE__1__" + kHop2543},
      {"RFC 2543 without From", with([](Parts& p) { p.branch = std::nullopt, p.from = false; }), kBranchBad,
       "error: 'From' header not found in message"},
      {"RFC 2543 without Call-ID", with([](Parts& p) { p.branch = std::nullopt, p.call_id = false; }), kBranchBad,
       "error: 'Call-ID' header not found in message"},
      {"no Via", with([](Parts& p) { p.via_transport = std::nullopt; }), kViaMissing, kViaMissing},
      {"no CSeq", with([](Parts& p) { p.cseq_method = std::nullopt; }), kCSeqMissing, kCSeqMissing},
      {"neither", with([](Parts& p) { p.cseq_method = std::nullopt, p.via_transport = std::nullopt; }), kCSeqMissing,
       kViaMissing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto request = Build(c.parts);
    // Folds key and error into one string, so a single column of the table can expect either.
    auto text = [](const common::Result<TransactionKey>& key) { return key ? *key : "error: " + key.error().Text(); };
    std::string client = text(MakeClientTxKey(*request));
    std::string server = text(MakeServerTxKey(*request));
    if (c.client.starts_with("error: ")) {
      EXPECT_TRUE(client.starts_with(c.client)) << client;
      // The client's error must also say which message it was about.
      EXPECT_NE(client.find(request->Short()), std::string::npos) << client;
    } else {
      EXPECT_EQ(client, c.client);
    }
    if (c.server.starts_with("error: ")) {
      EXPECT_TRUE(server.starts_with(c.server)) << server;
    } else {
      EXPECT_EQ(server, c.server);
    }
  }
}

// A response repeats its request's Via and CSeq, which is what lets the layer match a received
// response by client key and a sent one by server key. The default parts give valid keys on both
// sides, as the table's first case shows, so two errors are not being compared here.
TEST(TransactionKey, ResponsesCarryTheirRequestsKeys) {
  auto request = Build(Parts{});
  auto response = sip::NewResponseFromRequest("", *request, 486, "Busy Here", "");
  EXPECT_EQ(MakeClientTxKey(*response), MakeClientTxKey(*request));
  EXPECT_EQ(MakeServerTxKey(*response), MakeServerTxKey(*request));
}

// A received request's key is read off its waiting Via and CSeq lines when they have the
// common shape: the same key as from the decoded headers, whatever the shape.
TEST(TransactionKey, WaitingLinesGiveTheKeyOfTheDecodedHeaders) {
  const std::string vias[] = {
      "SIP/2.0/UDP 192.0.2.10:5060;branch=z9hG4bK776asdhds",
      "SIP/2.0/TLS client.example.com;branch=z9hG4bK.x;rport",
      "SIP/2.0/UDP 192.0.2.10;branch=z9hG4bK1;branch=z9hG4bK2",
      "SIP/2.0/UDP 192.0.2.10;branch=1234",  // RFC 2543: the other form
      "SIP/2.0/UDP [2001:db8::1]:5070;branch=z9hG4bK1",
      "SIP / 2.0 / UDP a.example.com ; branch = z9hG4bK3",
  };
  // The key takes its method from the CSeq, so the start line can stay OPTIONS while ACK and
  // CANCEL still turn into INVITE. The number enters the key only in the RFC 2543 form, where
  // "00012" has to come out the same from both readings.
  const std::string cseqs[] = {"1 OPTIONS", "7 ACK", "00012  CANCEL"};
  sip::parser::PacketParser parser;
  for (const auto& via : vias) {
    for (const auto& cseq : cseqs) {
      const std::string text = "OPTIONS sip:bob@biloxi.example.com SIP/2.0\r\nVia: " + via +
                               "\r\nFrom: <sip:alice@atlanta.example.com>;tag=88sja8x\r\n"
                               "To: <sip:bob@biloxi.example.com>\r\nCall-ID: 987asjd97y7atg\r\nCSeq: " +
                               cseq + "\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n";
      SCOPED_TRACE(text);
      // The text is parsed twice because reading a header decodes it within the message, so one
      // message could not stand for both states. Nothing may read the Via or CSeq of the first
      // before its key is made.
      auto waiting = parser.ParseMessage(text);
      auto decoded = parser.ParseMessage(text);
      ASSERT_TRUE(waiting && decoded);
      ASSERT_TRUE((*decoded)->ViaHop() && (*decoded)->CSeq());  // decodes both
      EXPECT_EQ(MakeServerTxKey(**waiting), MakeServerTxKey(**decoded));
    }
  }
}

TEST(TransactionKey, ErrorTexts) {
  struct Case {
    common::Error err;
    std::string want;
    bool timeout;
  };
  const Case cases[] = {
      {TxTimeoutError("transaction timed out", "k1", ""),
       "transaction.TxTimeoutError<transaction_key=k1 transaction_ptr=\?\?\?>: transaction timed out", true},
      {TxTransportError("transaction failed to send x: boom", "", "0x1"),
       "transaction.TxTransportError<transaction_key=\?\?\? transaction_ptr=0x1>: transaction failed to send x: boom",
       false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.err.Text(), c.want);
    EXPECT_EQ(IsTimeout(c.err), c.timeout);
    // The two kinds exclude each other, so one flag settles both expectations.
    EXPECT_EQ(IsTransport(c.err), !c.timeout);
  }
}

}  // namespace
}  // namespace sipstack::transaction
