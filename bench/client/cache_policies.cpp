#include "cache_policies.h"

#include <algorithm>
#include <cassert>
#include <deque>
#include <set>
#include <utility>
#include <vector>

namespace quorvel::bench {

std::string_view PolicyName(Policy policy) {
  switch (policy) {
    case Policy::kLru:
      return "LRU";
    case Policy::kClock:
      return "CLOCK";
    case Policy::kSieve:
      return "SIEVE";
    case Policy::kS3Fifo:
      return "S3-FIFO";
    case Policy::kLfu:
      return "LFU";
    case Policy::kLfuAging:
      return "LFU, aging";
    case Policy::kSieveProbation:
      return "SIEVE, probation";
  }
  return "?";
}

namespace {

constexpr uint32_t kNone = UINT32_MAX;

// Doubly linked queues threaded through per-key arrays; a key is in at most
// one queue at a time, so the queues of one model share the arrays.
class Links {
 public:
  struct Queue {
    uint32_t newest = kNone;
    uint32_t oldest = kNone;
    uint64_t count = 0;
    uint64_t cost = 0;
  };

  explicit Links(uint64_t keySpace) : newer_(keySpace, kNone), older_(keySpace, kNone) {}

  void PushNewest(Queue& q, uint32_t key, uint32_t cost) {
    newer_[key] = kNone;
    older_[key] = q.newest;
    if (q.newest != kNone) newer_[q.newest] = key;
    q.newest = key;
    if (q.oldest == kNone) q.oldest = key;
    ++q.count;
    q.cost += cost;
  }
  void Remove(Queue& q, uint32_t key, uint32_t cost) {
    const uint32_t n = newer_[key], o = older_[key];
    (n != kNone ? older_[n] : q.newest) = o;
    (o != kNone ? newer_[o] : q.oldest) = n;
    --q.count;
    q.cost -= cost;
  }
  uint32_t Newer(uint32_t key) const { return newer_[key]; }

 private:
  std::vector<uint32_t> newer_, older_;
};

// What every model keeps per key: whether it is cached, and its cost.
class ModelBase : public CacheModel {
 public:
  ModelBase(uint64_t capacity, uint64_t keySpace) : CacheModel(capacity), cost_(keySpace, 0) {}
  bool Holds(uint32_t key) const override { return cost_[key] != 0; }

 protected:
  void Admit(uint32_t key, uint32_t cost) {
    cost_[key] = cost;
    ++keys_;
    used_ += cost;
  }
  void Drop(uint32_t key) {
    ++evictions_;
    ++examined_;
    --keys_;
    used_ -= cost_[key];
    cost_[key] = 0;
  }
  bool Fits(uint32_t cost) const { return cost > 0 && cost <= capacity_; }
  bool Full(uint32_t cost) const { return used_ + cost > capacity_; }
  // SIEVE's step: the hand moves from the oldest towards the newest (and
  // round again), clearing marks, to the first unmarked key, which goes.
  void SieveEvict(Links& links, Links::Queue& q, std::vector<uint8_t>& marks, uint32_t& hand) {
    uint32_t at = hand != kNone ? hand : q.oldest;
    while (marks[at]) {
      ++examined_;
      marks[at] = 0;
      at = links.Newer(at);
      if (at == kNone) at = q.oldest;
    }
    hand = links.Newer(at);
    links.Remove(q, at, cost_[at]);
    Drop(at);
  }

  std::vector<uint32_t> cost_;  // 0: not cached
};

class Lru final : public ModelBase {
 public:
  Lru(uint64_t capacity, uint64_t keySpace) : ModelBase(capacity, keySpace), links_(keySpace) {}
  bool Access(uint32_t key, uint32_t cost) override {
    if (Holds(key)) {
      links_.Remove(q_, key, cost_[key]);
      links_.PushNewest(q_, key, cost_[key]);
      return true;
    }
    if (!Fits(cost)) return false;
    while (Full(cost)) {
      const uint32_t victim = q_.oldest;
      links_.Remove(q_, victim, cost_[victim]);
      Drop(victim);
    }
    links_.PushNewest(q_, key, cost);
    Admit(key, cost);
    return false;
  }

 private:
  Links links_;
  Links::Queue q_;
};

// CLOCK as a FIFO with reinsertion: the oldest key with its bit set goes
// back to the front with the bit cleared, the first one without it is evicted.
class Clock final : public ModelBase {
 public:
  Clock(uint64_t capacity, uint64_t keySpace) : ModelBase(capacity, keySpace), links_(keySpace), ref_(keySpace) {}
  bool Access(uint32_t key, uint32_t cost) override {
    if (Holds(key)) {
      ref_[key] = 1;
      return true;
    }
    if (!Fits(cost)) return false;
    while (Full(cost)) {
      const uint32_t oldest = q_.oldest;
      links_.Remove(q_, oldest, cost_[oldest]);
      if (ref_[oldest]) {
        ++examined_;
        ref_[oldest] = 0;
        links_.PushNewest(q_, oldest, cost_[oldest]);
      } else {
        Drop(oldest);
      }
    }
    ref_[key] = 0;
    links_.PushNewest(q_, key, cost);
    Admit(key, cost);
    return false;
  }

 private:
  Links links_;
  Links::Queue q_;
  std::vector<uint8_t> ref_;
};

// SIEVE: keys stay where they were inserted; the hand walks from the oldest
// towards the newest, clearing visited bits, and evicts the first key whose
// bit is clear, then stays there for the next eviction.
class Sieve final : public ModelBase {
 public:
  Sieve(uint64_t capacity, uint64_t keySpace) : ModelBase(capacity, keySpace), links_(keySpace), visited_(keySpace) {}
  bool Access(uint32_t key, uint32_t cost) override {
    if (Holds(key)) {
      visited_[key] = 1;
      return true;
    }
    if (!Fits(cost)) return false;
    while (Full(cost)) Evict();
    visited_[key] = 0;
    links_.PushNewest(q_, key, cost);
    Admit(key, cost);
    return false;
  }

 private:
  void Evict() { SieveEvict(links_, q_, visited_, hand_); }

  Links links_;
  Links::Queue q_;
  std::vector<uint8_t> visited_;
  uint32_t hand_ = kNone;
};

// The ghost queue: the keys evicted last from the small queue, without
// their values, as many as the main queue holds keys. A key taken out when it
// comes back leaves a stale entry behind, told apart by its number.
class Ghost {
 public:
  explicit Ghost(uint64_t keySpace) : number_(keySpace, 0) {}
  bool Take(uint32_t key) {
    if (number_[key] == 0) return false;
    number_[key] = 0;
    --live_;
    return true;
  }
  void Add(uint32_t key, uint64_t limit) {
    Take(key);
    queue_.push_back({key, ++added_});
    number_[key] = added_;
    ++live_;
    while (live_ > std::max<uint64_t>(limit, 1) || (!queue_.empty() && !Live(queue_.front()))) {
      if (Live(queue_.front())) {
        number_[queue_.front().first] = 0;
        --live_;
      }
      queue_.pop_front();
    }
  }

 private:
  bool Live(const std::pair<uint32_t, uint64_t>& entry) const { return number_[entry.first] == entry.second; }

  std::vector<uint64_t> number_;  // the key's live entry, 0: none
  std::deque<std::pair<uint32_t, uint64_t>> queue_;
  uint64_t added_ = 0;
  uint64_t live_ = 0;
};

// S3-FIFO: new keys enter a small FIFO (10 % of the capacity); one that was
// read while there moves on to the main queue when it reaches the small
// queue's end, the others are evicted into the ghost. A key found in the
// ghost goes straight to the main queue. The main queue is a FIFO whose keys
// with a count above zero go round again with the count decremented, or,
// with sieveMain, a SIEVE queue with one visited bit.
class S3Fifo final : public ModelBase {
 public:
  S3Fifo(uint64_t capacity, uint64_t keySpace, bool sieveMain)
      : ModelBase(capacity, keySpace),
        links_(keySpace),
        freq_(keySpace),
        inMain_(keySpace),
        ghost_(keySpace),
        sieveMain_(sieveMain),
        maxFreq_(sieveMain ? 1 : 3),
        smallCapacity_(std::max<uint64_t>(capacity / 10, 1)) {}

  bool Access(uint32_t key, uint32_t cost) override {
    if (Holds(key)) {
      freq_[key] = static_cast<uint8_t>(std::min<int>(freq_[key] + 1, maxFreq_));
      return true;
    }
    if (!Fits(cost)) return false;
    while (Full(cost)) Evict();
    freq_[key] = 0;
    if (ghost_.Take(key)) {
      PushMain(key, cost);
    } else {
      inMain_[key] = 0;
      links_.PushNewest(small_, key, cost);
    }
    Admit(key, cost);
    return false;
  }

 private:
  void PushMain(uint32_t key, uint32_t cost) {
    inMain_[key] = 1;
    links_.PushNewest(main_, key, cost);
  }

  void Evict() {
    if (small_.count > 0 && (small_.cost >= smallCapacity_ || main_.count == 0)) {
      EvictSmall();
    } else {
      EvictMain();
    }
  }

  // Moves read keys on to the main queue until one unread key is evicted.
  void EvictSmall() {
    while (small_.count > 0) {
      const uint32_t oldest = small_.oldest;
      const uint32_t cost = cost_[oldest];
      links_.Remove(small_, oldest, cost);
      if (freq_[oldest] > 0) {
        ++examined_;
        if (sieveMain_) freq_[oldest] = 0;
        PushMain(oldest, cost);
      } else {
        ghost_.Add(oldest, main_.count);
        Drop(oldest);
        return;
      }
    }
  }

  void EvictMain() {
    if (sieveMain_) return SieveEvict(links_, main_, freq_, hand_);
    for (;;) {
      const uint32_t oldest = main_.oldest;
      const uint32_t cost = cost_[oldest];
      links_.Remove(main_, oldest, cost);
      if (freq_[oldest] == 0) {
        Drop(oldest);
        return;
      }
      ++examined_;
      --freq_[oldest];
      links_.PushNewest(main_, oldest, cost);
    }
  }

  Links links_;
  Links::Queue small_, main_;
  std::vector<uint8_t> freq_;
  std::vector<uint8_t> inMain_;
  Ghost ghost_;
  bool sieveMain_;
  int maxFreq_;
  uint64_t smallCapacity_;
  uint32_t hand_ = kNone;  // the SIEVE hand in the main queue
};

// LFU with exact counts: every request for a key counts, cached or not, and
// the count outlives an eviction, so in the long run the cache holds the keys
// asked for most. Among the least frequent keys the least recently used goes.
// With aging, every count is halved (rounded up) after 10 × (keys held)
// requests since the last halving, so keys popular long ago lose their lead.
class Lfu final : public ModelBase {
 public:
  Lfu(uint64_t capacity, uint64_t keySpace, bool aging)
      : ModelBase(capacity, keySpace), count_(keySpace, 0), lastUse_(keySpace, 0), aging_(aging) {}

  bool Access(uint32_t key, uint32_t cost) override {
    ++tick_;
    if (aging_ && ++sinceHalving_ >= 10 * std::max<uint64_t>(keys_, 1)) Halve();
    const bool hit = Holds(key);
    if (hit) heap_.erase(Order(key));
    count_[key] = std::min<uint64_t>(count_[key] + 1, kMaxCount);
    lastUse_[key] = tick_;
    if (!hit) {
      if (!Fits(cost)) return false;
      while (Full(cost)) {
        const uint32_t victim = heap_.begin()->second;
        heap_.erase(heap_.begin());
        Drop(victim);
      }
      Admit(key, cost);
    }
    heap_.insert(Order(key));
    return hit;
  }

 private:
  static constexpr int kTickBits = 40;
  static constexpr uint64_t kMaxCount = (uint64_t{1} << (64 - kTickBits)) - 1;

  std::pair<uint64_t, uint32_t> Order(uint32_t key) const {
    return {(count_[key] << kTickBits) | (lastUse_[key] & ((uint64_t{1} << kTickBits) - 1)), key};
  }

  void Halve() {
    sinceHalving_ = 0;
    for (uint64_t& c : count_) c = (c + 1) / 2;
    std::set<std::pair<uint64_t, uint32_t>> halved;
    for (const auto& entry : heap_) halved.insert(Order(entry.second));
    heap_ = std::move(halved);
  }

  std::set<std::pair<uint64_t, uint32_t>> heap_;  // cached keys by (count, last use)
  std::vector<uint64_t> count_;
  std::vector<uint64_t> lastUse_;
  bool aging_;
  uint64_t tick_ = 0;
  uint64_t sinceHalving_ = 0;
};

}  // namespace

std::unique_ptr<CacheModel> MakeCache(Policy policy, uint64_t capacity, uint64_t keySpace) {
  switch (policy) {
    case Policy::kLru:
      return std::make_unique<Lru>(capacity, keySpace);
    case Policy::kClock:
      return std::make_unique<Clock>(capacity, keySpace);
    case Policy::kSieve:
      return std::make_unique<Sieve>(capacity, keySpace);
    case Policy::kS3Fifo:
      return std::make_unique<S3Fifo>(capacity, keySpace, false);
    case Policy::kLfu:
      return std::make_unique<Lfu>(capacity, keySpace, false);
    case Policy::kLfuAging:
      return std::make_unique<Lfu>(capacity, keySpace, true);
    case Policy::kSieveProbation:
      return std::make_unique<S3Fifo>(capacity, keySpace, true);
  }
  return nullptr;
}

MissCounts Replay(CacheModel& model, std::span<const uint32_t> keys, std::span<const uint32_t> costs) {
  MissCounts counts;
  for (size_t i = 0; i < keys.size(); ++i) {
    const uint32_t key = keys[i];
    const bool hit = model.Access(key, costs.empty() ? 1 : costs[key]);
    counts.Add(i, keys.size(), !hit);
  }
  return counts;
}

}  // namespace quorvel::bench
