#pragma once

#include <array>
#include <chrono>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <stop_token>
#include <string_view>
#include <thread>

#include "cache/db.h"
#include "cache/stats.h"
#include "util/clock.h"

namespace quorvel::cache {

// Everything the server stores: the sixteen databases (each a DB guarding one
// Keyspace), the statistics, and the cleanup that removes expired entries in
// the background.
class Cache {
 public:
  static constexpr int kDatabases = 16;
  // Entries one cleanup tick removes from one database at most; a tick that
  // hits it is followed by another after a short pause instead of a full period.
  static constexpr size_t kCleanupBudget = 2000;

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
  // One cleanup tick: Keyspace::Cleanup on every database, within the budget;
  // true when some database had more expired entries than the budget allowed.
  bool CleanupTick();

  int64_t Now() const { return clock_.Now(); }

 private:
  void RunCleanup(std::stop_token stop, std::chrono::milliseconds interval);

  util::Clock clock_;
  std::array<std::unique_ptr<DB>, kDatabases> dbs_;
  std::shared_mutex mu_;  // over dbs_: exclusive for whole-keyspace changes
  StatsCounters counters_;
  std::mutex statsMu_;
  std::jthread cleaner_;
};

}  // namespace quorvel::cache
