#pragma once

// Latency histogram with log-linear buckets: every power of two is split into
// 128 equal buckets, so a reported percentile is at most 1/128 (0.8 %) above
// the true value, whatever its magnitude, in a fixed 58 KiB of counters.
// Values are nanoseconds. Not thread-safe: one per worker, merged at the end.

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace quorvel::bench {

class LatencyHistogram {
 public:
  static constexpr int kSubBits = 7;
  static constexpr uint64_t kSubBuckets = uint64_t{1} << kSubBits;

  LatencyHistogram() : counts_((64 - kSubBits + 1) * kSubBuckets, 0) {}

  void Record(uint64_t value) {
    ++counts_[Index(value)];
    ++count_;
    max_ = std::max(max_, value);
  }

  void Merge(const LatencyHistogram& other) {
    for (size_t i = 0; i < counts_.size(); ++i) counts_[i] += other.counts_[i];
    count_ += other.count_;
    max_ = std::max(max_, other.max_);
  }

  uint64_t count() const { return count_; }
  uint64_t max() const { return max_; }

  // The smallest bucket bound at or below which `percent` of the recorded
  // values lie (never above the exact maximum); 0 when nothing was recorded.
  uint64_t Percentile(double percent) const {
    if (count_ == 0) return 0;
    const double wanted = std::ceil(percent / 100.0 * static_cast<double>(count_));
    const uint64_t rank = std::clamp<uint64_t>(static_cast<uint64_t>(wanted), 1, count_);
    uint64_t seen = 0;
    for (size_t i = 0; i < counts_.size(); ++i) {
      seen += counts_[i];
      if (seen >= rank) return std::min(UpperBound(i), max_);
    }
    return max_;
  }

  // Bucket of a value: values below 2 * kSubBuckets have a bucket each; above,
  // the bits below the top kSubBits + 1 are dropped.
  static size_t Index(uint64_t value) {
    if (value < kSubBuckets) return static_cast<size_t>(value);
    const int shift = std::bit_width(value) - 1 - kSubBits;
    return static_cast<size_t>((static_cast<uint64_t>(shift) + 1) * kSubBuckets + ((value >> shift) - kSubBuckets));
  }

  // The largest value that falls into bucket `index`.
  static uint64_t UpperBound(size_t index) {
    if (index < kSubBuckets) return index;
    const int shift = static_cast<int>(index / kSubBuckets) - 1;
    const uint64_t lower = (kSubBuckets + index % kSubBuckets) << shift;
    return lower + ((uint64_t{1} << shift) - 1);
  }

 private:
  std::vector<uint64_t> counts_;
  uint64_t count_ = 0;
  uint64_t max_ = 0;
};

}  // namespace quorvel::bench
