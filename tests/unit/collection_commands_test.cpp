// The hash, list and set commands run through the dispatch table against a
// keyspace with a fixed clock: what they do to a key's expiry, and how they
// treat keys that have expired but are not swept yet.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "handler_harness.h"

namespace quorvel::server {
namespace {

using Words = std::vector<std::string>;

class CollectionCommandsTest : public ::testing::Test, protected testing::HandlerHarness {
 protected:
  std::string Run(const Words& words) { return Call(words); }

  void RunAll(const std::vector<Words>& requests) {
    for (const Words& words : requests) Run(words);
  }

  int64_t PTTL(std::string_view key) { return CurrentDB().PTTL(key); }
  cache::DataType Type(std::string_view key) { return CurrentDB().Type(key); }
};

constexpr int64_t kTtl = 10'000;

struct ExpiryCase {
  std::vector<Words> setup;
  Words command;
  std::string reply;
  bool keepsExpiry;
};

// Commands that store the value back drop the expiry, even when they change
// nothing; commands that change in place, and readers, keep it.
TEST_F(CollectionCommandsTest, WhoKeepsTheExpiry) {
  const std::vector<Words> hash = {{"HSET", "k", "a", "1", "s", "abc"}};
  const std::vector<Words> list = {{"RPUSH", "k", "a", "b", "a"}};
  const std::vector<Words> set = {{"SADD", "k", "a", "b"}};
  const std::vector<Words> emptiedList = {{"RPUSH", "k", "a"}, {"LPOP", "k"}};
  const std::vector<Words> emptiedSet = {{"SADD", "k", "a"}, {"SPOP", "k"}};
  const ExpiryCase cases[] = {
      {hash, {"HSET", "k", "b", "2"}, ":1\r\n", false},
      {hash, {"HDEL", "k", "missing"}, ":0\r\n", false},
      {hash, {"HMSET", "k", "a", "1"}, "+OK\r\n", false},
      {hash, {"HINCRBY", "k", "a", "0"}, ":1\r\n", false},
      {hash, {"HSETNX", "k", "a", "x"}, ":0\r\n", false},
      {hash, {"HINCRBY", "k", "s", "1"}, "-ERR value is not an integer or out of range\r\n", true},
      {hash, {"HINCRBY", "k", "a", "x"}, "-ERR value is not an integer or out of range\r\n", true},
      {hash, {"HSET", "k", "a"}, "-ERR wrong number of arguments for 'HSET' command\r\n", true},
      {hash, {"HGETALL", "k"}, "*4\r\n", true},
      {hash, {"HMGET", "k", "a"}, "*1\r\n$1\r\n1\r\n", true},
      {hash, {"HSCAN", "k", "0"}, "*2\r\n", true},
      {list, {"LPUSH", "k", "x"}, ":1\r\n", false},
      {list, {"RPUSH", "k", "x", "y"}, ":2\r\n", false},
      {list, {"LPOP", "k"}, "$1\r\na\r\n", false},
      {list, {"RPOP", "k"}, "$1\r\na\r\n", false},
      {list, {"LPUSHX", "k", "x"}, ":1\r\n", true},
      {list, {"RPUSHX", "k", "x"}, ":1\r\n", true},
      {list, {"LSET", "k", "0", "z"}, "+OK\r\n", true},
      {list, {"LTRIM", "k", "0", "0"}, "+OK\r\n", true},
      {list, {"LREM", "k", "0", "a"}, ":2\r\n", true},
      {list, {"LRANGE", "k", "0", "-1"}, "*3\r\n", true},
      {emptiedList, {"LPOP", "k"}, "$-1\r\n", true},  // nothing came out, nothing stored
      {emptiedList, {"RPOP", "k"}, "$-1\r\n", true},
      {set, {"SADD", "k", "a"}, ":0\r\n", false},
      {set, {"SREM", "k", "missing"}, ":0\r\n", false},
      {set, {"SPOP", "k"}, "$1\r\n", false},
      {set, {"SRANDMEMBER", "k"}, "$1\r\n", true},
      {set, {"SMEMBERS", "k"}, "*2\r\n", true},
      {set, {"SSCAN", "k", "0"}, "*2\r\n", true},
      {emptiedSet, {"SPOP", "k"}, "$-1\r\n", true},
  };
  for (const ExpiryCase& c : cases) {
    cache.FlushAll();
    RunAll(c.setup);
    ASSERT_TRUE(CurrentDB().Expire("k", kTtl));
    const std::string reply = Run(c.command);
    // Only the first bytes: the rest of some replies has no defined order.
    EXPECT_EQ(reply.substr(0, c.reply.size()), c.reply) << c.command[0];
    EXPECT_EQ(PTTL("k"), c.keepsExpiry ? kTtl : -1) << c.command[0] << " " << c.command[1];
  }
}

// The lenient hash writers replace a value of another kind with a new hash,
// stored without expiry; the strict ones refuse it and change nothing.
TEST_F(CollectionCommandsTest, LenientHashWritersReplaceAnotherKind) {
  const Words writers[] = {{"HMSET", "k", "f", "7"}, {"HINCRBY", "k", "f", "7"}, {"HSETNX", "k", "f", "7"}};
  for (const Words& writer : writers) {
    cache.FlushAll();
    Run({"RPUSH", "k", "x"});
    CurrentDB().Expire("k", kTtl);
    Run(writer);
    EXPECT_EQ(Type("k"), cache::DataType::Hash) << writer[0];
    EXPECT_EQ(PTTL("k"), -1) << writer[0];
    EXPECT_EQ(Run({"HGETALL", "k"}), "*2\r\n$1\r\nf\r\n$1\r\n7\r\n") << writer[0];
  }
  cache.FlushAll();
  Run({"SADD", "k", "x"});
  CurrentDB().Expire("k", kTtl);
  EXPECT_EQ(Run({"HSET", "k", "f", "1"}), "-ERR WRONGTYPE Operation against a key holding the wrong kind of value\r\n");
  EXPECT_EQ(Type("k"), cache::DataType::Set);
  EXPECT_EQ(PTTL("k"), kTtl);
}

// An entry past its expiry but not yet swept reads as missing, and writers
// that create start from an empty value instead of the stale one.
TEST_F(CollectionCommandsTest, ExpiredEntriesCountAsMissing) {
  RunAll({{"HSET", "h", "old", "1"}, {"RPUSH", "l", "old"}, {"SADD", "s", "old"}});
  for (const char* key : {"h", "l", "s"}) CurrentDB().Expire(key, 10);
  time.now += 11;

  EXPECT_EQ(Run({"HGET", "h", "old"}), "$-1\r\n");
  EXPECT_EQ(Run({"HDEL", "h", "old"}), ":0\r\n");
  EXPECT_EQ(Run({"LSET", "l", "0", "x"}), "-ERR no such key\r\n");
  EXPECT_EQ(Run({"LPUSHX", "l", "x"}), ":0\r\n");
  EXPECT_EQ(Run({"LINDEX", "l", "0"}), "$-1\r\n");
  EXPECT_EQ(Run({"SREM", "s", "old"}), ":0\r\n");
  EXPECT_EQ(Run({"SPOP", "s"}), "$-1\r\n");
  EXPECT_EQ(Type("h"), cache::DataType::None);  // nothing above revived them

  EXPECT_EQ(Run({"HSET", "h", "new", "2"}), ":1\r\n");
  EXPECT_EQ(Run({"HGETALL", "h"}), "*2\r\n$3\r\nnew\r\n$1\r\n2\r\n");
  EXPECT_EQ(Run({"LPUSH", "l", "new"}), ":1\r\n");
  EXPECT_EQ(Run({"LRANGE", "l", "0", "-1"}), "*1\r\n$3\r\nnew\r\n");
  EXPECT_EQ(Run({"SADD", "s", "new"}), ":1\r\n");
  EXPECT_EQ(Run({"SMEMBERS", "s"}), "*1\r\n$3\r\nnew\r\n");
  for (const char* key : {"h", "l", "s"}) EXPECT_EQ(PTTL(key), -1) << key;
}

// The memory figure follows values as commands change them in place.
TEST_F(CollectionCommandsTest, MemoryFigureTracksChanges) {
  RunAll({{"HSET", "h", "ab", "cd"}, {"RPUSH", "l", "abc", "de"}, {"SADD", "s", "x", "yz"}});
  EXPECT_EQ(cache.GetStats().MemoryUsed, 4 + 5 + 3);
  RunAll({{"HINCRBY", "h", "n", "100"}, {"LTRIM", "l", "1", "1"}, {"SPOP", "s"}, {"SPOP", "s"}});
  EXPECT_EQ(cache.GetStats().MemoryUsed, 4 + 4 + 2);
}

}  // namespace
}  // namespace quorvel::server
