#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <absl/container/btree_set.h>
#include <absl/container/flat_hash_set.h>

#include "util/string_map.h"

#include "cache/entry.h"
#include "cache/memory_budget.h"
#include "cache/s3fifo.h"
#include "cache/types/string_value.h"
#include "util/clock.h"
#include "util/huge_pages.h"

namespace quorvel::cache {

// The tables a hash table was given: how many, and where the last one (the
// one in use) starts, so that a place in it can be named by a number. Every
// rehash allocates a new table, so a change in the count tells that
// positions in the table have moved.
//
// And the block the table will next grow into, readied ahead: a growth
// writes the new table all over at once, and the first write to each fresh
// page is a page fault (on a virtual machine, 10 µs and more each: over a
// millisecond for a table of 30,000 slots, all of it under the stripe's
// lock). Writing one page of the spare per insertion beforehand spreads
// those faults over the inserts that lead up to the growth.
struct TableLog {
  TableLog() = default;
  TableLog(const TableLog&) = delete;
  TableLog& operator=(const TableLog&) = delete;
  ~TableLog() { ::operator delete(spare); }

  // Drops the spare, after the writer's locks.
  void DropSpare() {
    FreeAfterUnlock::FreeBlock(std::exchange(spare, nullptr));
    spareBytes = touched = 0;
  }

  uint64_t count = 0;
  uintptr_t last = 0;
  void* spare = nullptr;
  size_t spareBytes = 0;
  size_t touched = 0;  // bytes of the spare written so far
};

// The standard allocator, counting the tables it hands out in a TableLog,
// and handing out its spare when it fits. A large table goes on huge pages:
// it is touched all over at once (a rehash, a load), a page fault per 4 KiB
// of it would cost more than the inserts, and lookups miss the TLB less.
template <class T>
struct CountingAllocator {
  using value_type = T;

  explicit CountingAllocator(TableLog* count) : count(count) {}
  template <class U>
  CountingAllocator(const CountingAllocator<U>& other) : count(other.count) {}

  T* allocate(size_t n) {
    ++count->count;
    const size_t bytes = n * sizeof(T);
    T* table = TakeSpare(bytes);
    if (table == nullptr) {
      table = std::allocator<T>().allocate(n);
      if (bytes >= util::kHugePageWorthy) util::AdviseHugePages(table, bytes);
      if (bytes >= util::kPopulateWorthy) util::PopulatePages(table, bytes);
    }
    count->last = reinterpret_cast<uintptr_t>(table);
    return table;
  }
  // A table given back goes after the writer's locks (see FreeAfterUnlock):
  // returning a large block to the system can take milliseconds.
  void deallocate(T* p, size_t n) {
    if constexpr (kPlainAlignment) {
      FreeAfterUnlock::FreeBlock(p);
    } else {
      std::allocator<T>().deallocate(p, n);
    }
  }
  template <class U>
  bool operator==(const CountingAllocator<U>& other) const {
    return count == other.count;
  }

  TableLog* count;

 private:
  static constexpr bool kPlainAlignment = alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__;

  // The spare when the table asks for no more than it holds; a spare that
  // does not fit is dropped.
  T* TakeSpare(size_t bytes) {
    if (!kPlainAlignment || count->spare == nullptr) return nullptr;
    if (bytes > count->spareBytes) {
      count->DropSpare();
      return nullptr;
    }
    T* table = static_cast<T*>(std::exchange(count->spare, nullptr));
    count->spareBytes = count->touched = 0;
    return table;
  }
};

// What the stripes of one database tell it under a memory budget, read
// without their locks (relaxed atomics: figures that steer eviction).
struct DatabaseFigures {
  std::atomic<int64_t> held{0};  // Stripe::HeldBytes summed
  // No entry of the database expires before this (it may be earlier than
  // the soonest, never later): where eviction looks for expired entries first.
  std::atomic<int64_t> nextDue{INT64_MAX};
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
  Found(const Entry* item, const V* value) : item_(item), value_(value) {}

  bool Missing() const { return item_ == nullptr; }
  bool OtherKind() const { return item_ != nullptr && value_ == nullptr; }
  // The live value when it is of kind V, else null.
  const V* Value() const { return value_; }

 private:
  const Entry* item_ = nullptr;
  const V* value_ = nullptr;
};

// What a key holds, seen by a command on strings: its bytes, wherever the
// entry keeps them. Valid until the keyspace's entries change.
class FoundString {
 public:
  FoundString() = default;
  explicit FoundString(const Entry* item) : item_(item) {}

  bool Missing() const { return item_ == nullptr; }
  bool OtherKind() const { return item_ != nullptr && item_->Type() != DataType::String; }
  // The live string's bytes, or none (missing, or of another kind).
  std::optional<std::string_view> Value() const {
    if (item_ == nullptr) return std::nullopt;
    if (item_->HoldsString()) return item_->String();
    if (const auto* value = As<StringValue>(*item_->Object())) return std::string_view(value->Get());
    return std::nullopt;
  }

 private:
  const Entry* item_ = nullptr;
};

template <class V>
class Slot;

// The table's hash of a key: the low half of its 64-bit hash (the stripe is
// chosen by the top bits), which is as many bits as a table of a stripe
// ever uses.
inline uint32_t TableHash(uint64_t hash) { return static_cast<uint32_t>(hash); }
inline uint32_t TableHash(std::string_view key) { return TableHash(util::StringHash()(key)); }

// The table's element: owns one entry, and keeps its key's table hash
// beside it, so that growing the table moves slots without reading a single
// record (reading them, one cache miss each, was most of a growth's time).
// Packed: 12 bytes a slot instead of 16. The entry's address changes when
// its record is rebuilt, which the table need not know: the key, and so the
// hash, stays.
class __attribute__((packed)) EntryHandle {
 public:
  EntryHandle(EntryPtr entry, uint32_t hash) : entry_(entry.release()), hash_(hash) {}
  EntryHandle(EntryHandle&& other) noexcept : entry_(other.entry_), hash_(other.hash_) { other.entry_ = nullptr; }
  EntryHandle& operator=(EntryHandle&& other) noexcept {
    Entry* previous = entry_;
    entry_ = other.entry_;
    hash_ = other.hash_;
    other.entry_ = nullptr;
    Free(previous);
    return *this;
  }
  ~EntryHandle() { Free(entry_); }

  Entry& operator*() const { return *entry_; }
  Entry* operator->() const { return entry_; }
  uint32_t Hash() const { return hash_; }
  // Puts a rebuilt record of the same key in place of this one, freeing it.
  void Replace(EntryPtr entry) const {
    Entry* previous = entry_;
    entry_ = entry.release();
    Free(previous);
  }

 private:
  static void Free(Entry* entry) {
    if (entry != nullptr) EntryDeleter()(entry);
  }

  mutable Entry* entry_;
  uint32_t hash_;
};
static_assert(sizeof(EntryHandle) == 12);

// A lookup by a key's hash alone: how the eviction queues, which hold
// hashes, find their entries (see S3FifoQueues).
struct HashProbe {
  uint64_t hash;
};

// The same by the slot's half of the hash alone, which reads no record: a
// match may be another key with the same half, so the finder checks the
// record's key after (having fetched the records of several lookups at once).
struct TableHashProbe {
  uint64_t hash;
};

struct EntryHash {
  using is_transparent = void;
  size_t operator()(std::string_view key) const { return TableHash(key); }
  size_t operator()(const EntryHandle& handle) const { return handle.Hash(); }
  size_t operator()(HashProbe probe) const { return TableHash(probe.hash); }
  size_t operator()(TableHashProbe probe) const { return TableHash(probe.hash); }
};

struct EntryEq {
  using is_transparent = void;
  static std::string_view KeyOf(std::string_view key) { return key; }
  static std::string_view KeyOf(const EntryHandle& handle) { return handle->Key(); }
  template <class A, class B>
  bool operator()(const A& a, const B& b) const {
    return KeyOf(a) == KeyOf(b);
  }
  // The slot's half of the hash first: the record is read only when it
  // matches. Two live keys with one 64-bit hash would make the queue's entry
  // the other's: the wrong key is evicted, nothing worse.
  bool operator()(const EntryHandle& handle, HashProbe probe) const {
    return handle.Hash() == TableHash(probe.hash) && util::StringHash()(handle->Key()) == probe.hash;
  }
  bool operator()(HashProbe probe, const EntryHandle& handle) const { return (*this)(handle, probe); }
  bool operator()(const EntryHandle& handle, TableHashProbe probe) const {
    return handle.Hash() == TableHash(probe.hash);
  }
  bool operator()(TableHashProbe probe, const EntryHandle& handle) const { return (*this)(handle, probe); }
};

// One stripe of a database: the entries whose keys hash to it, without
// locking; the stripe's lock is held by whoever calls these (see DB).
// Commands see a database through Keyspace, which routes each key to its
// stripe. Reads treat expired entries as absent but never remove them; only
// Del, Cleanup, FlushDB and a move to another stripe remove entries.
//
// Every change to an entry or a value goes through this class: Set, Del,
// Rename and the rest for entries, Slot::Change for a value changed where it
// is. That is what keeps MemoryUsed, the sum of Size() over every entry
// (expired, unswept ones included), a running figure instead of a walk.
class Stripe {
  using Map = absl::flat_hash_set<EntryHandle, EntryHash, EntryEq, CountingAllocator<EntryHandle>>;

 public:
  explicit Stripe(const util::Clock* clock)
      : data_(0, EntryHash(), EntryEq(), Map::allocator_type(&tables_)), clock_(clock) {}
  Stripe(const Stripe&) = delete;
  Stripe& operator=(const Stripe&) = delete;

  int64_t Now() const { return clock_->Now(); }

  // The live entry under key, or null.
  const Entry* FindLive(std::string_view key) const;
  // The key's live value as kind V, or why there is none.
  template <class V>
  Found<V> Find(std::string_view key) const;
  // The key's live string, or why there is none.
  FoundString FindString(std::string_view key) const { return FoundString(FindLive(key)); }
  // As FindString, for a command that then stores a new string in its place
  // (INCR and the like): one lookup for both.
  class StringSlot {
   public:
    const FoundString& Found() const { return found_; }
    // Stores bytes under the key without expiry, as SetString(key, bytes, 0).
    // REQUIRES: no other change to the keyspace since FindStringSlot.
    void Store(std::string_view bytes) { stripe_->StoreStringAt(it_, key_, bytes, 0); }

   private:
    friend class Stripe;
    StringSlot(Stripe& stripe, std::string_view key, Map::iterator it, FoundString found)
        : stripe_(&stripe), key_(key), it_(it), found_(found) {}
    Stripe* stripe_;
    std::string_view key_;
    Map::iterator it_;
    FoundString found_;
  };
  StringSlot FindStringSlot(std::string_view key);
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
  // Stores the string bytes under key with this absolute expiry (0: none),
  // as SetWithExpiration does.
  void SetStringWithExpiration(std::string_view key, std::string_view bytes, int64_t expiration) {
    StoreString(key, bytes, expiration);
  }
  // Stores the string bytes under key, as Set does.
  void SetString(std::string_view key, std::string_view bytes, int64_t ttlMs);
  // Appends data to the key's live string and drops its expiry, as storing
  // the longer string would; returns the new length in bytes.
  // REQUIRES: FindString(key).Value() holds a string.
  int64_t AppendString(std::string_view key, std::string_view data);
  // Makes room for `more` entries at once, before inserting many.
  void Reserve(size_t more);
  // Asks for the table slot key would go to, ahead of inserting many keys.
  void PrefetchSlot(std::string_view key) const { data_.prefetch(key); }
  // The same for every stride-th of keys, before a command works through
  // them: their slots are fetched together instead of one after another.
  void PrefetchSlots(std::span<const std::string_view> keys, size_t stride = 1) const {
    for (size_t i = 0; i < keys.size(); i += stride) data_.prefetch(keys[i]);
  }
  // Looks each key up, so that its entry is in the cache when the command
  // that wants it runs. The lookups do not depend on one another, so the
  // processor overlaps their cache misses, which one command after another
  // would each wait for in turn. Changes nothing.
  void FetchEntries(std::span<const std::string_view> keys) const {
    for (std::string_view key : keys) {
      if (auto it = data_.find(key); it != data_.end()) __builtin_prefetch(&**it);
    }
  }
  int64_t Del(std::span<const std::string_view> keys);
  int64_t Del(std::string_view key) { return Del(std::span<const std::string_view>(&key, 1)); }
  // EXPIRE and PEXPIRE alike: ttl > 0 sets now + ttl ms, anything else makes
  // the entry persistent. False when the key has no live entry.
  bool Expire(std::string_view key, int64_t ttlMs);
  bool Persist(std::string_view key);
  bool Rename(std::string_view key, std::string_view newKey);
  bool RenameNX(std::string_view key, std::string_view newKey);
  // RENAME and RENAMENX (onlyIfAbsent) to a key of another stripe, whose
  // lock the caller holds as well.
  bool RenameInto(std::string_view key, Stripe& to, std::string_view newKey, bool onlyIfAbsent);
  void FlushDB();
  // Removes up to `budget` entries whose expiry is in 1..now (see Entry);
  // returns how many went.
  int64_t Cleanup(size_t budget = SIZE_MAX);
  // True when Cleanup would remove something now: a reader's look, so that
  // the sweep takes the exclusive lock only when there is work under it.
  bool CleanupDue() const;
  // The soonest expiry the sweep would remove (1 and up), or INT64_MAX.
  int64_t NextExpiry() const;

  // Visits every entry, expired ones included: f(std::string_view key, const Entry&).
  template <class F>
  void ForEach(F&& f) const {
    for (const EntryHandle& handle : data_) f(handle->Key(), *handle);
  }
  // Visits every entry live at `now` the way KEYS, SCAN and DBSIZE see it
  // (Entry::FailsScanTest): f(std::string_view key, const Entry&). Callers
  // that walk twice (a count, then the keys) give both walks one instant.
  template <class F>
  void ForEachLive(int64_t now, F&& f) const {
    for (const EntryHandle& handle : data_) {
      if (!handle->FailsScanTest(now)) f(handle->Key(), *handle);
    }
  }
  size_t EntryCount() const { return data_.size(); }
  // The sum of Size() over every entry's value, kept up to date by each change.
  int64_t MemoryUsed() const { return memoryUsed_; }

  // The memory budget all databases share, or null (the default). With one,
  // the keyspace counts the bytes it holds for data into it and keeps the
  // S3-FIFO queues; without, neither costs anything.
  // The database's figures gather every stripe's.
  // REQUIRES: set while the stripe is empty, before any other thread uses it.
  void SetBudget(MemoryBudget* budget, DatabaseFigures* database) {
    budget_ = budget;
    database_ = database;
  }
  bool Budgeted() const { return budget_ != nullptr; }
  // Bytes held for data: records and values as allocated (values' elements
  // estimated per element), table slots, the expiry index and the queues;
  // 0 without a budget. Kept up to date by every change, O(1) each. Readable
  // without the lock (a relaxed figure), to choose a database to evict from.
  int64_t HeldBytes() const { return held_.load(std::memory_order_relaxed); }
  // HeldBytes computed afresh by walking everything: for tests of the running figure.
  int64_t RecountHeld() const;
  // Makes room by one key: an expired entry when one is due (expired keys go
  // before live ones), else the victim S3-FIFO picks, among keys with an
  // expiry only when volatileOnly. False when nothing could go: the keyspace
  // is empty, or (volatileOnly) no key with an expiry turned up within a
  // bounded number of looks. REQUIRES: a budget.
  bool EvictOne(bool volatileOnly) { return Evict(volatileOnly, 1) > 0; }
  // The same for up to `most` keys (at most kEvictBatch): the queue's front
  // keys are looked up together, so that their cache misses overlap instead
  // of coming one after another. Returns how many went.
  int Evict(bool volatileOnly, int most);
  static constexpr int kEvictBatch = 4;
  // How many keys one visit evicts: one while the stripe has few keys, where
  // each one evicted is a large part of what it holds, up to kEvictBatch.
  static int EvictBatchFor(const Stripe& stripe) {
    return static_cast<int>(std::min<size_t>(kEvictBatch, stripe.EntryCount() / 256 + 1));
  }
  // Entries that have an expiry, expired ones included.
  size_t ExpiringCount() const { return expiries_.size(); }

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
    friend class Stripe;
    Map::const_iterator next_;
    uint64_t restarts_ = 0;
  };
  // REQUIRES: the database's exclusive lock; EndWalk before the walk is destroyed.
  void BeginWalk(Walk& walk);
  void EndWalk(Walk& walk);
  // REQUIRES: the database's lock, shared or exclusive; the walk begun.
  // Calls f(std::string_view key, const Entry& item) for the entries
  // that follow, until f returns false or the table ends. False once the
  // walk has visited the last entry.
  template <class F>
  bool StepWalk(Walk& walk, F&& f) const {
    while (walk.next_ != data_.end()) {
      const Entry& entry = **walk.next_;
      ++walk.next_;
      if (!f(entry.Key(), entry)) break;
    }
    return walk.next_ != data_.end();
  }

  // Where a walk that keeps nothing between the holds of the lock goes on
  // (the console's key browser, page by page): places in the table, which
  // hold while the table is not reallocated. The walk visits in table order
  // the entries at places from `from` on; it resumes at the entry at place
  // `at` (found again by its hash) or, when that entry has gone, walks from
  // the first entry past the places before `from`. A table reallocated since
  // starts the walk over. So an entry present for the whole walk is visited
  // at least once, as with a rehash of Walk.
  struct Cursor {
    uint64_t table = 0;  // TableLog::count of the table the places are in
    uint64_t from = 0;
    uint64_t at = 0;
    uint64_t hash = 0;  // of the key at place `at`
    bool operator==(const Cursor&) const = default;
  };
  // REQUIRES: the database's lock, shared or exclusive.
  // Calls f(std::string_view key, const Entry& item) for the entries from
  // the cursor on, expired ones included, until f returns false (that entry
  // then comes first next time) or `steps` entries have been looked at.
  // Returns where to go on, or none once the table has ended.
  template <class F>
  std::optional<Cursor> WalkFrom(const Cursor& cursor, size_t steps, F&& f) const {
    Cursor next{tables_.count, 0, 0, 0};
    auto it = data_.begin();
    if (cursor.table == tables_.count) {
      next.from = cursor.from;
      if (auto found = data_.find(HashProbe{cursor.hash}); found != data_.end() && PlaceOf(found) == cursor.at) {
        it = found;
      }
    }
    for (; it != data_.end(); ++it) {
      const uint64_t place = PlaceOf(it);
      if (place >= next.from && (steps == 0 || !f((*it)->Key(), **it))) {
        return Cursor{next.table, place, place, util::StringHash()((*it)->Key())};
      }
      if (steps == 0) return Cursor{next.table, next.from, place, util::StringHash()((*it)->Key())};
      --steps;
    }
    return std::nullopt;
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
  // Where the sweep starts in the index: an expiry at or below zero is never removed.
  static constexpr ExpiryProbe kFirstSwept{1, std::string_view()};

  void RestartWalks();
  // A slot's number in the table in use, for Cursor.
  uint64_t PlaceOf(Map::const_iterator it) const {
    return (reinterpret_cast<uintptr_t>(&*it) - tables_.last) / sizeof(EntryHandle);
  }
  // Every removal goes through here, so that no walk is left on the entry.
  void EraseEntry(Map::const_iterator it);
  // Adds what a value's size grew by while this lives, also when the change
  // throws half way.
  class SizeChange {
   public:
    SizeChange(Stripe& stripe, const CacheValue& value)
        : stripe_(stripe),
          value_(value),
          before_(value.Size()),
          footprint_(stripe.budget_ ? ValueFootprint(value) : 0) {}
    ~SizeChange() {
      stripe_.memoryUsed_ += value_.Size() - before_;
      if (stripe_.budget_) stripe_.Account(ValueFootprint(value_) - footprint_);
    }
    SizeChange(const SizeChange&) = delete;
    SizeChange& operator=(const SizeChange&) = delete;

   private:
    Stripe& stripe_;
    const CacheValue& value_;
    int64_t before_;
    int64_t footprint_;
  };

  // The budget's bookkeeping; each REQUIRES a budget.
  void Account(int64_t delta) {
    held_.store(held_.load(std::memory_order_relaxed) + delta, std::memory_order_relaxed);
    database_->held.fetch_add(delta, std::memory_order_relaxed);
    budget_->Add(delta);
  }
  // What an entry holds (record and value), a value, an expiry index record.
  static int64_t Footprint(const Entry& entry);
  static int64_t ValueFootprint(const CacheValue& value);
  static int64_t IndexFootprint(std::string_view key);
  // Counts the table's and the queues' bytes again after they may have changed.
  void SyncTableBytes();
  void SyncQueueBytes();
  // A new key joins the queues: the main one if the ghost remembers it.
  void Admit(Entry& entry, uint64_t hash);  // hash: the key's, as the insert computed it
  // An entry goes (deleted, expired, evicted): its bytes and its queue place.
  void Release(const Entry& entry);
  void CompactQueues();

  // ttl > 0: now + ttl ms (clamped); otherwise no expiry, and no clock read.
  int64_t ExpiryAfter(int64_t ttlMs) const;
  bool IsLive(const EntryHandle& handle) const;
  // The key's place in the table when its entry is live, else end(): every
  // lookup that treats an expired entry as absent goes through one of these.
  // Without an instant the clock is read only for an entry with an expiry.
  Map::const_iterator LiveEntry(std::string_view key) const;
  Map::const_iterator LiveEntry(std::string_view key, int64_t now) const;
  // Stores value under key with an absolute expiry (0: none), replacing any
  // entry there; a short string is kept in the entry itself.
  const EntryHandle& Store(std::string_view key, std::unique_ptr<CacheValue> value, int64_t expiration);
  const EntryHandle& StoreString(std::string_view key, std::string_view bytes, int64_t expiration);
  // The same, for a key already looked up: it is the key's place in the
  // table, or end() when the key has none.
  const EntryHandle& StoreStringAt(Map::iterator it, std::string_view key, std::string_view bytes, int64_t expiration);
  // Puts a new record in place of the key's entry (it), or inserts it (it is
  // end). Room is made before an insertion, so it never reorganises the
  // table in place: every reorganisation allocates a new table, and the
  // walks are told.
  const EntryHandle& Put(Map::iterator it, EntryPtr entry);
  // Readies the block the table grows into next, a page per call, once the
  // table is in the last eighth before its growth (see TableLog).
  void ReadyGrowth();
  // Bytes of the table in use, and of its spare.
  int64_t TableBytes() const;
  // Keeps the expiry index in step with an entry's expiry going from `from` to `to`.
  void IndexExpiry(std::string_view key, int64_t from, int64_t to);
  void SetExpiration(const EntryHandle& handle, int64_t expiration);
  void Erase(Map::const_iterator it);
  // The entry moves to a record under newKey in `to` (this stripe or another).
  void MoveEntry(Map::const_iterator from, Stripe& to, std::string_view newKey);

  TableLog tables_;  // tables allocated for data_
  Map data_;
  std::vector<Walk*> walks_;
  // (expiry, key) of every entry that has an expiry, soonest first: Cleanup
  // takes from the front instead of walking the whole map.
  // A B-tree packs many records per node: far less memory per expiring key
  // than a node-per-record tree.
  absl::btree_set<std::pair<int64_t, std::string>, ExpiryOrder> expiries_;
  int64_t memoryUsed_ = 0;
  const util::Clock* clock_;
  MemoryBudget* budget_ = nullptr;
  DatabaseFigures* database_ = nullptr;
  std::atomic<int64_t> held_{0};
  int64_t tableBytes_ = 0;  // of data_'s slots, as last counted into held_
  int64_t queueBytes_ = 0;  // of queues_, likewise
  // With a budget only, made at the first key: of the thousands of stripes
  // of sixteen databases most may never hold one, and each queue's first
  // block alone is half a kilobyte.
  std::unique_ptr<S3FifoQueues> queues_;
};

// A writer's view of one key: what Find shows, and the one way to change the
// value where it is stored. Valid until the keyspace's entries change by
// other means.
template <class V>
class Slot {
 public:
  static_assert(!std::is_same_v<V, StringValue>, "strings change through SetString and AppendString");

  bool Missing() const { return handle_ == nullptr; }
  bool OtherKind() const { return handle_ != nullptr && value_ == nullptr; }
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
      handle_ = &stripe_->Store(key_, std::move(created), 0);
      value_ = fresh;
    }
    using Result = decltype(change(*value_));
    if constexpr (std::is_void_v<Result>) {
      {
        Stripe::SizeChange accounted(*stripe_, *value_);
        change(*value_);
      }
      if (after != AfterChange::KeepExpiry) DropExpiry();  // no result: done once it returns
    } else {
      Result result = [&]() -> Result {
        Stripe::SizeChange accounted(*stripe_, *value_);
        return change(*value_);
      }();
      if (after == AfterChange::DropExpiry || (after == AfterChange::DropExpiryIfDone && result)) DropExpiry();
      return result;
    }
  }

 private:
  friend class Stripe;

  Slot(Stripe& stripe, std::string_view key, const EntryHandle* handle, V* value)
      : stripe_(&stripe), key_(key), handle_(handle), value_(value) {}

  void DropExpiry() {
    if ((*handle_)->HasExpiry()) stripe_->SetExpiration(*handle_, 0);
  }

  Stripe* stripe_;
  std::string_view key_;
  const EntryHandle* handle_;
  V* value_;
};

template <class V>
Found<V> Stripe::Find(std::string_view key) const {
  static_assert(!std::is_same_v<V, StringValue>, "strings are read through FindString");
  const Entry* item = FindLive(key);
  if (item == nullptr) return {};
  return {item, item->HoldsString() ? nullptr : As<V>(*item->Object())};
}

template <class V>
Slot<V> Stripe::Find(std::string_view key) {
  const auto it = LiveEntry(key);
  if (it == data_.end()) return Slot<V>(*this, key, nullptr, nullptr);
  return Slot<V>(*this, key, &*it, (*it)->HoldsString() ? nullptr : As<V>(*(*it)->Object()));
}

}  // namespace quorvel::cache
