#pragma once
// An in-process gRPC server on 127.0.0.1 for the fake platform services, plaintext or TLS
// that asks for and checks a client certificate.

#include <memory>
#include <string>
#include <vector>

#include <grpcpp/server.h>
#include <grpcpp/support/config.h>

namespace grpc {
class Service;
}

namespace fakes {

struct FakeServerOptions {
  int port = 0;  // 0: a free port chosen at start
  bool tls = false;
  std::string server_cert;  // PEM files, with tls
  std::string server_key;
  std::string client_ca;  // authority that client certificates must chain to

  static FakeServerOptions OnPort(int port) {
    FakeServerOptions options;
    options.port = port;
    return options;
  }
  static FakeServerOptions Tls(std::string cert, std::string key, std::string client_ca) {
    FakeServerOptions options;
    options.tls = true;
    options.server_cert = std::move(cert);
    options.server_key = std::move(key);
    options.client_ca = std::move(client_ca);
    return options;
  }
};

class FakeServer {
 public:
  // Serves the services (not owned; they must outlive the server). Throws when it cannot
  // listen.
  static std::unique_ptr<FakeServer> Start(std::vector<grpc::Service*> services,
                                           const FakeServerOptions& options = {});
  ~FakeServer();

  int Port() const { return port_; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  // Ends the server at once; calls still held are cancelled.
  void Stop();

 private:
  FakeServer(std::unique_ptr<grpc::Server> server, int port) : server_(std::move(server)), port_(port) {}
  std::unique_ptr<grpc::Server> server_;
  int port_;
};

}  // namespace fakes
