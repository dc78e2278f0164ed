#pragma once

#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "cache/cache.h"
#include "cache/rdb/rdb_manager.h"

namespace quorvel::web {

// What the console shows of the command server besides the keyspace, handed
// in by whoever starts both; any part may be missing.
struct ServerFacts {
  std::function<int64_t()> connectedClients;
  std::string eventLoop;                              // e.g. "epoll"
  const cache::rdb::RDBManager* snapshots = nullptr;  // none: no snapshot file
};

// One second of the server, as the dashboard's charts show it.
struct Sample {
  int64_t timeMs = 0;  // wall clock at the end of the second
  double commandsPerSecond = 0;
  double hitRatio = NAN;   // hits / (hits + misses) in the second; NaN without lookups
  int64_t memoryUsed = 0;  // bytes of values, as the dashboard's card; with a budget, the bytes it counts
  int64_t clients = 0;
  int64_t keys = 0;  // entries of all databases, expired ones not yet swept included
  double evictedPerSecond = 0;
};

// Samples the server once a period on a thread of its own and keeps the last
// kSamples in a ring, so a page opened now shows the last ten minutes at once.
// A sample reads counters that exist anyway: the statistics' sums, each
// database's entry count under its shared lock (O(1)), the budget's atomics.
// It takes no exclusive lock and allocates nothing into the ring.
//
// Thread safety: Since and Latest may be called from any thread while the
// sampler runs; the ring is guarded by mu_, which no other lock is taken under.
class Sampler {
 public:
  static constexpr size_t kSamples = 600;
  static constexpr std::chrono::milliseconds kPeriod{1000};

  Sampler(cache::Cache& cache, std::function<int64_t()> connectedClients);
  ~Sampler() { Stop(); }
  Sampler(const Sampler&) = delete;
  Sampler& operator=(const Sampler&) = delete;

  // Starts the thread; the first sample comes one period later.
  void Start();
  // Stops and joins the thread; idempotent.
  void Stop();

  // The samples taken after sinceMs (wall clock), oldest first.
  std::vector<Sample> Since(int64_t sinceMs) const;

  // Takes one sample now, as the thread does once a period: for tests.
  void SampleNow();

 private:
  // The counters one sample turns into rates against the one before.
  struct Totals {
    std::chrono::steady_clock::time_point at;
    int64_t commands = 0;
    int64_t hits = 0;
    int64_t misses = 0;
    int64_t evicted = 0;
  };
  Totals ReadTotals(Sample& sample) const;
  void Run(std::stop_token stop);

  cache::Cache& cache_;
  const std::function<int64_t()> connectedClients_;
  std::optional<Totals> previous_;  // the sampling thread's own (or SampleNow's caller)

  mutable std::mutex mu_;
  std::array<Sample, kSamples> ring_{};  // guarded by mu_
  size_t next_ = 0;                      // guarded by mu_: where the next sample goes
  size_t size_ = 0;                      // guarded by mu_

  std::mutex runMu_;  // over thread_
  std::jthread thread_;
};

}  // namespace quorvel::web
