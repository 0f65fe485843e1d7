// The gRPC entry in-process, with a grpc++ client: StartCall and CancelCall answered at once
// and carried out on the calls' executor against a hand-written trunk, the call groups of an
// organization, the key-frame requests of the transcoders routed by their output ids to a
// recording relay, the refusal once the calls manager stops, and the listen address.

#include <sys/socket.h>

#include <thread>

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <gtest/gtest.h>

#include "internal/grpcserver/grpc_server.h"
#include "pkg/flatsdp/reader.h"
#include "test/callctl/call_rig.h"
#include "test/callctl/entry_client.h"
#include "test/callctl/recording_call.h"
#include "test/fakes/recording_retranslator.h"

namespace callctl {
namespace {

using Status = signalling::UpdatePhoneCallStatusRequest;

// The constructor parses this text and dereferences the result unchecked, so it has to stay valid
// SDP. Both call groups and the default tenant's endpoint take it as their template: a single
// audio section with PCMU, at port 0.
constexpr std::string_view kEntryGroupSdp =
    "v=0\r\no=- 1 1 IN IP4 192.0.2.1\r\ns=-\r\nc=IN IP4 192.0.2.1\r\nt=0 0\r\n"
    "m=audio 0 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n";

// Each test gets its own rig, gRPC server and clients. The members are built and destroyed in an
// order that matters: the trunk's port goes into the call group, the rig's manager into the
// server, and the server's port into the clients.
class GrpcEntryTest : public ::testing::Test {
 protected:
  GrpcEntryTest() {
    RigOptions options;
    options.script = {{"rooms", {Room("1234567", "ev-1")}}};
    auto& group = options.organizations["org-1"]["phones"];
    group.Transport = "UDP";
    group.OutgoingTrunks = {"127.0.0.1:" + std::to_string(trunk_.port)};
    group.PhoneNumber = "+74951112233";
    group.SdpTemplate = *flatsdp::Parse(kEntryGroupSdp);
    // `group` is still a reference into the same container while entries are added here and on the
    // next line, so the container must keep references to its elements valid on insertion.
    options.organizations["org-1"]["sales"] = group;
    options.organizations["default"]["default"] = group;
    config::Tenant tenant;
    tenant.Name = "default";
    tenant.SipEndpoints.push_back({.Name = "default", .Model = {}, .SipUri = {}, .NsEnabled = false,
                                   .DualVideo = false, .Sdp = *flatsdp::Parse(kEntryGroupSdp)});
    options.tenants.Tenants.push_back(std::move(tenant));
    rig_ = std::make_unique<CallRig>(std::move(options));
    // A copy of the rig's configuration, so that the host and port set below reach the gRPC server
    // and leave the rig's own settings alone.
    auto cfg = std::make_shared<config::Config>(rig_->Config());
    cfg->GRPC.Host = "127.0.0.1";
    // Port 0 lets the system pick a free port, which keeps parallel test runs apart. The real one
    // is read back through Port().
    cfg->GRPC.Port = 0;
    server_ = std::make_unique<grpcserver::GRPCServer>(cfg, logger::Logger(), *rig_->Manager().Base().Organizations,
                                                       rig_->ManagerPtr(), rig_->Executor());
    // Start() keeps its thread until Shutdown(), so it runs beside the test. Its result is
    // dropped; a server that fails to start shows up in the wait below as a port that stays 0.
    serving_ = std::thread([this] { (void)server_->Start(); });
    // Both clients need the real port, so the wait has to come before the channel is made. EXPECT
    // is used because gtest's ASSERT macros return from the function and cannot be used in a
    // constructor.
    EXPECT_TRUE(CallRig::WaitFor([this] { return server_->Port() != 0; }));
    auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(server_->Port()),
                                       grpc::InsecureChannelCredentials());
    entry_ = std::make_unique<EntryClient>(server_->Port());
    callbacks_ = transcoder_server_callbacks::TranscoderServerCallbacks::NewStub(channel);
  }
  ~GrpcEntryTest() override {
    // Shutdown() has to come before join(), which would otherwise wait forever for Start() to
    // return. Without the join, destroying the running std::thread would terminate the program.
    server_->Shutdown();
    serving_.join();
  }

  grpc::Status StartCall(const std::string& session) { return entry_->StartCall(session); }
  grpc::Status CancelCall(const std::string& session) { return entry_->CancelCall(session); }
  grpc::Status KeyFrame(const std::string& event, const std::string& id) {
    transcoder_server_callbacks::RequestKeyFrameRequest request;
    request.set_eventid(event);
    request.set_id(id);
    transcoder_server_callbacks::RequestKeyFrameResponse response;
    grpc::ClientContext context;
    return callbacks_->RequestKeyFrame(&context, request, &response);
  }
  std::vector<sipcall::CallStatus> Statuses() {
    std::vector<sipcall::CallStatus> out;
    for (const auto& r : rig_->Platform().MediaController().Requests<signalling::UpdatePhoneCallStatusRequest>(
             "UpdatePhoneCallStatus"))
      out.push_back(r.status());
    return out;
  }
  // An answer to one of the server's requests, from the trunk.
  void Reply(const std::string& request, int code, std::string_view reason) {
    // The server matches an answer to its request by the headers copied here, so `request` must be
    // the very text that was received. The To tag is the same for each answer, which keeps a 180
    // and a later 487 in one dialog.
    trunk_.Send(rig_->SipPort(),
                fmt::format("SIP/2.0 {} {}\r\nVia: {}\r\nFrom: {}\r\nTo: {};tag=trunk\r\nCall-ID: {}\r\nCSeq: {}\r\n"
                            "Content-Length: 0\r\n\r\n",
                            code, reason, HeaderValue(request, "Via"), HeaderValue(request, "From"),
                            HeaderValue(request, "To"), HeaderValue(request, "Call-ID"), HeaderValue(request, "CSeq")));
  }

  // Declared first, so its port exists when the constructor body writes it into the call group,
  // and it is destroyed after the rig and the server.
  SipPeer trunk_;
  std::unique_ptr<CallRig> rig_;
  std::unique_ptr<grpcserver::GRPCServer> server_;
  std::thread serving_;
  std::unique_ptr<EntryClient> entry_;
  std::unique_ptr<transcoder_server_callbacks::TranscoderServerCallbacks::Stub> callbacks_;
};

// StartCall is answered before the INVITE goes out (the room lookup is held back), and
// CancelCall of the ringing call cancels it.
TEST_F(GrpcEntryTest, StartCallAnswersAtOnceAndCancelCallEndsTheRingingCall) {
  // The delay opens the gap the test looks into: StartCall returns while the room lookup still
  // waits, and the 100 ms look for an INVITE ends well before the 300 ms are over.
  rig_->Platform().Api().Delay("GetEventByID", 300ms);
  ASSERT_TRUE(StartCall("session-1").ok());
  EXPECT_TRUE(trunk_.Until("INVITE ", 100ms).empty());
  const std::string invite = trunk_.Until("INVITE ");
  ASSERT_FALSE(invite.empty());
  Reply(invite, 180, "Ringing");
  ASSERT_TRUE(CallRig::WaitFor([&] { return Statuses().size() == 1; }));
  // The RINGING status can be reported before the call is in the calls table, and CancelCall needs
  // to find it there.
  ASSERT_TRUE(CallRig::WaitFor([&] { return CallRig::CallsOnline() == 1; }));
  // An empty and an unknown session id are answered OK too, so the RPC status does not tell
  // whether a call was found. The CANCEL on the wire and the final statuses do.
  ASSERT_TRUE(CancelCall("").ok());
  ASSERT_TRUE(CancelCall("session-2").ok());
  ASSERT_TRUE(CancelCall("session-1").ok());
  const std::string cancel = trunk_.Until("CANCEL ");
  ASSERT_FALSE(cancel.empty());
  // Cancelling takes two answers in SIP: 200 closes the CANCEL's own transaction, and 487 is the
  // final answer to the INVITE, after which the call can release its ports.
  Reply(cancel, 200, "OK");
  Reply(invite, 487, "Request Terminated");
  ASSERT_TRUE(CallRig::WaitFor([&] { return CallRig::CallsOnline() == 0 && CallRig::PortsUsed() == 0; }));
  // The 487 must not add a failure status of its own after CANCELLED.
  EXPECT_EQ(Statuses(), (std::vector<sipcall::CallStatus>{Status::RINGING, Status::CANCELLED}));
}

TEST_F(GrpcEntryTest, CallGroupsOfAnOrganization) {
  const auto groups = [&](const std::string& org) {
    sipserver::GetCallGroupsRequest request;
    request.set_organizationid(org);
    sipserver::GetCallGroupsResponse response;
    grpc::ClientContext context;
    EXPECT_TRUE(entry_->Stub().GetCallGroupsByOrgID(&context, request, &response).ok());
    std::vector<std::string> out(response.groupids().begin(), response.groupids().end());
    // Sorted because the test does not depend on the order in which the groups are returned.
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(groups("org-1"), (std::vector<std::string>{"phones", "sales"}));
  // Organization ids are compared with their case. An organization that is not found gives an
  // empty list with an OK status, and the "default" organization does not stand in for it.
  EXPECT_EQ(groups("ORG-1"), std::vector<std::string>{});
  EXPECT_EQ(groups("nobody"), std::vector<std::string>{});
}

TEST(GrpcEntryIdsTest, OutputIdsReduceToTheCallId) {
  using grpcserver::KeyFrameStream;
  // The suffix picks the stream and is cut off; then the last five characters go if more than five
  // remain. "call-1_abcd_kamumain" becomes "call-1_abcd" (11 characters) and then "call-1";
  // "abcde" stays whole, while "abcdef" shrinks to "a". An id without a known suffix is kept as it
  // is and means the main SIP video.
  const struct {
    std::string id, call;
    KeyFrameStream stream;
  } rows[] = {
      {"call-1_abcd_kamumain", "call-1", KeyFrameStream::kSipMainVideo},
      {"call-1_abcd_content", "call-1", KeyFrameStream::kSipContent},
      {"call-1_abcd_kamucontent", "call-1", KeyFrameStream::kPlatformContent},
      {"c_kamumain", "c", KeyFrameStream::kSipMainVideo},
      {"abcde_kamumain", "abcde", KeyFrameStream::kSipMainVideo},
      {"abcdef_kamumain", "a", KeyFrameStream::kSipMainVideo},
      {"call-1", "call-1", KeyFrameStream::kSipMainVideo},
  };
  for (const auto& row : rows) {
    const auto target = grpcserver::ReduceOutputID(row.id);
    EXPECT_EQ(target.call_id, row.call) << row.id;
    EXPECT_EQ(target.stream, row.stream) << row.id;
  }
}

TEST_F(GrpcEntryTest, KeyFrameRequestsReachTheStreamTheyName) {
  auto relay = std::make_shared<fakes::RecordingRetranslator>();
  auto call = std::make_shared<RecordingCall>(rig_->ManagerPtr(), "key_1", "call-1", "ev-1");
  call->SetServices({.Relay = relay, .MediaPlayer = nullptr, .BFCPService = nullptr});
  rig_->Manager().AddCall("key_1", call);
  // Joins what the relay and the call recorded, so comparing the whole list also shows that
  // nothing else was asked of either.
  const auto asked = [&] {
    auto calls = relay->Calls();
    for (const auto& c : call->Calls()) calls.push_back(c);
    return calls;
  };
  // Not confirmed yet: only the platform's content is asked for.
  ASSERT_TRUE(KeyFrame("ev-1", "call-1_abcd_kamumain").ok());
  ASSERT_TRUE(KeyFrame("ev-1", "call-1_abcd_kamucontent").ok());
  EXPECT_EQ(asked(), std::vector<std::string>{"SendPLIWebRTCContent"});
  // This flag is the gate for the two SIP streams. The same kamumain request sent before it was
  // set returned OK and asked for nothing.
  call->GetAtomicSignals().IsCallConfirmed = true;
  ASSERT_TRUE(KeyFrame("ev-1", "call-1_abcd_kamumain").ok());
  ASSERT_TRUE(KeyFrame("ev-1", "call-1_abcd_content").ok());
  // Another event, another call: nothing.
  ASSERT_TRUE(KeyFrame("ev-2", "call-1_abcd_kamumain").ok());
  ASSERT_TRUE(KeyFrame("ev-1", "call-2_abcd_kamumain").ok());
  // Four kamumain requests were sent, but the unconfirmed one and those for the wrong event or
  // call must not count.
  EXPECT_EQ(relay->Count("RequestSipMainVideoKeyFrame"), 1u);
  EXPECT_EQ(relay->Count("RequestSipContentKeyFrame"), 1u);
  EXPECT_EQ(rig_->Manager().GetCall("key_1"), call);
  // The entry was put into the table by hand and no call run ends it, so the test removes it
  // itself.
  rig_->Manager().DeleteCall("key_1");
}

TEST_F(GrpcEntryTest, RefusedOnceTheCallsManagerStops) {
  // The server keeps listening after this, so UNAVAILABLE below comes from its handlers and not
  // from a lost connection.
  server_->RefuseCalls();
  EXPECT_EQ(StartCall("s").error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(CancelCall("s").error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(KeyFrame("ev-1", "x_kamumain").error_code(), grpc::StatusCode::UNAVAILABLE);
  // A refused StartCall leaves no trace: no INVITE within 200 ms, and no status for a call that
  // was never accepted.
  EXPECT_TRUE(trunk_.Until("INVITE ", 200ms).empty());
  EXPECT_EQ(rig_->Platform().MediaController().Calls("UpdatePhoneCallStatus"), 0u);
}

// The port is bound on GRPC.Host only.
TEST_F(GrpcEntryTest, ListensOnTheConfiguredHostOnly) {
  const auto connects = [&](const char* host) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(server_->Port()));
    inet_pton(AF_INET, host, &addr.sin_addr);
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    return ok;
  };
  EXPECT_TRUE(connects("127.0.0.1"));
  EXPECT_FALSE(connects("127.0.0.2"));
}

}  // namespace
}  // namespace callctl
