// How long the expiry sweep and a table's growth hold one stripe's lock:
// fills database 0 with keys, each expiring, timing every insertion's hold
// (the slow ones are those whose table grew), then sets them all again
// (no growth: the machine's own floor), then lets them all expire and times
// each hold of the sweep, from inside the hold (the frees come after it).
// Prints the median, the 99.9th percentile and the longest of each.
// Run: build-bench/bench/sweep_hold [keys=5000000]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "cache/cache.h"
#include "cache/types/string_value.h"

namespace {

using namespace quorvel;
using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void Report(const char* what, std::vector<double> holds) {
  if (holds.empty()) return;
  std::sort(holds.begin(), holds.end());
  const double p999 = holds[std::min(holds.size() - 1, holds.size() * 999 / 1000)];
  std::printf("%-28s %10zu holds   median %8.3f ms   p99.9 %8.3f ms   max %8.3f ms\n", what, holds.size(),
              holds[holds.size() / 2], p999, holds.back());
}

// SETs key:0 .. key:keys-1, each expiring, each under its own hold; the
// time of each inside its hold.
std::vector<double> TimedSets(cache::DB& db, long keys) {
  std::vector<double> holds;
  holds.reserve(static_cast<size_t>(keys));
  for (long i = 0; i < keys; ++i) {
    const std::string key = "key:" + std::to_string(i);
    db.WithWrite(key, [&](cache::Keyspace& k) {
      const auto start = Clock::now();
      k.SetString(key, "v", 1000);
      holds.push_back(Ms(Clock::now() - start));
    });
  }
  return holds;
}

}  // namespace

int main(int argc, char** argv) {
  const long keys = argc > 1 ? std::atol(argv[1]) : 5'000'000;
  int64_t now = 1'000'000;
  cache::Cache cache({}, util::Clock{[](const void* t) { return *static_cast<const int64_t*>(t); }, &now});
  cache::DB& db = *cache.GetDB(0).Get();

  // Each SET under its own hold, as a client's: the slow ones are those
  // whose table grew.
  const std::vector<double> sets = TimedSets(db, keys);
  Report("SET while the keys grow", sets);
  // The same SETs again over the keys now present: no table grows, so the
  // longest of these is what this machine adds by itself (a virtual
  // machine's pauses, an interrupt), the floor of the figure above.
  Report("SET over present keys", TimedSets(db, keys));
  if (std::getenv("QUORVEL_HOLDS_OVER_MS")) {
    const double over = std::atof(std::getenv("QUORVEL_HOLDS_OVER_MS"));
    for (size_t i = 0; i < sets.size(); ++i) {
      if (sets[i] > over) std::printf("  SET %zu held %.3f ms\n", i, sets[i]);
    }
  }

  now += 2000;  // every key has expired
  std::vector<double> sweeps;
  for (size_t stripe = 0; stripe < cache::kStripes; ++stripe) {
    for (bool more = true; more;) {
      const int64_t removed = db.WithStripeWrite(stripe, [&](cache::Stripe& s) {
        const auto start = Clock::now();
        const int64_t n = s.Cleanup(cache::Cache::kCleanupBudget);
        sweeps.push_back(Ms(Clock::now() - start));
        return n;
      });
      more = static_cast<size_t>(removed) == cache::Cache::kCleanupBudget;
    }
  }
  Report("sweep, per hold", sweeps);
  std::printf("entries left: %zu\n", db.EntryCount());
  return 0;
}
