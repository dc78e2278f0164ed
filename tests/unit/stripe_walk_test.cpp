#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "cache/stripe.h"
#include "cache/types/string_value.h"
#include "fake_clock.h"

namespace quorvel::cache {
namespace {

using Keys = std::vector<std::string>;

class StripeWalkTest : public ::testing::Test {
 protected:
  // The tests are single-threaded: the stripe's lock is not needed.
  template <class F>
  decltype(auto) Write(F&& f) {
    return f(db);
  }
  template <class F>
  decltype(auto) Read(F&& f) {
    return f(std::as_const(db));
  }

  void SetUp() override {
    for (int i = 0; i < 1000; ++i) Put("key:" + std::to_string(i));
    order = Walked(SIZE_MAX);
    ASSERT_EQ(order.size(), 1000u);
  }

  void Put(const std::string& key, int64_t ttl = 0) {
    Write([&](Stripe& k) { k.Set(key, std::make_unique<StringValue>("v"), ttl); });
  }
  void Del(const std::string& key) {
    Write([&](Stripe& k) { k.Del(key); });
  }

  // Visits up to n entries of the open walk.
  Keys Step(size_t n) {
    Keys seen;
    Read([&](const Stripe& k) {
      if (n == 0) return;
      k.StepWalk(walk, [&](std::string_view key, const Entry&) {
        seen.emplace_back(key);
        return seen.size() < n;
      });
    });
    return seen;
  }
  Keys Walked(size_t n) {
    Begin();
    Keys seen = Step(n);
    End();
    return seen;
  }
  void Begin() {
    Write([&](Stripe& k) { k.BeginWalk(walk); });
  }
  void End() {
    Write([&](Stripe& k) { k.EndWalk(walk); });
  }

  // One WalkFrom of at most `steps` looks, taking up to `limit` entries.
  std::optional<Stripe::Cursor> Take(const Stripe::Cursor& from, size_t steps, size_t limit, Keys& seen) {
    size_t taken = 0;
    return Read([&](const Stripe& k) {
      return k.WalkFrom(from, steps, [&](std::string_view key, const Entry&) {
        if (taken == limit) return false;
        ++taken;
        seen.emplace_back(key);
        return true;
      });
    });
  }

  testing::FakeClock time;
  util::Clock clock = time.clock();
  Stripe db{&clock};
  Stripe::Walk walk;
  Keys order;  // the table's order while nothing changes
};

// Removing entries, the one the walk stands on included, by DEL and by the
// sweep, leaves the walk on course: every other entry once, in order.
TEST_F(StripeWalkTest, RemovalsKeepTheWalkOnCourse) {
  Write([&](Stripe& k) { k.Expire(order[300], 5); });
  Begin();
  Keys seen = Step(100);
  Del(order[100]);  // the next one
  Del(order[101]);
  Del(order[50]);  // already visited
  Del(order[500]);
  Keys more = Step(198);  // up to order[299]
  time.now += 10;
  Write([&](Stripe& k) { EXPECT_EQ(k.Cleanup(), 1); });  // order[300], next in line
  Keys rest = Step(SIZE_MAX);
  EXPECT_EQ(walk.Restarts(), 0u);
  End();

  seen.insert(seen.end(), more.begin(), more.end());
  seen.insert(seen.end(), rest.begin(), rest.end());
  Keys want;
  for (size_t i = 0; i < order.size(); ++i) {
    if (i != 100 && i != 101 && i != 300 && i != 500) want.push_back(order[i]);
  }
  EXPECT_EQ(seen, want);
}

TEST_F(StripeWalkTest, ChangingValuesNeverRestarts) {
  Begin();
  Keys seen = Step(400);
  for (const auto& key : order) Put(key, 1000);  // same keys, new values and expiries
  Keys rest = Step(SIZE_MAX);
  EXPECT_EQ(walk.Restarts(), 0u);
  End();
  seen.insert(seen.end(), rest.begin(), rest.end());
  EXPECT_EQ(seen, order);
}

// Growth moves entries: the walk starts over and reaches every entry that
// was there before, once; keys added since may or may not be visited.
TEST_F(StripeWalkTest, RehashStartsTheWalkOver) {
  Begin();
  Step(400);
  for (int i = 0; i < 5000; ++i) Put("new:" + std::to_string(i));
  EXPECT_GE(walk.Restarts(), 1u);
  const Keys after = Step(SIZE_MAX);
  End();
  const std::set<std::string> unique(after.begin(), after.end());
  EXPECT_EQ(unique.size(), after.size());
  for (const auto& key : order) EXPECT_TRUE(unique.contains(key)) << key;

  Begin();
  Step(10);
  Write([](Stripe& k) { k.FlushDB(); });
  EXPECT_EQ(walk.Restarts(), 1u);
  EXPECT_TRUE(Step(SIZE_MAX).empty());
  End();
}

// A cursor keeps nothing between calls: removals, the entry it stands on
// included, leave it on course, and a call that runs out of steps on its way
// back to its place hands on a cursor that goes on from there.
TEST_F(StripeWalkTest, CursorGoesOnThroughRemovals) {
  Keys seen;
  std::optional<Stripe::Cursor> cursor = Take({}, SIZE_MAX, 100, seen);
  ASSERT_TRUE(cursor);
  EXPECT_EQ(seen, Keys(order.begin(), order.begin() + 100));
  Del(order[100]);  // where the cursor stands
  Del(order[50]);   // already visited
  Del(order[150]);
  size_t calls = 0;
  while (cursor) {
    cursor = Take(*cursor, 30, SIZE_MAX, seen);
    ASSERT_LT(++calls, 100u);
  }
  EXPECT_GE(calls, 1000u / 30);
  Keys want;
  for (size_t i = 0; i < order.size(); ++i) {
    if (i != 100 && i != 150) want.push_back(order[i]);
  }
  EXPECT_EQ(seen, want);

  // A cursor into a table that has since been replaced starts over.
  Keys again;
  cursor = Take({}, SIZE_MAX, 400, again);
  for (int i = 0; i < 5000; ++i) Put("new:" + std::to_string(i));
  while (cursor) cursor = Take(*cursor, 1000, SIZE_MAX, again);
  const std::set<std::string> unique(again.begin(), again.end());
  for (const auto& key : want) EXPECT_TRUE(key == order[50] || unique.contains(key)) << key;  // 50 has gone
}

}  // namespace
}  // namespace quorvel::cache
