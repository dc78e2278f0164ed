// The memory budget: the running figure of bytes held, the S3-FIFO policy
// against the plain models of bench/client/cache_policies, and what each
// eviction mode does at the budget, through the command table as a
// connection runs it.

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "cache_policies.h"
#include "handler_harness.h"
#include "trace.h"

namespace quorvel::testing {
namespace {

using Words = std::vector<std::string>;

struct BudgetHarness : HandlerHarness {
  void SetBudget(cache::EvictionMode mode, int64_t limit) { cache.SetMemoryBudget(mode, limit); }
  const cache::MemoryBudget& Budget() { return *cache.Budget(); }
  int64_t Recounted() {
    int64_t bytes = 0;
    for (int i = 0; i < cache::Cache::kDatabases; ++i) bytes += Database(i).RecountHeld();
    return bytes;
  }
  int64_t HeldByDatabases() {
    int64_t bytes = 0;
    for (int i = 0; i < cache::Cache::kDatabases; ++i) bytes += cache.GetDB(i)->HeldBytes();
    return bytes;
  }
  int64_t Keys(int db) { return static_cast<int64_t>(Database(db).EntryCount()); }
};

// Every kind of write, over a few keys and databases, with entries expiring:
// after each command the running figure must equal a recount from scratch,
// both with room to spare and with a budget so small that most writes evict.
TEST(HeldBytes, RunningFigureMatchesARecountAfterEveryCommand) {
  for (const int64_t limit : {int64_t{1} << 30, int64_t{6000}}) {
    SCOPED_TRACE("budget " + std::to_string(limit));
    BudgetHarness h;
    h.SetBudget(cache::EvictionMode::Any, limit);
    std::mt19937 rng(20240611);
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    auto key = [&] { return "k" + std::to_string(pick(40)); };
    // Some past the short-string size, so values of their own come and go too.
    auto text = [&] { return std::string(static_cast<size_t>(pick(6) == 0 ? 100 + pick(200) : pick(9)), 'a'); };
    auto number = [&] { return std::to_string(pick(40) - 20); };
    const std::vector<std::function<Words()>> commands = {
        [&] {
          return Words{"SET", key(), text()};
        },
        [&] {
          return Words{"SET", key(), text(), "EX", "1"};
        },
        [&] {
          return Words{"MSET", key(), text(), key(), text()};
        },
        [&] {
          return Words{"INCRBY", key(), number()};
        },
        [&] {
          return Words{"APPEND", key(), text()};
        },
        [&] {
          return Words{"DEL", key()};
        },
        [&] {
          return Words{"PEXPIRE", key(), std::to_string(pick(30) - 5)};
        },
        [&] {
          return Words{"PERSIST", key()};
        },
        [&] {
          return Words{"RENAME", key(), key()};
        },
        [&] {
          return Words{"HSET", key(), number(), text()};
        },
        [&] {
          return Words{"HDEL", key(), number()};
        },
        [&] {
          return Words{"RPUSH", key(), text(), text()};
        },
        [&] {
          return Words{"LPOP", key()};
        },
        [&] {
          return Words{"SADD", key(), text()};
        },
        [&] {
          return Words{"ZADD", key(), number(), text()};
        },
        [&] {
          return Words{"GET", key()};
        },
        [&] {
          return Words{"SELECT", std::to_string(pick(3))};
        },
        [&] { return Words{pick(40) ? "PING" : "FLUSHDB"}; },
        [&] { return Words{pick(200) ? "PING" : "FLUSHALL"}; },
    };
    for (int step = 0; step < 6000; ++step) {
      h.time.now += pick(3);
      const Words words = commands[static_cast<size_t>(pick(static_cast<int>(commands.size())))]();
      h.Call(words);
      if (pick(30) == 0) h.cache.CleanupTick();
      const int64_t recounted = h.Recounted();
      ASSERT_EQ(h.HeldByDatabases(), recounted) << "step " << step << ": " << ::testing::PrintToString(words);
      ASSERT_EQ(h.Budget().Held(), recounted) << "step " << step;
    }
    if (limit < 10000) {
      EXPECT_GT(h.Budget().Evicted(), 100);
    }
  }
}

// The keyspace replays a cache-aside trace (GET, and SET on a miss) under a
// byte budget; the bench's S3-FIFO model replays the same keys with room
// for as many keys as the keyspace held. Equal value sizes, so keys and bytes
// are the same measure. The ghost here is a table of tags, not an exact
// queue, so the figures may differ a little; both must beat exact LRU as
// S3-FIFO does on these traces.
struct TraceCase {
  const char* name;
  uint64_t scanEvery, scanCount;
  bool shift;
};

TEST(S3Fifo, MissRatioFollowsTheReferenceModel) {
  constexpr uint64_t kKeys = 20000, kRequests = 300000;
  const std::string value(90, 'v');
  for (const TraceCase& c :
       {TraceCase{"steady", 0, 0, false}, TraceCase{"scans", 4000, 1000, false}, TraceCase{"shift", 0, 0, true}}) {
    SCOPED_TRACE(c.name);
    BudgetHarness h;
    h.SetBudget(cache::EvictionMode::Any, 400 << 10);
    bench::TraceShape shape;
    shape.keys = kKeys;
    shape.requests = kRequests;
    shape.scanEvery = c.scanEvery;
    shape.scanCount = c.scanCount;
    shape.shift = c.shift;
    const bench::Trace trace(shape);
    std::vector<uint32_t> keys(kRequests);
    for (uint64_t i = 0; i < kRequests; ++i) keys[i] = static_cast<uint32_t>(trace.KeyAt(i));

    bench::MissCounts server;
    for (uint64_t i = 0; i < kRequests; ++i) {
      const std::string name = bench::KeyName(keys[i]);
      const bool hit =
          h.cache.GetDB(0)->WithRead(name, [&](const cache::Keyspace& k) { return k.FindString(name).Value().has_value(); });
      if (!hit) {
        const auto refused = h.cache.Write(0, cache::StripeSet::OfKey(name), static_cast<int64_t>(name.size() + value.size()),
                                           [&](cache::Keyspace& k) { k.SetString(name, value, 0); });
        ASSERT_FALSE(refused.has_value()) << *refused;
      }
      server.Add(i, kRequests, !hit);
    }
    const uint64_t held = h.cache.GetDB(0)->WithReadAll([](const cache::Keyspace& k) { return k.EntryCount(); });
    ASSERT_GT(held, kKeys / 20);
    ASSERT_LE(h.Budget().Held(), h.Budget().Limit());

    const std::vector<uint32_t> costs(kRequests, 1);
    auto replay = [&](bench::Policy policy) {
      auto model = bench::MakeCache(policy, held, trace.KeySpace());
      return bench::Replay(*model, keys, costs).AfterWarmup();
    };
    const double ours = server.AfterWarmup(), s3 = replay(bench::Policy::kS3Fifo), lru = replay(bench::Policy::kLru);
    EXPECT_NEAR(ours, s3, 0.02) << "LRU " << lru;
    EXPECT_LT(ours, lru * 0.95) << "S3-FIFO model " << s3;
  }
}

class ModeTest : public ::testing::Test, public BudgetHarness {};

// Expired keys go before live ones, however new: a write that needs room
// takes the expired entries (not counted as evictions) and keeps every live key.
TEST_F(ModeTest, ExpiredKeysGoBeforeLiveOnes) {
  SetBudget(cache::EvictionMode::Any, 64 << 10);
  for (int i = 0; i < 100; ++i) Call({"SET", "live" + std::to_string(i), std::string(100, 'l')});
  for (int i = 0; i < 100; ++i) Call({"SET", "brief" + std::to_string(i), std::string(100, 'b'), "EX", "1"});
  ASSERT_EQ(Database(0).ExpiringCount(), 100u);
  time.now += 2000;
  // Until the first live key has to go: by then every expired one has gone.
  for (int i = 0; Budget().Evicted() == 0; ++i) {
    ASSERT_LT(i, 5000);
    ASSERT_EQ(Call({"SET", "new" + std::to_string(i), std::string(100, 'n')}), "+OK\r\n");
  }
  EXPECT_EQ(Database(0).ExpiringCount(), 0u);
}

// Each mode at the budget, reply bytes as a client sees them.
TEST_F(ModeTest, RejectRefusesGrowingWritesAndLetsTheRestGoOn) {
  SetBudget(cache::EvictionMode::Reject, 16 << 10);
  const std::string value(200, 'x');
  int stored = 0;
  while (Call({"SET", "k" + std::to_string(stored), value}) == "+OK\r\n") ++stored;
  ASSERT_GT(stored, 10);
  const std::string full = "-ERR OOM command not allowed: memory budget of 0 MiB reached\r\n";
  EXPECT_EQ(Call({"SET", "another", value}), full);
  EXPECT_EQ(Call({"HSET", "h", "f", value}), full);
  EXPECT_EQ(Call({"GET", "k0"}), "$200\r\n" + value + "\r\n");
  EXPECT_EQ(Call({"EXPIRE", "k1", "100"}), ":1\r\n");
  EXPECT_EQ(Call({"DEL", "k0", "k2"}), ":2\r\n");
  EXPECT_EQ(Call({"SET", "another", value}), "+OK\r\n");  // room again
  EXPECT_EQ(Budget().Evicted(), 0);
  EXPECT_EQ(Keys(0), stored - 1);
}

TEST_F(ModeTest, VolatileEvictsOnlyKeysWithAnExpiry) {
  SetBudget(cache::EvictionMode::Volatile, 24 << 10);
  for (int i = 0; i < 20; ++i) Call({"SET", "keep" + std::to_string(i), std::string(200, 'k')});
  for (int i = 0; i < 20; ++i) Call({"SET", "temp" + std::to_string(i), std::string(200, 't'), "EX", "1000"});
  ASSERT_EQ(Database(0).ExpiringCount(), 20u);
  std::string reply;
  int written = 0;
  while ((reply = Call({"SET", "more" + std::to_string(written), std::string(200, 'm')})) == "+OK\r\n") ++written;
  EXPECT_EQ(reply, "-ERR OOM command not allowed: memory budget of 0 MiB reached\r\n");
  EXPECT_GE(written, 20);
  EXPECT_EQ(Database(0).ExpiringCount(), 0u);  // every key with an expiry made room...
  for (int i = 0; i < 20; ++i) EXPECT_EQ(Call({"EXISTS", "keep" + std::to_string(i)}), ":1\r\n");  // ...no other
  EXPECT_EQ(Budget().Evicted(), 20);
}

// All sixteen databases share the budget: a database that nobody writes to
// any more gives up its room to writes elsewhere.
TEST_F(ModeTest, AnyEvictsFromOtherDatabasesToo) {
  SetBudget(cache::EvictionMode::Any, 64 << 10);
  for (int i = 0; i < 150; ++i) Call({"SET", "old" + std::to_string(i), std::string(200, 'o')});
  const int64_t before = Keys(0);
  Call({"SELECT", "5"});
  for (int i = 0; i < 2000; ++i) ASSERT_EQ(Call({"SET", "new" + std::to_string(i), std::string(200, 'n')}), "+OK\r\n");
  EXPECT_LT(Keys(0), before / 4);
  EXPECT_GT(Keys(5), before / 2);
  EXPECT_LE(Budget().Held(), Budget().Limit());
}

// A write larger than the whole budget is refused outright, in every mode,
// and costs no key its place.
TEST_F(ModeTest, AWriteLargerThanTheBudgetIsRefusedWithoutEvicting) {
  SetBudget(cache::EvictionMode::Any, 1 << 20);
  for (int i = 0; i < 100; ++i) Call({"SET", "k" + std::to_string(i), "v"});
  EXPECT_EQ(Call({"SET", "huge", std::string(1 << 20, 'h')}),
            "-ERR OOM command not allowed: the write is larger than the memory budget of 1 MiB\r\n");
  EXPECT_EQ(Call({"RPUSH", "list", std::string(600 << 10, 'a'), std::string(600 << 10, 'b')}),
            "-ERR OOM command not allowed: the write is larger than the memory budget of 1 MiB\r\n");
  EXPECT_EQ(Keys(0), 100);
  EXPECT_EQ(Budget().Evicted(), 0);
}

// Without a budget nothing is counted and nothing is refused.
TEST_F(ModeTest, OffCountsNothing) {
  SetBudget(cache::EvictionMode::Off, 1);
  EXPECT_EQ(cache.Budget(), nullptr);
  EXPECT_EQ(Call({"SET", "k", std::string(5000, 'x')}), "+OK\r\n");
  EXPECT_EQ(cache.GetDB(0)->HeldBytes(), 0);
  EXPECT_FALSE(cache.GetStats().Budget.has_value());
}

}  // namespace
}  // namespace quorvel::testing
