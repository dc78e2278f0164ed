/*
 * Exercises HashValue, whose Size() the tests treat as the sum of every field's length plus its
 * value's length. Set, HSetNX and Del return how many fields they created or removed. HIncrBy
 * parses the stored text as a signed 64-bit decimal and writes the result back. Each test builds
 * its own HashValue and checks the byte count after each change, including replacements whose new
 * value is a view into the field's own value.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "cache/types/hash_value.h"

namespace quorvel::cache {
namespace {

using Words = std::vector<std::string_view>;

TEST(HashValueTest, SetGetDelAndSize) {
  HashValue hash;
  // Set returns 1 for a new field and 0 for a replacement; Size here is (1+2) for "a"/"bc" plus
  // (2+0) for "de"/"".
  EXPECT_EQ(hash.Set("a", "bc"), 1);
  EXPECT_EQ(hash.Set("de", ""), 1);
  EXPECT_EQ(hash.Size(), 5);
  EXPECT_EQ(hash.Set("a", "longer"), 0);  // replaces
  EXPECT_EQ(hash.Get("a"), "longer");
  // 9 = (1+6) + (2+0): replacing "bc" with "longer" adds four bytes.
  EXPECT_EQ(hash.Size(), 9);
  EXPECT_EQ(hash.Get("de"), "");
  // Get yields an optional, so a missing field is empty while "de" holds a present, empty value.
  EXPECT_FALSE(hash.Get("missing"));
  EXPECT_TRUE(hash.Exists("de"));

  // Del counts only fields it actually removed: the second "a" is already gone and "zz" never
  // existed.
  EXPECT_EQ(hash.Del(Words{"a", "a", "zz"}), 1);  // named twice, counted once
  EXPECT_EQ(hash.Del(Words{"zz"}), 0);
  EXPECT_EQ(hash.Size(), 2);
  EXPECT_EQ(hash.Del(Words{"de"}), 1);
  EXPECT_EQ(hash.Len(), 0);
  EXPECT_EQ(hash.Size(), 0);
}

TEST(HashValueTest, MSetStoresPairsInOrder) {
  HashValue hash;
  hash.MSet(Words{"a", "1", "b"});  // odd: nothing at all
  EXPECT_EQ(hash.Len(), 0);
  hash.MSet(Words{"a", "1", "b", "2", "a", "3"});
  EXPECT_EQ(hash.Len(), 2);
  // Pairs are applied left to right, so Size 4 is "a"+"3" plus "b"+"2".
  EXPECT_EQ(hash.Get("a"), "3");  // the later value stays
  EXPECT_EQ(hash.Size(), 4);
}

TEST(HashValueTest, IncrementRules) {
  struct Case {
    std::string_view stored;  // "" with exists=false: no field
    bool exists;
    int64_t increment;
    std::optional<int64_t> result;
    std::string_view after;
  };
  // HIncrBy returns nullopt and leaves the value as it was unless the text is a decimal within
  // int64; a leading "+" or zeros are accepted, while empty text, a leading space, a fraction or a
  // value past INT64_MAX are not. Overflow wraps, so INT64_MAX+1 gives INT64_MIN.
  const Case cases[] = {
      {"", false, 5, 5, "5"},
      {"10", true, -3, 7, "7"},
      {"+10", true, 0, 10, "10"},  // stored back in canonical form
      {"007", true, 1, 8, "8"},
      {"-5", true, 5, 0, "0"},
      {"9223372036854775807", true, 1, INT64_MIN, "-9223372036854775808"},  // wraps
      {"-9223372036854775808", true, -1, INT64_MAX, "9223372036854775807"},
      {"abc", true, 1, std::nullopt, "abc"},
      {"", true, 1, std::nullopt, ""},
      {" 1", true, 1, std::nullopt, " 1"},
      {"1.5", true, 1, std::nullopt, "1.5"},
      {"9223372036854775808", true, 1, std::nullopt, "9223372036854775808"},
  };
  for (const Case& c : cases) {
    HashValue hash;
    // With exists false the field is absent, so HIncrBy starts from zero: 0+5 gives "5".
    if (c.exists) hash.Set("f", c.stored);
    EXPECT_EQ(hash.HIncrBy("f", c.increment), c.result) << c.stored;
    EXPECT_EQ(hash.Get("f"), c.after) << c.stored;
    // One byte for the field name "f" plus the stored text, so "+10" rewritten as "10" gives 3.
    EXPECT_EQ(hash.Size(), 1 + static_cast<int64_t>(c.after.size())) << c.stored;
  }
}

TEST(HashValueTest, SetNXKeepsAnExistingValue) {
  HashValue hash;
  // HSetNX returns 0 and leaves "first" in place; Size 6 is "f" plus "first".
  EXPECT_EQ(hash.HSetNX("f", "first"), 1);
  EXPECT_EQ(hash.HSetNX("f", "second"), 0);
  EXPECT_EQ(hash.Get("f"), "first");
  EXPECT_EQ(hash.Size(), 6);
}

// A value replaced by one of the same, a shorter and a longer length, and by
// a slice of itself (the block may be resized or made anew meanwhile); the
// other fields and the byte count stay right throughout.
TEST(HashValueTest, ReplacingValuesKeepsFieldsAndSize) {
  HashValue hash;
  const std::string big(1000, 'b');
  hash.Set("other", "x");
  hash.Set("f", "0123456789abcdef");
  const struct {
    std::string_view value;
    bool sliceOfOwn;  // take the value from the field's own value
  } steps[] = {
      {"fedcba9876543210", false}, {"short", false}, {big, false}, {"", false}, {"abcdef", false},
      {"cde", true},               {"", true},       {big, false}, {"", false}, {"tail", false},
  };
  for (const auto& step : steps) {
    std::string_view value = step.value;
    if (step.sliceOfOwn) {
      // The view points into the stored value itself, so Set receives bytes that alias what it
      // overwrites.
      const std::string_view own = *hash.Get("f");
      // From "abcdef", offset 2 with the literal's length 3 gives "cde"; the next step then takes
      // zero bytes from "cde".
      value = own.substr(std::min<size_t>(2, own.size()), value.size());
    }
    // Copied before Set, since value may alias storage that Set changes.
    const std::string expected(value);
    EXPECT_EQ(hash.Set("f", value), 0);
    EXPECT_EQ(hash.Get("f"), expected);
    EXPECT_EQ(hash.Get("other"), "x");
    // 1 for "f", the value's length, and 6 for "other" plus "x".
    EXPECT_EQ(hash.Size(), 1 + static_cast<int64_t>(expected.size()) + 6);
  }
  EXPECT_EQ(hash.Len(), 2);
}

TEST(HashValueTest, WalkSeesEveryFieldOnce) {
  HashValue hash;
  std::map<std::string, std::string> model;
  for (int i = 0; i < 300; ++i) {
    const std::string field = "field:" + std::to_string(i);
    // Values are 0 to 39 bytes, so some fields hold empty values.
    const std::string value(static_cast<size_t>(i % 40), static_cast<char>('a' + i % 26));
    hash.Set(field, value);
    model[field] = value;
  }
  std::vector<std::string> names;
  // Every third index from 0 to 297: 100 names, all present, so Del must return 100.
  for (int i = 0; i < 300; i += 3) names.push_back("field:" + std::to_string(i));
  for (const std::string& name : names) model.erase(name);
  const std::vector<std::string_view> gone(names.begin(), names.end());
  EXPECT_EQ(hash.Del(gone), static_cast<int64_t>(names.size()));
  std::map<std::string, std::string> walked;
  hash.ForEach([&](std::string_view field, std::string_view value) {
    // A false second from emplace means ForEach visited this field twice.
    EXPECT_TRUE(walked.emplace(field, value).second) << field;
  });
  // Map equality shows no field was missed or left over after the deletes, and every value
  // matches.
  EXPECT_EQ(walked, model);
}

}  // namespace
}  // namespace quorvel::cache
