#pragma once
// The stack and the user agent on a loopback UDP port, for the user agent's tests.

#include <memory>

#include <gtest/gtest.h>

#include "pkg/common/async/clock.h"
#include "pkg/common/async/test_util.h"
#include "pkg/sipua/stack/sip_stack.h"
#include "pkg/sipua/ua/user_agent.h"

namespace sipua::ua::testing {

struct LoopbackUserAgent {
  // RFC 3261 T1 scaled down; T2 = 8*T1, T4 = 5*T1.
  explicit LoopbackUserAgent(common::async::Duration t1, int log_level = 3) {
    stack::SipStackConfig config;
    config.Host = "127.0.0.1";
    config.LogLevel = log_level;
    config.Timers = {.t1 = t1, .t2 = 8 * t1, .t4 = 5 * t1};
    auto made = stack::SipStack::New(threads.io.get_executor(), std::move(config));
    EXPECT_TRUE(made);
    sip_stack = *made;
    auto bound = sip_stack->Listen("udp", "127.0.0.1:0");
    EXPECT_TRUE(bound);
    port = *bound;
    ua = UserAgent::NewUserAgent(
        {.SipStack = sip_stack, .HostExternalAddress = "127.0.0.1", .HostExternalPort = port, .NewClientAuthorizer = {}});
  }
  ~LoopbackUserAgent() {
    if (sip_stack->Running()) ua->Shutdown();
  }

  common::async::testing::Threads threads{2};
  std::shared_ptr<stack::SipStack> sip_stack;
  std::shared_ptr<UserAgent> ua;
  sip::Port port = 0;
};

}  // namespace sipua::ua::testing
