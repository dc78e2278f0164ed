#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

namespace quorvel::util {
namespace hash_detail {

// Its address differs from process to process (the binary is position
// independent), so the hash does too: inputs that collide in one process
// cannot be worked out in advance for another.
inline constexpr unsigned char kSeedAnchor = 0;

inline constexpr uint64_t kMul0 = 0xa0761d6478bd642full;
inline constexpr uint64_t kMul1 = 0xe7037ed1a0b428dbull;
inline constexpr uint64_t kMul2 = 0x8ebc6af09c88c6e3ull;

inline uint64_t Load64(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

inline uint64_t Load32(const char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// The 128-bit product of a and b folded to 64 bits: every bit of either
// factor reaches the middle bits of the result.
inline uint64_t Fold(uint64_t a, uint64_t b) {
  const unsigned __int128 product = static_cast<unsigned __int128>(a) * b;
  return static_cast<uint64_t>(product) ^ static_cast<uint64_t>(product >> 64);
}

}  // namespace hash_detail

// The hash of the keys, fields and members of every table: a multiply-and-
// fold hash over 16 bytes a step, inline, so the short strings these tables
// hold cost a few multiplications rather than a call into a general hashing
// library. Both factors of every step carry the process's seed, so no fixed
// input zeroes a product; a last step mixes in the length.
inline uint64_t HashBytes(std::string_view bytes) {
  using namespace hash_detail;
  const char* p = bytes.data();
  const size_t n = bytes.size();
  const uint64_t seed = Fold(reinterpret_cast<uintptr_t>(&kSeedAnchor) ^ kMul0, kMul1);
  uint64_t state = seed ^ kMul2;
  uint64_t a = 0;
  uint64_t b = 0;
  if (n <= 16) {
    // Two reads that overlap when the string is shorter than both cover it.
    if (n >= 8) {
      a = Load64(p);
      b = Load64(p + n - 8);
    } else if (n >= 4) {
      a = Load32(p);
      b = Load32(p + n - 4);
    } else if (n > 0) {
      const auto byte = [p](size_t i) { return static_cast<uint64_t>(static_cast<unsigned char>(p[i])); };
      a = byte(0) << 16 | byte(n >> 1) << 8 | byte(n - 1);
    }
  } else {
    size_t left = n;
    do {
      state = Fold(Load64(p) ^ seed ^ kMul1, Load64(p + 8) ^ state);
      p += 16;
      left -= 16;
    } while (left > 16);
    a = Load64(p + left - 16);
    b = Load64(p + left - 8);
  }
  return Fold(seed ^ kMul0 ^ n, Fold(a ^ seed ^ kMul1, b ^ state));
}

}  // namespace quorvel::util
