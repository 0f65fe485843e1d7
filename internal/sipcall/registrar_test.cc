// The registrar and the trunk health check of a real calls manager (test/callctl/call_rig.h):
// the lifetime of an entry from its Contact and the Expires header, the answers to REGISTER
// with the bindings they list, the sweep and the bound of the registry on a clock the test moves; the Allow of every answer; route statuses from a SIPp
// OPTIONS answerer, a dead port and a SIP station.

#include <gtest/gtest.h>

#include "internal/sipcall/registrar.h"
#include "pkg/sipstack/sip/parser/message_parser.h"
#include "test/callctl/call_rig.h"

namespace sipcall {
namespace {

namespace sip = sipstack::sip;
using callctl::CallRig;
using callctl::HeaderValue;
using callctl::RigOptions;
using callctl::SipPeer;
using callctl::StatusLine;
using common::async::Deadline;
using namespace std::chrono_literals;

constexpr std::string_view kAllow = "INVITE, ACK, BYE, CANCEL, INFO, OPTIONS, REGISTER";

// The registrar's clock, moved by the test.
class TestClock {
 public:
  Deadline Now() const { return start + offset_.load(); }
  void Advance(std::chrono::seconds by) { offset_ = offset_.load() + by; }
  const Deadline start = std::chrono::steady_clock::now();

 private:
  std::atomic<common::async::Duration> offset_{common::async::Duration::zero()};
};

// A REGISTER from `peer` with `contact` as its Contact value (none when empty) and `expires`
// as its Expires header (none when empty).
std::string RegisterText(const SipPeer& peer, const std::string& call_id, const std::string& contact,
                         const std::string& expires = "") {
  return fmt::format(
      "REGISTER sip:127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:{0};branch=z9hG4bK-{1}\r\n"
      "From: <sip:alice@127.0.0.1>;tag=reg-{1}\r\nTo: <sip:alice@127.0.0.1>\r\nCall-ID: {1}\r\nCSeq: 1 REGISTER\r\n"
      "{2}{3}Max-Forwards: 70\r\nContent-Length: 0\r\n\r\n",
      peer.port, call_id, contact.empty() ? "" : "Contact: " + contact + "\r\n",
      expires.empty() ? "" : "Expires: " + expires + "\r\n");
}

// The values of every `name` header line of a message, in order.
std::vector<std::string> HeaderValues(const std::string& message, const std::string& name) {
  std::vector<std::string> out;
  const std::string head = message.substr(0, message.find("\r\n\r\n") + 2);
  for (std::size_t at = head.find("\r\n" + name + ": "); at != std::string::npos;
       at = head.find("\r\n" + name + ": ", at + 2)) {
    const auto start = at + name.size() + 4;
    out.push_back(head.substr(start, head.find("\r\n", start) - start));
  }
  return out;
}

RigOptions WithClock(TestClock& clock, std::function<void(config::Config&)> configure = {}) {
  RigOptions options;
  options.registrar.Now = [&clock] { return clock.Now(); };
  options.configure = std::move(configure);
  return options;
}

TEST(RegistrarTest, EntryLifetimeFromContactAndExpiresHeader) {
  const Deadline now = std::chrono::steady_clock::now();
  struct Case {
    std::string contact;                  // empty: no Contact header
    std::optional<std::uint32_t> header;  // the request's Expires header
    bool made;
    std::chrono::seconds lifetime = {};  // granted
    std::string registered = {};         // the Contact kept, without its "expires"
    sip::MaybePort port = std::nullopt;
    Deadline at = {};  // the clock; the zero value: `now`
  };
  const std::vector<Case> cases = {
      {"<sip:alice@192.0.2.4:5062>;expires=600", std::nullopt, true, 600s, "Contact: <sip:alice@192.0.2.4:5062>", 5062},
      // The Contact's own value counts before the header's, the header's before the default.
      {"<sip:alice@192.0.2.4>;expires=600", 60, true, 600s, "Contact: <sip:alice@192.0.2.4>"},
      {"<sip:alice@192.0.2.4>", 60, true, 60s, "Contact: <sip:alice@192.0.2.4>"},
      {"<sip:alice@192.0.2.4>", std::nullopt, true, 3600s, "Contact: <sip:alice@192.0.2.4>"},
      {"\"Alice\" <sip:alice@192.0.2.4>;q=0.5;expires=30", std::nullopt, true, 30s,
       "Contact: \"Alice\" <sip:alice@192.0.2.4>;q=0.5"},
      {"<sip:alice@192.0.2.4>;expires=0", 600, true, 0s, "Contact: <sip:alice@192.0.2.4>"},
      {"<sip:alice@192.0.2.4>", 0, true, 0s, "Contact: <sip:alice@192.0.2.4>"},
      // Longer lifetimes are shortened to the longest one granted.
      {"<sip:alice@192.0.2.4>;expires=7200", std::nullopt, true, 3600s, "Contact: <sip:alice@192.0.2.4>"},
      {"<sip:alice@192.0.2.4>;expires=4294967295", std::nullopt, true, 3600s, "Contact: <sip:alice@192.0.2.4>"},
      {"<sip:alice@192.0.2.4>", 86400, true, 3600s, "Contact: <sip:alice@192.0.2.4>"},
      // A lifetime that would run past the clock's end ends with the clock.
      {"<sip:alice@192.0.2.4>;expires=600", std::nullopt, true, 600s, "Contact: <sip:alice@192.0.2.4>", std::nullopt,
       Deadline::max() - 10s},
      // No delta-seconds: no entry (a 400).
      {"<sip:alice@192.0.2.4>;expires=abc", std::nullopt, false},
      {"<sip:alice@192.0.2.4>;expires=", std::nullopt, false},
      {"<sip:alice@192.0.2.4>;expires", 60, false},
      {"<sip:alice@192.0.2.4>;expires=-5", std::nullopt, false},
      {"<sip:alice@192.0.2.4>;expires=+5", std::nullopt, false},
      {"<sip:alice@192.0.2.4>;expires=4294967296", std::nullopt, false},
      {"<sip:alice@192.0.2.4>;expires=99999999999", std::nullopt, false},
      {"<sip:alice@192.0.2.4>;expires=99999999999999999999999", std::nullopt, false},
      {"*", std::nullopt, false},
      {"<sip:192.0.2.4:5060>", std::nullopt, false},
      {"", std::nullopt, false},
  };
  SipPeer peer;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.contact + " / " + (c.header ? std::to_string(*c.header) : "-"));
    sip::parser::PacketParser parser;
    auto message = parser.ParseMessage(RegisterText(peer, "expiry", c.contact));
    ASSERT_TRUE(message) << message.error().Text();
    auto request = std::dynamic_pointer_cast<sip::Request>(*message);
    const Deadline at = c.at == Deadline{} ? now : c.at;
    auto made = newEntry(request->Contact().get(), c.header, at);
    ASSERT_EQ(made.has_value(), c.made);
    if (!made) continue;
    EXPECT_EQ(made->user, "alice");
    EXPECT_EQ(made->entry.address, "192.0.2.4");
    EXPECT_EQ(made->entry.port, c.port);
    EXPECT_EQ(made->lifetime, c.lifetime);
    EXPECT_EQ(made->entry.expiresAt, c.at == Deadline{} ? now + c.lifetime : Deadline::max());
    ASSERT_TRUE(made->entry.contact);
    EXPECT_EQ(made->entry.contact->String(), c.registered);
  }
}

// One registrar, one REGISTER after the other: each answer, the bindings its 200 lists with
// the seconds granted, and the registry after it.
TEST(RegistrarTest, RegistersInTurn) {
  TestClock clock;
  CallRig rig(WithClock(clock));
  SipPeer peer;
  struct Step {
    std::string contact, expires;  // the Contact and Expires header values; empty: none
    std::string status;
    std::vector<std::string> listed;                     // the 200's Contacts
    std::map<std::string, std::optional<int>> registry;  // users checked after: seconds left, or none
  };
  const std::string a = fmt::format("<sip:alice@127.0.0.1:{}>", peer.port);
  const std::vector<Step> steps = {
      {a + ";expires=600", "", "SIP/2.0 200 OK", {a + ";expires=600"}, {{"alice", 600}}},
      // The Expires header counts without an "expires" of the Contact, and the longest is 3600 s.
      {"<sip:bob@192.0.2.7:5070>", "120", "SIP/2.0 200 OK", {"<sip:bob@192.0.2.7:5070>;expires=120"}, {{"bob", 120}}},
      {"<sip:carol@192.0.2.8>;transport=tcp", "7200", "SIP/2.0 200 OK",
       {"<sip:carol@192.0.2.8>;transport=tcp;expires=3600"}, {{"carol", 3600}}},
      {"<sip:carol@192.0.2.8>;transport=tcp;expires=99999", "", "SIP/2.0 200 OK",
       {"<sip:carol@192.0.2.8>;transport=tcp;expires=3600"}, {{"carol", 3600}}},
      {"<sip:dave@192.0.2.9>", "", "SIP/2.0 200 OK", {"<sip:dave@192.0.2.9>;expires=3600"}, {{"dave", 3600}}},
      // Bad values are refused and change nothing.
      {a + ";expires=abc", "", "SIP/2.0 400 Bad Request", {}, {{"alice", 600}}},
      {a + ";expires=99999999999", "", "SIP/2.0 400 Bad Request", {}, {{"alice", 600}}},
      {a + ";expires=-1", "", "SIP/2.0 400 Bad Request", {}, {{"alice", 600}}},
      // Two Contacts with one bad: neither is taken.
      {"<sip:erin@192.0.2.10>, " + a + ";expires=x", "", "SIP/2.0 400 Bad Request", {}, {{"erin", std::nullopt}}},
      {"*", "0", "SIP/2.0 400 Bad Request", {}, {}},
      {"", "60", "SIP/2.0 400 Bad Request", {}, {}},
      {"<sip:127.0.0.1:5060>", "", "SIP/2.0 400 Bad Request", {}, {}},
      // 0 removes the binding at once, by either value; the 200 then lists none.
      {"<sip:bob@192.0.2.7:5070>", "0", "SIP/2.0 200 OK", {}, {{"bob", std::nullopt}}},
      {"<sip:dave@192.0.2.9>;expires=0", "3600", "SIP/2.0 200 OK", {}, {{"dave", std::nullopt}}},
      // A removal of another address of the user leaves the user's binding, which the 200 lists.
      {"<sip:alice@192.0.2.99>;expires=0", "", "SIP/2.0 200 OK", {a + ";expires=600"}, {{"alice", 600}}},
      // Several Contacts: each one's own lifetime, the header's for the others.
      {"<sip:frank@192.0.2.11>;expires=30, <sip:grace@192.0.2.12>", "90", "SIP/2.0 200 OK",
       {"<sip:frank@192.0.2.11>;expires=30", "<sip:grace@192.0.2.12>;expires=90"}, {{"frank", 30}, {"grace", 90}}},
  };
  int n = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.contact + " / Expires " + step.expires);
    peer.Send(rig.SipPort(), RegisterText(peer, "turn" + std::to_string(++n), step.contact, step.expires));
    const std::string answer = peer.Until("SIP/2.0 ");
    EXPECT_EQ(StatusLine(answer), step.status) << answer;
    EXPECT_EQ(HeaderValue(answer, "Allow"), kAllow);
    EXPECT_EQ(HeaderValues(answer, "Contact"), step.listed) << answer;
    for (const auto& [user, left] : step.registry) {
      auto entry = rig.Manager().RegistryEntry(user);
      ASSERT_EQ(entry.has_value(), left.has_value()) << user;
      if (entry) EXPECT_EQ(entry->expiresAt, clock.Now() + std::chrono::seconds(*left)) << user;
    }
  }
  EXPECT_EQ(rig.Manager().RegistrySize(), 4u);  // alice, carol, frank, grace
  auto alice = rig.Manager().RegistryEntry("alice");
  ASSERT_TRUE(alice);
  EXPECT_EQ(alice->address, "127.0.0.1");
  EXPECT_EQ(alice->port, peer.port);
  EXPECT_TRUE(rig.Log().Contains("REGISTER succeeded, contact: Contact: " + a + ";expires=600"));
  EXPECT_TRUE(rig.Log().Contains("REGISTER failed, contact: Contact: " + a + ";expires=abc"));
  EXPECT_TRUE(rig.Log().Contains("REGISTER failed, contact: \""));
  // A refresh later lists the time granted again; another user's binding is not listed.
  clock.Advance(100s);
  peer.Send(rig.SipPort(), RegisterText(peer, "turn-refresh", a, "300"));
  const std::string refreshed = peer.Until("SIP/2.0 ");
  EXPECT_EQ(HeaderValues(refreshed, "Contact"), std::vector<std::string>{a + ";expires=300"}) << refreshed;
}

TEST(RegistrarTest, SweepRemovesExpiredEntriesOnly) {
  TestClock clock;
  RigOptions options = WithClock(clock);
  options.registrar.RegistrySweep = 5ms;
  CallRig rig(options);
  SipPeer peer;
  const std::vector<std::pair<std::string, std::string>> users = {{"a", ";expires=600"}, {"c", ""}};
  for (const auto& [user, params] : users) {
    peer.Send(rig.SipPort(), RegisterText(peer, "sweep-" + user, "<sip:" + user + "@127.0.0.1>" + params));
    ASSERT_EQ(StatusLine(peer.Until("SIP/2.0 ")), "SIP/2.0 200 OK") << user;
  }
  // Sweeps run all along; on a clock that stands still, nothing has expired yet.
  EXPECT_EQ(rig.Manager().RegistrySize(), 2u);
  clock.Advance(601s);
  ASSERT_TRUE(CallRig::WaitFor([&] { return rig.Manager().RegistrySize() == 1; }));
  EXPECT_FALSE(rig.Manager().RegistryEntry("a"));
  EXPECT_TRUE(rig.Manager().RegistryEntry("c"));
  clock.Advance(3000s);
  ASSERT_TRUE(CallRig::WaitFor([&] { return rig.Manager().RegistrySize() == 0; }));
}

TEST(RegistrarTest, FullRegistryRefusesNewUsersOnly) {
  TestClock clock;
  CallRig rig(WithClock(clock, [](config::Config& cfg) { cfg.SipLimits.MaxRegistryEntries = 2; }));
  SipPeer peer;
  int n = 0;
  const auto reg = [&](const std::string& contact) {
    peer.Send(rig.SipPort(), RegisterText(peer, "full" + std::to_string(++n), contact));
    return peer.Until("SIP/2.0 ");
  };
  const auto warnings = [&] { return rig.Log().Count("REGISTER refused: the registry holds its most users (2)"); };
  EXPECT_EQ(StatusLine(reg("<sip:a@127.0.0.1>")), "SIP/2.0 200 OK");
  EXPECT_EQ(StatusLine(reg("<sip:b@127.0.0.1>")), "SIP/2.0 200 OK");
  const std::string refused = reg("<sip:c@127.0.0.1>");
  EXPECT_EQ(StatusLine(refused), "SIP/2.0 503 Service Unavailable");
  EXPECT_EQ(HeaderValue(refused, "Retry-After"), "600");
  EXPECT_EQ(StatusLine(reg("<sip:c@127.0.0.1>")), "SIP/2.0 503 Service Unavailable");
  EXPECT_EQ(warnings(), 1) << "one warning a second";
  clock.Advance(1s);
  EXPECT_EQ(StatusLine(reg("<sip:d@127.0.0.1>")), "SIP/2.0 503 Service Unavailable");
  EXPECT_EQ(warnings(), 2);
  // Refreshes and removals of known users pass; a removal of an unknown one has nothing to do.
  EXPECT_EQ(StatusLine(reg("<sip:a@127.0.0.1>;expires=120")), "SIP/2.0 200 OK");
  EXPECT_EQ(StatusLine(reg("<sip:b@127.0.0.1>;expires=0")), "SIP/2.0 200 OK");
  EXPECT_EQ(StatusLine(reg("<sip:e@127.0.0.1>;expires=0")), "SIP/2.0 200 OK");
  EXPECT_EQ(rig.Manager().RegistrySize(), 1u) << "the removal took its entry at once";
  EXPECT_EQ(rig.Manager().RegistryEntry("a")->expiresAt, clock.Now() + 120s);
  EXPECT_FALSE(rig.Manager().RegistryEntry("e"));
  // The room the removal made goes to the next user; then an entry past its time, not yet
  // swept, makes room for another.
  EXPECT_EQ(StatusLine(reg("<sip:c@127.0.0.1>")), "SIP/2.0 200 OK");
  EXPECT_EQ(StatusLine(reg("<sip:d@127.0.0.1>")), "SIP/2.0 503 Service Unavailable");
  clock.Advance(121s);
  EXPECT_EQ(StatusLine(reg("<sip:d@127.0.0.1>")), "SIP/2.0 200 OK");
  EXPECT_FALSE(rig.Manager().RegistryEntry("a"));
  EXPECT_EQ(rig.Manager().RegistrySize(), 2u);
}

constexpr std::string_view kAudioOffer =
    "v=0\r\no=peer 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
    "m=audio 40000 RTP/AVP 8\r\na=rtpmap:8 PCMA/8000\r\na=sendrecv\r\n";

// OPTIONS, the 200 of an INVITE, the 405 of UPDATE and MESSAGE and the 200 of REGISTER: one
// Allow, naming REGISTER.
TEST(RegistrarTest, EveryAnswerAllowsRegister) {
  CallRig rig({.script = {{"rooms", {callctl::Room("1234567", "ev-1")}}}});
  SipPeer peer;
  peer.Send(rig.SipPort(), peer.InviteText("allow1", "1234567", std::string(kAudioOffer)));
  const std::string ok = peer.Until("SIP/2.0 200");
  ASSERT_EQ(StatusLine(ok), "SIP/2.0 200 OK");
  EXPECT_EQ(HeaderValue(ok, "Allow"), kAllow);
  const std::string tag = callctl::ToTag(ok);
  peer.Send(rig.SipPort(), peer.InDialog("ACK", "allow1", tag, 1));
  int cseq = 1;
  for (const std::string method : {"OPTIONS", "UPDATE", "MESSAGE"}) {
    SCOPED_TRACE(method);
    peer.Send(rig.SipPort(), peer.InDialog(method, "allow1", method == "MESSAGE" ? "" : tag, ++cseq));
    const std::string answer = peer.Until("SIP/2.0 ");
    EXPECT_EQ(StatusLine(answer), method == "OPTIONS" ? "SIP/2.0 200 OK" : "SIP/2.0 405 Method Not Allowed");
    EXPECT_EQ(HeaderValue(answer, "Allow"), kAllow);
  }
  peer.Send(rig.SipPort(), RegisterText(peer, "allow-reg", "<sip:alice@127.0.0.1>"));
  const std::string registered = peer.Until("SIP/2.0 ");
  EXPECT_EQ(StatusLine(registered), "SIP/2.0 200 OK");
  EXPECT_EQ(HeaderValue(registered, "Allow"), kAllow);
  peer.Send(rig.SipPort(), peer.InDialog("BYE", "allow1", tag, ++cseq));
  EXPECT_EQ(StatusLine(peer.Until("SIP/2.0 ")), "SIP/2.0 200 OK");
}

// ---- trunk health check ----

RigOptions FastHealth(std::function<void(config::Config&)> configure = {}) {
  RigOptions options;
  options.registrar.HealthCheck = 20ms;
  options.registrar.OptionsTimeout = 300ms;
  options.configure = std::move(configure);
  return options;
}

database::datatypes::Trunk TrunkTo(const std::string& name, const std::vector<std::pair<std::string, int>>& routes) {
  database::datatypes::Trunk trunk{.Name = name, .CallProfileID = std::string(database::datatypes::kDefaultID)};
  for (const auto& [address, port] : routes) trunk.Routes.push_back({.Address = address, .Port = port, .Transport = "udp"});
  return trunk;
}

// The statuses of a stored trunk's routes, in order.
std::vector<std::string> Statuses(database::DBService& db, const std::string& id) {
  std::vector<std::string> out;
  if (auto trunk = db.GetTrunkByID(id))
    for (const auto& route : trunk->Routes) out.push_back(route.Status);
  return out;
}

TEST(TrunkHealthTest, AnsweredRouteIsOkAndDeadRouteFailed) {
  CallRig rig(FastHealth());
  const int sipp_port = testproc::FreeSipPort();
  const int dead_port = testproc::FreeUdpPort();
  auto sipp = testproc::Process::Start({"sipp", "-sf", testutil::SourcePath("test/sipp/options_uas.xml"), "-i",
                                        "127.0.0.1", "-p", std::to_string(sipp_port), "-nostdin"});
  ASSERT_NE(sipp, nullptr);
  auto trunk = rig.Db().CreateTrunk(TrunkTo("health", {{"127.0.0.1", sipp_port}, {"127.0.0.1", dead_port}}));
  ASSERT_TRUE(trunk) << trunk.error().Text();
  std::vector<std::string> statuses;
  EXPECT_TRUE(CallRig::WaitFor([&] {
    statuses = Statuses(rig.Db(), trunk->ID);
    return statuses.size() == 2 && statuses[0] == "OK" && statuses[1].starts_with("FAILED: ");
  }))
      << fmt::format("{}", fmt::join(statuses, " | "));
  // The default trunk has no route and so no status to get.
  auto routeless = rig.Db().GetTrunkByID(database::datatypes::kDefaultID);
  ASSERT_TRUE(routeless);
  EXPECT_TRUE(routeless->Routes.empty());
}

// A 200 to a request written by hand (the headers it names copied, a tag added to To).
std::string OkTo(const std::string& request) {
  return fmt::format("SIP/2.0 200 OK\r\nVia: {}\r\nFrom: {}\r\nTo: {};tag=station\r\nCall-ID: {}\r\nCSeq: {}\r\n"
                     "Content-Length: 0\r\n\r\n",
                     HeaderValue(request, "Via"), HeaderValue(request, "From"), HeaderValue(request, "To"),
                     HeaderValue(request, "Call-ID"), HeaderValue(request, "CSeq"));
}

TEST(TrunkHealthTest, EveryOptionsGoesToTheStation) {
  SipPeer station;
  CallRig rig(FastHealth([&](config::Config& cfg) { cfg.SipStationAddress = "127.0.0.1:" + std::to_string(station.port); }));
  auto trunk = rig.Db().CreateTrunk(TrunkTo("behind-station", {{"192.0.2.10", 5060}, {"192.0.2.11", 5070}}));
  ASSERT_TRUE(trunk) << trunk.error().Text();
  std::set<std::string> to_seen;
  for (int i = 0; i < 6; ++i) {
    const std::string request = station.Until("OPTIONS ");
    ASSERT_FALSE(request.empty()) << "no OPTIONS reached the station";
    EXPECT_EQ(StatusLine(request), fmt::format("OPTIONS sip:127.0.0.1:{} SIP/2.0", station.port));
    EXPECT_TRUE(HeaderValue(request, "From").starts_with("\"sipserver\" <sip:1000@127.0.0.1:")) << request;
    to_seen.insert(HeaderValue(request, "To"));
    station.Send(rig.SipPort(), OkTo(request));
  }
  // Only the routes of the trunk that has routes were asked for.
  EXPECT_EQ(to_seen, (std::set<std::string>{"<sip:192.0.2.10:5060>", "<sip:192.0.2.11:5070>"}));
  EXPECT_TRUE(CallRig::WaitFor([&] { return Statuses(rig.Db(), trunk->ID) == std::vector<std::string>{"OK", "OK"}; }));
}

}  // namespace
}  // namespace sipcall
