// String and key commands where the clock or the kind of a stored value
// matters: run through the dispatch table with a clock the test moves.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cache/types/string_value.h"
#include "handler_harness.h"
#include "util/numbers.h"

namespace quorvel::testing {
namespace {

constexpr std::string_view kWrongType = "-ERR WRONGTYPE Operation against a key holding the wrong kind of value\r\n";
constexpr std::string_view kNotInteger = "-ERR value is not an integer or out of range\r\n";

// A value of another kind than string; the handlers must not touch it.
struct HashLike final : cache::CacheValue {
  int64_t Size() const override { return 3; }
  cache::DataType Type() const override { return cache::DataType::Hash; }
};

struct Exchange {
  std::vector<std::string> words;
  std::string reply;
};

std::string Int(int64_t n) { return ":" + util::FormatInt64(n) + "\r\n"; }

class StringKeyCommands : public ::testing::Test, public HandlerHarness {
 protected:
  void Expect(const std::vector<Exchange>& exchanges) {
    for (const Exchange& e : exchanges) {
      std::string shown;
      for (const auto& w : e.words) shown += w + " ";
      EXPECT_EQ(Call(e.words), e.reply) << shown;
    }
  }
  void PutHash(std::string_view key) { CurrentDB().Set(key, std::make_unique<HashLike>(), 0); }
};

TEST_F(StringKeyCommands, KeyOfAnotherKind) {
  PutHash("h");
  Call({"SET", "s", "x"});
  Expect({
      {{"GET", "h"}, std::string(kWrongType)},
      {{"INCR", "h"}, std::string(kWrongType)},
      {{"DECR", "h"}, std::string(kWrongType)},
      {{"INCRBY", "h", "2"}, std::string(kWrongType)},
      {{"INCRBY", "h", "x"}, std::string(kNotInteger)},  // the amount is checked before the key
      {{"DECRBY", "h", "2"}, std::string(kWrongType)},
      {{"APPEND", "h", "x"}, std::string(kWrongType)},
      {{"STRLEN", "h"}, std::string(kWrongType)},
      {{"MGET", "s", "missing", "h"}, "*3\r\n$1\r\nx\r\n$0\r\n\r\n$0\r\n\r\n"},
      {{"TYPE", "h"}, "+hash\r\n"},  // untouched by the failed writes
      {{"EXISTS", "h"}, ":1\r\n"},
      {{"RENAME", "s", "h"}, "+OK\r\n"},  // replaces the hash
      {{"TYPE", "h"}, "+string\r\n"},
  });
  PutHash("h2");
  Expect({
      {{"SET", "h2", "v"}, "+OK\r\n"},
      {{"TYPE", "h2"}, "+string\r\n"},
  });
  PutHash("h3");
  Expect({
      {{"MSET", "h3", "v"}, "+OK\r\n"},
      {{"GET", "h3"}, "$1\r\nv\r\n"},
      {{"DEL", "h3", "h"}, ":2\r\n"},
  });
}

TEST_F(StringKeyCommands, OnlyGetCountsHitsAndMisses) {
  Call({"SET", "s", "x"});
  Call({"SET", "gone", "x", "EX", "1"});
  PutHash("h");
  time.now += 1001;
  for (const char* key : {"s", "h", "missing", "gone"}) Call({"GET", key});
  for (const char* cmd : {"STRLEN", "EXISTS", "TYPE", "TTL", "MGET"}) Call({cmd, "s"});
  Call({"INCR", "n"});
  Call({"APPEND", "s", "y"});
  const cache::Stats stats = cache.GetStats();
  EXPECT_EQ(stats.HitCount, 2);  // s, and h although it answered WRONGTYPE
  EXPECT_EQ(stats.MissCount, 2);
}

TEST_F(StringKeyCommands, TtlRoundsDownToWholeSeconds) {
  Call({"SET", "k", "v"});
  const struct {
    int64_t millisLeft;
    std::string ttl;
  } cases[] = {{1500, ":1\r\n"}, {999, ":0\r\n"}, {1999, ":1\r\n"}, {1000, ":1\r\n"}, {10000, ":10\r\n"}};
  for (const auto& c : cases) {
    Call({"PEXPIRE", "k", std::to_string(c.millisLeft)});
    EXPECT_EQ(Call({"TTL", "k"}), c.ttl) << c.millisLeft;
    EXPECT_EQ(Call({"PTTL", "k"}), Int(c.millisLeft));
  }
  time.now += 1500;
  Expect({{{"PTTL", "k"}, ":8500\r\n"}, {{"TTL", "k"}, ":8\r\n"}});
  Call({"PERSIST", "k"});
  Expect({{{"TTL", "k"}, ":-1\r\n"}, {{"PTTL", "k"}, ":-1\r\n"}, {{"TTL", "nokey"}, ":-2\r\n"}});
}

TEST_F(StringKeyCommands, ExpiryMillisecondAndExpiredButUnswept) {
  Call({"SET", "edge", "v", "EX", "1"});
  Call({"SET", "gone", "v", "EX", "1"});
  Call({"SET", "live", "w"});
  time.now += 1000;  // edge: the expiry instant is now
  Expect({
      {{"GET", "edge"}, "$1\r\nv\r\n"},
      {{"TTL", "edge"}, ":0\r\n"},
      {{"PTTL", "edge"}, ":0\r\n"},
      {{"KEYS", "*"}, "*1\r\n$4\r\nlive\r\n"},
      {{"DBSIZE"}, ":1\r\n"},
  });
  time.now += 1;  // both now expired; nothing has swept them
  Expect({
      {{"GET", "gone"}, "$-1\r\n"},
      {{"EXISTS", "gone"}, ":0\r\n"},
      {{"TTL", "gone"}, ":-2\r\n"},
      {{"PTTL", "gone"}, ":-2\r\n"},
      {{"TYPE", "gone"}, "+none\r\n"},
      {{"STRLEN", "gone"}, ":0\r\n"},
      {{"EXPIRE", "gone", "100"}, ":0\r\n"},
      {{"PERSIST", "gone"}, ":0\r\n"},
      {{"RENAME", "gone", "x"}, "-ERR no such key\r\n"},
      {{"RENAMENX", "gone", "x"}, ":0\r\n"},
      {{"RENAMENX", "live", "gone"}, ":0\r\n"},  // the unswept entry still blocks
      {{"EXISTS", "live"}, ":1\r\n"},
      {{"DEL", "gone"}, ":1\r\n"},               // and still counts as removed
      {{"RENAMENX", "live", "gone"}, ":1\r\n"},
      {{"INCR", "edge"}, ":1\r\n"},              // an expired key counts as missing
      {{"APPEND", "edge", "abc"}, ":4\r\n"},
      {{"GET", "edge"}, "$4\r\n1abc\r\n"},
  });
}

// Writes replace the entry or stand for doing so, and drop the expiry; reads
// and failed writes leave it.
TEST_F(StringKeyCommands, WhichCommandsDropTheExpiry) {
  const struct {
    std::vector<std::string> words;
    bool dropsExpiry;
  } cases[] = {
      {{"SET", "k", "7"}, true},       {{"INCR", "k"}, true},        {{"DECR", "k"}, true},
      {{"INCRBY", "k", "2"}, true},    {{"DECRBY", "k", "2"}, true}, {{"APPEND", "k", "1"}, true},
      {{"MSET", "k", "1"}, true},      {{"PERSIST", "k"}, true},     {{"EXPIRE", "k", "0"}, true},
      {{"GET", "k"}, false},           {{"STRLEN", "k"}, false},     {{"MGET", "k"}, false},
      {{"EXISTS", "k"}, false},        {{"TYPE", "k"}, false},       {{"INCRBY", "k", "x"}, false},
      {{"RENAMENX", "k", "k"}, false},
  };
  for (const auto& c : cases) {
    Call({"SET", "k", "5", "EX", "100"});
    Call(c.words);
    EXPECT_EQ(Call({"PTTL", "k"}), c.dropsExpiry ? ":-1\r\n" : ":100000\r\n") << c.words[0];
  }
  // INCR on a non-integer fails and keeps it too.
  Call({"SET", "t", "abc", "EX", "100"});
  EXPECT_EQ(Call({"INCR", "t"}), kNotInteger);
  EXPECT_EQ(Call({"PTTL", "t"}), ":100000\r\n");
  // RENAME carries the expiry along to the new name.
  Call({"RENAME", "t", "u"});
  EXPECT_EQ(Call({"PTTL", "u"}), ":100000\r\n");
}

// Instants past the int64 range of milliseconds saturate at its top: the key
// lives (as good as) forever, and no arithmetic overflows.
TEST_F(StringKeyCommands, HugeExpiriesSaturate) {
  const std::string farthest = Int(INT64_MAX - time.now);
  const std::vector<std::vector<std::string>> saturating = {
      {"SET", "k", "v", "EX", "9223372036854775807"},
      {"EXPIRE", "k", "9223372036854775807"},
      {"EXPIRE", "k", "9223372036854775"},  // seconds fit once multiplied, now + ms does not
      {"PEXPIRE", "k", "9223372036854775807"},
  };
  for (const auto& words : saturating) {
    Call({"SET", "k", "v"});
    Call(words);
    EXPECT_EQ(Call({"PTTL", "k"}), farthest) << words[0] << " " << words.back();
    EXPECT_EQ(Call({"TTL", "k"}), Int((INT64_MAX - time.now) / 1000));
  }
  cache.CleanupTick();
  EXPECT_EQ(Call({"GET", "k"}), "$1\r\nv\r\n");
  // The most negative amounts make the key persistent, as any other negative does.
  Expect({
      {{"SET", "k", "v", "EX", "-9223372036854775808"}, "+OK\r\n"},
      {{"PTTL", "k"}, ":-1\r\n"},
      {{"EXPIRE", "k", "-9223372036854775808"}, ":1\r\n"},
      {{"PTTL", "k"}, ":-1\r\n"},
      {{"PEXPIRE", "k", "-9223372036854775808"}, ":1\r\n"},
      {{"EXISTS", "k"}, ":1\r\n"},
  });
}

TEST_F(StringKeyCommands, FlushAllEmptiesEveryDatabaseFromAnyDatabase) {
  for (int i = 0; i < cache::Cache::kDatabases; ++i) Database(i).Set("k", cache::NewStringValue("v"), 0);
  session.db = 7;
  EXPECT_EQ(Call({"FLUSHDB", "ignored"}), "+OK\r\n");
  EXPECT_EQ(Database(7).DBSize(), 0);
  EXPECT_EQ(Database(6).DBSize(), 1);
  EXPECT_EQ(Call({"FLUSHALL", "ignored", "words"}), "+OK\r\n");
  for (int i = 0; i < cache::Cache::kDatabases; ++i) EXPECT_EQ(Database(i).DBSize(), 0) << i;
}

}  // namespace
}  // namespace quorvel::testing
