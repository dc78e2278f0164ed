// The load generator's pieces: latency percentiles, reply framing, request
// templates, the cache-aside trace and the eviction-policy models.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <deque>
#include <map>
#include <numeric>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "cache_policies.h"
#include "latency_histogram.h"
#include "resp_reply.h"
#include "trace.h"
#include "workload.h"

namespace quorvel::bench {
namespace {

// Index and UpperBound must tile the whole uint64 range: each value is at most its bucket's upper
// bound and above the previous bucket's, so buckets neither overlap nor leave gaps. The last check
// limits how far the reported bound may sit above v: for v = 1000 by at most 1000 >> kSubBits.
TEST(LatencyHistogramTest, BucketsTileTheValuesWithBoundedWidth) {
  // 0 and UINT64_MAX are included so the first and last buckets are checked at the ends of the
  // range.
  std::vector<uint64_t> values = {0, 1, 127, 128, 255, 256, 257, 1000, 123456789, UINT64_MAX - 1, UINT64_MAX};
  // Each power of two and its neighbours are added, including 0, 1 and 2 from bit 0, since powers
  // of two are where bucket widths change.
  for (int bit = 0; bit < 64; ++bit) {
    const uint64_t p = uint64_t{1} << bit;
    values.insert(values.end(), {p - 1, p, p + 1});
  }
  for (uint64_t v : values) {
    const size_t i = LatencyHistogram::Index(v);
    EXPECT_GE(LatencyHistogram::UpperBound(i), v) << v;
    // Bucket 0 has no predecessor to compare against.
    if (i > 0) {
      EXPECT_LT(LatencyHistogram::UpperBound(i - 1), v) << v;
    }
    // Values under 256 are exact; the bucket is at most 1/128 of its values wide.
    EXPECT_LE(LatencyHistogram::UpperBound(i) - v, v >> LatencyHistogram::kSubBits) << v;
  }
}

TEST(LatencyHistogramTest, PercentilesWithinTheBucketErrorOfTheExactOnes) {
  std::mt19937_64 rng(7);
  // The rate is 1/2e6, so draws average two million and give a long right tail.
  std::exponential_distribution<double> slow(1.0 / 2e6);  // mean 2 ms in nanoseconds
  const struct {
    const char* name;
    std::vector<uint64_t> values;
  } cases[] = {
      {"one value", {50000}},
      {"ramp", [] {
         std::vector<uint64_t> v;
         for (uint64_t i = 1; i <= 100000; ++i) v.push_back(i * 37);
         return v;
       }()},
      {"long tail", [&] {
         std::vector<uint64_t> v;
         for (int i = 0; i < 200000; ++i) v.push_back(20000 + static_cast<uint64_t>(slow(rng)));
         return v;
       }()},
  };
  for (const auto& c : cases) {
    // Recorded into two histograms and merged, as the worker threads do.
    LatencyHistogram a, b;
    // Odd positions go to a and even ones to b, then b is merged into a, so Merge must add counts
    // and carry the maximum over.
    for (size_t i = 0; i < c.values.size(); ++i) (i % 2 ? a : b).Record(c.values[i]);
    a.Merge(b);
    std::vector<uint64_t> sorted = c.values;
    std::sort(sorted.begin(), sorted.end());
    ASSERT_EQ(a.count(), sorted.size());
    EXPECT_EQ(a.max(), sorted.back()) << c.name;
    for (double p : {50.0, 99.0, 99.9, 100.0}) {
      // Nearest-rank percentile: rank = ceil(p/100 * n). For the ramp, n = 100000 and p = 99.9
      // give rank 99900, so exact is sorted[99899]. For the single value, p50 gives ceil(0.5) = 1.
      const size_t rank = static_cast<size_t>(std::ceil(p / 100 * static_cast<double>(sorted.size())));
      // The max with 1 keeps a rank of 0 from indexing before the first element.
      const uint64_t exact = sorted[std::max<size_t>(rank, 1) - 1];
      const uint64_t got = a.Percentile(p);
      // Percentile reports a bucket's upper bound, so it never falls below the exact value and
      // exceeds it by at most the 1/128 bucket width.
      EXPECT_GE(got, exact) << c.name << " p" << p;
      EXPECT_LE(static_cast<double>(got), static_cast<double>(exact) * (1 + 1.0 / 128)) << c.name << " p" << p;
    }
  }
  // An empty histogram reports 0 for any percentile.
  EXPECT_EQ(LatencyHistogram().Percentile(99), 0u);
}

TEST(ScanReplyTest, FindsWholeRepliesOnly) {
  const struct {
    std::string reply;
    bool error;
  } complete[] = {
      {"+OK\r\n", false},
      {"-ERR no\r\n", true},
      {":42\r\n", false},
      {"$3\r\nabc\r\n", false},
      {"$0\r\n\r\n", false},
      {"$-1\r\n", false},
      {"$4\r\na\r\nb\r\n", false},  // CRLF inside a bulk string
      {"*0\r\n", false},
      {"*-1\r\n", false},
      {"*3\r\n$1\r\na\r\n:1\r\n*2\r\n+x\r\n$-1\r\n", false},
      {"*2\r\n+OK\r\n-ERR inner\r\n", true},
      {"%1\r\n+k\r\n+v\r\n", false},
  };
  for (const auto& c : complete) {
    // A second reply is appended so the scan must stop at the first reply's end. length counts
    // only its bytes, and error is set when any reply in it, nested ones included, is an error.
    const ReplyScan scan = ScanReply(c.reply + "+NEXT\r\n");
    EXPECT_EQ(scan.status, ReplyScan::Status::kComplete) << c.reply;
    EXPECT_EQ(scan.length, c.reply.size()) << c.reply;
    EXPECT_EQ(scan.error, c.error) << c.reply;
    // Every strict prefix, down to the empty string, must read as incomplete rather than
    // malformed.
    for (size_t cut = 0; cut < c.reply.size(); ++cut) {
      EXPECT_EQ(ScanReply(c.reply.substr(0, cut)).status, ReplyScan::Status::kIncomplete) << c.reply << " cut " << cut;
    }
  }
  // These are refused outright: an unknown type byte, a bare CRLF, a non-numeric length, a length
  // of -2, a bulk body longer than its declared length, and a non-numeric array count.
  for (const std::string bad : {"?x\r\n", "\r\n", "$abc\r\n", "$-2\r\n", "$1\r\nabc\r\n", "*x\r\n"}) {
    EXPECT_EQ(ScanReply(bad).status, ReplyScan::Status::kMalformed) << bad;
  }
}

TEST(RequestTemplateTest, PlaceholdersBecomeTwelveDigitNumbers) {
  // Placeholders may sit inside a word, as in "x__rand__y"; words without one are copied
  // unchanged.
  const RequestTemplate request({"MSET", "k:__rand__", "__seq__", "x__rand__y", "plain"});
  std::string out = "prefix";
  uint64_t next = 5;
  // Each __rand__ calls the generator once, in word order, giving 5 and then 6. __seq__ takes the
  // sequence number's last twelve digits, 456789012345 from 123456789012345. Output is appended
  // after the existing "prefix".
  request.AppendTo(out, 123456789012345, [&] { return next++; });
  EXPECT_EQ(out,
            "prefix*5\r\n$4\r\nMSET\r\n$14\r\nk:000000000005\r\n$12\r\n456789012345\r\n"
            "$14\r\nx000000000006y\r\n$5\r\nplain\r\n");
}

TEST(ZipfRanksTest, RankFrequenciesMatchTheExactProbabilities) {
  const struct {
    uint64_t n;
    double exponent;
  } cases[] = {{1, 0.99}, {2, 0.5}, {100, 0.99}, {1000, 1.0}, {1000000, 0.99}, {50, 1.5}};
  constexpr uint64_t kDraws = 1000000;
  for (const auto& c : cases) {
    const ZipfRanks zipf(c.n, c.exponent);
    std::map<uint64_t, uint64_t> seen;
    uint64_t state = 42;
    for (uint64_t i = 0; i < kDraws; ++i) {
      // The sampler's randomness comes from a counter advanced by kGoldenGamma and passed through
      // Mix64, so every run draws the same sequence.
      const uint64_t rank = zipf.Sample([&] { return Mix64(state += kGoldenGamma); });
      // Ranks are zero-based and must stay below n.
      ASSERT_LT(rank, c.n);
      ++seen[rank];
    }
    // Every rank with an expected count of 100 or more lands within five
    // standard deviations of it.
    const std::vector<double> p = ZipfRanks::Probabilities(c.n, c.exponent);
    // The loop stops at the first rank whose expected count falls under 100.
    for (uint64_t r = 0; r < c.n && p[r] * kDraws >= 100; ++r) {
      const double expected = p[r] * kDraws;
      // The tolerance is five binomial standard deviations, sqrt(np(1-p)). The +1 covers n = 1,
      // where p is 1, the deviation is 0 and every draw must be rank 0.
      EXPECT_NEAR(static_cast<double>(seen[r]), expected, 5 * std::sqrt(expected * (1 - p[r])) + 1)
          << "n " << c.n << " exponent " << c.exponent << " rank " << r;
    }
  }
}

TEST(ZipfRanksTest, LogLogSlopeIsTheExponent) {
  // Over a million keys, counts in rank octaves fall by 2^-exponent per octave.
  for (double exponent : {0.7, 0.99, 1.2}) {
    const ZipfRanks zipf(1000000, exponent);
    // Ranks are below 10^6 < 2^20, so floor(log2(rank+1)) never exceeds 19 and twenty octaves
    // suffice.
    std::vector<double> octave(20, 0);
    uint64_t state = 7;
    for (int i = 0; i < 2000000; ++i) {
      const uint64_t rank = zipf.Sample([&] { return Mix64(state += kGoldenGamma); });
      // Rank 0 falls in octave 0, ranks 1 and 2 in octave 1, and ranks 3 to 6 in octave 2.
      octave[static_cast<size_t>(std::log2(static_cast<double>(rank + 1)))] += 1;
    }
    // Octave k holds ranks 2^k..2^(k+1)-1 (1-based): 2^k ranks, each about 2^-ek as likely.
    std::vector<double> xs, ys;
    // Octaves 2 to 13 are fitted, leaving out the first few, which hold few ranks, and the sparse
    // upper ones.
    for (size_t k = 2; k < 14; ++k) {
      xs.push_back(static_cast<double>(k));
      // Dividing by the octave's 2^k ranks gives the average count per rank before the log.
      ys.push_back(std::log2(octave[k] / std::exp2(static_cast<double>(k))));
    }
    const double mx = std::accumulate(xs.begin(), xs.end(), 0.0) / xs.size();
    const double my = std::accumulate(ys.begin(), ys.end(), 0.0) / ys.size();
    double sxy = 0, sxx = 0;
    for (size_t i = 0; i < xs.size(); ++i) sxy += (xs[i] - mx) * (ys[i] - my), sxx += (xs[i] - mx) * (xs[i] - mx);
    // The least-squares slope of log count against octave is -exponent, hence the negation. The
    // tolerance is 0.03.
    EXPECT_NEAR(-sxy / sxx, exponent, 0.03) << exponent;
  }
}

TEST(TraceTest, ScansShiftAndDeterminism) {
  TraceShape shape;
  shape.keys = 1000;
  shape.requests = 20000;
  shape.scanEvery = 6;
  shape.scanCount = 2;
  shape.shift = true;
  const Trace trace(shape), again(shape);
  // Requests 6 and 7 of every 8 are scans of keys never asked for otherwise.
  EXPECT_EQ(trace.KeySpace(), 1000u + 20000 / 8 * 2);
  std::set<uint64_t> scanned;
  std::map<uint64_t, uint64_t> firstHalf, secondHalf;
  for (uint64_t i = 0; i < shape.requests; ++i) {
    const uint64_t key = trace.KeyAt(i);
    ASSERT_EQ(key, again.KeyAt(i)) << i;
    if (i % 8 >= 6) {
      // Scan keys count upward past the Zipf keys: request 14 (period 1, offset 0) reads key 1002.
      EXPECT_EQ(key, 1000 + i / 8 * 2 + (i % 8 - 6)) << i;
      // A scan key is never asked for twice.
      EXPECT_TRUE(scanned.insert(key).second) << i;
    } else {
      ASSERT_LT(key, 1000u) << i;
      // Only Zipf requests are counted, split at the middle of the trace to see the popularity
      // shift.
      ++(i < shape.requests / 2 ? firstHalf : secondHalf)[key];
    }
  }
  auto top = [](const std::map<uint64_t, uint64_t>& counts) {
    return std::max_element(counts.begin(), counts.end(),
                            [](const auto& a, const auto& b) { return a.second < b.second; })
        ->first;
  };
  // Before the shift rank 0 is key 0; after it the popular keys are others.
  EXPECT_EQ(top(firstHalf), 0u);
  EXPECT_NE(top(secondHalf), 0u);
  EXPECT_LT(secondHalf[0], firstHalf[0] / 10);

  shape.seed = 2;
  const Trace other(shape);
  uint64_t same = 0;
  // Only Zipf positions are compared: 125 periods of 6 in the first 1000 requests give 750.
  for (uint64_t i = 0; i < 1000; ++i) same += i % 8 < 6 && other.KeyAt(i) == trace.KeyAt(i) ? 1 : 0;
  EXPECT_LT(same, 150u) << "another seed, another sequence (of 750 Zipf requests)";
}

TEST(TraceTest, ValuesDependOnTheKeyAlone) {
  std::vector<uint32_t> sizes;
  for (uint64_t key = 0; key < 100000; ++key) {
    const uint32_t size = ValueSize(key);
    ASSERT_GE(size, kMinValueBytes);
    ASSERT_LE(size, kMaxValueBytes);
    sizes.push_back(size);
  }
  std::sort(sizes.begin(), sizes.end());
  const double mean = std::accumulate(sizes.begin(), sizes.end(), 0.0) / sizes.size();
  // A median of 150 to 300 bytes against a mean over 1000 shows the size distribution is heavily
  // skewed toward a few large values.
  EXPECT_GT(sizes[sizes.size() / 2], 150u);
  EXPECT_LT(sizes[sizes.size() / 2], 300u);
  EXPECT_GT(mean, 1000);
  EXPECT_LT(mean, 1300);
  EXPECT_GT(sizes[sizes.size() * 995 / 1000], 16384u) << "a few values near the top";

  const std::string value = ValueOf(1234567);
  EXPECT_EQ(value.size(), ValueSize(1234567));
  // The first 13 bytes are the key in 12 zero-padded digits plus a colon; everything after them is
  // lowercase letters.
  EXPECT_TRUE(value.starts_with("000001234567:")) << value;
  EXPECT_EQ(value.find_first_not_of("abcdefghijklmnopqrstuvwxyz", 13), std::string::npos) << value;
  EXPECT_EQ(ValueOf(1234567), value);
  // The neighbouring key's letters differ, so the filler depends on the key and not only on the
  // length.
  EXPECT_NE(ValueOf(1234568).substr(13, 30), value.substr(13, 30));
  EXPECT_EQ(KeyName(42), "trace:000000000042");
  // The key name "trace:" plus 12 digits is 18 bytes, added to the value size.
  EXPECT_EQ(EntryBytes(42), 18 + ValueSize(42));
}

// Hits ('1') and misses ('0') of a run of keys costing 1 each.
std::string HitsOf(CacheModel& cache, const std::vector<uint32_t>& keys) {
  std::string hits;
  for (uint32_t key : keys) hits += cache.Access(key, 1) ? '1' : '0';
  return hits;
}

// Residency is probed key by key through Holds, so the result covers only keys below keySpace.
std::set<uint32_t> Held(const CacheModel& cache, uint32_t keySpace) {
  std::set<uint32_t> held;
  for (uint32_t key = 0; key < keySpace; ++key) {
    if (cache.Holds(key)) held.insert(key);
  }
  return held;
}

TEST(CachePolicyTest, HandWorkedRuns) {
  const std::vector<uint32_t> run = {1, 2, 3, 1, 4, 2, 5, 1, 2, 3};
  const struct {
    Policy policy;
    uint64_t capacity;
    std::vector<uint32_t> keys;
    std::string hits;
    std::set<uint32_t> held;
    uint64_t evictions, examined;
  } cases[] = {
      // LRU: 4 evicts 2 (1 was just read), then 2, 5, 1 each evict the least recent.
      {Policy::kLru, 3, run, "0001000010", {1, 2, 3}, 5, 5},
      // CLOCK: 4 sends 1 round again with its bit cleared and evicts 2; 5 then evicts 1.
      {Policy::kClock, 3, run, "0001000010", {1, 2, 3}, 5, 7},
      // SIEVE: the hand clears 1's bit and evicts 2, then stays put: 2 evicts 3,
      // 5 evicts 4 and 1 survives, unlike in LRU.
      {Policy::kSieve, 3, run, "0001000110", {1, 2, 3}, 4, 6},
      // SIEVE's hand wraps: 1, its bit cleared on the way past, is the next to go.
      {Policy::kSieve, 2, {1, 1, 2, 3, 4}, "01000", {3, 4}, 2, 3},
      // LFU: counts outlive evictions; 2 returns with a count of 2, so the
      // tie with 1 goes by recency and 1 is evicted.
      {Policy::kLfu, 2, {1, 1, 2, 3, 2, 3}, "010000", {2, 3}, 3, 3},
      {Policy::kLfu, 3, run, "0001000110", {1, 2, 3}, 4, 4},
  };
  // LRU at capacity 3, traced: 1, 2, 3 miss; 1 hits; 4 evicts 2; 2 evicts 3; 5 evicts 1; 1 evicts
  // 4; 2 hits; 3 evicts 5. That gives "0001000010", five evictions and {1, 2, 3} held.
  for (const auto& c : cases) {
    auto cache = MakeCache(c.policy, c.capacity, 10);
    EXPECT_EQ(HitsOf(*cache, c.keys), c.hits) << PolicyName(c.policy) << " capacity " << c.capacity;
    EXPECT_EQ(Held(*cache, 10), c.held) << PolicyName(c.policy) << " capacity " << c.capacity;
    // Every access costs 1, so the key count and the bytes used both equal the number held.
    EXPECT_EQ(cache->Keys(), c.held.size());
    EXPECT_EQ(cache->Used(), c.held.size());
    EXPECT_EQ(cache->Evictions(), c.evictions) << PolicyName(c.policy) << " capacity " << c.capacity;
    // Examined can exceed Evictions, as CLOCK's 7 against 5 shows, when a policy passes over
    // entries before choosing one to evict.
    EXPECT_EQ(cache->Examined(), c.examined) << PolicyName(c.policy) << " capacity " << c.capacity;
  }
}

TEST(CachePolicyTest, CapacityInBytes) {
  for (Policy policy : kAllPolicies) {
    auto cache = MakeCache(policy, 10, 10);
    // Capacity is in cost units: 4 + 4 = 8 fits, and adding 5 would make 13, so one 4 is evicted,
    // leaving 9.
    EXPECT_FALSE(cache->Access(1, 4));
    EXPECT_FALSE(cache->Access(2, 4));
    EXPECT_FALSE(cache->Access(3, 5)) << "evicts one key to fit";
    EXPECT_TRUE(cache->Holds(3)) << PolicyName(policy);
    EXPECT_EQ(cache->Keys(), 2u) << PolicyName(policy);
    EXPECT_EQ(cache->Used(), 9u) << PolicyName(policy);
    // A cost above the whole capacity is refused before any eviction, so the 9 units stay used.
    EXPECT_FALSE(cache->Access(4, 11)) << "never fits";
    EXPECT_FALSE(cache->Holds(4)) << PolicyName(policy);
    EXPECT_EQ(cache->Used(), 9u) << PolicyName(policy) << ": nothing evicted for it";
    // Key 3 survived the refused insert, so reading it again hits.
    EXPECT_TRUE(cache->Access(3, 5)) << PolicyName(policy);
  }
}

TEST(CachePolicyTest, S3FifoKeepsReadKeysThroughScans) {
  auto cache = MakeCache(Policy::kS3Fifo, 10, 1000);
  auto lru = MakeCache(Policy::kLru, 10, 1000);
  // Keys 1 to 3, read while in the small queue, move on to the main queue;
  // key 4, evicted unread into the ghost, goes there when it comes back.
  for (CacheModel* c : {cache.get(), lru.get()}) {
    // Each key's second access hits while it is in the small queue.
    for (uint32_t key : {1, 1, 2, 2, 3, 3}) c->Access(key, 1);
    // Eleven keys at cost 1 overflow the capacity of 10, so at least one is evicted.
    for (uint32_t key = 4; key <= 11; ++key) c->Access(key, 1);
  }
  EXPECT_TRUE(cache->Holds(1));
  EXPECT_FALSE(cache->Holds(4));
  // This miss finds 4 in the ghost, so it is inserted straight into the main queue.
  EXPECT_FALSE(cache->Access(4, 1));
  // A scan of one-time keys passes through the small queue; the main queue stays.
  for (uint32_t key = 100; key < 200; ++key) EXPECT_FALSE(cache->Access(key, 1));
  EXPECT_EQ(Held(*cache, 1000).count(1) + Held(*cache, 1000).count(2) + Held(*cache, 1000).count(3), 3u);
  EXPECT_TRUE(cache->Holds(4));
  // The cache stays full, at 10 keys of cost 1.
  EXPECT_EQ(cache->Keys(), 10u);
  for (uint32_t key = 100; key < 200; ++key) lru->Access(key, 1);
  EXPECT_FALSE(lru->Holds(1)) << "LRU loses it";
}

// Plain references, a vector walked from the oldest key to the newest, to
// compare the models with on random runs, costs and all.
struct ReferenceSieve {
  uint64_t capacity, used = 0;
  std::vector<std::pair<uint32_t, uint32_t>> queue;  // key, cost; oldest first
  std::map<uint32_t, bool> visited;
  std::optional<size_t> hand;
  // A hit only sets the visited bit; entries never move, unlike LRU.
  bool Access(uint32_t key, uint32_t cost) {
    for (auto& [k, c] : queue) {
      if (k == key) return visited[key] = true;
    }
    // Oversized entries are refused without evicting anything.
    if (cost > capacity) return false;
    while (used + cost > capacity) {
      // With no hand, the search starts at the oldest entry.
      size_t at = hand.value_or(0);
      // Visited entries are passed over with their bit cleared, wrapping to the oldest. After one
      // full lap every bit is clear, so the loop ends.
      while (visited[queue[at].first]) {
        visited[queue[at].first] = false;
        at = (at + 1) % queue.size();
      }
      used -= queue[at].second;
      queue.erase(queue.begin() + at);
      // After the erase, at points to the next newer entry. If the newest was removed, the hand is
      // unset and the next search starts from the oldest.
      hand = at < queue.size() ? std::optional<size_t>(at) : std::nullopt;
    }
    queue.push_back({key, cost});
    // A new entry goes in at the newest end with its bit clear.
    visited[key] = false;
    used += cost;
    return false;
  }
};

struct ReferenceS3Fifo {
  uint64_t capacity, used = 0, smallUsed = 0;
  std::deque<uint32_t> small, main, ghost;
  // Access counts are capped at 3.
  std::map<uint32_t, int> freq;
  // A key is resident exactly while it has an entry here.
  std::map<uint32_t, uint32_t> costs;
  bool Access(uint32_t key, uint32_t cost) {
    if (costs.contains(key)) {
      freq[key] = std::min(freq[key] + 1, 3);
      return true;
    }
    if (cost > capacity) return false;
    while (used + cost > capacity) {
      // Eviction takes from the small queue once it holds a tenth of the capacity, at least 1, or
      // when main is empty; otherwise from main. Capacity 40 gives a threshold of 4, and capacity
      // 5 gives 1.
      if (!small.empty() && (smallUsed >= std::max<uint64_t>(capacity / 10, 1) || main.empty())) {
        EvictSmall();
      } else {
        EvictMain();
      }
    }
    freq[key] = 0;
    costs[key] = cost;
    used += cost;
    // A key remembered in the ghost skips the small queue and is not counted in smallUsed.
    if (auto it = std::find(ghost.begin(), ghost.end(), key); it != ghost.end()) {
      ghost.erase(it);
      main.push_back(key);
    } else {
      small.push_back(key);
      smallUsed += cost;
    }
    return false;
  }
  // Keys read while in the small queue move to main: they leave smallUsed but stay in used. This
  // may free nothing when every key in the small queue was read, and the caller's loop then evicts
  // from main.
  void EvictSmall() {
    while (!small.empty()) {
      const uint32_t key = small.front();
      small.pop_front();
      smallUsed -= costs[key];
      if (freq[key] > 0) {
        main.push_back(key);
        continue;
      }
      ghost.push_back(key);
      while (ghost.size() > std::max<size_t>(main.size(), 1)) ghost.pop_front();
      used -= costs[key];
      costs.erase(key);
      return;
    }
  }
  // Each key passed over loses one count, so with counts capped at 3 the search ends within a few
  // laps.
  void EvictMain() {
    for (;;) {
      const uint32_t key = main.front();
      main.pop_front();
      if (freq[key] > 0) {
        --freq[key];
        main.push_back(key);
        continue;
      }
      used -= costs[key];
      costs.erase(key);
      return;
    }
  }
};

TEST(CachePolicyTest, SieveAndS3FifoAgreeWithPlainReferences) {
  std::mt19937_64 rng(11);
  for (const bool bytes : {false, true}) {
    for (const uint64_t capacity : {1, 5, 40}) {
      // In byte mode the room is five times the key count and each key costs 1 to 9, so eviction
      // must free several entries at times.
      const uint64_t room = bytes ? capacity * 5 : capacity;
      ReferenceSieve sieve{room};
      ReferenceS3Fifo s3{room};
      auto sieveModel = MakeCache(Policy::kSieve, room, 200);
      auto s3Model = MakeCache(Policy::kS3Fifo, room, 200);
      // The geometric draw has mean about 32. It is clamped to 199 to stay within the 200-key
      // space given to the models.
      std::geometric_distribution<uint32_t> skewed(0.03);
      for (int i = 0; i < 20000; ++i) {
        const uint32_t key = std::min<uint32_t>(skewed(rng), 199);
        const uint32_t cost = bytes ? 1 + key % 9 : 1;
        // ASSERT stops at the first request where a model and its reference disagree.
        ASSERT_EQ(sieveModel->Access(key, cost), sieve.Access(key, cost)) << "bytes " << bytes << " request " << i;
        ASSERT_EQ(s3Model->Access(key, cost), s3.Access(key, cost)) << "bytes " << bytes << " request " << i;
      }
      EXPECT_EQ(sieveModel->Used(), sieve.used);
      EXPECT_EQ(s3Model->Used(), s3.used);
    }
  }
}

TEST(CachePolicyTest, ReplayCountsMissesPerTenth) {
  // 20 requests in two tenths each: the first pass misses, every later one hits.
  std::vector<uint32_t> keys;
  for (int round = 0; round < 10; ++round) keys.insert(keys.end(), {0, 1});
  auto cache = MakeCache(Policy::kLru, 2, 2);
  // With an empty cost list every key costs 1, as the capacities of 2 and 1 below show.
  const MissCounts counts = Replay(*cache, keys, {});
  // 20 requests make tenths of 2. The first holds the first 0 and 1, both misses, giving a rate of
  // 1.0.
  EXPECT_EQ(counts.Tenth(0), 1.0);
  for (size_t t = 1; t < 10; ++t) EXPECT_EQ(counts.Tenth(t), 0.0) << t;
  EXPECT_EQ(counts.AfterWarmup(), 0.0);
  // With room for one key every request misses.
  auto tiny = MakeCache(Policy::kLru, 1, 2);
  // Alternating 0 and 1 with room for one evicts each key just before it returns.
  EXPECT_EQ(Replay(*tiny, keys, {}).AfterWarmup(), 1.0);
  // Costs count per key: key 1 costs more than the room.
  auto byBytes = MakeCache(Policy::kLru, 5, 2);
  const std::vector<uint32_t> costs = {5, 6};
  // Costs are indexed by key: key 0 costs 5 and fits, while key 1 costs 6, exceeds the room and
  // always misses, giving 0.5.
  EXPECT_EQ(Replay(*byBytes, keys, costs).AfterWarmup(), 0.5);
}

}  // namespace
}  // namespace quorvel::bench
