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

 private:
  mutable util::SharedMutex mu_;
  Keyspace data_ ABSL_GUARDED_BY(mu_);
};

// A database handed out by Cache::GetDB, or none for an index outside 0..15.
// Each operation takes the database's lock for itself; on no database it does
// nothing and gives the neutral result.
class DBRef {
 public:
  explicit DBRef(DB* db) : db_(db) {}
  explicit operator bool() const { return db_ != nullptr; }
  DB* get() const { return db_; }

  void Set(std::string_view key, std::unique_ptr<CacheValue> value, int64_t ttlMs) const {
    Write([&](Keyspace& k) { k.Set(key, std::move(value), ttlMs); });
  }
  bool Exists(std::string_view key) const { return Read(false, [&](const Keyspace& k) { return k.Exists(key); }); }
  DataType Type(std::string_view key) const {
    return Read(DataType::None, [&](const Keyspace& k) { return k.Type(key); });
  }
  int64_t TTL(std::string_view key) const { return Read(int64_t{-2}, [&](const Keyspace& k) { return k.TTL(key); }); }
  int64_t PTTL(std::string_view key) const { return TTL(key); }
  std::vector<std::string> Keys() const {
    return Read(std::vector<std::string>{}, [](const Keyspace& k) { return k.Keys(); });
  }
  int64_t DBSize() const { return Read(int64_t{0}, [](const Keyspace& k) { return k.DBSize(); }); }
  int64_t Del(std::span<const std::string_view> keys) const {
    return Write(int64_t{0}, [&](Keyspace& k) { return k.Del(keys); });
  }
  bool Expire(std::string_view key, int64_t ttlMs) const {
    return Write(false, [&](Keyspace& k) { return k.Expire(key, ttlMs); });
  }
  bool PExpire(std::string_view key, int64_t ttlMs) const { return Expire(key, ttlMs); }
  bool Persist(std::string_view key) const { return Write(false, [&](Keyspace& k) { return k.Persist(key); }); }
  bool Rename(std::string_view key, std::string_view newKey) const {
    return Write(false, [&](Keyspace& k) { return k.Rename(key, newKey); });
  }
  bool RenameNX(std::string_view key, std::string_view newKey) const {
    return Write(false, [&](Keyspace& k) { return k.RenameNX(key, newKey); });
  }
  void FlushDB() const {
    Write([](Keyspace& k) { k.FlushDB(); });
  }
  int64_t Cleanup() const { return Write(int64_t{0}, [](Keyspace& k) { return k.Cleanup(); }); }

 private:
  template <class R, class F>
  R Read(R neutral, F&& f) const {
    return db_ ? db_->WithRead(std::forward<F>(f)) : neutral;
  }
  template <class R, class F>
  R Write(R neutral, F&& f) const {
    return db_ ? db_->WithWrite(std::forward<F>(f)) : neutral;
  }
  template <class F>
  void Write(F&& f) const {
    if (db_) db_->WithWrite(std::forward<F>(f));
  }

  DB* db_;
};

}  // namespace quorvel::cache
