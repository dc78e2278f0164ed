#pragma once

// Eviction policies as plain models for the offline simulator and the tool's
// LRU comparison: key ids are dense integers, so every structure is an array
// indexed by key rather than a hash table, and a model of a million keys
// replays millions of requests in a second or so.
//
// Capacity is in cost units: give every key a cost of 1 for a capacity in
// keys, or its bytes for a capacity in bytes. Every model evicts until the new
// key fits; a key costing more than the whole capacity is never inserted.

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

namespace quorvel::bench {

enum class Policy {
  kLru,             // exact LRU: a hit moves the key to the front
  kClock,           // FIFO with a reference bit, a set bit buys one more round
  kSieve,           // FIFO whose hand keeps visited keys in place (NSDI'24)
  kS3Fifo,          // small FIFO 10 %, main FIFO with 2-bit counts, ghost of keys (SOSP'23)
  kLfu,             // exact request counts, kept after eviction; the least frequent (then least recent) goes
  kLfuAging,        // LFU whose counts are halved after every 10 × (keys held) requests
  kSieveProbation,  // S3-FIFO's small FIFO and ghost in front of a SIEVE main queue
};
inline constexpr Policy kAllPolicies[] = {Policy::kLru, Policy::kClock,    Policy::kSieve,         Policy::kS3Fifo,
                                          Policy::kLfu, Policy::kLfuAging, Policy::kSieveProbation};
std::string_view PolicyName(Policy policy);

class CacheModel {
 public:
  virtual ~CacheModel() = default;
  // A request for `key` costing `cost`: true on a hit; on a miss the key is
  // inserted, evicting others first. REQUIRES: key < the model's key space.
  virtual bool Access(uint32_t key, uint32_t cost) = 0;
  virtual bool Holds(uint32_t key) const = 0;
  uint64_t Keys() const { return keys_; }
  uint64_t Used() const { return used_; }
  uint64_t Capacity() const { return capacity_; }
  // Evictions so far, and the keys looked at to find them (the victims
  // included): keys sent round again, bits cleared, keys moved between queues.
  uint64_t Evictions() const { return evictions_; }
  uint64_t Examined() const { return examined_; }

 protected:
  explicit CacheModel(uint64_t capacity) : capacity_(capacity) {}
  uint64_t capacity_;
  uint64_t keys_ = 0;
  uint64_t used_ = 0;
  uint64_t evictions_ = 0;
  uint64_t examined_ = 0;
};

std::unique_ptr<CacheModel> MakeCache(Policy policy, uint64_t capacity, uint64_t keySpace);

// Hits and misses of one replay, counted apart for each tenth of the requests
// (the first tenth is the warm-up).
struct MissCounts {
  uint64_t requests[10] = {};
  uint64_t misses[10] = {};
  void Add(uint64_t index, uint64_t total, bool miss) {
    const size_t tenth = static_cast<size_t>(index * 10 / total);
    ++requests[tenth];
    misses[tenth] += miss ? 1 : 0;
  }
  double Tenth(size_t t) const { return requests[t] ? static_cast<double>(misses[t]) / requests[t] : 0; }
  // Over all requests after the warm-up.
  double AfterWarmup() const {
    uint64_t r = 0, m = 0;
    for (size_t t = 1; t < 10; ++t) r += requests[t], m += misses[t];
    return r ? static_cast<double>(m) / static_cast<double>(r) : 0;
  }
};

// Replays `keys` (request i asks for keys[i]) against a model.
MissCounts Replay(CacheModel& model, std::span<const uint32_t> keys, std::span<const uint32_t> costs);

}  // namespace quorvel::bench
