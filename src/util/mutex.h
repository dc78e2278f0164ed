#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include <absl/base/thread_annotations.h>

namespace quorvel::util {

// Locks with clang's lock annotations, so members marked ABSL_GUARDED_BY(mu)
// are checked at compile time (-Wthread-safety): touching them without
// holding mu is a build error in every clang build. Mutex wraps std::mutex
// and adds no state; SharedMutex is a lock of its own.

class ABSL_LOCKABLE Mutex {
 public:
  void lock() ABSL_EXCLUSIVE_LOCK_FUNCTION() { mu_.lock(); }
  void unlock() ABSL_UNLOCK_FUNCTION() { mu_.unlock(); }

 private:
  std::mutex mu_;
};

// A reader/writer lock for critical sections of a few hundred nanoseconds,
// such as one command on one database: taking and releasing it uncontended
// is one atomic read-modify-write each, where std::shared_mutex costs several
// times that. A thread that finds it held spins briefly, then sleeps. A
// waiting writer holds off new readers until it has had its turn, so neither
// a stream of readers nor one reader that lets go and takes the lock again at
// once (a save, slice after slice) can starve it, even when the writer,
// woken, has not yet run because they share a CPU. Sleeping writers are
// woken one at a time, each when the lock comes free: only one of them could
// take it, and the rest would only wake to sleep again.
class ABSL_LOCKABLE SharedMutex {
 public:
  void lock() ABSL_EXCLUSIVE_LOCK_FUNCTION() {
    uint32_t expected = 0;
    if (!state_.compare_exchange_strong(expected, kWriter, std::memory_order_acquire, std::memory_order_relaxed)) {
      LockSlow();
    }
  }
  void unlock() ABSL_UNLOCK_FUNCTION() {
    if (const uint32_t before = state_.exchange(0, std::memory_order_seq_cst); before & (kWaiters | kWritersSleep)) {
      WakeAfterRelease(before);
    }
  }
  // Takes the lock exclusively only if it is free now; never waits.
  bool try_lock() ABSL_EXCLUSIVE_TRYLOCK_FUNCTION(true) {
    uint32_t expected = 0;
    return state_.compare_exchange_strong(expected, kWriter, std::memory_order_acquire, std::memory_order_relaxed);
  }
  void lock_shared() ABSL_SHARED_LOCK_FUNCTION() {
    uint32_t s = state_.load(std::memory_order_relaxed);
    if ((s & (kWriter | kWaiters | kWriterWaits)) != 0 ||
        !state_.compare_exchange_weak(s, s + kReader, std::memory_order_acquire, std::memory_order_relaxed)) {
      LockSharedSlow();
    }
  }
  void unlock_shared() ABSL_UNLOCK_FUNCTION() {
    const uint32_t before = state_.fetch_sub(kReader, std::memory_order_seq_cst);
    if ((before & kReaders) == kReader && (before & (kWaiters | kWritersSleep)) != 0) WakeAfterLastReader();
  }

  // Whether a writer waits for the lock: a reader that holds it for long
  // stretches can let go early for it.
  bool WriterWaiting() const { return (state_.load(std::memory_order_relaxed) & kWriterWaits) != 0; }

 private:
  // The lock word: the writer bit, a flag that some reader sleeps (or is
  // about to) until the word changes, a writer's claim, a flag that some
  // writer sleeps on the writers' gate, and the count of readers. Whoever
  // frees the lock and clears a flag wakes: every sleeping reader, or one
  // sleeping writer (before the readers: they would wait behind its claim).
  // Each woken thread tries again. A writer that finds the lock held sets its
  // claim, and no reader enters while it is set; the writer that takes the
  // lock clears it (another still waiting sets it again).
  static constexpr uint32_t kWriter = 1u << 31;
  static constexpr uint32_t kWaiters = 1u << 30;
  static constexpr uint32_t kWriterWaits = 1u << 29;
  static constexpr uint32_t kWritersSleep = 1u << 28;
  static constexpr uint32_t kReader = 1;
  static constexpr uint32_t kReaders = kWritersSleep - 1;

  void LockSlow();
  void LockSharedSlow();
  // Spins, then sleeps, until the word is free(word) and it moves it to
  // taken(word); while it waits, the word carries claim(word).
  template <class Free, class Taken, class Claim>
  void AcquireSlow(Free free, Taken taken, Claim claim, bool writer);
  // After a release that found flags set (before: the word it replaced).
  void WakeAfterRelease(uint32_t before);
  void WakeAfterLastReader();
  void WakeOneWriter();
  // Sleeps until the word is no longer `seen` once the readers' flag is set
  // in it; returns at once when the word has moved on.
  void Wait(uint32_t seen);
  // A writer's sleep on the gate, once the writers' flag is set in a word
  // that is still held; returns at once when the lock is free.
  void WaitAsWriter();

  std::atomic<uint32_t> state_{0};
  // What sleeping writers wait on: moved on to wake one. Beside it, how many
  // sleep there (or are about to).
  std::atomic<uint32_t> writerGate_{0};
  std::atomic<uint32_t> sleepingWriters_{0};
};

// Holds a Mutex for its scope.
class ABSL_SCOPED_LOCKABLE MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ABSL_EXCLUSIVE_LOCK_FUNCTION(mu) : mu_(mu) { mu.lock(); }
  ~MutexLock() ABSL_UNLOCK_FUNCTION() { mu_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu_;
};

// Holds a SharedMutex exclusively for its scope.
class ABSL_SCOPED_LOCKABLE WriterLock {
 public:
  explicit WriterLock(SharedMutex& mu) ABSL_EXCLUSIVE_LOCK_FUNCTION(mu) : mu_(mu) { mu.lock(); }
  ~WriterLock() ABSL_UNLOCK_FUNCTION() { mu_.unlock(); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  SharedMutex& mu_;
};

// Holds a SharedMutex in shared mode for its scope.
class ABSL_SCOPED_LOCKABLE ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mu) ABSL_SHARED_LOCK_FUNCTION(mu) : mu_(mu) { mu.lock_shared(); }
  ~ReaderLock() ABSL_UNLOCK_FUNCTION() { mu_.unlock_shared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex& mu_;
};

}  // namespace quorvel::util
