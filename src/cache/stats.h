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

// The live counters. Known command names count into per-thread shards of
// relaxed atomics, so the request path takes no shared lock and threads do not
// fight over cache lines; Snapshot merges the shards.
class StatsCounters {
 public:
  // Names that can be dispatched; at most this many other names are retained.
  static constexpr size_t kMaxUnknownNames = 1000;

  explicit StatsCounters(std::span<const std::string_view> knownNames);

  // The slot of a known name, or -1.
  int SlotOf(std::string_view name) const;
  // REQUIRES: slot is one SlotOf returned, not -1.
  void RecordSlot(int slot);
  void RecordName(std::string_view name);
  void RecordHit();
  void RecordMiss();
  // Everything except MemoryUsed.
  Stats Snapshot() const;

 private:
  static constexpr size_t kShards = 8;
  struct alignas(64) Shard {
    std::unique_ptr<std::atomic<int64_t>[]> commands;
    std::atomic<int64_t> hits{0};
    std::atomic<int64_t> misses{0};
  };

  Shard& MyShard();

  std::vector<std::string> names_;
  util::StringMap<int> slots_;
  Shard shards_[kShards];
  mutable util::Mutex unknownMu_;
  util::StringMap<int64_t> unknown_ ABSL_GUARDED_BY(unknownMu_);
};

}  // namespace quorvel::cache
