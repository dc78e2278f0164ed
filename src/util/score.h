#pragma once

#include <string>
#include <string_view>

namespace quorvel::util {

// A score argument read as a double. Accepted: an optional sign, digits with
// an optional fraction (".5" and "5." included) and an optional exponent;
// "inf" and "infinity" with an optional sign; "nan" without one. Letter case
// does not matter; the whole text must match, no spaces.
struct ParsedScore {
  // The score when ok. Otherwise what a caller that ignores the failure uses:
  // the signed infinity for a magnitude beyond the double range, else 0.
  double value = 0;
  bool ok = false;
};

ParsedScore ParseScore(std::string_view text);

// The shortest decimal that reads back as the same double, in positional
// notation (never an exponent): "90", "2.5", "0.00000015", "-0", and "+Inf",
// "-Inf", "NaN" for the special values.
void AppendScore(std::string& out, double score);
std::string FormatScore(double score);

}  // namespace quorvel::util
