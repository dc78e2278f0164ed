// A thread lowers its own priority and no other thread's, down to the lowest.

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "util/thread_priority.h"

namespace quorvel::util {
namespace {

int NiceOf(pid_t thread) { return ::getpriority(PRIO_PROCESS, static_cast<id_t>(thread)); }

TEST(LowerThreadPriority, OnlyTheCallingThreadAndNoLowerThanNineteen) {
  const int mine = NiceOf(::gettid());
  int lowered = 0;
  int clamped = 0;
  std::thread([&] {
    LowerThreadPriority(3);
    lowered = NiceOf(::gettid());
    LowerThreadPriority(40);
    clamped = NiceOf(::gettid());
  }).join();
  EXPECT_EQ(lowered, std::min(mine + 3, 19));
  EXPECT_EQ(clamped, 19);
  EXPECT_EQ(NiceOf(::gettid()), mine);
}

}  // namespace
}  // namespace quorvel::util
