/*
 * Checks the SIP headers as values: how they print, clone, compare, refuse line breaks and come
 * out of an Address. Most tests are tables of named cases run by one loop, with SCOPED_TRACE
 * putting the case name into a failure message. MakeUri and Hop build the addresses and hops that
 * the tables share. EveryKind feeds the clone test one header of each kind, together with a change
 * that must not reach the source. Expected texts carry no line end, since String() gives the line
 * without its CR LF.
 */
#include <functional>

#include <gtest/gtest.h>

#include "pkg/sipstack/sip/errors.h"
#include "pkg/sipstack/sip/header.h"

namespace sipstack::sip {
namespace {

// As the parser makes them: with (empty) parameter and header lists.
Uri MakeUri(std::string host, MaybeString user = std::nullopt) {
  // Without a user the address prints without the "@" part, as "sip:h". The two empty lists are
  // present but hold nothing, and they add nothing to the printed text.
  Uri u;
  u.SetUser(std::move(user));
  u.SetHost(std::move(host));
  u.SetUriParams(Params());
  u.SetHeaders(Params());
  return u;
}

// Port and transport are fixed, so a hop differs only by host and branch: Hop("a", "z9hG4bK1")
// prints as "SIP/2.0/UDP a:5060;branch=z9hG4bK1".
ViaHop Hop(std::string host, std::string branch) {
  return ViaHop{"SIP", "2.0", "UDP", std::move(host), 5060, Params({{"branch", std::move(branch)}})};
}

TEST(HeaderTest, Lines) {
  struct Case {
    std::string name;
    HeaderPtr header;
    // The whole line as printed, name included. An empty list still prints the name, the colon and
    // one space, as in "Via: ".
    std::string want;
  };
  // The cases fix three printing rules: an empty display name leaves out its quotes, the wildcard
  // contact stands without angle brackets, and a generic header keeps the case of the name it was
  // given.
  const Case cases[] = {
      {"to with name and tag", std::make_shared<ToHeader>("Alice", MakeUri("example.com", "alice"), Params({{"tag", "1928301774"}})),
       "To: \"Alice\" <sip:alice@example.com>;tag=1928301774"},
      {"from empty display name", std::make_shared<FromHeader>("", MakeUri("h"), Params()), "From: <sip:h>"},
      {"contact wildcard", std::make_shared<ContactHeader>(std::nullopt, Uri::Wildcard(), std::nullopt), "Contact: *"},
      {"contact uri", std::make_shared<ContactHeader>(std::nullopt, MakeUri("h", "u"), Params({{"expires", "60"}})),
       "Contact: <sip:u@h>;expires=60"},
      {"call-id", std::make_shared<CallID>("a84b4c76e66710@pc33"), "Call-ID: a84b4c76e66710@pc33"},
      {"cseq", std::make_shared<CSeq>(314159, "INVITE"), "CSeq: 314159 INVITE"},
      {"max-forwards", std::make_shared<MaxForwards>(70), "Max-Forwards: 70"},
      {"expires", std::make_shared<Expires>(3600), "Expires: 3600"},
      {"content-length", std::make_shared<ContentLength>(0), "Content-Length: 0"},
      {"via two hops", std::make_shared<ViaHeader>(std::vector<ViaHop>{Hop("a", "z9hG4bK1"), Hop("b", "z9hG4bK2")}),
       "Via: SIP/2.0/UDP a:5060;branch=z9hG4bK1, SIP/2.0/UDP b:5060;branch=z9hG4bK2"},
      {"via empty", std::make_shared<ViaHeader>(), "Via: "},
      {"require", std::make_shared<RequireHeader>(std::vector<std::string>{"100rel", "timer"}), "Require: 100rel, timer"},
      {"supported empty", std::make_shared<SupportedHeader>(), "Supported: "},
      {"user-agent", std::make_shared<UserAgentHeader>("x/1.0"), "User-Agent: x/1.0"},
      {"allow", std::make_shared<AllowHeader>(std::vector<RequestMethod>{"INVITE", "ACK"}), "Allow: INVITE, ACK"},
      {"allow empty", std::make_shared<AllowHeader>(), "Allow: "},
      {"content-type", std::make_shared<ContentType>("application/sdp"), "Content-Type: application/sdp"},
      {"accept", std::make_shared<Accept>("application/sdp"), "Accept: application/sdp"},
      {"route", std::make_shared<RouteHeader>(std::vector<Uri>{MakeUri("p1"), MakeUri("p2")}), "Route: <sip:p1>, <sip:p2>"},
      {"record-route", std::make_shared<RecordRouteHeader>(std::vector<Uri>{MakeUri("p1")}), "Record-Route: <sip:p1>"},
      {"route empty", std::make_shared<RouteHeader>(), "Route: "},
      {"generic keeps case", std::make_shared<GenericHeader>("x-custom", "v"), "x-custom: v"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.header->String(), c.want);
    // Name() and Value() must join to the same text as String(), so a kind that prints itself in
    // another way than through its value is caught here.
    EXPECT_EQ(std::string(c.header->Name()) + ": " + c.header->Value(), c.want);
  }
}

// One header of every kind, with the change a user of the clone might make.
struct KindCase {
  std::string name;
  // Builds a fresh header on each call, so a change made in one run can't leak into another.
  std::function<HeaderPtr()> make;
  std::function<void(Header&)> change;  // empty for the immutable kinds
};

// A new kind of header needs an entry here and a higher count in CloneIndependence. Each `change`
// casts without a check, so it must name the very type that `make` in the same entry creates.
std::vector<KindCase> EveryKind() {
  return {
      {"To", [] { return std::make_shared<ToHeader>("A", MakeUri("h", "u"), Params({{"tag", "1"}})); },
       [](Header& h) {
         // Three depths are changed: the header's own parameters, the host of its address, and the
         // parameter list inside that address. A clone that shared one of them would show the
         // change in the source.
         auto& t = static_cast<ToHeader&>(h);
         t.params->Add("tag", "2");
         t.address.SetHost("other");
         t.address.EnsureUriParams().Add("x", "y");
       }},
      {"From", [] { return std::make_shared<FromHeader>("A", MakeUri("h"), Params({{"tag", "1"}})); },
       [](Header& h) { static_cast<FromHeader&>(h).params->Remove("tag"); }},
      {"Contact", [] { return std::make_shared<ContactHeader>(std::nullopt, MakeUri("h"), Params()); },
       [](Header& h) { static_cast<ContactHeader&>(h).address.SetUser("changed"); }},
      {"CSeq", [] { return std::make_shared<CSeq>(1, "INVITE"); },
       [](Header& h) { static_cast<CSeq&>(h).method_name = "ACK"; }},
      {"Via", [] { return std::make_shared<ViaHeader>(std::vector<ViaHop>{Hop("a", "b1")}); },
       [](Header& h) {
         auto& v = static_cast<ViaHeader&>(h);
         // First a parameter inside an existing hop, then the list of hops itself, so both the
         // vector and what its elements hold must have been copied.
         v.hops[0].params->Add("received", "1.2.3.4");
         v.hops.push_back(Hop("b", "b2"));
       }},
      {"Require", [] { return std::make_shared<RequireHeader>(std::vector<std::string>{"a"}); },
       [](Header& h) { static_cast<RequireHeader&>(h).options.push_back("b"); }},
      {"Supported", [] { return std::make_shared<SupportedHeader>(std::vector<std::string>{"a"}); },
       [](Header& h) { static_cast<SupportedHeader&>(h).options[0] = "z"; }},
      {"Allow", [] { return std::make_shared<AllowHeader>(std::vector<RequestMethod>{"INVITE"}); },
       [](Header& h) { static_cast<AllowHeader&>(h).methods.clear(); }},
      {"Route", [] { return std::make_shared<RouteHeader>(std::vector<Uri>{MakeUri("p")}); },
       [](Header& h) { static_cast<RouteHeader&>(h).addresses[0].EnsureUriParams().Add("lr", std::nullopt); }},
      {"Record-Route", [] { return std::make_shared<RecordRouteHeader>(std::vector<Uri>{MakeUri("p")}); },
       [](Header& h) { static_cast<RecordRouteHeader&>(h).addresses[0].SetHost("q"); }},
      {"Generic", [] { return std::make_shared<GenericHeader>("X-A", "1"); },
       [](Header& h) { static_cast<GenericHeader&>(h).contents = "2"; }},
      {"Call-ID", [] { return std::make_shared<CallID>("id"); }, nullptr},
      {"Max-Forwards", [] { return std::make_shared<MaxForwards>(70); }, nullptr},
      {"Expires", [] { return std::make_shared<Expires>(60); }, nullptr},
      {"Content-Length", [] { return std::make_shared<ContentLength>(3); }, nullptr},
      {"User-Agent", [] { return std::make_shared<UserAgentHeader>("ua"); }, nullptr},
      {"Content-Type", [] { return std::make_shared<ContentType>("t"); }, nullptr},
      {"Accept", [] { return std::make_shared<Accept>("t"); }, nullptr},
  };
}

// Clones each kind, changes the clone and looks at the source again. Kinds without a `change`
// can't be altered, so for them Clone may hand back the same object.
TEST(HeaderTest, CloneIndependence) {
  auto kinds = EveryKind();
  // Guards the table: an entry dropped by mistake would otherwise only make the test check less.
  ASSERT_EQ(kinds.size(), 18u);
  for (const auto& c : kinds) {
    SCOPED_TRACE(c.name);
    HeaderPtr source = c.make();
    // Taken before cloning, so that it also shows if Clone itself altered the source.
    const std::string before = source->String();
    HeaderPtr clone = source->Clone();
    EXPECT_TRUE(clone->Equals(*source));
    EXPECT_EQ(clone->String(), before);
    // A std::function made from nullptr tests as false, which marks the immutable kinds.
    if (!c.change) {
      EXPECT_EQ(clone.get(), source.get()) << "immutable kinds share one object";
      continue;
    }
    EXPECT_NE(clone.get(), source.get());
    // Only the clone is handed over; the source must keep the text saved in `before`.
    c.change(*clone);
    EXPECT_EQ(source->String(), before) << "changing the clone changed the source";
    // Proves that the change had an effect. Without this, a `change` that did nothing would pass
    // the check above.
    EXPECT_FALSE(clone->Equals(*source));
  }
}

TEST(HeaderTest, EqualityAcrossKinds) {
  // Both sides use the same address, so cases such as To against From differ in nothing but their
  // kind.
  Uri u = MakeUri("h", "u");
  struct Case {
    std::string name;
    HeaderPtr a, b;
    bool equal;
  };
  // Addresses and methods compare in order, parameters in any order. Method and generic names
  // compare with case. An absent display name differs from an empty one, although the empty one
  // prints nothing.
  const Case cases[] = {
      {"to vs from", std::make_shared<ToHeader>(std::nullopt, u, std::nullopt),
       std::make_shared<FromHeader>(std::nullopt, u, std::nullopt), false},
      {"route vs record-route", std::make_shared<RouteHeader>(std::vector<Uri>{u}),
       std::make_shared<RecordRouteHeader>(std::vector<Uri>{u}), false},
      {"route prefix", std::make_shared<RouteHeader>(std::vector<Uri>{u}),
       std::make_shared<RouteHeader>(std::vector<Uri>{u, u}), false},
      {"route order", std::make_shared<RouteHeader>(std::vector<Uri>{u, MakeUri("x")}),
       std::make_shared<RouteHeader>(std::vector<Uri>{MakeUri("x"), u}), false},
      {"cseq method case", std::make_shared<CSeq>(1, "INVITE"), std::make_shared<CSeq>(1, "invite"), false},
      {"cseq equal", std::make_shared<CSeq>(1, "INVITE"), std::make_shared<CSeq>(1, "INVITE"), true},
      {"generic name case", std::make_shared<GenericHeader>("X-A", "1"), std::make_shared<GenericHeader>("x-a", "1"), false},
      {"call-id vs generic", std::make_shared<CallID>("1"), std::make_shared<GenericHeader>("Call-ID", "1"), false},
      {"display name absent vs empty", std::make_shared<ToHeader>(std::nullopt, u, std::nullopt),
       std::make_shared<ToHeader>("", u, std::nullopt), false},
      {"to params ignore order", std::make_shared<ToHeader>(std::nullopt, u, Params({{"a", "1"}, {"b", "2"}})),
       std::make_shared<ToHeader>(std::nullopt, u, Params({{"b", "2"}, {"a", "1"}})), true},
      {"allow order", std::make_shared<AllowHeader>(std::vector<RequestMethod>{"A", "B"}),
       std::make_shared<AllowHeader>(std::vector<RequestMethod>{"B", "A"}), false},
      {"number", std::make_shared<Expires>(1), std::make_shared<Expires>(2), false},
      {"expires vs max-forwards", std::make_shared<Expires>(1), std::make_shared<MaxForwards>(1), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Equality must give the same answer from both sides. In "route prefix" one list is longer
    // than the other, so a comparison that ran only over the shorter list would fail here.
    EXPECT_EQ(c.a->Equals(*c.b), c.equal);
    EXPECT_EQ(c.b->Equals(*c.a), c.equal);
    EXPECT_TRUE(c.a->Equals(*c.a));
  }
  // A null pointer equals no header, and comparing with it must not crash.
  EXPECT_FALSE(std::make_shared<CallID>("1")->Equals(HeaderPtr()));
}

// Clone has to carry the wildcard mark of the address along, or the copy would print an address in
// angle brackets in place of the star.
TEST(HeaderTest, ContactWildcardStaysWildcardAfterClone) {
  auto c = std::make_shared<ContactHeader>(std::nullopt, Uri::Wildcard(), std::nullopt);
  EXPECT_EQ(c->Clone()->String(), "Contact: *");
}

// A CR LF inside a value would end the header line early: "v" CR LF "Via: evil" would read as two
// headers. CheckHeader must refuse such a header, and also a name that is empty or holds a colon.
TEST(HeaderTest, InjectionRefused) {
  struct Case {
    std::string name;
    HeaderPtr header;
    bool ok;
  };
  // The NUL case passes the length 3 because a string built from a plain literal would stop at the
  // NUL and hold only "v".
  const Case cases[] = {
      {"plain generic", std::make_shared<GenericHeader>("X-A", "v"), true},
      {"CR LF in generic", std::make_shared<GenericHeader>("X-A", "v\r\nVia: evil"), false},
      {"LF alone", std::make_shared<GenericHeader>("X-A", "v\nx"), false},
      {"NUL", std::make_shared<GenericHeader>("X-A", std::string("v\0x", 3)), false},
      {"name with colon", std::make_shared<GenericHeader>("X-A: b", "v"), false},
      {"empty name", std::make_shared<GenericHeader>("", "v"), false},
      {"display name with CR", std::make_shared<FromHeader>("a\rb", MakeUri("h"), std::nullopt), false},
      {"user agent with LF", std::make_shared<UserAgentHeader>("ua\n"), false},
      // Escaped on printing: no injection possible through URIs and parameter values.
      {"uri user with CRLF", std::make_shared<ToHeader>(std::nullopt, MakeUri("h", "a\r\nb"), std::nullopt), true},
      {"param with CRLF", std::make_shared<ToHeader>(std::nullopt, MakeUri("h"), Params({{"tag", "\"a\r\nb\""}})), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ok = CheckHeader(*c.header);
    EXPECT_EQ(ok.has_value(), c.ok);
    if (!ok) {
      EXPECT_TRUE(ok.error().Is(ErrorKind::kInvalidHeader));
    }
    // Refused headers still print raw, so most of them show their CR or LF here. The three named
    // cases are refused for other reasons and contain neither character. The accepted URI and
    // parameter cases must come out escaped.
    EXPECT_EQ(c.header->String().find_first_of("\r\n") == std::string::npos, c.ok || c.name == "name with colon" || c.name == "empty name" || c.name == "NUL");
  }
  // make_shared above builds a header without a check; NewGenericHeader checks first and returns
  // an error that names the header.
  auto made = NewGenericHeader("X-Caller", "a\r\nb");
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error().Text(), "header 'X-Caller' holds a CR, LF or NUL character");
  EXPECT_TRUE(NewGenericHeader("X-Caller", "ok").has_value());
}

// The same Address gives three kinds of header that differ only in the printed name.
TEST(HeaderTest, FromAddress) {
  Address a{"Bob", MakeUri("h", "bob"), Params({{"tag", "t"}})};
  auto to = AsToHeader(a);
  auto from = AsFromHeader(a);
  auto contact = AsContactHeader(a);
  EXPECT_EQ(to->String(), "To: \"Bob\" <sip:bob@h>;tag=t");
  EXPECT_EQ(from->String(), "From: \"Bob\" <sip:bob@h>;tag=t");
  EXPECT_EQ(contact->String(), "Contact: \"Bob\" <sip:bob@h>;tag=t");
  // The header must hold copies of its own: after changes to its parameters and host, the address
  // it came from still prints as before.
  to->params->Add("tag", "changed");
  to->address.SetHost("x");
  EXPECT_EQ(a.String(), "\"Bob\" <sip:bob@h>;tag=t");
}

// A header of another kind and a null pointer both give null, so callers need a single check after
// the cast.
TEST(HeaderTest, HeaderAs) {
  HeaderPtr h = std::make_shared<CSeq>(1, "INVITE");
  EXPECT_NE(HeaderAs<CSeq>(h), nullptr);
  EXPECT_EQ(HeaderAs<ToHeader>(h), nullptr);
  EXPECT_EQ(HeaderAs<CSeq>(nullptr), nullptr);
}

}  // namespace
}  // namespace sipstack::sip
