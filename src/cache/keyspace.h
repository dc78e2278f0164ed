#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <absl/container/btree_set.h>

#include "util/string_map.h"

#include "cache/cache_item.h"
#include "util/clock.h"

namespace quorvel::cache {

// The standard allocator, counting the tables it hands out. Every rehash of a
// hash table allocates a new table, so a change in the count tells that
// positions in the table have moved.
template <class T>
struct CountingAllocator {
  using value_type = T;

  explicit CountingAllocator(uint64_t* count) : count(count) {}
  template <class U>
  CountingAllocator(const CountingAllocator<U>& other) : count(other.count) {}

  T* allocate(size_t n) {
    ++*count;
    return std::allocator<T>().allocate(n);
  }
  void deallocate(T* p, size_t n) { std::allocator<T>().deallocate(p, n); }
  template <class U>
  bool operator==(const CountingAllocator<U>& other) const {
    return count == other.count;
  }

  uint64_t* count;
};

// The entries of one database, without locking: the owning DB's lock is held
// by whoever calls these. Reads treat expired entries as absent but never
// remove them; only Del, the sweep and flushes remove entries.
class Keyspace {
  using Map = absl::flat_hash_map<std::string, CacheItem, util::StringHash, util::StringEq,
                                  CountingAllocator<std::pair<const std::string, CacheItem>>>;

 public:
  explicit Keyspace(const util::Clock* clock)
      : data_(0, util::StringHash(), util::StringEq(), Map::allocator_type(&tables_)), clock_(clock) {}
  Keyspace(const Keyspace&) = delete;
  Keyspace& operator=(const Keyspace&) = delete;

  int64_t Now() const { return clock_->Now(); }

  // The live value under key (the stored object itself), or null.
  CacheValue* Get(std::string_view key);
  const CacheValue* Get(std::string_view key) const;
  // The live entry under key, or null.
  CacheItem* FindLive(std::string_view key);
  const CacheItem* FindLive(std::string_view key) const;

  bool Exists(std::string_view key) const { return FindLive(key) != nullptr; }
  DataType Type(std::string_view key) const;
  // Remaining ms, -1 without expiry, -2 when absent.
  int64_t TTL(std::string_view key) const;
  int64_t PTTL(std::string_view key) const { return TTL(key); }
  std::vector<std::string> Keys() const;
  int64_t DBSize() const;

  // Stores value under key, replacing any entry there; ttl > 0 sets an expiry
  // of now + ttl ms (clamped to the int64 range), otherwise none.
  void Set(std::string_view key, std::unique_ptr<CacheValue> value, int64_t ttlMs);
  // The entry keeps its value and loses its expiry: what storing the same
  // value object again through Set amounts to.
  void DropExpiry(std::string_view key);
  // Stores value under key with this absolute expiry (0: none), taken as
  // given: how a snapshot's entries are put back.
  void SetWithExpiration(std::string_view key, std::unique_ptr<CacheValue> value, int64_t expiration);
  // Makes room for `more` entries at once, before inserting many.
  void Reserve(size_t more);
  int64_t Del(std::span<const std::string_view> keys);
  int64_t Del(std::string_view key) { return Del(std::span<const std::string_view>(&key, 1)); }
  bool Expire(std::string_view key, int64_t ttlMs);
  bool PExpire(std::string_view key, int64_t ttlMs) { return Expire(key, ttlMs); }
  bool Persist(std::string_view key);
  bool Rename(std::string_view key, std::string_view newKey);
  bool RenameNX(std::string_view key, std::string_view newKey);
  void FlushDB();
  // Removes up to `budget` entries whose expiry is at or before now.
  int64_t Cleanup(size_t budget = SIZE_MAX);

  // Visits every entry, expired ones included: f(const std::string&, const CacheItem&).
  template <class F>
  void ForEach(F&& f) const {
    for (const auto& [key, item] : data_) f(key, item);
  }
  size_t EntryCount() const { return data_.size(); }

  // A walk over every entry that spans several holds of the database's lock,
  // for work too long for one hold (writing a snapshot). An entry present for
  // the whole walk is visited; one added or removed meanwhile may or may not
  // be. A rehash of the table between two steps moves the walk back to the
  // first entry and counts a restart: the walker then skips what it has seen.
  class Walk {
   public:
    Walk() = default;
    Walk(const Walk&) = delete;
    Walk& operator=(const Walk&) = delete;
    uint64_t Restarts() const { return restarts_; }

   private:
    friend class Keyspace;
    Map::const_iterator next_;
    uint64_t restarts_ = 0;
  };
  // REQUIRES: the database's exclusive lock; EndWalk before the walk is destroyed.
  void BeginWalk(Walk& walk);
  void EndWalk(Walk& walk);
  // REQUIRES: the database's lock, shared or exclusive; the walk begun.
  // Calls f(const std::string& key, const CacheItem& item) for the entries
  // that follow, until f returns false or the table ends. False once the
  // walk has visited the last entry.
  template <class F>
  bool StepWalk(Walk& walk, F&& f) const {
    while (walk.next_ != data_.end()) {
      const auto& entry = *walk.next_;
      ++walk.next_;
      if (!f(entry.first, entry.second)) break;
    }
    return walk.next_ != data_.end();
  }

 private:

  // Orders (expiry, key) records; also compares with (expiry, key view) probes.
  struct ExpiryOrder {
    using is_transparent = void;
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
      if (a.first != b.first) return a.first < b.first;
      return std::string_view(a.second) < std::string_view(b.second);
    }
  };
  using ExpiryProbe = std::pair<int64_t, std::string_view>;

  void SetExpiration(const std::string& key, CacheItem& item, int64_t expiration);
  // The entry under key, made empty when missing. Room is made first, so the
  // insertion never reorganises the table in place: every reorganisation
  // allocates a new table, and the walks are told.
  Map::iterator Insert(std::string_view key);
  void RestartWalks();
  // Every removal goes through here, so that no walk is left on the entry.
  void EraseEntry(Map::iterator it);
  void Erase(Map::iterator it);
  void MoveEntry(Map::iterator from, std::string_view newKey);

  uint64_t tables_ = 0;  // tables allocated for data_
  Map data_;
  std::vector<Walk*> walks_;
  // (expiry, key) of every entry that has an expiry, soonest first: the sweep
  // takes from the front instead of walking the whole map.
  // A B-tree packs many records per node: far less memory per expiring key
  // than a node-per-record tree.
  absl::btree_set<std::pair<int64_t, std::string>, ExpiryOrder> expiries_;
  const util::Clock* clock_;
};

}  // namespace quorvel::cache
