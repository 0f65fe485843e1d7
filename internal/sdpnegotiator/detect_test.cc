/*
 * Feeds raw INVITE texts through the real parser and checks which trunk, route and call profile
 * the service picks. The storage is filled from the YAML texts below, so the expected names in the
 * case table only make sense next to those fixtures. One test walks the detection from end to end,
 * one takes the route header parsing alone, and one checks the error when the default trunk has no
 * profile.
 */
#include <gtest/gtest.h>

// The case tables leave trailing fields at their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include "internal/sdpnegotiator/service.h"
#include "internal/sdpnegotiator/test_util.h"
#include "pkg/sipstack/sip/parser/message_parser.h"

namespace sdpnegotiator {
namespace {

// The names differ so that a test can tell which profile was chosen: "pbx" comes from a trunk's
// own setting, "default" mostly from a fallback.
const std::string kProfiles = R"(callprofiles:
  - id: 00000000-0000-0000-0000-000000000000
    name: default
    bandwidth: 1920
    audio: [g711a]
  - id: 11111111-1111-4111-8111-111111111111
    name: pbx
    bandwidth: 512
    audio: [g711u]
)";

const std::string kTrunks = R"(trunks:
  - id: 00000000-0000-0000-0000-000000000000
    name: default
    routes: []
    callProfileID: 00000000-0000-0000-0000-000000000000
  - id: aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa
    name: strict
    callProfileID: 11111111-1111-4111-8111-111111111111
    routes:
      - {id: r1, address: 192.0.2.10, port: 5060, transport: UDP}
  - id: bbbbbbbb-bbbb-4bbb-8bbb-bbbbbbbbbbbb
    name: loose
    callProfileID: 11111111-1111-4111-8111-111111111111
    ignoreIncomingPort: true
    ignoreIncomingTransport: true
    routes:
      - {id: r2, address: 192.0.2.20, port: 5060, transport: UDP}
  - id: cccccccc-cccc-4ccc-8ccc-cccccccccccc
    name: twin
    callProfileID: 11111111-1111-4111-8111-111111111111
    routes:
      - {id: r3, address: 192.0.2.20, port: 5060, transport: UDP}
  - id: dddddddd-dddd-4ddd-8ddd-dddddddddddd
    name: orphan
    callProfileID: 99999999-9999-4999-8999-999999999999
    routes:
      - {id: r4, address: 192.0.2.30, port: 5060, transport: TCP}
  - id: eeeeeeee-eeee-4eee-8eee-eeeeeeeeeeee
    name: station-route
    callProfileID: 11111111-1111-4111-8111-111111111111
    routes:
      - {id: r5, address: 198.51.100.7, port: 5080, transport: UDP}
)";

// Builds a minimal INVITE around one Via value. The text in extra goes in as it is, so each header
// line in it has to bring its own CRLF, or it would run into Content-Length.
std::string Invite(const std::string& via, const std::string& extra = "") {
  return "INVITE sip:room@192.0.2.100 SIP/2.0\r\n"
         "Via: " + via + "\r\n" +
         "From: <sip:caller@example.com>;tag=1\r\nTo: <sip:room@192.0.2.100>\r\nCall-ID: detect-1\r\n"
         "CSeq: 1 INVITE\r\nMax-Forwards: 70\r\n" + extra + "Content-Length: 0\r\n\r\n";
}

// Every row sends one INVITE and compares trunk, route and profile. The route is checked even when
// the default trunk is chosen, because it shows which source address the service worked out.
TEST(TrunkDetectTest, Table) {
  struct Case {
    std::string name;
    std::string via;
    std::string extra;  // more header lines
    bool proxy;
    std::string trunk;  // expected trunk name, or the error text when `error`
    // The address is empty when the source host is a name, as in ":5060/UDP", and the transport
    // keeps the case it was sent in unless it came from the route header, which is put in upper
    // case.
    std::string route;  // "%s:%d/%s"
    std::string profile;
    bool error = false;
  };
  // A Via whose received address equals the station address given to the service below, so its
  // route header is believed in proxy mode.
  const std::string station = "SIP/2.0/UDP 203.0.113.5:5060;branch=z9hG4bK1;received=203.0.113.5;rport=5060";
  const std::vector<Case> cases = {
      {"port differs", "SIP/2.0/UDP 192.0.2.10:5062;branch=z9hG4bK1", "", false, "default", "192.0.2.10:5062/UDP",
       "default"},
      {"exact", "SIP/2.0/UDP 192.0.2.10:5060;branch=z9hG4bK1", "", false, "strict", "192.0.2.10:5060/UDP", "pbx"},
      {"no port is 5060", "SIP/2.0/UDP 192.0.2.10;branch=z9hG4bK1", "", false, "strict", "192.0.2.10:5060/UDP", "pbx"},
      {"transport case", "SIP/2.0/udp 192.0.2.10;branch=z9hG4bK1", "", false, "strict", "192.0.2.10:5060/udp", "pbx"},
      {"tcp against udp route", "SIP/2.0/TCP 192.0.2.10;branch=z9hG4bK1", "", false, "default", "192.0.2.10:5060/TCP",
       "default"},
      {"ignoring port and transport", "SIP/2.0/TCP 192.0.2.20:5999;branch=z9hG4bK1", "", false, "loose",
       "192.0.2.20:5999/TCP", "pbx"},
      {"first of two trunks wins", "SIP/2.0/UDP 192.0.2.20:5060;branch=z9hG4bK1", "", false, "loose",
       "192.0.2.20:5060/UDP", "pbx"},
      {"host name never matches", "SIP/2.0/UDP pbx.example:5060;branch=z9hG4bK1", "", false, "default", ":5060/UDP",
       "default"},
      {"deleted profile falls to default", "SIP/2.0/TCP 192.0.2.30:5060;branch=z9hG4bK1", "", false, "orphan",
       "192.0.2.30:5060/TCP", "default"},
      // The sent-by is the sender's claim; received and rport are where it really came from.
      {"forged sent-by", "SIP/2.0/UDP 192.0.2.10:5060;branch=z9hG4bK1;received=203.0.113.9;rport=40000", "", false,
       "default", "203.0.113.9:40000/UDP", "default"},
      {"real source matches", "SIP/2.0/UDP 10.0.0.1:5060;branch=z9hG4bK1;received=192.0.2.10;rport=5060", "", false,
       "strict", "192.0.2.10:5060/UDP", "pbx"},
      {"rport without value", "SIP/2.0/UDP 192.0.2.10:5060;branch=z9hG4bK1;rport", "", false, "strict",
       "192.0.2.10:5060/UDP", "pbx"},
      {"proxy header from the station", station, "X-Kamu-External-Route: 198.51.100.7:5080/udp\r\n", true,
       "station-route", "198.51.100.7:5080/UDP", "pbx"},
      {"proxy port out of range", station, "X-Kamu-External-Route: 198.51.100.7:70000/udp\r\n", true, "default",
       "0.0.0.0:5060/TCP", "default"},
      {"proxy value without transport", station, "X-Kamu-External-Route: 198.51.100.7:5080\r\n", true, "default",
       "0.0.0.0:5060/TCP", "default"},
      {"proxy header missing", station, "", true, "default", "0.0.0.0:5060/TCP", "default"},
      {"proxy header from anyone else", "SIP/2.0/UDP 203.0.113.5:5060;branch=z9hG4bK1;received=192.0.2.99",
       "X-Kamu-External-Route: 198.51.100.7:5080/udp\r\n", true, "default", "0.0.0.0:5060/TCP", "default"},
      {"proxy header not believed without proxy mode", "SIP/2.0/UDP 192.0.2.99:5060;branch=z9hG4bK1",
       "X-Kamu-External-Route: 198.51.100.7:5080/udp\r\n", false, "default", "192.0.2.99:5060/UDP", "default"},
  };
  testing::TempStorage storage(kTrunks, kProfiles);
  Service service(storage.DB(), logger::Logger(), Options{"203.0.113.5:5060", testing::FixedClock});
  for (const Case& c : cases) {
    // Names the row in the output of any failure below.
    SCOPED_TRACE(c.name);
    sipstack::sip::parser::PacketParser parser;
    auto message = parser.ParseMessage(Invite(c.via, c.extra));
    ASSERT_TRUE(message.has_value()) << message.error().Text();
    auto request = std::dynamic_pointer_cast<sipstack::sip::Request>(*message);
    // The parser returns a general message, so the cast gives null for anything but a request; the
    // check comes before the dereference.
    ASSERT_TRUE(request);
    auto detected = service.DetectTrunkAndCallProfile(*request, c.proxy);
    if (c.error) {
      ASSERT_FALSE(detected.has_value());
      EXPECT_EQ(detected.error().Text(), c.trunk);
      continue;
    }
    ASSERT_TRUE(detected.has_value()) << detected.error().Text();
    EXPECT_EQ(detected->Trunk.Name, c.trunk);
    EXPECT_EQ(fmt::format("{}:{}/{}", detected->Route.Address, detected->Route.Port, detected->Route.Transport), c.route);
    EXPECT_EQ(detected->CallProfile.Name, c.profile);
    // The route in the result is built from the source of the request, not copied from the stored
    // route, so it has no ID even when a trunk such as "strict" with route r1 matched.
    EXPECT_TRUE(detected->Route.ID.empty());
  }
}

// Calls getViaOverProxy directly, without the station check, to pin down which header values it
// accepts and what hop the others turn into.
TEST(TrunkDetectTest, ViaHopOverProxy) {
  struct Case {
    std::string value;
    std::string hop;
  };
  const std::vector<Case> cases = {
      {"198.51.100.7:5080/udp", "SIP/2.0/UDP 198.51.100.7:5080"},
      {"[2001:db8::1]:5061/TCP", "SIP/2.0/TCP [2001:db8::1]:5061"},
      {"a:b:5060/tcp", "SIP/2.0/TCP a:b:5060"},
      {"198.51.100.7:0/udp", "SIP/2.0/TCP 0.0.0.0:5060"},
      {"198.51.100.7:123456/udp", "SIP/2.0/TCP 0.0.0.0:5060"},
      {"198.51.100.7:5060/tls", "SIP/2.0/TCP 0.0.0.0:5060"},
      {":5060/udp", "SIP/2.0/TCP 0.0.0.0:5060"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    sipstack::sip::parser::PacketParser parser;
    auto message = parser.ParseMessage(
        Invite("SIP/2.0/UDP 203.0.113.5;branch=z9hG4bK1", "X-Kamu-External-Route: " + c.value + "\r\n"));
    ASSERT_TRUE(message.has_value()) << message.error().Text();
    auto request = std::dynamic_pointer_cast<sipstack::sip::Request>(*message);
    EXPECT_EQ(getViaOverProxy(*request).String(), c.hop);
  }
}

TEST(TrunkDetectTest, StorageFailures) {
  // Only the default trunk, and its call profile missing.
  const std::string trunks = R"(trunks:
  - id: 00000000-0000-0000-0000-000000000000
    name: default
    routes: []
    callProfileID: 99999999-9999-4999-8999-999999999999
)";
  // The default profile does exist here, yet the trunk names another ID. The default trunk looks
  // up only the profile it names, so this one is not used in its place.
  const std::string profiles = R"(callprofiles:
  - id: 00000000-0000-0000-0000-000000000000
    name: default
    bandwidth: 1920
    audio: [g711a]
)";
  testing::TempStorage storage(trunks, profiles);
  Service service(storage.DB(), logger::Logger(), Options{});
  sipstack::sip::parser::PacketParser parser;
  auto message = parser.ParseMessage(Invite("SIP/2.0/UDP 192.0.2.1;branch=z9hG4bK1"));
  ASSERT_TRUE(message.has_value());
  auto request = std::dynamic_pointer_cast<sipstack::sip::Request>(*message);
  // With no routes to match, the search goes straight to the default trunk.
  auto detected = service.DetectTrunkAndCallProfile(*request, false);
  ASSERT_FALSE(detected.has_value());
  // The exact text tells this failure from the others, such as a missing default trunk or an empty
  // trunk list.
  EXPECT_EQ(detected.error().Text(), "no default call profile found in db");
}

}  // namespace
}  // namespace sdpnegotiator
