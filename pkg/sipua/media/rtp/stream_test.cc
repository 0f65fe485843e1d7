// The media socket on 127.0.0.1: how its read loop ends, what passes and what is dropped,
// bind failures, a throwing callback, and sends racing Close (also under TSan).

#include "pkg/sipua/media/rtp/stream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "pkg/common/async/test_util.h"
#include "pkg/sipua/utils/structured_logger.h"

namespace sipua::media::rtp {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using common::async::testing::Threads;

// The lines of the "Media" logger, which this process makes at trace level.
class LogLines : public sipstack::log::Backend {
 public:
  // Every line is stored as "<level>: <message>", which is the form the tests search for ("error:
  // panic in ..."); the structured fields are ignored. The mutex is needed because the read loop
  // logs from its own task while the test thread searches.
  void Write(sipstack::log::Level level, const sipstack::log::Fields&, std::string_view msg) override {
    std::lock_guard lock(mu_);
    lines_.push_back(std::string(sipstack::log::LevelName(level)) + ": " + std::string(msg));
    cv_.notify_all();
  }
  // True once `count` lines with this text were written (bounded so a fault fails instead of
  // hanging). The tests of one process share the lines: count those there were before.
  bool WaitFor(const std::string& line, std::size_t count = 1) {
    // The predicate runs under the lock before the first wait, so a line written earlier counts at
    // once and no wake-up is lost. After 20 s without enough lines the result is false.
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 20s, [&] { return CountLocked(line) >= count; });
  }
  std::size_t Count(const std::string& line) {
    std::lock_guard lock(mu_);
    return CountLocked(line);
  }
  bool Contains(const std::string& line) { return Count(line) > 0; }

 private:
  // The caller must hold mu_. WaitFor's predicate has to use this and not Count, which would lock
  // the same non-recursive mutex again. The match is by substring, and a line adds at most 1
  // however often the text occurs in it.
  std::size_t CountLocked(const std::string& line) const {
    std::size_t n = 0;
    for (const auto& l : lines_) n += l.find(line) != std::string::npos;
    return n;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// Built once, on the first call, and never deleted: the shared_ptr handed to the logger has an
// empty deleter, so the object outlives any thread that still logs at exit. The backend is set
// before the "Media" logger is made, and both must come before the first stream, which would
// otherwise create that logger at its own level.
LogLines& Log() {
  static LogLines* lines = [] {
    auto* l = new LogLines();
    utils::SetStructuredLoggerBackend(std::shared_ptr<LogLines>(l, [](LogLines*) {}));
    utils::NewStructuredLogger(6, "Media");
    return l;
  }();
  return *lines;
}

// Fulfils a promise when destroyed: captured by a callback, it tells when the stream that
// owns the callback is gone (the read loop holds the stream until it ends).
struct Gone {
  std::promise<void> promise;
  // A test takes the future before it drops its own reference. The shared state outlives the
  // promise, so the future can still be waited on after this object is gone.
  ~Gone() { promise.set_value(); }
};

// Gathers datagrams from the read task for the test thread to wait on. A test that looks at
// `datagrams` while the loop may still run has to hold `mu`.
struct Received {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::vector<std::uint8_t>> datagrams;
  void Add(std::span<const std::uint8_t> d) {
    std::lock_guard lock(mu);
    // The bytes are copied because the span is valid only during the callback.
    datagrams.emplace_back(d.begin(), d.end());
    cv.notify_all();
  }
  // Returns once at least `n` have come, so a test that expects an exact number must check the
  // size afterwards.
  bool WaitCount(std::size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 20s, [&] { return datagrams.size() >= n; });
  }
};

class StreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Runs before any test makes a stream, so the trace-level logger already exists and the level
    // 3 passed by the tests has no effect.
    Log();
    client_.open(asio::ip::udp::v4());
    // Binding to port 0 gives the client a fixed source port before its first send, which tests
    // compare with the sender address they are told.
    client_.bind(Endpoint(asio::ip::make_address("127.0.0.1"), 0));
  }

  // Port 0 gives each stream a free port of its own, so tests do not collide; callers learn it
  // from LocalAddr.
  std::shared_ptr<RTPStreamController> Make(OnPacket on_packet, const std::string& host = "127.0.0.1") {
    auto stream = NewRtpUDPStream(threads_.io.get_executor(), host, 0, 0, 3, std::move(on_packet));
    EXPECT_TRUE(stream.has_value()) << stream.error().Text();
    return *stream;
  }
  void SendFromClient(const std::shared_ptr<RTPStreamController>& stream, std::size_t size, std::uint8_t fill = 1) {
    std::vector<std::uint8_t> bytes(size, fill);
    // Only the port comes from the stream. The address is always loopback, which also reaches a
    // stream bound to all addresses, whose own LocalAddr is no usable destination.
    const Endpoint to(asio::ip::make_address("127.0.0.1"), stream->LocalAddr().port());
    client_.send_to(asio::buffer(bytes), to);
  }

  Threads threads_{2};
  // Must stand before client_, which is built on it and has to be destroyed first. Nothing runs
  // this context, as the client sockets use blocking calls only.
  asio::io_context client_io_;
  asio::ip::udp::socket client_{client_io_};
};

// No datagram is ever sent, so only Close can wake the loop. The future becomes ready when the
// last copy of the callback dies, which needs both the test's reference and the loop's to be
// dropped.
TEST_F(StreamTest, CloseEndsABlockedRead) {
  auto gone = std::make_shared<Gone>();
  auto ended = gone->promise.get_future();
  auto stream = Make([gone](auto, auto&) {});
  // Leaves the callback's copy as the only one; while the test kept its own, the promise could
  // never be fulfilled.
  gone.reset();
  stream->AsyncRead(common::async::Signal());
  stream->Close();
  stream.reset();
  EXPECT_EQ(ended.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(Log().Contains("info: Terminate: stop rtp conn now!"));
}

TEST_F(StreamTest, ContextEndsTheLoop) {
  auto gone = std::make_shared<Gone>();
  auto ended = gone->promise.get_future();
  auto received = std::make_shared<Received>();
  auto stream = Make([gone, received](std::span<const std::uint8_t> d, auto&) { received->Add(d); });
  gone.reset();
  common::async::Signal ctx;
  stream->AsyncRead(ctx);
  SendFromClient(stream, 10);
  // Seeing a datagram arrive proves the loop is running, so the close below ends a live loop and
  // not one that has yet to start.
  ASSERT_TRUE(received->WaitCount(1));
  // AsyncRead took the signal by value, so this also shows that copies of a Signal share their
  // state. Close is never called on the stream here.
  ctx.Close();
  stream.reset();  // only the loop held it
  EXPECT_EQ(ended.wait_for(20s), std::future_status::ready);
}

// The sizes lie on both sides of the limit: 1500 is the largest that passes and 1501 the smallest
// that is dropped. Each datagram has its own fill byte, so a 2000-byte one cut to 1500 would show
// up as sevens in first place.
TEST_F(StreamTest, FullSizeDatagramPassesALongerOneIsDroppedWhole) {
  auto received = std::make_shared<Received>();
  auto stream = Make([received](std::span<const std::uint8_t> d, auto&) { received->Add(d); });
  stream->AsyncRead(common::async::Signal());
  SendFromClient(stream, 2000, 7);
  SendFromClient(stream, 1500, 8);
  SendFromClient(stream, 1501, 9);
  SendFromClient(stream, 3, 10);
  // The 3-byte datagram is sent last, behind both oversize ones, so its arrival also means those
  // were already passed over and the exact counts below can be checked without a further wait.
  ASSERT_TRUE(received->WaitCount(2));
  {
    std::lock_guard lock(received->mu);
    ASSERT_EQ(received->datagrams.size(), 2u);
    EXPECT_EQ(received->datagrams[0], std::vector<std::uint8_t>(1500, 8));
    EXPECT_EQ(received->datagrams[1], std::vector<std::uint8_t>(3, 10));  // in order, each its own call
  }
  EXPECT_EQ(stream->Counters().OversizeDropped, 2u);
  stream->Close();
}

// Datagrams queued before the loop starts are taken several at a time: each still comes
// alone, in order, with its own length and source, and an oversize one among them is dropped.
TEST_F(StreamTest, QueuedDatagramsComeOneByOneInOrderWithTheirSources) {
  struct Seen {
    std::size_t size;
    std::uint8_t fill;
    std::uint16_t port;
  };
  std::mutex mu;
  std::vector<Seen> seen;
  auto received = std::make_shared<Received>();
  // The callback refers to locals of the test, so the stream has to be closed before they go out
  // of scope.
  auto stream = Make([&](std::span<const std::uint8_t> d, const Endpoint& from) {
    {
      std::lock_guard lock(mu);
      seen.push_back({d.size(), d.empty() ? std::uint8_t{0} : d.front(), from.port()});
    }
    // Added after `seen` is filled: when WaitCount reports n datagrams, `seen` holds at least n
    // entries too.
    received->Add(d);
  });
  asio::ip::udp::socket other(client_io_);
  other.open(asio::ip::udp::v4());
  other.bind(Endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const Endpoint to(asio::ip::make_address("127.0.0.1"), stream->LocalAddr().port());
  std::vector<Seen> sent;
  constexpr int kDatagrams = 100;  // several receive batches
  for (int i = 0; i < kDatagrams; ++i) {
    auto& from = i % 3 == 0 ? other : client_;
    // Sizes grow by 13 from 1 up to 1288 at i = 99, so all but the 1600-byte one at i = 40 fit. As
    // sizes and fill bytes are unique, a swapped or merged datagram cannot go unnoticed.
    const std::size_t size = i == 40 ? 1600 : 1 + static_cast<std::size_t>(i) * 13;
    const std::vector<std::uint8_t> bytes(size, static_cast<std::uint8_t>(i));
    from.send_to(asio::buffer(bytes), to);
    // `sent` is the expected result: 99 entries, without the oversize one, each with the port of
    // the socket that really sent it.
    if (size <= kMaxDatagramSize) sent.push_back({size, static_cast<std::uint8_t>(i), from.local_endpoint().port()});
  }
  stream->AsyncRead(common::async::Signal());
  ASSERT_TRUE(received->WaitCount(sent.size()));
  // Close comes before the lock. It does not return while a callback is running, and that callback
  // may itself be waiting for `mu`, so holding `mu` here could hang both.
  stream->Close();
  std::lock_guard lock(mu);
  ASSERT_EQ(seen.size(), sent.size());
  for (std::size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(seen[i].size, sent[i].size) << i;
    EXPECT_EQ(seen[i].fill, sent[i].fill) << i;
    EXPECT_EQ(seen[i].port, sent[i].port) << i;
  }
  EXPECT_EQ(stream->Counters().OversizeDropped, 1u);
}

TEST_F(StreamTest, BusyPortIsAListenError) {
  asio::ip::udp::socket holder(client_io_, Endpoint(asio::ip::make_address("127.0.0.1"), 0));
  // `holder` stays open to the end of the test, so the port is certain to be taken when the stream
  // tries to bind it.
  const int port = holder.local_endpoint().port();
  auto stream = NewRtpUDPStream(threads_.io.get_executor(), "127.0.0.1", port, port, 3, [](auto, auto&) {});
  ASSERT_FALSE(stream.has_value());
  const std::string want = "ListenUDP: err => listen udp 127.0.0.1:" + std::to_string(port) + ": bind: ";
  // rfind with position 0 tests for a prefix only; the cause that follows "bind: " is left open
  // because its text comes from the system.
  EXPECT_EQ(stream.error().Text().rfind(want, 0), 0u) << stream.error().Text();
  EXPECT_TRUE(Log().Contains("error: " + want));
}

TEST_F(StreamTest, ThrowingCallbackIsLoggedAndEndsTheLoop) {
  auto gone = std::make_shared<Gone>();
  auto ended = gone->promise.get_future();
  // The exception leaves the callback on the read task, where it must be caught, logged and turned
  // into the end of the loop. Close is not called, so the future below is fulfilled only if the
  // loop itself lets go of the stream.
  auto stream = Make([gone](auto, auto&) { throw std::runtime_error("callback broke"); });
  gone.reset();
  stream->AsyncRead(common::async::Signal());
  SendFromClient(stream, 10);
  EXPECT_TRUE(Log().WaitFor("error: panic in AsyncRead: callback broke"));  // this test's text only
  stream.reset();
  EXPECT_EQ(ended.wait_for(20s), std::future_status::ready);
}

TEST_F(StreamTest, HostThatIsNoAddressBindsToAll) {
  auto stream = Make([](auto, auto&) {}, "media-host");
  EXPECT_TRUE(stream->LocalAddr().address().is_unspecified());
  // Port 0 was asked for, so a non-zero value shows that LocalAddr reports what the system bound
  // and not what was requested.
  EXPECT_NE(stream->LocalAddr().port(), 0);
  stream->Close();
}

// AsyncRead is never called: sending, RemoteAddr and LocalAddr work without a read loop.
TEST_F(StreamTest, RemoteAddrNamesTheLastDestination) {
  auto stream = Make([](auto, auto&) {});
  EXPECT_FALSE(stream->RemoteAddr().has_value());
  const std::vector<std::uint8_t> bytes(12, 0);
  const Endpoint first(asio::ip::make_address("127.0.0.1"), client_.local_endpoint().port());
  // value_or(0) turns an error into a length that cannot match, so one check covers both a failed
  // and a short send.
  ASSERT_EQ(stream->Send(bytes, first).value_or(0), 12u);
  EXPECT_EQ(stream->RemoteAddr(), first);
  std::array<std::uint8_t, 64> buf;
  Endpoint from;
  EXPECT_EQ(client_.receive_from(asio::buffer(buf), from), 12u);
  EXPECT_EQ(from.port(), stream->LocalAddr().port());
  stream->Close();
  auto after = stream->Send(bytes, first);
  ASSERT_FALSE(after.has_value());
  EXPECT_NE(after.error().Text().find("use of closed network connection"), std::string::npos);
}

TEST_F(StreamTest, NoCallbackAfterCloseAndCloseFromInsideTheCallback) {
  auto received = std::make_shared<Received>();
  // Declared ahead of the callback, which captures it by reference, and assigned before AsyncRead,
  // so the callback never meets an empty pointer.
  std::shared_ptr<RTPStreamController> stream;
  std::atomic<int> calls{0};
  stream = Make([&](std::span<const std::uint8_t> d, auto&) {
    ++calls;
    received->Add(d);
    stream->Close();  // must not wait for itself
  });
  // Earlier tests in the process log the same line. If 3 are there already, the test waits for the
  // 4th, which is the one this loop writes.
  const std::size_t ended_before = Log().Count("Terminate: stop rtp conn now!");
  stream->AsyncRead(common::async::Signal());
  // Twenty datagrams leave more waiting behind the first, so a loop that went on after Close would
  // raise `calls` above 1.
  for (int i = 0; i < 20; ++i) SendFromClient(stream, 10);
  ASSERT_TRUE(received->WaitCount(1));
  EXPECT_TRUE(Log().WaitFor("Terminate: stop rtp conn now!", ended_before + 1));
  EXPECT_EQ(calls.load(), 1);
}

// Four threads send while another closes the stream: every send either went out or names the
// closed socket, and nothing races (the tsan preset runs this too).
TEST_F(StreamTest, SendsFromFourThreadsDuringClose) {
  auto received = std::make_shared<Received>();
  auto stream = Make([received](std::span<const std::uint8_t> d, auto&) { received->Add(d); });
  stream->AsyncRead(common::async::Signal());
  const Endpoint sink(asio::ip::make_address("127.0.0.1"), stream->LocalAddr().port());  // sends to itself
  std::atomic<bool> go{false};
  std::atomic<int> sent{0}, refused{0}, other{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t) {
    // `t` is captured by value because the loop changes it while the threads start. The rest is
    // captured by reference, so the threads must be joined before the test returns.
    senders.emplace_back([&, t] {
      const std::vector<std::uint8_t> bytes(100, static_cast<std::uint8_t>(t));
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < 2000; ++i) {
        auto r = stream->Send(bytes, sink);
        if (r) ++sent;
        else if (r.error().Text().find("use of closed network connection") != std::string::npos) ++refused;
        else ++other;  // a full buffer
        (void)stream->RemoteAddr();
      }
    });
  }
  // Releases all senders together, so that they really overlap. Close then waits for 100
  // successful sends, which puts it in the middle of the traffic.
  go.store(true);
  while (sent.load() < 100) std::this_thread::yield();
  stream->Close();
  for (auto& s : senders) s.join();
  // Each of the 4 x 2000 sends lands in exactly one counter. The joins above make the numbers
  // final.
  EXPECT_EQ(sent + refused + other, 8000);
  EXPECT_GT(refused.load(), 0);
  // Any error other than the closed socket must be a full buffer, and the stream must have counted
  // each of those exactly once.
  EXPECT_EQ(static_cast<std::uint64_t>(other.load()), stream->Counters().SendDropped);
}

}  // namespace
}  // namespace sipua::media::rtp

namespace sipua::media::rtp {
namespace {

// A batch callback gets what each receive call took at once: in order, each datagram with its
// own length and source, an oversize one left out; rewritten in place, the batch goes back out
// with one SendBatch to two destinations, in order.
TEST_F(StreamTest, BatchCallbackAndSendBatchKeepOrderLengthAndSource) {
  asio::ip::udp::socket sink(client_io_);
  sink.open(asio::ip::udp::v4());
  sink.bind(Endpoint(asio::ip::make_address("127.0.0.1"), 0));
  // Nothing reads the sink until the callbacks have finished, so its share of the datagrams has to
  // fit in the socket buffer. The size is a request that the system may limit.
  sink.set_option(asio::socket_base::receive_buffer_size(1 << 20));
  const Endpoint sink_addr = sink.local_endpoint();
  const Endpoint client_addr = client_.local_endpoint();
  std::mutex mu;
  std::vector<std::size_t> batch_sizes;
  std::vector<std::uint16_t> ports;
  // The callback needs the stream, which does not exist until NewRtpUDPStream returns. The pointer
  // is filled in before AsyncRead starts, so no callback sees it null.
  std::shared_ptr<RTPStreamController>* self = nullptr;
  auto received = std::make_shared<Received>();
  auto made = NewRtpUDPStream(threads_.io.get_executor(), "127.0.0.1", 0, 0, 3, [&](const ReceivedBatch& batch) {
    std::vector<OutDatagram> out;
    {
      std::lock_guard lock(mu);
      batch_sizes.push_back(batch.size());
      for (std::size_t i = 0; i < batch.size(); ++i) {
        ports.push_back(batch.From(i).port());
        // Flips every bit of the first byte, for instance 0x05 to 0xFA. Index 0 exists because the
        // smallest datagram sent has 20 bytes.
        batch[i][0] ^= 0xFF;  // rewritten in place
        // `ports` has just grown, so the first datagram gives size 1 (odd) and goes to the sink,
        // the second goes to the client. The count runs on over all batches, so the alternation
        // does not depend on how the datagrams were grouped. `out` only views the batch's buffers
        // and must be sent before the callback returns.
        out.push_back({batch[i], ports.size() % 2 ? sink_addr : client_addr});
      }
    }
    auto sent = (*self)->SendBatch(out);
    EXPECT_TRUE(sent.has_value());
    if (sent) EXPECT_EQ(*sent, out.size());
    // Added only after SendBatch: once WaitCount is satisfied, everything for the sink has been
    // sent and the blocking receives below have something to read.
    for (std::size_t i = 0; i < batch.size(); ++i) received->Add(batch[i]);
  });
  ASSERT_TRUE(made.has_value());
  auto stream = *made;
  self = &stream;
  const Endpoint to(asio::ip::make_address("127.0.0.1"), stream->LocalAddr().port());
  constexpr int kDatagrams = 70;  // three receive calls at most 32 each
  std::vector<std::size_t> sizes;
  for (int i = 0; i < kDatagrams; ++i) {
    // The size also encodes the index (size - 20 = i), from which the fill byte is worked out
    // again when the sink is read.
    const std::size_t size = i == 10 ? 1700 : 20 + static_cast<std::size_t>(i);
    std::vector<std::uint8_t> bytes(size, static_cast<std::uint8_t>(i));
    client_.send_to(asio::buffer(bytes), to);
    if (size <= kMaxDatagramSize) sizes.push_back(size);
  }
  stream->AsyncRead(common::async::Signal());
  ASSERT_TRUE(received->WaitCount(sizes.size()));
  {
    std::lock_guard lock(mu);
    EXPECT_GE(batch_sizes.front(), 2u);  // queued datagrams came together
    for (auto port : ports) EXPECT_EQ(port, client_addr.port());
  }
  // Every other datagram, rewritten, reached the sink in order.
  std::vector<std::uint8_t> buf(2048);
  // Even positions among the 69 accepted datagrams are the ones sent to the sink. Positions count
  // accepted datagrams: since i = 10 is dropped, position 10 holds i = 11.
  for (std::size_t i = 0; i < sizes.size(); i += 2) {
    SCOPED_TRACE(i);
    Endpoint from;
    const std::size_t n = sink.receive_from(asio::buffer(buf), from);
    EXPECT_EQ(n, sizes[i]);
    // At position 10 the size is 31, so the fill was 11 and its complement is 0xF4. The outer cast
    // is needed because ~ works on int and would give -12.
    EXPECT_EQ(buf[0], static_cast<std::uint8_t>(~static_cast<std::uint8_t>(sizes[i] - 20)));
    EXPECT_EQ(from.port(), stream->LocalAddr().port());
  }
  EXPECT_EQ(stream->Counters().OversizeDropped, 1u);
  stream->Close();
  const std::vector<std::uint8_t> late(4, 1);
  const OutDatagram after_close[] = {{late, sink_addr}};
  auto refused = stream->SendBatch(after_close);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().Text().find("use of closed network connection"), std::string::npos);
  // An empty batch succeeds with 0 even on the closed socket, whereas the batch with one datagram
  // just above is refused.
  EXPECT_EQ(*stream->SendBatch({}), 0u);
}

}  // namespace
}  // namespace sipua::media::rtp
