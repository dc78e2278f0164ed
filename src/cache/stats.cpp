#include "cache/stats.h"

#include <cassert>

namespace quorvel::cache {

StatsCounters::StatsCounters(std::span<const std::string_view> knownNames) {
  for (std::string_view name : knownNames) {
    if (slots_.contains(name)) continue;
    slots_.emplace(name, static_cast<int>(names_.size()));
    names_.emplace_back(name);
  }
  for (Shard& shard : shards_) {
    shard.commands = std::make_unique<std::atomic<int64_t>[]>(names_.size());
  }
}

StatsCounters::Shard& StatsCounters::MyShard() {
  static std::atomic<size_t> nextShard{0};
  thread_local const size_t mine = nextShard.fetch_add(1, std::memory_order_relaxed) % kShards;
  return shards_[mine];
}

int StatsCounters::SlotOf(std::string_view name) const {
  auto it = slots_.find(name);
  return it == slots_.end() ? -1 : it->second;
}

void StatsCounters::RecordSlot(int slot) {
  assert(slot >= 0 && static_cast<size_t>(slot) < names_.size());
  MyShard().commands[static_cast<size_t>(slot)].fetch_add(1, std::memory_order_relaxed);
}

void StatsCounters::RecordName(std::string_view name) {
  if (int slot = SlotOf(name); slot >= 0) return RecordSlot(slot);
  util::MutexLock lock(unknownMu_);
  if (auto it = unknown_.find(name); it != unknown_.end()) {
    ++it->second;
  } else if (unknown_.size() < kMaxUnknownNames) {
    unknown_.emplace(name, 1);
  }
}

void StatsCounters::RecordHit() { MyShard().hits.fetch_add(1, std::memory_order_relaxed); }
void StatsCounters::RecordMiss() { MyShard().misses.fetch_add(1, std::memory_order_relaxed); }

Stats StatsCounters::Snapshot() const {
  Stats stats;
  for (size_t slot = 0; slot < names_.size(); ++slot) {
    int64_t total = 0;
    for (const Shard& shard : shards_) total += shard.commands[slot].load(std::memory_order_relaxed);
    if (total > 0) stats.CommandCount.emplace(names_[slot], total);
  }
  for (const Shard& shard : shards_) {
    stats.HitCount += shard.hits.load(std::memory_order_relaxed);
    stats.MissCount += shard.misses.load(std::memory_order_relaxed);
  }
  util::MutexLock lock(unknownMu_);
  for (const auto& [name, count] : unknown_) stats.CommandCount.emplace(name, count);
  return stats;
}

}  // namespace quorvel::cache
