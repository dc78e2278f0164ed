#include "cache/cache.h"

#include <malloc.h>

#include <condition_variable>

#include "util/console.h"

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
  if (budget_) trimWanted_.store(true, std::memory_order_relaxed);
}

Stats Cache::GetStats() {
  std::lock_guard statsLock(statsMu_);
  Stats stats = counters_.Snapshot();
  std::shared_lock lock(mu_);
  for (auto& db : dbs_) stats.MemoryUsed += db->WithRead([](const Keyspace& k) { return k.MemoryUsed(); });
  if (budget_) {
    stats.Budget = StatsBudget{budget_->Limit(), budget_->Held(), budget_->Evicted()};
  }
  return stats;
}

bool Cache::CleanupTick() {
  std::shared_lock lock(mu_);
  bool backlog = false;
  for (auto& db : dbs_) {
    if (!db->WithRead([](const Keyspace& k) { return k.CleanupDue(); })) continue;
    const int64_t held = db->HeldBytes();
    const int64_t removed = db->WithWrite([](Keyspace& k) { return k.Cleanup(kCleanupBudget); });
    if (budget_) freedSinceTrim_ += held - db->HeldBytes();
    backlog = backlog || static_cast<size_t>(removed) >= kCleanupBudget;
  }
  if (budget_) ReturnFreedMemory(0);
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

namespace quorvel::cache {
namespace {

// Freed bytes worth a malloc_trim: below this the heap keeps them for the
// next writes, which a cache at its budget makes at once anyway.
constexpr int64_t kTrimAfterBytes = int64_t{64} << 20;
constexpr auto kTrimInterval = std::chrono::seconds(1);

// A database to evict from, drawn in proportion to what each holds, so that
// a database nobody writes to any more gives its room up over time too.
size_t DrawByShare(const std::array<std::unique_ptr<DB>, Cache::kDatabases>& dbs) {
  int64_t held[Cache::kDatabases];
  int64_t total = 0;
  for (size_t i = 0; i < dbs.size(); ++i) total += held[i] = std::max<int64_t>(dbs[i]->HeldBytes(), 0);
  if (total == 0) return 0;
  thread_local uint64_t state = 0x9E3779B97F4A7C15ull ^ reinterpret_cast<uintptr_t>(&state);
  state ^= state << 13;
  state ^= state >> 7;
  state ^= state << 17;
  auto point = static_cast<int64_t>(state % static_cast<uint64_t>(total));
  for (size_t i = 0; i < dbs.size(); ++i) {
    if (point < held[i]) return i;
    point -= held[i];
  }
  return dbs.size() - 1;
}

std::string RoundedMiB(int64_t bytes) { return std::to_string((bytes + (1 << 19)) >> 20) + " MiB"; }

}  // namespace

void Cache::SetMemoryBudget(EvictionMode mode, int64_t limitBytes) {
  if (mode == EvictionMode::Off) return;
  budget_ = std::make_unique<MemoryBudget>(mode, limitBytes);
  for (auto& db : dbs_) db->WithWrite([&](Keyspace& k) { k.SetBudget(budget_.get()); });
}

std::optional<std::string> Cache::MakeRoom(size_t ownIndex, Keyspace& own, int64_t growth) {
  MemoryBudget& budget = *budget_;
  // Never paid for by evicting everything: it would not fit anyway.
  if (growth > budget.Limit()) return budget.TooLargeError();
  for (int evicted = 0; !budget.Fits(growth); ++evicted) {
    if (budget.Mode() == EvictionMode::Reject) return budget.FullError();
    if (evicted == kMaxEvictionsPerWrite) break;
    switch (EvictSomewhere(ownIndex, own)) {
      case Eviction::Done:
        continue;
      case Eviction::Busy:
        return std::nullopt;  // others hold what could go; their next writes trim it
      case Eviction::Nothing:
        return budget.FullError();
    }
  }
  return std::nullopt;
}

// Locking: the writer holds its own database's lock and takes another's only
// with try_lock, so two writers evicting from each other's database never
// wait for one another; a database that is busy is left for its own next
// write to trim.
Cache::Eviction Cache::EvictSomewhere(size_t ownIndex, Keyspace& own) {
  const bool volatileOnly = budget_->Mode() == EvictionMode::Volatile;
  bool busy = false;
  const auto evictFrom = [&](size_t index) {
    bool evicted = false;
    if (!dbs_[index]->TryWithWrite([&](Keyspace& k) { evicted = k.EvictOne(volatileOnly); })) busy = true;
    return evicted;
  };
  const size_t victim = DrawByShare(dbs_);
  if (victim != ownIndex && evictFrom(victim)) return Eviction::Done;
  if (own.EvictOne(volatileOnly)) return Eviction::Done;
  for (size_t i = 0; i < dbs_.size(); ++i) {
    if (i != ownIndex && i != victim && dbs_[i]->HeldBytes() > 0 && evictFrom(i)) return Eviction::Done;
  }
  return busy ? Eviction::Busy : Eviction::Nothing;
}

int64_t Cache::TrimAfterLoad() {
  if (!budget_ || budget_->Fits(0)) return 0;
  const int64_t loaded = budget_->Held();
  const std::string over =
      "Memory budget: the snapshot holds " + RoundedMiB(loaded) + ", over the budget of " + RoundedMiB(budget_->Limit());
  if (budget_->Mode() == EvictionMode::Reject) {
    util::PrintLine(over + "; kept whole, writes that need memory are refused until it is below");
    return 0;
  }
  const bool volatileOnly = budget_->Mode() == EvictionMode::Volatile;
  const int64_t evictedBefore = budget_->Evicted();
  {
    std::shared_lock lock(mu_);
    // Database by database, largest first, a slice of keys per hold of its
    // lock, as clients may already be served.
    uint32_t exhausted = 0;
    while (!budget_->Fits(0) && exhausted != (1u << kDatabases) - 1) {
      size_t largest = 0;
      int64_t most = -1;
      for (size_t i = 0; i < dbs_.size(); ++i) {
        if (!(exhausted & (1u << i)) && dbs_[i]->HeldBytes() > most) most = dbs_[i]->HeldBytes(), largest = i;
      }
      const bool evicted = dbs_[largest]->WithWrite([&](Keyspace& k) {
        int n = 0;
        while (n < 1000 && !budget_->Fits(0) && k.EvictOne(volatileOnly)) ++n;
        return n > 0;
      });
      if (!evicted) exhausted |= 1u << largest;
    }
  }
  const int64_t evicted = budget_->Evicted() - evictedBefore;
  util::PrintLine(over + "; evicted " + std::to_string(evicted) + " keys, now " + RoundedMiB(budget_->Held()));
  trimWanted_.store(true, std::memory_order_relaxed);
  return evicted;
}

void Cache::ReturnFreedMemory(int64_t freedBytes) {
  freedSinceTrim_ += freedBytes;
  const bool wanted = trimWanted_.exchange(false, std::memory_order_relaxed);
  if (!wanted && freedSinceTrim_ < kTrimAfterBytes) return;
  const auto now = std::chrono::steady_clock::now();
  if (now - lastTrim_ < kTrimInterval) {
    if (wanted) trimWanted_.store(true, std::memory_order_relaxed);  // soon, then
    return;
  }
  malloc_trim(0);
  lastTrim_ = now;
  freedSinceTrim_ = 0;
}

}  // namespace quorvel::cache
