/*
 * Builds the two platform clients from the configuration. Each builder maps its own section to the
 * shared ConnectionSettings, creates the client with its timeout and organization, and logs a
 * warning if TLS is on but the server certificate goes unchecked. A failed build returns its error
 * without that warning.
 */
#include "pkg/grpcclients/clients.h"

#include <chrono>

namespace grpcclients {

namespace {

// The client API's time limit of each call; zero or less keeps the default.
std::chrono::milliseconds CapiTimeout(const config::CAPIGrpcClient& capi) {
  // The setting counts milliseconds: 2500 gives 2.5 s, while 0 or -1 gives the default of 10 s.
  if (capi.GwGRPCTimeout > 0) return std::chrono::milliseconds(capi.GwGRPCTimeout);
  return kDefaultAPITimeout;
}

void WarnIfUnverified(const ConnectionSettings& settings, const logger::Logger& log, std::string_view service,
                      std::string_view flag) {
  // Both flags are needed: without TLS there is no certificate to verify, so the skip setting
  // alone has no effect worth reporting.
  if (settings.use_tls && settings.insecure_skip_verify) {
    log.Warnf("%s: the server certificate is not verified (%s is set)", service, flag);
  }
}

}  // namespace

ConnectionSettings CapiConnectionSettings(const config::Config& config) {
  const auto& s = config.ApiGrpcClient;
  return {.addresses = s.GwAddress,
          .use_tls = s.GwUseTLS,
          .ca_cert = s.GwCaCert,
          .client_cert = s.GwClientCert,
          .client_key = s.GwClientKey,
          .insecure_skip_verify = s.GwInsecureSkipVerify};
}

ConnectionSettings MediaControllerConnectionSettings(const config::Config& config) {
  const auto& s = config.MK;
  return {.addresses = s.MKAdresses,
          .use_tls = s.MKUseTLS,
          .ca_cert = s.MKCACert,
          .client_cert = s.MKClientCert,
          .client_key = s.MKClientKey,
          .insecure_skip_verify = s.MKInsecureSkipVerify};
}

common::Result<std::unique_ptr<APIClient>> NewCapiGrpcClient(const config::Config& config, const logger::Logger& log) {
  const ConnectionSettings settings = CapiConnectionSettings(config);
  auto client = NewAPIClient(settings, config.Organization, CapiTimeout(config.ApiGrpcClient));
  if (client) WarnIfUnverified(settings, log, "client API gRPC client", "GwInsecureSkipVerify");
  return client;
}

common::Result<std::unique_ptr<MediaController>> NewMediaControllerGrpcClient(const config::Config& config,
                                                                              logger::Logger log) {
  const ConnectionSettings settings = MediaControllerConnectionSettings(config);
  // The timeout goes in as configured, without the fallback that CapiTimeout applies. The logger
  // is passed without a move because the warning below still uses it.
  auto client = NewMediaController(settings, config.MK.DefaultGRPCTimeout, config.Organization, log);
  if (client) WarnIfUnverified(settings, log, "media controller gRPC client", "MKInsecureSkipVerify");
  return client;
}

}  // namespace grpcclients
