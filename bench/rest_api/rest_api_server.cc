// The administration API as the benchmark drives it: the local listener with its router,
// Basic authentication, the role check and the controllers, over a local storage in a scratch
// folder, on one io_context run by N threads, logging at the configured level (info by
// default) on standard output as the service does (the run script sends it to a file). The administrator's password is set once so that
// it is not expired, and a few users of each role are made so that the users list is not empty.
//
//   rest_api_server DIR PASSWORD [threads] [log level] [live calls]
//       prints "port P" once the local listener is bound (127.0.0.1, a free port), serves
//       until its standard input closes; with live calls, that many call records as call
//       control writes them, for GET /api/v1/calls
//   rest_api_server DIR PASSWORD --hash-checks N
//       prints the time of one uncached password check (the storage's Argon2id), the mean of N

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "internal/httpserver/server.h"
#include "internal/services/database/localstorage/local_storage.h"
#include "internal/services/database/localstorage/new_local_storage.h"
#include "pkg/common/async/blocking_pool.h"
#include "tools/pkg/logger/logger.h"
#include "tools/pkg/logger/writer.h"

#include <fmt/format.h>

namespace {

namespace asio = boost::asio;
namespace localstorage = database::localstorage;

std::unique_ptr<localstorage::Service> OpenStorage(const std::string& dir, const std::string& password,
                                                   const logger::Logger& log) {
  const auto file = [&](const char* name) { return (std::filesystem::path(dir) / name).string(); };
  auto storage = localstorage::Service::New(
      {file("settings.yaml"), file("users.yaml"), file("call_profiles.yaml"), file("trunks.yaml")},
      {.admin_initial_password = password, .legacy_password_salt = {}, .clock = {}},
      localstorage::ToStorageLog(log.Named("DB")));
  if (!storage) {
    std::fprintf(stderr, "storage: %s\n", storage.error().Text().c_str());
    return nullptr;
  }
  auto changed = (*storage)->ChangeUserPasswordByID(database::datatypes::kDefaultID, password);
  if (!changed) {
    std::fprintf(stderr, "admin password: %s\n", changed.error().Text().c_str());
    return nullptr;
  }
  for (const char* role : {"operator", "auditor"}) {
    for (int i = 1; i <= 2; ++i) {
      database::datatypes::User user;
      user.Name = std::string(role) + std::to_string(i);
      user.Mail = user.Name + "@example.test";
      user.Role = role;
      user.Password = password;
      user.Enabled = true;
      if (auto made = (*storage)->CreateUser(user); !made) {
        std::fprintf(stderr, "user %s: %s\n", user.Name.c_str(), made.error().Text().c_str());
        return nullptr;
      }
    }
  }
  return std::move(*storage);
}

int HashChecks(localstorage::Service& storage, const std::string& password, int n) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) {
    if (!storage.CheckUserPassword("admin", password)) {
      std::fprintf(stderr, "password check failed\n");
      return 1;
    }
  }
  const double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() / n;
  std::printf("argon2id check: %.0f us (mean of %d)\n", us, n);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: rest_api_server DIR PASSWORD [threads] [log level] | --hash-checks N\n");
    return 2;
  }
  const std::string dir = argv[1];
  const std::string password = argv[2];
  const bool hashing = argc > 4 && std::string(argv[3]) == "--hash-checks";
  const int threads = !hashing && argc > 3 ? std::atoi(argv[3]) : 2;
  const int level = hashing ? 2 : argc > 4 ? std::atoi(argv[4]) : 0;  // checks alone: errors only
  const int live_calls = !hashing && argc > 5 ? std::atoi(argv[5]) : 0;

  const logger::Logger log =
      logger::NewLoggerTo({std::make_shared<logger::FdWriter>(STDOUT_FILENO)}, static_cast<std::int8_t>(level));
  auto storage = OpenStorage(dir, password, log);
  if (!storage) return 1;
  if (hashing) return HashChecks(*storage, password, std::atoi(argv[4]));
  for (int i = 0; i < live_calls; ++i) {
    database::datatypes::Call call;
    call.ID = fmt::format("{:08x}-call_{:06d}", 0x5eed0000 + i, i);
    call.Remote = fmt::format("sip:+7999{:07d}@10.0.{}.{}:5060", i, i / 250, i % 250 + 1);
    call.Direction = "incoming";
    call.KamuRoom = fmt::format("{:07d}", 1000000 + i);
    call.Bandwidth = 1920;
    call.Audio = "opus/48000/2";
    call.Video = "H264/90000 1280x720";
    call.TrunkID = std::string(database::datatypes::kDefaultID);
    call.TrunkName = "default";
    call.TrunkAddress = "10.0.0.1:5060";
    call.Status = "ACTIVE";
    storage->CreateCall(std::move(call));
  }

  auto cfg = std::make_shared<config::Config>();
  cfg->HTTP.LocalHost = "127.0.0.1";
  cfg->HTTP.PublicHost = "127.0.0.1";
  cfg->HTTP.LocalPort = 0;
  cfg->HTTP.PublicPort = 0;

  asio::io_context io(threads);
  auto work = asio::make_work_guard(io);
  metrics::Registry registry;
  httpserver::ServerOptions options;
  options.registry = &registry;
  options.db = storage.get();
  options.auth.pool = std::make_shared<common::async::BlockingPool>(
      common::async::BlockingPool::Options{.threads = 2, .queue = 64});
  auto server = httpserver::Server::New(io.get_executor(), cfg, log, std::move(options));
  if (!server) {
    std::fprintf(stderr, "server: %s\n", server.error().Text().c_str());
    return 1;
  }
  (*server)->StartLocalServer();
  if ((*server)->LocalPort() == 0) {
    std::fprintf(stderr, "the local listener did not bind\n");
    return 1;
  }
  std::printf("port %u\n", static_cast<unsigned>((*server)->LocalPort()));
  std::fflush(stdout);

  std::vector<std::thread> pool;
  for (int i = 0; i < threads; ++i) pool.emplace_back([&io] { io.run(); });
  char sink[256];
  while (read(STDIN_FILENO, sink, sizeof sink) > 0) {
  }
  asio::co_spawn(io, (*server)->Shutdown(), asio::use_future).get();
  work.reset();
  io.stop();
  for (auto& t : pool) t.join();
  return 0;
}
