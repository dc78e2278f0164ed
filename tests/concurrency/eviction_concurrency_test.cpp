// Eviction under many writers: each write holds its own database's lock and
// evicts from others with try_lock, readers raise hit counts under the
// shared lock, the sweep removes expired keys meanwhile. Nothing may
// deadlock or race (ThreadSanitizer), and the byte count must still be exact.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "cache/cache.h"

namespace quorvel::testing {
namespace {

TEST(EvictionConcurrency, WritersOnEveryDatabaseShareOneBudget) {
  cache::Cache cache;
  constexpr int64_t kLimit = 256 << 10;
  cache.SetMemoryBudget(cache::EvictionMode::Any, kLimit);
  cache.StartCleanup(std::chrono::milliseconds(1));
  constexpr int kWriters = 8;
  constexpr int kReaders = 2;
  constexpr int kRounds = 4000;
  std::atomic<int> refused{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kWriters; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(static_cast<unsigned>(t) * 7919u);
      for (int i = 0; i < kRounds; ++i) {
        const int64_t db = static_cast<int64_t>(rng() % 4);
        const std::string key = "k" + std::to_string(rng() % 3000);
        const std::string value(static_cast<size_t>(rng() % 2000), 'v');
        const int64_t ttl = rng() % 4 == 0 ? 1 + static_cast<int64_t>(rng() % 5) : 0;
        const auto refusal =
            cache.Write(db, cache::StripeSet::OfKey(key), static_cast<int64_t>(key.size() + value.size()) + 128,
                        [&](cache::Keyspace& k) {
              if (rng() % 10 == 0) {
                k.Del(key);
              } else {
                k.SetString(key, value, ttl);
              }
            });
        if (refusal) refused.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  std::atomic<bool> stop{false};
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&, r] {
      std::mt19937 rng(static_cast<unsigned>(r) + 1000u);
      while (!stop.load(std::memory_order_relaxed)) {
        const std::string key = "k" + std::to_string(rng() % 3000);
        cache.GetDB(static_cast<int64_t>(rng() % 4))->WithReadAll([&](const cache::Keyspace& k) {
          return k.FindString(key).Value().has_value();
        });
      }
    });
  }
  for (int t = 0; t < kWriters; ++t) threads[static_cast<size_t>(t)].join();
  stop.store(true);
  for (size_t t = kWriters; t < threads.size(); ++t) threads[t].join();
  // The sweep goes on: wait until it has taken every entry with an expiry
  // (all due within milliseconds), so that nothing changes while the
  // databases are recounted one by one.
  auto expiring = [&] {
    size_t n = 0;
    for (int db = 0; db < cache::Cache::kDatabases; ++db) {
      n += cache.GetDB(db)->WithReadAll([](const cache::Keyspace& k) { return k.ExpiringCount(); });
    }
    return n;
  };
  for (int wait = 0; wait < 1000 && expiring() > 0; ++wait) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(expiring(), 0u);

  EXPECT_EQ(refused.load(), 0);
  EXPECT_GT(cache.Budget()->Evicted(), 1000);
  int64_t recounted = 0;
  for (int db = 0; db < cache::Cache::kDatabases; ++db) {
    cache::DB& database = *cache.GetDB(db).Get();
    const int64_t again = database.WithReadAll([](const cache::Keyspace& k) { return k.RecountHeld(); });
    EXPECT_EQ(database.HeldBytes(), again) << "database " << db;
    recounted += again;
  }
  EXPECT_EQ(cache.Budget()->Held(), recounted);
  // A writer that finds another database busy goes on over the budget a
  // little; the next writes trim it.
  EXPECT_LE(recounted, kLimit + (64 << 10));
}

}  // namespace
}  // namespace quorvel::testing
