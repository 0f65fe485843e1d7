// Connection set-up against in-process fakes on 127.0.0.1: the construction table, a service
// down at start, round-robin over two services, and mutual TLS with certificates made by the
// openssl command.

#include "pkg/grpcclients/connection.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "pkg/grpcclients/api_client.h"
#include "pkg/grpcclients/test_util.h"
#include "test/fakes/fake_api_clients.h"
#include "test/fakes/fake_server.h"
#include "test/fakes/test_pki.h"
#include "test/tools/process/ports.h"

namespace grpcclients {
namespace {

using testing::Await;
using testing::Plain;
using testing::Eventually;
using testing::Threads;
using ::testing::HasSubstr;

constexpr std::chrono::milliseconds kTimeout{5000};

// Starts from the plaintext settings and sets the TLS fields by hand, so that a case can combine
// files that do not belong together.
ConnectionSettings Files(std::vector<std::string> addresses, bool tls, std::string ca, std::string cert,
                         std::string key) {
  ConnectionSettings settings = Plain(std::move(addresses));
  settings.use_tls = tls;
  settings.ca_cert = std::move(ca);
  settings.client_cert = std::move(cert);
  settings.client_key = std::move(key);
  return settings;
}

proto::EventResponse SomeEvent(const std::string& id) {
  proto::EventResponse answer;
  answer.mutable_event()->set_id(id);
  return answer;
}

// The certificates are made once for the suite and only read by its tests. Each test gets its own
// fixture object and thereby its own two threads to run calls on.
class ConnectionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pki_ = new fakes::TestPki(fakes::MakeTestPki()); }
  static void TearDownTestSuite() { delete pki_; }

  // Probes the service with one call; gives the status code.
  grpc::StatusCode Probe(const APIClient& client) {
    auto answer = Await(threads_.io, client.GetEventByID("e1"));
    // The error's kind carries the gRPC status code, so tests can compare success and failure as
    // one value.
    return answer ? grpc::StatusCode::OK : answer.error().KindAs<grpc::StatusCode>();
  }

  // Always presents the right client pair, so a case built with this varies only in its addresses
  // and the authority it trusts.
  ConnectionSettings Tls(std::vector<std::string> addresses, std::string ca) const {
    return Files(std::move(addresses), true, std::move(ca), pki_->client_cert, pki_->client_key);
  }

  fakes::FakeServerOptions TlsServer() const {
    return fakes::FakeServerOptions::Tls(pki_->server_cert, pki_->server_key, pki_->ca_cert);
  }

  static fakes::TestPki* pki_;
  Threads threads_{2};
};

// A static data member that is not inline needs this one definition outside the class.
fakes::TestPki* ConnectionTest::pki_ = nullptr;

TEST_F(ConnectionTest, ConstructionTable) {
  struct Case {
    std::string name;
    ConnectionSettings settings;
    std::string error;  // empty: construction succeeds
  };
  // The cases rely on no file of this name existing in the directory.
  const std::string missing = pki_->dir + "/missing.pem";
  // Each error is only a part of the expected text. Where a case names the file or address, it
  // checks that the message points to the faulty setting. In "one bad among good" the valid first
  // address does not help: one bad entry refuses the whole list.
  const std::vector<Case> cases = {
      {"tls off ignores missing files",
       Files({"127.0.0.1:5000"}, false, missing, missing, missing),
       ""},
      {"tls on, right files", Tls({"127.0.0.1:5000"}, pki_->ca_cert), ""},
      {"tls on, missing certificate",
       Files({"127.0.0.1:5000"}, true, pki_->ca_cert, missing, pki_->client_key),
       "client certificate file \"" + missing + "\""},
      {"tls on, missing key",
       Files({"127.0.0.1:5000"}, true, pki_->ca_cert, pki_->client_cert, missing),
       "client key file \"" + missing + "\""},
      {"tls on, key of another certificate",
       Files({"127.0.0.1:5000"}, true, pki_->ca_cert, pki_->client_cert, pki_->server_key),
       "does not match client certificate file"},
      {"tls on, key file holds a certificate",
       Files({"127.0.0.1:5000"}, true, pki_->ca_cert, pki_->client_cert, pki_->client_cert),
       "no private key in client key file \"" + pki_->client_cert + "\""},
      {"tls on, missing authority file", Tls({"127.0.0.1:5000"}, missing), "authority file \"" + missing + "\""},
      {"tls on, authority file holds only a key", Tls({"127.0.0.1:5000"}, pki_->key_only),
       "authority file \"" + pki_->key_only + "\" holds no usable certificate"},
      {"empty address list", Plain({}), "no gRPC address configured"},
      {"empty address", Plain({""}), "invalid gRPC address \"\": empty"},
      {"missing port", Plain({"127.0.0.1"}), "invalid gRPC address \"127.0.0.1\": missing port"},
      {"port zero", Plain({"127.0.0.1:0"}), "bad port"},
      {"port too big", Plain({"127.0.0.1:65536"}), "bad port"},
      {"port not a number", Plain({"mk.local:grpc"}), "bad port"},
      {"missing host", Plain({":5000"}), "missing host"},
      {"blank in host", Plain({"mk local:5000"}), "bad host"},
      {"unbracketed IPv6", Plain({"::1:5000"}), "bad host"},
      {"one bad among good", Plain({"127.0.0.1:5000", "x:y:z"}), "invalid gRPC address \"x:y:z\""},
      {"names, brackets and dns scheme",
       Plain({"mk-1.platform.local:443", "[::1]:5000", "dns:///localhost:5001"}),
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Nothing needs to listen on these addresses, since construction creates the channels without
    // waiting for a connection.
    auto client = NewAPIClient(c.settings, "", kTimeout);
    if (c.error.empty()) {
      // The streamed part is evaluated only when the expectation fails, so error() is not touched
      // on a client that was built.
      EXPECT_TRUE(client.has_value()) << client.error().Text();
    } else {
      ASSERT_FALSE(client.has_value());
      EXPECT_THAT(client.error().Text(), HasSubstr(c.error));
    }
  }
}

TEST_F(ConnectionTest, ServiceDownAtStartIsUsedOnceItStarts) {
  // The port is only chosen here; the service is started on it further down, after the first call
  // has failed.
  const int port = testproc::FreeTcpPort();
  auto client = NewAPIClient(Plain({"127.0.0.1:" + std::to_string(port)}), "", kTimeout);
  ASSERT_TRUE(client.has_value()) << client.error().Text();
  EXPECT_EQ(Probe(**client), grpc::StatusCode::UNAVAILABLE);

  fakes::FakeApiClients service;
  service.Reply("GetEventByID", SomeEvent("e1"));
  auto server = fakes::FakeServer::Start({&service}, fakes::FakeServerOptions::OnPort(port));
  // Has to be repeated: after the failed attempt the channel waits out its reconnect back-off,
  // capped at 5000 ms, before it tries again, and calls made until then may still fail.
  EXPECT_TRUE(Eventually([&] { return Probe(**client) == grpc::StatusCode::OK; }));
}

TEST_F(ConnectionTest, RoundRobinOverTwoServicesAndFailOver) {
  fakes::FakeApiClients a;
  fakes::FakeApiClients b;
  a.Reply("GetEventByID", SomeEvent("e1"));
  b.Reply("GetEventByID", SomeEvent("e1"));
  auto server_a = fakes::FakeServer::Start({&a});
  auto server_b = fakes::FakeServer::Start({&b});
  auto client = NewAPIClient(Plain({server_a->Address(), server_b->Address()}), "", kTimeout);
  ASSERT_TRUE(client.has_value()) << client.error().Text();
  Connection& connection = (*client)->connection();
  ASSERT_EQ(connection.Size(), 2u);

  // Both channels connect in the background; from then on calls alternate.
  for (int i = 0; i < 200 && (a.TotalCalls() == 0 || b.TotalCalls() == 0); ++i) {
    ASSERT_EQ(Probe(**client), grpc::StatusCode::OK);
  }
  EXPECT_GT(a.TotalCalls(), 0u);
  EXPECT_GT(b.TotalCalls(), 0u);

  server_b->Stop();
  // The client learns of the stop from the transport; from then on it avoids that channel.
  ASSERT_TRUE(Eventually([&] { return connection.Channel(1)->GetState(false) != GRPC_CHANNEL_READY; }));
  const size_t a_before = a.TotalCalls();
  const size_t b_before = b.TotalCalls();
  // Half of these turns fall on the stopped service's channel, but Pick moves on to the READY one.
  // All 20 calls must therefore arrive at the first service and none at the second.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(Probe(**client), grpc::StatusCode::OK);
  EXPECT_EQ(a.TotalCalls(), a_before + 20);
  EXPECT_EQ(b.TotalCalls(), b_before);
}

TEST_F(ConnectionTest, OneAddressIsOneChannel) {
  auto connection = Connection::New(Plain({"127.0.0.1:5000"}));
  ASSERT_TRUE(connection.has_value());
  EXPECT_EQ((*connection)->Size(), 1u);
  // With one channel Pick returns 0 without looking at its state, so this holds although nothing
  // is known to listen there.
  EXPECT_EQ((*connection)->Pick(), 0u);
}

TEST_F(ConnectionTest, MutualTls) {
  fakes::FakeApiClients service;
  service.Reply("GetEventByID", SomeEvent("e1"));
  auto server = fakes::FakeServer::Start({&service}, TlsServer());
  const std::string by_ip = server->Address();
  // Same server and port, reached by a name. With the right authority this case still expects a
  // refusal, which shows that the host name is checked as well as the chain.
  const std::string by_name = "localhost:" + std::to_string(server->Port());

  struct Case {
    std::string name;
    ConnectionSettings settings;
    grpc::StatusCode want;
  };
  // The authority is deliberately the wrong one, so a successful call can only come from the
  // skipped verification.
  ConnectionSettings skip = Tls({by_ip}, pki_->other_ca_cert);
  skip.insecure_skip_verify = true;
  const std::vector<Case> cases = {
      {"right authority", Tls({by_ip}, pki_->ca_cert), grpc::StatusCode::OK},
      {"wrong authority", Tls({by_ip}, pki_->other_ca_cert), grpc::StatusCode::UNAVAILABLE},
      {"wrong authority, verification skipped", skip, grpc::StatusCode::OK},
      {"host not in the certificate", Tls({by_name}, pki_->ca_cert), grpc::StatusCode::UNAVAILABLE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The service is shared by the cases and its count keeps growing, so each case compares with
    // the value at its own start.
    const size_t before = service.TotalCalls();
    auto client = NewAPIClient(c.settings, "", kTimeout);
    ASSERT_TRUE(client.has_value()) << client.error().Text();
    EXPECT_EQ(Probe(**client), c.want);
    // A refused handshake must stop the call before it reaches the service, so the count rises by
    // one for OK and stays the same otherwise.
    EXPECT_EQ(service.TotalCalls(), before + (c.want == grpc::StatusCode::OK ? 1 : 0));
  }
}

TEST_F(ConnectionTest, PlainClientIsRefusedByTlsService) {
  fakes::FakeApiClients service;
  // No answer is scripted, because the call must fail before the service sees it; the zero count
  // below confirms that.
  auto server = fakes::FakeServer::Start({&service}, TlsServer());
  auto client = NewAPIClient(Plain({server->Address()}), "", kTimeout);
  ASSERT_TRUE(client.has_value());
  EXPECT_EQ(Probe(**client), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(service.TotalCalls(), 0u);
}

}  // namespace
}  // namespace grpcclients
