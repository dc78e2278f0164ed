#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "cache/db.h"
#include "cache/memory_budget.h"
#include "cache/stats.h"
#include "util/clock.h"

namespace quorvel::cache {

// Everything the server stores: the sixteen databases (each a DB of locked
// stripes), the statistics, and the cleanup that removes expired entries in
// the background.
class Cache {
 public:
  static constexpr int kDatabases = 16;
  // Entries one cleanup tick removes from one stripe at most, in one hold of
  // its lock; a tick that hits it is followed by another after a short pause
  // instead of a full period.
  static constexpr size_t kCleanupBudget = 1000;

  // knownCommands are the dispatchable names, counted without a lock.
  explicit Cache(std::span<const std::string_view> knownCommands = {}, util::Clock clock = {});
  ~Cache();
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

  // The database with that index, or none outside 0..15. Needs no lock: the
  // table of databases never changes after construction.
  DBRef GetDB(int64_t index);
  void FlushAll();

  void RecordCommand(std::string_view name) { counters_.RecordName(name); }
  void RecordCommandSlot(int slot) { counters_.RecordSlot(slot); }
  int CommandSlot(std::string_view name) const { return counters_.SlotOf(name); }
  // The live counters, for the commands that count hits and misses.
  StatsCounters& Counters() { return counters_; }
  // Counts and MemoryUsed as of now; MemoryUsed is the sum of the databases'
  // running totals, so this does not walk the entries.
  Stats GetStats();

  // Starts the background cleanup, one tick per interval.
  void StartCleanup(std::chrono::milliseconds interval);
  // One cleanup tick: Stripe::Cleanup on every stripe of every database,
  // within the budget per stripe; true when some stripe had more expired
  // entries than the budget allowed.
  bool CleanupTick();

  int64_t Now() const { return clock_.Now(); }

  // Puts every database under one memory budget of limitBytes, kept as the
  // mode says; Off leaves the cache as it is. REQUIRES: before anything is
  // stored and before other threads use the cache.
  void SetMemoryBudget(EvictionMode mode, int64_t limitBytes);
  // The budget, or null when there is none.
  const MemoryBudget* Budget() const { return budget_.get(); }

  // Runs a writing command, f(Keyspace&), on database `index` under the
  // exclusive locks of `stripes` (those of its keys) and within the budget:
  // `growth` is an upper bound of the bytes it adds, or -1 for a command that
  // never needs memory (a delete, an expiry). Before f, room is made: by
  // evicting (Any, Volatile) until `growth` more bytes fit, or not at all
  // (Reject). A write larger than the whole budget, or one that finds no
  // room, is not run: the error it gets instead is returned. After f,
  // whatever the estimate missed is evicted. Without a budget this is
  // DB::WithWrite. REQUIRES: index in 0..15.
  template <class F>
  std::optional<std::string> Write(int64_t index, const StripeSet& stripes, int64_t growth, F&& f);

  // After a snapshot is loaded: one that holds more than the budget loaded
  // whole; this brings it down to the budget as the mode allows and says so
  // in one console line. Returns the keys it evicted.
  int64_t TrimAfterLoad();

  // Most evictions one write makes before it goes ahead over the budget;
  // the writes after it take up the rest.
  static constexpr int kMaxEvictionsPerWrite = 1024;

 private:
  enum class Eviction : uint8_t { Done, Busy, Nothing };

  void RunCleanup(std::stop_token stop, std::chrono::milliseconds interval);
  // REQUIRES: the exclusive locks of own's stripes of database ownIndex.
  std::optional<std::string> MakeRoom(size_t ownIndex, Keyspace& own, int64_t growth);
  Eviction EvictSomewhere(size_t ownIndex, Keyspace& own);
  // Evicts one key from that stripe: from own's when own holds it, else only
  // if its lock is free at once (busy is set when it is not).
  bool EvictFromStripe(size_t dbIndex, size_t stripe, size_t ownIndex, Keyspace& own, bool& busy);
  // Removes one expired entry of the database, if one is due: expired
  // entries go before live ones. The same locking.
  bool RemoveOneExpired(size_t dbIndex, size_t ownIndex, Keyspace& own, bool& busy);
  // Hands freed memory back to the system once enough has been freed (a
  // mass expiry, FLUSHALL), at most once a second; on the cleanup thread.
  void ReturnFreedMemory(int64_t freedBytes);

  util::Clock clock_;
  std::array<std::unique_ptr<DB>, kDatabases> dbs_;
  std::shared_mutex mu_;  // over dbs_: exclusive for whole-keyspace changes
  StatsCounters counters_;
  std::mutex statsMu_;
  std::unique_ptr<MemoryBudget> budget_;
  std::atomic<bool> trimWanted_{false};  // FLUSHALL freed much: trim on the next cleanup tick
  int64_t freedSinceTrim_ = 0;           // the cleanup thread's own
  std::chrono::steady_clock::time_point lastTrim_;
  std::jthread cleaner_;
};

template <class F>
std::optional<std::string> Cache::Write(int64_t index, const StripeSet& stripes, int64_t growth, F&& f) {
  DB& db = *dbs_[static_cast<size_t>(index)];
  if (!budget_) {
    db.WithWrite(stripes, std::forward<F>(f));
    return std::nullopt;
  }
  return db.WithWrite(stripes, [&](Keyspace& keyspace) -> std::optional<std::string> {
    const auto own = static_cast<size_t>(index);
    if (growth >= 0) {
      if (auto refused = MakeRoom(own, keyspace, growth)) return refused;
    }
    f(keyspace);
    MakeRoom(own, keyspace, 0);
    return std::nullopt;
  });
}

}  // namespace quorvel::cache
