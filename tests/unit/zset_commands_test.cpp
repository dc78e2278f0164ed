// The sorted-set handlers against a keyspace with a fixed clock: keys of
// another kind, and what storing a set back does to a key's expiry.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "cache/keyspace.h"
#include "cache/types/string_value.h"
#include "cache/types/zset_value.h"
#include "handler_harness.h"

namespace quorvel::server {
namespace {

class ZSetCommandsTest : public ::testing::Test, protected testing::HandlerHarness {
 protected:
  std::string Run(const std::vector<std::string_view>& words) {
    return Call(std::vector<std::string>(words.begin(), words.end()));
  }
};

TEST_F(ZSetCommandsTest, KeyOfAnotherKind) {
  CurrentDB().Set("s", std::make_unique<cache::StringValue>("v"), 50'000);
  const std::string wrongType = "-ERR WRONGTYPE Operation against a key holding the wrong kind of value\r\n";
  struct Case {
    std::vector<std::string_view> words;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {{"ZADD", "s", "1", "a"}, wrongType},
      {{"ZREM", "s", "a"}, wrongType},
      {{"ZINCRBY", "s", "1", "a"}, wrongType},
      {{"ZSCORE", "s", "a"}, wrongType},
      {{"ZRANK", "s", "a"}, wrongType},
      {{"ZREVRANK", "s", "a"}, wrongType},
      {{"ZRANGE", "s", "0", "-1"}, wrongType},
      {{"ZREVRANGE", "s", "0", "-1", "WITHSCORES"}, wrongType},
      {{"ZCARD", "s"}, wrongType},
      // These treat it as missing.
      {{"ZCOUNT", "s", "-inf", "+inf"}, ":0\r\n"},
      {{"ZRANGEBYSCORE", "s", "-inf", "+inf"}, "*0\r\n"},
      {{"ZREVRANGEBYSCORE", "s", "-inf", "+inf"}, "*0\r\n"},
      {{"ZSCAN", "s", "0"}, "*2\r\n$1\r\n0\r\n*0\r\n"},
      // Arguments are checked before the key is.
      {{"ZINCRBY", "s", "x", "a"}, "-ERR value is not a valid float\r\n"},
      {{"ZRANGE", "s", "0", "x"}, "-ERR value is not an integer or out of range\r\n"},
      {{"ZADD", "s", "1"}, "-ERR wrong number of arguments for 'ZADD' command\r\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(Run(c.words), c.reply) << c.words[0];
  // Untouched, expiry included.
  EXPECT_EQ(CurrentDB().FindString("s").Value(), "v");
  EXPECT_EQ(CurrentDB().PTTL("s"), 50'000);
}

TEST_F(ZSetCommandsTest, StoringBackDropsTheExpiry) {
  const std::vector<std::vector<std::string_view>> writes = {
      {"ZADD", "k", "2", "b"},
      {"ZADD", "k", "1", "a"},  // only a changed score
      {"ZINCRBY", "k", "1", "a"},
      {"ZREM", "k", "nosuch"},  // removed nothing, still stored back
  };
  for (const auto& words : writes) {
    Run({"ZADD", "k", "1", "a"});
    ASSERT_TRUE(CurrentDB().Expire("k", 100'000));
    Run(words);
    EXPECT_EQ(CurrentDB().PTTL("k"), -1) << words[0] << " " << words[2];
  }
  // A read leaves it.
  ASSERT_TRUE(CurrentDB().Expire("k", 100'000));
  Run({"ZRANGE", "k", "0", "-1"});
  EXPECT_EQ(CurrentDB().PTTL("k"), 100'000);
}

TEST_F(ZSetCommandsTest, BadLaterScore) {
  // On an existing set the earlier pairs stay applied and, since nothing is
  // stored, the expiry stays too.
  Run({"ZADD", "k", "5", "a"});
  ASSERT_TRUE(CurrentDB().Expire("k", 100'000));
  EXPECT_EQ(Run({"ZADD", "k", "1", "a", "2", "b", "x", "c"}), "-ERR value is not a float or out of range\r\n");
  EXPECT_EQ(Run({"ZRANGE", "k", "0", "-1", "withscores"}), "*4\r\n$1\r\na\r\n$1\r\n1\r\n$1\r\nb\r\n$1\r\n2\r\n");
  EXPECT_EQ(CurrentDB().PTTL("k"), 100'000);
  // A key that did not exist is not created.
  EXPECT_EQ(Run({"ZADD", "new", "1", "a", "1e999", "b"}), "-ERR value is not a float or out of range\r\n");
  EXPECT_FALSE(CurrentDB().Exists("new"));
  EXPECT_EQ(Run({"ZINCRBY", "new", "nan?", "m"}), "-ERR value is not a valid float\r\n");
  EXPECT_FALSE(CurrentDB().Exists("new"));
}

TEST_F(ZSetCommandsTest, ExpiredSetCountsAsMissing) {
  Run({"ZADD", "k", "1", "old"});
  ASSERT_TRUE(CurrentDB().Expire("k", 10));
  time.now += 11;
  EXPECT_EQ(Run({"ZCARD", "k"}), ":0\r\n");
  EXPECT_EQ(Run({"ZSCORE", "k", "old"}), "$-1\r\n");
  EXPECT_EQ(Run({"ZREM", "k", "old"}), ":0\r\n");
  EXPECT_EQ(Run({"ZADD", "k", "2", "new"}), ":1\r\n");  // a fresh set replaces the expired one
  EXPECT_EQ(Run({"ZSCAN", "k", "0"}), "*2\r\n$1\r\n0\r\n*2\r\n$3\r\nnew\r\n$1\r\n2\r\n");
  EXPECT_EQ(CurrentDB().PTTL("k"), -1);
}

TEST_F(ZSetCommandsTest, EmptiedSetStaysStored) {
  Run({"ZADD", "k", "1", "a"});
  EXPECT_EQ(Run({"ZREM", "k", "a"}), ":1\r\n");
  EXPECT_EQ(CurrentDB().Type("k"), cache::DataType::ZSet);
  EXPECT_EQ(Run({"ZCARD", "k"}), ":0\r\n");
  EXPECT_EQ(CurrentDB().FindLive("k")->Size(), 0);
}

}  // namespace
}  // namespace quorvel::server
