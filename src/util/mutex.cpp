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

void SharedMutex::WaitAsWriter() {
  // Counted first, the gate read next, the word read (and flagged) last, all
  // in one total order with the releases. A release after the flag is set
  // sees it and this count, and moves the gate on after the read here, so
  // the sleep below returns or is woken; a release before it changed the
  // word, which is then read afresh here, never trusted from before.
  sleepingWriters_.fetch_add(1, std::memory_order_seq_cst);
  const uint32_t gate = writerGate_.load(std::memory_order_seq_cst);
  uint32_t s = state_.load(std::memory_order_seq_cst);
  bool sleep = false;
  while ((s & (kWriter | kReaders)) != 0) {
    if ((s & kWritersSleep) != 0 ||
        state_.compare_exchange_weak(s, s | kWritersSleep, std::memory_order_seq_cst, std::memory_order_seq_cst)) {
      sleep = true;
      break;
    }
  }
  if (sleep) writerGate_.wait(gate, std::memory_order_seq_cst);
  sleepingWriters_.fetch_sub(1, std::memory_order_seq_cst);
}

template <class Free, class Taken, class Claim>
void SharedMutex::AcquireSlow(Free free, Taken taken, Claim claim, bool writer) {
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
    } else if (writer) {
      WaitAsWriter();
    } else {
      Wait(s);
    }
  }
}

void SharedMutex::LockSlow() {
  // The claim is set before the first spin: a reader that lets go and comes
  // straight back (on this CPU, before this writer has even run) waits
  // instead. The sleepers' flags stay set when a writer takes the lock: the
  // sleepers they stand for are woken when that writer unlocks.
  AcquireSlow([](uint32_t s) { return (s & (kWriter | kReaders)) == 0; },
              [](uint32_t s) { return (s | kWriter) & ~kWriterWaits; }, [](uint32_t s) { return s | kWriterWaits; },
              true);
}

void SharedMutex::LockSharedSlow() {
  // No writer holds it, and none has claimed it.
  AcquireSlow([](uint32_t s) { return (s & (kWriter | kWriterWaits)) == 0; }, [](uint32_t s) { return s + kReader; },
              [](uint32_t s) { return s; }, false);
}

void SharedMutex::WakeOneWriter() {
  const uint32_t sleeping = sleepingWriters_.load(std::memory_order_seq_cst);
  if (sleeping == 0) return;
  // The others still sleep: the next release must wake one of them too.
  if (sleeping > 1) state_.fetch_or(kWritersSleep, std::memory_order_seq_cst);
  writerGate_.fetch_add(1, std::memory_order_seq_cst);
  writerGate_.notify_one();
}

void SharedMutex::WakeAfterRelease(uint32_t before) {
  if ((before & kWritersSleep) != 0 && sleepingWriters_.load(std::memory_order_seq_cst) != 0) {
    // A writer goes first; sleeping readers stay flagged, to be woken when
    // the lock is next free.
    if ((before & kWaiters) != 0) state_.fetch_or(kWaiters, std::memory_order_seq_cst);
    WakeOneWriter();
    return;
  }
  if ((before & kWaiters) != 0) state_.notify_all();
}

void SharedMutex::WakeAfterLastReader() {
  // The last reader left with sleepers flagged; a writer's claim stays, so
  // the readers among them wait on behind the writer. If the lock was taken
  // meanwhile, whoever holds it wakes them when it lets go.
  uint32_t s = state_.load(std::memory_order_relaxed);
  while ((s & (kWriter | kReaders)) == 0 && (s & (kWaiters | kWritersSleep)) != 0) {
    if (state_.compare_exchange_weak(s, s & ~(kWaiters | kWritersSleep), std::memory_order_seq_cst)) {
      WakeAfterRelease(s);
      return;
    }
  }
}

}  // namespace quorvel::util
