// sipprobe: the transport layer behind a small sip::Transport, with scripted behaviours, for
// checking the layer with SIPp and tshark. Test-only; not part of the service.
//
//   sipprobe --listen udp:127.0.0.1:0 --mode stateless      answer every request 200, statelessly
//   sipprobe --listen udp:127.0.0.1:0 --mode echo           answer 200 with the received request as body
//   sipprobe --listen udp:127.0.0.1:0 --mode options --to sip:x@peer.test [--transport udp]
//                                                           send one OPTIONS, exit 0 on a 2xx answer
//
// Through the transaction layer (T1 from --t1-ms, T2 = 8*T1, T4 = 10*T1):
//   sipprobe --listen ... --mode tx-stateless               answer every request 200 through its
//                                                           server transaction
//   sipprobe --listen ... --mode tx-uas [--ring] [--answer CODE] [--answer-ms N]
//                                                           INVITE: 180 first with --ring, then CODE
//                                                           (200) after N ms (0), or 200 to a CANCEL
//                                                           and 487; other requests 200 at once
//   sipprobe --listen ... --mode tx-registrar [--realm R] [--nonce-life-ms N]
//                                                           REGISTER checked by digest (the password
//                                                           of every user from SIPPROBE_PASSWORD),
//                                                           200 when accepted; as tx-uas otherwise
//   sipprobe --listen ... --mode tx-uac --to URI [--method M] [--cancel-ms N]
//                                                           one request (INVITE) through a client
//                                                           transaction, cancelled after N ms; prints
//                                                           "final CODE" or "error timeout|transport"
//
// Options:
//   --listen NET:HOST:PORT   listen (repeatable); port 0 lets the system choose. Each listen
//                            prints one line "listening NET HOST:PORT" on standard output.
//   --ip ADDR                our address, written into the Via of sent requests (127.0.0.1)
//   --dns IP:PORT            one DNS server for SRV and address lookups (default: the system's)
//   --allow CIDR             the whitelist (repeatable); without it every peer is allowed
//   --log-level N            stack log level, 0 panic .. 6 trace (3); JSON lines on standard error
//   --threads N              worker threads (2)
//   --wait-ms N              options mode: how long to wait for the answer (5000)
// Errors of the transport that come after a send returned are printed as lines
// "transport error: TEXT" on standard output.
//   --t1-ms N                transaction modes: the RFC 3261 timer T1 (500)
//   --tls-cert PEM --tls-key PEM
//                            certificate chain and key of the TLS and WSS listens
//
// Answering modes run until SIGINT or SIGTERM, then stop the layer and exit 0.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <fmt/format.h>

#include "pkg/common/async/spawn.h"
#include "pkg/common/dns/resolver.h"
#include "pkg/ipfilter/ip_filter.h"
#include "pkg/sipstack/transport/layer.h"
#include "test/tools/sipprobe/probe.h"
#include "test/tools/sipprobe/tx_modes.h"

namespace {

namespace asio = boost::asio;
namespace transport = sipstack::transport;

struct Options {
  std::vector<std::string> listens;
  std::string ip = "127.0.0.1";
  std::string dns;
  std::vector<std::string> allow;
  int log_level = 3;
  int threads = 2;
  int wait_ms = 5000;
  std::string mode = "stateless";
  std::string to;
  std::string network = "udp";
  int t1_ms = 500;
  std::string tls_cert;
  std::string tls_key;
  sipprobe::TxScript script;
  std::string realm = "sipprobe";
  int nonce_life_ms = 180000;
};

[[noreturn]] void Usage(const std::string& why) {
  std::fprintf(stderr, "sipprobe: %s\nsee the head of test/tools/sipprobe/main.cc for the options\n", why.c_str());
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
    else if (arg == "--ip") o.ip = value();
    else if (arg == "--dns") o.dns = value();
    else if (arg == "--allow") o.allow.push_back(value());
    else if (arg == "--log-level") o.log_level = std::stoi(value());
    else if (arg == "--threads") o.threads = std::stoi(value());
    else if (arg == "--wait-ms") o.wait_ms = std::stoi(value());
    else if (arg == "--mode") o.mode = value();
    else if (arg == "--to") o.to = value();
    else if (arg == "--transport") o.network = o.script.network = value();
    else if (arg == "--t1-ms") o.t1_ms = std::stoi(value());
    else if (arg == "--tls-cert") o.tls_cert = value();
    else if (arg == "--tls-key") o.tls_key = value();
    else if (arg == "--answer") o.script.answer = std::stoi(value());
    else if (arg == "--answer-ms") o.script.answer_after = std::chrono::milliseconds(std::stoi(value()));
    else if (arg == "--ring") o.script.ring = true;
    else if (arg == "--method") o.script.method = value();
    else if (arg == "--realm") o.realm = value();
    else if (arg == "--nonce-life-ms") o.nonce_life_ms = std::stoi(value());
    else if (arg == "--cancel-ms") o.script.cancel_after = std::chrono::milliseconds(std::stoi(value()));
    else Usage("unknown option " + arg);
  }
  if (o.listens.empty()) Usage("at least one --listen is needed");
  if (o.mode != "stateless" && o.mode != "echo" && o.mode != "options" && !o.mode.starts_with("tx-"))
    Usage("unknown mode " + o.mode);
  if ((o.mode == "options" || o.mode == "tx-uac") && o.to.empty()) Usage("--mode " + o.mode + " needs --to");
  o.script.to = o.to;
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  const Options o = Parse(argc, argv);
  asio::io_context io;

  boost::system::error_code ec;
  const auto ip = asio::ip::make_address(o.ip, ec);
  if (ec) Usage("bad --ip " + o.ip);
  auto resolver = common::dns::Resolver::New(o.dns);
  if (!resolver) Usage(resolver.error().Text());
  auto filter = ipfilter::NewIPFilter(o.allow, !o.allow.empty());
  if (!filter) Usage(filter.error().Text());
  sipstack::log::Logger log(std::make_shared<sipstack::log::JsonBackend>(), "sipprobe", {},
                            static_cast<sipstack::log::Level>(o.log_level));
  auto layer = transport::Layer::New(io.get_executor(), ip, *resolver, {}, log,
                                     std::shared_ptr<const ipfilter::IPFilter>(std::move(*filter)));
  sipprobe::ProbeTransport probe(layer);

  for (const auto& listen : o.listens) {
    const auto colon = listen.find(':');
    if (colon == std::string::npos) Usage("--listen takes NET:HOST:PORT");
    const std::string net = listen.substr(0, colon);
    const std::string addr = listen.substr(colon + 1);
    const transport::TLSConfig tls("", o.tls_cert, o.tls_key, "");
    const transport::ListenOption* options[] = {&tls};
    auto port = o.tls_cert.empty() ? layer->Listen(net, addr) : layer->Listen(net, addr, options);
    if (!port) Usage(port.error().Text());
    const auto target = transport::NewTargetFromAddr(addr);
    std::printf("listening %s %s\n", net.c_str(), transport::Target{target->Host, *port}.Addr().c_str());
  }
  std::fflush(stdout);

  int status = 0;
  std::shared_ptr<sipua::auth::ServerAuthorizer> authorizer;  // tx-registrar
  asio::signal_set signals(io, SIGINT, SIGTERM);
  if (o.mode.starts_with("tx-")) {
    // The transaction layer stops first, then the transport under it.
    const auto t1 = std::chrono::milliseconds(o.t1_ms);
    auto transactions = sipstack::transaction::Layer::NewLayer(
        io.get_executor(), probe, log, nullptr, {.t1 = t1, .t2 = 8 * t1, .t4 = 10 * t1});
    signals.async_wait([&, transactions](const boost::system::error_code& error, int) {
      if (!error) transactions->Cancel();
    });
    common::async::Spawn(io, [&, transactions]() -> asio::awaitable<void> {
      co_await transactions->Done().Wait();
      if (authorizer) authorizer->Stop();  // its sweeper would keep the loop running
      layer->Cancel();
    });
    if (o.mode == "tx-uac") {
      common::async::Spawn(io, [&, transactions]() -> asio::awaitable<void> {
        status = co_await sipprobe::Call(transactions, probe, o.script);
        transactions->Cancel();
      });
    } else {
      auto script = o.mode == "tx-stateless" ? sipprobe::TxScript{} : o.script;
      if (o.mode == "tx-registrar") {
        const char* password = std::getenv("SIPPROBE_PASSWORD");
        if (!password) Usage("--mode tx-registrar needs SIPPROBE_PASSWORD");
        auto secret = config::Secret(password);
        authorizer = script.authorizer = sipua::auth::ServerAuthorizer::NewServerAuthorizer(
            io.get_executor(),
            [secret](std::string_view) -> common::Result<sipua::auth::Credential> {
              return sipua::auth::Credential{secret, ""};
            },
            o.realm, false, {.nonce_life = std::chrono::milliseconds(o.nonce_life_ms)});
      }
      common::async::Spawn(io, sipprobe::Serve(transactions, script));
    }
  } else {
    signals.async_wait([&](const boost::system::error_code& error, int) {
      if (!error) layer->Cancel();
    });
  }
  if (o.mode.starts_with("tx-")) {
  } else if (o.mode == "options") {
    // On a strand: the answer is awaited with the queue's stop form.
    common::async::Spawn(asio::make_strand(io), [&]() -> asio::awaitable<void> {
      auto code = co_await sipprobe::SendOptions(probe, o.to, o.network, std::chrono::milliseconds(o.wait_ms));
      if (code) {
        std::printf("response %d\n", *code);
        status = *code >= 200 && *code < 300 ? 0 : 1;
      } else {
        std::printf("failed %s\n", code.error().Text().c_str());
        status = 1;
      }
      std::fflush(stdout);
      layer->Cancel();
    });
  } else {
    const auto mode = o.mode == "echo" ? sipprobe::AnswerMode::kEcho : sipprobe::AnswerMode::kStateless;
    common::async::Spawn(io, sipprobe::Answer(probe, mode));
  }
  // What fails after a send returned (a dial, a handshake, a write) comes up here; the
  // layer waits for every error to be taken.
  common::async::Spawn(io, [&]() -> asio::awaitable<void> {
    auto errors = layer->Errors();
    for (;;) {
      auto err = co_await errors.Receive();
      if (!err) break;
      std::printf("transport error: %s\n", err->Text().c_str());
      std::fflush(stdout);
    }
  });
  common::async::Spawn(io, [&]() -> asio::awaitable<void> {
    co_await layer->Done().Wait();
    signals.cancel();
  });

  std::vector<std::thread> workers;
  for (int i = 1; i < o.threads; ++i) workers.emplace_back([&] { io.run(); });
  io.run();
  for (auto& w : workers) w.join();
  return status;
}
