#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/mutex.h"
#include "util/string_map.h"

namespace quorvel::cache {

// The memory budget's figures, when one is set.
struct StatsBudget {
  int64_t Limit = 0;    // bytes
  int64_t Held = 0;     // bytes held for data, as the budget counts them
  int64_t Evicted = 0;  // keys evicted since start
};

// A snapshot of the statistics, owned by whoever asked for it.
struct Stats {
  std::map<std::string, int64_t> CommandCount;
  int64_t MemoryUsed = 0;
  int64_t HitCount = 0;
  int64_t MissCount = 0;
  std::optional<StatsBudget> Budget;  // none without a budget
};

// The live counters. Known command names count into a shard of the thread
// that counts (an event loop's, say), written by that thread alone, so the
// request path shares no cache line and takes no lock at any number of
// threads; Snapshot sums the shards.
class StatsCounters {
 public:
  // Names that can be dispatched; at most this many other names are retained.
  static constexpr size_t kMaxUnknownNames = 1000;

  explicit StatsCounters(std::span<const std::string_view> knownNames);

  // The slot of a known name, or -1.
  int SlotOf(std::string_view name) const;
  // REQUIRES: slot is one SlotOf returned, not -1.
  void RecordSlot(int slot) { Bump(MyShard().commands[static_cast<size_t>(slot)]); }
  void RecordName(std::string_view name);
  void RecordHit() { Bump(MyShard().hits); }
  void RecordMiss() { Bump(MyShard().misses); }
  // Everything except MemoryUsed.
  Stats Snapshot() const;

 private:
  struct alignas(64) Shard {
    explicit Shard(size_t names) : commands(std::make_unique<std::atomic<int64_t>[]>(names)) {}
    std::unique_ptr<std::atomic<int64_t>[]> commands;
    std::atomic<int64_t> hits{0};
    std::atomic<int64_t> misses{0};
  };

  // One writer per shard: a plain add, no locked instruction. Atomic still,
  // so that Snapshot may read it meanwhile.
  static void Bump(std::atomic<int64_t>& counter) {
    counter.store(counter.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  }
  Shard& MyShard() {
    for (const Mine& mine : mine_) {
      if (mine.owner == id_) [[likely]]
        return *mine.shard;
    }
    return NewShard();
  }
  // Makes the calling thread a shard of its own.
  Shard& NewShard();

  // The shards the calling thread writes to, by the counters' id; a few, as
  // a test may count into several caches from one thread.
  struct Mine {
    uint64_t owner = 0;
    Shard* shard = nullptr;
  };
  static thread_local Mine mine_[4];

  const uint64_t id_;  // unique to this object among all ever made
  std::vector<std::string> names_;
  util::StringMap<int> slots_;
  mutable util::Mutex shardsMu_;
  std::vector<std::unique_ptr<Shard>> shards_ ABSL_GUARDED_BY(shardsMu_);
  mutable util::Mutex unknownMu_;
  util::StringMap<int64_t> unknown_ ABSL_GUARDED_BY(unknownMu_);
};

}  // namespace quorvel::cache
