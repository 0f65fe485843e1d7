// The transport layer against real peers on the loopback: SIPp load on sipprobe's UDP
// listener captured by tshark, the whitelist against SIPp on another address, and SRV
// resolution through a dnsmasq that the test starts on a free port.

#include <gtest/gtest.h>

#include <cstdlib>
#include <algorithm>
#include <random>

#include <fmt/format.h>

#include "pkg/ipfilter/ip_filter.h"
#include "pkg/sipstack/transport/test_util.h"
#include "test/tools/process/dnsmasq.h"
#include "test/tools/process/process.h"
#include "test/util/files.h"
#include "test/tools/sipprobe/probe.h"

namespace sipstack::transport {
namespace {

using testproc::FreeUdpPort;
using testproc::Process;

std::string Scenario(const std::string& name) { return testutil::SourcePath("test/sipp/" + name); }
std::string Probe() { return SIPPROBE_PATH; }

// sipp as a client of `target`, from `local_ip`; the global time-out only guards a hang.
std::vector<std::string> SippClient(const std::string& target, const std::string& local_ip, int calls,
                                    std::vector<std::string> extra = {}) {
  std::vector<std::string> args = {"sipp", target, "-sf", Scenario("options_uac.xml"), "-m", std::to_string(calls),
                                   "-i", local_ip, "-p", std::to_string(FreeUdpPort(local_ip.c_str())),
                                   "-timeout", "120s", "-nostdin"};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

// "listening udp 127.0.0.1:PORT" → PORT
int ListeningPort(Process& probe) {
  auto line = probe.WaitForLine(Process::kStdout, "listening udp ");
  if (!line) return 0;
  return std::atoi(line->substr(line->rfind(':') + 1).c_str());
}

TEST(TransportSipp, OptionsLoadAnsweredFromTheListeningPort) {
  const testutil::TempDir scratch("transport-sipp");
  const std::string dir = scratch.path().string();
  auto probe = Process::Start({Probe(), "--listen", "udp:127.0.0.1:0", "--mode", "stateless", "--threads", "2"},
                              {.pipe_stdout = true, .log = dir + "/probe.log"});
  ASSERT_NE(probe, nullptr);
  const int port = ListeningPort(*probe);
  ASSERT_GT(port, 0);
  // Everything to and from sipp's port, printed as it is captured: the answers' source ports.
  const int sipp_port = FreeUdpPort();
  auto capture = Process::Start({"tshark", "-i", "lo", "-B", "64", "-l", "-f", fmt::format("udp port {}", sipp_port),
                                 "-d", fmt::format("udp.port=={},sip", sipp_port), "-Y", "sip.Status-Code", "-T", "fields", "-e", "udp.srcport", "-e", "sip.Status-Code"},
                                {.pipe_stdout = true, .pipe_stderr = true, .log = ""});
  ASSERT_NE(capture, nullptr);
  ASSERT_TRUE(capture->WaitForLine(Process::kStderr, "Capturing on")) << "tshark did not start";

  auto args = SippClient(fmt::format("127.0.0.1:{}", port), "127.0.0.1", 1000, {"-r", "200"});
  args[std::find(args.begin(), args.end(), "-p") - args.begin() + 1] = std::to_string(sipp_port);
  auto sipp = Process::Start(args, {.log = dir + "/sipp.log"});
  ASSERT_NE(sipp, nullptr);
  EXPECT_EQ(sipp->Wait(), 0) << "every OPTIONS answered; see " << dir;
  // Every answer tshark saw came from the listening port. SIPp's exit status says that all
  // were answered; a loaded machine may drop some from the capture, never from the count.
  capture->Signal(SIGINT);
  int responses = 0;
  while (auto line = capture->ReadLine(Process::kStdout)) {
    ++responses;
    EXPECT_EQ(*line, fmt::format("{}\t200", port));
  }
  capture->Wait();
  EXPECT_GT(responses, 0);
  RecordProperty("captured_answers", responses);
  probe->Signal(SIGTERM);
  EXPECT_EQ(probe->Wait(), 0);
}

TEST(TransportSipp, WhitelistRefusesThenLetsInAfterUpdate) {
  auto filter = std::shared_ptr<ipfilter::IPFilter>(ipfilter::NewIPFilter({"127.0.0.1/32"}, true).value());
  testing::LayerUnderTest t(filter, nullptr, asio::ip::make_address("127.0.0.1"), log::Level::kInfo);
  auto port = t.layer->Listen("udp", "127.0.0.1:0");
  ASSERT_TRUE(port.has_value());
  auto probe = std::make_shared<sipprobe::ProbeTransport>(t.layer);
  common::async::Spawn(t.threads.io, [probe] { return sipprobe::Answer(*probe, sipprobe::AnswerMode::kStateless); });
  const testutil::TempDir scratch("transport-whitelist");
  const std::string dir = scratch.path().string();
  const std::string target = fmt::format("127.0.0.1:{}", *port);

  // One datagram, no retransmission: sipp waits for an answer that never comes.
  auto refused = Process::Start(SippClient(target, "127.0.0.2", 1, {"-nr", "-recv_timeout", "1000"}),
                                {.log = dir + "/refused.log"});
  ASSERT_NE(refused, nullptr);
  EXPECT_NE(refused->Wait(), 0);
  EXPECT_EQ(t.log->Count("spam skipped in connection.ReadFrom bad IP is 127.0.0.2:"), 1) << t.log->Dump();
  EXPECT_EQ(t.log->Count("received SIP message"), 0);

  ASSERT_TRUE(filter->UpdateWhiteList({"127.0.0.0/8"}).has_value());
  auto allowed = Process::Start(SippClient(target, "127.0.0.2", 1, {"-nr", "-recv_timeout", "5000"}),
                                {.log = dir + "/allowed.log"});
  ASSERT_NE(allowed, nullptr);
  EXPECT_EQ(allowed->Wait(), 0) << "see " << dir;
  EXPECT_EQ(t.log->Count("spam skipped"), 1);
}

// A loopback address other than 127.0.0.1, for a peer that must sit on the default port.
std::string SpareLoopback() {
  std::random_device random;
  return fmt::format("127.{}.{}.{}", 20 + random() % 200, random() % 250, 2 + random() % 250);
}

TEST(TransportSipp, SrvRecordChoosesTheTargetAndItsPort) {
  const testutil::TempDir scratch("transport-srv");
  const std::string dir = scratch.path().string();
  const int uas_port = FreeUdpPort();
  int dns_port = 0;
  // The name without SRV record: its A record, on the default port, on an address of its own.
  std::string plain_ip;
  for (int tries = 0; tries < 20 && plain_ip.empty(); ++tries) {
    const std::string candidate = SpareLoopback();
    if (FreeUdpPort(candidate.c_str()) > 0) plain_ip = candidate;
  }
  ASSERT_FALSE(plain_ip.empty());
  auto dns = testproc::StartDnsmasq({fmt::format("--srv-host=_sip._udp.peer.test,uas.peer.test,{},0,0", uas_port),
                                      "--host-record=uas.peer.test,127.0.0.1", "--host-record=peer.test,127.0.0.9",
                                      fmt::format("--host-record=plain.test,{}", plain_ip)},
                                     dns_port, dir + "/dns.log");
  ASSERT_NE(dns, nullptr) << "dnsmasq did not start, see " << dir;

  struct Case {
    std::string uri;
    std::string uas_ip;
    int uas_port;
  };
  const Case cases[] = {{"sip:x@peer.test", "127.0.0.1", uas_port}, {"sip:x@plain.test", plain_ip, 5060}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    auto uas = Process::Start({"sipp", "-sf", Scenario("options_uas.xml"), "-i", c.uas_ip, "-p",
                               std::to_string(c.uas_port), "-m", "1", "-timeout", "60s", "-nostdin"},
                              {.log = dir + "/uas.log"});
    ASSERT_NE(uas, nullptr);
    // sipp is ready once its socket is bound; until then the probe's request would be lost,
    // so the probe retries within its wait by sending again (one OPTIONS per run).
    std::optional<int> probe_status;
    for (int attempt = 0; attempt < 10 && probe_status != 0; ++attempt) {
      auto probe = Process::Start({Probe(), "--listen", "udp:127.0.0.1:0", "--mode", "options", "--to", c.uri,
                                   "--dns", fmt::format("127.0.0.1:{}", dns_port), "--wait-ms", "1000"},
                                  {.pipe_stdout = true, .log = dir + "/probe.log"});
      ASSERT_NE(probe, nullptr);
      auto answer = probe->WaitForLine(Process::kStdout, "response ");
      probe_status = probe->Wait();
      if (answer) {
        EXPECT_EQ(*answer, "response 200");
      }
    }
    EXPECT_EQ(probe_status, 0) << "see " << dir;
    EXPECT_EQ(uas->Wait(), 0) << "the UAS got its OPTIONS";
  }
  dns->Signal(SIGTERM);
  dns->Wait();
}

}  // namespace
}  // namespace sipstack::transport
