// A stripe's table as it grows, and eviction's lookups by hash: the hash
// each slot keeps must be its key's (or lookups by key or by hash would
// miss after a growth), and under a
// budget the bytes held, the block readied for the next growth included,
// must equal a recount throughout.

#include <gtest/gtest.h>

#include <string>

#include "cache/memory_budget.h"
#include "cache/stripe.h"
#include "fake_clock.h"

namespace quorvel::cache {
namespace {

// One stripe under a budget it never reaches: evictions happen only when asked.
class BudgetedStripe : public ::testing::Test {
 protected:
  void SetUp() override { stripe.SetBudget(&budget, &figures); }

  testing::FakeClock time;
  const util::Clock clock = time.clock();
  MemoryBudget budget{EvictionMode::Any, int64_t{1} << 30};
  DatabaseFigures figures;
  Stripe stripe{&clock};
};

using StripeGrowth = BudgetedStripe;
using StripeEviction = BudgetedStripe;

TEST_F(StripeGrowth, EveryKeyIsFoundByKeyAndByHashAfterEachGrowth) {

  // Past 16,384 slots: growths with and without a readied block.
  constexpr int kKeys = 20000;
  for (int i = 0; i < kKeys; ++i) {
    stripe.SetString("key:" + std::to_string(i), "v", 0);
    if (i % 64 == 0) {
      ASSERT_EQ(stripe.HeldBytes(), stripe.RecountHeld()) << "after " << i + 1 << " keys";
    }
  }
  ASSERT_EQ(stripe.HeldBytes(), stripe.RecountHeld());
  for (int i = 0; i < kKeys; ++i) {
    ASSERT_TRUE(stripe.Exists("key:" + std::to_string(i))) << i;
  }

  // Eviction finds each key again by the hash its queue holds. The reads
  // above count as hits, so a call may only move keys on to the main queue.
  for (int calls = 0; stripe.EntryCount() > 0 && calls < 4 * kKeys; ++calls) stripe.EvictOne(false);
  EXPECT_EQ(stripe.EntryCount(), 0u);
  EXPECT_EQ(budget.Evicted(), kKeys);
  EXPECT_EQ(stripe.HeldBytes(), stripe.RecountHeld());

  // A flush lets the readied block go with the table.
  for (int i = 0; i < kKeys; ++i) stripe.SetString("again:" + std::to_string(i), "v", 0);
  stripe.FlushDB();
  EXPECT_EQ(stripe.HeldBytes(), 0);
  EXPECT_EQ(stripe.RecountHeld(), 0);
}

// Eviction a batch at a time, with the queue's hashes looked up together:
// a key deleted and stored again at once is in the queue twice in a row, so
// one batch meets the same slot twice and must not use it again once the
// first look has emptied it (the sanitized build traps on that).
TEST_F(StripeEviction, BatchesEvictEachKeyOnceWhateverTheQueueHolds) {

  constexpr int kKeys = 3000;
  for (int i = 0; i < kKeys; ++i) {
    const std::string key = "key:" + std::to_string(i);
    stripe.SetString(key, "v", 0);
    if (i % 3 == 0) {
      stripe.Del(key);
      stripe.SetString(key, "again", 0);
    }
  }
  ASSERT_GT(Stripe::EvictBatchFor(stripe), 1);
  int calls = 0;
  while (stripe.EntryCount() > 0 && calls < 4 * kKeys) {
    const int evicted = stripe.Evict(false, Stripe::kEvictBatch);
    ASSERT_LE(evicted, Stripe::kEvictBatch);
    ++calls;
  }
  EXPECT_EQ(stripe.EntryCount(), 0u);
  EXPECT_EQ(budget.Evicted(), kKeys);
  EXPECT_EQ(stripe.HeldBytes(), stripe.RecountHeld());
}

}  // namespace
}  // namespace quorvel::cache
