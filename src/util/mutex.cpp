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

template <class Free, class Taken, class Claim>
void SharedMutex::AcquireSlow(Free free, Taken taken, Claim claim) {
  for (int tries = 0;; ++tries) {
    uint32_t s = state_.load(std::memory_order_relaxed);
    if (free(s)) {
      if (state_.compare_exchange_weak(s, taken(s), std::memory_order_acquire, std::memory_order_relaxed)) return;
      continue;
    }
    if (const uint32_t claimed = claim(s); claimed != s) {
      if (!state_.compare_exchange_weak(s, claimed, std::memory_order_relaxed)) continue;
      s = claimed;
    }
    if (tries < kSpins) {
      Pause();
    } else {
      Wait(s);
    }
  }
}

void SharedMutex::LockSlow() {
  // The claim is set before the first spin: a reader that lets go and comes
  // straight back (on this CPU, before this writer has even run) waits
  // instead. A set sleepers' flag stays set when a writer takes the lock:
  // the sleepers it stands for are woken when that writer unlocks.
  AcquireSlow([](uint32_t s) { return (s & (kWriter | kReaders)) == 0; },
              [](uint32_t s) { return (s | kWriter) & ~kWriterWaits; }, [](uint32_t s) { return s | kWriterWaits; });
}

void SharedMutex::LockSharedSlow() {
  // No writer holds it, and none has claimed it.
  AcquireSlow([](uint32_t s) { return (s & (kWriter | kWriterWaits)) == 0; }, [](uint32_t s) { return s + kReader; },
              [](uint32_t s) { return s; });
}

void SharedMutex::WakeAfterLastReader() {
  // The last reader left with sleepers flagged; a writer's claim stays, so
  // the readers among them wait on behind the writer. If the lock was taken
  // meanwhile, whoever holds it wakes them when it lets go.
  uint32_t s = state_.load(std::memory_order_relaxed);
  while ((s & (kWriter | kReaders)) == 0 && (s & kWaiters) != 0) {
    if (state_.compare_exchange_weak(s, s & ~kWaiters, std::memory_order_relaxed)) {
      state_.notify_all();
      return;
    }
  }
}

}  // namespace quorvel::util
