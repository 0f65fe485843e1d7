/*
 * Checks the message model on requests and responses built in memory: the order of header groups,
 * the printed text, Content-Length upkeep, the typed getters and the derived transport, source and
 * destination. Several tests are tables; a row supplies the input or the operation and the
 * expected result, and SCOPED_TRACE names the row that fails. Header order is compared through one
 * flat string of names and values, so a misplaced or lost line shows at once. The last test merges
 * the log fields of loggers, carriers and messages, where the order of the arguments decides which
 * value stays.
 */
#include <gtest/gtest.h>

#include "pkg/sipstack/log/logger.h"
#include "pkg/sipstack/sip/core.h"
#include "pkg/sipstack/sip/request.h"
#include "pkg/sipstack/sip/response.h"
#include "pkg/sipstack/sip/test_util.h"

namespace sipstack::sip {
namespace {

using testing::SipUri;

// Builds an untyped header from plain text. The value need not be valid for its name, and the
// typed getters do not return such a header, which some tests below rely on.
HeaderPtr Gen(std::string name, std::string value) { return std::make_shared<GenericHeader>(name, value); }

// The names of the header lines, in order.
std::string Order(const Message& m) {
  // Names are printed as the header holds them, not normalised, so a line appended as "via" stays
  // apart from "Via" in the expected text.
  std::string out;
  for (const auto& h : m.Headers()) {
    if (!out.empty()) out += ",";
    out += std::string(h->Name()) + "=" + h->Value();
  }
  return out;
}

// The empty first argument asks for a generated message ID, so two calls give messages with
// different IDs.
RequestPtr Empty() { return NewRequest("", "OPTIONS", SipUri("h"), "SIP/2.0", {}, "", {}); }

TEST(MessageTest, HeaderOrder) {
  struct Case {
    std::string name;
    std::vector<HeaderPtr> initial;
    std::function<void(Message&)> op;
    std::string want;
  };
  // Four names with one header each: any change in the resulting string then shows which group was
  // moved, filled or dropped.
  const std::vector<HeaderPtr> base = {Gen("Via", "1"), Gen("From", "f"), Gen("To", "t"), Gen("Call-ID", "c")};
  // Headers whose names match in any letter case form one group, and groups stand in order of
  // first appearance: Via 1, To, Via 2 lists as Via 1, Via 2, To. Appending or prepending to a
  // present name works inside its group and leaves the groups where they are. Only the "after
  // anchor" form moves a present group, and a missing anchor sends it to the front.
  const Case cases[] = {
      {"append groups by first appearance", {Gen("Via", "1"), Gen("To", "t"), Gen("Via", "2")}, [](Message&) {},
       "Via=1,Via=2,To=t"},
      {"append new name goes last", base, [](Message& m) { m.AppendHeader(Gen("CSeq", "1 X")); },
       "Via=1,From=f,To=t,Call-ID=c,CSeq=1 X"},
      {"append joins group in any case", base, [](Message& m) { m.AppendHeader(Gen("via", "2")); },
       "Via=1,via=2,From=f,To=t,Call-ID=c"},
      {"prepend new name goes first", base, [](Message& m) { m.PrependHeader(Gen("Route", "r")); },
       "Route=r,Via=1,From=f,To=t,Call-ID=c"},
      {"prepend existing name first in group only", base, [](Message& m) { m.PrependHeader(Gen("To", "t0")); },
       "Via=1,From=f,To=t0,To=t,Call-ID=c"},
      {"prepend after anchor", base, [](Message& m) { m.PrependHeaderAfter(Gen("Contact", "k"), "from"); },
       "Via=1,From=f,Contact=k,To=t,Call-ID=c"},
      {"prepend after missing anchor", base, [](Message& m) { m.PrependHeaderAfter(Gen("Contact", "k"), "route"); },
       "Contact=k,Via=1,From=f,To=t,Call-ID=c"},
      {"prepend after moves existing group forward", base,
       [](Message& m) { m.PrependHeaderAfter(Gen("Call-ID", "c0"), "Via"); }, "Via=1,Call-ID=c0,Call-ID=c,From=f,To=t"},
      {"prepend after moves existing group back", base,
       [](Message& m) { m.PrependHeaderAfter(Gen("Via", "0"), "To"); }, "From=f,To=t,Via=0,Via=1,Call-ID=c"},
      {"prepend after when already behind anchor", base,
       [](Message& m) { m.PrependHeaderAfter(Gen("To", "t0"), "From"); }, "Via=1,From=f,To=t0,To=t,Call-ID=c"},
      {"prepend after itself", base, [](Message& m) { m.PrependHeaderAfter(Gen("From", "f0"), "FROM"); },
       "Via=1,From=f0,From=f,To=t,Call-ID=c"},
      {"replace keeps place", {Gen("Via", "1"), Gen("To", "t"), Gen("Via", "2"), Gen("From", "f")},
       [](Message& m) { m.ReplaceHeaders("VIA", {Gen("Via", "x")}); }, "Via=x,To=t,From=f"},
      {"replace missing adds nothing", base, [](Message& m) { m.ReplaceHeaders("CSeq", {Gen("CSeq", "1")}); },
       "Via=1,From=f,To=t,Call-ID=c"},
      {"replace with empty keeps group silent", base,
       [](Message& m) {
         // An emptied group prints nothing but keeps its place, so the To appended next comes back
         // between From and Call-ID instead of going last.
         m.ReplaceHeaders("to", {});
         m.AppendHeader(Gen("To", "back"));
       },
       "Via=1,From=f,To=back,Call-ID=c"},
      {"remove", base, [](Message& m) { m.RemoveHeader("CALL-ID"); }, "Via=1,From=f,To=t"},
      {"remove missing", base, [](Message& m) { m.RemoveHeader("cseq"); }, "Via=1,From=f,To=t,Call-ID=c"},
      {"remove then append goes last", base,
       [](Message& m) {
         // Removal, unlike replacing with an empty list, also gives up the group's place. The Via
         // appended next counts as a new name and ends up behind Call-ID.
         m.RemoveHeader("via");
         m.AppendHeader(Gen("Via", "2"));
       },
       "From=f,To=t,Call-ID=c,Via=2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row gets its own message because the operation changes it. Rows made from the base list
    // point to the same header objects, so an operation may add, drop or move headers but must not
    // edit one in place.
    auto m = NewRequest("", "OPTIONS", SipUri("h"), "SIP/2.0", c.initial, "", {});
    c.op(*m);
    EXPECT_EQ(Order(*m), c.want);
  }
}

TEST(MessageTest, TextFormat) {
  auto m = NewRequest("", "INVITE", SipUri("10.0.0.1", std::nullopt, 5060), "SIP/2.0",
                      {testing::Via("UDP", "h", std::nullopt, Params({{"branch", "z9hG4bK.1"}})),
                       testing::Via("UDP", "g", std::nullopt, Params()), std::make_shared<CallID>("c")},
                      "", {});
  // The emptied group must leave no trace in the text: neither a bare "Call-ID:" line nor an extra
  // blank line before the end of the headers.
  m->ReplaceHeaders("call-id", {});
  EXPECT_EQ(m->String(),
            "INVITE sip:10.0.0.1:5060 SIP/2.0\r\nVia: SIP/2.0/UDP h;branch=z9hG4bK.1\r\nVia: SIP/2.0/UDP g\r\n\r\n");
  // With an empty reason phrase the blank after the status code remains, as the status line
  // grammar requires it.
  auto r = NewResponse("", "SIP/2.0", 200, "", "body", {}, {});
  EXPECT_EQ(r->String(), "SIP/2.0 200 \r\n\r\nbody");
  EXPECT_EQ(m->GetHeaders("call-id").size(), 0u);
  // With no headers the empty line follows the start line directly, and building a message with a
  // body does not add a Content-Length by itself.
  EXPECT_EQ(NewRequest("", "X", SipUri("h"), "SIP/2.0", {}, "0123456789", {})->String(), "X sip:h SIP/2.0\r\n\r\n0123456789");
}

TEST(MessageTest, ContentLengthFollowsBody) {
  struct Case {
    std::string name;
    std::vector<HeaderPtr> headers;
    std::string body;
  };
  // The rows cover a header that is missing, doubled or untyped. The UTF-8 row has four characters
  // in six bytes, so it fails if characters are counted instead of bytes.
  const Case cases[] = {
      {"none yet", {Gen("To", "t")}, "v=0\r\n"},
      {"two replaced by one", {std::make_shared<ContentLength>(1), Gen("To", "t"), std::make_shared<ContentLength>(2)},
       std::string(129, 'x')},
      {"generic content-length replaced", {Gen("content-length", "99"), Gen("To", "t")}, "abc"},
      {"multi-byte utf-8", {}, "gr\xC3\xBC\xC3\x9F"},
      {"empty", {Gen("To", "t")}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = NewRequest("", "INFO", SipUri("h"), "SIP/2.0", c.headers, "", {});
    m->SetBody(c.body, true);
    auto lengths = m->GetHeaders("Content-Length");
    // Exactly one header must remain whatever stood there before, and an empty body still gets
    // one, with the value 0.
    ASSERT_EQ(lengths.size(), 1u);
    EXPECT_EQ(lengths[0]->Value(), std::to_string(c.body.size()));
    std::string text = m->String();
    // The first empty line ends the headers, and its four bytes are taken off too: for "abc" the
    // text is end + 4 + 3 bytes long.
    auto end = text.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos);
    EXPECT_EQ(text.size() - end - 4, c.body.size()) << "the printed body is the Content-Length's bytes";
  }
  // Without the flag the header keeps its (now wrong) value.
  auto m = NewRequest("", "INFO", SipUri("h"), "SIP/2.0", {std::make_shared<ContentLength>(5)}, "", {});
  m->SetBody("ab", false);
  EXPECT_EQ(m->ContentLength()->Number(), 5u);
  // Content-Length stays where its group stood.
  auto n = NewRequest("", "INFO", SipUri("h"), "SIP/2.0", {std::make_shared<ContentLength>(5), Gen("To", "t")}, "", {});
  n->SetBody("ab", true);
  EXPECT_EQ(Order(*n), "Content-Length=2,To=t");
}

TEST(MessageTest, TypedGetters) {
  auto m = testing::Invite();
  EXPECT_EQ(m->CallID()->Text(), "a84b4c76e66710@pc33.atlanta.example.com");
  EXPECT_EQ(m->CSeq()->seq_no, 314159u);
  // Get returns an optional around an optional, so the expected value is wrapped twice. A tag
  // without a value would give a filled outer optional with an empty inner one, which is not the
  // same as no tag.
  EXPECT_EQ(m->From()->params->Get("tag"), std::optional<MaybeString>("1928301774"));
  EXPECT_NE(m->To(), nullptr);
  EXPECT_NE(m->Contact(), nullptr);
  // This sample carries no Content-Length, and a typed getter answers null for a header that is
  // not there; callers must check before use.
  EXPECT_EQ(m->ContentLength(), nullptr);
  EXPECT_EQ(m->GetHeaders("call-id").size(), 1u);
  // The getters hand out the message's own objects.
  m->ViaHop()->params->Add("received", "192.0.2.1");
  EXPECT_NE(m->String().find(";received=192.0.2.1"), std::string::npos);

  // The typed Via in second place is not used as a substitute: when the first Via is untyped, both
  // getters answer null.
  auto generic_via = NewRequest("", "OPTIONS", SipUri("h"), "SIP/2.0", {Gen("Via", "garbage"), testing::Via("UDP", "h", {}, Params())}, "", {});
  EXPECT_EQ(generic_via->ViaHop(), nullptr);
  EXPECT_EQ(generic_via->Via(), nullptr);
  // A Via header can exist without any hop. A non-null Via() therefore does not promise a hop, and
  // ViaHop() needs its own null check.
  auto empty_via = NewRequest("", "OPTIONS", SipUri("h"), "SIP/2.0", {std::make_shared<ViaHeader>()}, "", {});
  EXPECT_NE(empty_via->Via(), nullptr);
  EXPECT_EQ(empty_via->ViaHop(), nullptr);
}

TEST(MessageTest, BasicsAndIds) {
  EXPECT_TRUE(MethodEquals("Invite", "INVITE"));
  EXPECT_FALSE(MethodEquals("INVITE", "INVITES"));
  auto a = Empty();
  auto b = Empty();
  // A generated ID is a UUID in text form: 32 hex digits and 4 hyphens. Index 14 is the first
  // digit of the third group (8 + 1 + 4 + 1 characters precede it) and holds the version, 4 for a
  // random UUID.
  EXPECT_EQ(a->MessageID().size(), 36u);
  EXPECT_EQ(a->MessageID()[14], '4');
  EXPECT_NE(a->MessageID(), b->MessageID());
  a->SetTransport("udp");
  EXPECT_EQ(a->Transport(), "UDP");
  // The ID given as an argument wins over a request_id among the passed fields, so log lines and
  // MessageID() agree.
  auto given = NewRequest("my-id", "OPTIONS", SipUri("h"), "SIP/2.0", {}, "", {{"request_id", std::string("old")}});
  EXPECT_EQ(given->MessageID(), "my-id");
  EXPECT_EQ(log::FieldValueString(*given->Fields().Find("request_id")), "my-id");
}

// The next-hop derivation table of requests.
TEST(RequestTest, TransportSourceDestination) {
  struct Case {
    std::string name;
    std::function<RequestPtr()> make;
    std::string transport, source, destination;
  };
  // Only the headers and the recipient vary between rows, since the transport, source and
  // destination are worked out from these two.
  auto req = [](std::vector<HeaderPtr> headers, Uri recipient) {
    return NewRequest("", "OPTIONS", std::move(recipient), "SIP/2.0", std::move(headers), "", {});
  };
  auto sips = [](std::string host) {
    Uri u = SipUri(std::move(host));
    u.SetEncrypted(true);
    return u;
  };
  auto with_param = [](Uri u, std::string name, MaybeString value) {
    u.EnsureUriParams().Add(name, value);
    return u;
  };
  // Source comes from the top Via and destination from the first Route, or else the Request-URI. A
  // missing port follows the final transport: 5060 for UDP and TCP, 5061 for TLS, 443 for WSS. An
  // encrypted URI turns TCP into TLS and WS into WSS. An rport counts only as a whole number up to
  // 65535; "70000" and "12ab" leave the Via port 5062 in force. IPv6 hosts get brackets so that
  // the port's colon stays distinct.
  const Case cases[] = {
      {"stored transport wins", [&] {
         auto r = req({testing::Via("UDP", "h", {}, Params())}, SipUri("d"));
         // The stored value overrules the UDP of the Via and comes back in upper case.
         r->SetTransport("tcp");
         return r;
       }, "TCP", "h:5060", "d:5060"},
      {"no via no params", [&] { return req({}, SipUri("d")); }, "UDP", "", "d:5060"},
      {"via tcp and sips uri is tls", [&] { return req({testing::Via("TCP", "h", {}, Params())}, sips("d")); }, "TLS",
       "h:5061", "d:5061"},
      {"uri transport=ws and sips is wss",
       [&] { return req({testing::Via("TCP", "h", {}, Params())}, with_param(sips("d"), "transport", "ws")); }, "WSS",
       "h:443", "d:443"},
      {"route transport beats request uri",
       [&] {
         // The Route supplies both the next hop and the transport, so the udp parameter of the
         // Request-URI has no effect. The source still takes its port 5070 from the Via.
         return req({testing::Via("UDP", "h", 5070, Params()),
                     std::make_shared<RouteHeader>(std::vector<Uri>{with_param(SipUri("proxy", {}, 5080), "transport", "tcp")})},
                    with_param(SipUri("d"), "transport", "udp"));
       },
       "TCP", "h:5070", "proxy:5080"},
      {"empty transport param changes nothing",
       [&] { return req({testing::Via("UDP", "h", {}, Params())}, with_param(SipUri("d"), "transport", "")); }, "UDP",
       "h:5060", "d:5060"},
      {"flag transport param changes nothing",
       [&] { return req({testing::Via("UDP", "h", {}, Params())}, with_param(SipUri("d"), "transport", std::nullopt)); },
       "UDP", "h:5060", "d:5060"},
      {"received and rport",
       [&] {
         return req({testing::Via("UDP", "10.0.0.5", {}, Params({{"received", "192.0.2.7"}, {"rport", "5070"}}))},
                    SipUri("d"));
       },
       "UDP", "192.0.2.7:5070", "d:5060"},
      {"bare rport keeps default port",
       [&] {
         // An rport without a value is a request for the port, not an answer. The host still
         // changes to the received address, while the port falls back to the default.
         return req({testing::Via("UDP", "10.0.0.5", {}, Params({{"received", "192.0.2.7"}, {"rport", std::nullopt}}))},
                    SipUri("d"));
       },
       "UDP", "192.0.2.7:5060", "d:5060"},
      {"bare rport over tls",
       [&] {
         return req({testing::Via("TLS", "10.0.0.5", {}, Params({{"received", "192.0.2.7"}, {"rport", std::nullopt}}))},
                    SipUri("d"));
       },
       "TLS", "192.0.2.7:5061", "d:5061"},
      {"rport above 65535 refused",
       [&] { return req({testing::Via("UDP", "10.0.0.5", 5062, Params({{"rport", "70000"}}))}, SipUri("d")); }, "UDP",
       "10.0.0.5:5062", "d:5060"},
      {"rport not a number",
       [&] { return req({testing::Via("UDP", "10.0.0.5", 5062, Params({{"rport", "12ab"}}))}, SipUri("d")); }, "UDP",
       "10.0.0.5:5062", "d:5060"},
      {"rport 65535 accepted",
       [&] { return req({testing::Via("UDP", "10.0.0.5", 5062, Params({{"rport", "65535"}}))}, SipUri("d")); }, "UDP",
       "10.0.0.5:65535", "d:5060"},
      {"ipv6 received gets brackets",
       [&] { return req({testing::Via("UDP", "[::1]", {}, Params({{"received", "2001:db8::7"}}))}, SipUri("[::2]")); },
       "UDP", "[2001:db8::7]:5060", "[::2]:5060"},
      {"wildcard recipient has no destination", [&] { return req({}, Uri::Wildcard()); }, "UDP", "", ""},
      {"generic route is ignored",
       [&] { return req({Gen("Route", "<sip:p>")}, SipUri("d")); }, "UDP", "", "d:5060"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.make();
    EXPECT_EQ(r->Transport(), c.transport);
    EXPECT_EQ(r->Source(), c.source);
    EXPECT_EQ(r->Destination(), c.destination);
  }
}

TEST(RequestTest, UdpSizeBoundary) {
  auto make = [](std::size_t total) {
    auto r = NewRequest("", "MESSAGE", SipUri("d"), "SIP/2.0", {testing::Via("UDP", "h", {}, Params())}, "", {});
    // The body is still empty here, so this is the size of the start line and headers alone. The
    // total asked for must not be smaller, or the unsigned subtraction below would wrap around.
    std::size_t base = r->String().size();
    // The flag is false because an added Content-Length line would push the text past the wanted
    // total.
    r->SetBody(std::string(total - base, 'x'), false);
    EXPECT_EQ(r->String().size(), total);
    return r;
  };
  // 1300 bytes is the last size that stays on UDP; one byte more moves the request to TCP.
  EXPECT_EQ(make(1300)->Transport(), "UDP");
  EXPECT_EQ(make(1301)->Transport(), "TCP");
  auto tls = make(1301);
  // ViaHop() hands out the message's own hop, so this assignment changes the request. The size
  // rule applies to UDP only, and a large request over TLS stays on TLS.
  tls->ViaHop()->transport = "TLS";
  EXPECT_EQ(tls->Transport(), "TLS");
}

TEST(ResponseTest, DerivationAndClasses) {
  auto r = NewResponse("", "SIP/2.0", 200, "OK", "", {}, {});
  EXPECT_EQ(r->Destination(), "");
  EXPECT_EQ(r->Source(), "");
  EXPECT_EQ(r->Transport(), "UDP");
  // The Via is added after the first reads, so the getters must work from the current headers. A
  // response goes back to the address in its Via, here received and rport, while its source stays
  // empty.
  r->AppendHeader(testing::Via("TCP", "10.0.0.5", {}, Params({{"received", "192.0.2.7"}, {"rport", "5999"}})));
  EXPECT_EQ(r->Transport(), "TCP");
  EXPECT_EQ(r->Destination(), "192.0.2.7:5999");
  EXPECT_EQ(r->Source(), "");

  struct Case {
    StatusCode code;
    bool provisional, success, redirection, client, server, global;
  };
  // Each row sets exactly one flag. The rows include both ends of the 1xx, 2xx and 6xx classes,
  // where an off-by-one comparison would show.
  const Case cases[] = {
      {100, true, false, false, false, false, false}, {199, true, false, false, false, false, false},
      {200, false, true, false, false, false, false}, {299, false, true, false, false, false, false},
      {302, false, false, true, false, false, false}, {486, false, false, false, true, false, false},
      {503, false, false, false, false, true, false}, {600, false, false, false, false, false, true},
      {699, false, false, false, false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    r->SetStatusCode(c.code);
    EXPECT_EQ(r->IsProvisional(), c.provisional);
    EXPECT_EQ(r->IsSuccess(), c.success);
    EXPECT_EQ(r->IsRedirection(), c.redirection);
    EXPECT_EQ(r->IsClientError(), c.client);
    EXPECT_EQ(r->IsServerError(), c.server);
    EXPECT_EQ(r->IsGlobalError(), c.global);
  }
  // A response has no method of its own; the answer comes from the CSeq, so it is false until one
  // is appended.
  EXPECT_FALSE(r->IsCancel());
  r->AppendHeader(std::make_shared<CSeq>(1, "CANCEL"));
  EXPECT_TRUE(r->IsCancel());
  EXPECT_FALSE(r->IsAck());
}

TEST(RequestTest, FieldsAndShort) {
  auto r = testing::Invite();
  auto fields = r->Fields();
  EXPECT_EQ(log::FieldValueString(*fields.Find("request_id")), r->MessageID());
  EXPECT_EQ(log::FieldValueString(*fields.Find("transport")), "UDP");
  EXPECT_EQ(log::FieldValueString(*fields.Find("source")), "pc33.atlanta.example.com:5060");
  EXPECT_EQ(log::FieldValueString(*fields.Find("destination")), "biloxi.example.com:5060");
  std::string s = r->Short();
  EXPECT_TRUE(s.starts_with("sip.Request<")) << s;
  EXPECT_NE(s.find("method=INVITE"), std::string::npos);
  EXPECT_NE(s.find("sequence=314159"), std::string::npos);
  EXPECT_NE(s.find("request_id=" + r->MessageID()), std::string::npos);
  EXPECT_TRUE(r->IsInvite());
  // The fields are added to the request itself, and a later Fields() call includes them next to
  // the derived ones.
  r->WithFields({{"call", std::string("x")}});
  EXPECT_NE(r->Fields().Find("call"), nullptr);
}

}  // namespace
}  // namespace sipstack::sip

namespace sipstack::sip {
namespace {

// Minimal owner of a logger, used to check that AddFieldsFrom takes fields from an object through
// its Log() method as well as from a logger.
class Carrier : public log::Loggable {
 public:
  explicit Carrier(log::Logger l) : log_(std::move(l)) {}
  log::Logger Log() const override { return log_; }

 private:
  log::Logger log_;
};

TEST(AddFieldsFromTest, LoggersLoggablesAndMessages) {
  log::Logger base(nullptr, "p", {{"base", std::string("1")}});
  // With no sources there is nothing to merge, and the result must share the field map of the
  // given logger instead of building another.
  EXPECT_TRUE(log::AddFieldsFrom(base).Fields().SameMap(base.Fields()));

  auto req = testing::Invite();
  log::Logger with_req = log::AddFieldsFrom(base, req);
  const auto& f = with_req.Fields();
  EXPECT_EQ(log::FieldValueString(*f.Find("request_id")), req->MessageID());
  EXPECT_EQ(log::FieldValueString(*f.Find("transport")), "UDP");
  EXPECT_EQ(log::FieldValueString(*f.Find("source")), "pc33.atlanta.example.com:5060");
  EXPECT_EQ(log::FieldValueString(*f.Find("destination")), "biloxi.example.com:5060");
  EXPECT_NE(f.Find("base"), nullptr);
  EXPECT_EQ(with_req.Prefix(), "p");

  log::Logger other(nullptr, "q", {{"base", std::string("2")}, {"o", true}});
  Carrier carrier(log::Logger(nullptr, "c", {{"carried", std::string("x")}}));
  RequestPtr absent;
  // Sources are merged from left to right, so "base" goes from 1 to 2 when the second logger is
  // reached. The null request pointer adds nothing and does not stop the merge, and a message may
  // be passed by pointer or by reference.
  log::Logger all = log::AddFieldsFrom(base, other, carrier, absent, *req);
  EXPECT_EQ(log::FieldValueString(*all.Fields().Find("base")), "2") << "later values win";
  EXPECT_NE(all.Fields().Find("carried"), nullptr);
  EXPECT_NE(all.Fields().Find("request_id"), nullptr);
  EXPECT_EQ(log::FieldValueString(*base.Fields().Find("base")), "1") << "the given logger is not changed";
}

}  // namespace
}  // namespace sipstack::sip
