/*
 * Checks the BFCP negotiation through its public functions, mostly by building media lines in
 * memory and comparing both the returned values and the rewritten local line. The role table runs
 * each remote and local pairing through CompareApplication. The remaining tests cover id parsing,
 * attribute editing, an unsupported protocol and the remote's address. Bfcpline and Template
 * supply fresh lines for each case, so no state passes from one case to the next.
 */
#include <gtest/gtest.h>

#include "internal/medianegotiator/bfcp.h"

namespace medianegotiator {
namespace {

// Port 5070 is the value the Credentials test expects to find in its result.
flatsdp::Media Bfcpline(std::vector<flatsdp::Attr> attrs, std::string proto = "UDP/BFCP") {
  flatsdp::Media m;
  m.Type = "application";
  m.Port = 5070;
  m.Proto = std::move(proto);
  m.FormatDescr = "*";
  m.Attributes = std::move(attrs);
  return m;
}

// The ids differ from those the role table gives the remote (4, 7, 3 and 9), so the result shows
// whose ids were used.
flatsdp::Media Template() {
  return Bfcpline({{"bfcpver", "2 1"}, {"floorctrl", "c-s"}, {"confid", "1"}, {"userid", "2"}, {"floorid", "1 mstrm:2"}});
}

// The role decision: remote role × local role → outcome, answer floorctrl, Bfcp text.
TEST(BfcpTest, RoleDecisionTable) {
  struct Row {
    std::string remote;  // "" for no floorctrl attribute
    std::string local;   // "" for no floorctrl attribute
    std::string outcome;  // "server", "client", "none", "error"
    std::string answer_floorctrl;
    std::string bfcp;
  };
  // The server text carries the template's ids, the client text the remote's. Both show version "2
  // 1", because the remote lines in the table have no bfcpver and the local one is kept.
  const std::string kServer = "BFCP credentials: version 2 1, floorctrl s-only, floorid 1, confid 1, mstrm 2, userid 2";
  const std::string kClient = "BFCP credentials: version 2 1, floorctrl c-only, floorid 3, confid 4, mstrm 9, userid 7";
  const std::string kNil = "BFCP is nil";
  const std::vector<Row> rows = {
      {"c-only", "c-only", "none", "c-only", kNil},
      {"c-only", "s-only", "server", "s-only", kServer},
      {"c-only", "c-s", "server", "s-only", kServer},
      {"c-only", "c-only s-only", "server", "s-only", kServer},
      {"c-only", "s-only c-only", "server", "s-only", kServer},
      {"c-only", "C-S", "error", "C-S", kNil},
      {"s-only", "c-only", "client", "c-only", kClient},
      {"s-only", "s-only", "none", "s-only", kNil},
      {"s-only", "c-s", "client", "c-only", kClient},
      {"s-only", "bogus", "error", "bogus", kNil},
      {"c-s", "c-only", "client", "c-only", kClient},
      {"c-s", "s-only", "server", "s-only", kServer},
      {"c-s", "c-s", "server", "s-only", kServer},
      {"c-only s-only", "c-s", "server", "s-only", kServer},
      {"s-only c-only", "c-only", "client", "c-only", kClient},
      {"", "c-s", "server", "s-only", kServer},  // RFC 4583: no floorctrl is c-only
      {"", "", "server", "s-only", kServer},     // our side without floorctrl becomes s-only first
      {"C-S", "c-s", "error", "c-s", kNil},
      {"s-c", "c-only", "error", "c-only", kNil},
      {"s-c", "s-only", "error", "s-only", kNil},
      {"s-c", "c-s", "error", "c-s", kNil},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.remote + " / " + r.local);
    flatsdp::Media local = Template();
    if (r.local.empty()) {
      // The attribute is erased rather than emptied, because an empty value would be read as an
      // unknown role and give an error instead of the s-only default.
      std::erase_if(local.Attributes, [](const flatsdp::Attr& a) { return a.Name == "floorctrl"; });
    } else {
      for (auto& a : local.Attributes) {
        if (a.Name == "floorctrl") a.Value = r.local;
      }
    }
    std::vector<flatsdp::Attr> remote_attrs = {{"confid", "4"}, {"userid", "7"}, {"floorid", "3 mstrm:9"}};
    if (!r.remote.empty()) remote_attrs.push_back({"floorctrl", r.remote});
    auto result = CompareApplication(local, Bfcpline(remote_attrs));
    if (r.outcome == "error") {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().Text(), "error negotiating bfcp: wrong parameters");
    } else {
      // The outer result tells success from error and the inner optional tells agreement from no
      // BFCP, so "none" is a success that holds no value.
      ASSERT_TRUE(result.has_value());
      EXPECT_EQ(result->has_value(), r.outcome != "none");
      EXPECT_EQ(String(result.value_or(std::nullopt)), r.bfcp);
    }
    // Checked for every outcome: in the error and "none" rows the local floorctrl must keep the
    // text it had.
    EXPECT_EQ(parseBfcpParams(local).FloorCtrl, r.answer_floorctrl);
    if (r.outcome == "client") {
      // The fields are positional: confid 4, userid 7, floorid 3, mstrm 9. Parsing the line again
      // proves that the answer itself was rewritten, not just the returned value.
      EXPECT_EQ(parseBfcpParams(local), (Bfcp{"2 1", "c-only", 4, 7, 3, 9}));
    }
  }
}

TEST(BfcpTest, IdsAndAttributes) {
  EXPECT_EQ(bfcpFloorMstrmConvert("5 m-stream:3"), std::make_pair(5, 3));
  EXPECT_EQ(bfcpFloorMstrmConvert("5"), std::make_pair(5, 0));
  EXPECT_EQ(bfcpFloorMstrmConvert("x mstrm:y"), std::make_pair(0, 0));
  EXPECT_EQ(bfcpFloorMstrmConvert(""), std::make_pair(0, 0));
  EXPECT_EQ(bfcpFloorMstrmConvert("1 label:2"), std::make_pair(1, 0));

  // Remote ids missing entirely: the client role writes 1 for each.
  flatsdp::Media local = Bfcpline({{"floorctrl", "c-only"}});
  auto result = CompareApplication(local, Bfcpline({{"floorctrl", "s-only"}}));
  ASSERT_TRUE(result.has_value() && result->has_value());
  // The order matters in this comparison: floorctrl is edited in place, while the missing
  // attributes are appended in the order they are set. The floorid starts as "1" and gains its
  // label when mstrm is written.
  EXPECT_EQ(local.Attributes, (std::vector<flatsdp::Attr>{
                                  {"floorctrl", "c-only"}, {"confid", "1"}, {"userid", "1"}, {"floorid", "1 mstrm:1"}}));

  flatsdp::Media m = Bfcpline({});
  // Setting the label first creates "0 mstrm:4", then floorid replaces only the 0. The unknown
  // name "label" must add nothing.
  setBfcpAttribute(m, "mstrm", "4");
  setBfcpAttribute(m, "floorid", "2");
  setBfcpAttribute(m, "label", "x");
  EXPECT_EQ(m.Attributes, (std::vector<flatsdp::Attr>{{"floorid", "2 mstrm:4"}}));

  flatsdp::Media tcp = Template();
  // Only the local line's protocol decides here; the remote line is still UDP/BFCP.
  tcp.Proto = "TCP/BFCP";
  auto unsupported = CompareApplication(tcp, Template());
  ASSERT_FALSE(unsupported.has_value());
  EXPECT_EQ(unsupported.error().Text(), "not supported application");
}

TEST(BfcpTest, Credentials) {
  flatsdp::Session remote;
  remote.Connection = flatsdp::Connection{"IN", "IP4", "192.0.2.5"};
  remote.Media.push_back(Bfcpline({}));
  Bfcp bfcp{"2", "s-only", 4, 7, 3, 9};
  // BfcpCredentials lists UserID before ConfID, the reverse of Bfcp, hence 7, 4 here against 4, 7
  // above.
  EXPECT_EQ(NewBfcpCredentials(remote, bfcp), (BfcpCredentials{"192.0.2.5", 5070, 7, 4, 3, 9}));
  // A connection on the media line takes precedence over the one of the session.
  remote.Media[0].Connection.push_back({"IN", "IP4", "198.51.100.1"});
  EXPECT_EQ(NewBfcpCredentials(remote, bfcp).IP, "198.51.100.1");
  // The unspecified address must come out as an empty IP, without falling back to the session's
  // address.
  remote.Media[0].Connection[0].Address = "0.0.0.0";
  EXPECT_EQ(NewBfcpCredentials(remote, bfcp).IP, "");
  EXPECT_EQ(NewBfcpCredentials(flatsdp::Session{}, bfcp), BfcpCredentials{});
}

}  // namespace
}  // namespace medianegotiator
