// Outgoing calls against a real calls manager (test/callctl/call_rig.h) with a hand-written
// SIP trunk on a UDP socket: the pure steps as tables (number, group, trunk entries, request
// line, From user, outside texts), phone calls through the statuses they report to the fake
// media controller (answered, refused, never answered, cancelled, refused before the call
// exists), and calls to a SIP terminal through stored trunks.

#include <gtest/gtest.h>

#include "internal/sipcall/outgoing.h"
#include "pkg/flatsdp/reader.h"
#include "test/callctl/call_rig.h"

namespace callctl {
namespace {

using nlohmann::json;
using sipcall::CallStatus;
using Status = signalling::UpdatePhoneCallStatusRequest;

// Serves as the group's template and as the tenant's endpoint. The video section is there so that
// the phone call test can show it is left out of the INVITE.
constexpr std::string_view kGroupSdp =
    "v=0\r\no=- 1 1 IN IP4 192.0.2.1\r\ns=-\r\nc=IN IP4 192.0.2.1\r\nt=0 0\r\n"
    "m=audio 0 RTP/AVP 0 101\r\na=rtpmap:0 PCMU/8000\r\na=rtpmap:101 telephone-event/8000\r\n"
    "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n";
// The SDP the hand-written trunk sends with its 200. It accepts PCMU and telephone-event at port
// 40000 of the loopback address, where the tests open no socket, since they follow the signalling
// and not the media.
constexpr std::string_view kAnswer =
    "v=0\r\no=uas 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
    "m=audio 40000 RTP/AVP 0 101\r\na=rtpmap:0 PCMU/8000\r\na=rtpmap:101 telephone-event/8000\r\n";

// A text that does not parse is recorded as a test failure with the parser's message, and the
// caller goes on with an empty session instead of reading a result that is not there.
flatsdp::Session Sdp(std::string_view text) {
  auto parsed = flatsdp::Parse(text);
  EXPECT_TRUE(parsed) << (parsed ? "" : parsed.error().Text());
  return parsed ? *parsed : flatsdp::Session{};
}

// ---- the pure steps ----

TEST(OutgoingTablesTest, DialledNumbers) {
  // "+7" followed by exactly ten digits becomes "8" and those ten digits. With another length the
  // "+" is replaced by "810", so "+7999123456", which has nine digits after the 7, gives
  // "8107999123456". Numbers that do not start with "+7" pass unchanged, the empty one included.
  const std::pair<std::string, std::string> rows[] = {
      {"+79991234567", "89991234567"},   {"+7999123456", "8107999123456"}, {"+799912345678", "810799912345678"},
      {"+7", "8107"},                    {"+15550100", "+15550100"},       {"89991234567", "89991234567"},
      {"", ""},
  };
  for (const auto& [phone, want] : rows) EXPECT_EQ(sipcall::DialledNumber(phone), want) << phone;
}

TEST(OutgoingTablesTest, GroupChoice) {
  // The rows follow a search in three steps: the named group of the organization, that
  // organization's "default" group, then the "default" group of the "default" organization. org-2
  // has no default group of its own, so "support" there goes on to the last step. Names are
  // compared with their case.
  config::Organizations orgs;
  orgs["org-1"]["sales"].PhoneNumber = "sales";
  orgs["org-1"]["default"].PhoneNumber = "org-default";
  orgs["org-2"]["sales"].PhoneNumber = "org-2-sales";
  orgs["default"]["default"].PhoneNumber = "default";
  const struct {
    std::string org, group, want;
  } rows[] = {
      {"org-1", "sales", "sales"},        {"org-1", "support", "org-default"}, {"org-2", "support", "default"},
      {"nobody", "sales", "default"},     {"ORG-1", "sales", "default"},       {"org-1", "Sales", "org-default"},
  };
  for (const auto& row : rows) {
    const auto* group = sipcall::ChooseGroup(orgs, row.org, row.group);
    ASSERT_NE(group, nullptr) << row.org << "/" << row.group;
    EXPECT_EQ(group->PhoneNumber, row.want) << row.org << "/" << row.group;
  }
  // With the last step gone, a group that is not found gives a null pointer, which callers have to
  // expect.
  orgs.erase("default");
  EXPECT_EQ(sipcall::ChooseGroup(orgs, "org-2", "support"), nullptr);
}

TEST(OutgoingTablesTest, TrunkEntries) {
  // No colon means port 5060. One colon with an unusable port still gives an entry, with port 0:
  // "sip", an empty text and 99999 all end that way. More than one colon makes the entry invalid,
  // which also rules out a bare IPv6 address such as "::1".
  const struct {
    std::string entry;
    std::optional<std::pair<std::string, int>> want;
  } rows[] = {
      {"10.0.0.1", std::pair<std::string, int>{"10.0.0.1", 5060}},
      {"trunk.example.com:5070", std::pair<std::string, int>{"trunk.example.com", 5070}},
      {"10.0.0.1:sip", std::pair<std::string, int>{"10.0.0.1", 0}},
      {"10.0.0.1:", std::pair<std::string, int>{"10.0.0.1", 0}},
      {"10.0.0.1:99999", std::pair<std::string, int>{"10.0.0.1", 0}},
      {"10.0.0.1:5060:1", std::nullopt},
      {"::1", std::nullopt},
  };
  for (const auto& row : rows) {
    auto got = sipcall::ParseTrunkEntry(row.entry);
    ASSERT_EQ(got.has_value(), row.want.has_value()) << row.entry;
    if (got) EXPECT_EQ(std::make_pair(got->host, got->port), *row.want) << row.entry;
  }
}

TEST(OutgoingTablesTest, RequestLines) {
  database::datatypes::Trunk default_trunk, named;
  default_trunk.ID = std::string(sipcall::kDefaultTrunkID);
  default_trunk.Name = "default";
  named.ID = "t-1";
  named.Name = "pbx.example.com";
  // The expected URIs show the defaults: scheme "sip" even for a "sips" remote, port 5060 and
  // transport tcp, while a transport that is given keeps its case. The row with a zero byte passes
  // its length, 9 + 1 + 9 = 19, because a plain literal would end at that byte.
  const struct {
    std::string remote;
    const database::datatypes::Trunk* trunk;
    std::string uri, transport, error;
  } rows[] = {
      {"sip:alice@10.0.0.5:5070;transport=udp", &default_trunk, "sip:alice@10.0.0.5:5070;transport=udp", "udp", ""},
      {"sips:alice@10.0.0.5", &default_trunk, "sip:alice@10.0.0.5:5060;transport=tcp", "tcp", ""},
      {"alice@10.0.0.5", &default_trunk, "sip:alice@10.0.0.5:5060;transport=tcp", "tcp", ""},
      {"10.0.0.5", &default_trunk, "sip:10.0.0.5:5060;transport=tcp", "tcp", ""},
      {"2001", &named, "sip:2001@pbx.example.com:5060;transport=tcp", "tcp", ""},
      {"alice@10.0.0.5;transport=TLS", &named, "sip:alice@10.0.0.5:5060;transport=TLS", "TLS", ""},
      {"@10.0.0.5", &default_trunk, "", "",
       "invalid 'remote' field sip:@10.0.0.5, error: empty user part of SIP URI"},
      {"alice@", &default_trunk, "", "", "invalid 'remote' field sip:alice@, error: "},
      {"sip:alice@10.0.0.5\r\nX-Injected: 1", &default_trunk, "", "",
       "invalid 'remote' field sip:alice@10.0.0.5\r\nX-Injected: 1, error: control character in SIP URI"},
      {std::string("sip:alice\0@10.0.0.5", 19), &default_trunk, "", "", "invalid 'remote' field sip:alice"},
  };
  for (const auto& row : rows) {
    auto line = sipcall::prepareRequestLine(row.remote, *row.trunk);
    if (!row.error.empty()) {
      ASSERT_FALSE(line) << row.remote;
      // Only the beginning is compared, since some rows leave out the parser's own words at the
      // end of the message.
      EXPECT_TRUE(line.error().Text().starts_with(row.error)) << line.error().Text();
      continue;
    }
    ASSERT_TRUE(line) << row.remote << ": " << line.error().Text();
    EXPECT_EQ(line->uri.String(), row.uri) << row.remote;
    EXPECT_EQ(line->transport, row.transport) << row.remote;
  }
}

TEST(OutgoingTablesTest, FromUserAndOutsideTexts) {
  proto::EventResponse with_pin;
  with_pin.mutable_event()->mutable_pstn()->set_pin(4321);
  const proto::EventResponse without_pin;
  database::datatypes::Trunk with_cli;
  with_cli.CliNumber = "74950001122";
  // The trunk's own number comes first, then the pin of the event, and "1000" when there is
  // neither.
  EXPECT_EQ(sipcall::TerminalFromUser(with_cli, with_pin), "74950001122");
  EXPECT_EQ(sipcall::TerminalFromUser({}, with_pin), "4321");
  EXPECT_EQ(sipcall::TerminalFromUser({}, without_pin), "1000");
  using namespace std::string_view_literals;
  // The sv suffix keeps the full length of the literals; as a plain C string the one with the zero
  // byte would end after "+7" and hold no control character.
  for (std::string_view bad : {"+7999\r\n"sv, "+7999\n"sv, "+7\0999"sv, "+7\t999"sv, "+7\x7f"sv})
    EXPECT_TRUE(sipcall::HasControlCharacter(bad)) << bad;
  // Bytes of UTF-8 letters lie above 0x7f and must not be taken for control characters.
  for (std::string_view good : {"+79991234567"sv, "sip:alice@10.0.0.5;transport=udp"sv, "Гость"sv, ""sv})
    EXPECT_FALSE(sipcall::HasControlCharacter(good)) << good;
}

// ---- calls against the trunk ----

// The From tag of a request: our side of an outgoing dialog.
std::string FromTag(const std::string& request) {
  const std::string from = HeaderValue(request, "From");
  const auto at = from.find(";tag=");
  if (at == std::string::npos) return "";
  // The tag ends at the next parameter or at the end of the header: from "<sip:1@h>;tag=ab;x=1"
  // this takes "ab". The 5 is the length of ";tag=".
  const auto end = from.find(';', at + 5);
  return from.substr(at + 5, end == std::string::npos ? std::string::npos : end - at - 5);
}
std::string RequestLineOf(const std::string& request) { return request.substr(0, request.find("\r\n")); }
// Counts lines that begin with "m=", so the same letters inside a line do not count.
int MediaLines(const std::string& message) {
  int n = 0;
  for (auto at = message.find("\r\nm="); at != std::string::npos; at = message.find("\r\nm=", at + 1)) ++n;
  return n;
}

// A SIP trunk written by hand: takes our INVITEs and answers them.
class Trunk {
 public:
  // The answering thread uses the members of this object, so it has to be gone before they are
  // destroyed. It looks at the flag after each wait of 20 ms at most.
  ~Trunk() {
    stop_ = true;
    if (answering_.joinable()) answering_.join();
  }
  // Answers go to the server's SIP port, known once the rig runs.
  void Serve(int server_port) { server_port_ = server_port; }
  int Port() const { return peer_.port; }
  // From now on every OPTIONS (the health check's) is answered 200 on a thread of its own.
  void AnswerOptions() {
    // From here on this thread is the one that reads the socket. Whatever is not an OPTIONS goes
    // into the queue, where Next() finds it; two readers would take messages from each other.
    answering_ = std::thread([this] {
      while (!stop_) {
        std::string message = peer_.Next(20ms);
        if (message.starts_with("OPTIONS ")) {
          Reply(message, 200, "OK");
        } else if (!message.empty()) {
          std::lock_guard lock(mu_);
          queue_.push_back(std::move(message));
        }
      }
    });
  }
  // The next request or answer that starts with `start`; those before it are dropped.
  std::string Next(std::string_view start, std::chrono::milliseconds guard = 20s) {
    // Without the answering thread the socket is read directly; with it, the queue is polled
    // instead. In both cases an empty string means that nothing fitting came in time.
    if (!answering_.joinable()) return peer_.Until(start, guard);
    std::string found;
    CallRig::WaitFor(
        [&] {
          std::lock_guard lock(mu_);
          // Stops at the first match, so later messages stay queued for the next call. The match
          // is copied before it is taken off the front.
          while (!queue_.empty() && found.empty()) {
            if (queue_.front().starts_with(start)) found = queue_.front();
            queue_.erase(queue_.begin());
          }
          return !found.empty();
        },
        guard);
    return found;
  }
  // An answer to `request` (an INVITE or a CANCEL).
  void Reply(const std::string& request, int code, std::string_view reason, std::string_view sdp = "") {
    // The copied headers let the server match the answer to its request. A 100 goes without a To
    // tag, since it sets up no dialog; the other answers share one fixed tag, so the 180, the 200
    // and a later BYE belong together.
    std::string text = fmt::format("SIP/2.0 {} {}\r\nVia: {}\r\nFrom: {}\r\nTo: {}{}\r\nCall-ID: {}\r\nCSeq: {}\r\n",
                                   code, reason, HeaderValue(request, "Via"), HeaderValue(request, "From"),
                                   HeaderValue(request, "To"), code == 100 ? "" : ";tag=trunk",
                                   HeaderValue(request, "Call-ID"), HeaderValue(request, "CSeq"));
    // The Contact of a 2xx tells the server where to send its ACK and, later, its own BYE.
    if (code >= 200 && code < 300) text += fmt::format("Contact: <sip:trunk@127.0.0.1:{}>\r\n", peer_.port);
    if (!sdp.empty()) text += "Content-Type: application/sdp\r\n";
    text += fmt::format("Content-Length: {}\r\n\r\n{}", sdp.size(), sdp);
    peer_.Send(server_port_, text);
  }
  // The trunk's BYE of an answered dialog.
  void Bye(const std::string& invite) {
    // The trunk is the called side, so From and To change places: its From is the INVITE's To with
    // the tag that Reply() gave it, and its To is the INVITE's From with our tag. The request goes
    // to the Contact of the INVITE. A mismatch here would leave the server unable to find the
    // dialog.
    peer_.Send(server_port_,
               fmt::format("BYE {} SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:{};branch=z9hG4bK-trunk-bye\r\n"
                           "From: {};tag=trunk\r\nTo: {}\r\nCall-ID: {}\r\nCSeq: 2 BYE\r\nMax-Forwards: 70\r\n"
                           "Content-Length: 0\r\n\r\n",
                           ContactUri(invite), peer_.port, HeaderValue(invite, "To"), HeaderValue(invite, "From"),
                           HeaderValue(invite, "Call-ID")));
  }
  static std::string ContactUri(const std::string& request) {
    const std::string contact = HeaderValue(request, "Contact");
    // Takes the part between the angle brackets and leaves out header parameters after them; a
    // Contact without brackets is used whole.
    const auto open = contact.find('<');
    return open == std::string::npos ? contact : contact.substr(open + 1, contact.find('>') - open - 1);
  }

 private:
  int server_port_ = 0;
  SipPeer peer_;
  // Atomic because the destructor sets it while the answering thread reads it.
  std::atomic<bool> stop_{false};
  std::thread answering_;
  // Guards the queue, which the answering thread fills and the test empties.
  std::mutex mu_;
  std::vector<std::string> queue_;
};

// Holds no state of its own: a test builds a trunk and a rig from Options(), and the helpers work
// on the rig they are given. The usual order is to build the rig, tell the trunk the rig's SIP
// port, place the call and then read the INVITE.
class OutgoingCallTest : public ::testing::Test {
 protected:
  RigOptions Options(std::vector<std::string> trunks, std::string_view group_sdp = kGroupSdp) {
    RigOptions options;
    auto room = Room("1234567", "ev-1");
    room["pin"] = "4321";
    options.script = {{"rooms", {room}}};
    auto& group = options.organizations["org-1"]["phones"];
    group.Transport = "UDP";
    group.OutgoingTrunks = std::move(trunks);
    group.PhoneNumber = "+74951112233";
    group.AudioIVR = {{"welcome", "group-welcome.ogg"}};
    if (!group_sdp.empty()) group.SdpTemplate = Sdp(group_sdp);
    config::Tenant tenant{.Name = "default", .Domain = {}, .IpAddresses = {}, .SipEndpoints = {}};
    // The tenant's endpoint keeps a complete SDP even when a test gives the group a poor one, so
    // the failure the test sees comes from the group.
    tenant.SipEndpoints.push_back({.Name = "default", .Model = {}, .SipUri = {}, .NsEnabled = false,
                                   .DualVideo = false, .Sdp = Sdp(kGroupSdp)});
    options.tenants.Tenants.push_back(std::move(tenant));
    return options;
  }
  std::string TrunkAt(const Trunk& trunk) const { return "127.0.0.1:" + std::to_string(trunk.Port()); }

  static sipserver::StartCallRequest PhoneCall(std::string session = "session-1", std::string phone = "+79991234567") {
    sipserver::StartCallRequest request;
    request.set_eventid("ev-1");
    request.set_callsessionid(std::move(session));
    request.set_phonenumber(std::move(phone));
    request.set_organizationid("org-1");
    request.set_groupid("phones");
    return request;
  }
  // Starts the set-up on the rig's executor and returns at once. The future is ready when the
  // set-up ends, not the call, and get() rethrows an exception from the coroutine. Keeping the
  // future lets a test run several set-ups side by side.
  static std::future<void> Place(CallRig& rig, sipserver::StartCallRequest request) {
    auto manager = rig.ManagerPtr();
    return asio::co_spawn(rig.Executor(), manager->HandleGrpcOutgoingCall(std::move(request)), asio::use_future);
  }
  // Returns after the cancel has been carried out, so a test may look at the table and the
  // statuses straight away.
  static void Cancel(CallRig& rig, std::string session) {
    auto manager = rig.ManagerPtr();
    asio::co_spawn(rig.Executor(), manager->CancelGrpcOutgoingCall(std::move(session)), asio::use_future).get();
  }
  // The statuses the media controller was told, oldest first.
  static std::vector<CallStatus> Statuses(CallRig& rig) {
    std::vector<CallStatus> out;
    for (const auto& r :
         rig.Platform().MediaController().Requests<signalling::UpdatePhoneCallStatusRequest>("UpdatePhoneCallStatus"))
      out.push_back(r.status());
    return out;
  }
  // Waits until there are enough statuses and then compares the whole list, so one too many fails
  // as well. One that arrives later is not seen, which is why tests compare again once the call is
  // released.
  static bool StatusesAre(CallRig& rig, const std::vector<CallStatus>& want) {
    return CallRig::WaitFor([&] { return Statuses(rig).size() >= want.size(); }, 10s) && Statuses(rig) == want;
  }
  // Builds the key under which the calls table and the records know a call: the Call-ID up to "@",
  // an underscore and our From tag. Call-ID "abc@host" with the tag "t1" gives "abc_t1".
  static std::string Key(const std::string& invite) {
    const std::string id = HeaderValue(invite, "Call-ID");
    return id.substr(0, id.find('@')) + "_" + FromTag(invite);
  }
  // Nothing is left of a closed call: no table entry, no port.
  static bool AllReleased() {
    return CallRig::WaitFor([] { return CallRig::CallsOnline() == 0 && CallRig::PortsUsed() == 0; }, 10s);
  }
};

TEST_F(OutgoingCallTest, PhoneCallRingsIsAnsweredAndEndsByTheTrunksBye) {
  Trunk t;
  // The first entry has two colons and cannot be parsed. The call has to skip it, log it once and
  // go on with the second.
  CallRig rig(Options({"bad:entry:here", TrunkAt(t)}));
  t.Serve(rig.SipPort());
  Place(rig, PhoneCall()).get();
  const std::string invite = t.Next("INVITE ");
  ASSERT_FALSE(invite.empty());
  EXPECT_EQ(RequestLineOf(invite), fmt::format("INVITE sip:89991234567@127.0.0.1:{} SIP/2.0", t.Port()));
  EXPECT_NE(HeaderValue(invite, "From").find("<sip:+74951112233@"), std::string::npos) << invite;
  // The group's template holds video too; a phone call offers audio alone.
  EXPECT_EQ(MediaLines(invite), 1) << invite;
  EXPECT_NE(invite.find("m=audio "), std::string::npos);
  t.Reply(invite, 100, "Trying");
  t.Reply(invite, 180, "Ringing");
  // The 100 is reported as CONNECTING and the 180 as RINGING. The tests that leave out the 100
  // expect no CONNECTING.
  ASSERT_TRUE(StatusesAre(rig, {Status::CONNECTING, Status::RINGING}));
  t.Reply(invite, 200, "OK", kAnswer);
  // The ACK shows that the 200 and its SDP were taken.
  EXPECT_FALSE(t.Next("ACK ").empty());
  ASSERT_TRUE(StatusesAre(rig, {Status::CONNECTING, Status::RINGING, Status::SUCCESS}));
  const std::string key = Key(invite);
  auto active = rig.Record(key, [](const auto& r) { return r.Status == "ACTIVE"; });
  ASSERT_TRUE(active);
  EXPECT_EQ(active->Direction, "Outgoing");
  // The record keeps the number as it was asked for, while the request line carries the dialled
  // form beginning with 8.
  EXPECT_EQ(active->Remote, "+79991234567");
  EXPECT_EQ(active->KamuSlug, "slug-ev-1");
  EXPECT_EQ(active->TrunkAddress, TrunkAt(t) + "/UDP");
  EXPECT_EQ(rig.Log().Count("wrong trunk address for outgoing call to phone number: 89991234567"), 1);
  t.Bye(invite);
  // The server's answer to the trunk's BYE.
  EXPECT_FALSE(t.Next("SIP/2.0 200").empty());
  ASSERT_TRUE(StatusesAre(rig, {Status::CONNECTING, Status::RINGING, Status::SUCCESS, Status::COMPLETED}));
  auto finished = rig.FinishedRecord(key);
  ASSERT_TRUE(finished);
  EXPECT_EQ(finished->Status, "FINISHED: terminated by remote sip endpoint");
  EXPECT_TRUE(AllReleased());
  for (const auto& r :
       rig.Platform().MediaController().Requests<signalling::UpdatePhoneCallStatusRequest>("UpdatePhoneCallStatus")) {
    EXPECT_EQ(r.eventid(), "ev-1");
    EXPECT_EQ(r.callsessionid(), "session-1");
  }
}

// Each failure answer is reported once as its status and closes the call; a 503 sent as soon
// as the INVITE arrives may come before the set-up has put the call into the table.
TEST_F(OutgoingCallTest, FailureAnswersReportTheirStatusOnce) {
  // `reason` is the server's own phrase for the code. The trunk sends a different text below, so
  // the finished record shows that the phrase is not copied from the wire.
  const struct {
    int code;
    std::string reason;
    bool ring;
    CallStatus status;
  } rows[] = {
      {486, "Busy Here", true, Status::BUSY},      {480, "Temporarily Unavailable", true, Status::IGNORED},
      {403, "Forbidden", true, Status::NOT_EXIST}, {603, "Decline", true, Status::ERROR},
      {503, "Service Unavailable", false, Status::ERROR},
  };
  Trunk trunk;
  CallRig rig(Options({TrunkAt(trunk)}));
  trunk.Serve(rig.SipPort());
  // All rows run on one rig, whose recorded statuses add up, so this list grows with each call and
  // a duplicate from an earlier row would show in the next comparison.
  std::vector<CallStatus> want;
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.code);
    Place(rig, PhoneCall("session-" + std::to_string(++n))).get();
    const std::string invite = trunk.Next("INVITE ");
    ASSERT_FALSE(invite.empty());
    if (row.ring) {
      trunk.Reply(invite, 180, "Ringing");
      want.push_back(Status::RINGING);
    }
    trunk.Reply(invite, row.code, "Whatever The Trunk Says");
    // A final failure is acknowledged too; without the ACK the trunk would have to send it again.
    EXPECT_FALSE(trunk.Next("ACK ").empty());
    want.push_back(row.status);
    ASSERT_TRUE(StatusesAre(rig, want));
    auto finished = rig.FinishedRecord(Key(invite));
    ASSERT_TRUE(finished);
    EXPECT_EQ(finished->Status, fmt::format("FINISHED: call failed, status: {} {}", row.code, row.reason));
    EXPECT_TRUE(AllReleased());
  }
  // Compared once more after everything is released, to catch a second report that came late.
  EXPECT_EQ(Statuses(rig), want);
}

TEST_F(OutgoingCallTest, FastRefusalsBeforeTheCallIsInTheTableAreNeverLost) {
  Trunk trunk;
  CallRig rig(Options({TrunkAt(trunk)}));
  trunk.Serve(rig.SipPort());
  constexpr int kCalls = 20;
  std::vector<std::future<void>> placed;
  // The futures are kept without waiting, so the set-ups overlap and a refusal can arrive while
  // its call is not yet in the table.
  for (int i = 0; i < kCalls; ++i) placed.push_back(Place(rig, PhoneCall("fast-" + std::to_string(i))));
  for (int i = 0; i < kCalls; ++i) {
    const std::string invite = trunk.Next("INVITE ");
    ASSERT_FALSE(invite.empty());
    // The INVITEs come in no fixed order. Each answer is built from the headers of the INVITE at
    // hand, so the order does not matter.
    trunk.Reply(invite, 486, "Busy Here");
  }
  for (auto& p : placed) p.get();
  // Exactly one status for each of the 20 calls: fewer would mean a lost refusal, more a repeated
  // one.
  ASSERT_TRUE(CallRig::WaitFor([&] { return Statuses(rig).size() == kCalls; }, 15s)) << Statuses(rig).size();
  for (auto status : Statuses(rig)) EXPECT_EQ(status, Status::BUSY);
  EXPECT_TRUE(AllReleased());
}

TEST_F(OutgoingCallTest, AnInviteNobodyAnswersTimesOut) {
  Trunk trunk;
  auto options = Options({TrunkAt(trunk)});
  // The SIP standard gives up on an unanswered INVITE after 64 times T1. With 10 ms that is 640
  // ms, where the usual 500 ms would take 32 seconds, longer than StatusesAre() waits.
  options.timings.StackTimers = sipstack::transaction::TimerValues{.t1 = 10ms, .t2 = 80ms, .t4 = 50ms, .trying = 40ms};
  CallRig rig(options);
  trunk.Serve(rig.SipPort());
  Place(rig, PhoneCall()).get();
  const std::string invite = trunk.Next("INVITE ");
  ASSERT_FALSE(invite.empty());
  // Silence is reported as IGNORED, the same status as a 480, and not as ERROR.
  ASSERT_TRUE(StatusesAre(rig, {Status::IGNORED}));
  auto finished = rig.FinishedRecord(Key(invite));
  ASSERT_TRUE(finished);
  EXPECT_EQ(finished->Status, "FINISHED: call timed out");
  EXPECT_TRUE(AllReleased());
}

TEST_F(OutgoingCallTest, CancelCallOfARingingCallSendsCancelAndReportsCancelledOnly) {
  Trunk trunk;
  CallRig rig(Options({TrunkAt(trunk)}));
  trunk.Serve(rig.SipPort());
  Place(rig, PhoneCall("ringing")).get();
  const std::string invite = trunk.Next("INVITE ");
  ASSERT_FALSE(invite.empty());
  trunk.Reply(invite, 180, "Ringing");
  ASSERT_TRUE(StatusesAre(rig, {Status::RINGING}));
  const std::string key = Key(invite);
  // The status may be reported before the call is entered in the table, and the cancels below look
  // it up there.
  ASSERT_TRUE(CallRig::WaitFor([&] { return rig.Manager().GetCall(key) != nullptr; }));
  // Neither an unknown nor an empty call session id matches it.
  Cancel(rig, "someone-else");
  Cancel(rig, "");
  EXPECT_NE(rig.Manager().GetCall(key), nullptr);
  EXPECT_EQ(Statuses(rig), std::vector<CallStatus>{Status::RINGING});
  // Only this id is the call's own, so the CANCEL read next is its effect: the checks above showed
  // the call still there and no new status.
  Cancel(rig, "ringing");
  const std::string cancel = trunk.Next("CANCEL ");
  ASSERT_FALSE(cancel.empty());
  trunk.Reply(cancel, 200, "OK");
  // After the 200 for the CANCEL the INVITE still needs its own final answer, which is this 487.
  trunk.Reply(invite, 487, "Request Terminated");
  auto finished = rig.FinishedRecord(key);
  ASSERT_TRUE(finished);
  EXPECT_EQ(finished->Status, "FINISHED: canceled by conference owner");
  EXPECT_TRUE(AllReleased());
  // Checked after the release, so that a failure status made from the 487 would be seen.
  EXPECT_EQ(Statuses(rig), (std::vector<CallStatus>{Status::RINGING, Status::CANCELLED}));
}

// Refusals before the call exists: ERROR reported with the event's id, nothing sent to the
// trunk, nothing held.
TEST_F(OutgoingCallTest, SetUpFailuresReportError) {
  // An empty `log` means that the message is not checked. "ev-404" is not among the rooms of the
  // script, and both entries of "no usable trunk" have too many colons to be parsed.
  const struct {
    std::string name;
    std::vector<std::string> trunks;
    std::string_view group_sdp;
    std::string phone, event, log;
  } rows[] = {
      {"unknown room", {"127.0.0.1:5"}, kGroupSdp, "+79991234567", "ev-404", ""},
      {"group without media", {"127.0.0.1:5"}, "v=0\r\no=- 1 1 IN IP4 192.0.2.1\r\ns=-\r\nt=0 0\r\n", "+79991234567",
       "ev-1", "error on inviting: invalid group: a field is empty"},
      {"group without trunks", {}, kGroupSdp, "+79991234567", "ev-1", "error on inviting: invalid group: a field is empty"},
      {"no usable trunk", {"a:b:c", "x:y:z"}, kGroupSdp, "+79991234567", "ev-1",
       "error on inviting: cannot connect any trunk"},
      {"a line feed in the number", {"127.0.0.1:5"}, kGroupSdp, "+7999\r\nX-Injected: 1", "ev-1",
       "error on inviting: invalid phone number: control character"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A new rig for each row, since trunks and template are part of its options. The recorded
    // statuses and the log start empty, which the checks for exactly one of each rely on.
    CallRig rig(Options(row.trunks, row.group_sdp));
    auto request = PhoneCall("s", row.phone);
    request.set_eventid(row.event);
    Place(rig, request).get();
    ASSERT_TRUE(StatusesAre(rig, {Status::ERROR}));
    const auto reports =
        rig.Platform().MediaController().Requests<signalling::UpdatePhoneCallStatusRequest>("UpdatePhoneCallStatus");
    // The index is valid because the check above found exactly one status.
    EXPECT_EQ(reports[0].eventid(), row.event);
    if (!row.log.empty()) EXPECT_EQ(rig.Log().Count(row.log), 1) << row.log;
    // A set-up that fails must not keep media ports.
    EXPECT_EQ(CallRig::PortsUsed(), 0);
    EXPECT_EQ(CallRig::CallsOnline(), 0);
  }
}

// A calls manager whose SIP stack never started (its listener failed) refuses the call.
TEST_F(OutgoingCallTest, NoSipStackReportsError) {
  CallRig rig(Options({"127.0.0.1:5"}));
  const auto& base = rig.Manager().Base();
  auto cfg = std::make_shared<config::Config>(rig.Config());
  // A second manager on the rig's executor, database and platform clients. The test never starts a
  // SIP stack for it, and its reports still reach the rig's fake media controller.
  auto idle = sipcall::NewSipCallsManager(rig.Executor(), cfg, rig.Db(), logger::Logger(), "sip:idle@127.0.0.1:1",
                                          "127.0.0.1:1", "idle", 10s, base.MediaControllerClient, base.ApiClient,
                                          *base.Tenants, *base.Organizations, *base.Payloads);
  ASSERT_TRUE(idle);
  asio::co_spawn(rig.Executor(), (*idle)->HandleGrpcOutgoingCall(PhoneCall()), asio::use_future).get();
  EXPECT_TRUE(StatusesAre(rig, {Status::ERROR}));
  sipcall::StartOutgoingParams rest;
  rest.KamuRoom = "1234567";
  rest.Remote = "sip:a@127.0.0.1";
  auto placed = asio::co_spawn(rig.Executor(), (*idle)->HandleRestOutgoingCall(rest), asio::use_future).get();
  // The two entries differ in how they fail: a phone call reports ERROR to the media controller,
  // while a call from the administration API hands the error back to its caller.
  ASSERT_FALSE(placed);
  EXPECT_EQ(placed.error().Text(), "the SIP stack is not running");
}

// ---- calls to a SIP terminal ----

class OutgoingTerminalTest : public OutgoingCallTest {
 protected:
  // The trunk may be named by its id or by its name; with both empty the default trunk is used.
  static sipcall::StartOutgoingParams Rest(std::string remote, std::string trunk_id = "", std::string trunk_name = "") {
    return {.KamuSlug = {}, .KamuRoom = "1234567", .Remote = std::move(remote), .Bandwidth = 0,
            .TrunkID = std::move(trunk_id), .TrunkName = std::move(trunk_name)};
  }
  // Waits for the set-up and returns the record of the new call or the reason it was refused. The
  // terminal's answer comes later, so the record says NEW.
  static common::Result<database::datatypes::Call> PlaceRest(CallRig& rig, sipcall::StartOutgoingParams params) {
    auto manager = rig.ManagerPtr();
    return asio::co_spawn(rig.Executor(), manager->HandleRestOutgoingCall(std::move(params)), asio::use_future).get();
  }
};

TEST_F(OutgoingTerminalTest, DefaultTrunkDialsTheRemoteAndTheRecordFollowsTheCall) {
  // The group gets no trunks, as a call to a terminal finds its way through the remote or a stored
  // trunk.
  CallRig rig(Options({}));
  Trunk trunk;
  trunk.Serve(rig.SipPort());
  auto placed = PlaceRest(rig, Rest(fmt::format("sip:alice@127.0.0.1:{};transport=udp", trunk.Port())));
  ASSERT_TRUE(placed) << placed.error().Text();
  EXPECT_EQ(placed->Status, "NEW");
  EXPECT_EQ(placed->Direction, "Outgoing");
  EXPECT_EQ(placed->TrunkName, "default");
  EXPECT_EQ(placed->TrunkAddress, fmt::format("127.0.0.1:{}/UDP", trunk.Port()));
  EXPECT_FALSE(placed->Start.empty());
  // The record holds the pin of the room, not the "1234567" it was asked for by.
  EXPECT_EQ(placed->KamuRoom, "4321");
  const std::string invite = trunk.Next("INVITE ");
  ASSERT_FALSE(invite.empty());
  EXPECT_EQ(RequestLineOf(invite), fmt::format("INVITE sip:alice@127.0.0.1:{} SIP/2.0", trunk.Port()));
  // The default trunk has no number of its own here, so the pin becomes the user of the From
  // header, with the room's slug as the display name.
  EXPECT_NE(HeaderValue(invite, "From").find("\"slug-ev-1\" <sip:4321@"), std::string::npos) << invite;
  // The returned id is the key of the calls table, which lets the caller find the running call
  // with it, as is done below.
  EXPECT_EQ(placed->ID, Key(invite));
  trunk.Reply(invite, 200, "OK", kAnswer);
  EXPECT_FALSE(trunk.Next("ACK ").empty());
  ASSERT_TRUE(rig.Record(placed->ID, [](const auto& r) { return r.Status == "ACTIVE"; }));
  // Nothing is reported for a call an operator placed.
  EXPECT_EQ(rig.Platform().MediaController().Calls("UpdatePhoneCallStatus"), 0u);
  auto c = rig.Manager().GetCall(placed->ID);
  ASSERT_NE(c, nullptr);
  // An answered call that is closed from our side ends with a BYE to the terminal.
  asio::co_spawn(rig.Executor(), c->CloseCallExecution("stopped by SIP Admin API user"), asio::use_future).get();
  EXPECT_FALSE(trunk.Next("BYE ").empty());
  EXPECT_TRUE(AllReleased());
}

TEST_F(OutgoingTerminalTest, RoutesAreTriedOnlyWhenHealthy) {
  CallRig rig(Options({}));
  Trunk trunk;
  trunk.Serve(rig.SipPort());
  auto& db = rig.Db();
  // The default call profile is looked up by the same id as the default trunk. The trunks made
  // below refer to it.
  auto profile = db.GetCallProfileByID(sipcall::kDefaultTrunkID);
  ASSERT_TRUE(profile);
  const auto make = [&](std::string name, std::vector<std::string> statuses, std::string cli = "") {
    database::datatypes::Trunk t{.ID = {}, .Name = std::move(name), .Routes = {}, .CallProfileID = profile->ID,
                                 .CliNumber = std::move(cli)};
    for (std::size_t i = 0; i < statuses.size(); ++i)
      t.Routes.push_back({.ID = {}, .Address = "127.0.0.1", .Port = trunk.Port(), .Transport = "udp", .Status = {}});
    // The trunk is stored first and the statuses are written afterwards, because the update needs
    // the route ids that the stored record carries.
    auto created = db.CreateTrunk(t);
    EXPECT_TRUE(created);
    for (std::size_t i = 0; i < statuses.size(); ++i)
      EXPECT_TRUE(db.UpdateTrunkAddrStatusByID(created->ID, created->Routes[i].ID, statuses[i]));
    return *created;
  };
  // None of these counts as healthy: a failure, a route not checked yet and "ok" in lower case. A
  // route has to say exactly "OK".
  const auto sick = make("sick", {"FAILED: timeout", "", "ok"});
  auto refused = PlaceRest(rig, Rest("2001", sick.ID));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "sending invite error: no trunk routes available");
  EXPECT_EQ(CallRig::PortsUsed(), 0);

  // One healthy route among several is enough. The trunk is looked up by name this time, and its
  // own number goes into the From header in place of the pin.
  const auto healthy = make("pbx", {"FAILED: timeout", "OK"}, "74950001122");
  auto placed = PlaceRest(rig, Rest("2001", "", "pbx"));
  ASSERT_TRUE(placed) << placed.error().Text();
  const std::string invite = trunk.Next("INVITE ");
  ASSERT_FALSE(invite.empty());
  EXPECT_EQ(RequestLineOf(invite), fmt::format("INVITE sip:2001@127.0.0.1:{} SIP/2.0", trunk.Port()));
  EXPECT_NE(HeaderValue(invite, "From").find("<sip:74950001122@"), std::string::npos) << invite;
  EXPECT_EQ(placed->TrunkID, healthy.ID);
  EXPECT_EQ(placed->TrunkAddress, fmt::format("127.0.0.1:{}/UDP", trunk.Port()));
  trunk.Reply(invite, 486, "Busy Here");
  auto finished = rig.FinishedRecord(placed->ID);
  ASSERT_TRUE(finished);
  EXPECT_EQ(finished->Status, "FINISHED: call failed, status: 486 Busy Here");
  EXPECT_TRUE(AllReleased());

  // The route is healthy, so the refusal comes from the number alone: with the line break in it
  // the From header would have brought in another header.
  const auto injected = make("injected", {"OK"}, "7495\r\nX-Injected: 1");
  auto bad_cli = PlaceRest(rig, Rest("2001", injected.ID));
  ASSERT_FALSE(bad_cli);
  EXPECT_EQ(bad_cli.error().Text(), "invalid trunk 'cli_number': control character");
  auto bad_remote = PlaceRest(rig, Rest("2001\n@10.0.0.1"));
  ASSERT_FALSE(bad_remote);
  EXPECT_EQ(bad_remote.error().Text(), "invalid 'remote' field: control character in SIP URI");
  EXPECT_EQ(CallRig::PortsUsed(), 0);
  // The refused calls sent nothing, which a wait of 300 ms confirms.
  EXPECT_TRUE(trunk.Next("INVITE ", 300ms).empty());
}

// The health check's statuses pick the route: a dead one fails, the answering one carries the
// call.
TEST_F(OutgoingTerminalTest, HealthCheckedRoutesCarryTheCall) {
  auto options = Options({});
  // Short intervals, so that the dead route is found out within the time WaitFor() allows.
  options.registrar.HealthCheck = 50ms;
  options.registrar.OptionsTimeout = 300ms;
  CallRig rig(options);
  Trunk trunk;
  trunk.Serve(rig.SipPort());
  // Comes after Serve(), because the answering thread sends to the port set there. The INVITE is
  // then read from the trunk's queue.
  trunk.AnswerOptions();
  // A socket that is open but never answers, so its OPTIONS run into the timeout.
  SipPeer dead;
  auto& db = rig.Db();
  database::datatypes::Trunk checked;
  checked.Name = "checked";
  checked.CallProfileID = std::string(sipcall::kDefaultTrunkID);
  // The dead route is put first, so taking routes in order without looking at their status would
  // send the call there.
  for (int port : {dead.port, trunk.Port()})
    checked.Routes.push_back({.ID = {}, .Address = "127.0.0.1", .Port = port, .Transport = "udp", .Status = {}});
  auto created = db.CreateTrunk(checked);
  ASSERT_TRUE(created);
  // Both statuses have to be written before the call is placed, as the choice of a route rests on
  // them.
  ASSERT_TRUE(CallRig::WaitFor([&] {
    auto now = db.GetTrunkByID(created->ID);
    return now && now->Routes[0].Status.starts_with("FAILED: ") && now->Routes[1].Status == "OK";
  })) << db.GetTrunkByID(created->ID)->Routes[0].Status;
  auto placed = PlaceRest(rig, Rest("2001", created->ID));
  ASSERT_TRUE(placed) << placed.error().Text();
  const std::string invite = trunk.Next("INVITE ");
  ASSERT_FALSE(invite.empty());
  EXPECT_EQ(RequestLineOf(invite), fmt::format("INVITE sip:2001@127.0.0.1:{} SIP/2.0", trunk.Port()));
  trunk.Reply(invite, 486, "Busy Here");
  EXPECT_TRUE(AllReleased());
}

// The user part is escaped, so that no character of a dialled text changes the request.
TEST_F(OutgoingTerminalTest, TheUserPartIsEscaped) {
  CallRig rig(Options({}));
  Trunk trunk;
  trunk.Serve(rig.SipPort());
  // The user part stands for "a@b>c d". Sent without the escapes, the "@" would move the start of
  // the host and the space would break the request line.
  auto placed = PlaceRest(rig, Rest(fmt::format("sip:a%40b%3Ec%20d@127.0.0.1:{};transport=udp", trunk.Port())));
  ASSERT_TRUE(placed) << placed.error().Text();
  const std::string invite = trunk.Next("INVITE ");
  EXPECT_EQ(RequestLineOf(invite), fmt::format("INVITE sip:a%40b%3Ec%20d@127.0.0.1:{} SIP/2.0", trunk.Port()));
  trunk.Reply(invite, 603, "Decline");
  EXPECT_TRUE(AllReleased());
}

TEST_F(OutgoingTerminalTest, StationAddressTakesTheRequestLine) {
  Trunk trunk;
  auto options = Options({"trunk.example.com:5070"});
  // The address is moved into the lambda as its own copy, so it does not hang on a local variable
  // when the rig calls it with its configuration.
  options.configure = [station = "127.0.0.1:" + std::to_string(trunk.Port())](config::Config& cfg) {
    cfg.SipStationAddress = station;
  };
  CallRig rig(options);
  trunk.Serve(rig.SipPort());
  Place(rig, PhoneCall()).get();
  const std::string invite = trunk.Next("INVITE ");
  ASSERT_FALSE(invite.empty());
  // With a station address set, the INVITE is addressed and sent to the station. The To header
  // keeps the group's own trunk entry, so the station can still see which trunk was meant.
  EXPECT_EQ(RequestLineOf(invite), fmt::format("INVITE sip:89991234567@127.0.0.1:{} SIP/2.0", trunk.Port()));
  EXPECT_NE(HeaderValue(invite, "To").find("sip:89991234567@trunk.example.com:5070"), std::string::npos) << invite;
  trunk.Reply(invite, 486, "Busy Here");
  EXPECT_TRUE(AllReleased());
}

}  // namespace
}  // namespace callctl
