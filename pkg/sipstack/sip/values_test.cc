/*
 * Checks the text and value layer of SIP messages against literal expectations: percent-escaping,
 * ASCII case mapping, parameter lists, URIs, addresses and Via hops. Many tests hold a table of
 * cases and loop over it, with SCOPED_TRACE putting the row's name or input into a failure
 * message. The types build on each other: parameter lists go into URIs, addresses and hops, and
 * the printed result shows which escape mode each of them applies. Printing and equality are
 * tested apart, because two values can print the same text and still be unequal, as with an absent
 * and an empty list. The tests share no state, only the MakeUri helper.
 */
#include <cctype>

#include <gtest/gtest.h>

#include "pkg/sipstack/sip/errors.h"
#include "pkg/sipstack/sip/escape.h"
#include "pkg/sipstack/sip/header.h"
#include "pkg/sipstack/sip/params.h"
#include "pkg/sipstack/sip/uri.h"
#include "pkg/sipstack/sip/values.h"

namespace sipstack::sip {
namespace {

using M = EscapeMode;

// The same byte fares differently by mode. A ':' becomes %3A in user info but stays plain in a
// host or a parameter, and a blank becomes %20 in user info and hosts but stays in a parameter,
// where printing puts quotes around the value. Hex digits come out in capitals, and text beyond
// ASCII is escaped byte by byte, so the two bytes C3 A9 give %C3%A9.
TEST(EscapeTest, Modes) {
  struct Case {
    std::string in;
    M mode;
    std::string want;
  };
  const Case cases[] = {
      {"alice", M::kEscapeUserInfo, "alice"},
      {"a$&+,;=b", M::kEscapeUserInfo, "a$&+,;=b"},
      {"a:b/c?d@e", M::kEscapeUserInfo, "a%3Ab%2Fc%3Fd%40e"},
      {"x!'()*<>[]\"", M::kEscapeUserInfo, "x%21%27%28%29%2A%3C%3E%5B%5D%22"},
      {"a b#%", M::kEscapeUserInfo, "a%20b%23%25"},
      {"\xC3\xA9", M::kEscapeUserInfo, "%C3%A9"},
      {"[2001:db8::1]", M::kEscapeHost, "[2001:db8::1]"},
      {"ex ample/?@%", M::kEscapeHost, "ex%20ample%2F%3F%40%25"},
      {"a!'()*<>\"", M::kEscapeHost, "a!'()*<>\""},
      // Parameters keep every byte legal in a token, paramchar or IPv6 reference.
      {"z9hG4bK.a+b~c-d_e", M::kEscapeParam, "z9hG4bK.a+b~c-d_e"},
      {"[2001:db8::1]", M::kEscapeParam, "[2001:db8::1]"},
      {"a/b:c$d!e*f'g(h)i`j", M::kEscapeParam, "a/b:c$d!e*f'g(h)i`j"},
      {"a;b?c&d=e,f@g", M::kEscapeParam, "a%3Bb%3Fc%26d%3De%2Cf%40g"},
      {"a\"b<c>d%e", M::kEscapeParam, "a%22b%3Cc%3Ed%25e"},
      {"a b\tc", M::kEscapeParam, "a b%09c"},
      {"a\r\nb\x01", M::kEscapeParam, "a%0D%0Ab%01"},
      {"", M::kEscapeParam, ""},
      // Header parameters are not percent-encoded: a '%' stays, the rest as for parameters.
      {"a%41+b", M::kEscapeHeaderParam, "a%41+b"},
      {"a;b=c,d\"e f", M::kEscapeHeaderParam, "a%3Bb%3Dc%2Cd%22e f"},
      {"x\r\n", M::kEscapeHeaderParam, "x%0D%0A"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Escape(c.in, c.mode), c.want);
    // The text starts non-empty to show that AppendEscaped adds behind what is there instead of
    // replacing it.
    std::string appended = "x";
    AppendEscaped(appended, c.in, c.mode);
    EXPECT_EQ(appended, "x" + c.want);
  }
}

// A '+' is plain text here and never stands for a blank, so a+b decodes to itself and a+b%2b to
// a+b+. An error quotes the bad escape from its '%' on, three characters at most: abc% reports "%"
// and a%zzb reports "%zz".
TEST(EscapeTest, Unescape) {
  struct Case {
    std::string in;
    M mode;
    std::string want;      // when ok
    std::string error;     // when it fails
    // Read only in rows that expect a failure; the others leave it at kNone.
    ErrorKind kind = ErrorKind::kNone;
  };
  const Case cases[] = {
      {"al%69ce", M::kEscapeUserInfo, "alice", "", ErrorKind::kNone},
      {"a+b", M::kEscapeUserInfo, "a+b", "", ErrorKind::kNone},
      {"a+b%2b", M::kEscapeParam, "a+b+", "", ErrorKind::kNone},
      {"a%3Bb", M::kEscapeParam, "a;b", "", ErrorKind::kNone},
      {"plain", M::kEscapeParam, "plain", "", ErrorKind::kNone},
      {"abc%", M::kEscapeParam, "", "invalid URL escape \"%\"", ErrorKind::kEscape},
      {"abc%4", M::kEscapeUserInfo, "", "invalid URL escape \"%4\"", ErrorKind::kEscape},
      {"a%zzb", M::kEscapeParam, "", "invalid URL escape \"%zz\"", ErrorKind::kEscape},
      {"a%4g", M::kEscapeParam, "", "invalid URL escape \"%4g\"", ErrorKind::kEscape},
      // Hosts: only escapes of bytes from 0x80 up, and %25.
      {"ex%C3%A9", M::kEscapeHost, "ex\xC3\xA9", "", ErrorKind::kNone},
      {"a%25b", M::kEscapeHost, "a%b", "", ErrorKind::kNone},
      {"a%41", M::kEscapeHost, "", "invalid URL escape \"%41\"", ErrorKind::kEscape},
      {"ex ample", M::kEscapeHost, "", "invalid character \" \" in host name", ErrorKind::kInvalidHost},
      {"ex/ample", M::kEscapeHost, "", "invalid character \"/\" in host name", ErrorKind::kInvalidHost},
      {"ex\"ample", M::kEscapeHost, "ex\"ample", "", ErrorKind::kNone},
      {"h\xC3\xA9", M::kEscapeHost, "h\xC3\xA9", "", ErrorKind::kNone},
      // Zones: %25, an escaped blank, or a byte that a host leaves plain.
      {"%25eth0", M::kEscapeZone, "%eth0", "", ErrorKind::kNone},
      {"%25en%20x", M::kEscapeZone, "%en x", "", ErrorKind::kNone},
      {"%25a%3A", M::kEscapeZone, "%a:", "", ErrorKind::kNone},
      {"%25a%2F", M::kEscapeZone, "", "invalid URL escape \"%2F\"", ErrorKind::kEscape},
      {"%25a b", M::kEscapeZone, "", "invalid character \" \" in host name", ErrorKind::kInvalidHost},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = Unescape(c.in, c.mode);
    // An empty error text marks a row as one that must decode, so a failing row has to spell out
    // its message.
    if (c.error.empty()) {
      // ASSERT rather than EXPECT: reading the value of a failed result on the next line would be
      // undefined, so the test has to stop here.
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Text(), c.error);
      EXPECT_TRUE(got.error().Is(c.kind));
    }
  }
}

// Covers the two modes in which escaping can be undone for all 256 bytes. Host decoding refuses
// %20, which host escaping writes for a blank, and header parameter escaping leaves a literal '%'
// unmarked, so neither would get through this loop.
TEST(EscapeTest, RoundTripEveryByteInEveryMode) {
  std::string all;
  // The counter is an int because an 8-bit one could never reach 256 and the loop would not end.
  for (int c = 0; c < 256; ++c) all.push_back(static_cast<char>(c));
  for (M mode : {M::kEscapeUserInfo, M::kEscapeParam}) {
    auto back = Unescape(Escape(all, mode), mode);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, all);
  }
}

// Outside input never crashes the decoder: every short text over a small alphabet of the
// bytes that matter, in every mode.
TEST(EscapeTest, UnescapeNeverCrashes) {
  // A \x escape takes in every hex digit that follows it, so the character after \x80 must not be
  // one; the '/' ends it.
  const std::string alphabet = "%0aF zG\x80/:[]";
  std::vector<std::string> texts = {""};
  // Each pass makes every text one byte longer with each of the 12 bytes of the alphabet: 12, 144,
  // 1728, then 20736 texts. That is 22620 texts, and with five modes 113100 decodings; one more
  // pass would multiply the work by about twelve.
  for (int len = 0; len < 4; ++len) {
    std::vector<std::string> next;
    for (const auto& t : texts) {
      for (char c : alphabet) next.push_back(t + c);
    }
    for (const auto& t : next) {
      for (M mode : {M::kEscapeUserInfo, M::kEscapeHost, M::kEscapeZone, M::kEscapeParam, M::kEscapeHeaderParam}) {
        auto r = Unescape(t, mode);
        if (r) {
          // Decoding either copies a byte or turns three into one, so the result can't be longer
          // than the input.
          EXPECT_LE(r->size(), t.size());
        } else {
          EXPECT_TRUE(r.error().Is(ErrorKind::kEscape) || r.error().Is(ErrorKind::kInvalidHost));
        }
      }
    }
    // The texts just tested become the prefixes of the next length.
    texts = std::move(next);
  }
}

// Case mapping into a reused string, at every size (the mapping goes a word at a time) and
// across the size where a string's text leaves the object for the heap, in both directions.
// The bytes next to the letters, and those with the high bit set, stay as they are.
TEST(CaseMappingTest, IntoReusedStrings) {
  // These 56 bytes include the neighbours of both letter ranges ('@' and '[' around A to Z, '`'
  // and '{' around a to z) and the letters' ends with the high bit set: C1 and DA are 'A' and 'Z'
  // plus 0x80, E1 and FA are 'a' and 'z' plus 0x80. A range check that is off by one, or that
  // drops the high bit, changes one of them.
  const std::string mixed = "Via-Content-Length/UDP;Branch=z9hG4bK-~!x@[`{AZaz\xC1\xE1\xDA\xFA\x7F\x80\xFF";
  // One target starts longer than the first inputs and the other empty, so the early rounds shrink
  // `lower` while `upper` grows. A leftover 'x' would show up in the size check.
  std::string lower = std::string(40, 'x');
  std::string upper;
  std::vector<size_t> sizes;
  // Every size from 0 to 56 reaches each path of the mapping: single bytes below 4, two words of
  // four from 4 to 7, and words of eight from there on with a last one that may overlap. At size
  // 13 the words cover bytes 0 to 7 and then 5 to 12.
  for (size_t size = 0; size <= mixed.size(); ++size) sizes.push_back(size);
  // After the longest text come a short one and the empty one, so both strings also shrink while
  // they hold a large buffer.
  sizes.insert(sizes.end(), {7, 0});
  for (size_t size : sizes) {
    const std::string_view in = std::string_view(mixed).substr(0, size);
    SCOPED_TRACE(in);
    AssignLowerAscii(in, lower);
    AssignUpperAscii(in, upper);
    EXPECT_EQ(lower.size(), size);
    EXPECT_EQ(upper.size(), size);
    for (size_t i = 0; i < size; ++i) {
      // The cast to unsigned char is needed: std::tolower and std::toupper are undefined for
      // negative values other than EOF, which bytes from 0x80 up would be where char is signed. In
      // the default "C" locale both leave such bytes alone, as the mapping must.
      EXPECT_EQ(static_cast<unsigned char>(lower[i]), std::tolower(static_cast<unsigned char>(in[i])));
      EXPECT_EQ(static_cast<unsigned char>(upper[i]), std::toupper(static_cast<unsigned char>(in[i])));
    }
    EXPECT_EQ(ToLowerAscii(in), lower);
    EXPECT_EQ(ToUpperAscii(in), upper);
  }
}

// The value decides how it is printed. One with a blank or a tab gets quotes and is still escaped
// inside them; one that arrives in quotes keeps its ';' and '<', but CR and LF become %0D and %0A
// so that a value can't start a new header line. Names are escaped too. A repeated name keeps its
// first place and takes the last value.
TEST(ParamsTest, Printing) {
  struct Case {
    std::string name;
    std::vector<Param> entries;
    char sep;
    std::string want;
  };
  const Case cases[] = {
      {"flag", {{"lr", std::nullopt}}, ';', "lr"},
      {"two flags", {{"lr", std::nullopt}, {"rport", std::nullopt}}, ';', "lr;rport"},
      {"empty value", {{"tag", ""}}, ';', "tag="},
      {"blank quoted", {{"x", "a b"}}, ';', "x=\"a b\""},
      {"tab escaped in quotes", {{"x", "a\tb"}}, ';', "x=\"a%09b\""},
      {"quoted unchanged", {{"x", "\"a;b c<>\""}}, ';', "x=\"a;b c<>\""},
      {"single quote char", {{"x", "\""}}, ';', "x=\""},
      {"quoted never breaks the line", {{"x", "\"a\r\nb\""}}, ';', "x=\"a%0D%0Ab\""},
      {"peer tag with plus", {{"tag", "a+b/c"}}, ';', "tag=a+b/c"},
      {"ipv6 received", {{"received", "[2001:db8::1]"}}, ';', "received=[2001:db8::1]"},
      {"separators escaped", {{"a;b", "c=d&e?f,g@h"}}, ';', "a%3Bb=c%3Dd%26e%3Ff%2Cg%40h"},
      {"unreserved plain", {{"x", "-._~"}}, ';', "x=-._~"},
      {"headers with &", {{"subject", "hi"}, {"priority", "urgent"}}, '&', "subject=hi&priority=urgent"},
      {"comma separator", {{"realm", "\"x\""}, {"nonce", "\"y\""}}, ',', "realm=\"x\",nonce=\"y\""},
      {"repeated name keeps place", {{"a", "1"}, {"b", "2"}, {"a", "3"}}, ';', "a=3;b=2"},
      {"empty", {}, ';', ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Params p(c.entries);
    EXPECT_EQ(p.ToString(c.sep), c.want);
  }
  // String takes no separator and joins with '&'.
  EXPECT_EQ(Params({{"a", "1"}, {"b", std::nullopt}}).String(), "a=1&b");
}

TEST(ParamsTest, OrderOfAddAndRemove) {
  Params p;
  p.Add("a", "1").Add("b", "2").Add("c", std::nullopt);
  // Adding a name that is there replaces its value in place, so a=9 stays in front.
  p.Add("a", "9");
  EXPECT_EQ(p.ToString(';'), "a=9;b=2;c");
  // Removing first gives up the place, and the name comes back at the end.
  p.Remove("a").Add("a", "1");
  EXPECT_EQ(p.ToString(';'), "b=2;c;a=1");
  p.Remove("missing");
  EXPECT_EQ(p.Keys(), (std::vector<std::string>{"b", "c", "a"}));
  EXPECT_EQ(p.Length(), 3u);
  // Get has two layers: the outer optional tells whether the name is there, the inner one whether
  // it has a value. A flag is therefore a filled outer optional around an empty inner one, which
  // is why the expectation wraps MaybeString() and not std::nullopt.
  EXPECT_EQ(p.Get("c"), std::optional<MaybeString>(MaybeString()));
  EXPECT_EQ(p.Get("b"), std::optional<MaybeString>("2"));
  EXPECT_FALSE(p.Get("B").has_value());  // names compare byte for byte
  EXPECT_TRUE(p.Has("a"));
  // Text: the value, empty for a flag and an absent name alike.
  EXPECT_EQ(p.Text("b"), "2");
  EXPECT_EQ(p.Text("c"), "");
  EXPECT_EQ(p.Text("missing"), "");
  EXPECT_EQ(ParamText(p, "b"), "2");
  EXPECT_EQ(ParamText(std::nullopt, "b"), "");  // an absent list has no names
}

// Lists compare by names and values without regard to order, although printing keeps the order. An
// absent list, an empty list, a flag and an empty value remain distinct.
TEST(ParamsTest, Equality) {
  struct Case {
    std::string name;
    std::optional<Params> a, b;
    bool equal;
  };
  const Case cases[] = {
      {"insertion order ignored", Params({{"a", "1"}, {"b", "2"}}), Params({{"b", "2"}, {"a", "1"}}), true},
      {"two empty", Params(), Params(), true},
      {"both absent", std::nullopt, std::nullopt, true},
      {"absent vs empty", std::nullopt, Params(), false},
      {"empty vs absent", Params(), std::nullopt, false},
      {"flag vs empty value", Params({{"a", std::nullopt}}), Params({{"a", ""}}), false},
      {"different length", Params({{"a", "1"}}), Params({{"a", "1"}, {"b", "2"}}), false},
      {"value case counts", Params({{"a", "X"}}), Params({{"a", "x"}}), false},
      {"name case counts", Params({{"A", "x"}}), Params({{"a", "x"}}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ParamsEqual(c.a, c.b), c.equal);
  }
}

// Leaves the parameter and header lists absent, not empty. The equality tests depend on that,
// since the two are unequal.
Uri MakeUri(std::string host, MaybeString user = std::nullopt, MaybePort port = std::nullopt) {
  Uri u;
  u.SetUser(std::move(user));
  u.SetHost(std::move(host));
  u.SetPort(port);
  return u;
}

TEST(UriTest, Printing) {
  struct Case {
    std::string name;
    Uri uri;
    std::string want;
  };
  // A vector and not a constant array, because some rows take several statements to build.
  std::vector<Case> cases;
  cases.push_back({"host only", MakeUri("example.com"), "sip:example.com"});
  cases.push_back({"user and port", MakeUri("10.0.0.1", "alice", 5070), "sip:alice@10.0.0.1:5070"});
  {
    Uri u = MakeUri("h", "bob");
    u.SetEncrypted(true);
    // The ':' inside the password has to come out as %3A, as a plain one separates user and
    // password.
    u.SetPassword("se:cret");
    cases.push_back({"sips with password", u, "sips:bob:se%3Acret@h"});
  }
  {
    Uri u = MakeUri("h");
    // A password prints only behind a user, so this one leaves no trace in the text.
    u.SetPassword("pw");
    cases.push_back({"password without user", u, "sip:h"});
  }
  // An empty user prints like an absent one, without the '@'.
  cases.push_back({"empty user", MakeUri("h", ""), "sip:h"});
  cases.push_back({"user keeps sub-delims", MakeUri("h", "+1;isub=2$&,"), "sip:+1;isub=2$&,@h"});
  cases.push_back({"user escapes", MakeUri("h", "a:b/c?d@e"), "sip:a%3Ab%2Fc%3Fd%40e@h"});
  cases.push_back({"ipv6 host", MakeUri("[2001:db8::1]", std::nullopt, 5060), "sip:[2001:db8::1]:5060"});
  cases.push_back({"host escapes", MakeUri("a b%/?@"), "sip:a%20b%25%2F%3F%40"});
  {
    Uri u = MakeUri("h");
    // EnsureUriParams creates the list if it is absent and returns a reference to it, so the
    // chained Add calls change the URI itself.
    u.EnsureUriParams().Add("transport", "tcp").Add("lr", std::nullopt);
    u.EnsureHeaders().Add("subject", "hi").Add("x", "a b");
    cases.push_back({"params and headers", u, "sip:h;transport=tcp;lr?subject=hi&x=\"a b\""});
  }
  {
    Uri u = MakeUri("h");
    u.SetUriParams(Params());
    u.SetHeaders(Params());
    cases.push_back({"empty lists print nothing", u, "sip:h"});
  }
  cases.push_back({"wildcard", Uri::Wildcard(), "*"});
  // The text of an opaque URI is printed as given: the scheme keeps its capitals and %41 is not
  // decoded.
  cases.push_back({"tel as received", Uri::Opaque("TEL", "+1-201-555-0123;phone-context=%41b"),
                   "TEL:+1-201-555-0123;phone-context=%41b"});
  cases.push_back({"urn", Uri::Opaque("urn", "service:sos"), "urn:service:sos"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.uri.String(), c.want);
    // Clone turns absent lists into empty ones, which must not show in the text.
    EXPECT_EQ(c.uri.Clone().String(), c.want);
  }
}

TEST(UriTest, WildcardAndOpaqueIgnoreSetters) {
  struct Case {
    std::string name;
    Uri uri;
    std::string want;
  };
  const Case cases[] = {
      {"wildcard", Uri::Wildcard(), "*"},
      {"tel", Uri::Opaque("tel", "+4930123"), "tel:+4930123"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The setters work on a copy, so that c.uri stays untouched for the comparisons below.
    Uri u = c.uri;
    u.SetHost("h");
    u.SetUser("u");
    u.SetPassword("p");
    u.SetPort(1);
    u.SetEncrypted(true);
    u.SetUriParams(Params({{"lr", std::nullopt}}));
    u.SetHeaders(Params({{"subject", "x"}}));
    EXPECT_EQ(u.Host(), "");
    EXPECT_FALSE(u.User().has_value());
    EXPECT_FALSE(u.Password().has_value());
    EXPECT_FALSE(u.Port().has_value());
    EXPECT_FALSE(u.IsEncrypted());
    EXPECT_EQ(u.UriParams(), nullptr);
    EXPECT_EQ(u.Headers(), nullptr);
    // A list handed out anyway never prints and is not part of the value.
    u.EnsureUriParams().Add("transport", "tcp");
    u.EnsureHeaders().Add("subject", "y");
    EXPECT_EQ(u.String(), c.want);
    EXPECT_TRUE(u.Equals(c.uri));
    EXPECT_TRUE(u.Clone().Equals(c.uri));
  }
}

// Scheme gives the lower-case form, while OpaqueText keeps the spelling it was made with, scheme
// included. For SIP URIs and the wildcard OpaqueText is empty.
TEST(UriTest, Forms) {
  struct Case {
    std::string name;
    Uri uri;
    bool wildcard, opaque;
    std::string scheme, opaque_text;
  };
  Uri sips = MakeUri("h");
  sips.SetEncrypted(true);
  const Case cases[] = {
      {"sip", MakeUri("h"), false, false, "sip", ""},
      {"sips", sips, false, false, "sips", ""},
      {"wildcard", Uri::Wildcard(), true, false, "", ""},
      {"tel in capitals", Uri::Opaque("TeL", "+1"), false, true, "tel", "TeL:+1"},
      {"scheme with digits and signs", Uri::Opaque("x-a.b+2", "y:z"), false, true, "x-a.b+2", "x-a.b+2:y:z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.uri.IsWildcard(), c.wildcard);
    EXPECT_EQ(c.uri.IsOpaque(), c.opaque);
    EXPECT_EQ(c.uri.Scheme(), c.scheme);
    EXPECT_EQ(c.uri.OpaqueText(), c.opaque_text);
  }
}

// Equality is strict and fills in no defaults: an absent port differs from 5060, and the case of
// the host counts. The one thing compared without case is the scheme of an opaque URI.
TEST(UriTest, EqualityMatrix) {
  Uri base = MakeUri("example.com", "alice", 5060);
  base.EnsureUriParams().Add("transport", "udp");
  // Copies `base` on every call, so a row's change can't leak into the next row.
  auto with = [&](auto change) {
    Uri u = base;  // a plain copy keeps absent lists absent
    change(u);
    return u;
  };
  Uri no_lists = MakeUri("h");
  Uri empty_lists = MakeUri("h");
  empty_lists.SetUriParams(Params());
  empty_lists.SetHeaders(Params());
  struct Case {
    std::string name;
    Uri a, b;
    bool equal;
  };
  const Case cases[] = {
      {"itself copy", base, with([](Uri&) {}), true},
      {"param order", with([](Uri& u) { u.EnsureUriParams().Add("lr", std::nullopt); }),
       with([](Uri& u) {
         // SetUriParams replaces the whole list, so this side has the same two parameters as the
         // other one, in reverse order.
         u.SetUriParams(Params({{"lr", std::nullopt}, {"transport", "udp"}}));
       }),
       true},
      {"scheme", base, with([](Uri& u) { u.SetEncrypted(true); }), false},
      {"user case", base, with([](Uri& u) { u.SetUser("Alice"); }), false},
      {"user absent", base, with([](Uri& u) { u.SetUser(std::nullopt); }), false},
      {"password present", base, with([](Uri& u) { u.SetPassword("x"); }), false},
      {"host case", base, with([](Uri& u) { u.SetHost("Example.com"); }), false},
      {"port absent", base, with([](Uri& u) { u.SetPort(std::nullopt); }), false},
      {"port differs", base, with([](Uri& u) { u.SetPort(5061); }), false},
      {"param value", base, with([](Uri& u) { u.EnsureUriParams().Add("transport", "tcp"); }), false},
      {"absent vs empty lists", no_lists, empty_lists, false},
      {"empty vs absent lists", empty_lists, no_lists, false},
      {"wildcards", Uri::Wildcard(), Uri::Wildcard().Clone(), true},
      {"sip vs wildcard", MakeUri(""), Uri::Wildcard(), false},
      {"wildcard vs sip", Uri::Wildcard(), MakeUri(""), false},
      {"tel", Uri::Opaque("tel", "+1;phone-context=a"), Uri::Opaque("tel", "+1;phone-context=a").Clone(), true},
      {"scheme case ignored", Uri::Opaque("TEL", "+1"), Uri::Opaque("tel", "+1"), true},
      {"rest case counts", Uri::Opaque("tel", "+1;a=b"), Uri::Opaque("tel", "+1;A=b"), false},
      {"rest byte for byte", Uri::Opaque("tel", "+1-2"), Uri::Opaque("tel", "+12"), false},
      {"scheme differs", Uri::Opaque("tel", "+1"), Uri::Opaque("fax", "+1"), false},
      {"tel vs its sip form", Uri::Opaque("sip", "h"), MakeUri("h"), false},
      {"tel vs empty sip", Uri::Opaque("tel", "+1"), Uri(), false},
      {"tel vs wildcard", Uri::Opaque("tel", "*"), Uri::Wildcard(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.a.Equals(c.b), c.equal);
    // Both directions are checked, because a comparison that looks at the form of one side alone
    // could give different answers.
    EXPECT_EQ(c.b.Equals(c.a), c.equal);
  }
}

TEST(UriTest, CloneIndependent) {
  Uri a = MakeUri("h", "u", 1);
  a.EnsureUriParams().Add("p", "1");
  Uri b = a.Clone();
  // UriParams points at the list inside the clone. If the two URIs shared it, `a` would print p=2
  // below.
  b.UriParams()->Add("p", "2");
  b.SetHost("other");
  EXPECT_EQ(a.String(), "sip:u@h:1;p=1");
  EXPECT_TRUE(MakeUri("h").Clone().UriParams() != nullptr);  // absent lists become empty ones

  Uri tel = Uri::Opaque("tel", "+4930123");
  Uri copy = tel.Clone();
  // The original gets a new text, and the clone must still hold the old one.
  tel = Uri::Opaque("tel", "+4930999");
  EXPECT_EQ(copy.String(), "tel:+4930123");
  EXPECT_EQ(copy.UriParams(), nullptr);  // an opaque URI has no lists, a clone neither
  EXPECT_EQ(copy.Headers(), nullptr);
}

TEST(AddressTest, PrintingAndEquality) {
  Address a{"Alice", MakeUri("example.com", "alice"), Params({{"tag", "a+b"}})};
  EXPECT_EQ(a.String(), "\"Alice\" <sip:alice@example.com>;tag=a+b");
  // The name already contains a backslash and a quote. It is printed as held, with nothing doubled
  // or removed.
  Address quoted{"Al\\\"ice", MakeUri("h"), std::nullopt};
  EXPECT_EQ(quoted.String(), "\"Al\\\"ice\" <sip:h>");
  Address empty_name{"", MakeUri("h"), Params()};
  // An empty display name prints no quotes, like an absent one.
  EXPECT_EQ(empty_name.String(), "<sip:h>");
  Address wildcard{std::nullopt, Uri::Wildcard(), std::nullopt};
  EXPECT_EQ(wildcard.String(), "<*>");
  Address tel{"Trunk", Uri::Opaque("tel", "+1;phone-context=x"), Params({{"tag", "9"}})};
  EXPECT_EQ(tel.String(), "\"Trunk\" <tel:+1;phone-context=x>;tag=9");
  // Holds because cloning a tel URI adds no lists. The clone of `a`, which has a SIP URI, is
  // unequal to its source in the table below.
  EXPECT_TRUE(tel.Clone().Equals(tel));

  struct Case {
    std::string name;
    Address other;
    bool equal;
  };
  const Case cases[] = {
      {"same", a.Clone(), false},  // Clone turns absent URI lists into empty ones
      {"display name absent", Address{std::nullopt, a.uri, a.params}, false},
      {"display name case", Address{"alice", a.uri, a.params}, false},
      {"params absent", Address{a.display_name, a.uri, std::nullopt}, false},
      {"equal parts", Address{a.display_name, a.uri, a.params}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(a.Equals(c.other), c.equal);
  }
}

// The same value prints in two ways. A header parameter keeps its '%', so a tag goes out as it was
// given; the default mode, used for URI parameters, turns it into %25, so a%41 becomes a%2541.
TEST(ParamsTest, HeaderParametersKeepPercent) {
  Params p{{"tag", "a%41"}, {"x", "b c%"}};
  EXPECT_EQ(p.ToString(';', M::kEscapeHeaderParam), "tag=a%41;x=\"b c%\"");
  EXPECT_EQ(p.ToString(';'), "tag=a%2541;x=\"b c%25\"");
  Address a{std::nullopt, MakeUri("h"), Params({{"tag", "a%41"}})};
  EXPECT_EQ(a.String(), "<sip:h>;tag=a%41");
  // The members are filled by position: protocol name, version, transport, host, port, parameters.
  ViaHop hop{"SIP", "2.0", "UDP", "h", std::nullopt, Params({{"branch", "z9hG4bK%x"}})};
  EXPECT_EQ(hop.String(), "SIP/2.0/UDP h;branch=z9hG4bK%x");
  Uri u = MakeUri("h");
  u.EnsureUriParams().Add("p", "a%b");
  EXPECT_EQ(u.String(), "sip:h;p=a%25b") << "URI parameters are percent-encoded";
}

TEST(ViaHopTest, Printing) {
  struct Case {
    std::string name;
    ViaHop hop;
    std::string want;
    // The host, with ':' and the port if there is one, and never the parameters. The brackets of
    // an IPv6 address are part of the host and are not added here.
    std::string sent_by;
  };
  const Case cases[] = {
      {"no port", {"SIP", "2.0", "UDP", "10.0.0.1", std::nullopt, std::nullopt}, "SIP/2.0/UDP 10.0.0.1", "10.0.0.1"},
      {"port and params",
       {"SIP", "2.0", "TCP", "h", 5070, Params({{"branch", "z9hG4bK+1"}, {"rport", std::nullopt}})},
       "SIP/2.0/TCP h:5070;branch=z9hG4bK+1;rport",
       "h:5070"},
      {"host not escaped", {"SIP", "2.0", "UDP", "a b", std::nullopt, Params()}, "SIP/2.0/UDP a b", "a b"},
      {"ipv6 received", {"SIP", "2.0", "UDP", "[::1]", 5060, Params({{"received", "[2001:db8::9]"}})},
       "SIP/2.0/UDP [::1]:5060;received=[2001:db8::9]", "[::1]:5060"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.hop.String(), c.want);
    EXPECT_EQ(c.hop.SentBy(), c.sent_by);
  }
}

// Every row but the plain copy changes one member of `base`, so a failure names the member that
// the comparison missed. The case of transport and host counts.
TEST(ViaHopTest, Equality) {
  ViaHop base{"SIP", "2.0", "UDP", "h", 5060, Params({{"branch", "b"}})};
  auto with = [&](auto change) {
    ViaHop h = base;
    change(h);
    return h;
  };
  struct Case {
    std::string name;
    ViaHop other;
    bool equal;
  };
  const Case cases[] = {
      {"copy", base.Clone(), true},
      {"transport case", with([](ViaHop& h) { h.transport = "udp"; }), false},
      {"host", with([](ViaHop& h) { h.host = "H"; }), false},
      {"port absent", with([](ViaHop& h) { h.port.reset(); }), false},
      {"params absent", with([](ViaHop& h) { h.params.reset(); }), false},
      {"branch", with([](ViaHop& h) { h.params->Add("branch", "c"); }), false},
      {"version", with([](ViaHop& h) { h.protocol_version = "3.0"; }), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(base.Equals(c.other), c.equal);
  }
}

}  // namespace
}  // namespace sipstack::sip
