/*
 * Tests SessionTable against a clock that the test advances by hand. A session stays valid while
 * it is checked at most 24 hours apart. An expired session remains counted until Sweep removes it.
 * NewSessionId must give 32 lowercase hex characters with no repeats over a thousand calls.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <set>

#include "web/sessions.h"

namespace quorvel::web {
namespace {

using namespace std::chrono_literals;

struct ManualClock {
  std::chrono::steady_clock::time_point now{};
  SessionTable::Clock fn() {
    // The returned lambda captures this, so the ManualClock must outlive any table given the
    // function; each test keeps both in the same scope.
    return [this] { return now; };
  }
};

TEST(Sessions, IdleLifetimeRestartsWithEachUse) {
  ManualClock clock;
  SessionTable table(clock.fn());
  const std::string id = table.Create().value();

  clock.now += 23h;
  EXPECT_TRUE(table.Check(id));  // re-stamped: a full 24 hours from here
  clock.now += 24h;
  EXPECT_TRUE(table.Check(id));  // exactly 24 hours is still valid
  clock.now += 24h + 1s;
  EXPECT_FALSE(table.Check(id));
  EXPECT_FALSE(table.Check(id));  // a failed check does not revive it
  EXPECT_EQ(table.Count(), 1u);   // stale, but only the sweep removes it
}

TEST(Sessions, SweepRemovesOnlyStaleSessions) {
  ManualClock clock;
  SessionTable table(clock.fn());
  const std::string old = table.Create().value();
  clock.now += 20h;
  const std::string recent = table.Create().value();
  // At this point old has been idle for 24h+1s and recent for only 4h+1s, so exactly one session
  // is stale.
  clock.now += 4h + 1s;

  EXPECT_EQ(table.Sweep(), 1u);
  EXPECT_FALSE(table.Check(old));
  EXPECT_TRUE(table.Check(recent));
}

TEST(Sessions, RemoveAndUnknownIds) {
  SessionTable table;
  const std::string id = table.Create().value();
  EXPECT_FALSE(table.Check(""));
  // An id with one extra character appended must not match, so lookup is by the whole id.
  EXPECT_FALSE(table.Check(id + "0"));
  table.Remove("no such session");
  EXPECT_TRUE(table.Check(id));
  table.Remove(id);
  EXPECT_FALSE(table.Check(id));
}

TEST(Sessions, IdsAreFreshHex128Bits) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const std::string id = NewSessionId().value();
    ASSERT_EQ(id.size(), 32u);
    ASSERT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

}  // namespace
}  // namespace quorvel::web
