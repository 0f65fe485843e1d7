#include "pkg/sipstack/util/block_cache.h"

#include <array>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace sipstack::util {
namespace {

struct Block {
  std::array<char, 3000> bytes{};
  int value = 0;
};

// A freed block is the next one handed out on the thread that freed it, wherever it was made.
// Freeing more than the kept few, and arrays, goes to the heap without harm (the sanitizer
// builds watch that). Under AddressSanitizer nothing is kept.
TEST(BlockCache, ReusesFreedBlocksOfTheFreeingThread) {
  BlockCache<Block> cache;
  Block* made_elsewhere = nullptr;
  std::thread([&] { made_elsewhere = cache.allocate(1); }).join();
  cache.deallocate(made_elsewhere, 1);
  Block* next = cache.allocate(1);
  if (detail::kCacheBlocks) {
    EXPECT_EQ(next, made_elsewhere);
  }
  cache.deallocate(next, 1);

  std::vector<Block*> many;
  for (std::uint32_t i = 0; i < 2 * BlockCache<Block>::kKept; ++i) many.push_back(cache.allocate(1));
  for (Block* b : many) cache.deallocate(b, 1);
  // Arrays are never kept.
  Block* pair = cache.allocate(2);
  cache.deallocate(pair, 2);
}

// Objects made in one thread and released in others, as received messages are: each thread's
// cache takes what it frees and hands it out whole.
TEST(BlockCache, SharedObjectsPassedBetweenThreads) {
  constexpr int kRounds = 2000;
  std::vector<std::shared_ptr<Block>> made(kRounds);
  std::thread maker([&] {
    for (int i = 0; i < kRounds; ++i) {
      made[i] = std::allocate_shared<Block>(BlockCache<Block>());
      made[i]->value = i;
    }
  });
  maker.join();
  std::vector<std::thread> users;
  for (int t = 0; t < 4; ++t) {
    users.emplace_back([&, t] {
      for (int i = t; i < kRounds; i += 4) {
        EXPECT_EQ(made[i]->value, i);
        made[i].reset();
        auto again = std::allocate_shared<Block>(BlockCache<Block>());
        EXPECT_EQ(again->value, 0);  // made anew, whatever block it got
        again->value = -i;
      }
    });
  }
  for (auto& u : users) u.join();
}

}  // namespace
}  // namespace sipstack::util
