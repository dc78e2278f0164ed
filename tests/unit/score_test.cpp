/*
 * Tests the score text conversions: ParseScore yields ok and a double for decimal, exponent,
 * infinity and NaN forms. It fails with 0 on malformed text and with the signed infinity on
 * overflow. FormatScore writes the shortest digits that read back exactly, never with an exponent.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "util/score.h"

namespace quorvel::util {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// EXPECT_EQ on doubles is exact, so 1e-400 must read as exactly 0 and 4e-320 as the same subnormal
// the literal gives.
TEST(ScoreParse, AcceptedForms) {
  struct Case {
    std::string text;
    double value;
  };
  const std::vector<Case> cases = {
      {"1", 1},         {"+1", 1},          {"-2.5", -2.5},      {"007", 7},      {".5", 0.5},
      {"5.", 5},        {"1e3", 1000},      {"1E+3", 1000},      {"-1e-3", -1e-3}, {"1e+21", 1e21},
      {"inf", kInf},    {"+inf", kInf},     {"-inf", -kInf},     {"INF", kInf},   {"Infinity", kInf},
      {"-iNfInItY", -kInf}, {"1.7976931348623157e308", 1.7976931348623157e308},
      {"1e-400", 0},    {"4e-320", 4e-320},  // below the normal range: zero or subnormal, not a failure
  };
  for (const Case& c : cases) {
    const ParsedScore parsed = ParseScore(c.text);
    EXPECT_TRUE(parsed.ok) << c.text;
    EXPECT_EQ(parsed.value, c.value) << c.text;
  }
  // -0 compares equal to 0, so only the sign bit shows that the minus was kept.
  EXPECT_TRUE(std::signbit(ParseScore("-0").value));
  // NaN never equals itself, hence isnan; signed nan forms are rejected in the test below.
  for (const char* nan : {"nan", "NaN", "NAN"}) {
    EXPECT_TRUE(ParseScore(nan).ok && std::isnan(ParseScore(nan).value)) << nan;
  }
}

// Whole numbers take a shorter way than other forms; they must read exactly
// as the general reader reads them, at every length around where the short
// way stops.
TEST(ScoreParse, WholeNumbersReadAsTheGeneralReaderReadsThem) {
  // From 1 to 20 digits, past where doubles hold every integer exactly and past the 64-bit
  // unsigned range, so any short way must round exactly as strtod does.
  for (const std::string digits : {"0", "9", "000123", "999999999999999", "123456789012345", "1234567890123456",
                                   "9007199254740993", "99999999999999999999", "18446744073709551616"}) {
    for (const std::string sign : {"", "+", "-"}) {
      const std::string text = sign + digits;
      const double expected = std::strtod(text.c_str(), nullptr);
      const ParsedScore parsed = ParseScore(text);
      EXPECT_TRUE(parsed.ok) << text;
      EXPECT_EQ(parsed.value, expected) << text;
      EXPECT_EQ(std::signbit(parsed.value), std::signbit(expected)) << text;
    }
  }
}

// Every rejection gives value 0, including surrounding spaces, hex, digit separators and signed
// NaN.
TEST(ScoreParse, RejectedFormsReadAsZero) {
  for (const char* text : {"", "+", "-", ".", "e5", "1e", "1e+", "abc", "1a", " 1", "1 ", "(5", "1..2",
                           "--1", "+-1", "0x10", "1_000", "+nan", "-nan", "nan(1)", "infinit", "infinityy", "i"}) {
    const ParsedScore parsed = ParseScore(text);
    EXPECT_FALSE(parsed.ok) << text;
    EXPECT_EQ(parsed.value, 0) << text;
  }
}

// Overflow alone fails with a nonzero value: the signed infinity, whether from a large exponent or
// from 401 plain digits.
TEST(ScoreParse, BeyondTheDoubleRangeFailsAsTheSignedInfinity) {
  for (const auto& [text, value] : std::vector<std::pair<std::string, double>>{
           {"1e400", kInf}, {"-1e400", -kInf}, {"+1e309", kInf}, {"1" + std::string(400, '0'), kInf}}) {
    const ParsedScore parsed = ParseScore(text);
    EXPECT_FALSE(parsed.ok) << text;
    EXPECT_EQ(parsed.value, value) << text;
  }
}

// The shortest round-tripping digits of 1e23 are just 1, so it prints 1 and 23 zeros;
// 9007199254740993.0 is already the double 9007199254740992; NaN of either sign prints as NaN.
TEST(ScoreFormat, ShortestPositionalText) {
  const std::vector<std::pair<double, std::string>> cases = {
      {90, "90"},
      {2.5, "2.5"},
      {0.1, "0.1"},
      {-0.1, "-0.1"},
      {0, "0"},
      {-0.0, "-0"},
      {1e21, "1000000000000000000000"},
      {1.5e-7, "0.00000015"},
      {1e23, "100000000000000000000000"},  // not the exact binary value 99999999999999991611392
      {123.456, "123.456"},
      {1.0 / 3, "0.3333333333333333"},
      {9007199254740993.0, "9007199254740992"},
      {kInf, "+Inf"},
      {-kInf, "-Inf"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {-std::numeric_limits<double>::quiet_NaN(), "NaN"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(FormatScore(value), text) << text;
  EXPECT_EQ(FormatScore(1e308), "1" + std::string(308, '0'));
  // The smallest subnormal still prints positionally, 323 zeros then 5.
  EXPECT_EQ(FormatScore(5e-324), "0." + std::string(323, '0') + "5");
}

TEST(ScoreFormat, ReadsBackAsTheSameDouble) {
  const double values[] = {1e21,  1.5e-7, 0.1 + 0.2, 1e22,    123456789.125, -2.2250738585072014e-308,
                           4e-320, 1e15,  1e16,      1.25e17, 6.02214076e23, std::numeric_limits<double>::max()};
  for (double v : values) {
    const std::string text = FormatScore(v);
    // No exponent letter may appear at any magnitude.
    EXPECT_EQ(text.find_first_of("eE"), std::string::npos) << text;
    const ParsedScore back = ParseScore(text);
    EXPECT_TRUE(back.ok) << text;
    EXPECT_EQ(back.value, v) << text;
  }
}

}  // namespace
}  // namespace quorvel::util
