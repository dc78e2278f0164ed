/*
 * Parses and formats signed 64-bit decimals, and adds and multiplies with clamping or wrapping.
 * ParseInt64 builds an unsigned magnitude of at most 2^63 and applies the sign last. The
 * saturating forms use the compiler's overflow builtins and pick the bound from the operands'
 * signs.
 */
#include "util/numbers.h"

#include <charconv>
#include <limits>

namespace quorvel::util {

std::optional<int64_t> ParseInt64(std::string_view text) {
  if (text.empty()) return std::nullopt;
  bool negative = false;
  if (text.front() == '+' || text.front() == '-') {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // Accumulate the magnitude in unsigned so INT64_MIN parses without overflow.
  uint64_t magnitude = 0;
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Rejects a digit that would push the magnitude past 2^63; e.g. 922337203685477580 followed by
    // 8 gives exactly 2^63, which is accepted here and kept only with a minus sign.
    if (magnitude > (kLimit - digit) / 10) return std::nullopt;
    magnitude = magnitude * 10 + digit;
  }
  if (negative) {
    return magnitude == kLimit ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(magnitude);
  }
  // "+9223372036854775808" reaches 2^63 here but is one past INT64_MAX.
  if (magnitude >= kLimit) return std::nullopt;
  return static_cast<int64_t>(magnitude);
}

void AppendInt64(std::string& out, int64_t n) {
  // 24 chars hold the longest value, "-9223372036854775808", which is 20 chars.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, end);
}

std::string FormatInt64(int64_t n) {
  std::string out;
  AppendInt64(out, n);
  return out;
}

int64_t SaturatingAdd(int64_t a, int64_t b) {
  int64_t sum;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  // Addition overflows only when b has the same sign as a, so the sign of b picks the bound.
  return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

int64_t SaturatingMul(int64_t a, int64_t b) {
  int64_t product;
  if (!__builtin_mul_overflow(a, b, &product)) return product;
  // Differing signs mean the true product is negative, so an overflow clamps to the minimum.
  return (a < 0) != (b < 0) ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
}

// Unsigned arithmetic wraps by definition; signed overflow would be undefined.
int64_t WrappingAdd(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}

int64_t WrappingSub(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}

}  // namespace quorvel::util
