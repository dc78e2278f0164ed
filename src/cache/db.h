#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <utility>

#include "cache/keyspace.h"
#include "util/mutex.h"

namespace quorvel::cache {

// One numbered database: kStripes stripes, each its entries and the
// reader/writer lock over them. A command runs as one critical section over
// the stripes of its keys: WithRead for commands that only read, WithWrite
// for commands that change anything, values included. It takes their locks
// in ascending order, so a command on several keys (MSET, RENAME) is as
// atomic as on one, and one on the whole database (KEYS, FLUSHDB) takes
// every stripe. Long work (a save, the expiry sweep, the console's pages)
// goes stripe by stripe instead, one hold at a time.
//
// Thread safety: a stripe is reachable only through these, which hold its
// lock while f runs. (The lock analysis cannot follow a set of locks taken
// in a loop; the functions that take them are its exceptions.)
class DB {
 public:
  explicit DB(const util::Clock* clock) : stripes_(MakeStripes(clock, std::make_index_sequence<kStripes>())) {}

  template <class F>
  decltype(auto) WithRead(const StripeSet& stripes, F&& f) const {
    Held held(stripes_.data(), stripes, /*shared=*/true);
    const Keyspace keyspace(stripes_.data(), stripes);
    return std::forward<F>(f)(keyspace);
  }
  template <class F>
  decltype(auto) WithWrite(const StripeSet& stripes, F&& f) {
    FreeAfterUnlock later;
    Held held(stripes_.data(), stripes, /*shared=*/false);
    Keyspace keyspace(stripes_.data(), stripes);
    return std::forward<F>(f)(keyspace);
  }
  template <class F>
  decltype(auto) WithRead(std::string_view key, F&& f) const {
    return WithRead(StripeSet::OfKey(key), std::forward<F>(f));
  }
  template <class F>
  decltype(auto) WithWrite(std::string_view key, F&& f) {
    return WithWrite(StripeSet::OfKey(key), std::forward<F>(f));
  }
  // The whole database at one instant.
  template <class F>
  decltype(auto) WithReadAll(F&& f) const {
    return WithRead(StripeSet::All(), std::forward<F>(f));
  }
  template <class F>
  decltype(auto) WithWriteAll(F&& f) {
    return WithWrite(StripeSet::All(), std::forward<F>(f));
  }

  // The whole database without taking a lock: for single-threaded tests.
  Keyspace UnguardedForTest() { return Keyspace(stripes_.data(), StripeSet::All()); }

  // One stripe, f(const Stripe&) or f(Stripe&), under its lock.
  template <class F>
  decltype(auto) WithStripeRead(size_t index, F&& f) const ABSL_NO_THREAD_SAFETY_ANALYSIS {
    LockedStripe& stripe = stripes_[index];
    util::ReaderLock lock(stripe.mu);
    return std::forward<F>(f)(std::as_const(stripe.data));
  }
  template <class F>
  decltype(auto) WithStripeWrite(size_t index, F&& f) ABSL_NO_THREAD_SAFETY_ANALYSIS {
    LockedStripe& stripe = stripes_[index];
    FreeAfterUnlock later;
    util::WriterLock lock(stripe.mu);
    return std::forward<F>(f)(stripe.data);
  }
  // As WithStripeWrite when the lock is free at once, and false without
  // running f when it is not: how a writer that holds locks of its own takes
  // another without risking a deadlock.
  template <class F>
  bool TryWithStripeWrite(size_t index, F&& f) ABSL_NO_THREAD_SAFETY_ANALYSIS {
    LockedStripe& stripe = stripes_[index];
    FreeAfterUnlock later;
    if (!stripe.mu.try_lock()) return false;
    struct Unlock {
      util::SharedMutex& mu;
      ~Unlock() ABSL_NO_THREAD_SAFETY_ANALYSIS { mu.unlock(); }
    } unlock{stripe.mu};
    std::forward<F>(f)(stripe.data);
    return true;
  }
  // Whether a writer waits for the stripe; a long read (a save's slice) ends
  // early for it.
  bool WriterWaiting(size_t index) const { return stripes_[index].mu.WriterWaiting(); }

  // Looks the keys up ahead of the commands that want them (see
  // Stripe::FetchEntries), under their stripes' shared locks, kLookAhead
  // keys at a time. Every key's table slot is asked for first, so that the
  // lookups after find them arriving together.
  static constexpr size_t kLookAhead = 16;
  void FetchEntries(std::span<const std::string_view> keys) const {
    for (size_t begin = 0; begin < keys.size(); begin += kLookAhead) {
      const auto chunk = keys.subspan(begin, std::min(kLookAhead, keys.size() - begin));
      size_t where[kLookAhead];
      StripeSet set;
      for (size_t i = 0; i < chunk.size(); ++i) set.Add(where[i] = StripeOf(chunk[i]));
      Held held(stripes_.data(), set, /*shared=*/true);
      for (size_t i = 0; i < chunk.size(); ++i) Unguarded(where[i]).PrefetchSlot(chunk[i]);
      for (size_t i = 0; i < chunk.size(); ++i) Unguarded(where[i]).FetchEntries(chunk.subspan(i, 1));
    }
  }

  // Totals over the stripes, each read under its own lock in turn: exact
  // for a database nobody writes to, a moment's figure otherwise.
  size_t EntryCount() const;
  int64_t MemoryUsed() const;

  // Puts every stripe under the memory budget (see Stripe::SetBudget).
  void SetBudget(MemoryBudget* budget);
  // Bytes held for data over every stripe, read without a lock (relaxed).
  int64_t HeldBytes() const { return figures_.held.load(std::memory_order_relaxed); }
  // No entry expires before this (see DatabaseFigures::nextDue).
  int64_t NextDue() const { return figures_.nextDue.load(std::memory_order_relaxed); }
  // After a look at every stripe found none due: the soonest expiry seen.
  void SetNextDue(int64_t due) { figures_.nextDue.store(due, std::memory_order_relaxed); }
  // One stripe's; the same.
  int64_t StripeHeldBytes(size_t index) const ABSL_NO_THREAD_SAFETY_ANALYSIS {
    return stripes_[index].data.HeldBytes();
  }

 private:
  // The locks of a set of stripes, taken in ascending order for a scope.
  class Held {
   public:
    Held(LockedStripe* stripes, const StripeSet& set, bool shared) : stripes_(stripes), set_(set), shared_(shared) {
      set.ForEach([&](size_t i) { Take(stripes[i].mu, shared); });
    }
    ~Held() {
      set_.ForEach([&](size_t i) { Release(stripes_[i].mu, shared_); });
    }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;

   private:
    static void Take(util::SharedMutex& mu, bool shared) ABSL_NO_THREAD_SAFETY_ANALYSIS {
      shared ? mu.lock_shared() : mu.lock();
    }
    static void Release(util::SharedMutex& mu, bool shared) ABSL_NO_THREAD_SAFETY_ANALYSIS {
      shared ? mu.unlock_shared() : mu.unlock();
    }

    LockedStripe* stripes_;
    const StripeSet& set_;
    bool shared_;
  };

  // A stripe whose lock the caller holds (shared at least).
  const Stripe& Unguarded(size_t index) const ABSL_NO_THREAD_SAFETY_ANALYSIS { return stripes_[index].data; }

  // part(stripe) summed over the stripes, each under its own shared lock in turn.
  template <class T, class F>
  T SumOverStripes(F part) const {
    T sum = 0;
    for (size_t i = 0; i < kStripes; ++i) sum += WithStripeRead(i, part);
    return sum;
  }

  template <size_t... I>
  static std::array<LockedStripe, kStripes> MakeStripes(const util::Clock* clock, std::index_sequence<I...>) {
    return {((void)I, LockedStripe(clock))...};
  }

  mutable std::array<LockedStripe, kStripes> stripes_;
  DatabaseFigures figures_;
};

// A database handed out by Cache::GetDB, or none for an index outside 0..15.
class DBRef {
 public:
  explicit DBRef(DB* db) : db_(db) {}
  explicit operator bool() const { return db_ != nullptr; }
  DB* Get() const { return db_; }
  DB* operator->() const { return db_; }

  // One-step operations for callers outside the command path (the console);
  // each takes the locks it needs for itself and does nothing on no database.
  void Set(std::string_view key, std::unique_ptr<CacheValue> value, int64_t ttlMs) const {
    if (db_) db_->WithWrite(key, [&](Keyspace& k) { k.Set(key, std::move(value), ttlMs); });
  }
  int64_t Del(std::span<const std::string_view> keys) const {
    return db_ ? db_->WithWrite(StripeSet::OfKeys(keys), [&](Keyspace& k) { return k.Del(keys); }) : 0;
  }
  std::vector<std::string> Keys() const {
    return db_ ? db_->WithReadAll([](const Keyspace& k) { return k.Keys(); }) : std::vector<std::string>{};
  }

 private:
  DB* db_;
};

}  // namespace quorvel::cache
