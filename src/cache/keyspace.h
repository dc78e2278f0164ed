#pragma once

#include <cstdint>
#include <memory>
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

// The entries of one database, without locking: the owning DB's lock is held
// by whoever calls these. Reads treat expired entries as absent but never
// remove them; only Del, the sweep and flushes remove entries.
class Keyspace {
 public:
  explicit Keyspace(const util::Clock* clock) : clock_(clock) {}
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

 private:
  using Map = util::StringMap<CacheItem>;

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
  void Erase(Map::iterator it);
  void MoveEntry(Map::iterator from, std::string_view newKey);

  Map data_;
  // (expiry, key) of every entry that has an expiry, soonest first: the sweep
  // takes from the front instead of walking the whole map.
  // A B-tree packs many records per node: far less memory per expiring key
  // than a node-per-record tree.
  absl::btree_set<std::pair<int64_t, std::string>, ExpiryOrder> expiries_;
  const util::Clock* clock_;
};

}  // namespace quorvel::cache
