// An independent reader agrees with what we print: the messages go into a pcap through
// text2pcap and come back through tshark's SIP dissector.

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "pkg/sipstack/sip/core.h"
#include "pkg/sipstack/sip/factories.h"
#include "pkg/sipstack/sip/test_util.h"
#include "test/util/tshark.h"

namespace sipstack::sip {
namespace {

using testing::SipUri;

// What tshark should report for one message, as text. The members stand in the order of the
// `fields` list in the test, and an empty one means the message lacks that value.
struct Expected {
  std::string r_uri;  // empty for a response
  std::string call_id;
  std::string cseq;
  std::string branch;
  std::string from_tag;
  std::string to_tag;
  std::string content_length;
};

// A missing header, a missing list and a tag without a value all give the empty text, the same as
// no tag in Expected.
std::string Tag(const std::shared_ptr<AddressHeader>& h) {
  if (!h || !h->params) return "";
  auto tag = h->params->Get("tag");
  return tag && *tag ? **tag : "";
}

// Derives a 200, a 486, an ACK for each and a CANCEL from one INVITE, then compares tshark's
// reading of each with the expected row. The order of steps matters: a response gets its To tag,
// and the 200 its Contact, before its ACK is made from it.
TEST(TsharkTest, AgreesWithPrintedMessages) {
  // A peer's tag and branch with legal characters, an IPv6 received, a quoted display name.
  Address from{"Al\\\"ice", SipUri("atlanta.example.com", "alice"), Params({{"tag", "a+B.9~x%41"}})};
  Address to{"Bob", SipUri("biloxi.example.com", "bob"), Params()};
  auto built = RequestBuilder()
                   .SetMethod("INVITE")
                   .SetRecipient(SipUri("biloxi.example.com", "bob", 5062))
                   .SetFrom(from)
                   .SetTo(to)
                   .SetContact(Address{std::nullopt, SipUri("192.0.2.1", "alice", 5060), Params()})
                   .AddHeader(std::make_shared<ContentType>("application/sdp"))
                   .Build();
  ASSERT_TRUE(built.has_value()) << built.error().Text();
  RequestPtr invite = *built;
  const std::string branch = GenerateBranch();
  // The Via goes on top because its branch is the one that the responses, the CANCEL and the ACK
  // of the 486 are expected to carry.
  invite->PrependHeader(testing::Via(
      "UDP", "192.0.2.1", 5060,
      Params({{"branch", branch}, {"rport", std::nullopt}, {"received", "[2001:db8::7]"}})));
  invite->SetBody("v=0\r\no=- 1 1 IN IP4 192.0.2.1\r\ns=-\r\nc=IN IP4 192.0.2.1\r\nt=0 0\r\nm=audio 4000 RTP/AVP 0\r\n",
                  true);

  auto ok = NewResponseFromRequest("", *invite, 200, "OK", "v=0\r\n");
  // The tag must land in the response's own To: the rows of the INVITE and the CANCEL still expect
  // none.
  ok->To()->params->Add("tag", "b+7/z");
  ok->AppendHeader(std::make_shared<ContactHeader>(std::nullopt, SipUri("198.51.100.2", "bob", 5070), Params()));
  // The ACK of a 2xx goes to the Contact of the 200, hence port 5070 in its row, where the INVITE
  // has 5062.
  auto ack = NewAckRequest("", *invite, *ok, "", {});
  auto busy = NewResponseFromRequest("", *invite, 486, "Busy Here", "");
  busy->To()->params->Add("tag", "busy-1");
  // The ACK of a failure belongs to the INVITE's transaction, so its row repeats the INVITE's URI
  // and branch.
  auto ack_busy = NewAckRequest("", *invite, *busy, "", {});
  auto cancel = NewCancelRequest("", *invite, {});

  const std::string call_id = invite->CallID()->Text();
  // The 200 expects length 5, the bytes of "v=0" with CR and LF; messages without a body expect
  // "0".
  std::vector<std::pair<MessagePtr, Expected>> messages = {
      {invite, {"sip:bob@biloxi.example.com:5062", call_id, "1 INVITE", branch, "a+B.9~x%41", "",
                std::to_string(invite->Body().size())}},
      {ok, {"", call_id, "1 INVITE", branch, "a+B.9~x%41", "b+7/z", "5"}},
      {ack, {"sip:bob@198.51.100.2:5070", call_id, "1 ACK", testing::TopBranch(*ack), "a+B.9~x%41", "b+7/z", "0"}},
      {ack_busy, {"sip:bob@biloxi.example.com:5062", call_id, "1 ACK", branch, "a+B.9~x%41", "busy-1", "0"}},
      {cancel, {"sip:bob@biloxi.example.com:5062", call_id, "1 CANCEL", branch, "a+B.9~x%41", "", "0"}},
  };
  // The row above takes the branch from the ACK itself, so only this check shows that it is a new
  // one.
  ASSERT_NE(testing::TopBranch(*ack), branch);

  std::vector<std::string> packets;
  // Packets keep the order of `messages`, which lets row i be compared with message i.
  for (const auto& [m, want] : messages) packets.push_back(m->String());
  const std::vector<std::string> fields = {"sip.r-uri",   "sip.Call-ID",  "sip.CSeq",          "sip.Via.branch",
                                           "sip.from.tag", "sip.to.tag", "sip.Content-Length"};
  auto rows = testutil::Tshark(packets, "sip", 5060, fields, testutil::Occurrence::kFirst);
  ASSERT_TRUE(rows.has_value()) << rows.error().Text();

  std::size_t i = 0;
  for (const auto& row : *rows) {
    std::string line;
    // `f` refers into the vector, so its address equals that of the front element only for the
    // first field, which gets no separator. A response has no Request-URI, so its line starts with
    // "|".
    for (const auto& f : fields) line += (&f == &fields.front() ? "" : "|") + row.at(f);
    // Stops at a surplus row before it is used as an index; the count after the loop catches rows
    // that are missing.
    ASSERT_LT(i, messages.size()) << line;
    SCOPED_TRACE(messages[i].first->StartLine());
    const Expected& w = messages[i].second;
    std::string want = fmt::format("{}|{}|{}|{}|{}|{}|{}", w.r_uri, w.call_id, w.cseq, w.branch, w.from_tag, w.to_tag,
                                   w.content_length);
    EXPECT_EQ(line, want);
    // And our own getters agree with what was set.
    EXPECT_EQ(Tag(messages[i].first->From()), w.from_tag);
    ++i;
  }
  EXPECT_EQ(i, messages.size());
  // The peer's tag, the IPv6 received and the quoted display name print byte for byte.
  EXPECT_NE(invite->String().find("From: \"Al\\\"ice\" <sip:alice@atlanta.example.com>;tag=a+B.9~x%41\r\n"),
            std::string::npos);
  // A parameter without a value prints as its bare name, with no "=".
  EXPECT_NE(invite->String().find(";rport;received=[2001:db8::7]\r\n"), std::string::npos);
}

}  // namespace
}  // namespace sipstack::sip
