/*
 * Drives the authorizer through the real transaction layer and plays the client's part. A request
 * built by Register goes into the fake transport, comes out of the layer as a server transaction
 * and is authenticated by Run, which then picks the response from what the transport sent.
 * Credentials are made from such a response, so a typical test calls Challenge, CredentialsFor,
 * WithAuthorization and Run in that order, with the same Call-ID throughout.
 */
#pragma once
// Fixtures of the digest server tests: a transaction layer over an in-memory transport that
// hands each REGISTER to the authorizer through its own server transaction, a clock the test
// moves, and credentials worked out from a challenge as a client would.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/sipstack/sip/factories.h"
#include "pkg/sipstack/sip/header.h"
#include "pkg/sipstack/sip/test_util.h"
#include "pkg/sipstack/transaction/layer.h"
#include "pkg/sipstack/transaction/test_util.h"
#include "pkg/sipua/auth/digest.h"
#include "pkg/sipua/auth/server_authorizer.h"
#include "pkg/sipua/utils/structured_logger.h"

namespace sipua::auth::testing {

namespace sip = sipstack::sip;
namespace tx = sipstack::transaction;
using namespace std::chrono_literals;

inline constexpr std::string_view kRealm = "atlanta.example.com";
inline constexpr std::string_view kPassword = "s3cr3t-pa55";

// Every line the "ServerAuthorizer" logger writes in this process; installed before the
// logger is first made.
inline std::shared_ptr<tx::testing::CaptureBackend> AuthorizerLog() {
  // Made once per process, so captured lines add up over all fixtures; a test must not expect an
  // empty log at its start.
  static auto backend = [] {
    auto b = std::make_shared<tx::testing::CaptureBackend>();
    utils::SetStructuredLoggerBackend(b);
    return b;
  }();
  return backend;
}

// Starts at the real steady time and moves only by Advance. Other threads may call Now at any
// moment, but Advance loads and stores in two steps, so only one thread may move the clock.
class FakeClock {
 public:
  common::async::Deadline Now() const { return start_ + offset_.load(); }
  void Advance(common::async::Duration d) { offset_ = offset_.load() + d; }

 private:
  const common::async::Deadline start_ = std::chrono::steady_clock::now();
  std::atomic<common::async::Duration> offset_{common::async::Duration::zero()};
};

// The default value, with no user and no answer, is also what Run returns when no server
// transaction arrives.
struct Outcome {
  std::string user;
  bool ok = false;
  sip::ResponsePtr answer;  // what the authorizer sent, when it refused
};

// A REGISTER from `user` with its own branch.
inline sip::RequestPtr Register(std::string call_id, std::string user = "alice", std::uint32_t cseq = 1) {
  // Shared by all tests of the process. A repeated branch could be taken for a retransmission and
  // would then bring no new transaction. The z9hG4bK prefix is the one RFC 3261 requires.
  static std::atomic<int> branch{0};
  using sip::testing::SipUri;
  sip::HeaderList headers = {
      sip::testing::Via("UDP", "pc33.atlanta.example.com", 5060,
                        sip::Params({{"branch", "z9hG4bK.reg" + std::to_string(branch++)}})),
      std::make_shared<sip::MaxForwards>(70),
      std::make_shared<sip::ToHeader>(std::nullopt, SipUri(std::string(kRealm), user), sip::Params()),
      std::make_shared<sip::FromHeader>(std::nullopt, SipUri(std::string(kRealm), user), sip::Params({{"tag", "t1"}})),
      std::make_shared<sip::CSeq>(cseq, "REGISTER"),
      std::make_shared<sip::ContactHeader>(std::nullopt, SipUri("192.0.2.4", user, 5060), sip::Params())};
  // An empty call_id leaves the header out, for the test of the 400 answer.
  if (!call_id.empty()) headers.push_back(std::make_shared<sip::CallID>(std::move(call_id)));
  return sip::NewRequest("", "REGISTER", SipUri(std::string(kRealm)), "SIP/2.0", std::move(headers), "", {});
}

// The Authorization value answering `challenge` (a 401) for `request`.
struct Answer {
  // The defaults make a right first answer for alice; a test changes just the field it is about.
  Qop qop = Qop::kAuth;
  std::string nc = "00000001";
  std::string password = std::string(kPassword);
  std::string username = "alice";
};
// Uses the same DigestHA1 and DigestResponse as the server, so these tests check how answers are
// handled, not the digest arithmetic. The header checks are EXPECT because ASSERT cannot be used
// in a function that returns a value.
inline std::string CredentialsFor(const sip::Response& challenge, const sip::Request& request, const Answer& a) {
  auto headers = challenge.GetHeaders("WWW-Authenticate");
  EXPECT_EQ(headers.size(), 1u);
  auto c = ParseChallenge(headers.at(0)->Value());
  // The streamed text is evaluated only when the check fails, so error() is not called on a good
  // result.
  EXPECT_TRUE(c) << c.error().Text();
  const std::string uri = request.Recipient().String();
  // Fixed, so the same challenge and request give the same response every time.
  const std::string cnonce = "0a4f113b";
  const std::string body = request.Body();
  const std::string method = request.Method();
  const std::string response = DigestResponse({.ha1 = DigestHA1(a.username, c->realm, a.password),
                                               .nonce = c->nonce,
                                               .nc = a.nc,
                                               .cnonce = cnonce,
                                               .qop = a.qop,
                                               .method = method,
                                               .uri = uri,
                                               .body = body});
  std::vector<DigestField> fields = {{"username", a.username, true}, {"realm", c->realm, true},
                                     {"nonce", c->nonce, true},      {"uri", uri, true},
                                     {"response", response, true},   {"algorithm", "MD5", false}};
  // The RFC 2069 form has none of these three fields; leaving them out is what makes the server
  // see an answer without a qop.
  if (a.qop != Qop::kNone) {
    fields.push_back({"qop", a.qop == Qop::kAuth ? "auth" : "auth-int", false});
    fields.push_back({"nc", a.nc, false});
    fields.push_back({"cnonce", cnonce, true});
  }
  return FormatDigest(fields);
}

// Changes the request it is given and returns the same pointer. The authorizer reads only the
// first Authorization header, so a second call on one request would have no effect.
inline sip::RequestPtr WithAuthorization(sip::RequestPtr request, std::string value) {
  request->AppendHeader(std::make_shared<sip::GenericHeader>("Authorization", std::move(value)));
  return request;
}

class ServerFixture {
 public:
  explicit ServerFixture(std::size_t capacity = 10000) {
    // Must come before the authorizer is built, as its constructor makes the logger. The layer
    // logs to the separate backend member, so its lines do not mix with the authorizer's.
    AuthorizerLog();
    layer = tx::Layer::NewLayer(threads.io.get_executor(), transport,
                                sipstack::log::Logger(backend, "test", {}, sipstack::log::Level::kWarning), nullptr,
                                tx::testing::FastTimers());
    authorizer = ServerAuthorizer::NewServerAuthorizer(
        threads.io.get_executor(),
        [](std::string_view user) -> common::Result<Credential> {
          // The two users cover both kinds of credential: alice has a password and an empty HA1,
          // carol only an HA1. The error for any other name becomes the 404.
          if (user == "alice") return Credential{config::Secret(std::string(kPassword)), ""};
          if (user == "carol") return Credential{config::Secret(), DigestHA1("carol", kRealm, "carols-pass")};
          return common::Fail("no such user");
        },
        std::string(kRealm), false,
        {.now = [this] { return clock.Now(); }, .capacity = capacity});
  }
  // Ends the sweeper and waits for the layer to finish while the members they use still exist.
  ~ServerFixture() {
    authorizer->Stop();
    layer->Cancel();
    EXPECT_TRUE(tx::testing::WaitDone(layer->Done()));
  }

  // Hands `request` in as received, takes its server transaction and authenticates it.
  Outcome Run(const sip::RequestPtr& request) {
    request->SetSource("127.0.0.1:5070");
    EXPECT_TRUE(transport.incoming.TrySend(request));
    auto server_tx = tx::testing::Take(threads.io, layer->Requests());
    if (!server_tx) return {};
    // Counted before authenticating, so that the wait below is for the answer to this request and
    // not satisfied by earlier ones.
    const std::size_t sent = transport.All().size();
    auto [user, ok] = authorizer->Authenticate(*(*server_tx)->Origin(), **server_tx);
    Outcome out{user, ok, nullptr};
    if (!ok) {
      EXPECT_TRUE(transport.WaitSent(sent + 1, [](const sip::Message& m) { return m.IsResponse(); }));
      auto all = transport.All();
      // The last message is this request's answer only while nothing else is sending, so Run is
      // for one request at a time. The cast holds because the authorizer sends only responses.
      out.answer = std::static_pointer_cast<sip::Response>(all.back().message);
    }
    return out;
  }
  // A challenge for a new REGISTER of `call_id`.
  sip::ResponsePtr Challenge(const std::string& call_id) {
    // Sends no credentials, so the authorizer stores the returned challenge under this Call-ID in
    // place of any earlier one.
    auto out = Run(Register(call_id));
    EXPECT_FALSE(out.ok);
    EXPECT_TRUE(out.answer && out.answer->StatusCode() == 401);
    return out.answer;
  }

  // The order of the members matters: they are destroyed from the last to the first, so the
  // authorizer goes before the clock its options point to, and the layer before the threads and
  // the transport.
  FakeClock clock;
  tx::testing::FakeTransport transport;
  std::shared_ptr<tx::testing::CaptureBackend> backend = std::make_shared<tx::testing::CaptureBackend>();
  common::async::testing::Threads threads{3};
  std::shared_ptr<tx::Layer> layer;
  std::shared_ptr<ServerAuthorizer> authorizer;
};

// A missing header, a malformed value and an absent parameter each give their own marker in angle
// brackets, so a failed comparison shows which it was.
inline std::string ChallengeParam(const sip::Response& r, std::string_view name) {
  auto headers = r.GetHeaders("WWW-Authenticate");
  if (headers.empty()) return "<none>";
  auto params = ParseDigest(headers.front()->Value());
  if (!params) return "<malformed>";
  const std::string* v = params->Get(name);
  return v ? *v : "<absent>";
}

}  // namespace sipua::auth::testing
