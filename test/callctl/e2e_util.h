#pragma once
// Tests only: the small steps of the end-to-end tests of call control: the generated
// configuration, the server's growing log, counting in texts.

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/httpserver/test_util.h"
#include "test/tools/process/ports.h"
#include "test/tools/process/process.h"
#include "test/util/files.h"
#include "test/util/server_binary.h"

namespace callctl {

// The text with the value of the first line `<indent>key: ...` replaced.
inline std::string WithValue(std::string text, const std::string& key, const std::string& value) {
  for (std::size_t at = text.find(key + ":"); at != std::string::npos; at = text.find(key + ":", at + 1)) {
    const bool line_start = at == 0 || text[text.find_last_not_of(' ', at - 1)] == '\n';
    if (!line_start) continue;
    const auto end = text.find('\n', at);
    text.replace(at, end - at, key + ": " + value);
    return text;
  }
  ADD_FAILURE() << "no key " << key;
  return text;
}

// Reads a growing file until a line holds `part` (bounded).
inline bool FileHas(const std::string& path, const std::string& part,
                    std::chrono::milliseconds guard = std::chrono::seconds(30),
                    std::chrono::milliseconds every = std::chrono::milliseconds(20)) {
  const auto until = std::chrono::steady_clock::now() + guard;
  while (std::chrono::steady_clock::now() < until) {
    if (testutil::ReadFile(path).find(part) != std::string::npos) return true;
    std::this_thread::sleep_for(every);
  }
  return false;
}

inline std::size_t Count(const std::string& text, std::string_view part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The fake platform's script of one open room, 1234567 (id ev-1, slug room-a).
inline nlohmann::json DefaultPlatformScript() {
  return {{"rooms", {{{"number", "1234567"}, {"slug", "room-a"}, {"id", "ev-1"}, {"organization", "org-1"},
                      {"params", {"guest_access"}}}}}};
}

// Starts the fake platform process (`binary`) on `script` in `dir`; the client addresses of
// its gRPC server as a configuration list, or empty when it did not come up (a failure is
// added). `signalling_url`, when given, takes its signalling URL.
inline std::string StartFakePlatform(const std::string& binary, const testutil::TempDir& dir,
                                     std::unique_ptr<testproc::Process>& platform,
                                     const nlohmann::json& script = DefaultPlatformScript(),
                                     std::string* signalling_url = nullptr) {
  using nlohmann::json;
  testutil::WriteFile(dir.File("script.json"), script.dump());
  platform = testproc::Process::Start(
      {binary, dir.File("script.json")}, {.pipe_stdout = true, .log = dir.File("platform.err"), .pipe_stdin = true});
  if (!platform) {
    ADD_FAILURE() << "no fake platform";
    return "";
  }
  auto ready = json::parse(platform->ReadLine(testproc::Process::kStdout).value_or(""), nullptr, false);
  if (!ready.is_object() || !ready.value("ready", false)) {
    ADD_FAILURE() << ready;
    return "";
  }
  if (signalling_url) *signalling_url = ready.value("signalling_url", "");
  return "[\"127.0.0.1:" + std::to_string(ready["grpc_port"].get<int>()) + "\"]";
}

// The ports and addresses of a server program under test.
struct ServerPorts {
  int sip = 0;
  int public_http = 0;
  int local_http = 0;
  int grpc = 0;
  int diagnostics = 0;
  int min_media = 0;   // public media ports from here
  int public_media = 50;
  int local_media = 50;
  std::shared_ptr<testproc::StretchLock> stretch;  // holds the media stretch for the server's life
};

// config/default/config.yml for a server under test: its ports, the fake platform's gRPC
// clients (`grpc`, a configuration list) and signalling URL, storage files in `dir`.
inline std::string ServerConfig(const ServerPorts& p, const std::string& grpc, const std::string& signalling,
                                const testutil::TempDir& dir) {
  std::string text = testutil::ReadFile(testutil::SourcePath("config/default/config.yml"));
  text = WithValue(text, "  SipPort", std::to_string(p.sip));
  text = WithValue(text, "  MinSipUdpPort", std::to_string(p.min_media));
  text = WithValue(text, "  MaxSipUdpPort", std::to_string(p.min_media + p.public_media - 1));
  text = WithValue(text, "  MinLocalUdpPort", std::to_string(p.min_media + p.public_media));
  text = WithValue(text, "  MaxLocalUdpPort", std::to_string(p.min_media + p.public_media + p.local_media - 1));
  text = WithValue(text, "  LocalPort", std::to_string(p.local_http));
  text = WithValue(text, "  PublicPort", std::to_string(p.public_http));
  text = WithValue(text, "  DiagnosticsPort", std::to_string(p.diagnostics));
  text = WithValue(text, "  Port", std::to_string(p.grpc));
  text = WithValue(text, "  GwAddress", grpc);
  text = WithValue(text, "  MKAdresses", grpc);
  text = WithValue(text, "  URL", signalling);
  for (const char* file : {"Settings", "Users", "CallProfiles", "Trunks"})
    text = WithValue(text, std::string("  ") + file, dir.File(file) + ".yml");
  return text;
}

// Fresh ports for a server under test, with a stretch of media ports of its own (`public_media`
// then `local_media`, one of the server programs' stretches (ports.h) that no other test holds,
// tried from the one the SIP port picks), away from the default configuration's and from the
// kernel's ephemeral ports.
inline ServerPorts FreshServerPorts(int public_media, int local_media) {
  ServerPorts p{.sip = testproc::FreeSipPort(),
                .public_http = testproc::FreeTcpPort(),
                .local_http = testproc::FreeTcpPort(),
                .grpc = testproc::FreeTcpPort(),
                .diagnostics = testproc::FreeTcpPort(),
                .min_media = 0,
                .public_media = public_media,
                .local_media = local_media,
                .stretch = nullptr};
  const int stretch = public_media + local_media;
  const int stretches = (testproc::kServerMediaPortsEnd - testproc::kServerMediaPortsFirst) / stretch;
  p.stretch = std::make_shared<testproc::StretchLock>("server-ports-" + std::to_string(stretch), stretches,
                                                      p.sip % stretches);
  p.min_media = testproc::kServerMediaPortsFirst + p.stretch->index * stretch;
  return p;
}

// Starts the server program on the ports `choose` gives (kept in `ports`), with the
// configuration `config` writes for them as `dir`'s config.yml and the side tables of `cf`;
// its log goes to `log`. The ports were free when chosen, but a test running beside this one
// may take one before the server binds it: a SIP port taken so ends the server at once, and it
// starts again on other ports (five tries). Null when it could not be started (a failure is
// added).
inline std::unique_ptr<testproc::Process> StartServerProgram(ServerPorts& ports,
                                                             const std::function<ServerPorts()>& choose,
                                                             const std::function<std::string(const ServerPorts&)>& config,
                                                             const testutil::TempDir& dir, const std::string& log,
                                                             const std::string& cf) {
  for (int attempt = 1;; ++attempt) {
    ports = choose();
    testutil::WriteFile(dir.File("config.yml"), config(ports));
    std::filesystem::remove(log);
    auto server = testproc::Process::Start({testutil::ServerBinary(), "-config", dir.File("config.yml"), "-cf", cf},
                                           {.log = log});
    EXPECT_NE(server, nullptr);
    if (!server) return nullptr;
    EXPECT_TRUE(FileHas(log, "Start serve at") && FileHas(log, "Listen => ")) << testutil::ReadFile(log);
    // The SIP listeners open right after that line, and a failure is logged at once.
    const std::string taken = "127.0.0.1:" + std::to_string(ports.sip) + " address failed";
    if (attempt == 5 || !FileHas(log, taken, std::chrono::milliseconds(300))) return server;
    server->Signal(SIGTERM);
    server->Wait();
  }
}

// The value of an unlabelled metric on the public listener's /metrics, or -1.
inline double MetricAt(int public_port, const std::string& name, const std::string& host = "127.0.0.1") {
  auto r = httpserver::testing::Curl({"http://" + host + ":" + std::to_string(public_port) + "/metrics"});
  std::istringstream in(r.out);
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(name + " ", 0) == 0) return std::stod(line.substr(name.size() + 1));
  return -1;
}

}  // namespace callctl
