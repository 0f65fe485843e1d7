#pragma once
// Tests only: the in-process rig of call set-up. A real calls manager on 127.0.0.1 (ports
// chosen at run time) over a local storage in a scratch folder, with the real platform
// clients talking to the fake platform (client API, media controller and signalling), and a
// SIP peer on a UDP socket. Tests read the stored records, the gauges and the fakes' requests
// directly.
//
//   CallRig rig({.script = {{"rooms", ...}}});
//   SipPeer peer;
//   peer.Send(rig.SipPort(), peer.InviteText("c1", "1234567", kAudioOffer));
//   auto ok = peer.Until("SIP/2.0 200");

#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gst/gst.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/metrics/metrics.h"
#include "internal/services/database/localstorage/new_local_storage.h"
#include "internal/sipcall/calls_manager.h"
#include "pkg/config/sidetables/side_tables.h"
#include "pkg/grpcclients/clients.h"
#include "test/fakes/platform/fake_platform.h"
#include "test/tools/process/ports.h"
#include "test/tools/process/process.h"
#include "test/util/files.h"
#include "tools/pkg/logger/test_util.h"

namespace callctl {

namespace asio = boost::asio;
using namespace std::chrono_literals;

struct RigOptions {
  nlohmann::json script = nlohmann::json::object();
  sipcall::Timings timings = {.ConfirmTimeout = std::chrono::milliseconds(32000),
                              .BfcpReInviteWait = std::chrono::milliseconds(500),
                              .InfoThrottle = std::chrono::milliseconds(100),
                              .Now = {},
                              .StackTimers = {}};
  std::string default_ivr_room = "0000000";
  // Media port ranges; 0: a wide range of its own.
  int min_public = 0, max_public = 0, min_local = 0, max_local = 0;
  // The waits of the registrar and the trunk health check.
  sipcall::RegistrarTimings registrar = {};
  // Last changes to the configuration before the manager is built.
  std::function<void(config::Config&)> configure = {};
  // The side tables of outgoing calls.
  config::Organizations organizations = {};
  config::Tenants tenants = {};
  // The services a started call builds; none: the server's own, against the fake platform.
  std::optional<sipcall::CallServiceFactories> services = std::nullopt;
  sipcall::CallTimings call_timings = {};
};

// A room of the fake platform's script.
inline nlohmann::json Room(const std::string& number, const std::string& id) {
  return {{"number", number}, {"slug", "slug-" + id}, {"id", id}, {"organization", "org-1"},
          {"params", {"guest_access"}}};
}

class CallRig {
 public:
  explicit CallRig(RigOptions options = {}) : options_(std::move(options)) {
    gst_init(nullptr, nullptr);
    // Unless the test says otherwise, a subscription is not answered: the call stays in the
    // conference without a WebRTC peer.
    if (!options_.script.contains("subscribe_reply")) options_.script["subscribe_reply"] = "";
    platform_ = std::make_unique<fakes::platform::FakePlatform>(options_.script);
    sip_port_ = testproc::FreeSipPort();
    auto cfg = std::make_shared<config::Config>();
    cfg->SIP.HostRemoteAddr = "127.0.0.1";
    cfg->SIP.HostInternalAddr = "127.0.0.1";
    cfg->SIP.ClientHost = "127.0.0.1";
    cfg->SIP.SipPort = sip_port_;
    cfg->SIP.UserName = "sipserver";
    cfg->SIP.DefaultIvrRoom = options_.default_ivr_room;
    organizations_ = options_.organizations;
    tenants_ = options_.tenants;
    // Each rig its own stretch of ports, below the kernel's ephemeral ports (see ports.h), which
    // no rig of a test running beside it holds: a call's sockets bind the ports it was given
    // some time after they were found free. Room for 60 calls at once (8 public and 5 local
    // ports each).
    constexpr int kStretch = 700, kStretches = (testproc::kRigMediaPortsEnd - testproc::kRigMediaPortsFirst) / kStretch;
    stretch_.emplace("callrig-ports", kStretches, static_cast<int>((sip_port_ * 37) % kStretches));
    const int base = testproc::kRigMediaPortsFirst + stretch_->index * kStretch;
    cfg->SIP.MinSipUdpPort = options_.min_public ? options_.min_public : base;
    cfg->SIP.MaxSipUdpPort = options_.max_public ? options_.max_public : base + 480;
    cfg->SIP.MinLocalUdpPort = options_.min_local ? options_.min_local : base + 480;
    cfg->SIP.MaxLocalUdpPort = options_.max_local ? options_.max_local : base + 700;
    const std::string grpc = "127.0.0.1:" + std::to_string(platform_->GrpcPort());
    cfg->ApiGrpcClient.GwAddress = {grpc};
    cfg->ApiGrpcClient.GwGRPCTimeout = 5000;
    cfg->MK.MKAdresses = {grpc};
    cfg->MK.DefaultGRPCTimeout = 5000;
    cfg->Database.Settings = dir_.File("settings.yml");
    cfg->Database.Users = dir_.File("users.yml");
    cfg->Database.CallProfiles = dir_.File("call_profiles.yml");
    cfg->Database.Trunks = dir_.File("trunks.yml");
    cfg->Database.AdminPassword = config::Secret("Initial-Adm1n");
    cfg->WsClient.URL = platform_->Signalling().Url();
    cfg->WsClient.Version = "2.0";
    cfg->Webrtc.VideoCodec = "video/VP8";
    cfg->Webrtc.ContentCodec = "video/VP8";
    cfg->Webrtc.AudioCodec = "audio/PCMU";
    // The rig's tests count every call they place, many at once on a machine shared with other
    // tests, several times slower under the sanitizers: no bound on calls in set-up but the
    // one a test sets.
    cfg->SipLimits.MaxCallsInSetup = 100000;
    if (options_.configure) options_.configure(*cfg);
    cfg_ = cfg;
    auto payloads = config::InitPayloads(testutil::SourcePath("config/default"));
    if (payloads) payloads_ = std::move(*payloads);
    auto db = database::localstorage::NewLocalStorage(*cfg_, log_);
    if (db) db_ = std::move(*db);
    auto api = grpcclients::NewCapiGrpcClient(*cfg_, log_);
    if (api) api_ = std::move(*api);
    auto mk = grpcclients::NewMediaControllerGrpcClient(*cfg_, log_);
    if (mk) mk_ = std::move(*mk);
    for (int i = 0; i < 2; ++i) {
      threads_.emplace_back([this] {
        io_.run();
        std::lock_guard lock(calls_mu_);
        ++calls_threads_done_;
        calls_done_.notify_all();
      });
    }
    threads_.emplace_back([this] { sip_io_.run(); });
    // The SIP port was free when it was chosen, but a socket of a test running beside this one
    // may take it before the stack binds it: then the rig starts again on another port.
    for (int attempt = 1; !StartManager() && attempt < 5; ++attempt) {
      manager_->Stop(5s);
      manager_.reset();
      sip_port_ = testproc::FreeSipPort();
      cfg->SIP.SipPort = sip_port_;
    }
  }

  ~CallRig() {
    if (::testing::Test::HasFailure()) fmt::print(stderr, "---- the rig's log ----\n{}", lines_->Text());
    if (manager_) manager_->Stop(5s);
    if (started_.valid()) started_.wait();
    manager_.reset();
    work_.reset();
    sip_work_.reset();
    // Once every call has ended, no task of theirs is left to wait on the calls' executor.
    {
      std::unique_lock lock(calls_mu_);
      if (!calls_done_.wait_for(lock, 30s, [this] { return calls_threads_done_ == 2; })) {
        ADD_FAILURE() << "a task still waits on the calls' executor after every call ended";
        io_.stop();
      }
    }
    for (auto& t : threads_) t.join();
  }

  sipcall::CallsManager& Manager() { return *manager_; }
  const std::shared_ptr<sipcall::CallsManager>& ManagerPtr() { return manager_; }
  fakes::platform::FakePlatform& Platform() { return *platform_; }
  database::DBService& Db() { return *db_; }
  const config::Config& Config() const { return *cfg_; }
  int SipPort() const { return sip_port_; }
  logger::testing::LineRecorder& Log() { return *lines_; }
  // The executor the calls live on.
  asio::any_io_executor Executor() { return io_.get_executor(); }

  // The stored record of a call key (live or finished), once `done` holds for it.
  std::optional<database::datatypes::Call> Record(const std::string& key,
                                                  const std::function<bool(const database::datatypes::Call&)>& done,
                                                  std::chrono::milliseconds guard = 20s) {
    std::optional<database::datatypes::Call> found;
    WaitFor(
        [&] {
          found = Find(key);
          return found && done(*found);
        },
        guard);
    return found;
  }
  std::optional<database::datatypes::Call> FinishedRecord(const std::string& key) {
    return Record(key, [](const auto& r) { return !r.End.empty(); });
  }
  std::optional<database::datatypes::Call> Find(const std::string& key) {
    for (auto list : {db_->GetFinishedCallsList(), db_->GetActiveCallsList()})
      for (auto& record : list)
        if (record.ID == key) return record;
    return std::nullopt;
  }

  // Waits, bounded, for a condition on what the rig can read (records, gauges, the fakes).
  static bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds guard = 20s) {
    const auto until = std::chrono::steady_clock::now() + guard;
    while (!condition()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }

  static double PortsUsed() { return metrics::SipUdpRtpPortsUsed().Get(); }
  static double CallsOnline() { return metrics::SipCallsOnline().Get(); }

 private:
  // False only when the SIP port was taken before the stack could listen on it.
  bool StartManager();
  void WaitServing();

  RigOptions options_;
  testutil::TempDir dir_{"call-rig"};
  std::shared_ptr<logger::testing::LineRecorder> lines_ = std::make_shared<logger::testing::LineRecorder>();
  logger::Logger log_ = logger::NewLoggerTo({lines_}, -1);
  std::unique_ptr<fakes::platform::FakePlatform> platform_;
  int sip_port_ = 0;
  std::optional<testproc::StretchLock> stretch_;
  std::shared_ptr<const config::Config> cfg_;
  config::Payloads payloads_;
  config::Tenants tenants_;
  config::Organizations organizations_;
  std::unique_ptr<database::DBService> db_;
  std::unique_ptr<grpcclients::APIClient> api_;
  std::unique_ptr<grpcclients::MediaController> mk_;
  asio::io_context io_;
  asio::io_context sip_io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  asio::executor_work_guard<asio::io_context::executor_type> sip_work_ = asio::make_work_guard(sip_io_);
  std::vector<std::thread> threads_;
  std::mutex calls_mu_;
  std::condition_variable calls_done_;
  int calls_threads_done_ = 0;  // threads of `io_` whose run returned
  std::shared_ptr<sipcall::CallsManager> manager_;
  std::future<common::Result<void>> started_;
};

// A SIP endpoint on a UDP socket of 127.0.0.1 that writes requests by hand.
class SipPeer {
 public:
  enum class Length { kCounted, kZero, kAbsent };
  // An INVITE to `user` (the dialled room number; empty: no user part) with `sdp` (empty: a
  // delayed offer); a re-INVITE names the dialog by `to_tag`.
  std::string InviteText(const std::string& call_id, const std::string& user, const std::string& sdp,
                         Length length = Length::kCounted, const std::string& to_tag = "", int cseq = 1) const {
    const std::string target = user.empty() ? "127.0.0.1" : user + "@127.0.0.1";
    std::string text = fmt::format(
        "INVITE sip:{0} SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:{1};branch=z9hG4bK-{2}-{3}\r\n"
        "From: \"Peer\" <sip:peer@127.0.0.1:{1}>;tag=peer-{2}\r\nTo: <sip:{0}>{4}\r\nCall-ID: {2}\r\n"
        "CSeq: {3} INVITE\r\nContact: <sip:peer@127.0.0.1:{1}>\r\nMax-Forwards: 70\r\n",
        target, port, call_id, cseq, to_tag.empty() ? "" : ";tag=" + to_tag);
    if (!sdp.empty()) text += "Content-Type: application/sdp\r\n";
    if (length == Length::kCounted) text += fmt::format("Content-Length: {}\r\n", sdp.size());
    if (length == Length::kZero) text += "Content-Length: 0\r\n";
    return text + "\r\n" + (length == Length::kCounted ? sdp : "");
  }

  // An in-dialog request (ACK, BYE, INFO, UPDATE) of the dialog `call_id` with the server's
  // tag; CANCEL and the ACK of a failure reuse the INVITE's branch (`invite_branch`).
  std::string InDialog(std::string_view method, const std::string& call_id, const std::string& to_tag, int cseq,
                       const std::string& body = "", const std::string& content_type = "",
                       const std::string& branch = "") const {
    std::string text = fmt::format(
        "{0} sip:sipserver@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:{1};branch={5}\r\n"
        "From: \"Peer\" <sip:peer@127.0.0.1:{1}>;tag=peer-{2}\r\nTo: <sip:sipserver@127.0.0.1>{3}\r\n"
        "Call-ID: {2}\r\nCSeq: {4} {0}\r\nContact: <sip:peer@127.0.0.1:{1}>\r\nMax-Forwards: 70\r\n",
        method, port, call_id, to_tag.empty() ? "" : ";tag=" + to_tag, cseq,
        branch.empty() ? fmt::format("z9hG4bK-{}-{}-{}", call_id, method, cseq) : branch);
    if (!content_type.empty()) text += "Content-Type: " + content_type + "\r\n";
    return text + fmt::format("Content-Length: {}\r\n\r\n", body.size()) + body;
  }
  static std::string InviteBranch(const std::string& call_id, int cseq = 1) {
    return fmt::format("z9hG4bK-{}-{}", call_id, cseq);
  }

  void Send(int to, const std::string& text) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(to));
    inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    sendto(socket_.fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  }
  // The next message; empty after the guard.
  std::string Next(std::chrono::milliseconds guard = 20s) {
    pollfd p{socket_.fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(guard.count())) <= 0) return "";
    char buf[65536];
    const auto n = recv(socket_.fd, buf, sizeof buf, 0);
    return n <= 0 ? "" : std::string(buf, static_cast<std::size_t>(n));
  }
  // Messages until one starts with `first_line_part` ("SIP/2.0 200", "BYE "); the others are
  // kept in `skipped`. Empty after the guard.
  std::string Until(std::string_view first_line_part, std::chrono::milliseconds guard = 20s) {
    const auto until = std::chrono::steady_clock::now() + guard;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return "";
      std::string message = Next(left);
      if (message.empty()) return "";
      if (message.starts_with(first_line_part)) return message;
      skipped.push_back(message);
    }
  }
  std::vector<std::string> skipped;

 private:
  testproc::BoundSocket socket_{SOCK_DGRAM};

 public:
  const int port = socket_.port;
};

inline std::string StatusLine(const std::string& message) { return message.substr(0, message.find("\r\n")); }
inline std::string HeaderValue(const std::string& message, const std::string& name) {
  const auto at = message.find("\r\n" + name + ": ");
  if (at == std::string::npos) return "";
  const auto start = at + name.size() + 4;
  return message.substr(start, message.find("\r\n", start) - start);
}
inline std::string Body(const std::string& message) {
  const auto at = message.find("\r\n\r\n");
  return at == std::string::npos ? "" : message.substr(at + 4);
}
// The tag of the To header of a response: the server's side of the dialog.
inline std::string ToTag(const std::string& response) {
  const std::string to = HeaderValue(response, "To");
  const auto at = to.find(";tag=");
  if (at == std::string::npos) return "";
  const auto end = to.find(';', at + 5);
  return to.substr(at + 5, end == std::string::npos ? std::string::npos : end - at - 5);
}
// The call key of a dialog: the Call-ID (without host part) and the server's tag.
inline std::string CallKey(const std::string& call_id, const std::string& response) {
  return call_id.substr(0, call_id.find('@')) + "_" + ToTag(response);
}

// The final answer to an INVITE (provisional ones skipped); empty after the guard.
inline std::string FinalAnswer(SipPeer& peer) {
  for (;;) {
    std::string message = peer.Until("SIP/2.0 ");
    if (message.empty() || !message.starts_with("SIP/2.0 1")) return message;
  }
}

// A caller that keeps its calls apart: every BYE of ours it reads is answered 200 and noted
// by Call-ID (its retransmissions keep their Via), everything else is matched by Call-ID.
class Caller {
 public:
  explicit Caller(int server) : server_(server) {}
  SipPeer peer;

  // The next message of `call_id` that starts with `first` (BYEs read meanwhile are answered);
  // empty after the guard.
  std::string Next(const std::string& call_id, std::string_view first, std::chrono::milliseconds guard = 20s) {
    const auto until = std::chrono::steady_clock::now() + guard;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return "";
      std::string m = peer.Next(left);
      if (m.empty()) return "";
      if (m.starts_with("BYE ")) Answer(m);
      if (HeaderValue(m, "Call-ID") == call_id && m.starts_with(first) &&
          !(first == "SIP/2.0 " && m.starts_with("SIP/2.0 1")))
        return m;
    }
  }
  // Reads for `quiet` after the last message, answering BYEs.
  void Drain(std::chrono::milliseconds quiet) {
    for (std::string m = peer.Next(quiet); !m.empty(); m = peer.Next(quiet))
      if (m.starts_with("BYE ")) Answer(m);
  }
  std::map<std::string, std::set<std::string>> byes;  // Call-ID: the Via of each BYE of ours

 private:
  void Answer(const std::string& m) {
    byes[HeaderValue(m, "Call-ID")].insert(HeaderValue(m, "Via"));
    peer.Send(server_, "SIP/2.0 200 OK\r\nVia: " + HeaderValue(m, "Via") + "\r\nFrom: " + HeaderValue(m, "From") +
                           "\r\nTo: " + HeaderValue(m, "To") + "\r\nCall-ID: " + HeaderValue(m, "Call-ID") +
                           "\r\nCSeq: " + HeaderValue(m, "CSeq") + "\r\nContent-Length: 0\r\n\r\n");
  }
  int server_;
};

inline bool CallRig::StartManager() {
  auto manager = sipcall::NewSipCallsManager(
      sip_io_.get_executor(), cfg_, *db_, log_, fmt::format("sip:sipserver@127.0.0.1:{}", sip_port_),
      fmt::format("127.0.0.1:{}", sip_port_), "sipserver", 10s, mk_.get(), api_.get(), tenants_, organizations_,
      payloads_);
  manager_ = *manager;
  manager_->SetCallsExecutor(io_.get_executor());
  manager_->SetTimings(options_.timings);
  manager_->SetRegistrarTimings(options_.registrar);
  manager_->SetCallTimings(options_.call_timings);
  if (options_.services) manager_->SetCallServices(*options_.services);
  started_ = asio::co_spawn(sip_io_, manager_->Start(nullptr), asio::use_future);
  // The user agent is put in place with the listeners, under one lock: it is there once both
  // listen, and never when one failed (then Start ends).
  const auto ended = [this] { return started_.wait_for(0s) == std::future_status::ready; };
  WaitFor([&] { return manager_->SipUA() != nullptr || ended(); });
  if (ended()) {
    auto result = started_.get();
    return result || result.error().Text().find("Address already in use") == std::string::npos;
  }
  WaitServing();
  return true;
}

inline void CallRig::WaitServing() {
  SipPeer probe;
  for (int attempt = 0; attempt < 200; ++attempt) {
    if (started_.wait_for(0s) == std::future_status::ready) return;
    probe.Send(sip_port_, probe.InDialog("OPTIONS", "probe-" + std::to_string(attempt), "", 1));
    if (!probe.Next(100ms).empty()) return;
  }
}

}  // namespace callctl
