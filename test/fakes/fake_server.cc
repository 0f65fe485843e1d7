/*
 * Runs a real gRPC server inside the test process. Start chooses credentials, binds one port,
 * registers the services and hands back an object only if the server is up; Stop, which the
 * destructor also calls, ends it and drops it, so a second call does nothing.
 */
#include "test/fakes/fake_server.h"
#include "test/fakes/listen_host.h"

#include <chrono>
#include <stdexcept>

#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>

#include "test/fakes/test_pki.h"

namespace fakes {

std::unique_ptr<FakeServer> FakeServer::Start(std::vector<grpc::Service*> services,
                                              const FakeServerOptions& options) {
  std::shared_ptr<grpc::ServerCredentials> creds = grpc::InsecureServerCredentials();
  if (options.tls) {
    grpc::SslServerCredentialsOptions ssl(
        GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
    ssl.pem_root_certs = testutil::ReadFile(options.client_ca);
    ssl.pem_key_cert_pairs.push_back(
        {testutil::ReadFile(options.server_key), testutil::ReadFile(options.server_cert)});
    creds = grpc::SslServerCredentials(ssl);
  }
  grpc::ServerBuilder builder;
  // BuildAndStart writes the bound port here: with options.port 0, the one the system chose. A
  // value still 0 means that the bind failed.
  int port = 0;
  builder.AddListeningPort(ListenHost() + ":" + std::to_string(options.port), creds, &port);
  for (grpc::Service* service : services) builder.RegisterService(service);
  auto server = builder.BuildAndStart();
  if (!server || port == 0) {
    throw std::runtime_error("fake gRPC server cannot listen on " + ListenHost() + ":" +
                             std::to_string(options.port));
  }
  return std::unique_ptr<FakeServer>(new FakeServer(std::move(server), port));
}

FakeServer::~FakeServer() { Stop(); }

void FakeServer::Stop() {
  if (!server_) return;
  // A deadline of now cancels running calls instead of letting them finish; Wait then blocks until
  // the server is down.
  server_->Shutdown(std::chrono::system_clock::now());
  server_->Wait();
  server_.reset();
}

}  // namespace fakes
