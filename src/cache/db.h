#pragma once

#include <mutex>
#include <shared_mutex>
#include <utility>

#include "cache/keyspace.h"

namespace quorvel::cache {

// One numbered database: its entries and the reader/writer lock over them.
// A command runs as one critical section: WithRead for commands that only
// read, WithWrite for commands that change anything, values included.
class DB {
 public:
  explicit DB(const util::Clock* clock) : data_(clock) {}

  template <class F>
  decltype(auto) WithRead(F&& f) const {
    std::shared_lock lock(mu_);
    return std::forward<F>(f)(std::as_const(data_));
  }

  template <class F>
  decltype(auto) WithWrite(F&& f) {
    std::unique_lock lock(mu_);
    return std::forward<F>(f)(data_);
  }

 private:
  mutable std::shared_mutex mu_;
  Keyspace data_;
};

// A database handed out by Cache::GetDB, or none for an index outside 0..15.
class DBRef {
 public:
  explicit DBRef(DB* db) : db_(db) {}
  explicit operator bool() const { return db_ != nullptr; }
  DB* Get() const { return db_; }
  DB* operator->() const { return db_; }

 private:
  DB* db_;
};

}  // namespace quorvel::cache
