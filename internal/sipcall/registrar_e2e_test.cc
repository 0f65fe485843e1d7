// The registrar of the server program on the default configuration (ports and storage moved
// by environment variables): SIPp's [authentication] and baresip register with the password,
// a wrong one is refused, unusable Contacts get 400; without digest a REGISTER gets 200 at once.

#include <signal.h>
#include <stdlib.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "test/tools/process/process.h"
#include "test/util/files.h"
#include "test/util/server_binary.h"

namespace sipcall {
namespace {

using testproc::Process;
using namespace std::chrono_literals;

// The server, SIPp and baresip all get this value, and TearDown searches the server's output for
// it, so it must be text that would not turn up there by chance.
constexpr std::string_view kPassword = "e2e-Registrar-pw";

// Each test calls StartServer first, since Sipp and the baresip account use the sip_port_ it
// picks. Output read while starting and while stopping gathers in server_log_, which TearDown
// checks once the server has exited.
class RegistrarE2ETest : public ::testing::Test {
 protected:
  // The server on its own ports and storage, with digest when `auth`.
  void StartServer(bool auth) {
    sip_port_ = testproc::FreeSipPort();
    const std::vector<std::pair<std::string, std::string>> env = {
        {"SIP_SERVER_SIP_SIPPORT", std::to_string(sip_port_)},
        {"SIP_SERVER_SIP_REGISTRARAUTHENABLED", auth ? "true" : "false"},
        {"SIP_SERVER_SIP_REGISTRARPASSWORD", std::string(kPassword)},
        {"SIP_SERVER_SIP_REGISTRARREALM", "registrar.test"},
        {"SIP_SERVER_HTTP_LOCALPORT", std::to_string(testproc::FreeTcpPort())},
        {"SIP_SERVER_HTTP_PUBLICPORT", std::to_string(testproc::FreeTcpPort())},
        {"SIP_SERVER_GRPC_PORT", std::to_string(testproc::FreeTcpPort())},
        {"SIP_SERVER_HTTP_DIAGNOSTICSPORT", std::to_string(testproc::FreeTcpPort())},
        {"SIP_SERVER_DATABASE_SETTINGS", dir_.File("settings.yml")},
        {"SIP_SERVER_DATABASE_USERS", dir_.File("users.yml")},
        {"SIP_SERVER_DATABASE_CALLPROFILES", dir_.File("call_profiles.yml")},
        {"SIP_SERVER_DATABASE_TRUNKS", dir_.File("trunks.yml")},
    };
    // The variables are set in the test's own process for the server to inherit, and unset right
    // after the start, before the null check, so that a failed start leaves none behind for SIPp,
    // baresip or the next test.
    for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
    server_ = Process::Start({testutil::ServerBinary(), "-config", testutil::SourcePath("config/default/config.yml"), "-cf",
                              testutil::SourcePath("config/default")},
                             {.pipe_stdout = true, .log = dir_.File("server.err")});
    for (const auto& [name, value] : env) unsetenv(name.c_str());
    ASSERT_NE(server_, nullptr);
    // Returning only on this line keeps a test from sending before the server serves. If the
    // output ends without it, the loop falls through to the failure, which prints what was read
    // and the error log.
    while (auto line = server_->ReadLine(Process::kStdout)) {
      server_log_ += *line + "\n";
      if (line->find("Start serve at") != std::string::npos) return;
    }
    FAIL() << "the server did not start: " << server_log_ << testutil::ReadFile(dir_.File("server.err"));
  }

  void TearDown() override {
    // Without a started process there is nothing to stop or check.
    if (!server_) return;
    server_->Signal(SIGTERM);
    // A stop by SIGTERM has to end with status 255; an exit with 0 would fail the test too.
    EXPECT_EQ(server_->Wait(), 255);
    while (auto line = server_->ReadLine(Process::kStdout, 2s)) server_log_ += *line + "\n";
    EXPECT_EQ(server_log_.find(kPassword), std::string::npos) << "the password was logged";
  }

  // SIPp with `scenario` as alice with `password`; its messages when it failed, else empty.
  std::string Sipp(const std::string& scenario, std::string_view password) {
    // The file is named after the scenario, so a test can read the trace afterwards:
    // registrar_open_uac.xml leaves registrar_open_uac.xml.msg.
    const std::string log = dir_.File(scenario + ".msg");
    // One call is made, and -timeout with -timeout_error turns a missing answer into a failing
    // exit after 30 s, so the Wait below does not hang on it.
    auto sipp = Process::Start({"sipp", "127.0.0.1:" + std::to_string(sip_port_), "-sf",
                                testutil::SourcePath("test/sipp/" + scenario), "-i", "127.0.0.1", "-p",
                                std::to_string(testproc::FreeSipPort()), "-m", "1", "-nostdin", "-timeout", "30s",
                                "-timeout_error", "-au", "alice", "-ap", std::string(password), "-trace_msg",
                                "-message_file", log},
                               {.log = dir_.File(scenario + ".out")});
    if (!sipp) return "sipp did not start";
    if (sipp->Wait() == 0) return "";
    return testutil::ReadFile(log) + testutil::ReadFile(dir_.File(scenario + ".out"));
  }

  // Declared before server_ and so destroyed after it: the folder outlives the process object
  // whose files lie in it.
  testutil::TempDir dir_{"registrar-e2e"};
  std::unique_ptr<Process> server_;
  std::string server_log_;
  int sip_port_ = 0;
};

TEST_F(RegistrarE2ETest, DigestRegistrations) {
  StartServer(true);
  EXPECT_EQ(Sipp("registrar_digest_uac.xml", kPassword), "");
  EXPECT_NE(testutil::ReadFile(dir_.File("registrar_digest_uac.xml.msg")).find("WWW-Authenticate: Digest realm=\"registrar.test\""),
            std::string::npos);
  // Empty means that the scenario ran as written, so here the refusal is the success.
  EXPECT_EQ(Sipp("reg_auth_forbidden.xml", "wrong-password"), "");
  EXPECT_EQ(Sipp("registrar_bad_contact_uac.xml", kPassword), "");

  // baresip, in a config folder of its own, until it prints its registration's outcome.
  const std::string folder = dir_.File("baresip");
  std::filesystem::create_directories(folder);
  // The account.so module reads the accounts file; without it baresip would have nothing to
  // register.
  testutil::WriteFile(folder + "/config", "poll_method epoll\nsip_listen 127.0.0.1:" +
                                              std::to_string(testproc::FreeBaresipPort()) +
                                              "\nsip_transports udp\nmodule_path /usr/lib/baresip/modules\n"
                                              "module_app account.so\n");
  // A regint above 0 makes baresip register by itself, with no command from the test.
  testutil::WriteFile(folder + "/accounts", "<sip:bob@127.0.0.1:" + std::to_string(sip_port_) +
                                                ";transport=udp>;auth_pass=" + std::string(kPassword) + ";regint=60\n");
  // The timeout command ends baresip after 30 s, so the reading loop finishes even when no outcome
  // is printed.
  auto baresip = Process::Start({"timeout", "30", "baresip", "-f", folder}, {.pipe_stdout = true, .log = ""});
  ASSERT_NE(baresip, nullptr);
  std::string out;
  bool registered = false;
  while (auto line = baresip->ReadLine(Process::kStdout, 30s)) {
    out += *line + "\n";
    // Both texts must stand on one line, so a 200 OK that does not name the account is not taken
    // for the registration.
    if (line->find("bob@127.0.0.1") != std::string::npos && line->find("200 OK") != std::string::npos) {
      registered = true;
      break;
    }
  }
  // The signal goes to the timeout command, which passes it on to baresip.
  baresip->Signal(SIGTERM);
  baresip->Wait();
  EXPECT_TRUE(registered) << out;
}

TEST_F(RegistrarE2ETest, WithoutDigestRegisterIsAnsweredAtOnce) {
  StartServer(false);
  EXPECT_EQ(Sipp("registrar_open_uac.xml", kPassword), "");
  const std::string messages = testutil::ReadFile(dir_.File("registrar_open_uac.xml.msg"));
  EXPECT_EQ(messages.find("401 Unauthorized"), std::string::npos) << messages;
}

}  // namespace
}  // namespace sipcall
