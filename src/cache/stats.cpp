/*
 * Counts commands, hits and misses into per-thread shards: each thread gets its own shard the
 * first time it records into a given StatsCounters, and finds it again through a small
 * thread-local table keyed by the object's id. Known names map to fixed slots; any other name goes
 * to a locked, capped map. Snapshot sums every shard under the shard lock, then adds the other
 * names.
 */
#include "cache/stats.h"

#include <algorithm>
#include <cassert>

namespace quorvel::cache {

namespace {
std::atomic<uint64_t> lastCountersId{0};
}  // namespace

thread_local StatsCounters::Mine StatsCounters::mine_[4];

StatsCounters::StatsCounters(std::span<const std::string_view> knownNames)
    : id_(lastCountersId.fetch_add(1, std::memory_order_relaxed) + 1) {
  for (std::string_view name : knownNames) {
    // A duplicate keeps its first slot, so slots run 0..n-1 over names_.
    if (slots_.contains(name)) continue;
    slots_.emplace(name, static_cast<int>(names_.size()));
    names_.emplace_back(name);
  }
}

StatsCounters::Shard& StatsCounters::NewShard() {
  auto shard = std::make_unique<Shard>(names_.size());
  Shard* made = shard.get();
  {
    util::MutexLock lock(shardsMu_);
    shards_.push_back(std::move(shard));
  }
  // The oldest of the thread's shards gives its place up; its counts stay.
  std::move_backward(std::begin(mine_), std::end(mine_) - 1, std::end(mine_));
  // The newest goes first; a fifth object recorded into from this thread pushes out the oldest,
  // whose next record makes it a fresh shard.
  mine_[0] = Mine{id_, made};
  return *made;
}

int StatsCounters::SlotOf(std::string_view name) const {
  auto it = slots_.find(name);
  return it == slots_.end() ? -1 : it->second;
}

void StatsCounters::RecordName(std::string_view name) {
  if (int slot = SlotOf(name); slot >= 0) return RecordSlot(slot);
  util::MutexLock lock(unknownMu_);
  if (auto it = unknown_.find(name); it != unknown_.end()) {
    ++it->second;
  } else if (unknown_.size() < kMaxUnknownNames) {
    // Past kMaxUnknownNames distinct names, new ones are dropped while held ones keep counting.
    unknown_.emplace(name, 1);
  }
}


Stats StatsCounters::Snapshot() const {
  Stats stats;
  {
    util::MutexLock lock(shardsMu_);
    for (size_t slot = 0; slot < names_.size(); ++slot) {
      int64_t total = 0;
      for (const auto& shard : shards_) total += shard->commands[slot].load(std::memory_order_relaxed);
      // Names that summed to zero are left out.
      if (total > 0) stats.CommandCount.emplace(names_[slot], total);
    }
    for (const auto& shard : shards_) {
      stats.HitCount += shard->hits.load(std::memory_order_relaxed);
      stats.MissCount += shard->misses.load(std::memory_order_relaxed);
    }
  }
  util::MutexLock lock(unknownMu_);
  for (const auto& [name, count] : unknown_) stats.CommandCount.emplace(name, count);
  return stats;
}

}  // namespace quorvel::cache
