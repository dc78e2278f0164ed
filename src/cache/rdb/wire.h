#pragma once

// The primitive encodings of the snapshot stream.
//
// Unsigned integer: 0..127 is one byte; a larger value is one byte holding
// 256 - n followed by the value in n big-endian bytes without leading zeros.
// Signed integer: i >= 0 as 2i, i < 0 as 2(-i) - 1, then unsigned.
// Float: the IEEE bits with their bytes reversed, then unsigned.
// String: unsigned length, then the bytes.

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace quorvel::cache::rdb::wire {

// Predefined type numbers.
inline constexpr int64_t kBool = 1;
inline constexpr int64_t kInt = 2;
inline constexpr int64_t kUint = 3;
inline constexpr int64_t kFloat = 4;
inline constexpr int64_t kBytes = 5;
inline constexpr int64_t kString = 6;
inline constexpr int64_t kComplex = 7;
inline constexpr int64_t kInterface = 8;
// The first number a file may define.
inline constexpr int64_t kFirstUserType = 64;
// Messages, counts and lengths stay below this.
inline constexpr uint64_t kTooBig = uint64_t{1} << 33;

// Fields of a type definition record and of the records inside it.
inline constexpr int kDefArray = 0;
inline constexpr int kDefSlice = 1;
inline constexpr int kDefStruct = 2;
inline constexpr int kDefMap = 3;
inline constexpr int kDefFieldCount = 7;  // 4..6 are custom-encoded types

inline uint64_t ZigZag(int64_t i) {
  const auto u = static_cast<uint64_t>(i);
  return i < 0 ? (~u << 1) | 1 : u << 1;
}

inline int64_t UnZigZag(uint64_t u) {
  return static_cast<int64_t>((u & 1) ? ~(u >> 1) : (u >> 1));
}

inline uint64_t FloatBits(double d) { return std::byteswap(std::bit_cast<uint64_t>(d)); }
inline double FloatFromBits(uint64_t u) { return std::bit_cast<double>(std::byteswap(u)); }

inline size_t UintSize(uint64_t v) { return v < 128 ? 1 : 1 + (71 - std::countl_zero(v)) / 8; }

// Writes v at p, which has room for 9 bytes; returns the bytes written.
inline size_t PutUint(unsigned char* p, uint64_t v) {
  if (v < 128) {
    p[0] = static_cast<unsigned char>(v);
    return 1;
  }
  const size_t n = (71 - std::countl_zero(v)) / 8;
  p[0] = static_cast<unsigned char>(256 - n);
  for (size_t i = 0; i < n; ++i) p[1 + i] = static_cast<unsigned char>(v >> (8 * (n - 1 - i)));
  return 1 + n;
}

inline void AppendUint(std::string& out, uint64_t v) {
  if (v < 128) {
    out.push_back(static_cast<char>(v));
    return;
  }
  unsigned char buf[9];
  out.append(reinterpret_cast<const char*>(buf), PutUint(buf, v));
}

inline void AppendInt(std::string& out, int64_t i) { AppendUint(out, ZigZag(i)); }
inline void AppendFloat(std::string& out, double d) { AppendUint(out, FloatBits(d)); }

inline void AppendString(std::string& out, std::string_view s) {
  AppendUint(out, s.size());
  out.append(s);
}

}  // namespace quorvel::cache::rdb::wire
