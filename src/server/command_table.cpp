#include "server/command_table.h"

#include <array>
#include <vector>

#include "cache/cache.h"
#include "util/string_map.h"

#include "server/commands/admin_commands.h"
#include "server/commands/connection_commands.h"
#include "server/commands/key_commands.h"
#include "server/commands/string_commands.h"
#include "server/commands/hash_commands.h"
#include "server/commands/list_commands.h"
#include "server/commands/set_commands.h"
#include "server/commands/zset_commands.h"

namespace quorvel::server {
namespace {

constexpr CommandSpec Session(std::string_view name) { return {name, Access::Session}; }
constexpr CommandSpec Plain(std::string_view name, PlainHandler h) { return {name, Access::Plain, h}; }
constexpr CommandSpec Reads(std::string_view name, ReadHandler h) { return {name, Access::Read, nullptr, h}; }
constexpr CommandSpec Writes(std::string_view name, WriteHandler h) {
  return {name, Access::Write, nullptr, nullptr, h};
}

// The dispatch table: the one place where commands are registered.
constexpr CommandSpec kCommands[] = {
    // connection
    Session("AUTH"),
    Session("SELECT"),
    Plain("PING", handlePing),
    Plain("ECHO", handleEcho),
    Plain("QUIT", handleQuit),
    // strings
    Writes("SET", handleSet),
    Reads("GET", handleGet),
    Writes("INCR", handleIncr),
    Writes("DECR", handleDecr),
    Writes("INCRBY", handleIncrBy),
    Writes("DECRBY", handleDecrBy),
    Writes("APPEND", handleAppend),
    Reads("STRLEN", handleStrLen),
    Writes("MSET", handleMSet),
    Reads("MGET", handleMGet),
    // keys and databases
    Writes("DEL", handleDel),
    Reads("EXISTS", handleExists),
    Writes("EXPIRE", handleExpire),
    Writes("PEXPIRE", handlePExpire),
    Reads("TTL", handleTTL),
    Reads("PTTL", handlePTTL),
    Writes("PERSIST", handlePersist),
    Reads("TYPE", handleType),
    Writes("RENAME", handleRename),
    Writes("RENAMENX", handleRenameNX),
    Reads("KEYS", handleKeys),
    Reads("SCAN", handleScan),
    Reads("DBSIZE", handleDBSize),
    Writes("FLUSHDB", handleFlushDB),
    Plain("FLUSHALL", handleFlushAll),
    // hashes
    Writes("HSET", handleHSet),
    Reads("HGET", handleHGet),
    Reads("HGETALL", handleHGetAll),
    Writes("HDEL", handleHDel),
    Reads("HEXISTS", handleHExists),
    Reads("HLEN", handleHLen),
    Reads("HKEYS", handleHKeys),
    Reads("HVALS", handleHVals),
    Reads("HMGET", handleHMGet),
    Writes("HMSET", handleHMSet),
    Writes("HINCRBY", handleHIncrBy),
    Writes("HSETNX", handleHSetNX),
    Reads("HSCAN", handleHScan),
    // lists
    Writes("LPUSH", handleLPush),
    Writes("RPUSH", handleRPush),
    Writes("LPOP", handleLPop),
    Writes("RPOP", handleRPop),
    Reads("LLEN", handleLLen),
    Reads("LRANGE", handleLRange),
    Writes("LPUSHX", handleLPushX),
    Writes("RPUSHX", handleRPushX),
    Writes("LSET", handleLSet),
    Writes("LTRIM", handleLTrim),
    Reads("LINDEX", handleLIndex),
    Writes("LREM", handleLRem),
    // sets
    Writes("SADD", handleSAdd),
    Writes("SREM", handleSRem),
    Reads("SISMEMBER", handleSIsMember),
    Reads("SMEMBERS", handleSMembers),
    Reads("SCARD", handleSCard),
    Writes("SPOP", handleSPop),
    Reads("SRANDMEMBER", handleSRandMember),
    Reads("SSCAN", handleSScan),
    // sorted sets
    Writes("ZADD", handleZAdd),
    Writes("ZREM", handleZRem),
    Reads("ZSCORE", handleZScore),
    Reads("ZRANK", handleZRank),
    Reads("ZREVRANK", handleZRevRank),
    Reads("ZRANGE", handleZRange),
    Reads("ZREVRANGE", handleZRevRange),
    Reads("ZCARD", handleZCard),
    Reads("ZCOUNT", handleZCount),
    Writes("ZINCRBY", handleZIncrBy),
    Reads("ZRANGEBYSCORE", handleZRangeByScore),
    Reads("ZREVRANGEBYSCORE", handleZRevRangeByScore),
    Reads("ZSCAN", handleZScan),
    // server administration
    Plain("INFO", handleInfo),
    Plain("CONFIG", handleConfig),
    Plain("SAVE", handleSave),
    Plain("BGSAVE", handleBGSave),
};

}  // namespace

std::span<const CommandSpec> AllCommands() { return kCommands; }

std::span<const std::string_view> AllCommandNames() {
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> all;
    for (const CommandSpec& spec : kCommands) all.push_back(spec.name);
    return all;
  }();
  return names;
}

void RunCommand(const CommandSpec& spec, Request& req) {
  cache::DB* db = req.cache.GetDB(req.dbIndex).get();
  switch (spec.access) {
    case Access::Plain:
      spec.plain(req);
      break;
    case Access::Read:
      db->WithRead([&](const cache::Keyspace& keyspace) { spec.read(req, keyspace); });
      break;
    case Access::Write:
      db->WithWrite([&](cache::Keyspace& keyspace) { spec.write(req, keyspace); });
      break;
    case Access::Session:
      break;  // answered by the connection itself
  }
}

const CommandSpec* FindCommand(std::string_view upperName) {
  static const absl::flat_hash_map<std::string_view, const CommandSpec*, util::StringHash, util::StringEq> index = [] {
    absl::flat_hash_map<std::string_view, const CommandSpec*, util::StringHash, util::StringEq> byName;
    for (const CommandSpec& spec : kCommands) byName.emplace(spec.name, &spec);
    return byName;
  }();
  auto it = index.find(upperName);
  return it == index.end() ? nullptr : it->second;
}

}  // namespace quorvel::server
