#pragma once
// Tests and benchmarks: several server instances behind Kamailio's dispatcher, each part in a
// network namespace of its own on one bridge (so every part has a real, non-loopback address
// and its own ports): the balancer, the instances, the fake platform, the SIPp callers, and the
// driver (this process, with the fake service-discovery agent). Nothing is bound outside the
// rig's namespaces; their names carry this process's pid so that parallel runs never meet, and
// the destructor removes them (a later rig also removes those of a run that was killed).
//
//   deploy::Rig rig({.instances = 3});
//   ASSERT_TRUE(rig.Ready()) << rig.Why();
//   rig.StartPlatform(); rig.StartInstances(); rig.StartBalancer();
//   auto callers = rig.Callers({.calls = 20, .rate = 5, .hold = 2s});

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "test/fakes/consul/fake_agent.h"
#include "test/tools/process/process.h"
#include "test/util/files.h"

namespace deploy {

using namespace std::chrono_literals;

struct RigOptions {
  int instances = 3;
  // Scaled down: the dispatcher's probe period, how long an instance has to answer anything
  // (and a probe), and how long an INVITE may wait for its final answer after a provisional.
  std::chrono::seconds ping_interval = 1s;
  std::chrono::milliseconds no_answer = 4000ms;
  std::chrono::milliseconds invite_answer = 12000ms;
  // The instances' platform connect timeout (ConnectTimeoutSec).
  int connect_timeout_sec = 5;
  // Keeps the driver in its own namespace until the rig is destroyed.
  bool keep_namespace = false;
};

// SIPp callers through the balancer (or straight to one instance).
struct CallerOptions {
  int calls = 1;
  double rate = 10;  // calls per second
  int limit = 0;     // most calls at once; 0: calls
  // How long a call stays up before the caller ends it; the server may end it first with BYE.
  std::chrono::milliseconds hold = 1000ms;
  std::chrono::seconds guard = 60s;  // SIPp's own global timeout
  std::string target;                // "": the balancer
  std::string room = "1234567";
  bool rtt = false;                  // write each call's INVITE-to-200 time
};

// What one SIPp run did, from its statistics file and its log.
struct CallerResult {
  int exit = -1;
  long created = 0, succeeded = 0, failed = 0;
  long server_byes = 0;  // calls the server ended with BYE
  long caller_byes = 0;  // calls the caller ended, answered 200
  std::vector<double> setup_ms;  // with rtt: INVITE to 200 of each answered call
  std::string log;       // SIPp's error log, for failure messages
};

// The state the dispatcher keeps of one instance.
struct Destination {
  std::string uri;
  std::string flags;  // "AP" active, "IP" inactive (probing), "TP" trying, "DX" disabled
  bool Active() const { return !flags.empty() && flags[0] == 'A'; }
};

class Callers {
 public:
  Callers(std::unique_ptr<testproc::Process> sipp, std::string dir) : sipp_(std::move(sipp)), dir_(std::move(dir)) {}
  bool Started() const { return sipp_ != nullptr; }
  CallerResult Wait();

 private:
  std::unique_ptr<testproc::Process> sipp_;
  std::string dir_;
};

class Rig {
 public:
  static constexpr int kSipPort = 5060;
  static constexpr int kPublicHttpPort = 8081;
  static constexpr int kLocalHttpPort = 8443;
  static constexpr int kGrpcPort = 9090;

  explicit Rig(RigOptions options = {});
  ~Rig();
  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;

  // Whether the namespaces are up and the driver is in its own; else why not (no root, no ip).
  bool Ready() const { return why_.empty(); }
  const std::string& Why() const { return why_; }
  const RigOptions& Options() const { return options_; }
  const testutil::TempDir& Dir() const { return dir_; }

  std::string BalancerAddress() const;
  std::string InstanceAddress(int i) const;  // i from 1
  std::string PlatformAddress() const;
  std::string CallerAddress() const;

  fakes::FakeConsulAgent& Agent() { return *agent_; }

  // The fake platform on `script` (the default room when null).
  bool StartPlatform(const nlohmann::json& script = nullptr);
  testproc::Process* Platform() { return platform_.get(); }
  void KillPlatform();

  // Instance i on its own configuration and storage (kept in its folder across restarts).
  // `admin_password`: the initial administrator password of its storage; `extra`: sections
  // added to its configuration.
  bool StartInstance(int i, const std::string& admin_password = "", const std::string& extra = "");
  bool StartInstances();
  testproc::Process* Instance(int i) { return instances_.at(i - 1).get(); }
  // Ends instance i with `signal` and reaps it; its exit status.
  int StopInstance(int i, int signal);
  std::string InstanceLog(int i) const;
  // The service-discovery ID instance i registered last, or "".
  std::string RegisteredID(int i) const;

  // A metric of instance i's /metrics (unlabelled), or -1.
  double Metric(int i, const std::string& name) const;
  // Threads and open descriptors of instance i's process.
  int Threads(int i) const;
  int Fds(int i) const;

  // One administration request to instance i as admin with `password`: status and body.
  std::pair<int, std::string> Admin(int i, const std::string& password, const std::string& method,
                                    const std::string& path, const std::string& body = "") const;

  bool StartBalancer();
  testproc::Process* Balancer() { return balancer_.get(); }
  std::string BalancerLog() const { return dir_.File("kamailio.log"); }
  std::vector<Destination> Dispatcher() const;
  // Waits (bounded) until the dispatcher holds instance i active or not.
  bool WaitDestination(int i, bool active, std::chrono::milliseconds guard = 20s) const;

  Callers StartCallers(const CallerOptions& options);
  CallerResult Call(const CallerOptions& options) { return StartCallers(options).Wait(); }

  // Runs `argv` inside the namespace of `part` ("lb", "sip1", "plat", ...): its exit status.
  int RunIn(const std::string& part, std::vector<std::string> argv) const;
  std::vector<std::string> In(const std::string& part, std::vector<std::string> argv) const;

 private:
  bool Build();
  void TearDown();
  std::string Ns(const std::string& part) const { return prefix_ + "-" + part; }

  RigOptions options_;
  testutil::TempDir dir_{"deploy-rig"};
  std::string prefix_;
  std::vector<std::string> parts_;
  std::string why_;
  int home_ns_ = -1;  // the driver's namespace before it entered its own
  std::unique_ptr<fakes::FakeConsulAgent> agent_;
  std::unique_ptr<testproc::Process> platform_, balancer_;
  std::thread platform_drain_;
  std::string platform_grpc_, platform_signalling_;
  std::vector<std::unique_ptr<testproc::Process>> instances_;
  int callers_started_ = 0;
  int restarts_ = 0;
};

}  // namespace deploy
