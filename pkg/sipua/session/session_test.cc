/*
 * Runs INVITE sessions through creation, answering, ending and in-dialog requests with no network
 * underneath. Parse turns a text request into the INVITE that a session is built on. What the
 * session answers lands in a recording server transaction, a CANCEL bumps a counter in a recording
 * client transaction, and in-dialog requests such as BYE and INFO go to the request callback,
 * which Sent stores in order. The tests move a session by calling it directly or by setting its
 * state, then compare those records with what is expected, so a missing, extra or reordered
 * message shows up.
 */
#include "pkg/sipua/session/session.h"

#include <gtest/gtest.h>

#include "pkg/common/async/chan.h"
#include "pkg/sipstack/sip/factories.h"
#include "pkg/sipstack/sip/parser/header_parser.h"

#include <sstream>

namespace sipua::session {
namespace {

// Records what the session answers on it.
class RecordingServerTx final : public sip::ServerTransaction {
 public:
  common::async::Signal Done() const override { return done_; }
  common::async::Chan<common::Error> Errors() const override { return errors_; }
  sip::TransactionKey Key() const override { return "key"; }
  sip::RequestPtr Origin() const override { return nullptr; }
  std::string String() const override { return "RecordingServerTx"; }
  common::async::Chan<sip::RequestPtr> Acks() const override { return acks_; }
  // Shares the channel of Acks; nothing in these tests puts a request into either.
  common::async::Chan<sip::RequestPtr> Cancels() const override { return acks_; }
  common::Result<void> Respond(sip::ResponsePtr response) override {
    // Kept in the order sent, as tests pick responses by position.
    responses.push_back(response);
    return {};
  }
  std::vector<sip::ResponsePtr> responses;

 private:
  common::async::Signal done_;
  common::async::Chan<common::Error> errors_{1};
  common::async::Chan<sip::RequestPtr> acks_{1};
};

// Counts Cancel calls and sends nothing. Its Responses channel never delivers, so a test that
// needs a response hands it to the session with StoreResponse.
class RecordingClientTx final : public sip::ClientTransaction {
 public:
  common::async::Signal Done() const override { return done_; }
  common::async::Chan<common::Error> Errors() const override { return errors_; }
  sip::TransactionKey Key() const override { return "key"; }
  sip::RequestPtr Origin() const override { return nullptr; }
  std::string String() const override { return "RecordingClientTx"; }
  common::async::Chan<sip::ResponsePtr> Responses() const override { return responses_; }
  common::Result<void> Cancel() override {
    ++cancels;
    return {};
  }
  int cancels = 0;

 private:
  common::async::Signal done_;
  common::async::Chan<common::Error> errors_{1};
  common::async::Chan<sip::ResponsePtr> responses_{1};
};

sip::RequestPtr Parse(std::string text) {
  // Header lines through the header parser; enough for what a session reads.
  std::vector<std::string> lines;
  std::string body;
  // The first blank line splits head from body, and only bare newlines count: text with CRLF
  // header lines would find no separator and be read as all header. The body is cut out before
  // text is shortened, since the offset refers to the full text. The body keeps its own CRLF, so
  // kInvite yields "v=0\r\n".
  auto sep = text.find("\n\n");
  if (sep != std::string::npos) {
    body = text.substr(sep + 2);
    text = text.substr(0, sep);
  }
  std::istringstream in(text);
  std::string start;
  std::getline(in, start);
  const auto sp1 = start.find(' ');
  const auto sp2 = start.find(' ', sp1 + 1);
  sip::HeaderList headers;
  for (std::string line; std::getline(in, line);) {
    auto parsed = sip::parser::ParseHeader(line);
    // A line that does not parse fails the test but is then skipped, so the remaining headers are
    // still read.
    EXPECT_TRUE(parsed.has_value()) << line;
    // One line may give several headers, hence the insertion of a range.
    if (parsed) headers.insert(headers.end(), parsed->begin(), parsed->end());
  }
  auto uri = sip::parser::ParseUri(start.substr(sp1 + 1, sp2 - sp1 - 1));
  return sip::NewRequest("", start.substr(0, sp1), std::move(*uri), "SIP/2.0", std::move(headers), body, {});
}

// Tests depend on these exact values. The CSeq of 5 is the base of the UAC's numbers, the
// Record-Route entries a, b, c are spread over two lines to check that order survives both forms,
// and the To has no tag so that an added one is visible. Tests that vary the message search for a
// header by its text in a copy, so changed spelling must be changed there too.
constexpr const char* kInvite =
    "INVITE sip:1000@127.0.0.1:5060 SIP/2.0\n"
    "Via: SIP/2.0/UDP 127.0.0.2:5070;branch=z9hG4bK.abc\n"
    "Record-Route: <sip:a.example;lr>\n"
    "Record-Route: <sip:b.example;lr>, <sip:c.example;lr>\n"
    "From: <sip:alice@127.0.0.2>;tag=alice1\n"
    "To: <sip:1000@127.0.0.1>\n"
    "Call-ID: call-1\n"
    "CSeq: 5 INVITE\n"
    "Contact: <sip:alice@127.0.0.2:5070>\n"
    "Content-Type: application/sdp\n"
    "\n"
    "v=0\r\n";

std::shared_ptr<sip::ContactHeader> OurContact() {
  return std::make_shared<sip::ContactHeader>(std::nullopt, *sip::parser::ParseUri("sip:1000@127.0.0.1:5060"),
                                              std::nullopt);
}

// Stands in for the sending side of the stack. The callback holds a pointer to this object, so the
// object must stay at its address for as long as a session can send through it.
struct Sent {
  std::vector<sip::RequestPtr> requests;
  RequestCallback Callback() {
    return [this](Context, sip::RequestPtr request, std::shared_ptr<sip::Authorizer>, int) -> RequestOutcome {
      requests.push_back(request);
      // A null response in a successful outcome: the request counts as sent, with no answer to
      // look at.
      return sip::ResponsePtr();
    };
  }
};

// An incoming session with its recorders. The session is declared last and so destroyed first,
// before the sent list its callback points to.
struct Uas {
  Sent sent;
  std::shared_ptr<RecordingServerTx> tx = std::make_shared<RecordingServerTx>();
  SessionPtr s;
  explicit Uas(const char* text = kInvite) {
    auto invite = Parse(text);
    auto made = Session::NewInviteSession(sent.Callback(), kUAS, OurContact(),
                                          std::static_pointer_cast<sip::ContactHeader>(invite->Contact()->Clone()),
                                          invite, "call-1", tx, kIncoming);
    // A constructor cannot use the ASSERT macros, which return from the function; a refused INVITE
    // therefore records a failure and leaves the session null.
    EXPECT_TRUE(made.has_value());
    if (made) s = *made;
  }
};

// Flattens the hosts of all Route headers into one list, so a comparison checks the order of hops
// and not how they are split over header lines.
std::vector<std::string> RouteOf(const sip::Request& request) {
  std::vector<std::string> out;
  for (const auto& h : request.GetHeaders("Route")) {
    for (const auto& uri : sip::HeaderAs<sip::RouteHeader>(h)->addresses) out.push_back(uri.Host());
  }
  return out;
}

TEST(InviteSessionCreation, RefusesAnInviteMissingWhatADialogNeeds) {
  struct Case {
    std::string drop;
    std::string error;
  };
  for (const auto& c : std::vector<Case>{{"To:", "incorrectToHeader"},
                                         {"From:", "incorrectFromHeader"},
                                         {"CSeq:", "incorrectCseqHeader"},
                                         {"Contact:", "incorrectContactHeader"}}) {
    std::string text = kInvite;
    const auto at = text.find(c.drop);
    // The count includes the newline, so no blank line is left behind to end the headers early.
    // For "To:" that is 24 characters plus 1.
    text.erase(at, text.find('\n', at) - at + 1);
    auto invite = Parse(text);
    // Null in the case that drops Contact, so the clone is made only when there is one.
    auto contact = invite->Contact();
    auto made = Session::NewInviteSession(Sent().Callback(), kUAS, OurContact(),
                                          contact ? std::static_pointer_cast<sip::ContactHeader>(contact->Clone()) : nullptr,
                                          invite, "call-1", nullptr, kIncoming);
    ASSERT_FALSE(made.has_value()) << c.drop;
    EXPECT_EQ(made.error().Text(), c.error);
  }
  // With the request, contact and call ID all missing, the nil request is the error reported.
  auto made = Session::NewInviteSession(Sent().Callback(), kUAS, OurContact(), nullptr, nullptr, "", nullptr, kIncoming);
  EXPECT_EQ(made.error().Text(), "request is nil");
}

TEST(InviteSessionCreation, UasAddsItsToTagWhateverTheToCarriesUacNever) {
  struct Case {
    std::string to;
    std::string_view ua;
    bool tagged;
  };
  // The x=1 cases have To parameters without a tag, the others no parameters at all; the tag must
  // be added in both situations, and only for the UAS.
  for (const auto& c : std::vector<Case>{{"To: <sip:1000@127.0.0.1>", kUAS, true},
                                         {"To: <sip:1000@127.0.0.1>;x=1", kUAS, true},
                                         {"To: <sip:1000@127.0.0.1>;x=1", kUAC, false},
                                         {"To: <sip:1000@127.0.0.1>", kUAC, false}}) {
    std::string text = kInvite;
    text.replace(text.find("To: <sip:1000@127.0.0.1>"), std::string("To: <sip:1000@127.0.0.1>").size(), c.to);
    auto invite = Parse(text);
    auto made = Session::NewInviteSession(Sent().Callback(), c.ua, OurContact(),
                                          std::static_pointer_cast<sip::ContactHeader>(invite->Contact()->Clone()),
                                          invite, "call-1", nullptr, c.ua == kUAS ? kIncoming : kOutgoing);
    ASSERT_TRUE(made.has_value());
    // Read from the same request that was passed in: the session writes its tag into that INVITE
    // rather than into a private copy.
    auto to = invite->To();
    const bool tagged = to->params && to->params->Has("tag");
    EXPECT_EQ(tagged, c.tagged) << c.to << " " << c.ua;
    if (c.tagged) {
      EXPECT_EQ((*to->params->Get("tag"))->size(), 8u);
    }
  }
}

TEST(InviteSessionAnswers, ProvisionalCarriesTheTagButTryingNotAndOneFinalAnswerOnly) {
  Uas u;
  ASSERT_TRUE(u.s);
  u.s->SetExternalAddress("203.0.113.5", 5060);
  ASSERT_TRUE(u.s->Provisional(100, "Trying").has_value());
  ASSERT_TRUE(u.s->Provisional(180, "Ringing").has_value());
  // Accepting without an SDP fails before anything is sent, and the session can still be accepted
  // once an answer is provided.
  EXPECT_EQ(u.s->Accept(200).error().Text(), "Answer sdp is nil!");
  u.s->ProvideAnswer("v=0\r\n");
  ASSERT_TRUE(u.s->Accept(200).has_value());
  EXPECT_EQ(u.s->State(), kWaitingForACK);
  EXPECT_FALSE(u.s->AnswerCanceled()) << "answered already: the CANCEL changes nothing";
  EXPECT_FALSE(u.s->Reject(486, "Busy Here").has_value());
  // The 100, the 180 and the 200. The Accept without SDP and the late Reject added nothing.
  ASSERT_EQ(u.tx->responses.size(), 3u);
  auto tag = [](const sip::ResponsePtr& r) { return r->To()->params && r->To()->params->Has("tag"); };
  EXPECT_FALSE(tag(u.tx->responses[0]));
  EXPECT_TRUE(tag(u.tx->responses[1]));
  EXPECT_TRUE(tag(u.tx->responses[2]));
  EXPECT_EQ(u.tx->responses[2]->Reason(), "OK");
  EXPECT_EQ(u.tx->responses[2]->Body(), "v=0\r\n");
  auto rr = u.tx->responses[2]->GetHeaders("Record-Route");
  ASSERT_FALSE(rr.empty());
  // The address set with SetExternalAddress comes first in the 200's Record-Route, ahead of those
  // copied from the INVITE.
  EXPECT_NE(rr.front()->Value().find("203.0.113.5:5060"), std::string::npos);
}

TEST(InviteSessionAnswers, CancelledSessionAnswers487OnceAndNothingAfter) {
  Uas u;
  ASSERT_TRUE(u.s->AnswerCanceled());
  EXPECT_EQ(u.s->State(), kCanceled);
  EXPECT_FALSE(u.s->AnswerCanceled());
  // Provides the SDP first, so that the refusal of Accept below cannot be put down to a missing
  // answer.
  u.s->ProvideAnswer("v=0\r\n");
  EXPECT_FALSE(u.s->Accept(200).has_value());
  EXPECT_FALSE(u.s->Provisional(180, "Ringing").has_value());
  ASSERT_EQ(u.tx->responses.size(), 1u);
  EXPECT_EQ(u.tx->responses[0]->StatusCode(), 487);
  EXPECT_EQ(u.tx->responses[0]->Reason(), "Request Terminated");
}

TEST(InviteSessionAnswers, RejectOfANewDialogTellsTheTableRedirectUsesTheReasonTable) {
  Uas u;
  int told = 0;
  // Both sessions in this test add to the same counter, so it ends at 2.
  u.s->SetOnRejected([&](const Session&) { ++told; });
  ASSERT_TRUE(u.s->Redirect(OurContact(), 302).has_value());
  EXPECT_EQ(told, 1);
  EXPECT_EQ(u.tx->responses.back()->Reason(), "Moved Temporarily");
  Uas v;
  v.s->SetOnRejected([&](const Session&) { ++told; });
  // A code with no entry in the reason table is still sent, with an empty reason, and still counts
  // as a rejection.
  ASSERT_TRUE(v.s->Redirect(OurContact(), 399).has_value());
  EXPECT_EQ(v.tx->responses.back()->Reason(), "");
  EXPECT_EQ(told, 2);
}

struct EndCase {
  Status state;
  std::vector<int> responses;          // codes answered on the INVITE's transaction
  std::vector<std::string> requests;   // methods sent in the dialog
  int cancels;                         // of the outgoing INVITE
  std::string error;                   // of End
};

// GoogleTest finds this by argument-dependent lookup and prints the state in failures instead of
// the struct's bytes.
void PrintTo(const EndCase& c, std::ostream* os) { *os << c.state; }

class InviteSessionEnd : public testing::TestWithParam<EndCase> {};

TEST_P(InviteSessionEnd, ActsByState) {
  const auto& c = GetParam();
  Sent sent;
  auto server = std::make_shared<RecordingServerTx>();
  auto client = std::make_shared<RecordingClientTx>();
  // The three states of an INVITE we sent and that has no final answer. They get the client
  // transaction, the rest the server one; both recorders are checked in each case, so action on
  // the wrong side is caught.
  const bool outgoing = c.state == kInviteSent || c.state == kProvisional || c.state == kEarlyMedia;
  auto invite = Parse(kInvite);
  // The explicit cast gives the conditional a common type, as pointers to the two recorders do not
  // convert to each other.
  std::shared_ptr<sip::Transaction> tx = outgoing ? std::shared_ptr<sip::Transaction>(client) : server;
  auto s = *Session::NewInviteSession(sent.Callback(), outgoing ? kUAC : kUAS, OurContact(),
                                      std::static_pointer_cast<sip::ContactHeader>(invite->Contact()->Clone()), invite,
                                      "call-1", tx, outgoing ? kOutgoing : kIncoming);
  // A re-INVITE belongs to an established dialog, so this state is entered by way of kConfirmed.
  if (c.state == kReInviteReceived) s->SetState(kConfirmed);
  s->SetState(c.state);
  auto ended = s->End();
  // Success maps to an empty string, so one comparison covers both outcomes.
  EXPECT_EQ(ended ? std::string() : ended.error().Text(), c.error);
  std::vector<int> codes;
  for (const auto& r : server->responses) codes.push_back(r->StatusCode());
  EXPECT_EQ(codes, c.responses);
  std::vector<std::string> methods;
  for (const auto& r : sent.requests) methods.push_back(r->Method());
  EXPECT_EQ(methods, c.requests);
  EXPECT_EQ(client->cancels, c.cancels);
  if (!c.requests.empty() && c.requests.back() == "BYE") {
    EXPECT_EQ(s->State(), kTerminated);
  }
}

// Before the final answer End declines with 603, after it a BYE is sent, and an outgoing INVITE is
// cancelled. A terminated session succeeds without sending, while the last four states are errors.
// The state's text becomes the test name, so it must be unique and a valid name.
INSTANTIATE_TEST_SUITE_P(
    EveryState, InviteSessionEnd,
    testing::Values(EndCase{kInviteReceived, {603}, {}, 0, ""}, EndCase{kWaitingForAnswer, {603}, {}, 0, ""},
                    EndCase{kAnswered, {603}, {}, 0, ""}, EndCase{kWaitingForACK, {}, {"BYE"}, 0, ""},
                    EndCase{kConfirmed, {}, {"BYE"}, 0, ""},
                    // The pending re-INVITE is refused before the BYE.
                    EndCase{kReInviteReceived, {500}, {"BYE"}, 0, ""}, EndCase{kInviteSent, {}, {}, 1, ""},
                    EndCase{kProvisional, {}, {}, 1, ""}, EndCase{kEarlyMedia, {}, {}, 1, ""},
                    EndCase{kTerminated, {}, {}, 0, ""},
                    EndCase{kPending, {}, {}, 0, "invalid status: Pending"},
                    EndCase{kCanceled, {}, {}, 0, "invalid status: Canceled"},
                    EndCase{kFailure, {}, {}, 0, "invalid status: Failure"},
                    EndCase{kTimedOut, {}, {}, 0, "invalid status: TimedOut"}),
    [](const testing::TestParamInfo<EndCase>& info) { return std::string(info.param.state); });

// The peer's BYE and our End cross: whichever claims the end first, one BYE at most leaves and
// one side only reports the end. Both orders run on this thread, the peer's BYE landing at the
// moment our BYE goes out or just before End acts.
TEST(InviteSessionEnd, CrossingByesEndTheDialogOnce) {
  {
    SCOPED_TRACE("our BYE first, the peer's lands while it goes out");
    std::vector<std::string> sent;
    // Starts as true so that the check below fails if the callback never runs.
    bool peer_claimed = true;
    Status state_at_send;
    SessionPtr s;
    auto invite = Parse(kInvite);
    // The callback reads the session through a reference to the variable assigned here, which is
    // why that is declared beforehand. It runs inside End, so the state it records is the one in
    // force while the BYE is going out.
    s = *Session::NewInviteSession(
        [&](Context, sip::RequestPtr request, std::shared_ptr<sip::Authorizer>, int) -> RequestOutcome {
          sent.push_back(request->Method());
          state_at_send = s->State();
          peer_claimed = s->ClaimRemoteEnd();
          return sip::ResponsePtr();
        },
        kUAS, OurContact(), std::static_pointer_cast<sip::ContactHeader>(invite->Contact()->Clone()), invite,
        "call-1", std::make_shared<RecordingServerTx>(), kIncoming);
    s->SetState(kConfirmed);
    ASSERT_TRUE(s->End().has_value());
    EXPECT_EQ(sent, (std::vector<std::string>{"BYE"}));
    EXPECT_EQ(state_at_send, kTerminated) << "the end is claimed before our BYE leaves";
    EXPECT_FALSE(peer_claimed) << "the peer's BYE then reports no second end";
    EXPECT_EQ(s->State(), kTerminated);
  }
  // The states in which End would otherwise send a BYE.
  for (Status state : {kConfirmed, kWaitingForACK, kReInviteReceived}) {
    SCOPED_TRACE(std::string("the peer's BYE first, in ") + std::string(state));
    Uas u;
    u.s->SetState(kConfirmed);
    u.s->SetState(state);
    EXPECT_TRUE(u.s->ClaimRemoteEnd());
    // End treats an already ended dialog as success, whereas a direct Bye reports it as an error.
    EXPECT_TRUE(u.s->End().has_value());
    auto bye = u.s->Bye();
    ASSERT_FALSE(bye.has_value());
    EXPECT_EQ(bye.error().Text(), "session already terminated");
    EXPECT_TRUE(u.sent.requests.empty()) << "no BYE on a dialog the peer ended";
    EXPECT_FALSE(u.s->ClaimRemoteEnd()) << "claimed once";
  }
  {
    SCOPED_TRACE("a BYE that could not leave gives the claim back");
    auto invite = Parse(kInvite);
    auto s = *Session::NewInviteSession(
        [](Context, sip::RequestPtr, std::shared_ptr<sip::Authorizer>, int) -> RequestOutcome {
          return std::unexpected(FailureOf(common::Error("transport down")));
        },
        kUAS, OurContact(), std::static_pointer_cast<sip::ContactHeader>(invite->Contact()->Clone()), invite,
        "call-1", std::make_shared<RecordingServerTx>(), kIncoming);
    s->SetState(kConfirmed);
    EXPECT_FALSE(s->Bye().has_value());
    // The state from before the attempt is restored, which leaves the end free for the peer to
    // claim.
    EXPECT_EQ(s->State(), kConfirmed);
    EXPECT_TRUE(s->ClaimRemoteEnd());
  }
}

TEST(InviteSessionDialog, CSeqAndRouteSetOfBothSides) {
  // UAS: CSeq 1, 2, 3; the Route of the INVITE's Record-Route in the order received.
  Uas u;
  ASSERT_TRUE(u.s->Info("x", "text/plain").has_value());
  ASSERT_TRUE(u.s->Info("y", "text/plain").has_value());
  ASSERT_TRUE(u.s->Bye().has_value());
  ASSERT_EQ(u.sent.requests.size(), 3u);
  for (std::uint32_t i = 0; i < 3; ++i) EXPECT_EQ(u.sent.requests[i]->CSeq()->seq_no, i + 1);
  EXPECT_EQ(RouteOf(*u.sent.requests[2]), (std::vector<std::string>{"a.example", "b.example", "c.example"}));
  // The target is the INVITE's Contact, with its port 5070, and not the From URI, which has no
  // port.
  EXPECT_EQ(u.sent.requests[2]->Recipient().String(), "sip:alice@127.0.0.2:5070");
  EXPECT_EQ(u.sent.requests[0]->Body(), "x");

  // UAC: the INVITE's CSeq plus 1, 2, ...; the 200's Record-Route reversed.
  Sent sent;
  auto invite = Parse(kInvite);
  // Leaves the 200 as the only source of a route set on this side.
  invite->RemoveHeader("Record-Route");
  auto s = *Session::NewInviteSession(sent.Callback(), kUAC, OurContact(),
                                      std::static_pointer_cast<sip::ContactHeader>(invite->Contact()->Clone()), invite,
                                      "call-1", nullptr, kOutgoing);
  // Built from a fresh parse that still has the Record-Route lines, so the response carries a, b,
  // c.
  auto ok = sip::NewResponseFromRequest("", *Parse(kInvite), 200, "OK", "v=1\r\n");
  ok->To()->params.emplace().Add("tag", "bob1");
  ok->AppendHeader(std::make_shared<sip::ContactHeader>(std::nullopt, *sip::parser::ParseUri("sip:bob@192.0.2.9"),
                                                        std::nullopt));
  // Supplies what the later requests are checked for: the SDP answer, the remote tag, the new
  // target and the route set.
  s->StoreResponse(ok);
  EXPECT_EQ(s->Answer(), "v=1\r\n");
  ASSERT_TRUE(s->ReInvite().has_value());
  ASSERT_TRUE(s->Bye().has_value());
  ASSERT_EQ(sent.requests.size(), 2u);
  // The INVITE used 5, so the re-INVITE takes 6 and the BYE 7.
  EXPECT_EQ(sent.requests[0]->CSeq()->seq_no, 6u);
  EXPECT_EQ(sent.requests[1]->CSeq()->seq_no, 7u);
  EXPECT_EQ(RouteOf(*sent.requests[1]), (std::vector<std::string>{"c.example", "b.example", "a.example"}));
  EXPECT_EQ(sent.requests[1]->Recipient().String(), "sip:bob@192.0.2.9");
  EXPECT_EQ(*(*sent.requests[1]->To()->params->Get("tag")), "bob1");
  EXPECT_EQ(sent.requests[0]->Body(), "v=0\r\n") << "the re-INVITE offers the INVITE's SDP";
}

}  // namespace
}  // namespace sipua::session
