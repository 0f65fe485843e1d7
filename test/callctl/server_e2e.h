#pragma once
// Tests only: the end-to-end fixture of call control: the server program on a generated
// configuration (ports chosen at run time, a stretch of media ports of its own), the fake
// platform process on a script of the suite's, SIPp as the caller, /metrics read over HTTP.
// The server program is testutil::ServerBinary(), the fake platform FAKE_PLATFORM_BINARY.

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "test/callctl/e2e_util.h"
#include "test/tools/process/process.h"
#include "test/util/files.h"
#include "test/util/server_binary.h"

namespace callctl {

class ServerE2ETest : public ::testing::Test {
 protected:
  using json = nlohmann::json;
  // The fake platform's script; by default room 1234567 (id ev-1).
  virtual nlohmann::json Script() const { return DefaultPlatformScript(); }
  // Changes to the server's configuration text beyond its ports and addresses.
  virtual void Configure(std::string& text) const { (void)text; }

  static constexpr int kPublicPorts = 200;

  void SetUp() override {
    std::string signalling;
    const std::string grpc = StartFakePlatform(FAKE_PLATFORM_BINARY, dir_, platform_, Script(), &signalling);
    ASSERT_FALSE(grpc.empty());

    // The ports were free when chosen, but a test running beside this one may take one before
    // the server binds it; a SIP port taken so ends the server at once, and it starts again on
    // other ports.
    for (int attempt = 1; !StartServer(grpc, signalling) && attempt < 5; ++attempt) {
      server_->Signal(SIGTERM);
      server_->Wait();
    }
  }

  // Starts the server on fresh ports; false when its SIP port was taken before it could listen.
  bool StartServer(const std::string& grpc, const std::string& signalling) {
    sip_port_ = testproc::FreeSipPort();
    public_port_ = testproc::FreeTcpPort();
    // A stretch of media ports of its own, away from the default configuration's: room for
    // ten calls of 12 ports.
    min_media_ = 40000 + (sip_port_ % 80) * 300;
    std::string text = ServerConfig({.sip = sip_port_,
                                     .public_http = public_port_,
                                     .local_http = testproc::FreeTcpPort(),
                                     .grpc = testproc::FreeTcpPort(),
                                     .min_media = min_media_,
                                     .public_media = kPublicPorts,
                                     .local_media = 300 - kPublicPorts},
                                    grpc, signalling, dir_);
    Configure(text);
    testutil::WriteFile(dir_.File("config.yml"), text);
    server_log_ = dir_.File("server.log");
    std::filesystem::remove(server_log_);
    server_ = testproc::Process::Start({testutil::ServerBinary(), "-config", dir_.File("config.yml"), "-cf",
                                        testutil::SourcePath("config/default")},
                                       {.log = server_log_});
    EXPECT_NE(server_, nullptr);
    if (!server_) return true;
    EXPECT_TRUE(FileHas(server_log_, "Start serve at") && FileHas(server_log_, "Listen => "))
        << testutil::ReadFile(server_log_);
    // The SIP listeners open right after that line, and a failure is logged at once.
    const std::string taken = "127.0.0.1:" + std::to_string(sip_port_) + " address failed";
    return !FileHas(server_log_, taken, std::chrono::milliseconds(300));
  }

  void TearDown() override {
    if (server_) {
      server_->Signal(SIGTERM);
      EXPECT_EQ(server_->Wait(), 255);
    }
    if (platform_) platform_->CloseStdin();
  }

  // SIPp with `scenario` against the server, one call unless `extra` says otherwise; its exit
  // status. Its log lines go to `log`.
  int Sipp(const std::string& scenario, const std::string& service, const std::string& log,
           std::vector<std::string> extra = {"-m", "1"}) {
    auto sipp = StartSipp(scenario, service, log, std::move(extra));
    return sipp ? sipp->Wait() : -1;
  }
  std::unique_ptr<testproc::Process> StartSipp(const std::string& scenario, const std::string& service, const std::string& log,
                                     std::vector<std::string> extra) {
    std::vector<std::string> args = {"sipp", "127.0.0.1:" + std::to_string(sip_port_), "-sf",
                                     testutil::SourcePath("test/sipp/" + scenario), "-s", service, "-i", "127.0.0.1",
                                     "-p", std::to_string(testproc::FreeSipPort()), "-mp",
                                     std::to_string(testproc::FreeUdpPort()), "-nostdin", "-timeout", "30s",
                                     "-timeout_error", "-trace_logs", "-log_file", log, "-trace_msg", "-message_file",
                                     log + ".msg"};
    args.insert(args.end(), extra.begin(), extra.end());
    return testproc::Process::Start(args, {.log = log + ".out"});
  }

  // SIPp logged `marker` and a port number after it, which is one of our public media ports.
  void ExpectPortLogged(const std::string& log, const std::string& marker) {
    const std::string logged = testutil::ReadFile(log);
    const auto at = logged.find(marker);
    ASSERT_NE(at, std::string::npos) << logged;
    const int port = std::stoi(logged.substr(at + marker.size()));
    EXPECT_GE(port, min_media_);
    EXPECT_LE(port, min_media_ + kPublicPorts - 1);
  }

  // Waits, bounded, until no call is live and no port is held.
  void ExpectNoCallLeft() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while ((Metric("sip_calls_online") != 0 || Metric("sip_udp_rtp_ports_used") != 0) &&
           std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(Metric("sip_calls_online"), 0);
    EXPECT_EQ(Metric("sip_udp_rtp_ports_used"), 0);
  }

  // The value of an unlabelled metric on /metrics, or -1.
  double Metric(const std::string& name) { return MetricAt(public_port_, name); }

  testutil::TempDir dir_{"call-e2e"};
  std::unique_ptr<testproc::Process> platform_, server_;
  std::string server_log_;
  int sip_port_ = 0, public_port_ = 0, min_media_ = 0;
};

}  // namespace callctl
