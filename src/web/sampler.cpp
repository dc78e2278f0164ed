/*
 * Runs a jthread that takes one Sample per kPeriod into a fixed ring of kSamples, which Since
 * copies out oldest first. Each sample reads cumulative counters through ReadTotals and turns them
 * into per-second rates against previous_. The ring and its two indexes change only under mu_,
 * while previous_ is kept outside it by the sampling side.
 */
#include "web/sampler.h"

#include <condition_variable>

namespace quorvel::web {

Sampler::Sampler(cache::Cache& cache, std::function<int64_t()> connectedClients)
    : cache_(cache), connectedClients_(std::move(connectedClients)) {}

void Sampler::Start() {
  // runMu_ orders a Start against a Stop on another thread. A Start while the thread runs does
  // nothing.
  std::lock_guard lock(runMu_);
  if (thread_.joinable()) return;
  thread_ = std::jthread([this](std::stop_token stop) { Run(stop); });
}

void Sampler::Stop() {
  std::lock_guard lock(runMu_);
  thread_ = std::jthread();  // asks the thread to stop and joins it
}

void Sampler::Run(std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any tick;
  std::unique_lock lock(mu);
  Sample ignored;
  previous_ = ReadTotals(ignored);  // the baseline the first second is measured against
  // Deadlines from one start, so the samples stay a period apart however
  // long each takes.
  auto due = std::chrono::steady_clock::now();
  for (;;) {
    due += kPeriod;
    // The predicate is never true, so the wait ends only at the deadline or on a stop request.
    // When a sample overran its period, due is already past and the next sample is taken at once.
    tick.wait_until(lock, stop, due, [] { return false; });
    if (stop.stop_requested()) return;
    SampleNow();
  }
}

Sampler::Totals Sampler::ReadTotals(Sample& sample) const {
  Totals totals;
  const cache::Stats stats = cache_.GetStats();
  totals.at = std::chrono::steady_clock::now();
  for (const auto& [name, count] : stats.CommandCount) totals.commands += count;
  totals.hits = stats.HitCount;
  totals.misses = stats.MissCount;
  totals.evicted = stats.Budget ? stats.Budget->Evicted : 0;
  // Against a budget, the bytes the budget counts, so the chart's two lines compare.
  sample.memoryUsed = stats.Budget ? stats.Budget->Held : stats.MemoryUsed;
  sample.clients = connectedClients_ ? connectedClients_() : 0;
  sample.keys = 0;
  for (int db = 0; db < cache::Cache::kDatabases; ++db) {
    sample.keys += static_cast<int64_t>(
        cache_.GetDB(db)->EntryCount());
  }
  return totals;
}

void Sampler::SampleNow() {
  Sample sample;
  const Totals now = ReadTotals(sample);
  sample.timeMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  if (previous_) {
    // Rates divide by the measured steady-clock gap: 5000 more commands over 1.25 s give 4000 per
    // second.
    const double seconds = std::chrono::duration<double>(now.at - previous_->at).count();
    if (seconds > 0) {
      sample.commandsPerSecond = static_cast<double>(now.commands - previous_->commands) / seconds;
      sample.evictedPerSecond = static_cast<double>(now.evicted - previous_->evicted) / seconds;
    }
    const int64_t hits = now.hits - previous_->hits;
    const int64_t lookups = hits + (now.misses - previous_->misses);
    if (lookups > 0) sample.hitRatio = static_cast<double>(hits) / static_cast<double>(lookups);
  }
  previous_ = now;
  std::lock_guard lock(mu_);
  ring_[next_] = sample;
  next_ = (next_ + 1) % kSamples;
  size_ = std::min(size_ + 1, kSamples);
}

std::vector<Sample> Sampler::Since(int64_t sinceMs) const {
  std::vector<Sample> out;
  std::lock_guard lock(mu_);
  out.reserve(size_);
  for (size_t i = 0; i < size_; ++i) {
    // The oldest sample sits size_ slots behind next_. With a full ring and next_ = 5 it is slot
    // 5; with three samples and next_ = 3 it is slot 0.
    const Sample& sample = ring_[(next_ + kSamples - size_ + i) % kSamples];
    if (sample.timeMs > sinceMs) out.push_back(sample);
  }
  return out;
}

}  // namespace quorvel::web
