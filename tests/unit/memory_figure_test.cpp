// The statistics' memory figure is a running total kept by each database.
// Random commands of every kind that writes, over a few keys and databases,
// with the clock moving so entries expire and wait for the sweep: after each
// one the figure must equal the sum of Size() over every entry.

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "handler_harness.h"

namespace quorvel::testing {
namespace {

using Words = std::vector<std::string>;

class MemoryFigureTest : public ::testing::Test, public HandlerHarness {
 protected:
  static constexpr int kDatabasesUsed = 3;

  // The figure the way it used to be computed: a walk over every entry.
  int64_t Walked() {
    int64_t bytes = 0;
    for (int i = 0; i < cache::Cache::kDatabases; ++i) {
      Database(i).ForEach([&](std::string_view, const cache::Entry& item) { bytes += item.Size(); });
    }
    return bytes;
  }

  int64_t ExpiredButPresent() {
    int64_t count = 0;
    for (int i = 0; i < kDatabasesUsed; ++i) {
      Database(i).ForEach([&](std::string_view, const cache::Entry& item) {
        count += item.IsExpired(time.now) ? 1 : 0;
      });
    }
    return count;
  }
};

TEST_F(MemoryFigureTest, RunningTotalMatchesAWalkAfterEveryCommand) {
  std::mt19937 rng(20240607);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  auto key = [&] { return "k" + std::to_string(pick(6)); };
  // Now and then a long one, so that strings also outgrow their entry's record.
  auto text = [&] {
    return std::string(static_cast<size_t>(pick(12) == 0 ? 60 + pick(80) : pick(7)), static_cast<char>('a' + pick(3)));
  };
  auto number = [&] { return std::to_string(pick(40) - 20); };
  auto field = [&] { return pick(4) == 0 ? text() : number(); };  // HINCRBY fails on text
  auto score = [&] { return pick(10) == 0 ? std::string("x") : number(); };
  auto index = [&] { return std::to_string(pick(7) - 3); };

  const std::vector<std::function<Words()>> commands = {
      [&] { return Words{"SET", key(), text()}; },
      [&] { return Words{"SET", key(), field(), "EX", "1"}; },
      [&] { return Words{"MSET", key(), text(), key(), field()}; },
      [&] { return Words{"INCR", key()}; },
      [&] { return Words{"DECRBY", key(), number()}; },
      [&] { return Words{"APPEND", key(), text()}; },
      [&] { return Words{"DEL", key(), key()}; },
      [&] { return Words{"PEXPIRE", key(), std::to_string(pick(30) - 5)}; },
      [&] { return Words{"PERSIST", key()}; },
      [&] { return Words{"RENAME", key(), key()}; },
      [&] { return Words{"RENAMENX", key(), key()}; },
      [&] { return Words{"HSET", key(), field(), field()}; },
      [&] { return Words{"HMSET", key(), field(), text(), field(), text()}; },
      [&] { return Words{"HDEL", key(), field(), field()}; },
      [&] { return Words{"HINCRBY", key(), field(), number()}; },
      [&] { return Words{"HSETNX", key(), field(), text()}; },
      [&] { return Words{"LPUSH", key(), text(), text()}; },
      [&] { return Words{"RPUSH", key(), text()}; },
      [&] { return Words{"LPUSHX", key(), text()}; },
      [&] { return Words{"RPUSHX", key(), text(), text()}; },
      [&] { return Words{pick(2) ? "LPOP" : "RPOP", key()}; },
      [&] { return Words{"LSET", key(), index(), text()}; },
      [&] { return Words{"LTRIM", key(), index(), index()}; },
      [&] { return Words{"LREM", key(), index(), text()}; },
      [&] { return Words{"SADD", key(), text(), text()}; },
      [&] { return Words{"SREM", key(), text()}; },
      [&] { return Words{"SPOP", key()}; },
      [&] { return Words{"ZADD", key(), score(), text(), score(), text()}; },
      [&] { return Words{"ZREM", key(), text(), text()}; },
      [&] { return Words{"ZINCRBY", key(), number(), text()}; },
      [&] { return Words{"GET", key()}; },
      [&] { return Words{"SELECT", std::to_string(pick(kDatabasesUsed))}; },
      [&] { return Words{pick(8) ? "PING" : "FLUSHDB"}; },
      [&] { return Words{pick(20) ? "PING" : "FLUSHALL"}; },
  };

  int64_t stepsWithExpiredEntries = 0;
  for (int step = 0; step < 30000; ++step) {
    time.now += pick(4);
    const Words words = commands[static_cast<size_t>(pick(static_cast<int>(commands.size())))]();
    Call(words);
    if (pick(50) == 0) cache.CleanupTick();
    stepsWithExpiredEntries += ExpiredButPresent() > 0 ? 1 : 0;
    const int64_t walked = Walked();
    ASSERT_EQ(cache.GetStats().MemoryUsed, walked) << "step " << step << ": " << ::testing::PrintToString(words);
  }
  // The run did reach the state the figure must also cover.
  EXPECT_GT(stepsWithExpiredEntries, 0);
}

}  // namespace
}  // namespace quorvel::testing
