#include <chrono>

#include <gtest/gtest.h>

#include "pkg/sipstack/sip/core.h"
#include "pkg/sipstack/sip/errors.h"
#include "pkg/sipstack/sip/factories.h"
#include "pkg/sipstack/sip/request_error.h"
#include "pkg/sipstack/sip/test_util.h"

namespace sipstack::sip {
namespace {

using testing::SipUri;

std::string Names(const Message& m) {
  std::string out;
  for (const auto& h : m.Headers()) {
    if (!out.empty()) out += ",";
    out += h->Name();
  }
  return out;
}

Address Addr(std::string host, std::string user) { return Address{std::nullopt, SipUri(host, user), Params()}; }

TEST(RequestBuilderTest, Errors) {
  struct Case {
    std::string name;
    std::function<void(RequestBuilder&)> setup;
    std::string error;
  };
  const Case cases[] = {
      {"nothing set names the method first", [](RequestBuilder&) {}, "undefined method name"},
      {"no recipient", [](RequestBuilder& b) { b.SetMethod("OPTIONS"); }, "empty recipient"},
      {"no from", [](RequestBuilder& b) { b.SetMethod("OPTIONS").SetRecipient(SipUri("h")); }, "empty 'From' header"},
      {"no to names To",
       [](RequestBuilder& b) { b.SetMethod("OPTIONS").SetRecipient(SipUri("h")).SetFrom(Addr("a", "a")); },
       "empty 'To' header"},
      {"from cleared again",
       [](RequestBuilder& b) {
         b.SetMethod("OPTIONS").SetRecipient(SipUri("h")).SetFrom(Addr("a", "a")).SetTo(Addr("b", "b")).SetFrom(std::nullopt);
       },
       "empty 'From' header"},
      {"injected display name",
       [](RequestBuilder& b) {
         Address evil = Addr("a", "a");
         evil.display_name = "x\r\nVia: SIP/2.0/UDP evil";
         b.SetMethod("OPTIONS").SetRecipient(SipUri("h")).SetFrom(evil).SetTo(Addr("b", "b"));
       },
       "header 'From' holds a CR, LF or NUL character"},
      {"injected generic header",
       [](RequestBuilder& b) {
         b.SetMethod("OPTIONS").SetRecipient(SipUri("h")).SetFrom(Addr("a", "a")).SetTo(Addr("b", "b"));
         b.AddHeader(std::make_shared<GenericHeader>("Subject", "a\nb"));
       },
       "header 'Subject' holds a CR, LF or NUL character"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RequestBuilder b;
    c.setup(b);
    auto got = b.Build();
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(), c.error);
  }
}

TEST(RequestBuilderTest, Minimal) {
  Address from{std::nullopt, SipUri(""), Params({{"tag", "t1"}})};
  from.uri.SetUser("alice");
  auto got = RequestBuilder()
                 .SetMethod("OPTIONS")
                 .SetRecipient(SipUri("example.com", "bob"))
                 .SetFrom(from)
                 .SetTo(Addr("example.com", "bob"))
                 .Build();
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  auto r = *got;
  EXPECT_EQ(Names(*r), "CSeq,From,To,Call-ID,Max-Forwards,User-Agent,Content-Length");
  EXPECT_EQ(r->CSeq()->Value(), "1 OPTIONS");
  EXPECT_EQ(r->From()->Value(), "<sip:alice@localhost>;tag=t1");
  EXPECT_EQ(from.uri.Host(), "") << "the given address is not changed";
  EXPECT_EQ(r->CallID()->Text().size(), 32u);
  EXPECT_EQ(r->GetHeaders("max-forwards")[0]->Value(), "70");
  EXPECT_EQ(r->ContentLength()->Number(), 0u);
  EXPECT_EQ(r->Transport(), "UDP");
  EXPECT_EQ(r->SipVersion(), "SIP/2.0");
  EXPECT_EQ(r->Via(), nullptr);
}

TEST(RequestBuilderTest, Full) {
  auto call_id = std::make_shared<CallID>("fixed");
  auto got = RequestBuilder()
                 .SetMethod("INVITE")
                 .SetRecipient(SipUri("example.com", "bob"))
                 .SetTransport("tcp")
                 .SetRoutes({SipUri("p1"), SipUri("p2")})
                 .SetCallID(call_id)
                 .SetFrom(Addr("a", "alice"))
                 .SetTo(Addr("b", "bob"))
                 .SetContact(Addr("c", "alice"))
                 .AddHeader(std::make_shared<GenericHeader>("Subject", "one"))
                 .AddHeader(std::make_shared<GenericHeader>("Subject", "two"))
                 .Build();
  ASSERT_TRUE(got.has_value());
  auto r = *got;
  EXPECT_EQ(Names(*r), "Route,CSeq,From,To,Call-ID,Contact,Max-Forwards,User-Agent,Subject,Content-Length");
  EXPECT_EQ(r->GetHeaders("route")[0]->Value(), "<sip:p1>, <sip:p2>");
  EXPECT_EQ(r->CallID().get(), call_id.get());
  EXPECT_EQ(r->GetHeaders("subject")[0]->Value(), "two");
  EXPECT_EQ(r->Transport(), "TCP");
}

TEST(AckTest, ForSuccessAndFailure) {
  auto invite = testing::Invite("z9hG4bK.inv");
  invite->ViaHop()->params->Add("rport", std::nullopt);
  invite->SetTransport("UDP");
  invite->SetDestination("192.0.2.10:5060");
  auto answer = [&](StatusCode code) {
    auto r = NewResponseFromRequest("", *invite, code, code == 200 ? "OK" : "Busy Here", "");
    r->To()->params->Add("tag", "remote");
    r->AppendHeader(std::make_shared<ContactHeader>(std::nullopt, SipUri("bob-phone.example.com", "bob", 5070), Params()));
    r->AppendHeader(std::make_shared<RecordRouteHeader>(std::vector<Uri>{SipUri("a"), SipUri("b")}));
    r->AppendHeader(std::make_shared<RecordRouteHeader>(std::vector<Uri>{SipUri("c")}));
    return r;
  };
  struct Case {
    StatusCode code;
    std::string request_line;
    std::string routes;
    bool new_branch;
  };
  const Case cases[] = {
      // A 2xx ACK is a request of its own: remote target, reversed record route, new branch.
      {200, "ACK sip:bob@bob-phone.example.com:5070 SIP/2.0", "<sip:c>|<sip:b>, <sip:a>", true},
      // A non-2xx ACK belongs to the INVITE transaction (RFC 3261 17.1.1.3).
      {486, "ACK sip:bob@biloxi.example.com SIP/2.0", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    auto response = answer(c.code);
    auto ack = NewAckRequest("", *invite, *response, "ignored body", {});
    EXPECT_EQ(ack->StartLine(), c.request_line);
    std::string routes;
    for (const auto& h : ack->GetHeaders("route")) routes += (routes.empty() ? "" : "|") + h->Value();
    EXPECT_EQ(routes, c.routes);
    EXPECT_EQ(testing::TopBranch(*ack) != "z9hG4bK.inv", c.new_branch);
    if (c.new_branch) {
      EXPECT_EQ(testing::TopBranch(*ack).size(), 40u);
    }
    EXPECT_EQ(testing::TopBranch(*invite), "z9hG4bK.inv") << "the INVITE keeps its branch";
    EXPECT_TRUE(ack->ViaHop()->params->Has("rport")) << "the other Via parameters stay";
    EXPECT_EQ(ack->CSeq()->Value(), "314159 ACK");
    EXPECT_EQ(invite->CSeq()->Value(), "314159 INVITE");
    EXPECT_EQ(ack->To()->params->Get("tag"), std::optional<MaybeString>("remote"));
    EXPECT_EQ(ack->Body(), "");
    EXPECT_EQ(ack->ContentLength()->Number(), 0u);
    EXPECT_EQ(ack->GetHeaders("via").size(), 1u);
    EXPECT_EQ(ack->Transport(), "UDP");
    EXPECT_EQ(ack->Destination(), "192.0.2.10:5060");
    EXPECT_EQ(log::FieldValueString(*ack->Fields().Find("invite_request_id")), invite->MessageID());
    std::string names = Names(*ack);
    EXPECT_TRUE(names.ends_with("Max-Forwards,From,To,Call-ID,CSeq,Content-Length")) << names;
  }
}

TEST(AckTest, NonSuccessFollowsInviteRoute) {
  auto invite = testing::Invite();
  invite->PrependHeaderAfter(std::make_shared<RouteHeader>(std::vector<Uri>{SipUri("outbound-proxy")}), "via");
  invite->AppendHeader(testing::Via("UDP", "second-hop", {}, Params({{"branch", "z9hG4bK.2"}})));
  auto response = NewResponseFromRequest("", *invite, 503, "Service Unavailable", "");
  response->AppendHeader(std::make_shared<RecordRouteHeader>(std::vector<Uri>{SipUri("elsewhere")}));
  response->AppendHeader(std::make_shared<ContactHeader>(std::nullopt, SipUri("contact"), Params()));
  auto ack = NewAckRequest("", *invite, *response, "", {});
  EXPECT_EQ(ack->Recipient().String(), invite->Recipient().String());
  ASSERT_EQ(ack->GetHeaders("route").size(), 1u);
  EXPECT_EQ(ack->GetHeaders("route")[0]->Value(), "<sip:outbound-proxy>");
  ASSERT_EQ(ack->Via()->hops.size(), 1u);
  EXPECT_EQ(ack->ViaHop()->host, "pc33.atlanta.example.com");
}

TEST(AckTest, WebSocketRequestUriKept) {
  for (std::string transport : {"ws", "wss"}) {
    SCOPED_TRACE(transport);
    auto invite = testing::Invite();
    Uri ws = SipUri("edge.example.com", "bob");
    ws.EnsureUriParams().Add("transport", transport);
    invite->SetRecipient(ws);
    auto response = NewResponseFromRequest("", *invite, 200, "OK", "");
    response->AppendHeader(std::make_shared<ContactHeader>(std::nullopt, SipUri("contact"), Params()));
    EXPECT_EQ(NewAckRequest("", *invite, *response, "", {})->Recipient().String(), ws.String());
  }
}

TEST(CancelTest, OneViaAndCancelMethod) {
  auto invite = testing::Invite("z9hG4bK.top");
  invite->AppendHeader(testing::Via("UDP", "b", {}, Params({{"branch", "z9hG4bK.b"}})));
  invite->AppendHeader(testing::Via("UDP", "c", {}, Params({{"branch", "z9hG4bK.c"}})));
  invite->SetBody("v=0\r\n", true);
  auto cancel = NewCancelRequest("", *invite, {});
  EXPECT_EQ(cancel->StartLine(), "CANCEL sip:bob@biloxi.example.com SIP/2.0");
  ASSERT_EQ(cancel->GetHeaders("via").size(), 1u);
  EXPECT_EQ(testing::TopBranch(*cancel), "z9hG4bK.top");
  EXPECT_EQ(cancel->CSeq()->Value(), "314159 CANCEL");
  EXPECT_EQ(Names(*cancel), "Via,Max-Forwards,From,To,Call-ID,CSeq,Content-Length");
  EXPECT_EQ(cancel->Body(), "");
  EXPECT_EQ(log::FieldValueString(*cancel->Fields().Find("cancelling_request_id")), invite->MessageID());
  cancel->ViaHop()->params->Add("branch", "changed");
  EXPECT_EQ(testing::TopBranch(*invite), "z9hG4bK.top");
}

TEST(ResponseFactoryTest, CopiesAndSwaps) {
  auto req = testing::Invite();
  req->AppendHeader(std::make_shared<RecordRouteHeader>(std::vector<Uri>{SipUri("rr")}));
  req->AppendHeader(std::make_shared<GenericHeader>("Timestamp", "54"));
  req->SetTransport("udp");
  req->SetSource("192.0.2.1:5060");
  req->SetDestination("192.0.2.2:5062");
  struct Case {
    StatusCode code;
    bool timestamp;
  };
  for (const auto& c : {Case{100, true}, Case{180, false}}) {
    SCOPED_TRACE(c.code);
    auto r = NewResponseFromRequest(req->MessageID(), *req, c.code, "x", "body");
    EXPECT_EQ(r->Source(), "192.0.2.2:5062");
    EXPECT_EQ(r->Destination(), "192.0.2.1:5060");
    EXPECT_EQ(r->Transport(), "UDP");
    EXPECT_EQ(!r->GetHeaders("timestamp").empty(), c.timestamp);
    EXPECT_TRUE(Names(*r).starts_with("Record-Route,Via,From,To,Call-ID,CSeq")) << Names(*r);
    EXPECT_EQ(r->ContentLength()->Number(), 4u);
    EXPECT_EQ(log::FieldValueString(*r->Fields().Find("request_id")), req->MessageID());
    EXPECT_EQ(log::FieldValueString(*r->Fields().Find("response_id")), req->MessageID());
    // RFC 3261 8.2.6.2: a To tag on every response but a 100, which the request keeps without.
    EXPECT_EQ(r->To()->params->Has("tag"), c.code != 100);
    r->To()->params->Add("tag", "mine");
    EXPECT_FALSE(req->To()->params->Has("tag")) << "the response's headers are copies";
  }
}

TEST(ResponseFactoryTest, OurVersionAndTheRequestsToTagKept) {
  auto req = testing::Invite();
  req->SetSipVersion("SIP/3.0");
  req->To()->params->Add("tag", "theirs");
  for (StatusCode code : {100, 180, 200, 505}) {
    SCOPED_TRACE(code);
    auto r = NewResponseFromRequest("", *req, code, "x", "");
    EXPECT_EQ(r->SipVersion(), "SIP/2.0");
    EXPECT_EQ(ParamText(r->To()->params, "tag"), "theirs");
  }
}

TEST(ResponseFactoryTest, ReceivedStampReadAsMergedFieldsByTheRequestAndItsResponse) {
  // As the transport stamps a received request: its connection's map and when it was read.
  const log::Fields connection{{"connection_key", std::string("udp:0.0.0.0:5060")}};
  const std::chrono::system_clock::time_point at(std::chrono::nanoseconds(1797490979037144123));
  const std::string at_text = "2026-12-17T07:02:59.037144123Z";
  auto req = testing::Invite();
  req->StampReceived(connection, at);
  const auto text = [](const log::Fields& f, std::string_view key) {
    const auto* v = f.Find(key);
    return v ? log::FieldValueString(*v) : std::string("<absent>");
  };
  auto answer = NewResponseFromRequest("", *req, 200, "OK", "");
  for (const auto& fields : {req->Fields(), answer->Fields()}) {
    EXPECT_EQ(text(fields, "connection_key"), "udp:0.0.0.0:5060");
    EXPECT_EQ(text(fields, "received_at"), at_text);
    EXPECT_EQ(text(fields, "request_id"), req->MessageID());
  }
  EXPECT_EQ(text(answer->Fields(), "response_id"), answer->MessageID());
  EXPECT_EQ(text(req->Fields(), "response_id"), "<absent>");
  // A later merge wins over the stamp and keeps the rest; the answer made before keeps its copy.
  req->WithFields({{"connection_key", std::string("mine")}});
  EXPECT_EQ(text(req->Fields(), "connection_key"), "mine");
  EXPECT_EQ(text(req->Fields(), "received_at"), at_text);
  EXPECT_EQ(text(answer->Fields(), "connection_key"), "udp:0.0.0.0:5060");
  // A response of a request whose fields were merged already shares them as they are.
  auto second = NewResponseFromRequest("", *req, 486, "Busy Here", "");
  EXPECT_EQ(text(second->Fields(), "connection_key"), "mine");
  EXPECT_EQ(text(second->Fields(), "request_id"), req->MessageID());
}

TEST(ResponseFactoryTest, Modified) {
  struct Case {
    std::string name;
    std::string call_id;  // empty: no Call-ID header
    std::string want;
  };
  const Case cases[] = {
      {"at sign cut", "abc@host", "<sip:proxy-call-id=abc@203.0.113.5:5080;transport=udp;lr>"},
      {"no at sign", "abc", "<sip:proxy-call-id=abc@203.0.113.5:5080;transport=udp;lr>"},
      {"no call-id", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto req = testing::Invite();
    req->RemoveHeader("call-id");
    if (!c.call_id.empty()) req->AppendHeader(std::make_shared<CallID>(c.call_id));
    req->AppendHeader(std::make_shared<RecordRouteHeader>(std::vector<Uri>{SipUri("theirs")}));
    req->SetTransport("UDP");
    auto r = NewResponseFromRequestModified("", *req, 200, "OK", "", "203.0.113.5", 5080);
    auto rr = r->GetHeaders("record-route");
    ASSERT_EQ(rr.size(), c.want.empty() ? 1u : 2u);
    if (!c.want.empty()) {
      EXPECT_EQ(rr[0]->Value(), c.want);
    }
    EXPECT_EQ(rr.back()->Value(), "<sip:theirs>");
  }
}

TEST(CopyTest, DeepAndSameId) {
  auto req = testing::Invite();
  req->SetBody("v=0", true);
  auto copy = CopyRequest(*req);
  EXPECT_EQ(copy->MessageID(), req->MessageID());
  EXPECT_EQ(copy->String(), req->String());
  copy->CSeq()->seq_no = 1;
  copy->ViaHop()->params->Add("branch", "other");
  EXPECT_EQ(req->CSeq()->seq_no, 314159u);
  EXPECT_NE(testing::TopBranch(*req), "other");
  auto cloned = req->Clone();
  EXPECT_NE(cloned->MessageID(), req->MessageID());
  EXPECT_EQ(cloned->String(), req->String());

  auto resp = NewResponseFromRequest("", *req, 180, "Ringing", "");
  auto earlier = NewResponseFromRequest("", *req, 100, "Trying", "");
  resp->SetPrevious({earlier});
  auto resp_copy = CopyResponse(*resp);
  EXPECT_EQ(resp_copy->MessageID(), resp->MessageID());
  ASSERT_EQ(resp_copy->Previous().size(), 1u);
  EXPECT_EQ(resp_copy->Previous()[0].get(), earlier.get());
  EXPECT_EQ(resp_copy->String(), resp->String());
}

TEST(RequestErrorTest, Text) {
  auto req = testing::Invite();
  auto resp = NewResponseFromRequest("", *req, 408, "Request Timeout", "");
  struct Case {
    unsigned code;
    std::string reason;
    std::string want;
  };
  const Case cases[] = {
      {408, "Request Timeout", "sip.RequestError: request failed with reason 'Request Timeout (PayloadCode 408)'"},
      {0, "Request Timeout", "sip.RequestError: request failed with reason 'Request Timeout'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    auto err = NewRequestError(c.code, c.reason, req, resp);
    EXPECT_EQ(err.Error(), c.want);
  }
  auto err = NewRequestError(408, "x", req, resp);
  req->CSeq()->seq_no = 7;
  EXPECT_EQ(err.request->CSeq()->seq_no, 314159u) << "the error holds a copy";
  EXPECT_EQ(NewRequestError(1, "x", nullptr, nullptr).request, nullptr);
}

TEST(CoreTest, DefaultPortAndBranch) {
  struct Case {
    std::string transport;
    Port port;
  };
  const Case cases[] = {{"udp", 5060}, {"TCP", 5060}, {"tls", 5061}, {"TlS", 5061}, {"ws", 80},
                        {"WSS", 443},  {"sctp", 5060}, {"ws ", 5060}, {"", 5060}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.transport);
    EXPECT_EQ(DefaultPort(c.transport), c.port);
  }
  std::string a = GenerateBranch(), b = GenerateBranch();
  EXPECT_EQ(a.size(), 40u);
  EXPECT_TRUE(a.starts_with("z9hG4bK."));
  EXPECT_NE(a, b);
}

TEST(CoreTest, MessageErrors) {
  struct Case {
    ErrorKind kind;
    std::string msg;
    std::string want;
    bool broken, malformed;
  };
  const Case cases[] = {
      {ErrorKind::kBrokenMessage, "", "BrokenMessageError: cause", true, false},
      {ErrorKind::kMalformedMessage, "INVITE x", "MalformedMessageError: cause\nMessage dump:\nINVITE x", false, true},
      {ErrorKind::kUnsupportedMessage, "", "UnsupportedMessageError: cause", false, true},
      {ErrorKind::kUnexpectedMessage, "", "UnexpectedMessageError: cause", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto err = MakeMessageError(c.kind, "cause", c.msg);
    EXPECT_EQ(err.Text(), c.want);
    EXPECT_TRUE(IsMessageError(err));
    EXPECT_EQ(IsBroken(err), c.broken);
    EXPECT_EQ(IsMalformed(err), c.malformed);
    EXPECT_FALSE(IsSyntax(err));
  }
}

}  // namespace
}  // namespace sipstack::sip
