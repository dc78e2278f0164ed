// Arbitrary bytes as a score argument, and the first eight bytes as a double:
// parsing never crashes, a failure reads as 0 or the signed infinity, an
// accepted decimal is the correctly rounded double, and every double prints as
// positional text that parses back to the same bits.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <locale.h>
#include <string>
#include <string_view>

#include "util/score.h"

namespace {

using quorvel::util::FormatScore;
using quorvel::util::ParseScore;

bool SameScore(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  return std::memcmp(&a, &b, sizeof a) == 0;  // tells -0 from 0
}

void CheckRoundTrip(double value) {
  const std::string text = FormatScore(value);
  if (text.find_first_of("eE") != std::string::npos) std::abort();
  const auto back = ParseScore(text);
  if (!back.ok || !SameScore(back.value, value)) std::abort();
}

// Plain decimal text (no inf/nan words): the C library's reading is the reference.
bool IsDecimalText(std::string_view text) {
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-')) return false;
  }
  return true;
}

double ReferenceParse(std::string_view text) {
  static const locale_t cLocale = newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(nullptr));
  const std::string copy(text);
  return strtod_l(copy.c_str(), nullptr, cLocale);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(bytes), size);
  const auto parsed = ParseScore(text);
  if (parsed.ok) {
    CheckRoundTrip(parsed.value);
    if (IsDecimalText(text) && !SameScore(parsed.value, ReferenceParse(text))) std::abort();
  } else if (parsed.value != 0 && !std::isinf(parsed.value)) {
    std::abort();
  }

  double raw = 0;
  std::memcpy(&raw, bytes, size < sizeof raw ? size : sizeof raw);
  CheckRoundTrip(raw);
  return 0;
}
