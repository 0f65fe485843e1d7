// Many threads logging through one logger (and its children) at once: every line that
// reaches the pipe is whole, and none is lost. Runs under ThreadSanitizer too.

#include <gtest/gtest.h>
#include <unistd.h>

#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "tools/pkg/logger/logger.h"

namespace logger {
namespace {

// With kBigFields of them an entry is about 20 KB.
constexpr int kBigFields = 20;
std::string Chunk(int thread) { return std::string(1000, static_cast<char>('a' + thread)); }

TEST(LoggerConcurrencyTest, ManyThreadsGiveOnlyWholeLines) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 100;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // Read the pipe while the writers run: lines longer than the pipe's buffer need a reader.
  std::string received;
  std::thread reader([&] {
    char buf[65536];
    for (;;) {
      const ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      received.append(buf, static_cast<size_t>(n));
    }
  });
  auto memory = std::make_shared<MemoryWriter>();
  {
    const Logger root = NewLoggerTo({std::make_shared<FdWriter>(fds[1]), memory}, -1);
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([&, t] {
        // Some entries are far larger than PIPE_BUF, so the kernel takes them in parts: many
        // fields, each under the bound of one logged text.
        std::vector<Field> payload;
        for (int k = 0; k < (t % 2 ? kBigFields : 1); ++k)
          payload.push_back({"p" + std::to_string(k), Arg(Chunk(t))});
        const Logger log = root.Named("worker").With("thread", t).WithFields(payload);
        for (int i = 0; i < kPerThread; ++i) log.Infow("entry", "seq", i);
      });
    }
    for (auto& w : writers) w.join();
  }
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);

  std::set<std::pair<int, int>> seen;
  size_t start = 0;
  while (start < received.size()) {
    const size_t end = received.find('\n', start);
    ASSERT_NE(end, std::string::npos) << "a line without its end";
    const auto entry = nlohmann::json::parse(received.substr(start, end - start));
    const int t = entry["thread"];
    for (int k = 0; k < (t % 2 ? kBigFields : 1); ++k) EXPECT_EQ(entry["p" + std::to_string(k)], Chunk(t));
    seen.insert({t, entry["seq"].get<int>()});
    start = end + 1;
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kPerThread));
  EXPECT_EQ(memory->Lines().size(), static_cast<size_t>(kThreads * kPerThread));
}

}  // namespace
}  // namespace logger
