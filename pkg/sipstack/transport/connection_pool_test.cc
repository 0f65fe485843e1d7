// The pool's decisions over a scripted datagram connection: a failed read goes up and the
// socket keeps serving, an expiry drops quietly, and the filing rules of Put.

#include <gtest/gtest.h>

#include <boost/asio/strand.hpp>
#include <fmt/format.h>

#include "pkg/sipstack/transport/connection_pool.h"
#include "pkg/sipstack/transport/errors.h"
#include "pkg/sipstack/transport/test_util.h"

namespace sipstack::transport {
namespace {

using testing::ReceiveOrGiveUp;
using namespace std::chrono_literals;

// Reads what the test scripts: a failure or one datagram; a closed script reads as a closed
// socket.
class ScriptedConnection final : public Connection {
 public:
  using Step = std::variant<common::Error, std::string>;
  ScriptedConnection(Strand strand, ConnectionKey key) : strand_(std::move(strand)), key_(std::move(key)) {}

  // Closing the script wakes a ReadFrom that is waiting on it, so a handler's pending read ends
  // when its connection is closed.
  common::Result<void> Close() override {
    script.Close();
    return {};
  }
  const ConnectionKey& Key() const override { return key_; }
  std::string LocalAddr() const override { return "127.0.0.1:5060"; }
  std::string Network() const override { return "UDP"; }
  std::string RemoteAddr() const override { return "<nil>"; }
  bool Streamed() const override { return false; }
  std::string String() const override { return "scripted"; }
  const Strand& GetStrand() const override { return strand_; }
  log::Logger Log() const override { return {}; }

  // Each call takes one scripted step, waiting until the test sends it: an error step becomes a
  // failed read, a string step one datagram. The text is copied whole, so it must fit the caller's
  // buffer.
  asio::awaitable<common::Result<Datagram>> ReadFrom(std::span<char> buffer) override {
    auto step = co_await script.Receive();
    if (!step) co_return std::unexpected(SocketError(asio::error::operation_aborted));
    if (auto* err = std::get_if<common::Error>(&*step)) co_return std::unexpected(*err);
    const auto& bytes = std::get<std::string>(*step);
    std::copy(bytes.begin(), bytes.end(), buffer.begin());
    co_return Datagram{bytes.size(), asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 5070)};
  }
  common::Result<std::size_t> WriteTo(std::string_view bytes, const asio::ip::udp::endpoint&) override {
    return bytes.size();
  }

  common::async::Chan<Step> script;

 private:
  Strand strand_;
  ConnectionKey key_;
};

// A whole request without a body. Its To has no tag and its method is OPTIONS, so ClassifyDatagram
// puts it in kNewCall.
const std::string kOptions =
    "OPTIONS sip:probe@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bK1\r\n"
    "From: <sip:a@b>;tag=1\r\nTo: <sip:c@d>\r\nCall-ID: pool-1\r\nCSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n";

struct PoolUnderTest {
  // No message sink is passed, so messages and errors alike arrive in `events`, where the tests
  // read them.
  PoolUnderTest()
      : threads(2),
        log(std::make_shared<testing::CapturedLog>()),
        pool(ConnectionPool::New(threads.io.get_executor(), events, cancel, {}, log::Logger(log, "test", {}, log::Level::kTrace))) {}
  // Waits for the pool's handlers to finish while the io threads still exist, since members are
  // destroyed only after this body. PutGetDrop has already closed `cancel` by then, so there it is
  // closed twice.
  ~PoolUnderTest() {
    cancel.Close();
    pool->Done().BlockingWait();
  }
  std::shared_ptr<ScriptedConnection> Connection(const std::string& key) {
    return std::make_shared<ScriptedConnection>(asio::make_strand(threads.io), key);
  }
  // The coroutine reads `c` and `step` from the lambda object, which lives until the end of this
  // full expression, so RunSync must not return before the send is over.
  void Script(const std::shared_ptr<ScriptedConnection>& c, ScriptedConnection::Step step) {
    testing::RunSync(threads.io, [c, step]() -> asio::awaitable<bool> { co_return co_await c->script.Send(step); }());
  }

  // Declaration order matters: `pool` is built from the four members above it and is released
  // before them.
  common::async::testing::Threads threads;
  std::shared_ptr<testing::CapturedLog> log;
  ProtocolEvents events;
  common::async::Signal cancel;
  std::shared_ptr<ConnectionPool> pool;
};

TEST(TransportPool, FailedDatagramReadGoesUpAndReadingGoesOn) {
  PoolUnderTest t;
  auto socket = t.Connection("udp:0.0.0.0:5060");
  // A zero time to live sets no idle deadline, so only the scripted failures can act on the
  // socket.
  ASSERT_TRUE(t.pool->Put(socket, Duration::zero()).has_value());
  // Repeated because one failure alone would not show that reading resumed: the second and third
  // errors can only arrive if the handler read again after the one before.
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    t.Script(socket, NewConnectionError(SocketError(asio::error::connection_refused), "read", "UDP", "",
                                        "127.0.0.1:5060", "0x1"));
    auto event = ReceiveOrGiveUp(t.threads.io, t.events);
    ASSERT_TRUE(event.has_value());
    ASSERT_TRUE(std::holds_alternative<common::Error>(*event));
    EXPECT_EQ(KindOf(std::get<common::Error>(*event)), ErrorKind::kConnection) << "the inner error goes up";
    EXPECT_EQ(t.pool->Length(), 1U) << "the datagram socket stays filed";
  }
  t.Script(socket, kOptions);
  auto event = ReceiveOrGiveUp(t.threads.io, t.events);
  ASSERT_TRUE(event.has_value());
  ASSERT_TRUE(std::holds_alternative<sip::MessagePtr>(*event));
  EXPECT_EQ(std::get<sip::MessagePtr>(*event)->Source(), "127.0.0.1:5070");
}

TEST(TransportPool, ExpiryDropsQuietly) {
  PoolUnderTest t;
  auto idle = t.Connection("udp:0.0.0.0:5061");
  ASSERT_TRUE(t.pool->Put(idle, 20ms).has_value());
  // The expiry runs on the pool's threads, so the log lines serve as the meeting point: Length is
  // read only after the drop has been logged.
  EXPECT_TRUE(t.log->WaitFor("connection expired, drop it and go further"));
  EXPECT_TRUE(t.log->WaitFor("drop connection from the pool"));
  EXPECT_EQ(t.pool->Length(), 0U);
  // TryReceive does not wait, so this check has meaning only after both log lines were seen.
  EXPECT_FALSE(t.events.TryReceive().has_value()) << "an expiry never goes up";
}

TEST(TransportPool, PutGetDrop) {
  PoolUnderTest t;
  auto a = t.Connection("udp:0.0.0.0:5062");
  ASSERT_TRUE(t.pool->Put(a, Duration::zero()).has_value());
  struct Case {
    std::string name;
    common::Error err;
    std::string ends_with;
  };
  // The calls run while the table is built, with `a` still filed, so the first case meets a taken
  // key. Drop of a missing key reports the same "get connection failed" text as Get.
  const Case cases[] = {
      {"filed key", t.pool->Put(t.Connection("udp:0.0.0.0:5062"), Duration::zero()).error(),
       "put connection failed: key udp:0.0.0.0:5062 already exists in the pool"},
      {"empty key", t.pool->Put(t.Connection(""), Duration::zero()).error(), "put connection failed: empty connection key"},
      {"get missing", t.pool->Get("udp:0.0.0.0:1").error(), "get connection failed: connection udp:0.0.0.0:1 not found in the pool"},
      {"drop missing", t.pool->Drop("udp:0.0.0.0:1").error(), "get connection failed: connection udp:0.0.0.0:1 not found in the pool"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(KindOf(c.err), ErrorKind::kPool);
    // Only the two ends are compared, as the text between them describes the particular pool.
    EXPECT_TRUE(c.err.Text().starts_with("transport.PoolError<pool=transport.ConnectionPool<")) << c.err.Text();
    EXPECT_TRUE(c.err.Text().ends_with(c.ends_with)) << c.err.Text();
  }
  // Compares pointers: the refused duplicate has an equal key but is another object, so this shows
  // that it did not replace `a`.
  EXPECT_EQ(t.pool->Get("udp:0.0.0.0:5062").value(), a);
  EXPECT_EQ(t.pool->All().size(), 1U);
  ASSERT_TRUE(t.pool->Drop("udp:0.0.0.0:5062").has_value());
  EXPECT_EQ(t.pool->Length(), 0U);
  t.cancel.Close();
  // Put must come after Done, or it could run while the pool is still stopping.
  t.pool->Done().BlockingWait();
  // The key is a new one, so the refusal can't be taken for that of a duplicate.
  EXPECT_TRUE(t.pool->Put(t.Connection("udp:0.0.0.0:5063"), Duration::zero()).error().Text().ends_with(
      "put connection failed: connection pool closed"));
}

}  // namespace
}  // namespace sipstack::transport
