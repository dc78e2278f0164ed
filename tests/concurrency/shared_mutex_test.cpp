// The database lock: writers exclude everyone, readers share, and a thread
// that had to sleep for it is woken once it is free.

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "util/mutex.h"

namespace quorvel::util {
namespace {

using namespace std::chrono_literals;

TEST(SharedMutex, WritersExcludeEveryoneAndReadersShare) {
  SharedMutex mu;
  // Two plain counters a writer keeps equal: a reader or writer that ever
  // sees them differ ran while another writer was inside.
  long first = 0;
  long second = 0;
  std::atomic<int> readersInside{0};
  std::atomic<int> mostReadersInside{0};
  std::atomic<bool> torn{false};
  constexpr int kRounds = 20000;

  std::vector<std::thread> threads;
  for (int w = 0; w < 2; ++w) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        WriterLock lock(mu);
        if (readersInside.load() != 0 || first != second) torn = true;
        ++first;
        ++second;
      }
    });
  }
  for (int r = 0; r < 3; ++r) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        ReaderLock lock(mu);
        const int inside = ++readersInside;
        int most = mostReadersInside.load();
        while (inside > most && !mostReadersInside.compare_exchange_weak(most, inside)) {
        }
        if (first != second) torn = true;
        --readersInside;
      }
    });
  }
  for (auto& t : threads) t.join();

  EXPECT_FALSE(torn);
  WriterLock lock(mu);
  EXPECT_EQ(first, 2L * kRounds);
  EXPECT_EQ(second, 2L * kRounds);
}

// Each case holds the lock long enough for the other thread to give up
// spinning and sleep; a lost wake-up leaves the test hanging.
TEST(SharedMutex, SleepersAreWokenWhenTheLockIsFree) {
  struct Case {
    const char* name;
    bool holdShared;
    bool waitShared;
  };
  for (const Case& c : {Case{"writer waits for a reader", true, false},
                        Case{"reader waits for a writer", false, true},
                        Case{"writer waits for a writer", false, false}}) {
    SCOPED_TRACE(c.name);
    SharedMutex mu;
    c.holdShared ? mu.lock_shared() : mu.lock();
    std::atomic<bool> got{false};
    std::thread waiter([&] {
      c.waitShared ? mu.lock_shared() : mu.lock();
      got = true;
      c.waitShared ? mu.unlock_shared() : mu.unlock();
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(got);
    c.holdShared ? mu.unlock_shared() : mu.unlock();
    waiter.join();
    EXPECT_TRUE(got);
  }
}

TEST(SharedMutex, AWaitingWriterHoldsOffNewReaders) {
  SharedMutex mu;
  mu.lock_shared();
  std::thread writer([&] {
    mu.lock();
    mu.unlock();
  });
  std::this_thread::sleep_for(50ms);  // the writer is now waiting for the reader
  std::atomic<bool> readerIn{false};
  std::thread reader([&] {
    mu.lock_shared();
    readerIn = true;
    mu.unlock_shared();
  });
  std::this_thread::sleep_for(50ms);
  // Only a reader holds the lock, yet the new reader waits behind the writer.
  EXPECT_FALSE(readerIn);
  mu.unlock_shared();
  writer.join();
  reader.join();
  EXPECT_TRUE(readerIn);
}

// Both threads on one CPU, as in a container limited to one: a reader that
// holds the lock slice after slice, letting go and taking it again at once as
// a save does, lets a waiting writer in after the slice it is in, although the
// writer, woken, only runs once the reader sleeps.
TEST(SharedMutex, AReaderTakingItAgainAtOnceLetsAWaitingWriterInOnOneCpu) {
  cpu_set_t cpu;
  CPU_ZERO(&cpu);
  CPU_SET(sched_getcpu(), &cpu);
  auto pin = [&] { ASSERT_EQ(pthread_setaffinity_np(pthread_self(), sizeof cpu, &cpu), 0); };
  SharedMutex mu;
  std::atomic<bool> done{false};
  std::atomic<long> slices{0};
  // The reader gives up after a second's slices, so a writer it starves fails
  // the test instead of hanging it.
  constexpr long kMostSlices = 10000;
  std::thread reader([&] {
    pin();
    while (!done && slices < kMostSlices) {
      ReaderLock lock(mu);
      const auto end = std::chrono::steady_clock::now() + 100us;
      while (std::chrono::steady_clock::now() < end) {
      }
      ++slices;
    }
  });
  long most = 0;
  std::thread writer([&] {
    pin();
    for (int i = 0; i < 20; ++i) {
      std::this_thread::sleep_for(2ms);
      const long before = slices.load();
      mu.lock();
      most = std::max(most, slices.load() - before);
      mu.unlock();
    }
    done = true;
  });
  writer.join();
  reader.join();
  // The slice under way when the writer asked, and one more should the writer
  // lose the CPU between reading the count and asking.
  EXPECT_LE(most, 2);
}

// Writers queue up asleep behind a writer, and each holds the lock long
// enough for the rest to sleep again should they wake. Woken one at a time,
// each sleeps once before its turn; woken all at once, the last would sleep
// once per writer before it. A thread's voluntary context switches count its
// sleeps. Also a test for lost wake-ups: a writer never woken hangs it.
TEST(SharedMutex, AnUnlockWakesOneSleepingWriter) {
  constexpr int kWriters = 4;
  SharedMutex mu;
  std::atomic<int> asleep{0};
  std::atomic<long> sleeps{0};
  auto voluntarySwitches = [] {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_nvcsw;
  };
  mu.lock();
  std::vector<std::thread> writers;
  for (int i = 0; i < kWriters; ++i) {
    writers.emplace_back([&] {
      const long before = voluntarySwitches();
      ++asleep;
      mu.lock();
      sleeps += voluntarySwitches() - before;
      std::this_thread::sleep_for(20ms);
      mu.unlock();
    });
  }
  while (asleep < kWriters) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(50ms);  // past their spins, all asleep
  mu.unlock();
  for (auto& t : writers) t.join();
  // One sleep each, and a spare for a wake-up the kernel makes by itself;
  // waking them all would make 1 + 2 + 3 + 4 = 10.
  EXPECT_LE(sleeps, kWriters + 2);
  EXPECT_GE(sleeps, kWriters);
}

// Readers and writers asleep together: a release that wakes a writer leaves
// the readers flagged, and they are woken in their turn; none is lost.
TEST(SharedMutex, SleepingReadersAndWritersAllGetTheirTurn) {
  SharedMutex mu;
  std::atomic<int> done{0};
  mu.lock();
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&, i] {
      if (i % 2 == 0) {
        mu.lock();
        std::this_thread::sleep_for(5ms);
        mu.unlock();
      } else {
        mu.lock_shared();
        std::this_thread::sleep_for(5ms);
        mu.unlock_shared();
      }
      ++done;
    });
  }
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(done, 0);
  mu.unlock();
  for (auto& t : threads) t.join();
  EXPECT_EQ(done, 6);
}

}  // namespace
}  // namespace quorvel::util
