/*
 * Generates reproducible benchmark requests. ZipfRanks draws ranks by inverting the integral of
 * the continuous density x^-e, with series helpers keeping the integral exact near e = 1. Trace
 * maps each request index to a key without state: it interleaves periodic scans of fresh keys
 * numbered past the Zipf range, and with shift it permutes ranks for the second half. KeyAt hashes
 * the index, so any request can be computed independently and in any order. ValueSize, ValueOf and
 * KeyName derive sizes, contents and names from the key number alone through Mix64.
 */
#include "trace.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <numeric>

namespace quorvel::bench {

namespace {

// log1p(x) / x and expm1(x) / x, with their series near 0 where the quotient
// loses its digits.
double Log1pOverX(double x) {
  // The series is 1 - x/2 + x²/3 - x³/4.
  if (std::abs(x) > 1e-8) return std::log1p(x) / x;
  return 1 - x * (0.5 - x * (1.0 / 3 - 0.25 * x));
}

double Expm1OverX(double x) {
  if (std::abs(x) > 1e-8) return std::expm1(x) / x;
  return 1 + x * 0.5 * (1 + x / 3 * (1 + 0.25 * x));
}

}  // namespace

// h(x) = x^-exponent is the continuous density; HIntegral is its integral
// (x^(1-e) - 1) / (1-e), written to stay exact at e = 1.
double ZipfRanks::H(double x) const { return std::exp(-exponent_ * std::log(x)); }

// Computes log x · expm1((1-e)·log x) / ((1-e)·log x) = (x^(1-e) - 1)/(1-e). At e = 1 the quotient
// is 1, giving log x.
double ZipfRanks::HIntegral(double x) const {
  const double logX = std::log(x);
  return Expm1OverX((1 - exponent_) * logX) * logX;
}

// Computes (1+t)^(1/(1-e)) as exp(log1p(t)/t · x). The clamp keeps log1p inside its domain.
double ZipfRanks::HIntegralInverse(double x) const {
  double t = x * (1 - exponent_);
  if (t < -1) t = -1;  // rounding can push it just past the domain
  return std::exp(Log1pOverX(t) * x);
}

ZipfRanks::ZipfRanks(uint64_t n, double exponent) : n_(static_cast<double>(n)), exponent_(exponent) {
  assert(n >= 1 && exponent > 0);
  hIntegralX1_ = HIntegral(1.5) - 1;
  hIntegralN_ = HIntegral(n_ + 0.5);
  s_ = 2 - HIntegralInverse(HIntegral(2.5) - H(2));
}

// Gives the exact normalised probability of each rank, with index 0 the most popular. For example,
// n = 2 and e = 1 gives 2/3 and 1/3.
std::vector<double> ZipfRanks::Probabilities(uint64_t n, double exponent) {
  std::vector<double> p(n);
  for (uint64_t r = 0; r < n; ++r) p[r] = std::pow(static_cast<double>(r + 1), -exponent);
  const double sum = std::accumulate(p.begin(), p.end(), 0.0);
  for (double& x : p) x /= sum;
  return p;
}

namespace {

// Counts the scan requests among indices [0, requests). With scanEvery 3 and scanCount 2 the
// period is 5, and requests = 9 gives 1·2 plus (4 - 3) = 3, which are indices 3, 4 and 8.
uint64_t ScanKeysBefore(const TraceShape& shape, uint64_t requests) {
  if (shape.scanEvery == 0 || shape.scanCount == 0) return 0;
  const uint64_t period = shape.scanEvery + shape.scanCount;
  const uint64_t inLast = requests % period;
  return requests / period * shape.scanCount + (inLast > shape.scanEvery ? inLast - shape.scanEvery : 0);
}

}  // namespace

// The key space is the Zipf keys plus one fresh key per scan request in the whole trace.
Trace::Trace(const TraceShape& shape)
    : shape_(shape), zipf_(shape.keys, shape.zipf), keySpace_(shape.keys + ScanKeysBefore(shape, shape.requests)) {
  // A Fisher–Yates shuffle seeded from seed, so the shifted popularity order is reproducible.
  if (shape.shift) {
    shifted_.resize(shape.keys);
    std::iota(shifted_.begin(), shifted_.end(), 0u);
    uint64_t state = Mix64(shape.seed ^ 0x5417f7ed5417f7edULL);
    for (uint64_t i = shape.keys; i > 1; --i) {
      state += kGoldenGamma;
      std::swap(shifted_[i - 1], shifted_[Mix64(state) % i]);
    }
  }
}

uint64_t Trace::KeyAt(uint64_t index) const {
  assert(index < shape_.requests);
  if (shape_.scanEvery > 0 && shape_.scanCount > 0) {
    const uint64_t period = shape_.scanEvery + shape_.scanCount;
    // The id is keys plus the number of earlier scan requests, so each scan key is requested once
    // and the ids are consecutive.
    if (index % period >= shape_.scanEvery) return shape_.keys + ScanKeysBefore(shape_, index);
  }
  // A counter-based stream per request: the same index always draws the same rank.
  uint64_t state = Mix64(shape_.seed * kGoldenGamma + index);
  const uint64_t rank = zipf_.Sample([&] { return Mix64(state += kGoldenGamma); });
  // For example, with 10 requests, indices 5 to 9 use the permutation.
  if (shape_.shift && index >= shape_.requests / 2) return shifted_[rank];
  return rank;
}

namespace {

struct Octave {
  uint32_t perMille;
  uint32_t low, high;  // sizes low..high-1
};
// The shares add up to 1000: 150+200+200+150+110+80+50+30+20+10.
constexpr Octave kOctaves[] = {
    {150, 50, 64},    {200, 64, 128},   {200, 128, 256},  {150, 256, 512},   {110, 512, 1024},
    {80, 1024, 2048}, {50, 2048, 4096}, {30, 4096, 8192}, {20, 8192, 16384}, {10, 16384, kMaxValueBytes + 1},
};
static_assert(kOctaves[0].low == kMinValueBytes);

}  // namespace

uint32_t ValueSize(uint64_t key) {
  // The octave comes from h mod 1000 and the size within it from h >> 20.
  const uint64_t h = Mix64(key * kGoldenGamma + 0x7a1e5123ULL);
  uint32_t pick = static_cast<uint32_t>(h % 1000);
  const uint64_t within = h >> 20;
  for (const Octave& o : kOctaves) {
    if (pick < o.perMille) return o.low + static_cast<uint32_t>(within % (o.high - o.low));
    pick -= o.perMille;
  }
  return kMinValueBytes;  // unreachable: the shares add up to 1000
}

std::string ValueOf(uint64_t key) {
  std::string value = std::to_string(key);
  // Produces the key zero-padded to 12 digits, then ':', then letters up to ValueSize. The minimum
  // of 50 bytes always exceeds this prefix.
  value.insert(0, 12 - std::min<size_t>(value.size(), 12), '0');
  value += ':';
  const size_t size = ValueSize(key);
  uint64_t state = Mix64(key + 0x3c6ef372fe94f82bULL);
  while (value.size() < size) {
    uint64_t bits = Mix64(state += kGoldenGamma);
    // Each 64-bit draw yields up to 8 letters, one per byte, taken mod 26.
    for (int i = 0; i < 8 && value.size() < size; ++i, bits >>= 8) value += static_cast<char>('a' + (bits & 0xff) % 26);
  }
  return value;
}

std::string KeyName(uint64_t key) {
  std::string digits = std::to_string(key);
  return std::string(kTraceKeyPrefix) + std::string(12 - std::min<size_t>(digits.size(), 12), '0') + digits;
}

}  // namespace quorvel::bench
