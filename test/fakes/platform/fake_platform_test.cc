// The fake platform process: its ready line, the rooms of its script answered over gRPC, every
// request as a JSON line, the commands of its standard input, and the clip its translator
// outputs play.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <grpcpp/create_channel.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "proto/api_client/api_client.grpc.pb.h"
#include "proto/mediacontroller/mediacontroller.grpc.pb.h"
#include "test/tools/process/process.h"
#include "test/util/files.h"

namespace fakes::platform {
namespace {

using nlohmann::json;
using testproc::Process;

// Gives null when the output has ended and a discarded value when the line is no JSON; neither
// equals an expected answer. Each call takes one line, and requests and command answers share the
// stream, so a test has to read them all in the order it caused them.
json NextJson(Process& p) {
  auto line = p.ReadLine(Process::kStdout);
  return line ? json::parse(*line, nullptr, false) : json();
}

TEST(FakePlatformProcess, AnswersItsScriptAndTakesCommands) {
  testutil::TempDir dir("fake-platform");
  const std::string script = dir.File("script.json");
  // By nlohmann's brace rules, the extra pair around the room makes "rooms" an array of one
  // object, and {"guest_access"} an array of one string.
  testutil::WriteFile(script, json{{"rooms", {{{"number", "1234567"}, {"slug", "room-a"}, {"id", "ev-1"},
                                               {"organization", "org-1"}, {"params", {"guest_access"}}}}}}
                                  .dump());
  auto p = Process::Start({FAKE_PLATFORM_BINARY, script}, {.pipe_stdout = true, .log = {}, .pipe_stdin = true});
  ASSERT_NE(p, nullptr);
  const json ready = NextJson(*p);
  ASSERT_TRUE(ready.value("ready", false)) << ready;
  EXPECT_GT(ready["signalling_port"].get<int>(), 0);
  auto stub = proto::ApiClients::NewStub(grpc::CreateChannel(
      "127.0.0.1:" + std::to_string(ready["grpc_port"].get<int>()), grpc::InsecureChannelCredentials()));

  struct Case {
    std::string number;
    grpc::StatusCode code;
    std::string event_id;
  };
  for (const Case& c : {Case{"1234567", grpc::StatusCode::OK, "ev-1"}, Case{"7654321", grpc::StatusCode::NOT_FOUND, ""}}) {
    SCOPED_TRACE(c.number);
    grpc::ClientContext context;
    proto::GetEventBySIPNumberRequest request;
    request.set_sip_number(c.number);
    proto::EventResponse response;
    EXPECT_EQ(stub->GetEventBySipNumber(&context, request, &response).error_code(), c.code);
    EXPECT_EQ(response.event().id(), c.event_id);
    if (c.code == grpc::StatusCode::OK) {
      EXPECT_EQ(response.organization().id(), "org-1");
      EXPECT_EQ(response.params(0), "guest_access");
    }
    // Failed look-ups are reported too, since the observer sees a request whatever its outcome.
    const json seen = NextJson(*p);
    EXPECT_EQ(seen["rpc"], "GetEventBySipNumber");
    EXPECT_EQ(seen["request"]["sip_number"], c.number);
  }

  // This script has only "rpcs", so the rooms stay as they were; the number found above now fails
  // because the scripted failure takes the place of the look-up.
  ASSERT_TRUE(p->WriteLine(R"({"cmd":"script","rpcs":{"GetEventBySipNumber":{"fail":{"code":14,"message":"down"}}}})"));
  EXPECT_EQ(NextJson(*p), (json{{"ok", "script"}}));
  {
    grpc::ClientContext context;
    proto::GetEventBySIPNumberRequest request;
    request.set_sip_number("1234567");
    proto::EventResponse response;
    const auto status = stub->GetEventBySipNumber(&context, request, &response);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE);
    EXPECT_EQ(status.error_message(), "down");
    EXPECT_EQ(NextJson(*p)["rpc"], "GetEventBySipNumber");
  }
  ASSERT_TRUE(p->WriteLine(R"({"cmd":"push","method":"server:conference_ended","params":{}})"));
  EXPECT_EQ(NextJson(*p), (json{{"ok", "push"}}));
  // No offer has been made, so there are no answering peers: the lists are empty and, below,
  // send_pli reaches none.
  ASSERT_TRUE(p->WriteLine(R"({"cmd":"received_counts","mid":"1"})"));
  EXPECT_EQ(NextJson(*p), (json{{"ok", "received_counts"}, {"counts", json::array()}, {"last_sequences", json::array()}}));
  ASSERT_TRUE(p->WriteLine(R"({"cmd":"send_pli","mid":"3"})"));
  EXPECT_EQ(NextJson(*p), (json{{"ok", "send_pli"}, {"sent", 0}}));
  ASSERT_TRUE(p->WriteLine(R"({"cmd":"nope"})"));
  EXPECT_EQ(NextJson(*p), (json{{"error", "unknown command nope"}}));
  ASSERT_TRUE(p->WriteLine("not json"));
  EXPECT_EQ(NextJson(*p), (json{{"error", "no JSON: not json"}}));
  // The end of standard input ends the process's read loop, after which it exits with 0.
  p->CloseStdin();
  EXPECT_EQ(p->Wait(), 0);
}

// RTP packets framed as RFC 4571: a two-byte length before each.
std::string Framed(const std::vector<std::vector<uint8_t>>& packets) {
  std::string out;
  for (const auto& p : packets) {
    // High byte first, and the length leaves out its own two bytes: a 14-byte packet is preceded
    // by 00 0E.
    out += static_cast<char>(p.size() >> 8);
    out += static_cast<char>(p.size() & 0xff);
    out.append(p.begin(), p.end());
  }
  return out;
}

// Builds 14 bytes: a 12-byte RTP header (version 2, payload type 96, SSRC bytes 1 2 3 4) and two
// payload bytes of fill, which tell the packets apart. The marker is the top bit of the second
// byte, which is 0xE0 with it and 0x60 without.
std::vector<uint8_t> Rtp(bool marker, uint16_t seq, uint32_t ts, uint8_t fill) {
  return {0x80, static_cast<uint8_t>((marker ? 0x80 : 0) | 96), static_cast<uint8_t>(seq >> 8), static_cast<uint8_t>(seq),
          static_cast<uint8_t>(ts >> 24), static_cast<uint8_t>(ts >> 16), static_cast<uint8_t>(ts >> 8),
          static_cast<uint8_t>(ts), 1, 2, 3, 4, fill, fill};
}

// Two frames of 90 kHz video (3000 apart): the next play starts one frame after the last.
TEST(FakePlatformProcess, TranslatorOutputsPlayTheClipOverAndOver) {
  testutil::TempDir dir("fake-platform");
  const std::vector<std::vector<uint8_t>> clip = {Rtp(false, 100, 1000, 0xA0), Rtp(true, 101, 1000, 0xA1),
                                                  Rtp(true, 102, 4000, 0xA2)};
  testutil::WriteFile(dir.File("clip.rtp"), Framed(clip));
  testutil::WriteFile(dir.File("script.json"), json{{"translator_video", dir.File("clip.rtp")}}.dump());
  auto p = Process::Start({FAKE_PLATFORM_BINARY, dir.File("script.json")}, {.pipe_stdout = true, .log = {}, .pipe_stdin = true});
  ASSERT_NE(p, nullptr);
  const json ready = NextJson(*p);
  ASSERT_TRUE(ready.value("ready", false)) << ready;

  const int sock = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose, and getsockname reads the choice back for the request. The
  // socket is bound before the output is added, as the loop below expects the very first packet.
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const timeval limit{20, 0};  // a stuck player fails instead of hanging
  setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);

  auto stub = mediacontroller::mediacontroller::NewStub(grpc::CreateChannel(
      "127.0.0.1:" + std::to_string(ready["grpc_port"].get<int>()), grpc::InsecureChannelCredentials()));
  grpc::ClientContext context;
  siptranslator::AddOutputRequest request;
  request.set_eventid("ev-1");
  request.mutable_output()->set_id("out-1");
  request.mutable_output()->set_videoaddr("127.0.0.1:" + std::to_string(ntohs(addr.sin_port)));
  request.mutable_output()->set_videopayload(109);
  google::protobuf::Empty empty;
  ASSERT_TRUE(stub->AddOutputSipTranslator(&context, request, &empty).ok());

  struct Want {
    uint16_t seq;
    uint32_t ts;
    bool marker;
    uint8_t fill;
  };
  // Each play moves on by 3 sequence numbers and 6000 ticks: the clip spans 4000 - 1000 = 3000,
  // and one more frame of 3000 leads to the next play. So 100/1000 returns as 103/7000 and
  // 106/13000, with markers and fill unchanged.
  const std::vector<Want> want = {{100, 1000, false, 0xA0}, {101, 1000, true, 0xA1}, {102, 4000, true, 0xA2},
                                  {103, 7000, false, 0xA0}, {104, 7000, true, 0xA1}, {105, 10000, true, 0xA2},
                                  {106, 13000, false, 0xA0}, {107, 13000, true, 0xA1}, {108, 16000, true, 0xA2}};
  uint32_t ssrc = 0;
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    // Larger than the 14 bytes expected, so that a longer datagram shows in n instead of being cut
    // to fit. A timeout gives -1 and fails there too.
    std::array<uint8_t, 64> got{};
    const ssize_t n = recv(sock, got.data(), got.size(), 0);
    ASSERT_EQ(n, 14);
    // The clip's payload type 96 is replaced by the output's 109, which makes this byte 0x6D, or
    // 0xED with the marker.
    EXPECT_EQ(got[1], (want[i].marker ? 0x80 : 0) | 109);
    EXPECT_EQ(got[2] << 8 | got[3], want[i].seq);
    EXPECT_EQ(uint32_t(got[4]) << 24 | uint32_t(got[5]) << 16 | uint32_t(got[6]) << 8 | got[7], want[i].ts);
    const uint32_t s = uint32_t(got[8]) << 24 | uint32_t(got[9]) << 16 | uint32_t(got[10]) << 8 | got[11];
    if (i == 0) ssrc = s;
    EXPECT_EQ(s, ssrc);
    EXPECT_EQ(got[12], want[i].fill);
  }
  close(sock);
  p->CloseStdin();
  EXPECT_EQ(p->Wait(), 0);
}

TEST(FakePlatformProcess, RefusesAClipThatIsNoFramedRtp) {
  testutil::TempDir dir("fake-platform");
  struct Case {
    std::string name;
    std::string bytes;  // none: no such file
  };
  const std::string good = Framed({Rtp(false, 1, 0, 0)});
  // good is 16 bytes, two of length and 14 of packet. One byte more leaves half a length, one less
  // leaves 13 bytes where 14 are announced, and the last case has a matching length of 11, below
  // the 12 bytes of an RTP header.
  for (const Case& c : {Case{"missing", ""}, Case{"empty", "-"}, Case{"cut length", good + "\x01"},
                        Case{"cut packet", good.substr(0, good.size() - 1)},
                        Case{"shorter than RTP", Framed({std::vector<uint8_t>(11, 0x80)})}}) {
    SCOPED_TRACE(c.name);
    const std::string clip = dir.File(c.name + ".rtp"), script = dir.File(c.name + ".json");
    // Empty bytes mean that no file is written, so "-" has to stand for a file of no bytes.
    if (!c.bytes.empty()) testutil::WriteFile(clip, c.bytes == "-" ? "" : c.bytes);
    testutil::WriteFile(script, json{{"translator_video", clip}}.dump());
    auto p = Process::Start({FAKE_PLATFORM_BINARY, script}, {.pipe_stdout = true, .log = {}, .pipe_stdin = true});
    ASSERT_NE(p, nullptr);
    // Standard input is still open, so the exit cannot come from its end; 2 is what the process
    // returns when it refuses the clip, before any ready line.
    EXPECT_EQ(p->Wait(), 2);
  }
}

}  // namespace
}  // namespace fakes::platform
