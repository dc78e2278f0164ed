#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "fake_clock.h"
#include "util/failure_budget.h"

namespace quorvel::util {
namespace {

using std::chrono::milliseconds;

struct BudgetFixture {
  testing::FakeClock time;
  std::vector<std::string> lines;
  FailureBudget budget{"test login", {}, time.clock(), [this](std::string_view line) { lines.emplace_back(line); }};

  // An attempt that fails: the delay its answer was given.
  milliseconds Fail(const std::string& address) {
    const milliseconds delay = budget.Admit(address);
    budget.RecordFailure(address);
    return delay;
  }
};

TEST(FailureBudget, DelaysPastTheBudgetGrowToTheMaximumAndKeepOtherAddressesFree) {
  BudgetFixture f;
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(f.Fail("10.0.0.1"), milliseconds(0)) << i;
    f.time.now += 100;
  }
  // Each answer waits out its delay before the next attempt is made.
  for (const int expected : {62, 125, 250, 500, 1000, 1000, 1000}) {
    EXPECT_EQ(f.Fail("10.0.0.1"), milliseconds(expected));
    f.time.now += expected;
  }
  EXPECT_EQ(f.budget.Admit("10.0.0.2"), milliseconds(0));
  EXPECT_EQ(f.budget.Admit("10.0.0.10"), milliseconds(0));

  // Once the failures have left the window, the address is free again and forgotten.
  f.time.now += 60'000;
  EXPECT_EQ(f.budget.Admit("10.0.0.1"), milliseconds(0));
  EXPECT_EQ(f.budget.Tracked(), 0u);
}

TEST(FailureBudget, ParallelAttemptsQueueOneAfterAnother) {
  BudgetFixture f;
  for (int i = 0; i < 14; ++i) f.Fail("10.0.0.1");
  f.time.now += 10'000;  // every answer queued so far has gone out
  // Eight connections asking at the same instant get one answer a second,
  // not eight; the queue reaches no further than one window ahead.
  std::vector<milliseconds> delays;
  for (int i = 0; i < 8; ++i) delays.push_back(f.budget.Admit("10.0.0.1"));
  EXPECT_EQ(delays, (std::vector<milliseconds>{milliseconds(1000), milliseconds(2000), milliseconds(3000),
                                               milliseconds(4000), milliseconds(5000), milliseconds(6000),
                                               milliseconds(7000), milliseconds(8000)}));
  for (int i = 0; i < 100; ++i) f.budget.Admit("10.0.0.1");
  EXPECT_EQ(f.budget.Admit("10.0.0.1"), milliseconds(60'000));
  EXPECT_EQ(f.budget.Admit("10.0.0.2"), milliseconds(0));
}

TEST(FailureBudget, OneWarningLinePerAddressPerInterval) {
  BudgetFixture f;
  for (int i = 0; i < 10; ++i) f.Fail("10.0.0.1");
  EXPECT_TRUE(f.lines.empty());
  f.Fail("10.0.0.1");
  f.Fail("10.0.0.2");
  EXPECT_EQ(f.lines, std::vector<std::string>{"Warning: 11 failed test login attempts from 10.0.0.1"});
  for (int i = 0; i < 5; ++i) {
    f.time.now += 1'000;
    f.Fail("10.0.0.1");
  }
  EXPECT_EQ(f.lines.size(), 1u);
  f.time.now += 5'000;
  f.Fail("10.0.0.1");  // the 6th since the first line, 10 s after it
  EXPECT_EQ(f.lines.back(), "Warning: 6 failed test login attempts from 10.0.0.1");
  EXPECT_EQ(f.lines.size(), 2u);
}

}  // namespace
}  // namespace quorvel::util
