#pragma once

#include <utility>

#include "cache/keyspace.h"
#include "util/mutex.h"

namespace quorvel::cache {

// One numbered database: its entries and the reader/writer lock over them.
// A command runs as one critical section: WithRead for commands that only
// read, WithWrite for commands that change anything, values included.
//
// Thread safety: the entries are reachable only through WithRead and
// WithWrite, which hold mu_ while f runs; clang checks that nothing else in
// this class touches data_ without it.
class DB {
 public:
  explicit DB(const util::Clock* clock) : data_(clock) {}

  template <class F>
  decltype(auto) WithRead(F&& f) const ABSL_LOCKS_EXCLUDED(mu_) {
    util::ReaderLock lock(mu_);
    return std::forward<F>(f)(std::as_const(data_));
  }

  template <class F>
  decltype(auto) WithWrite(F&& f) ABSL_LOCKS_EXCLUDED(mu_) {
    util::WriterLock lock(mu_);
    return std::forward<F>(f)(data_);
  }

  // As WithWrite when the lock is free at once, and false without running f
  // when it is not: how a writer that holds one database's lock takes
  // another's without risking a deadlock. (The analysis cannot follow a
  // try-lock released by a guard; the guard releases on every path.)
  template <class F>
  bool TryWithWrite(F&& f) ABSL_LOCKS_EXCLUDED(mu_) ABSL_NO_THREAD_SAFETY_ANALYSIS {
    if (!mu_.try_lock()) return false;
    struct Unlock {
      util::SharedMutex& mu;
      ~Unlock() ABSL_NO_THREAD_SAFETY_ANALYSIS { mu.unlock(); }
    } unlock{mu_};
    std::forward<F>(f)(data_);
    return true;
  }

  // The keyspace's HeldBytes, read without the lock (a relaxed atomic).
  int64_t HeldBytes() const ABSL_NO_THREAD_SAFETY_ANALYSIS { return data_.HeldBytes(); }

  // Whether a writer waits for this database; a long read (a save's slice)
  // ends early for it.
  bool WriterWaiting() const { return mu_.WriterWaiting(); }

 private:
  mutable util::SharedMutex mu_;
  Keyspace data_ ABSL_GUARDED_BY(mu_);
};

// A database handed out by Cache::GetDB, or none for an index outside 0..15.
class DBRef {
 public:
  explicit DBRef(DB* db) : db_(db) {}
  explicit operator bool() const { return db_ != nullptr; }
  DB* Get() const { return db_; }
  DB* operator->() const { return db_; }

  // One-step operations for callers outside the command path (the console);
  // each takes the database's lock for itself and does nothing on no database.
  void Set(std::string_view key, std::unique_ptr<CacheValue> value, int64_t ttlMs) const {
    if (db_) db_->WithWrite([&](Keyspace& k) { k.Set(key, std::move(value), ttlMs); });
  }
  int64_t Del(std::span<const std::string_view> keys) const {
    return db_ ? db_->WithWrite([&](Keyspace& k) { return k.Del(keys); }) : 0;
  }
  std::vector<std::string> Keys() const {
    return db_ ? db_->WithRead([](const Keyspace& k) { return k.Keys(); }) : std::vector<std::string>{};
  }

 private:
  DB* db_;
};

}  // namespace quorvel::cache
