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
  for (auto& db : dbs_) db->WithWriteAll([](Keyspace& k) { k.FlushDB(); });
  if (budget_) trimWanted_.store(true, std::memory_order_relaxed);
}

Stats Cache::GetStats() {
  std::lock_guard statsLock(statsMu_);
  Stats stats = counters_.Snapshot();
  std::shared_lock lock(mu_);
  for (auto& db : dbs_) stats.MemoryUsed += db->MemoryUsed();
  if (budget_) {
    stats.Budget = StatsBudget{budget_->Limit(), budget_->Held(), budget_->Evicted()};
  }
  return stats;
}

bool Cache::CleanupTick() {
  std::shared_lock lock(mu_);
  bool backlog = false;
  for (auto& db : dbs_) {
    const int64_t held = db->HeldBytes();
    for (size_t stripe = 0; stripe < kStripes; ++stripe) {
      if (!db->WithStripeRead(stripe, [](const Stripe& s) { return s.CleanupDue(); })) continue;
      const int64_t removed = db->WithStripeWrite(stripe, [](Stripe& s) { return s.Cleanup(kCleanupBudget); });
      backlog = backlog || static_cast<size_t>(removed) >= kCleanupBudget;
    }
    if (budget_) freedSinceTrim_ += held - db->HeldBytes();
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

// A cheap random number of the calling thread's own (xorshift): where
// eviction looks, nothing more.
uint64_t NextRandom() {
  thread_local uint64_t state = 0x9E3779B97F4A7C15ull ^ reinterpret_cast<uintptr_t>(&state);
  state ^= state << 13;
  state ^= state >> 7;
  state ^= state << 17;
  return state;
}

// A database to evict from, drawn in proportion to what each holds, so that
// a database nobody writes to any more gives its room up over time too.
size_t DrawByShare(const std::array<std::unique_ptr<DB>, Cache::kDatabases>& dbs) {
  int64_t held[Cache::kDatabases];
  int64_t total = 0;
  for (size_t i = 0; i < dbs.size(); ++i) total += held[i] = std::max<int64_t>(dbs[i]->HeldBytes(), 0);
  if (total == 0) return 0;
  auto point = static_cast<int64_t>(NextRandom() % static_cast<uint64_t>(total));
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
  for (auto& db : dbs_) db->SetBudget(budget_.get());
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

// Locking: the writer holds its own stripes' locks and takes another's only
// with try_lock, so two writers evicting from each other's stripes never
// wait for one another; a stripe that is busy is left for its own next
// write to trim.
bool Cache::EvictFromStripe(size_t dbIndex, size_t stripe, size_t ownIndex, Keyspace& own, bool& busy) {
  const bool volatileOnly = budget_->Mode() == EvictionMode::Volatile;
  // A few keys per visit where the stripe has many: their lookups overlap,
  // and the writes that follow find room without a visit of their own.
  const auto evict = [&](Stripe& s) { return s.Evict(volatileOnly, Stripe::EvictBatchFor(s)) > 0; };
  if (dbIndex == ownIndex && own.Held().Has(stripe)) return evict(own.StripeAt(stripe));
  if (dbs_[dbIndex]->StripeHeldBytes(stripe) <= 0) return false;
  bool evicted = false;
  if (!dbs_[dbIndex]->TryWithStripeWrite(stripe, [&](Stripe& s) { evicted = evict(s); })) busy = true;
  return evicted;
}

bool Cache::RemoveOneExpired(size_t dbIndex, size_t ownIndex, Keyspace& own, bool& busy) {
  DB& db = *dbs_[dbIndex];
  const int64_t now = clock_.Now();
  if (db.NextDue() > now) return false;
  // From a stripe further on each time, so that looks spread over the stripes.
  thread_local size_t start = 0;
  int64_t soonest = INT64_MAX;
  bool unknown = false;  // a stripe that could not be looked at
  for (size_t n = 0; n < kStripes; ++n) {
    const size_t stripe = (start + n) % kStripes;
    bool removed = false;
    const auto look = [&](Stripe& s) {
      if (s.CleanupDue()) {
        removed = s.Cleanup(1) > 0;
      }
      soonest = std::min(soonest, s.NextExpiry());
    };
    if (dbIndex == ownIndex && own.Held().Has(stripe)) {
      look(own.StripeAt(stripe));
    } else if (db.StripeHeldBytes(stripe) > 0 && !db.TryWithStripeWrite(stripe, look)) {
      unknown = busy = true;
    }
    if (removed) {
      start = stripe;
      return true;
    }
  }
  if (!unknown) db.SetNextDue(soonest);
  return false;
}

// A database drawn by its share of the memory, then a stripe of it at random:
// each stripe keeps its own queues, and keys are spread evenly over them, so
// the victims of many draws are those one set of queues would have chosen.
// Only when a few draws find nothing does it look everywhere.
Cache::Eviction Cache::EvictSomewhere(size_t ownIndex, Keyspace& own) {
  constexpr int kDraws = 4;
  bool busy = false;
  const size_t victim = DrawByShare(dbs_);
  if (RemoveOneExpired(victim, ownIndex, own, busy)) return Eviction::Done;
  for (int draw = 0; draw < kDraws; ++draw) {
    const uint64_t state = NextRandom();
    const size_t db = draw == 0 ? victim : DrawByShare(dbs_);
    // The fuller of two stripes: the stripes stay even, and each one's
    // queues hold their share of the keys to choose among.
    size_t stripe = state % kStripes;
    const size_t other = (state >> 32) % kStripes;
    if (dbs_[db]->StripeHeldBytes(other) > dbs_[db]->StripeHeldBytes(stripe)) stripe = other;
    if (EvictFromStripe(db, stripe, ownIndex, own, busy)) return Eviction::Done;
  }
  bool evicted = false;
  own.Held().ForEach([&](size_t stripe) {
    if (!evicted) evicted = EvictFromStripe(ownIndex, stripe, ownIndex, own, busy);
  });
  if (evicted) return Eviction::Done;
  for (size_t i = 0; i < dbs_.size(); ++i) {
    if (dbs_[i]->HeldBytes() <= 0) continue;
    for (size_t stripe = 0; stripe < kStripes; ++stripe) {
      if (EvictFromStripe(i, stripe, ownIndex, own, busy)) return Eviction::Done;
    }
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
    // Database by database, largest first, a few keys per hold of each
    // stripe's lock in turn, as clients may already be served.
    uint32_t exhausted = 0;
    while (!budget_->Fits(0) && exhausted != (1u << kDatabases) - 1) {
      size_t largest = 0;
      int64_t most = -1;
      for (size_t i = 0; i < dbs_.size(); ++i) {
        if (!(exhausted & (1u << i)) && dbs_[i]->HeldBytes() > most) most = dbs_[i]->HeldBytes(), largest = i;
      }
      bool evicted = false;
      for (size_t stripe = 0; stripe < kStripes && !budget_->Fits(0); ++stripe) {
        evicted |= dbs_[largest]->WithStripeWrite(stripe, [&](Stripe& s) {
          int n = 0;
          while (n < 16 && !budget_->Fits(0) && s.EvictOne(volatileOnly)) ++n;
          return n > 0;
        });
      }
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
