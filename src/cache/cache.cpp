#include "cache/cache.h"

#include <condition_variable>

namespace quorvel::cache {

Cache::Cache(std::span<const std::string_view> knownCommands, util::Clock clock)
    : clock_(clock), counters_(knownCommands) {
  for (auto& db : dbs_) db = std::make_unique<DB>(&clock_);
}

Cache::~Cache() {
  if (cleaner_.joinable()) {
    cleaner_.request_stop();
    cleaner_.join();
  }
}

DBRef Cache::GetDB(int64_t index) {
  if (index < 0 || index >= kDatabases) return DBRef(nullptr);
  return DBRef(dbs_[static_cast<size_t>(index)].get());
}

void Cache::FlushAll() {
  std::unique_lock lock(mu_);
  for (auto& db : dbs_) db->WithWrite([](Keyspace& k) { k.FlushDB(); });
}

Stats Cache::GetStats() {
  std::lock_guard statsLock(statsMu_);
  Stats stats = counters_.Snapshot();
  std::shared_lock lock(mu_);
  for (auto& db : dbs_) stats.MemoryUsed += db->WithRead([](const Keyspace& k) { return k.MemoryUsed(); });
  return stats;
}

bool Cache::CleanupTick() {
  std::shared_lock lock(mu_);
  bool backlog = false;
  for (auto& db : dbs_) {
    if (!db->WithRead([](const Keyspace& k) { return k.CleanupDue(); })) continue;
    const int64_t removed = db->WithWrite([](Keyspace& k) { return k.Cleanup(kCleanupBudget); });
    backlog = backlog || static_cast<size_t>(removed) >= kCleanupBudget;
  }
  return backlog;
}

void Cache::StartCleanup(std::chrono::milliseconds interval) {
  if (cleaner_.joinable()) return;
  cleaner_ = std::jthread([this, interval](std::stop_token stop) { RunCleanup(stop, interval); });
}

void Cache::RunCleanup(std::stop_token stop, std::chrono::milliseconds interval) {
  std::mutex mu;
  std::condition_variable_any wake;
  std::unique_lock lock(mu);
  auto wait = interval;
  for (;;) {
    wake.wait_for(lock, stop, wait, [] { return false; });
    if (stop.stop_requested()) return;
    wait = CleanupTick() ? std::chrono::milliseconds(1) : interval;
  }
}

}  // namespace quorvel::cache
