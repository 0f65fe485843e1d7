#pragma once
// The connection to one platform service: one gRPC channel per configured address, plaintext
// or mutual TLS. grpc++ has no target that joins several addresses, so calls are spread here:
// round-robin over the channels, preferring one that is READY. Each channel keeps its own
// host for DNS and for the TLS name check; with several addresses a channel whose name
// resolves to several IPs also balances round-robin inside itself.

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <grpc/impl/codegen/connectivity_state.h>
#include <grpcpp/channel.h>
#include <grpcpp/security/credentials.h>

#include "pkg/common/error.h"

namespace grpcclients {

// The connection settings of one service, as the configuration gives them.
struct ConnectionSettings {
  std::vector<std::string> addresses;
  bool use_tls = false;
  std::string ca_cert;      // PEM file of the trusted roots
  std::string client_cert;  // PEM file of the client certificate
  std::string client_key;   // PEM file of the client key
  bool insecure_skip_verify = false;
};

// The service configuration for a name that resolves to several addresses.
inline constexpr std::string_view kRoundRobinServiceConfig =
    R"({"loadBalancingConfig": [{"round_robin":{}}]})";

// Checks one configured address: [dns:///]host:port, host a name, an IPv4 address or an IPv6
// address in brackets, port 1..65535. Gives the gRPC target text.
common::Result<std::string> ParseAddress(std::string_view address);

// Transport security from the settings: plaintext with TLS off (the files are not read), else
// the client pair and the authority file loaded and checked here, so that a bad file stops
// the start with an error that names it.
common::Result<std::shared_ptr<grpc::ChannelCredentials>> MakeCredentials(
    const ConnectionSettings& settings);

class Connection {
 public:
  // Validates every address and builds the channels without waiting for the service: one
  // that is down at start is no error, its calls fail until it answers.
  static common::Result<std::shared_ptr<Connection>> New(const ConnectionSettings& settings);

  size_t Size() const { return channels_.size(); }
  const std::shared_ptr<grpc::Channel>& Channel(size_t index) const { return channels_[index]; }

  // The channel for the next call: the next in turn that is READY; when none is, the next in
  // turn that is not failing, else the next in turn. Channels that are idle are asked to
  // connect, so that one that comes back is used again.
  size_t Pick();

  // READY when any channel is; else CONNECTING, IDLE, TRANSIENT_FAILURE in that order of
  // preference; SHUTDOWN once closed.
  grpc_connectivity_state State() const;

  // Calls made after this fail at once; the channels end with the client.
  void Close() { closed_.store(true, std::memory_order_release); }
  bool IsClosed() const { return closed_.load(std::memory_order_acquire); }

 private:
  explicit Connection(std::vector<std::shared_ptr<grpc::Channel>> channels)
      : channels_(std::move(channels)) {}

  const std::vector<std::shared_ptr<grpc::Channel>> channels_;
  std::atomic<size_t> next_{0};
  std::atomic<bool> closed_{false};
};

}  // namespace grpcclients
