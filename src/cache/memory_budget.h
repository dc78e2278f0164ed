#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::cache {

// What the server does when data would pass the memory budget ([server]
// eviction in config.ini).
enum class EvictionMode : uint8_t {
  Off,       // no budget: max_memory is read and checked only
  Reject,    // writes that need memory are refused at the budget
  Any,       // keys of any database make room, by S3-FIFO
  Volatile,  // only keys with an expiry make room; refused when none is left
};

// The mode named in config.ini, or none for an unknown name.
std::optional<EvictionMode> ParseEvictionMode(std::string_view name);
std::string_view EvictionModeName(EvictionMode mode);

// The one budget all sixteen databases share. Each keyspace adds what it
// holds for data to Held() as it changes; the writers read it to decide
// whether to make room. Relaxed atomics: the figure steers eviction, nothing
// is ordered by it.
class MemoryBudget {
 public:
  MemoryBudget(EvictionMode mode, int64_t limitBytes) : mode_(mode), limit_(limitBytes) {}

  EvictionMode Mode() const { return mode_; }
  int64_t Limit() const { return limit_; }
  int64_t Held() const { return held_.load(std::memory_order_relaxed); }
  int64_t Evicted() const { return evicted_.load(std::memory_order_relaxed); }
  // Whether `more` bytes fit beside what is held.
  bool Fits(int64_t more) const { return Held() + more <= limit_; }

  void Add(int64_t delta) { held_.fetch_add(delta, std::memory_order_relaxed); }
  void CountEviction() { evicted_.fetch_add(1, std::memory_order_relaxed); }

  // The error replies of a refused write: the budget is full, or the one
  // write is larger than the whole budget.
  std::string FullError() const;
  std::string TooLargeError() const;

 private:
  const EvictionMode mode_;
  const int64_t limit_;
  std::atomic<int64_t> held_{0};
  std::atomic<int64_t> evicted_{0};
};

// Bytes the allocator hands out for a request of n bytes (glibc: 8 bytes of
// header, 16-byte steps, 32 at least): what a record or a buffer really costs.
constexpr int64_t AllocatedBytes(size_t n) {
  const size_t chunk = (n + 8 + 15) & ~size_t{15};
  return static_cast<int64_t>(chunk < 32 ? 32 : chunk);
}

}  // namespace quorvel::cache
