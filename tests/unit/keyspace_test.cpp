#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "cache/cache.h"
#include "cache/types/hash_value.h"
#include "cache/types/string_value.h"
#include "fake_clock.h"

namespace quorvel::cache {
namespace {

using testing::FakeClock;

std::unique_ptr<CacheValue> Str(std::string text) { return std::make_unique<StringValue>(std::move(text)); }

std::vector<std::string> SortedKeys(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// A database's entries, reached without holding its locks: these tests are
// single-threaded.
Keyspace Database(Cache& cache, int index) { return cache.GetDB(index)->UnguardedForTest(); }

class KeyspaceTest : public ::testing::Test {
 protected:
  FakeClock time;
  Cache cache{{}, time.clock()};
  Keyspace db = Database(cache, 0);
};

TEST_F(KeyspaceTest, ExpiryTestsDifferAtTheExactMillisecond) {
  db.Set("k", Str("v"), 100);  // expires at now + 100
  time.now += 99;
  EXPECT_EQ(db.PTTL("k"), 1);
  EXPECT_EQ(db.DBSize(), 1);

  time.now += 1;  // Expiration == now
  EXPECT_TRUE(db.Exists("k"));
  EXPECT_EQ(db.PTTL("k"), 0);
  EXPECT_EQ(db.Type("k"), DataType::String);
  EXPECT_TRUE(db.Keys().empty());
  EXPECT_EQ(db.DBSize(), 0);
  EXPECT_EQ(db.Cleanup(), 1);
  EXPECT_FALSE(db.Exists("k"));
}

TEST_F(KeyspaceTest, ExpiredButUnsweptEntry) {
  db.Set("gone", Str("v"), 10);
  db.Set("live", Str("w"), 0);
  time.now += 11;
  EXPECT_FALSE(db.Exists("gone"));
  EXPECT_EQ(db.PTTL("gone"), -2);
  EXPECT_EQ(db.Type("gone"), DataType::None);
  EXPECT_FALSE(db.Rename("gone", "x"));
  EXPECT_FALSE(db.Expire("gone", 1000));
  EXPECT_FALSE(db.Persist("gone"));
  EXPECT_FALSE(db.RenameNX("live", "gone"));  // the unswept entry still blocks
  EXPECT_EQ(cache.GetStats().MemoryUsed, 2);  // and still counts
  const std::string_view keys[] = {"gone"};
  EXPECT_EQ(db.Del(keys), 1);
}

TEST_F(KeyspaceTest, TtlAndExpireRules) {
  db.Set("k", Str("v"), 10000);
  time.now += 1500;
  EXPECT_EQ(db.PTTL("k"), 8500);
  db.Set("k", Str("v2"), 0);  // Set drops an older expiry
  EXPECT_EQ(db.PTTL("k"), -1);
  EXPECT_EQ(db.PTTL("missing"), -2);
  for (int64_t ttl : {0, -5}) {
    ASSERT_TRUE(db.Expire("k", 5000));
    EXPECT_TRUE(db.Expire("k", ttl));  // zero or negative makes it persistent
    EXPECT_EQ(db.PTTL("k"), -1);
    EXPECT_TRUE(db.Exists("k"));
  }
  EXPECT_FALSE(db.Expire("missing", 10));
  EXPECT_TRUE(db.Persist("k"));  // true also without an expiry
  db.Set("neg", Str("v"), -3);
  EXPECT_EQ(db.PTTL("neg"), -1);
}

TEST_F(KeyspaceTest, HugeTtlSaturatesInsteadOfOverflowing) {
  db.Set("k", Str("v"), INT64_MAX);
  EXPECT_EQ(db.PTTL("k"), INT64_MAX - time.now);
  EXPECT_TRUE(db.Expire("k", INT64_MAX - 1));
  EXPECT_TRUE(db.Exists("k"));
  EXPECT_EQ(db.Cleanup(), 0);
}

TEST_F(KeyspaceTest, RenameRules) {
  db.Set("a", Str("1"), 5000);
  db.Set("b", Str("22"), 0);
  EXPECT_TRUE(db.Rename("a", "a"));    // onto itself: stays
  EXPECT_FALSE(db.RenameNX("a", "a"));  // onto itself: blocked by itself
  EXPECT_FALSE(db.RenameNX("a", "b"));
  EXPECT_TRUE(db.Rename("a", "b"));  // replaces b, keeps a's expiry
  EXPECT_FALSE(db.Exists("a"));
  EXPECT_EQ(db.PTTL("b"), 5000);
  EXPECT_TRUE(db.RenameNX("b", "c"));
  EXPECT_EQ(SortedKeys(db.Keys()), std::vector<std::string>{"c"});
  // The moved expiry is still swept under the new name.
  time.now += 5000;
  EXPECT_EQ(db.Cleanup(), 1);
  EXPECT_EQ(db.DBSize(), 0);
  EXPECT_FALSE(db.Rename("missing", "x"));
}

// A rename to a new key of the same stripe makes room in its table first;
// at each fill of the table (the room grows it at some of them) the value
// arrives under the new name and the old one is gone. (A stale slot after
// the table moved is what the sanitized builds would catch here.)
TEST_F(KeyspaceTest, RenameWithinAStripeAtEveryFill) {
  std::vector<std::string> sameStripe;
  for (int i = 0; sameStripe.size() < 80; ++i) {
    std::string key = "s" + std::to_string(i);
    if (StripeOf(key) == StripeOf("s0")) sameStripe.push_back(std::move(key));
  }
  for (size_t fill = 1; fill < 40; ++fill) {
    SCOPED_TRACE(fill);
    db.FlushDB();
    for (size_t i = 0; i < fill; ++i) db.Set(sameStripe[i], Str("v" + std::to_string(i)), 0);
    ASSERT_TRUE(db.Rename(sameStripe[0], sameStripe[40 + fill % 40]));
    EXPECT_FALSE(db.Exists(sameStripe[0]));
    EXPECT_EQ(db.FindString(sameStripe[40 + fill % 40]).Value(), "v0");
    EXPECT_EQ(db.DBSize(), static_cast<int64_t>(fill));
  }
}

// A key's record changes shape when it gains or loses an expiry, when its
// string changes length, and when a string outgrows the record and moves to
// a value of its own. Each step keeps the value, the expiry the command
// leaves, the sweep's index and the memory figure in step.
TEST_F(KeyspaceTest, RecordShapeChangesKeepValueExpiryAndIndex) {
  const std::string shortest(kInlineStringBytes, 'a');
  struct Step {
    const char* what;
    std::function<void()> run;
    std::string value;
    int64_t pttl;
  };
  const std::vector<Step> steps = {
      {"short with expiry", [&] { db.SetString("k", "abc", 5000); }, "abc", 5000},
      {"same length, no expiry", [&] { db.SetString("k", "xyz", 0); }, "xyz", -1},
      {"expiry gained", [&] { db.Expire("k", 4000); }, "xyz", 4000},
      {"expiry moved", [&] { db.Expire("k", 3000); }, "xyz", 3000},
      {"append within the record drops it", [&] { db.AppendString("k", shortest.substr(3)); }, "xyz" + shortest.substr(3), -1},
      {"expiry again", [&] { db.Expire("k", 2000); }, "xyz" + shortest.substr(3), 2000},
      {"append past the record", [&] { db.AppendString("k", "!"); }, "xyz" + shortest.substr(3) + "!", -1},
      {"long string grows in place", [&] { db.AppendString("k", "?"); }, "xyz" + shortest.substr(3) + "!?", -1},
      {"long with expiry", [&] { db.Expire("k", 1000); }, "xyz" + shortest.substr(3) + "!?", 1000},
      {"renamed", [&] { db.Rename("k", "m"), db.Rename("m", "k"); }, "xyz" + shortest.substr(3) + "!?", 1000},
      {"back to short", [&] { db.Set("k", Str("s"), 500); }, "s", 500},
      {"a long value through Set", [&] { db.Set("k", Str(shortest + "b"), 0); }, shortest + "b", -1},
      {"a short value through Set is kept short", [&] { db.Set("k", Str("t"), 0); }, "t", -1},
  };
  for (const Step& step : steps) {
    step.run();
    EXPECT_EQ(db.FindString("k").Value(), step.value) << step.what;
    EXPECT_EQ(db.PTTL("k"), step.pttl) << step.what;
    EXPECT_EQ(db.MemoryUsed(), static_cast<int64_t>(step.value.size())) << step.what;
    EXPECT_EQ(db.EntryCount(), 1u) << step.what;
  }
  // Only the last expiry set is in the sweep's index: the key, now without
  // one, outlives every instant set before.
  time.now += 10'000;
  EXPECT_EQ(db.Cleanup(), 0);
  EXPECT_EQ(db.FindString("k").Value(), "t");
}

TEST_F(KeyspaceTest, DelCountsEachKeyOnce) {
  db.Set("a", Str("1"), 0);
  const std::string_view twice[] = {"a", "a", "missing"};
  EXPECT_EQ(db.Del(twice), 1);
}

// A change that fails half way (out of memory, say) has still changed the
// value, and the running figure says so.
TEST_F(KeyspaceTest, AChangeThatThrowsIsStillAccounted) {
  auto slot = db.Find<HashValue>("h");
  EXPECT_THROW(slot.Change(AfterChange::DropExpiry,
                           [](HashValue& hash) {
                             hash.Set("f", "value");
                             throw std::runtime_error("half way");
                           }),
               std::runtime_error);
  EXPECT_EQ(db.MemoryUsed(), 6);
  EXPECT_EQ(db.Find<HashValue>("h").Value()->Len(), 1);
}

TEST_F(KeyspaceTest, OnlySixteenDatabases) {
  for (int64_t index : {-1, 16, 1000}) EXPECT_FALSE(cache.GetDB(index)) << index;
  for (int64_t index : {0, 15}) EXPECT_TRUE(cache.GetDB(index)) << index;
}

TEST_F(KeyspaceTest, SweepIsBoundedPerTickAndCatchesUp) {
  // The budget is per hold of one stripe's lock: these keys share a stripe.
  const int total = static_cast<int>(Cache::kCleanupBudget) + 10;
  for (int i = 0, stored = 0; stored < total; ++i) {
    const std::string key = "k" + std::to_string(i);
    if (StripeOf(key) != StripeOf("k0")) continue;
    db.Set(key, Str("v"), 1);
    ++stored;
  }
  Database(cache, 3).Set("other", Str("v"), 1);
  db.Set("forever", Str("v"), 0);
  time.now += 1;
  EXPECT_TRUE(cache.CleanupTick());   // more than one tick's budget in db 0
  EXPECT_FALSE(cache.CleanupTick());  // the rest
  EXPECT_EQ(cache.GetDB(0)->EntryCount(), 1u);
  EXPECT_EQ(Database(cache, 3).DBSize(), 0);
}

TEST_F(KeyspaceTest, FlushAllKeepsStatistics) {
  cache.RecordCommand("GET");
  cache.Counters().RecordHit();
  cache.Counters().RecordMiss();
  Database(cache, 5).Set("k", Str("v"), 0);
  cache.FlushAll();
  const Stats stats = cache.GetStats();
  EXPECT_EQ(Database(cache, 5).DBSize(), 0);
  EXPECT_EQ(stats.CommandCount.at("GET"), 1);
  EXPECT_EQ(stats.HitCount, 1);
  EXPECT_EQ(stats.MissCount, 1);
}

TEST(Stats, GetStatsReturnsAnIndependentCopy) {
  const std::string_view known[] = {"GET", "SET"};
  Cache cache(known);
  for (int i = 0; i < 3; ++i) cache.RecordCommand("GET");
  cache.RecordCommandSlot(cache.CommandSlot("SET"));
  Database(cache, 0).Set("k", std::make_unique<StringValue>("héllo"), 0);
  Stats first = cache.GetStats();
  cache.RecordCommand("GET");
  EXPECT_EQ(first.CommandCount.at("GET"), 3);
  EXPECT_EQ(first.CommandCount.at("SET"), 1);
  EXPECT_EQ(first.MemoryUsed, 6);  // bytes, not characters
  EXPECT_EQ(cache.GetStats().CommandCount.at("GET"), 4);
  EXPECT_EQ(first.CommandCount.count("DEL"), 0u);
}

TEST(Stats, UnknownNamesAreCappedButKnownOnesStillCount) {
  const std::string_view known[] = {"PING"};
  Cache cache(known);
  for (size_t i = 0; i < StatsCounters::kMaxUnknownNames + 50; ++i) cache.RecordCommand("X" + std::to_string(i));
  cache.RecordCommand("X0");  // an already retained name keeps counting
  cache.RecordCommand("PING");
  const Stats stats = cache.GetStats();
  EXPECT_EQ(stats.CommandCount.size(), StatsCounters::kMaxUnknownNames + 1);
  EXPECT_EQ(stats.CommandCount.at("X0"), 2);
  EXPECT_EQ(stats.CommandCount.count("X1020"), 0u);
  EXPECT_EQ(stats.CommandCount.at("PING"), 1);
}

}  // namespace
}  // namespace quorvel::cache
