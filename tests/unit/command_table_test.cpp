// Every command's accepted argument counts and the wording of its refusal,
// written out here apart from the dispatch table and checked through it.

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cache/rdb/rdb_manager.h"
#include "handler_harness.h"

namespace quorvel::testing {
namespace {

constexpr int kAny = -1;

// Arguments after the command name: min..max (kAny: no upper bound); with
// pairs, the count past min must be even. Bare commands refuse with
// "wrong number of arguments for NAME", the rest with the quoted form.
struct Counts {
  std::string_view name;
  int min;
  int max;
  bool pairs = false;
  bool bare = false;
};

constexpr Counts Exactly(std::string_view name, int n, bool bare = false) { return {name, n, n, false, bare}; }
constexpr Counts AtLeast(std::string_view name, int n, bool bare = false) { return {name, n, kAny, false, bare}; }
constexpr Counts Pairs(std::string_view name, int n, bool bare = false) { return {name, n, kAny, true, bare}; }
constexpr bool kBare = true;

constexpr Counts kExpected[] = {
    Exactly("AUTH", 1), Exactly("SELECT", 1), AtLeast("PING", 0), Exactly("ECHO", 1), AtLeast("QUIT", 0),
    // strings
    AtLeast("SET", 2), Exactly("GET", 1), Exactly("INCR", 1), Exactly("DECR", 1), Exactly("INCRBY", 2),
    Exactly("DECRBY", 2), Exactly("APPEND", 2), Exactly("STRLEN", 1), Pairs("MSET", 2, kBare),
    AtLeast("MGET", 1, kBare),
    // keys and databases
    AtLeast("DEL", 1), Exactly("EXISTS", 1), Exactly("EXPIRE", 2), Exactly("PEXPIRE", 2, kBare), Exactly("TTL", 1),
    Exactly("PTTL", 1, kBare), Exactly("PERSIST", 1, kBare), Exactly("TYPE", 1), Exactly("RENAME", 2, kBare),
    Exactly("RENAMENX", 2, kBare), Exactly("KEYS", 1), AtLeast("SCAN", 0), AtLeast("DBSIZE", 0),
    AtLeast("FLUSHDB", 0), AtLeast("FLUSHALL", 0),
    // hashes
    Pairs("HSET", 3), Exactly("HGET", 2), Exactly("HGETALL", 1), AtLeast("HDEL", 2), Exactly("HEXISTS", 2),
    Exactly("HLEN", 1), Exactly("HKEYS", 1), Exactly("HVALS", 1), AtLeast("HMGET", 2, kBare),
    Pairs("HMSET", 3, kBare), Exactly("HINCRBY", 3, kBare), Exactly("HSETNX", 3, kBare), AtLeast("HSCAN", 1),
    // lists
    AtLeast("LPUSH", 2), AtLeast("RPUSH", 2), Exactly("LPOP", 1), Exactly("RPOP", 1), Exactly("LLEN", 1),
    Exactly("LRANGE", 3), AtLeast("LPUSHX", 2, kBare), AtLeast("RPUSHX", 2, kBare), Exactly("LSET", 3, kBare),
    Exactly("LTRIM", 3, kBare), Exactly("LINDEX", 2), Exactly("LREM", 3),
    // sets
    AtLeast("SADD", 2), AtLeast("SREM", 2), Exactly("SISMEMBER", 2), Exactly("SMEMBERS", 1), Exactly("SCARD", 1),
    AtLeast("SPOP", 1), AtLeast("SRANDMEMBER", 1), AtLeast("SSCAN", 1),
    // sorted sets
    Pairs("ZADD", 3), AtLeast("ZREM", 2), Exactly("ZSCORE", 2), Exactly("ZRANK", 2), Exactly("ZREVRANK", 2),
    AtLeast("ZRANGE", 3), AtLeast("ZREVRANGE", 3), Exactly("ZCARD", 1), Exactly("ZCOUNT", 3),
    Exactly("ZINCRBY", 3), AtLeast("ZRANGEBYSCORE", 3), AtLeast("ZREVRANGEBYSCORE", 3), AtLeast("ZSCAN", 1),
    // administration
    AtLeast("INFO", 0), AtLeast("CONFIG", 1), AtLeast("SAVE", 0), AtLeast("BGSAVE", 0),
};

bool Accepts(const Counts& c, int n) {
  return n >= c.min && (c.max == kAny || n <= c.max) && (!c.pairs || (n - c.min) % 2 == 0);
}

std::string Refusal(const Counts& c) {
  const std::string name(c.name);
  return c.bare ? "-ERR wrong number of arguments for " + name + "\r\n"
                : "-ERR wrong number of arguments for '" + name + "' command\r\n";
}

class CommandTableTest : public ::testing::Test, public HandlerHarness {
 protected:
  int64_t EntriesEverywhere() {
    int64_t entries = 0;
    for (int i = 0; i < cache::Cache::kDatabases; ++i) {
      entries += static_cast<int64_t>(Database(i).EntryCount());
    }
    return entries;
  }
};

TEST_F(CommandTableTest, EveryCommandIsListedHere) {
  std::vector<std::string_view> listed;
  for (const Counts& c : kExpected) listed.push_back(c.name);
  std::vector<std::string_view> registered(server::AllCommandNames().begin(), server::AllCommandNames().end());
  EXPECT_EQ(listed, registered);
}

// The lookup finds every command by its exact name and nothing else.
TEST_F(CommandTableTest, LookupIsByExactName) {
  for (const server::CommandSpec& spec : server::AllCommands()) {
    EXPECT_EQ(server::FindCommand(spec.name), &spec) << spec.name;
    const std::string name(spec.name);
    for (const std::string& near : {name.substr(0, name.size() - 1), name + "S", "X" + name, name + '\0'}) {
      const server::CommandSpec* found = server::FindCommand(near);
      EXPECT_TRUE(found == nullptr || found->name == near) << near;
    }
  }
  for (std::string_view absent : {"", "get", "Get", "GET ", " GET", "\xC3\x89" "CHO", "ZREMRANGEBYSCOREZREMRANGEBYSCORE"}) {
    EXPECT_EQ(server::FindCommand(absent), nullptr) << absent;
  }
}

// A name in any mix of cases finds what its ASCII upper-casing finds, and a
// byte that is no letter never stands for one.
TEST_F(CommandTableTest, LookupInAnyCase) {
  const auto upper = [](std::string s) {
    for (char& c : s) c = c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c;
    return s;
  };
  for (const server::CommandSpec& spec : server::AllCommands()) {
    const std::string name(spec.name);
    std::string lower = name;
    std::string mixed = name;
    for (size_t i = 0; i < name.size(); ++i) {
      lower[i] = static_cast<char>(name[i] + 32);
      if (i % 2 == 0) mixed[i] = lower[i];
    }
    EXPECT_EQ(server::FindCommandAnyCase(name), &spec) << name;
    EXPECT_EQ(server::FindCommandAnyCase(lower), &spec) << lower;
    EXPECT_EQ(server::FindCommandAnyCase(mixed), &spec) << mixed;
    std::vector<std::string> tried = {name.substr(1), lower + "s", name + '\0'};
    // Bytes one bit-5 flip away from a letter, or from each other.
    for (char stranger : {'@', '`', '[', '{', '\x01', '\x21', '\xC1', '\xE1'}) {
      for (size_t i : {size_t{0}, name.size() / 2, name.size() - 1}) {
        std::string near = lower;
        near[i] = stranger;
        tried.push_back(near);
      }
    }
    for (const std::string& t : tried) {
      EXPECT_EQ(server::FindCommandAnyCase(t), server::FindCommand(upper(t))) << t;
    }
  }
  EXPECT_EQ(server::FindCommandAnyCase(""), nullptr);
  EXPECT_EQ(server::FindCommandAnyCase("zrevrangebyscorez"), nullptr);
}

// A refused count answers with the command's own wording and does nothing
// else; an accepted one reaches the command.
TEST_F(CommandTableTest, ArgumentCountsAndTheirWording) {
  constexpr int kMaxTried = 8;
  // No snapshot manager behind the session: the saves refuse, or start
  // nothing, instead of writing a file into the working directory.
  ASSERT_EQ(host.manager, nullptr);
  for (const Counts& c : kExpected) {
    for (int n = 0; n <= kMaxTried; ++n) {
      cache.FlushAll();
      session.db = 0;
      std::vector<std::string> words{std::string(c.name)};
      words.resize(static_cast<size_t>(n) + 1, "1");
      const std::string reply = Call(words);
      if (Accepts(c, n)) {
        EXPECT_EQ(reply.find("-ERR wrong number of arguments"), std::string::npos) << c.name << " with " << n;
        EXPECT_FALSE(reply.empty()) << c.name << " with " << n;
      } else {
        EXPECT_EQ(reply, Refusal(c)) << c.name << " with " << n;
        EXPECT_EQ(EntriesEverywhere(), 0) << c.name << " with " << n;
        EXPECT_EQ(session.db, 0) << c.name << " with " << n;
      }
    }
  }
}

// What runs before a handler, in order: a connection that has not
// authenticated gets NOAUTH for everything but AUTH, unknown names included;
// every parsed command is counted, refused or not; only the request that
// authenticates says so (the connection then lifts its stricter limits).
TEST_F(CommandTableTest, RulesBeforeTheHandler) {
  host.password = "secret";
  session.authenticated = false;
  session.peer = "10.0.0.7";
  const std::string kNoAuth = "-ERR NOAUTH Authentication required\r\n";
  struct Step {
    std::vector<std::string> words;
    std::string reply;
    server::Executed executed = server::Executed::Replied;
  };
  const std::vector<Step> steps = {
      {{"get", "k"}, kNoAuth},
      {{"nope", "x"}, kNoAuth},
      {{"Ping"}, kNoAuth},
      {{"auth"}, "-ERR wrong number of arguments for 'AUTH' command\r\n"},
      {{"auth", "wrong"}, "-ERR invalid password\r\n"},
      {{"aUtH", "secret"}, "+OK\r\n", server::Executed::Authenticated},
      {{"AUTH", "secret"}, "+OK\r\n"},                   // already authenticated
      {{"AUTH", "wrong"}, "-ERR invalid password\r\n"},  // and stays so
      {{"get", "k"}, "$-1\r\n"},
      {{"nope", "x"}, "-ERR unknown command 'NOPE'\r\n"},
      {{"n\xC3\xA9\r\n"}, "-ERR unknown command 'N\xC3\x89\\x0d\\x0a'\r\n"},
  };
  for (const Step& step : steps) {
    server::Executed executed{};
    EXPECT_EQ(Execute(step.words, &executed), step.reply) << step.words.front();
    EXPECT_EQ(executed, step.executed) << step.words.front();
  }
  EXPECT_TRUE(session.authenticated);
  EXPECT_EQ(host.failedFrom, (std::vector<std::string>{"10.0.0.7", "10.0.0.7"}));
  const std::map<std::string, int64_t> counted = cache.GetStats().CommandCount;
  EXPECT_EQ(counted.at("GET"), 2);
  EXPECT_EQ(counted.at("PING"), 1);
  EXPECT_EQ(counted.at("AUTH"), 5);
  EXPECT_EQ(counted.at("NOPE"), 2);
  EXPECT_EQ(counted.at("N\xC3\x89\r\n"), 1);
}

// Past its address's budget AUTH's answer, right or wrong, comes deferred,
// with the delay the connection holds it back for; within it, at once.
TEST_F(CommandTableTest, AuthPastItsBudgetIsHeldBack) {
  host.password = "secret";
  session.authenticated = false;
  for (const std::string given : {"wrong", "secret"}) {
    const std::string reply = given == "secret" ? "+OK\r\n" : "-ERR invalid password\r\n";
    host.authDelay = std::chrono::milliseconds(0);
    std::string out;
    const std::vector<std::string_view> args{given};
    server::Request req{args, out, cache.Counters()};
    server::RunCommand(*server::FindCommand("AUTH"), req, session, cache);
    EXPECT_EQ(out, reply);
    EXPECT_FALSE(static_cast<bool>(req.deferred));
    EXPECT_EQ(session.replyDelay.count(), 0);

    session.authenticated = false;
    host.authDelay = std::chrono::milliseconds(1500);
    EXPECT_EQ(Call({"AUTH", given}), reply);  // the deferred reply's bytes
    EXPECT_EQ(session.replyDelay, std::chrono::milliseconds(1500));
    session.replyDelay = {};
  }
  EXPECT_TRUE(session.authenticated);
  EXPECT_EQ(host.failedFrom.size(), 2u);
}

// With a snapshot manager SAVE answers once the file is written, and BGSAVE
// at once; without one SAVE refuses and BGSAVE starts nothing.
TEST_F(CommandTableTest, SavesGoThroughTheHostsManager) {
  EXPECT_EQ(Call({"SAVE"}), "-ERR RDBManager is nil\r\n");
  EXPECT_EQ(Call({"BGSAVE"}), "+Background saving started\r\n");

  char pattern[] = "/tmp/quorvel-saves-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string dir = pattern;
  {
    const auto manager = cache::rdb::RDBManager::NewRDBManager(dir, "dump.rdb", &cache);
    host.manager = manager.get();
    EXPECT_EQ(Call({"SET", "k", "v"}), "+OK\r\n");
    EXPECT_EQ(Call({"SAVE"}), "+OK\r\n");
    EXPECT_TRUE(std::filesystem::exists(dir + "/dump.rdb"));
    std::filesystem::remove(dir + "/dump.rdb");
    EXPECT_EQ(Call({"BGSAVE"}), "+Background saving started\r\n");
    host.manager = nullptr;
  }  // the manager waits for the background save as it goes
  EXPECT_TRUE(std::filesystem::exists(dir + "/dump.rdb"));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace quorvel::testing
