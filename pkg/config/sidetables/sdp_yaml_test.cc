/*
 * Loads small YAML texts, decodes them and compares the result with whole model records or exact
 * error texts. One table drives the session decoder, and through it the nested media, format,
 * attribute and bandwidth decoders; its first row fills nearly every field using mixed key case
 * and loose types. A second test calls the scalar readers directly and also checks that loading
 * with lowered keys leaves values alone.
 */
#include "pkg/config/sidetables/sdp_yaml.h"

#include <gtest/gtest.h>

#include <functional>

#include "pkg/config/yaml_reader.h"

namespace config {
namespace {

using namespace flatsdp;  // the model's records, spelled as the YAML names them

// One row of the session table. A row with an error text expects exactly that text, and its check
// is not called.
struct YamlCase {
  std::string name;
  std::string yaml;
  std::string error;  // empty: decodes
  // The default does nothing, so a row that should decode may leave it out; calling an empty
  // std::function would throw.
  std::function<void(const Session&)> check = [](const Session&) {};
};

TEST(YamlDecodeTest, Session) {
  const YamlCase cases[] = {
      {"every field, keys of any case",
       R"(
VERSION: 0
origin: {username: "-", sessionid: 1700000000000, SessionVersion: "2", network: IN, type: IP4, address: 192.0.2.1}
Name: call
Information: info
URI: http://example.com
Email: a@example.com,b@example.com
Phone: ["+1 555"]
Connection: {Network: IN, Type: IP4, Address: 224.2.1.1, TTL: 127, AddressNum: "3"}
Bandwidth: [{Type: AS, Value: "1024"}]
Attributes: [{Name: tool, Value: x}]
Mode: sendonly
Media:
  - Type: audio
    Port: -1
    PortNum: 2
    Proto: RTP/AVP
    Information: voice
    Connection: [{Network: IN, Type: IP4, Address: 192.0.2.2}]
    Bandwidth: {Type: TIAS, Value: 64000}
    Attributes: [{Name: ptime, Value: 20}]
    Mode: sendrecv
    Format: [{Payload: "8", Name: PCMA, ClockRate: 8000, Channels: 1, Feedback: [nack], Params: "a=1,b=2"}]
  - Type: application
    Proto: UDP/BFCP
    FormatDescr: "*"
)",
       "",
       [](const Session& s) {
         // The session id stands in the YAML as a bare number and must arrive as the same digits
         // in text.
         EXPECT_EQ(s.Origin, (Origin{"-", "1700000000000", "2", "IN", "IP4", "192.0.2.1"}));
         EXPECT_EQ(s.Name, "call");
         EXPECT_EQ(s.Email, (std::vector<std::string>{"a@example.com", "b@example.com"}));
         // The quoted "3" for AddressNum must come out as the number 3.
         EXPECT_EQ(s.Connection, (Connection{"IN", "IP4", "224.2.1.1", 127, 3}));
         EXPECT_EQ(s.Bandwidth, (std::vector<Bandwidth>{{"AS", 1024}}));
         EXPECT_EQ(s.Mode, "sendonly");
         // Stops this lambda before the indexing below if the count is wrong; the table loop
         // itself goes on.
         ASSERT_EQ(s.Media.size(), 2u);
         const Media& a = s.Media[0];
         EXPECT_EQ(a.Port, -1);
         EXPECT_EQ(a.PortNum, 2);
         EXPECT_EQ(a.Bandwidth, (std::vector<Bandwidth>{{"TIAS", 64000}}));  // one mapping for a list
         EXPECT_EQ(a.Attributes, (std::vector<Attr>{{"ptime", "20"}}));
         // "a=1,b=2" stays one Params entry, while the comma in Email above makes two.
         EXPECT_EQ(a.Format, (std::vector<Format>{{8, "PCMA", 8000, 1, {"nack"}, {"a=1,b=2"}}}));
         EXPECT_EQ(s.Media[1].FormatDescr, "*");
         // The second section names no port, which must read as 0 and not as the -1 used in the
         // first.
         EXPECT_EQ(s.Media[1].Port, 0);
       }},
      {"empty mapping", "{}", "", [](const Session& s) { EXPECT_EQ(s, Session()); }},
      {"port as text that is no number", "Media: [{Port: abc}]", "'sdp.media[0].port' expected an integer, got \"abc\""},
      {"port below -1", "Media: [{Port: -2}]", "'sdp.media[0].port' value -2 is out of range -1 to 65535"},
      {"payload past 8 bits", "Media: [{Format: [{Payload: 300}]}]",
       "'sdp.media[0].format[0].payload' value 300 is out of range 0 to 255"},
      {"negative bandwidth", "Bandwidth: [{Type: AS, Value: -1}]",
       "'sdp.bandwidth[0].value' value -1 is out of range 0 to 9223372036854775807"},
      {"media as text", "Media: audio", "'sdp.media' expected a list, got \"audio\""},
      {"origin as list", "Origin: [a]", "'sdp.origin' expected a mapping"},
      {"name as mapping", "Name: {a: b}", "'sdp.name' expected a text, got a mapping"},
      {"session as list", "[1, 2]", "'sdp' expected a mapping"},
  };
  for (const YamlCase& c : cases) {
    SCOPED_TRACE(c.name);
    // "sdp" is the root of the paths in the expected errors, as in "sdp.media[0].port".
    auto got = DecodeSession(YAML::Load(c.yaml), "sdp");
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      c.check(*got);
    } else {
      // Must hold before error() is read. A failure here ends the whole test, while a wrong text
      // only marks the row.
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Text(), c.error);
    }
  }
}

TEST(YamlDecodeTest, WeakScalars) {
  using namespace yamlweak;
  // Quoted and plain scalars must read the same, so quotes do not turn a switch into mere text.
  EXPECT_EQ(Bool(YAML::Load("\"true\""), "x").value(), true);
  EXPECT_EQ(Bool(YAML::Load("1"), "x").value(), true);
  EXPECT_EQ(Bool(YAML::Load("off"), "x").value(), false);
  EXPECT_EQ(Bool(YAML::Load("maybe"), "x").error().Text(), "'x' expected a switch, got \"maybe\"");
  EXPECT_EQ(Int(YAML::Load("0x10"), "x", 0, 100).value(), 16);
  // A switch word where a number is wanted counts as 1, through the fallback in Int.
  EXPECT_EQ(Int(YAML::Load("true"), "x", 0, 100).value(), 1);
  // Too large for 64 bits, so it is reported as no integer, not as outside 0 to 100.
  EXPECT_EQ(Int(YAML::Load("99999999999999999999"), "x", 0, 100).error().Text(),
            "'x' expected an integer, got \"99999999999999999999\"");
  // The lookups below use exact lower-case keys at three depths, so they succeed only if lowering
  // reaches the nested mappings too.
  YAML::Node lowered = LoadYaml("{Default: {GroupA: {Key: V}}}", YamlRules{.lower_keys = true}).value();
  EXPECT_EQ(lowered["default"]["groupa"]["key"].Scalar(), "V");  // values keep their case
}

}  // namespace
}  // namespace config
