#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::util {

// Decimal signed 64-bit integer: an optional "+" or "-", then one or more
// digits and nothing else. Leading zeros are fine; out of range is not.
std::optional<int64_t> ParseInt64(std::string_view text);

// Canonical decimal text of n: "-" for negatives, no "+", no leading zeros.
std::string FormatInt64(int64_t n);
void AppendInt64(std::string& out, int64_t n);

// a + b, clamped to the int64 range instead of overflowing.
int64_t SaturatingAdd(int64_t a, int64_t b);
// a * b, clamped to the int64 range instead of overflowing.
int64_t SaturatingMul(int64_t a, int64_t b);
// a + b modulo 2^64: past either end of the range it wraps to the other.
int64_t WrappingAdd(int64_t a, int64_t b);
int64_t WrappingSub(int64_t a, int64_t b);

}  // namespace quorvel::util
