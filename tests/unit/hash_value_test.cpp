#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "cache/types/hash_value.h"

namespace quorvel::cache {
namespace {

using Words = std::vector<std::string_view>;

TEST(HashValueTest, SetGetDelAndSize) {
  HashValue hash;
  EXPECT_EQ(hash.Set("a", "bc"), 1);
  EXPECT_EQ(hash.Set("de", ""), 1);
  EXPECT_EQ(hash.Size(), 5);
  EXPECT_EQ(hash.Set("a", "longer"), 0);  // replaces
  EXPECT_EQ(hash.Get("a"), "longer");
  EXPECT_EQ(hash.Size(), 9);
  EXPECT_EQ(hash.Get("de"), "");
  EXPECT_FALSE(hash.Get("missing"));
  EXPECT_TRUE(hash.Exists("de"));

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
    if (c.exists) hash.Set("f", c.stored);
    EXPECT_EQ(hash.HIncrBy("f", c.increment), c.result) << c.stored;
    EXPECT_EQ(hash.Get("f"), c.after) << c.stored;
    EXPECT_EQ(hash.Size(), 1 + static_cast<int64_t>(c.after.size())) << c.stored;
  }
}

TEST(HashValueTest, SetNXKeepsAnExistingValue) {
  HashValue hash;
  EXPECT_EQ(hash.HSetNX("f", "first"), 1);
  EXPECT_EQ(hash.HSetNX("f", "second"), 0);
  EXPECT_EQ(hash.Get("f"), "first");
  EXPECT_EQ(hash.Size(), 6);
}

}  // namespace
}  // namespace quorvel::cache
