// The clients as the service builds them from its configuration.

#include "pkg/grpcclients/clients.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/grpcclients/log_capture.h"
#include "pkg/grpcclients/test_util.h"
#include "test/fakes/fake_api_clients.h"
#include "test/fakes/fake_server.h"
#include "test/fakes/test_pki.h"

namespace grpcclients {
namespace {

using testing::Await;
using testing::Plain;
using testing::LogCapture;
using testing::Threads;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Each API field gets its own value, so two swapped fields would show. The media controller's
// section sets only the address and the authority file, so its two false expectations also show
// that the API section's true flags do not leak into it.
TEST(ClientsTest, SettingsComeFromTheirSections) {
  config::Config config;
  config.ApiGrpcClient.GwAddress = {"capi:1", "capi:2"};
  config.ApiGrpcClient.GwUseTLS = true;
  config.ApiGrpcClient.GwCaCert = "ca";
  config.ApiGrpcClient.GwClientCert = "cert";
  config.ApiGrpcClient.GwClientKey = "key";
  config.ApiGrpcClient.GwInsecureSkipVerify = true;
  config.MK.MKAdresses = {"mk:1"};
  config.MK.MKCACert = "mk-ca";
  const ConnectionSettings capi = CapiConnectionSettings(config);
  EXPECT_THAT(capi.addresses, ElementsAre("capi:1", "capi:2"));
  EXPECT_TRUE(capi.use_tls);
  EXPECT_EQ(capi.ca_cert, "ca");
  EXPECT_EQ(capi.client_cert, "cert");
  EXPECT_EQ(capi.client_key, "key");
  EXPECT_TRUE(capi.insecure_skip_verify);
  const ConnectionSettings mk = MediaControllerConnectionSettings(config);
  EXPECT_THAT(mk.addresses, ElementsAre("mk:1"));
  EXPECT_FALSE(mk.use_tls);
  EXPECT_EQ(mk.ca_cert, "mk-ca");
  EXPECT_FALSE(mk.insecure_skip_verify);
}

TEST(ClientsTest, MediaControllerTimeoutMustBePositive) {
  config::Config config;
  config.MK.MKAdresses = {"127.0.0.1:5000"};
  LogCapture log;
  // Zero and a negative number pin both sides of the lower limit. The elements are spelled as
  // int64_t because a braced list in a range-for needs one common type.
  for (int64_t timeout : {int64_t{0}, int64_t{-1}}) {
    SCOPED_TRACE(timeout);
    config.MK.DefaultGRPCTimeout = timeout;
    auto client = NewMediaControllerGrpcClient(config, log.Logger());
    ASSERT_FALSE(client.has_value());
    EXPECT_THAT(client.error().Text(), HasSubstr("MK.DefaultGRPCTimeout must be a positive number"));
  }
  // Only the timeout has changed since the refusals, so it alone caused them. Nothing needs to
  // listen on the port, since building a client does not wait for the service.
  config.MK.DefaultGRPCTimeout = 1000;
  EXPECT_TRUE(NewMediaControllerGrpcClient(config, log.Logger()).has_value());
}

TEST(ClientsTest, SkippedVerificationWorksAndIsLoggedAtStart) {
  const fakes::TestPki pki = fakes::MakeTestPki();
  fakes::FakeApiClients service;
  proto::EventResponse event;
  event.mutable_event()->set_id("e1");
  service.Reply("GetEventByID", event);
  auto server = fakes::FakeServer::Start(
      {&service},
      fakes::FakeServerOptions::Tls(pki.server_cert, pki.server_key, pki.ca_cert));

  config::Config config;
  config.ApiGrpcClient.GwAddress = {server->Address()};
  config.ApiGrpcClient.GwUseTLS = true;
  config.ApiGrpcClient.GwCaCert = pki.other_ca_cert;  // not the server's authority
  config.ApiGrpcClient.GwClientCert = pki.client_cert;
  config.ApiGrpcClient.GwClientKey = pki.client_key;

  LogCapture log;
  // Construction succeeds with the wrong authority because the file does hold a valid certificate.
  // The mismatch can only appear in the handshake, which the first call brings on.
  auto checked = NewCapiGrpcClient(config, log.Logger());
  ASSERT_TRUE(checked.has_value());
  EXPECT_EQ(log.Lines(), 0u);

  // The first client took its settings when it was built, so this change reaches only the second
  // one.
  config.ApiGrpcClient.GwInsecureSkipVerify = true;
  auto skipping = NewCapiGrpcClient(config, log.Logger());
  ASSERT_TRUE(skipping.has_value());
  // The log was still empty after the first client, so the single entry belongs to the second.
  const auto entries = log.All();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].value("level", ""), "[WARN]");
  EXPECT_THAT(entries[0].value("msg", ""), HasSubstr("server certificate is not verified (GwInsecureSkipVerify is set)"));

  Threads threads(2);
  // Both clients call the same running server with the same client pair and authority file. The
  // skip flag is the only difference, so it alone decides between failure and success.
  EXPECT_FALSE(Await(threads.io, (*checked)->GetEventByID("e1")).has_value());
  EXPECT_TRUE(Await(threads.io, (*skipping)->GetEventByID("e1")).has_value());
}

}  // namespace
}  // namespace grpcclients
