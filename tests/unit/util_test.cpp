/*
 * Checks the numeric and text helpers with tables of inputs and expected outputs. ParseInt64 must
 * accept only an optional sign followed by decimal digits within int64 range. The saturating
 * helpers must clamp at the int64 limits while the wrapping ones wrap around. The text helpers
 * must trim, uppercase, flatten to one line and compare strings. Each row is streamed on failure,
 * so the failing case is named in the output.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "util/numbers.h"
#include "util/text.h"

namespace quorvel::util {
namespace {

TEST(Numbers, ParseInt64) {
  const struct {
    std::string text;
    std::optional<int64_t> value;
  } cases[] = {
      {"0", 0}, {"+3", 3}, {"-3", -3}, {"007", 7}, {"-0", 0},
      {"9223372036854775807", INT64_MAX}, {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt}, {"-9223372036854775809", std::nullopt},
      {"", std::nullopt}, {"+", std::nullopt}, {"-", std::nullopt}, {" 1", std::nullopt},
      {"1 ", std::nullopt}, {"1.0", std::nullopt}, {"1_000", std::nullopt}, {"0x10", std::nullopt},
      {"++1", std::nullopt}, {"99999999999999999999999", std::nullopt},
  };
  // Any row that is not a sign plus digits, or that lies outside int64 by even one, must give
  // nullopt rather than a clamped or partial value; leading zeros and -0 are accepted.
  for (const auto& c : cases) EXPECT_EQ(ParseInt64(c.text), c.value) << c.text;
}

TEST(Numbers, SaturatingAdd) {
  EXPECT_EQ(SaturatingAdd(INT64_MAX, 1), INT64_MAX);
  EXPECT_EQ(SaturatingAdd(INT64_MIN, -1), INT64_MIN);
  EXPECT_EQ(SaturatingAdd(5, -7), -2);
  EXPECT_EQ(FormatInt64(INT64_MIN), "-9223372036854775808");
}

TEST(Numbers, SaturatingMulAndWrappingArithmetic) {
  const struct {
    int64_t a, b, product;
  } products[] = {
      {9'223'372'036'854'775, 1000, 9'223'372'036'854'775'000}, {9'223'372'036'854'776, 1000, INT64_MAX},
      {INT64_MAX, 1000, INT64_MAX}, {INT64_MIN, 1000, INT64_MIN}, {INT64_MIN, -1, INT64_MAX},
      {-5, 1000, -5000}, {0, INT64_MIN, 0},
  };
  for (const auto& c : products) EXPECT_EQ(SaturatingMul(c.a, c.b), c.product) << c.a << " * " << c.b;
  EXPECT_EQ(WrappingAdd(INT64_MAX, 1), INT64_MIN);
  EXPECT_EQ(WrappingAdd(INT64_MIN, -1), INT64_MAX);
  // Negating INT64_MIN wraps back to INT64_MIN, so 0 minus INT64_MIN gives INT64_MIN.
  EXPECT_EQ(WrappingSub(0, INT64_MIN), INT64_MIN);
  EXPECT_EQ(WrappingSub(INT64_MIN, 1), INT64_MAX);
  EXPECT_EQ(WrappingSub(3, -4), 7);
}

TEST(Text, TrimAndUpper) {
  EXPECT_EQ(TrimSpace(" \t a b \r\n"), "a b");
  EXPECT_EQ(TrimSpace("\xC2\xA0x\xE3\x80\x80"), "x");  // NBSP, ideographic space
  EXPECT_EQ(TrimSpace("\xEF\xBB\xBFx"), "\xEF\xBB\xBFx");  // a byte-order mark stays
  EXPECT_EQ(TrimSpace("   "), "");
  EXPECT_EQ(ToUpper("get"), "GET");
  EXPECT_EQ(ToUpper("héllo"), "HÉLLO");
  EXPECT_EQ(ToUpper("a\xFF"), "A\xEF\xBF\xBD");  // invalid UTF-8 becomes U+FFFD
}

TEST(Text, OneLine) {
  std::string e;  // "A" then a hundred two-byte "É"
  e += 'A';
  for (int i = 0; i < 100; ++i) e += "\xC3\x89";
  // Control bytes and bytes that are not UTF-8 become \xNN escapes, and the input is cut at max
  // bytes without splitting a character: with 'A' plus two-byte characters, a limit of 128 would
  // end halfway through a character and keeps 127, while 129 keeps 129. The last row shows that
  // the limit counts source bytes, since the escape of the kept byte still appears in full.
  const struct {
    std::string text;
    size_t max;
    std::string line;
  } cases[] = {
      {"FOO", 128, "FOO"},
      {"h\xC3\xA9llo \xE2\x98\x83", 128, "h\xC3\xA9llo \xE2\x98\x83"},
      {"FOO\r\n+OK", 128, "FOO\\x0d\\x0a+OK"},
      {"\x1b[2J\x07\x7f", 128, "\\x1b[2J\\x07\\x7f"},
      {std::string("\0\x1f", 2), 128, "\\x00\\x1f"},
      {"\xC2\x9B" "1m", 128, "\\xc2\\x9b1m"},  // U+009B, a control character too
      {"a\xFF\xC3" "b", 128, "a\\xff\\xc3b"},  // bytes that are not UTF-8
      {std::string(300, 'X'), 128, std::string(128, 'X')},
      {e, 128, e.substr(0, 127)},  // not inside a character
      {e, 129, e.substr(0, 129)},
      {"a\rb", 2, "a\\x0d"},
  };
  for (const auto& c : cases) EXPECT_EQ(OneLine(c.text, c.max), c.line) << c.text;
}

TEST(Text, ConstantTimeEquals) {
  // The strings are equal only when their lengths and every byte match: a prefix, an extension or
  // a doubled string is unequal, and two empty strings are equal.
  EXPECT_TRUE(ConstantTimeEquals("secret", "secret"));
  EXPECT_FALSE(ConstantTimeEquals("secreT", "secret"));
  EXPECT_FALSE(ConstantTimeEquals("secret1", "secret"));
  EXPECT_FALSE(ConstantTimeEquals("", "secret"));
  EXPECT_FALSE(ConstantTimeEquals("secretsecret", "secret"));
  EXPECT_TRUE(ConstantTimeEquals("", ""));
  EXPECT_FALSE(ConstantTimeEquals("x", ""));
}

}  // namespace
}  // namespace quorvel::util
