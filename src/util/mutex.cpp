#include "util/mutex.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace quorvel::util {
namespace {

// Tries before a thread that finds the lock held goes to sleep: a command's
// critical section is usually over well within them.
constexpr int kSpins = 64;

void Pause() {
#if defined(__x86_64__) || defined(__i386__)
  _mm_pause();
#endif
}

}  // namespace

void SharedMutex::Wait(uint32_t seen) {
  if ((seen & kWaiters) == 0) {
    if (!state_.compare_exchange_strong(seen, seen | kWaiters, std::memory_order_relaxed)) return;
    seen |= kWaiters;
  }
  state_.wait(seen, std::memory_order_relaxed);
}

template <class Free, class Taken>
void SharedMutex::AcquireSlow(Free free, Taken taken) {
  for (int tries = 0;; ++tries) {
    uint32_t s = state_.load(std::memory_order_relaxed);
    if (free(s)) {
      if (state_.compare_exchange_weak(s, taken(s), std::memory_order_acquire, std::memory_order_relaxed)) return;
      continue;
    }
    if (tries < kSpins) {
      Pause();
    } else {
      Wait(s);
    }
  }
}

void SharedMutex::LockSlow() {
  // A set flag stays set when a writer takes the lock: the sleepers it
  // stands for are woken when that writer unlocks.
  AcquireSlow([](uint32_t s) { return (s & (kWriter | kReaders)) == 0; }, [](uint32_t s) { return s | kWriter; });
}

void SharedMutex::LockSharedSlow() {
  // No writer holds it, and none waits for the readers to leave: with
  // readers in and the flag set, a writer is waiting, and goes first.
  AcquireSlow(
      [](uint32_t s) {
        const bool writerWaits = (s & kWaiters) != 0 && (s & kReaders) != 0;
        return (s & kWriter) == 0 && !writerWaits;
      },
      [](uint32_t s) { return s + kReader; });
}

void SharedMutex::WakeAfterLastReader() {
  // The last reader left with sleepers flagged. If the word changed meanwhile,
  // whoever holds the lock now wakes them when it lets go.
  uint32_t expected = kWaiters;
  if (state_.compare_exchange_strong(expected, 0, std::memory_order_relaxed)) state_.notify_all();
}

}  // namespace quorvel::util
