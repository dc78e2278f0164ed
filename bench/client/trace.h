#pragma once

// The cache-aside trace: which key each request asks for, and the value a key
// holds. The benchmark tool replays it against a server and the policy
// simulator replays it against eviction policies, so both see the same keys.
//
// Every request's key is a pure function of the shape and the request's index,
// so any number of connections can take requests in any order, and the run
// can be replayed afterwards without storing it. A key's value, size included,
// depends on the key alone (not the seed), so keys left by an earlier run with
// another seed still hold the right bytes.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::bench {

// The SplitMix64 output function: a well-mixed 64-bit hash of a counter.
inline uint64_t Mix64(uint64_t z) {
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}
inline constexpr uint64_t kGoldenGamma = 0x9e3779b97f4a7c15ULL;

// A uniform double in [0, 1) from 64 random bits.
inline double UnitInterval(uint64_t bits) { return static_cast<double>(bits >> 11) * 0x1.0p-53; }

// Zipf ranks 0..n-1 with P(rank r) proportional to 1 / (r + 1)^exponent, drawn
// in O(1) without a table by rejection-inversion (Hörmann and Derflinger,
// 1996): invert the integral of the continuous density, round to the nearest
// rank, and reject the rare draws that fall outside that rank's share.
class ZipfRanks {
 public:
  // REQUIRES: n >= 1, exponent > 0.
  ZipfRanks(uint64_t n, double exponent);

  // A rank from a stream of random 64-bit words; `next` is called once per
  // attempt (on average a little over once).
  template <typename Next>
  uint64_t Sample(Next&& next) const {
    for (;;) {
      const double u = hIntegralN_ + UnitInterval(next()) * (hIntegralX1_ - hIntegralN_);
      const double x = HIntegralInverse(u);
      double k = static_cast<double>(static_cast<uint64_t>(x + 0.5));
      if (k < 1) k = 1;
      if (k > n_) k = n_;
      if (k - x <= s_ || u >= HIntegral(k + 0.5) - H(k)) return static_cast<uint64_t>(k) - 1;
    }
  }

  // The exact probability of rank r, for checking the sampler.
  static std::vector<double> Probabilities(uint64_t n, double exponent);

 private:
  double H(double x) const;
  double HIntegral(double x) const;
  double HIntegralInverse(double x) const;

  double n_;
  double exponent_;
  double hIntegralX1_;
  double hIntegralN_;
  double s_;
};

struct TraceShape {
  uint64_t keys = 1000000;  // the keys the Zipf requests choose from
  uint64_t requests = 5000000;
  double zipf = 0.99;
  // After every scanEvery Zipf requests, scanCount requests for keys never
  // asked for before or after (ids from `keys` up). 0: no scans.
  uint64_t scanEvery = 0;
  uint64_t scanCount = 0;
  // From request requests / 2 on, rank r means another key: a fixed random
  // permutation of the keys, so the popular keys change all at once.
  bool shift = false;
  uint64_t seed = 1;
};

class Trace {
 public:
  explicit Trace(const TraceShape& shape);

  // The key id request `index` asks for. REQUIRES: index < shape().requests.
  uint64_t KeyAt(uint64_t index) const;
  // Every id KeyAt returns is below this.
  uint64_t KeySpace() const { return keySpace_; }
  const TraceShape& shape() const { return shape_; }

 private:
  TraceShape shape_;
  ZipfRanks zipf_;
  uint64_t keySpace_;
  std::vector<uint32_t> shifted_;  // rank -> key after the shift
};

// Value sizes: a fixed distribution from 50 B to 30 KB, most of it small
// (median near 200 B, mean near 1.2 KB). Whole octaves get fixed shares and a
// size is uniform within its octave; integer arithmetic only, so every build
// agrees on every key's value.
inline constexpr uint32_t kMinValueBytes = 50;
inline constexpr uint32_t kMaxValueBytes = 30 * 1024;
uint32_t ValueSize(uint64_t key);
// The value of `key`: its 12-digit id, ':', then letters from a stream seeded by the key.
std::string ValueOf(uint64_t key);
// "trace:" and the 12-digit id.
inline constexpr std::string_view kTraceKeyPrefix = "trace:";
std::string KeyName(uint64_t key);
// What one entry costs when a cache budgets bytes: its key and value bytes.
inline uint32_t EntryBytes(uint64_t key) { return static_cast<uint32_t>(kTraceKeyPrefix.size() + 12 + ValueSize(key)); }

}  // namespace quorvel::bench
