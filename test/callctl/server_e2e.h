#pragma once
// Tests only: the end-to-end fixture of call control: the server program on a generated
// configuration (ports chosen at run time, a stretch of media ports of its own), the fake
// platform process on a script of the suite's (and its commands), SIPp as the caller, /metrics
// read over HTTP.
// The server program is testutil::ServerBinary(), the fake platform FAKE_PLATFORM_BINARY.

#include <signal.h>

#include <chrono>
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

    server_log_ = dir_.File("server.log");
    ServerPorts ports;
    server_ = StartServerProgram(
        ports, [] { return FreshServerPorts(kPublicPorts, 300 - kPublicPorts); },
        [&](const ServerPorts& p) {
          std::string text = ServerConfig(p, grpc, signalling, dir_);
          Configure(text);
          return text;
        },
        dir_, server_log_, testutil::SourcePath("config/default"));
    ASSERT_NE(server_, nullptr);
    media_stretch_ = ports.stretch;
    sip_port_ = ports.sip;
    public_port_ = ports.public_http;
    min_media_ = ports.min_media;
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

  // Sends `c` to the fake platform and gives its answer line, or null after 10 s.
  json PlatformCommand(const json& c) {
    platform_->WriteLine(c.dump());
    while (auto line = platform_->ReadLine(testproc::Process::kStdout, std::chrono::seconds(10))) {
      auto reply = json::parse(*line, nullptr, false);
      if (reply.is_object() && (reply.value("ok", "") == c.value("cmd", "") || reply.contains("error"))) return reply;
    }
    return json();
  }

  testutil::TempDir dir_{"call-e2e"};
  std::shared_ptr<testproc::StretchLock> media_stretch_;  // the server's media ports, held past its end
  std::unique_ptr<testproc::Process> platform_, server_;
  std::string server_log_;
  int sip_port_ = 0, public_port_ = 0, min_media_ = 0;
};

}  // namespace callctl
