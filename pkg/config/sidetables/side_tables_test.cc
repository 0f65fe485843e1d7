/*
 * Checks the three loaders against fixture folders, and the independence of the template copies
 * they hand out. Each loader has a table of cases that RunCases works through: a row names a
 * folder and gives either the start of the expected error or a check of the loaded value. The
 * tenant and organization tests first load the good payload table and resolve against it, even
 * where the row's folder is a failing one. The last test changes copies of a loaded template and
 * looks for traces in the original.
 */
#include "pkg/config/sidetables/side_tables.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "pkg/flatsdp/reader.h"
#include "test/util/files.h"

namespace config {
namespace {

std::string Fixture(const std::string& name) { return testutil::SourcePath("pkg/config/sidetables/testdata/" + name); }

// Uses EXPECT because ASSERT can't return from a function with a value. After a failed load the
// empty table lets the caller go on, and its own checks then fail as well.
Payloads GoodPayloads() {
  auto payloads = InitPayloads(Fixture("good"));
  EXPECT_TRUE(payloads.has_value()) << payloads.error().Text();
  return payloads.value_or(Payloads{});
}

// One row for a loader whose table type is T. A row that expects an error leaves `check` out, and
// the default does nothing.
template <class T>
struct Case {
  std::string name;
  // A folder under testdata, not a file: the loader adds the file name itself, so one folder can
  // serve several loaders.
  std::string folder;
  std::string error;  // empty: the table loads
  std::function<void(const T&)> check = [](const T&) {};
};

// Runs a table of cases through one loader. Error texts that end in a library's or the
// system's own wording (a YAML message, strerror) are compared by their start.
template <class T, size_t N, class Load>
void RunCases(const Case<T> (&cases)[N], Load load) {
  // The ASSERTs in this loop return from RunCases, so a row with the wrong outcome ends the table.
  // An ASSERT inside a row's check returns from that lambda alone, and the next row still runs.
  for (const auto& c : cases) {
    // Adds the row's name to failure messages, which would otherwise point at the same lines for
    // every row.
    SCOPED_TRACE(c.name);
    common::Result<T> got = load(Fixture(c.folder));
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      c.check(*got);
    } else {
      ASSERT_FALSE(got.has_value());
      // Compares as many characters as the row gives: "failed to read payloads.yml due to error:
      // open " matches whatever path and system message follow it.
      EXPECT_EQ(got.error().Text().substr(0, c.error.size()), c.error) << got.error().Text();
    }
  }
}

TEST(SideTablesTest, Payloads) {
  const Case<Payloads> cases[] = {
      {"good table, keys of any case, text keys and values read as numbers", "good", "",
       [](const Payloads& p) {
         ASSERT_EQ(p.size(), 9u);
         EXPECT_EQ(p.at(8), (flatsdp::Format{8, "PCMA", 8000, 0, {}, {}}));
         EXPECT_EQ(p.at(9).Name, "G722");  // no Payload field: the key gives it
         EXPECT_EQ(p.at(111).Channels, 2);
         // Vector equality pins the order of the feedback lines as well as their text.
         EXPECT_EQ(p.at(97).Feedback, (std::vector<std::string>{"nack pli", "ccm fir"}));
         // an fmtp value given as one text keeps its commas
         EXPECT_EQ(p.at(101).Params, std::vector<std::string>{"0-15,16"});
       }},
      {"key past 8 bits", "payload_256",
       "failed to unmarshal format into formats struct: 'payloads[256]' value 256 is out of range 0 to 255"},
      {"record contradicting its key", "payload_mismatch",
       "failed to unmarshal format into formats struct: 'payloads[8]' gives payload 9, not its key 8"},
      {"broken YAML", "broken_yaml", "failed to read payloads.yml due to error: yaml: "},
      {"aliases blowing a small file up", "alias_bomb",
       "failed to read payloads.yml due to error: the document has more than 100000 nodes"},
      {"missing file", "no_such_folder", "failed to read payloads.yml due to error: open "},
      {"a folder in the file's place", "table_is_folder", "failed to read payloads.yml due to error: read "},
  };
  RunCases(cases, [](const std::string& folder) { return InitPayloads(folder); });
}

TEST(SideTablesTest, Tenants) {
  // Loaded once and shared by the rows, so a failing folder doesn't need a payload table of its
  // own.
  const Payloads payloads = GoodPayloads();
  const Case<Tenants> cases[] = {
      {"good table", "good", "",
       [&](const Tenants& t) {
         ASSERT_EQ(t.Tenants.size(), 2u);
         // names are compared exactly: "Default" is not the default tenant
         const Tenant* def = t.GetDefaultTenant();
         // Stops the lambda before the pointer is used below; an EXPECT would carry on and
         // dereference null.
         ASSERT_NE(def, nullptr);
         // Compares addresses, not contents: the lookup must return the element inside the vector,
         // and it must be the second one.
         EXPECT_EQ(def, &t.Tenants[1]);
         // Both sides are parsed addresses, so the spelling of the IPv6 text in the fixture
         // doesn't matter.
         EXPECT_EQ(def->IpAddresses.at(1), boost::asio::ip::make_address("2001:db8::1"));
         const SipEndpoint& room = def->SipEndpoints.at(0);
         EXPECT_TRUE(room.NsEnabled);
         EXPECT_TRUE(room.DualVideo);
         const SipEndpoint* out = def->GetDefaultSipEndpoint();
         ASSERT_NE(out, nullptr);
         EXPECT_EQ(out->Model, "Softphone");
         const flatsdp::Media& audio = out->Sdp.Media.at(0);
         // the template's wrong name for 8 is replaced by the payload table's format
         EXPECT_EQ(audio.Format.at(0), payloads.at(8));
         EXPECT_EQ(audio.Format.at(1), payloads.at(101));
         // Looks past the first media section, which shows that resolving goes through the whole
         // session.
         EXPECT_EQ(out->Sdp.Media.at(1).Format.at(1), payloads.at(98));
         // This section is described by text and not by a payload type, and resolving leaves that
         // text alone.
         EXPECT_EQ(out->Sdp.Media.at(2).FormatDescr, "*");
       }},
      {"unknown payload", "unknown_payload", "such payload don't exists in list payload.yml"},
      {"address that is no address", "bad_ip",
       "failed to unmarshal tenants in to tenants struct: failed parsing ip 192.0.2.300"},
      {"endpoint without a template", "endpoint_no_sdp", "sip endpoint \"lobby\" of tenant \"default\" has no sdp"},
      {"missing file", "no_such_folder", "failed to read tenants.yml do to error: open "},
  };
  // InitTenants takes the payload table as well, so the lambda binds it and leaves the folder as
  // the one argument RunCases passes.
  RunCases(cases, [&](const std::string& folder) { return InitTenants(payloads, folder); });
}

TEST(SideTablesTest, Organizations) {
  const Payloads payloads = GoodPayloads();
  const Case<Organizations> cases[] = {
      {"good table: keys lowered, transport defaulted, formats resolved", "good", "",
       [&](const Organizations& o) {
         ASSERT_EQ(o.size(), 1u);
         ASSERT_TRUE(o.contains("default"));  // written "Default"
         const Organization& org = o.at("default");
         // The lookup is case-sensitive although reading isn't: after lowering, only "sales" finds
         // the group.
         EXPECT_FALSE(org.contains("Sales"));
         const Group& def = org.at("default");
         EXPECT_EQ(def.Transport, "TCP");
         EXPECT_EQ(def.AudioIVR, (std::map<std::string, std::string>{{"welcome", "welcome.ogg"}}));
         EXPECT_EQ(def.OutgoingTrunks, (std::vector<std::string>{"trunk-a", "trunk-b"}));
         EXPECT_EQ(def.PhoneNumber, "+15550100");
         EXPECT_EQ(def.SdpTemplate.Media.at(0).Format.at(0), payloads.at(8));
         const Group& sales = org.at("sales");
         // A transport given in the file survives; the default fills empty ones only.
         EXPECT_EQ(sales.Transport, "UDP");
         EXPECT_EQ(sales.SdpTemplate.Media.at(0).Format.at(0), payloads.at(111));
       }},
      {"no default organization", "no_default_org", "organization \"default\" not found"},
      {"no default group", "no_default_group", "group \"default\" of organization \"default\" not found"},
      {"unknown payload", "unknown_payload", "such payload don't exists in list payload.yml"},
      {"group without a template", "group_no_template",
       "group \"night\" of organization \"default\" has no sdp template"},
      {"missing file", "no_such_folder", "failed to read organizations.yml do to error: open "},
  };
  RunCases(cases, [&](const std::string& folder) { return InitOrganizations(payloads, folder); });
}

TEST(SideTablesTest, CopiesOfTemplatesAreIndependent) {
  const Payloads payloads = GoodPayloads();
  auto tenants = InitTenants(payloads, Fixture("good"));
  ASSERT_TRUE(tenants.has_value()) << tenants.error().Text();
  // Taken by value because the lookups give const pointers, and SetSession at the end needs an
  // endpoint it may change.
  SipEndpoint endpoint = *tenants->GetDefaultTenant()->GetDefaultSipEndpoint();

  flatsdp::Session copy = endpoint.Session();
  // Changes three depths of the copy: a list inside a format, a field of a media section and a
  // field of the session. A copy that shared any of them would show up in the checks below.
  copy.Media[0].Format[0].Params.push_back("annexb=no");
  copy.Media[0].Port = 5004;
  copy.Origin.Address = "198.51.100.1";
  EXPECT_EQ(endpoint.Sdp.Media[0].Format[0], payloads.at(8));
  EXPECT_EQ(endpoint.Sdp.Media[0].Port, 0);
  // A fresh copy taken after those edits must still equal the template.
  EXPECT_EQ(endpoint.Session(), endpoint.Sdp);

  auto orgs = InitOrganizations(payloads, Fixture("good"));
  ASSERT_TRUE(orgs.has_value()) << orgs.error().Text();
  const Group& group = orgs->at("default").at("default");
  flatsdp::Session g = group.GetSdp();
  // Empties the copy's media list, while the group's template must keep its one section.
  g.Media.clear();
  EXPECT_EQ(group.SdpTemplate.Media.size(), 1u);

  // The template written as text reads back as the same session.
  auto text = endpoint.SessionString();
  ASSERT_TRUE(text.has_value()) << text.error().Text();
  auto back = flatsdp::Parse(*text);
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  // The formats of the first media section stand for the round trip; the other sections aren't
  // compared here.
  EXPECT_EQ(back->Media.at(0).Format, endpoint.Sdp.Media.at(0).Format);
  // Puts the edited copy in place of the template, so the address that had to stay out before must
  // now be seen.
  endpoint.SetSession(copy);
  EXPECT_EQ(endpoint.Sdp.Origin.Address, "198.51.100.1");
}

}  // namespace
}  // namespace config
