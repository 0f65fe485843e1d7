// sipua_harness: the SIP stack and the user agent on a loopback port with a scripted state
// callback, for the user agent's tests against SIPp. Test-only; not part of the service.
//
//   sipua_harness --listen udp:127.0.0.1:0 [incoming script] [--call URI] [options]
//
// Standard output: "listening NET HOST:PORT" per listener, then one JSON object per reported
// state: {"state":"Confirmed","call_id":"...","method":"ACK","code":200} (code and method of
// the response and request given with the report, when there are), and at the end
// {"exit":true,"sessions":N} with the size of the session table; an ended stream connection
// gives {"connection_error":"..."}.
//
// Incoming INVITEs, at "InviteReceived":
//   --ring                  send 180 Ringing in the callback
//   --answer CODE           answer in the callback: 200 accepts with an SDP answer, any
//                           other code rejects
//   --answer-when-canceled  answer (with --answer's code, 200 by default) once the session
//                           was reported "Canceled" instead, and print the outcome:
//                           {"late_answer":"sent"} or {"late_answer":"<error>"}
//   --sleep-ms N            the callback sleeps N ms before it returns
// Every call:
//   --end-after-ms N        End() the session N ms after it was confirmed
//   --end-ringing-ms N      End() an outgoing session N ms after its first provisional answer
//   --reinvite-after-ms N   send a re-INVITE N ms after the first "Confirmed"; End() the
//                           dialog once the re-INVITE's failure is reported
//   --call URI              place one INVITE (with an SDP offer) to URI at start
//   --fake-auth [ok|fail]   the profile has credentials; the authorizer adds a fake
//                           Authorization (new branch, CSeq + 1), or fails
//   --auth-pass PASSWORD    the profile has credentials (user "harness"), answered by the
//                           digest client authorizer
//   --handle METHOD         answer METHOD 200 (repeatable; OPTIONS, REGISTER, ...)
//   --exit-on-end           exit once a session left the table with a final state (for the
//                           calls it places: an answer it just gave to the peer, such as a
//                           487 or the 200 to a BYE, may not have left yet; a test stops a
//                           called harness with SIGTERM once the peer is done instead)
//   --t1-ms N               RFC 3261 T1 of the transactions (500); T2 = 8*T1, T4 = 10*T1
//   --log-level N           stack log level (3), JSON lines on standard error
// Relay mode (relay_mode.h): incoming INVITEs answered from the default call profile's
// template, and a connector and media relay against the fake platform once confirmed:
//   --relay GRPC_PORT,URL   the fake platform's gRPC port and signalling URL
//   --sides DIR             the side tables' folder (config/default of the source tree)
//   --no-dtmf-read          never read the relay's DTMF queue (a DTMF handler that is stuck)
//   --ivr-after-ms N        N ms after the peer connected, a one-second IVR prompt of silence
//
// Runs until SIGINT or SIGTERM (or --exit-on-end), then shuts the user agent down and exits 0.

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "pkg/common/async/signal.h"
#include "pkg/common/async/spawn.h"
#include "pkg/common/async/timer.h"
#include "pkg/sipstack/sip/core.h"
#include "pkg/sipstack/sip/factories.h"
#include "pkg/sipstack/sip/parser/header_parser.h"
#include "pkg/sipstack/util/rand.h"
#include "pkg/sipua/account/profile.h"
#include "pkg/sipua/auth/client_authorizer.h"
#include "pkg/sipua/stack/sip_stack.h"
#include "pkg/sipua/ua/user_agent.h"
#include "test/tools/sipua_harness/relay_mode.h"

namespace {

namespace asio = boost::asio;
namespace sip = sipstack::sip;
using namespace std::chrono_literals;
using sipua::session::SessionPtr;
using sipua::session::Status;

struct Options {
  std::vector<std::string> listens;
  bool ring = false;
  int answer = 0;
  bool answer_when_canceled = false;
  int sleep_ms = 0;
  int end_after_ms = -1;
  int end_ringing_ms = -1;
  int reinvite_after_ms = -1;
  std::string call;
  std::string fake_auth;
  std::string auth_pass;
  std::vector<std::string> handle;
  bool exit_on_end = false;
  int t1_ms = 500;
  int log_level = 3;
  std::string relay;
  std::string sides = "config/default";
  bool no_dtmf_read = false;
  int ivr_after_ms = -1;
};

[[noreturn]] void Usage(const std::string& why) {
  std::fprintf(stderr, "sipua_harness: %s\nsee the head of test/tools/sipua_harness/main.cc\n", why.c_str());
  std::exit(2);
}

Options Parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) Usage(arg + " needs a value");
      return argv[++i];
    };
    if (arg == "--listen") o.listens.push_back(value());
    else if (arg == "--ring") o.ring = true;
    else if (arg == "--answer") o.answer = std::stoi(value());
    else if (arg == "--answer-when-canceled") o.answer_when_canceled = true;
    else if (arg == "--sleep-ms") o.sleep_ms = std::stoi(value());
    else if (arg == "--end-after-ms") o.end_after_ms = std::stoi(value());
    else if (arg == "--end-ringing-ms") o.end_ringing_ms = std::stoi(value());
    else if (arg == "--reinvite-after-ms") o.reinvite_after_ms = std::stoi(value());
    else if (arg == "--call") o.call = value();
    else if (arg == "--fake-auth") o.fake_auth = value();
    else if (arg == "--auth-pass") o.auth_pass = value();
    else if (arg == "--handle") o.handle.push_back(value());
    else if (arg == "--exit-on-end") o.exit_on_end = true;
    else if (arg == "--t1-ms") o.t1_ms = std::stoi(value());
    else if (arg == "--log-level") o.log_level = std::stoi(value());
    else if (arg == "--relay") o.relay = value();
    else if (arg == "--sides") o.sides = value();
    else if (arg == "--no-dtmf-read") o.no_dtmf_read = true;
    else if (arg == "--ivr-after-ms") o.ivr_after_ms = std::stoi(value());
    else Usage("unknown option " + arg);
  }
  if (o.listens.empty()) Usage("at least one --listen is needed");
  return o;
}

constexpr std::string_view kSdp =
    "v=0\r\no=harness 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
    "m=audio 40000 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n";

// Adds a stand-in Authorization and readies the request for its new transaction.
class FakeAuthorizer final : public sip::Authorizer {
 public:
  explicit FakeAuthorizer(bool fail) : fail_(fail) {}
  common::Result<void> AuthorizeRequest(sip::Request& request, const sip::Response&) override {
    if (fail_) return common::Fail("authorize request: fake refusal");
    request.AppendHeader(std::make_shared<sip::GenericHeader>("Authorization", "Digest username=\"harness\""));
    if (auto hop = request.ViaHop(); hop && hop->params) hop->params->Add("branch", sip::GenerateBranch());
    if (auto cseq = request.CSeq()) cseq->seq_no += 1;
    return {};
  }

 private:
  bool fail_;
};

class Printer {
 public:
  void Line(const nlohmann::json& j) {
    std::lock_guard lock(mu_);
    std::printf("%s\n", j.dump().c_str());
    std::fflush(stdout);
  }

 private:
  std::mutex mu_;
};

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  const Options o = Parse(argc, argv);
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> workers;
  for (int i = 0; i < 2; ++i) workers.emplace_back([&] { io.run(); });

  // Made before the listeners, so that an INVITE that comes at once finds it.
  Printer printer;
  std::unique_ptr<harness::RelayMode> relay;
  if (!o.relay.empty()) {
    auto made = harness::RelayMode::New(io.get_executor(), o.relay, o.sides,
                                        {.readKeys = !o.no_dtmf_read, .ivrAfterMs = o.ivr_after_ms},
                                        [&printer](const nlohmann::json& line) { printer.Line(line); });
    if (!made) Usage(made.error().Text());
    relay = std::move(*made);
  }
  const auto t1 = std::chrono::milliseconds(o.t1_ms);
  sipua::stack::SipStackConfig config;
  config.Host = "127.0.0.1";
  config.Extensions = {"replaces", "timer"};
  config.UserAgent = "sipua-harness";
  config.LogLevel = o.log_level;
  config.Timers.t1 = t1;
  config.Timers.t2 = 8 * t1;
  config.Timers.t4 = 10 * t1;
  auto stack = sipua::stack::SipStack::New(io.get_executor(), std::move(config));
  if (!stack) Usage(stack.error().Text());
  sip::Port udp_port = 0;
  for (const auto& listen : o.listens) {
    const auto colon = listen.find(':');
    if (colon == std::string::npos) Usage("--listen takes NET:HOST:PORT");
    const std::string net = listen.substr(0, colon);
    const std::string addr = listen.substr(colon + 1);
    auto port = (*stack)->Listen(net, addr);
    if (!port) Usage(port.error().Text());
    if (net == "udp" && udp_port == 0) udp_port = *port;
    std::printf("listening %s 127.0.0.1:%u\n", net.c_str(), static_cast<unsigned>(*port));
  }
  std::fflush(stdout);

  for (const auto& method : o.handle) {
    (*stack)->OnRequest(method, [](sip::RequestPtr request, sipua::stack::ServerTxPtr tx) -> asio::awaitable<void> {
      if (tx) (void)tx->Respond(sip::NewResponseFromRequest("", *request, 200, "OK", ""));
      co_return;
    });
  }

  sipua::ua::UserAgentConfig ua_config;
  ua_config.SipStack = *stack;
  ua_config.HostExternalAddress = "127.0.0.1";
  ua_config.HostExternalPort = udp_port;
  ua_config.NewClientAuthorizer = [o](const sipua::account::AuthInfo& info) -> std::shared_ptr<sip::Authorizer> {
    if (!o.auth_pass.empty()) return sipua::auth::NewClientAuthorizer(info);
    return std::make_shared<FakeAuthorizer>(o.fake_auth == "fail");
  };
  auto ua = sipua::ua::UserAgent::NewUserAgent(std::move(ua_config));

  common::async::Signal quit;
  std::atomic<bool> ringing_ended{false};
  std::atomic<bool> reinvited{false};
  auto answer = [o](const SessionPtr& s) -> common::Result<void> {
    const int code = o.answer == 0 ? 200 : o.answer;
    if (code == 200) {
      s->ProvideAnswer(std::string(kSdp));
      return s->Accept(200);
    }
    return s->Reject(static_cast<sip::StatusCode>(code), std::string(sipua::session::ReasonPhrase(code)));
  };
  auto executor = io.get_executor();
  (*stack)->OnConnectionError([&](const common::Error& err) { printer.Line({{"connection_error", err.Text()}}); });
  ua->SetInviteStateHandler([&, executor](SessionPtr s, sip::RequestPtr request, sip::ResponsePtr response,
                                          Status status) -> asio::awaitable<void> {
    nlohmann::json line = {{"state", std::string(status)}, {"call_id", s->CallID()}};
    if (request) line["method"] = request->Method();
    if (response) line["code"] = response->StatusCode();
    printer.Line(line);
    if (status == sipua::session::kCanceled && o.answer_when_canceled) {
      auto answered = answer(s);
      printer.Line({{"late_answer", answered ? std::string("sent") : answered.error().Text()}});
    }
    if (relay) {
      if (status == sipua::session::kInviteReceived && request) {
        if (auto answered = relay->Answer(s, *request); !answered) printer.Line({{"relay_error", answered.error().Text()}});
      } else if (status == sipua::session::kConfirmed) {
        relay->Start(s->CallID());
      } else if (sipua::session::IsEndedStatus(status)) {
        relay->End(s->CallID());
      }
    }
    if (status == sipua::session::kInviteReceived) {
      if (o.ring) (void)s->Provisional(180, "Ringing");
      if (o.answer != 0 && !o.answer_when_canceled) (void)answer(s);
      if (o.sleep_ms > 0) co_await common::async::SleepFor(std::chrono::milliseconds(o.sleep_ms));
    } else if ((status == sipua::session::kConfirmed && o.end_after_ms >= 0) ||
               (status == sipua::session::kProvisional && o.end_ringing_ms >= 0 && !ringing_ended.exchange(true))) {
      const int after = status == sipua::session::kConfirmed ? o.end_after_ms : o.end_ringing_ms;
      common::async::Spawn(executor, [s, after]() -> asio::awaitable<void> {
        co_await common::async::SleepFor(std::chrono::milliseconds(after));
        (void)s->End();
      });
    } else if (sipua::session::IsEndedStatus(status) || status == sipua::session::kPending) {
      const bool kept = ua->FindSession(s->CallID()) == s;
      if (kept && o.reinvite_after_ms >= 0) {
        // A refused re-INVITE: the dialog lives on, and is ended now.
        common::async::Spawn(executor, [s]() -> asio::awaitable<void> {
          (void)s->End();
          co_return;
        });
      }
      if (!kept && o.exit_on_end) quit.Close();
    }
    if (status == sipua::session::kConfirmed && o.reinvite_after_ms >= 0 && !reinvited.exchange(true)) {
      common::async::Spawn(executor, [s, after = o.reinvite_after_ms]() -> asio::awaitable<void> {
        co_await common::async::SleepFor(std::chrono::milliseconds(after));
        (void)s->ReInvite();
      });
    }
  });

  if (!o.call.empty()) {
    auto uri = sip::parser::ParseUri(o.call);
    if (!uri) Usage("bad --call " + o.call);
    auto me = sip::parser::ParseUri("sip:harness@127.0.0.1");
    std::optional<sipua::account::AuthInfo> auth;
    if (!o.fake_auth.empty() || !o.auth_pass.empty()) {
      auth.emplace();
      auth->AuthUser = "harness";
      auth->Password = o.auth_pass.empty() ? "secret" : o.auth_pass;
    }
    auto profile = sipua::account::NewProfile(*me, "Harness", auth, 3600, stack->get());
    common::async::Spawn(executor, [&, profile, uri = *uri]() -> asio::awaitable<void> {
      auto s = co_await ua->Invite(profile, uri, uri, std::string(kSdp), {}, "udp");
      if (!s) {
        printer.Line({{"invite_error", s.error().Text()}});
        if (o.exit_on_end) quit.Close();
      }
    });
  }

  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code& error, int) {
    if (!error) quit.Close();
  });
  quit.BlockingWait();
  signals.cancel();
  // The user agent's stop ends the stack and waits for the user agent's own tasks, and so
  // for every state callback: none runs once it returned.
  ua->Shutdown();
  printer.Line({{"exit", true}, {"sessions", ua->SessionCount()}});
  relay.reset();
  work.reset();
  for (auto& w : workers) w.join();
  // Tasks of the harness itself (the --call one, the timers that End() a session) name the
  // user agent until the threads end.
  ua.reset();
  return 0;
}
