#pragma once
// The two platform clients as the service builds them at start, from the one Config: the
// client API (section ApiGrpcClient) and the media controller (section MK), each with the
// configured Organization. An error from either ends the start.

#include <memory>

#include "pkg/common/error.h"
#include "pkg/config/config.h"
#include "pkg/grpcclients/api_client.h"
#include "pkg/grpcclients/media_controller.h"
#include "tools/pkg/logger/logger.h"

namespace grpcclients {

// The connection settings of each service as the configuration gives them.
ConnectionSettings CapiConnectionSettings(const config::Config& config);
ConnectionSettings MediaControllerConnectionSettings(const config::Config& config);

// `log` only gets the start-up warning when the server's certificate is not checked.
common::Result<std::unique_ptr<APIClient>> NewCapiGrpcClient(const config::Config& config, const logger::Logger& log);
common::Result<std::unique_ptr<MediaController>> NewMediaControllerGrpcClient(const config::Config& config,
                                                                              logger::Logger log);

}  // namespace grpcclients
