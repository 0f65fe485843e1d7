#pragma once
// The scripted behaviours of sipprobe, also run in-process by the transport tests:
//
//   Answer(transport, AnswerMode::kStateless)  every request but ACK gets 200 OK, statelessly
//   Answer(transport, AnswerMode::kEcho)       the same, with the request as received (after
//                                              the layer's stamping) as a message/sipfrag body
//   SendOptions(transport, "sip:x@peer.test", "udp", wait)   one OPTIONS, the final answer's code
//
// Answer runs until the transport's message queue closes (the layer was cancelled).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "pkg/common/error.h"
#include "test/tools/sipprobe/probe_transport.h"

namespace sipprobe {

enum class AnswerMode { kStateless, kEcho };

// `answered` (may be null) counts the responses sent.
boost::asio::awaitable<void> Answer(ProbeTransport& transport, AnswerMode mode,
                                    std::atomic<std::uint64_t>* answered = nullptr);

// Sends one OPTIONS request to `uri` over `network` and waits up to `wait` for its final
// response; gives the response's status code. The layer must listen on `network` already.
boost::asio::awaitable<common::Result<int>> SendOptions(ProbeTransport& transport, std::string uri,
                                                        std::string network, std::chrono::milliseconds wait);

}  // namespace sipprobe
