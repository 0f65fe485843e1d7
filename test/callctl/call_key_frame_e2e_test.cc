// The first key-frame request end to end: SIPp calls the server program over TCP with H.264
// video (our re-INVITE that adds floor control is too large for UDP), the fake platform's
// translator output sends one packet of the conference picture, and the main video, able to
// serve key frames, asks the caller for one by INFO: the picture_fast_update document of
// 191 bytes, checked by SIPp's regular expression on the body and here on the trace.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>

#include "test/callctl/server_e2e.h"

namespace callctl {
namespace {

using namespace std::chrono_literals;

class CallFeaturesE2EKeyFrame : public ServerE2ETest {
 protected:
  // The server's SIP port takes TCP connections: its UDP side is open first, and SIPp over
  // TCP gives up on a refused connection.
  bool SipTcpOpen() const {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(sip_port_));
    inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      const bool open = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
      ::close(fd);
      if (open) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
};

TEST_F(CallFeaturesE2EKeyFrame, FirstKeyFrameInfoReachesTheCallerOverTcp) {
  ASSERT_TRUE(SipTcpOpen());
  const std::string log = dir_.File("key-frame.log");
  auto sipp = StartSipp("call_key_frame_tcp_uac.xml", "1234567", log, {"-m", "1", "-t", "t1"});
  ASSERT_NE(sipp, nullptr);
  // One RTP packet (version 2, SSRC 0x11223344) once the call's translator output is open.
  const json packet = {{"cmd", "translator"}, {"packet", "80600001000000011122334400000000"}};
  bool sent = false;
  for (auto until = std::chrono::steady_clock::now() + 30s; !sent && std::chrono::steady_clock::now() < until;) {
    sent = PlatformCommand(packet).value("ok", "") == "translator";
    if (!sent) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(sent) << "no translator output was opened: " << testutil::ReadFile(server_log_);
  EXPECT_EQ(sipp->Wait(), 0) << testutil::ReadFile(log + ".msg");

  const std::string trace = testutil::ReadFile(log + ".msg");
  const auto info = trace.find("\n\nINFO ");
  ASSERT_NE(info, std::string::npos) << trace;
  const std::string message = trace.substr(info + 2);
  std::smatch length;
  ASSERT_TRUE(std::regex_search(message, length, std::regex("\nContent-Length: *([0-9]+)"))) << message;
  EXPECT_EQ(length[1], "191");
  const std::string expected =
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"no\" ?>\n<media_control>\n\n  <vc_primitive>\n"
      "    <to_encoder>\n      <picture_fast_update/>\n    </to_encoder>\n  </vc_primitive>\n\n</media_control>\n\n";
  ASSERT_EQ(expected.size(), 191u);
  const auto body = message.find("\r\n\r\n");
  ASSERT_NE(body, std::string::npos) << message;
  EXPECT_EQ(message.substr(body + 4, expected.size()), expected);
  ExpectNoCallLeft();
}

}  // namespace
}  // namespace callctl
