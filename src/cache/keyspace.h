#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <absl/container/btree_set.h>

#include "util/string_map.h"

#include "cache/cache_item.h"
#include "util/clock.h"
#include "util/huge_pages.h"

namespace quorvel::cache {

// The standard allocator, counting the tables it hands out. Every rehash of a
// hash table allocates a new table, so a change in the count tells that
// positions in the table have moved. A large table goes on huge pages: it is
// touched all over at once (a rehash, a load), a page fault per 4 KiB of it
// would cost more than the inserts, and lookups miss the TLB less.
template <class T>
struct CountingAllocator {
  using value_type = T;

  explicit CountingAllocator(uint64_t* count) : count(count) {}
  template <class U>
  CountingAllocator(const CountingAllocator<U>& other) : count(other.count) {}

  T* allocate(size_t n) {
    ++*count;
    T* table = std::allocator<T>().allocate(n);
    if (n * sizeof(T) >= util::kHugePageWorthy) util::AdviseHugePages(table, n * sizeof(T));
    return table;
  }
  void deallocate(T* p, size_t n) { std::allocator<T>().deallocate(p, n); }
  template <class U>
  bool operator==(const CountingAllocator<U>& other) const {
    return count == other.count;
  }

  uint64_t* count;
};

// What a change through Slot::Change does to the entry's expiry once it has run.
enum class AfterChange : uint8_t {
  KeepExpiry,  // the value was changed in place
  DropExpiry,  // the value counts as stored again, as through Set: the expiry goes
  // Stored again only when the change's result tests true (an element came
  // out, a sum was stored); otherwise nothing was stored and the expiry stays.
  DropExpiryIfDone,
};

// What a key holds, seen by a command that works on values of kind V.
template <class V>
class Found {
 public:
  Found() = default;
  Found(const CacheItem* item, const V* value) : item_(item), value_(value) {}

  bool Missing() const { return item_ == nullptr; }
  bool OtherKind() const { return item_ != nullptr && value_ == nullptr; }
  // The live value when it is of kind V, else null.
  const V* Value() const { return value_; }

 private:
  const CacheItem* item_ = nullptr;
  const V* value_ = nullptr;
};

template <class V>
class Slot;

// The entries of one database, without locking: the owning DB's lock is held
// by whoever calls these (see DB). Reads treat expired entries as absent but
// never remove them; only Del, Cleanup and FlushDB remove entries.
//
// Every change to an entry or a value goes through this class: Set, Del,
// Rename and the rest for entries, Slot::Change for a value changed where it
// is. That is what keeps MemoryUsed, the sum of Size() over every entry
// (expired, unswept ones included), a running figure instead of a walk.
class Keyspace {
  using Map = absl::flat_hash_map<std::string, CacheItem, util::StringHash, util::StringEq,
                                  CountingAllocator<std::pair<const std::string, CacheItem>>>;

 public:
  explicit Keyspace(const util::Clock* clock)
      : data_(0, util::StringHash(), util::StringEq(), Map::allocator_type(&tables_)), clock_(clock) {}
  Keyspace(const Keyspace&) = delete;
  Keyspace& operator=(const Keyspace&) = delete;

  int64_t Now() const { return clock_->Now(); }

  // The live entry under key, or null.
  const CacheItem* FindLive(std::string_view key) const;
  // The live value under key (the stored object itself), or null.
  const CacheValue* Get(std::string_view key) const;
  // The key's live value as kind V, or why there is none.
  template <class V>
  Found<V> Find(std::string_view key) const;
  // As Find, for a writer: the result can also change the value (Slot::Change).
  template <class V>
  Slot<V> Find(std::string_view key);

  bool Exists(std::string_view key) const { return FindLive(key) != nullptr; }
  DataType Type(std::string_view key) const;
  // Milliseconds left (0 in the expiry millisecond itself), -1 without
  // expiry, -2 when absent. TTL replies whole seconds of this.
  int64_t PTTL(std::string_view key) const;
  std::vector<std::string> Keys() const;
  int64_t DBSize() const;

  // Stores value under key, replacing any entry there; ttl > 0 sets an expiry
  // of now + ttl ms (clamped to the int64 range), otherwise none.
  void Set(std::string_view key, std::unique_ptr<CacheValue> value, int64_t ttlMs);
  // Stores value under key with this absolute expiry (0: none), taken as
  // given: how a snapshot's entries are put back.
  void SetWithExpiration(std::string_view key, std::unique_ptr<CacheValue> value, int64_t expiration);
  // Makes room for `more` entries at once, before inserting many.
  void Reserve(size_t more);
  // Asks for the table slot key would go to, ahead of inserting many keys.
  void PrefetchSlot(std::string_view key) const { data_.prefetch(key); }
  int64_t Del(std::span<const std::string_view> keys);
  int64_t Del(std::string_view key) { return Del(std::span<const std::string_view>(&key, 1)); }
  // EXPIRE and PEXPIRE alike: ttl > 0 sets now + ttl ms, anything else makes
  // the entry persistent. False when the key has no live entry.
  bool Expire(std::string_view key, int64_t ttlMs);
  bool Persist(std::string_view key);
  bool Rename(std::string_view key, std::string_view newKey);
  bool RenameNX(std::string_view key, std::string_view newKey);
  void FlushDB();
  // Removes up to `budget` entries whose expiry is in 1..now (see CacheItem);
  // returns how many went.
  int64_t Cleanup(size_t budget = SIZE_MAX);

  // Visits every entry, expired ones included: f(const std::string&, const CacheItem&).
  template <class F>
  void ForEach(F&& f) const {
    for (const auto& [key, item] : data_) f(key, item);
  }
  size_t EntryCount() const { return data_.size(); }
  // The sum of Size() over every entry's value, kept up to date by each change.
  int64_t MemoryUsed() const { return memoryUsed_; }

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
  template <class V>
  friend class Slot;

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

  // The entry under key, made empty when missing. Room is made first, so the
  // insertion never reorganises the table in place: every reorganisation
  // allocates a new table, and the walks are told.
  Map::iterator Insert(std::string_view key);
  void RestartWalks();
  // Every removal goes through here, so that no walk is left on the entry.
  void EraseEntry(Map::iterator it);
  // Adds what a value's size grew by while this lives, also when the change
  // throws half way.
  class SizeChange {
   public:
    SizeChange(Keyspace& keyspace, const CacheValue& value)
        : keyspace_(keyspace), value_(value), before_(value.Size()) {}
    ~SizeChange() { keyspace_.memoryUsed_ += value_.Size() - before_; }
    SizeChange(const SizeChange&) = delete;
    SizeChange& operator=(const SizeChange&) = delete;

   private:
    Keyspace& keyspace_;
    const CacheValue& value_;
    int64_t before_;
  };

  static int64_t SizeOf(const CacheValue* value) { return value ? value->Size() : 0; }

  CacheItem* LiveItem(std::string_view key);
  // Stores value under key with an absolute expiry (0: none), replacing any entry there.
  CacheItem& Store(std::string_view key, std::unique_ptr<CacheValue> value, int64_t expiration);
  void SetExpiration(std::string_view key, CacheItem& item, int64_t expiration);
  void Erase(Map::iterator it);
  void MoveEntry(Map::iterator from, std::string_view newKey);

  uint64_t tables_ = 0;  // tables allocated for data_
  Map data_;
  std::vector<Walk*> walks_;
  // (expiry, key) of every entry that has an expiry, soonest first: Cleanup
  // takes from the front instead of walking the whole map.
  // A B-tree packs many records per node: far less memory per expiring key
  // than a node-per-record tree.
  absl::btree_set<std::pair<int64_t, std::string>, ExpiryOrder> expiries_;
  int64_t memoryUsed_ = 0;
  const util::Clock* clock_;
};

// A writer's view of one key: what Find shows, and the one way to change the
// value where it is stored. Valid until the keyspace's entries change by
// other means.
template <class V>
class Slot {
 public:
  bool Missing() const { return item_ == nullptr; }
  bool OtherKind() const { return item_ != nullptr && value_ == nullptr; }
  const V* Value() const { return value_; }

  // Runs change(V&) on the key's value and accounts for the bytes it adds or
  // frees; returns what change returns. With no value of kind V there
  // (missing, expired, or of another kind) an empty V replaces whatever the
  // key held first, stored without expiry; callers that must refuse another
  // kind check OtherKind() before. `after` says what then becomes of an
  // expiry the value had.
  template <class F>
  decltype(auto) Change(AfterChange after, F&& change) {
    if (value_ == nullptr) {
      auto created = std::make_unique<V>();
      V* fresh = created.get();
      item_ = &keyspace_->Store(key_, std::move(created), 0);
      value_ = fresh;
    }
    using Result = decltype(change(*value_));
    if constexpr (std::is_void_v<Result>) {
      {
        Keyspace::SizeChange accounted(*keyspace_, *value_);
        change(*value_);
      }
      if (after != AfterChange::KeepExpiry) DropExpiry();  // no result: done once it returns
    } else {
      Result result = [&]() -> Result {
        Keyspace::SizeChange accounted(*keyspace_, *value_);
        return change(*value_);
      }();
      if (after == AfterChange::DropExpiry || (after == AfterChange::DropExpiryIfDone && result)) DropExpiry();
      return result;
    }
  }

 private:
  friend class Keyspace;

  Slot(Keyspace& keyspace, std::string_view key, CacheItem* item, V* value)
      : keyspace_(&keyspace), key_(key), item_(item), value_(value) {}

  void DropExpiry() {
    if (item_->Expiration != 0) keyspace_->SetExpiration(key_, *item_, 0);
  }

  Keyspace* keyspace_;
  std::string_view key_;
  CacheItem* item_;
  V* value_;
};

template <class V>
Found<V> Keyspace::Find(std::string_view key) const {
  const CacheItem* item = FindLive(key);
  if (item == nullptr || item->Value == nullptr) return {};
  return {item, As<V>(*item->Value)};
}

template <class V>
Slot<V> Keyspace::Find(std::string_view key) {
  CacheItem* item = LiveItem(key);
  if (item == nullptr || item->Value == nullptr) return Slot<V>(*this, key, nullptr, nullptr);
  return Slot<V>(*this, key, item, As<V>(*item->Value));
}

}  // namespace quorvel::cache
