#pragma once
// The behaviours of sipprobe that run through the transaction layer:
//
//   Serve(layer, script)   every new server transaction answered by the script: a non-INVITE
//                          request 200 at once; an INVITE optionally 180 first, then its
//                          final answer after a delay, or 200 to a CANCEL and 487
//                          (with an authorizer, a REGISTER is first checked by it: refused ones
//                          it has answered, accepted ones get 200 with their Contact and Expires)
//   Call(layer, script)    one request through a client transaction; prints its final answer
//                          ("final 486") or its failure ("error timeout", "error transport")
//
// Both read the layer's Acks, Responses and Errors all the time, as a user agent must.

#include <chrono>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "pkg/sipstack/transaction/layer.h"
#include "pkg/sipua/auth/server_authorizer.h"
#include "test/tools/sipprobe/probe_transport.h"

namespace sipprobe {

struct TxScript {
  // Server side, for INVITEs.
  int answer = 200;
  std::chrono::milliseconds answer_after{0};
  bool ring = false;
  std::shared_ptr<sipua::auth::ServerAuthorizer> authorizer;  // registrar mode
  // Client side.
  std::string method = "INVITE";
  std::string to;
  std::string network = "udp";
  std::optional<std::chrono::milliseconds> cancel_after;
};

boost::asio::awaitable<void> Serve(std::shared_ptr<sipstack::transaction::Layer> layer, TxScript script);
// The exit status: 0 after a 2xx, 1 otherwise.
boost::asio::awaitable<int> Call(std::shared_ptr<sipstack::transaction::Layer> layer, ProbeTransport& transport,
                                 TxScript script);

}  // namespace sipprobe
