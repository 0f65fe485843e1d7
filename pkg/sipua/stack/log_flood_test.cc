// A peer that floods the stack with input it refuses (malformed datagrams, requests without a
// Via, datagrams from addresses the whitelist refuses) writes a bounded number of log lines:
// one a second per reason, never the whole message above the debug level. A process of its
// own, so that its log capture is in place before the stack's loggers are made.

#include "pkg/sipua/stack/sip_stack.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "pkg/common/async/test_util.h"
#include "pkg/ipfilter/ip_filter.h"
#include "pkg/sipstack/transport/test_util.h"
#include "pkg/sipua/utils/structured_logger.h"

namespace sipua::stack {
namespace {

using namespace std::chrono_literals;
using sipstack::transport::testing::Peer;
using Clock = std::chrono::steady_clock;

class Lines : public sipstack::log::Backend {
 public:
  void Write(sipstack::log::Level level, const sipstack::log::Fields&, std::string_view msg) override {
    std::lock_guard lock(mu_);
    lines_.push_back({level, std::string(msg)});
  }
  // Lines above the debug level that hold `part`, and the first of them.
  int Count(std::string_view part) const {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& [level, msg] : lines_) n += Shown(level, msg, part);
    return n;
  }
  std::string First(std::string_view part) const {
    std::lock_guard lock(mu_);
    for (const auto& [level, msg] : lines_) {
      if (Shown(level, msg, part)) return msg;
    }
    return "";
  }

 private:
  static bool Shown(sipstack::log::Level level, const std::string& msg, std::string_view part) {
    return level < sipstack::log::Level::kDebug && msg.find(part) != std::string::npos;
  }
  mutable std::mutex mu_;
  std::vector<std::pair<sipstack::log::Level, std::string>> lines_;
};

std::shared_ptr<Lines> CapturedLines() {
  static auto lines = [] {
    auto l = std::make_shared<Lines>();
    utils::SetStructuredLoggerBackend(l);
    return l;
  }();
  return lines;
}

// An OPTIONS; the line of header `name`, when given, becomes `line` (removed when empty).
std::string Options(sip::Port to, sip::Port from, std::string_view call_id, std::string_view name = "",
                    std::string_view line = "") {
  std::string text = fmt::format(
      "OPTIONS sip:x@127.0.0.1:{0} SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:{1};branch=z9hG4bK.{2}\r\n"
      "From: <sip:p@127.0.0.1>;tag=1\r\nTo: <sip:x@127.0.0.1>\r\nCall-ID: {2}\r\nCSeq: 1 OPTIONS\r\n"
      "Max-Forwards: 70\r\nContent-Length: 0\r\n\r\n",
      to, from, call_id);
  if (!name.empty()) {
    const auto at = text.find(fmt::format("\r\n{}: ", name)) + 2;
    const auto end = text.find("\r\n", at);
    text.replace(at, end - at + (line.empty() ? 2 : 0), line);
  }
  return text;
}

TEST(SipStackLogFlood, RefusedInputWritesALineASecondPerReasonAndNoMessage) {
  auto lines = CapturedLines();
  common::async::testing::Threads threads(3);
  SipStackConfig config;
  config.Host = "127.0.0.1";
  config.LogLevel = 4;  // info: the whitelist's lines too
  config.IPFilter = std::shared_ptr<ipfilter::IPFilter>(ipfilter::NewIPFilter({"127.0.0.1/32"}, true).value());
  auto stack = *SipStack::New(threads.io.get_executor(), std::move(config));
  auto port = stack->Listen("udp", "127.0.0.1:0");
  ASSERT_TRUE(port.has_value()) << port.error().Text();
  // Shared with the handler, which may still run when a failed wait leaves the test early; the
  // request after the flood is sent again until answered, so more than one copy can come up.
  auto answered = std::make_shared<std::promise<void>>();
  auto answered_once = std::make_shared<std::once_flag>();
  stack->OnRequest("OPTIONS", [answered, answered_once](sip::RequestPtr request, ServerTxPtr) -> asio::awaitable<void> {
    if (request->CallID()->Value() == "after-flood") std::call_once(*answered_once, [&] { answered->set_value(); });
    co_return;
  });
  const asio::ip::udp::endpoint server(asio::ip::make_address("127.0.0.1"), *port);
  Peer peer;
  Peer refused("127.0.0.2");

  // Malformed (a From line that refuses the message when parsed), without a Via, from a
  // refused address.
  const std::vector<std::pair<const Peer*, std::function<std::string(int)>>> floods = {
      {&peer, [&](int i) { return Options(*port, peer.Port(), fmt::format("m{}", i), "From", "From: <sip:p@127.0.0.1;tag=1"); }},
      {&peer, [&](int i) { return Options(*port, peer.Port(), fmt::format("v{}", i), "Via"); }},
      {&refused, [&](int i) { return Options(*port, refused.Port(), fmt::format("w{}", i)); }},
  };
  constexpr int kEach = 2000;
  const auto began = Clock::now();
  for (int i = 0; i < kEach; ++i) {
    for (const auto& [from, datagram] : floods) from->SendTo(datagram(i), server);
  }
  // The stack still answers, and everything sent before has been read once this comes up.
  // The sanitizer trees on a loaded machine take seconds over the 6000 refusals.
  auto future = answered->get_future();
  for (int tries = 0; future.wait_for(100ms) != std::future_status::ready; ++tries) {
    ASSERT_LT(tries, 1200) << "the request after the flood was never handled";
    peer.SendTo(Options(*port, peer.Port(), "after-flood"), server);
  }
  const int windows =
      static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - began).count()) + 1;
  for (const char* reason : {"received SIP transport error", "ignore message without 'Via' header", "bad IP is"}) {
    SCOPED_TRACE(reason);
    EXPECT_GE(lines->Count(reason), 1);
    EXPECT_LE(lines->Count(reason), windows) << "at most a line a second";
  }
  const int flood_lines = lines->Count("") - lines->Count("after-flood");
  EXPECT_LE(flood_lines, 4 * windows) << "6000 refused datagrams";
  EXPECT_EQ(lines->Count("Message dump"), 0) << "whole messages only at debug";
  for (const char* flooded : {"Call-ID: m", "Call-ID: v", "Call-ID: w"}) {
    EXPECT_EQ(lines->Count(flooded), 0) << lines->First(flooded);
  }
  stack->Shutdown();
}

}  // namespace
}  // namespace sipua::stack
