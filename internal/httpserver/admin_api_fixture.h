/*
 * Runs a real server inside the test process and reaches it through curl child processes, so a
 * request crosses a socket and comes back as text that Parse turns into an Answer. SetUp prepares
 * storage, config and two io_ threads; a test may then adjust cfg_ or the options, calls Begin to
 * start listening, and sends requests with Call. Passwords go into secrets_ and sent credentials
 * into headers_sent_. TearDown stops the server, joins the threads and searches the captured log
 * for both.
 */
#pragma once
// Tests only: the administration API on a local listener over a storage in a scratch folder,
// driven by curl; users of each role, and a scan of the whole log for the secrets used.

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <map>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "internal/httpserver/server.h"
#include "internal/httpserver/test_util.h"
#include "internal/middlewares/test_log.h"
#include "internal/middlewares/test_routes.h"
#include "internal/services/database/localstorage/test_storage.h"
#include "internal/services/ldap_connector/test_slapd.h"
#include "test/fakes/test_pki.h"
#include "test/util/files.h"
#include "tools/pkg/pubsub/tools/encode.h"

namespace httpserver {

using database::datatypes::kDefaultID;
using nlohmann::json;

inline constexpr char kAdminPassword[] = "Admin-Passw0rd!xyz";
inline constexpr char kOperatorPassword[] = "Oper-Passw0rd!abc";
inline constexpr char kAuditorPassword[] = "Audit-Passw0rd!def";
// 32 characters, so its raw bytes make an AES-256 key.
inline constexpr char kAesKey[] = "Fq4Zr8Tm2Wx6Yp0Lb3Nd7Hk1Jc5Vg9Sa";

// A status of 0 means that no HTTP answer was read, as after a failed TLS handshake.
struct Answer {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  // The name must be lower case, as Parse stores it; a missing header and an empty one both give
  // an empty string.
  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
};

// curl -i, its answer split into status, headers and body.
inline Answer Parse(const std::string& out) {
  Answer a;
  std::size_t pos = 0;
  // Skip interim answers ("100 Continue").
  for (;;) {
    const auto end = out.find("\r\n\r\n", pos);
    // Output without a blank line, such as the lone line end after a failed connection, leaves
    // here with status 0.
    if (end == std::string::npos) return a;
    const std::string head = out.substr(pos, end - pos);
    pos = end + 4;
    std::istringstream lines(head);
    std::string line;
    std::getline(lines, line);
    // "HTTP/1.1 404 Not Found" is cut to "404 Not Found", and atoi stops at the space: 404.
    a.status = std::atoi(line.substr(line.find(' ') + 1).c_str());
    a.headers.clear();
    while (std::getline(lines, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      const auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      a.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
    }
    if (a.status != 100) break;
  }
  a.body = out.substr(pos);
  // Just one line feed goes, so a body that ends in its own keeps it, and tests compare it
  // exactly.
  if (a.body.ends_with('\n')) a.body.pop_back();  // the line end of "-w"
  return a;
}

class AdminApiTest : public database::localstorage::StorageTest {
 protected:
  void SetUp() override {
    auto options = Options();
    options.admin_initial_password = "";  // a generated one, as a fresh installation has
    storage_ = Start(options);
    ASSERT_NE(storage_, nullptr);
    std::ifstream in(database::localstorage::InitialPasswordPath(Files().Users));
    std::getline(in, initial_password_);
    // An empty entry in secrets_ would be found in any log and fail the scan.
    ASSERT_FALSE(initial_password_.empty());
    secrets_ = {initial_password_, kAdminPassword, kOperatorPassword, kAuditorPassword, kAesKey,
                ldap_connector::testing::kReaderPassword, ldap_connector::testing::kAlicePassword};
    cfg_ = std::make_shared<config::Config>();
    cfg_->HTTP.LocalHost = "127.0.0.1";
    cfg_->HTTP.PublicHost = "127.0.0.1";
    cfg_->AES.Key = config::Secret(kAesKey);
    cfg_->AES.IV = std::string(config::kDefaultAESIV);
    // These threads run the server's coroutines while the test thread blocks in curl; work_ keeps
    // run() from returning while nothing is queued.
    threads_.emplace_back([this] { io_.run(); });
    threads_.emplace_back([this] { io_.run(); });
  }

  void TearDown() override {
    // get() blocks until the shutdown coroutine ends, so the io_ threads must still run here. Only
    // after that can the server go, the work guard be released and the threads be joined.
    if (server_) asio::co_spawn(io_, server_->Shutdown(), asio::use_future).get();
    server_.reset();
    work_.reset();
    for (auto& t : threads_) t.join();
    ScanLogForSecrets();
  }

  // The log holds none of the secrets, in plain, Base64 or hexadecimal form.
  void ScanLogForSecrets() {
    const std::string log = captured_.lines->Text();
    ASSERT_FALSE(log.empty());
    for (const auto& secret : secrets_) {
      std::string hex;
      for (unsigned char ch : secret) hex += fmt::format("{:02x}", ch);
      for (const std::string& form : {secret, pubsub::tools::EncodeBase64(secret), hex}) {
        EXPECT_EQ(log.find(form), std::string::npos) << "a secret in the log: " << form;
      }
    }
    // These are the Base64 of "login:password" as a whole. After "operator1:", 10 bytes and no
    // multiple of 3, the password's own Base64 form does not appear in it, so the loop above would
    // miss it.
    for (const auto& header : headers_sent_) {
      EXPECT_EQ(log.find(header), std::string::npos) << "an Authorization header in the log";
    }
  }

  // Call it once cfg_ is complete. The registry, storage, pool and hash counter set here replace
  // whatever the caller put in those options.
  void Begin(ServerOptions options = {}) {
    options.registry = &registry_;
    options.db = storage_.get();
    options.auth.pool = pool_;
    options.auth.on_password_check = [this] { ++hashes_; };
    // A limit of 10 counts as "not chosen by the test" and is raised, since RouteRoleTable alone
    // sends a wrong password for admin on each of 30 routes. Another limit, or brute_force_limit_,
    // leaves it as it is.
    if (options.auth.limiter.max_failures == 10 && !brute_force_limit_) options.auth.limiter.max_failures = 100000;
    auto server = Server::New(io_.get_executor(), cfg_, captured_.log, std::move(options));
    ASSERT_TRUE(server.has_value()) << server.error().Text();
    server_ = std::move(*server);
    server_->StartLocalServer();
    ASSERT_NE(server_->LocalPort(), 0);
  }

  std::string Url(const std::string& path) const {
    return fmt::format("{}://127.0.0.1:{}{}", cfg_->HTTP.UseTLS ? "https" : "http", server_->LocalPort(), path);
  }

  // Blocks until curl ends. Without a login no Authorization header is sent, while a login with an
  // empty password still sends one. A body that starts with "@" names a file for curl to send.
  Answer Call(const std::string& method, const std::string& path, const std::optional<std::string>& login = {},
              const std::string& password = "", const std::optional<std::string>& body = {},
              std::vector<std::string> extra = {}) {
    // The written-out "\n" ends the output with a line end, which the line reader needs.
    std::vector<std::string> args = {"-i", "-X", method, "-w", "\n"};
    if (login) {
      args.insert(args.end(), {"-u", *login + ":" + password});
      headers_sent_.push_back(pubsub::tools::EncodeBase64(*login + ":" + password));
    }
    if (body) args.insert(args.end(), {"-H", "Content-Type: application/json", "--data-binary", *body});
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(Url(path));
    auto r = testing::Curl(args);
    return Parse(r.out);
  }

  // Users of each role with passwords already changed (valid for three months).
  void MakeRoleUsers() {
    ASSERT_TRUE(storage_->ChangeUserPasswordByID(kDefaultID, kAdminPassword));
    ids_["admin"] = std::string(kDefaultID);
    for (const auto& [role, password] : std::vector<std::pair<std::string, std::string>>{
             {"operator", kOperatorPassword}, {"auditor", kAuditorPassword}}) {
      database::datatypes::User user;
      user.Name = role + "1";
      user.Mail = role + "@example.test";
      user.Role = role;
      user.Password = password;
      user.Enabled = true;
      auto stored = storage_->CreateUser(user);
      ASSERT_TRUE(stored) << stored.error().Text();
      // A password set by CreateUser counts as expired until it is changed, so it is "changed" to
      // the same value.
      ASSERT_TRUE(storage_->ChangeUserPasswordByID(stored->ID, password));
      ids_[role] = stored->ID;
    }
  }
  std::string LoginOf(const std::string& role) const { return role == "admin" ? "admin" : role + "1"; }
  std::string PasswordOf(const std::string& role) const {
    return role == "admin" ? kAdminPassword : role == "operator" ? kOperatorPassword : kAuditorPassword;
  }

  std::unique_ptr<database::localstorage::Service> storage_;
  std::string initial_password_;
  std::vector<std::string> secrets_;
  std::vector<std::string> headers_sent_;
  std::shared_ptr<config::Config> cfg_;
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{io_.get_executor()};
  std::vector<std::thread> threads_;
  metrics::Registry registry_;
  middlewares::testing::CapturedLog captured_;
  std::shared_ptr<common::async::BlockingPool> pool_ =
      std::make_shared<common::async::BlockingPool>(common::async::BlockingPool::Options{.threads = 2, .queue = 64});
  std::atomic<int> hashes_{0};
  bool brute_force_limit_ = false;
  std::map<std::string, std::string> ids_;
  // Declared last and so destroyed first: it holds plain pointers to registry_ and storage_.
  std::unique_ptr<Server> server_;
};

}  // namespace httpserver
