/*
 * Runs a small SIP deployment on one machine by giving its parts separate network namespaces
 * joined by a bridge. The constructor creates the namespaces, moves the calling thread into the
 * one named ctl and starts the discovery agent there. StartPlatform must come next, because
 * StartInstance writes the addresses it learns into the server configuration; StartBalancer comes
 * last, since it waits for the instances to be active. The long-running programs are launched
 * through In, and their files gather in dir_, where later steps read logs and statistics. TearDown
 * reverses the setup and also copes with one that stopped halfway.
 */
#include "test/deploy/rig.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "test/callctl/e2e_util.h"
#include "test/util/server_binary.h"

namespace deploy {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The rig's one subnet: it exists only on the rig's own bridge, so every run can use it.
constexpr const char* kSubnet = "10.50.0.";

// The instance number is added to 10, so sip3 becomes 10.50.0.13. Numbers 1 to 9 fit below the
// platform's .20, which bounds how many instances a rig can hold. Any name other than the four
// fixed ones needs digits after its third character, or stoi throws.
std::string AddressOf(const std::string& part) {
  if (part == "lb") return std::string(kSubnet) + "1";
  if (part == "plat") return std::string(kSubnet) + "20";
  if (part == "ctl") return std::string(kSubnet) + "30";
  if (part == "uac") return std::string(kSubnet) + "40";
  return std::string(kSubnet) + std::to_string(10 + std::stoi(part.substr(3)));  // sipN
}

// The rigs this process made so far: each gets names of its own.
std::atomic<int> rigs_made{0};

// Namespaces left by a run that no longer lives (dpl<pid>x<n>-<part> of a dead pid) and the
// processes still running in them.
void RemoveStale() {
  // With an error code the iterator of a missing folder is simply empty, so a machine that has had
  // no namespaces yet is not an error.
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/run/netns", ec)) {
    const std::string name = entry.path().filename();
    if (!name.starts_with("dpl")) continue;
    // In dpl4321x0-sip1 the first x is at index 7, so four characters are taken from index 3 and
    // the pid is 4321. Names that do not fit this form belong to something else and are left
    // alone.
    const auto x = name.find('x');
    if (x == std::string::npos) continue;
    const std::string pid = name.substr(3, x - 3);
    if (pid.empty() || !std::all_of(pid.begin(), pid.end(), ::isdigit)) continue;
    // A live pid covers parallel runs and also this process, whose earlier rigs may still be in
    // use.
    if (fs::exists("/proc/" + pid)) continue;
    // What that run started there (a killed run cannot stop its parts) goes with it.
    if (auto pids = testproc::Process::Start({"ip", "netns", "pids", name}, {.pipe_stdout = true})) {
      // The test for more than 1 matters: atoi yields 0 for text that is no number, and kill with
      // pid 0 would signal this process's own group, while pid 1 is init.
      while (auto line = pids->ReadLine(testproc::Process::kStdout, 5s))
        if (const int stale = std::atoi(line->c_str()); stale > 1) kill(stale, SIGKILL);
      pids->Wait();
    }
    // Deleting removes the name; the kernel keeps the namespace itself while a process is still in
    // it, which is why the processes are killed first.
    auto p = testproc::Process::Start({"ip", "netns", "del", name});
    if (p) p->Wait();
  }
}

// Counts the entries of a folder, or gives -1 if it cannot be read, for example because the
// process behind a /proc path has gone. The error code is checked again after the loop because a
// failed step ends it early with a partial count.
int Count(const std::string& dir) {
  std::error_code ec;
  int n = 0;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) ++n;
  return ec ? -1 : n;
}

}  // namespace

// A failure leaves a reason in why_ rather than throwing, so Ready must be checked before the rig
// is used: agent_ is still null then. The destructor runs in that case too and removes whatever
// Build managed to create.
Rig::Rig(RigOptions options) : options_(std::move(options)) {
  // The first rig of process 4321 gets dpl4321x0 and the second dpl4321x1. RemoveStale reads the
  // pid back out of this form, so the two must change together.
  prefix_ = fmt::format("dpl{}x{}", getpid(), rigs_made++);
  parts_ = {"lb", "plat", "ctl", "uac"};
  for (int i = 1; i <= options_.instances; ++i) parts_.push_back("sip" + std::to_string(i));
  instances_.resize(options_.instances);
  if (geteuid() != 0) {
    why_ = "the rig needs root for its network namespaces";
    return;
  }
  RemoveStale();
  if (!Build()) return;
  // This has to follow Build: the ctl address exists only inside the namespace that Build has just
  // entered, so binding to it earlier would fail.
  agent_ = std::make_unique<fakes::FakeConsulAgent>("", AddressOf("ctl"));
}

Rig::~Rig() { TearDown(); }

// Puts the namespace switch in front of a command. `ip netns exec` replaces itself with that
// command, so the pid of the started process is the program's own, and signals and /proc look-ups
// reach the program directly.
std::vector<std::string> Rig::In(const std::string& part, std::vector<std::string> argv) const {
  argv.insert(argv.begin(), {"ip", "netns", "exec", Ns(part)});
  return argv;
}

// Blocks until the command ends and gives -1 if it could not be started. Its output goes to the
// same log as the commands of Build.
int Rig::RunIn(const std::string& part, std::vector<std::string> argv) const {
  auto p = testproc::Process::Start(In(part, std::move(argv)), {.log = dir_.File("commands.log")});
  return p ? p->Wait() : -1;
}

// Makes a hub namespace with the bridge br0, then a namespace per part, linked to the bridge by a
// veth pair. The first failing command stops the work; the namespaces made so far stay for
// TearDown.
bool Rig::Build() {
  const auto run = [this](std::vector<std::string> argv) {
    auto p = testproc::Process::Start(argv, {.log = dir_.File("commands.log")});
    const int status = p ? p->Wait() : -1;
    // Only the first failure is recorded, together with the command log, and a non-empty why_ is
    // what makes Ready false.
    if (status != 0 && why_.empty()) {
      std::string line;
      for (const auto& a : argv) line += a + " ";
      why_ = "failed (" + std::to_string(status) + "): " + line + "\n" + testutil::ReadFile(dir_.File("commands.log"));
    }
    return status == 0;
  };
  const std::string hub = Ns("hub");
  if (!run({"ip", "netns", "add", hub}) || !run({"ip", "-n", hub, "link", "add", "br0", "type", "bridge"}) ||
      !run({"ip", "-n", hub, "link", "set", "br0", "up"}))
    return false;
  for (const auto& part : parts_) {
    // The port is named without the rig's prefix because interface names are limited to 15
    // characters. It need only be unique within this rig's own hub, as p-sip1 is.
    const std::string ns = Ns(part), port = "p-" + part;
    if (!run({"ip", "netns", "add", ns}) ||
        !run({"ip", "-n", hub, "link", "add", port, "type", "veth", "peer", "name", "eth0", "netns", ns}) ||
        !run({"ip", "-n", hub, "link", "set", port, "master", "br0", "up"}) ||
        !run({"ip", "-n", ns, "addr", "add", AddressOf(part) + "/24", "dev", "eth0"}) ||
        !run({"ip", "-n", ns, "link", "set", "eth0", "up"}) || !run({"ip", "-n", ns, "link", "set", "lo", "up"}))
      return false;
  }
  // The driver enters its own namespace: what it binds (the discovery agent) and what it starts
  // without `In` lives there. Threads made from here on inherit it.
  home_ns_ = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  // setns moves the calling thread alone. Threads that already exist stay where they were, so the
  // rig has to be made on the thread that will use it. Close-on-exec keeps the descriptor out of
  // started programs, where it would hold the namespace open.
  const int ctl = open(("/run/netns/" + Ns("ctl")).c_str(), O_RDONLY | O_CLOEXEC);
  const bool entered = ctl >= 0 && setns(ctl, CLONE_NEWNET) == 0;
  if (ctl >= 0) close(ctl);
  if (!entered) why_ = "cannot enter the driver's namespace";
  return entered;
}

void Rig::TearDown() {
  // The parts first (their Process kills and reaps them), then the agent, then the namespaces.
  balancer_.reset();
  for (auto& instance : instances_) instance.reset();
  // The drain thread reads through a raw pointer to the platform's process, so it must be joined
  // before platform_ is reset on the next line.
  KillPlatform();
  platform_.reset();
  agent_.reset();
  if (home_ns_ >= 0) {
    // The saved descriptor is the way back to the original namespace. With keep_namespace set, it
    // is closed without the move, and this thread remains in the ctl namespace even after its name
    // is deleted below.
    if (!options_.keep_namespace) setns(home_ns_, CLONE_NEWNET);
    close(home_ns_);
    home_ns_ = -1;
  }
  for (const auto& part : parts_) {
    auto p = testproc::Process::Start({"ip", "netns", "del", Ns(part)});
    if (p) p->Wait();
  }
  // The hub is not in parts_, so it is removed separately. Statuses are ignored here, because
  // after a partial build some of these names do not exist.
  auto p = testproc::Process::Start({"ip", "netns", "del", Ns("hub")});
  if (p) p->Wait();
  // DEPLOY_RIG_KEEP=folder keeps every file of the rig there, for a look after a failure.
  if (const char* keep = std::getenv("DEPLOY_RIG_KEEP"); keep != nullptr && *keep != '\0') {
    std::error_code ec;
    // The prefix gives each rig its own subfolder, such as dpl4321x0/sip1/config.yml under the
    // chosen folder. The copy works here because dir_, a member, outlives the destructor's body.
    const fs::path from = dir_.File(""), to = fs::path(keep) / prefix_;
    for (auto it = fs::recursive_directory_iterator(from, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (!it->is_regular_file()) continue;
      const auto target = to / fs::relative(it->path(), from);
      // Errors from this call and the copy do not end the loop: increment overwrites ec before the
      // loop condition looks at it again, so one file that cannot be copied does not cost the
      // rest.
      fs::create_directories(target.parent_path(), ec);
      fs::copy_file(it->path(), target, fs::copy_options::overwrite_existing, ec);
    }
  }
}

std::string Rig::BalancerAddress() const { return AddressOf("lb"); }
std::string Rig::InstanceAddress(int i) const { return AddressOf("sip" + std::to_string(i)); }
std::string Rig::PlatformAddress() const { return AddressOf("plat"); }
std::string Rig::CallerAddress() const { return AddressOf("uac"); }

// Starts the platform and waits for its first output line, a JSON object that reports readiness
// and its port. Before a second start KillPlatform must be called, because assigning to a
// std::thread that is still joinable terminates the program.
bool Rig::StartPlatform(const json& script) {
  testutil::WriteFile(dir_.File("script.json"), (script.is_null() ? callctl::DefaultPlatformScript() : script).dump());
  platform_ = testproc::Process::Start(
      In("plat", {"env", "FAKE_PLATFORM_HOST=" + PlatformAddress(), FAKE_PLATFORM_BINARY, dir_.File("script.json")}),
      {.pipe_stdout = true, .log = dir_.File("platform.err"), .pipe_stdin = true});
  if (!platform_) return false;
  // Parsing without exceptions turns a missing or malformed line into a value that is not an
  // object, which the next check reports as a failed start.
  auto ready = json::parse(platform_->ReadLine(testproc::Process::kStdout).value_or(""), nullptr, false);
  if (!ready.is_object() || !ready.value("ready", false)) return false;
  platform_grpc_ = fmt::format("[\"{}:{}\"]", PlatformAddress(), ready["grpc_port"].get<int>());
  platform_signalling_ = ready.value("signalling_url", "");
  // The platform's request lines are not read: a thread drains them so that it never blocks
  // on a full pipe. It ends when the platform's process does.
  platform_drain_ = std::thread([p = platform_.get()] {
    while (p->ReadLine(testproc::Process::kStdout, 24h)) {
    }
  });
  return true;
}

// Killing the process first closes its end of the pipe, which lets the drain thread's read finish;
// joining before that would hang. platform_ itself stays set afterwards.
void Rig::KillPlatform() {
  if (!platform_) return;
  platform_->Signal(SIGKILL);
  platform_->Wait();
  if (platform_drain_.joinable()) platform_drain_.join();
}

// Writes the instance's configuration from a common template, replaces a former process of the
// same number and waits for its log to show that it listens. StartPlatform must have succeeded
// before, as its addresses go into the file.
bool Rig::StartInstance(int i, const std::string& admin_password, const std::string& extra) {
  const std::string name = "sip" + std::to_string(i), address = InstanceAddress(i);
  const std::string home = dir_.File(name);
  // An existing folder is left as it is, so a restarted instance finds the storage files of its
  // previous run.
  fs::create_directories(home);
  // The instances can share one set of ports because each has its own address in its own
  // namespace.
  callctl::ServerPorts ports{.sip = kSipPort,
                             .public_http = kPublicHttpPort,
                             .local_http = kLocalHttpPort,
                             .grpc = kGrpcPort,
                             .min_media = 20000,
                             .public_media = 200,
                             .local_media = 200,
                             .stretch = {}};
  using callctl::WithValue;
  std::string text = callctl::ServerConfig(ports, platform_grpc_, platform_signalling_, dir_);
  for (const char* key : {"  ClientHost", "  HostRemoteAddr", "  HostInternalAddr", "  LocalHost", "  PublicHost", "  Host"})
    text = WithValue(text, key, address);
  text = WithValue(text, "  ConnectTimeoutSec", std::to_string(options_.connect_timeout_sec));
  // The platform's calls are bounded by the connect timeout too (the room look-up first of all).
  const std::string platform_ms = std::to_string(options_.connect_timeout_sec * 1000);
  // The value starts with a line break, which makes it a nested key under ApiGrpcClient rather
  // than a value on the same line.
  text = WithValue(text, "ApiGrpcClient", "\n  GwGRPCTimeout: " + platform_ms);
  text = WithValue(text, "  DefaultGRPCTimeout", platform_ms);
  text = WithValue(text, "  Enabled", "true");  // the first one is the discovery section's
  text = WithValue(text, "  AgentHTTPADDR", agent_->Address());
  text = WithValue(text, "  ReRegisterTime", "1s");
  for (const char* file : {"Settings", "Users", "CallProfiles", "Trunks"})
    text = WithValue(text, std::string("  ") + file, home + "/" + file + ".yml");
  if (!admin_password.empty()) text = WithValue(text, "Database", "\n  AdminPassword: " + admin_password);
  text += extra;
  testutil::WriteFile(home + "/config.yml", text);
  const std::string log = InstanceLog(i);
  // Instances count from 1 and the vector from 0; at throws for a number outside the rig.
  auto& instance = instances_.at(i - 1);
  // The old process has to be gone before its log is renamed and before the new one binds the same
  // address and ports.
  instance.reset();
  // A restart keeps the log of the run before beside the new one.
  std::error_code ec;
  // Moving the old log away also protects the wait below, which would otherwise find the previous
  // run's "Listen => " line. The counter is shared by the whole rig, so successive restarts of
  // sip1 and then sip2 leave sip1.log.1 and sip2.log.2.
  if (fs::exists(log)) fs::rename(log, log + "." + std::to_string(++restarts_), ec);
  instance = testproc::Process::Start(
      In(name, {testutil::ServerBinary(), "-config", home + "/config.yml", "-cf", testutil::SourcePath("config/default")}),
      {.log = log});
  if (!instance) return false;
  if (!callctl::FileHas(log, "Listen => ")) return false;
  // The SIP listeners open right after that line; a failure to bind is logged at once.
  return !callctl::FileHas(log, "address failed", 300ms);
}

// Starts them one after another and stops at the first failure, leaving the earlier ones running.
bool Rig::StartInstances() {
  for (int i = 1; i <= options_.instances; ++i)
    if (!StartInstance(i)) return false;
  return true;
}

// Gives -1 if the instance was not started. The ended process object stays in its slot until
// StartInstance replaces it.
int Rig::StopInstance(int i, int signal) {
  auto* instance = Instance(i);
  if (!instance) return -1;
  instance->Signal(signal);
  return instance->Wait(30s);
}

std::string Rig::InstanceLog(int i) const { return dir_.File("sip" + std::to_string(i)) + ".log"; }

// Searches the requests the agent has recorded for registrations with this instance's address. The
// loop runs to the end so that the last one wins, which after a restart or a repeated registration
// is the current ID.
std::string Rig::RegisteredID(int i) const {
  std::string id;
  for (const auto& r : agent_->Requests()) {
    if (r.method != "PUT" || r.path != "/v1/agent/service/register") continue;
    auto body = json::parse(r.body, nullptr, false);
    if (body.is_object() && body.value("Address", "") == InstanceAddress(i)) id = body.value("ID", "");
  }
  return id;
}

double Rig::Metric(int i, const std::string& name) const {
  return callctl::MetricAt(kPublicHttpPort, name, InstanceAddress(i));
}

// The kernel lists one entry per thread under task, so counting them gives the thread count. An
// instance that was not started, or whose process is gone, gives -1.
int Rig::Threads(int i) const {
  auto* instance = instances_.at(i - 1).get();
  return instance ? Count("/proc/" + std::to_string(instance->Pid()) + "/task") : -1;
}

int Rig::Fds(int i) const {
  auto* instance = instances_.at(i - 1).get();
  return instance ? Count("/proc/" + std::to_string(instance->Pid()) + "/fd") : -1;
}

std::pair<int, std::string> Rig::Admin(int i, const std::string& password, const std::string& method,
                                       const std::string& path, const std::string& body) const {
  // curl appends the status code as a line of its own after the body, so one output stream carries
  // both and is split again below.
  std::vector<std::string> args = {"-u", "admin:" + password, "-X", method, "-w", "\n%{http_code}\n",
                                   fmt::format("http://{}:{}{}", InstanceAddress(i), kLocalHttpPort, path)};
  if (!body.empty()) args.insert(args.end(), {"-H", "Content-Type: application/json", "--data-binary", body});
  auto r = httpserver::testing::Curl(args);
  auto out = r.out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  // With the final line breaks removed, the last remaining one separates body from status: `{}`
  // followed by a line with 200 gives status 200 and body `{}`. If no status can be read, the
  // result is 0 and the whole output is returned in place of the body.
  const auto cut = out.rfind('\n');
  const int status = std::atoi((cut == std::string::npos ? out : out.substr(cut + 1)).c_str());
  return {status, status == 0 ? out : cut == std::string::npos ? "" : out.substr(0, cut)};
}

bool Rig::StartBalancer() {
  std::string list = "# set destination\n";
  for (int i = 1; i <= options_.instances; ++i) list += fmt::format("1 sip:{}:{}\n", InstanceAddress(i), kSipPort);
  testutil::WriteFile(dir_.File("dispatcher.list"), list);
  fs::create_directories(dir_.File("kamailio"));
  // The configuration from docs/deploy is used as it stands, and the rig's values enter through -A
  // definitions. The inner quotes around paths belong to those values, since the configuration
  // needs them as strings.
  balancer_ = testproc::Process::Start(
      In("lb", {"kamailio", "-f", testutil::SourcePath("docs/deploy/kamailio.cfg"), "-DD", "-E", "-x", "tlsf", "-X",
                "tlsf", "-Y", dir_.File("kamailio"), "-w", dir_.File("kamailio"),
                "-A", fmt::format("LISTEN=udp:{}:{}", BalancerAddress(), kSipPort), "-A",
                "DS_LIST=\"" + dir_.File("dispatcher.list") + "\"", "-A",
                "CTL_SOCKET=\"unix:" + dir_.File("kamailio/ctl") + "\"", "-A",
                fmt::format("DS_PING_INTERVAL={}", options_.ping_interval.count()), "-A",
                fmt::format("FR_TIMER={}", options_.no_answer.count()), "-A",
                fmt::format("FR_INV_TIMER={}", options_.invite_answer.count()), "-A", "CHILDREN=4"}),
      {.log = BalancerLog()});
  if (!balancer_) return false;
  // Ready once its control socket answers and every instance has been found alive.
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < until) {
    const auto destinations = Dispatcher();
    // The size check is needed as well as the flags: Dispatcher returns an empty list while the
    // control socket is not yet up, and all_of is true for an empty list.
    if (static_cast<int>(destinations.size()) == options_.instances &&
        std::all_of(destinations.begin(), destinations.end(), [](const Destination& d) { return d.Active(); }))
      return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

// Asks Kamailio through its control socket, which is a file path and so can be reached from the
// driver's network namespace. A URI line opens a new destination and the FLAGS line after it
// completes that one.
std::vector<Destination> Rig::Dispatcher() const {
  auto p = testproc::Process::Start({"kamcmd", "-s", "unix:" + dir_.File("kamailio/ctl"), "dispatcher.list"},
                                    {.pipe_stdout = true});
  std::vector<Destination> out;
  if (!p) return out;
  while (auto line = p->ReadLine(testproc::Process::kStdout, 5s)) {
    // Strips the indentation. On a blank line the search finds nothing, and min turns that into
    // the line's length, so substr gives an empty string instead of throwing.
    const auto text = line->substr(std::min(line->find_first_not_of(" \t"), line->size()));
    if (text.starts_with("URI: ")) out.push_back({.uri = text.substr(5), .flags = ""});
    if (text.starts_with("FLAGS: ") && !out.empty()) out.back().flags = text.substr(7);
  }
  p->Wait();
  return out;
}

// Polls until the address is listed in the wanted state. A destination that is not listed matches
// neither state, so waiting for inactive does not succeed merely because it is absent.
bool Rig::WaitDestination(int i, bool active, std::chrono::milliseconds guard) const {
  const std::string uri = fmt::format("sip:{}:{}", InstanceAddress(i), kSipPort);
  const auto until = std::chrono::steady_clock::now() + guard;
  while (std::chrono::steady_clock::now() < until) {
    for (const auto& d : Dispatcher())
      if (d.uri == uri && d.Active() == active) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

Callers Rig::StartCallers(const CallerOptions& o) {
  // The run number keeps overlapping runs apart: run 0 uses SIP port 5060 and media from 30000,
  // run 1 uses 5061 and 30100, and each has its own folder.
  const int n = callers_started_++;
  const std::string dir = dir_.File("callers-" + std::to_string(n));
  fs::create_directories(dir);
  // The hold time is put into a copy of the scenario as plain milliseconds, so 2s replaces HOLD_MS
  // with 2000. The 7 below is the length of that placeholder.
  std::string scenario = testutil::ReadFile(testutil::SourcePath("test/deploy/sipp/call_uac.xml"));
  for (auto at = scenario.find("HOLD_MS"); at != std::string::npos; at = scenario.find("HOLD_MS", at))
    scenario.replace(at, 7, std::to_string(o.hold.count()));
  testutil::WriteFile(dir + "/call_uac.xml", scenario);
  const std::string target = o.target.empty() ? BalancerAddress() : o.target;
  // The rate period of 1000 ms makes -r mean calls per second. A limit of 0 falls back to the
  // number of calls, which in effect sets no limit on simultaneous ones.
  std::vector<std::string> argv = {"sipp", fmt::format("{}:{}", target, kSipPort), "-sf", dir + "/call_uac.xml",
                                   "-s", o.room, "-i", CallerAddress(), "-p", std::to_string(5060 + n), "-mp",
                                   std::to_string(30000 + 100 * n), "-r", fmt::format("{}", o.rate), "-rp", "1000",
                                   "-m", std::to_string(o.calls), "-l", std::to_string(o.limit ? o.limit : o.calls),
                                   "-nostdin", "-timeout", std::to_string(o.guard.count()) + "s", "-timeout_error",
                                   "-trace_stat", "-stf", dir + "/stat.csv", "-fd", "1", "-trace_logs", "-log_file",
                                   dir + "/calls.log", "-trace_err", "-error_file", dir + "/errors.log", "-trace_msg", "-message_file", dir + "/messages.log"};
  if (o.rtt) argv.insert(argv.end(), {"-trace_rtt", "-rtt_freq", "1"});
  // SIPp writes its response-time file in its working folder: the callers' folder, by `sh`.
  std::string command = "cd '" + dir + "' && exec";
  // Arguments are wrapped in single quotes for the shell, so the room, the target and the folder
  // must not contain one. The exec above makes SIPp take the shell's place, so that waiting and
  // signals apply to SIPp itself.
  for (const auto& a : argv) command += " '" + a + "'";
  return Callers(testproc::Process::Start(In("uac", {"sh", "-c", command}), {.log = dir + "/sipp.out"}), dir);
}

// Waits for SIPp and builds the result from the files in its folder. If SIPp could not be started,
// the default result comes back with exit -1. The wait ends after three minutes, so a guard longer
// than that would outlast it.
CallerResult Callers::Wait() {
  CallerResult r;
  if (!sipp_) return r;
  r.exit = sipp_->Wait(std::chrono::minutes(3));
  std::ifstream stat(dir_ + "/stat.csv");
  std::string head, line, last;
  std::getline(stat, head);
  // SIPp adds a row at intervals and the counters read below are cumulative, so the last non-empty
  // row holds the totals.
  while (std::getline(stat, line))
    if (!line.empty()) last = line;
  const auto split = [](const std::string& text) {
    std::vector<std::string> fields;
    std::stringstream in(text);
    for (std::string f; std::getline(in, f, ';');) fields.push_back(f);
    return fields;
  };
  const auto names = split(head), values = split(last);
  // Looks a column up by its name in the header, so the order of columns does not matter. A
  // missing file, column or value counts as 0.
  const auto field = [&](const std::string& name) -> long {
    const auto at = std::find(names.begin(), names.end(), name);
    const auto index = static_cast<std::size_t>(at - names.begin());
    return at == names.end() || index >= values.size() ? 0 : std::atol(values[index].c_str());
  };
  r.created = field("TotalCallCreated");
  r.succeeded = field("SuccessfulCall(C)");
  r.failed = field("FailedCall(C)");
  const std::string calls = testutil::ReadFile(dir_ + "/calls.log");
  r.server_byes = static_cast<long>(callctl::Count(calls, "server-bye "));
  r.caller_byes = static_cast<long>(callctl::Count(calls, "caller-bye "));
  for (const auto& entry : fs::directory_iterator(dir_)) {
    // SIPp puts its process id into this file's name, so the file is found by its ending.
    if (!entry.path().filename().string().ends_with("_rtt.csv")) continue;
    std::ifstream in(entry.path());
    while (std::getline(in, line)) {
      const auto fields = split(line);
      // The digit test skips the header row, whose second field is text; a row such as "1500;12.4"
      // adds 12.4.
      if (fields.size() >= 2 && !fields[1].empty() && std::isdigit(static_cast<unsigned char>(fields[1][0])))
        r.setup_ms.push_back(std::atof(fields[1].c_str()));
    }
  }
  r.log = testutil::ReadFile(dir_ + "/errors.log");
  // Keeps the last 40000 characters, so a long log shows its most recent errors.
  if (r.log.size() > 40000) r.log = r.log.substr(r.log.size() - 40000);
  return r;
}

}  // namespace deploy
