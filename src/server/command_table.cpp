#include "server/command_table.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "cache/cache.h"
#include "resp/reply.h"
#include "util/text.h"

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

constexpr CommandSpec ChangesSession(std::string_view name, Arity arity, SessionHandler h) {
  return {.name = name, .arity = arity, .handler = h};
}
// The one command a connection may run before it has authenticated.
constexpr CommandSpec Authenticates(std::string_view name, Arity arity, SessionHandler h) {
  return {.name = name, .arity = arity, .handler = h, .beforeAuth = true};
}
constexpr CommandSpec Plain(std::string_view name, Arity arity, PlainHandler h) {
  return {.name = name, .arity = arity, .handler = h};
}
constexpr CommandSpec Administers(std::string_view name, Arity arity, ServerHandler h) {
  return {.name = name, .arity = arity, .handler = h};
}
constexpr CommandSpec Reads(std::string_view name, Arity arity, ReadHandler h, KeyArgs keys = KeyArgs::First) {
  return {.name = name, .arity = arity, .handler = h, .keys = keys};
}
constexpr CommandSpec Writes(std::string_view name, Arity arity, WriteHandler h, KeyArgs keys = KeyArgs::First) {
  return {.name = name, .arity = arity, .handler = h, .keys = keys};
}
// A write that only removes (deletes, pops, expiries): at the memory budget it goes on.
constexpr CommandSpec Frees(std::string_view name, Arity arity, WriteHandler h, KeyArgs keys = KeyArgs::First) {
  return {.name = name, .arity = arity, .handler = h, .keys = keys, .freesMemory = true};
}

// The dispatch table: the one place where commands are registered, each
// with the argument counts it accepts (after the name) and their wording.
constexpr CommandSpec kCommands[] = {
    // connection
    Authenticates("AUTH", Exactly(1), handleAuth),
    ChangesSession("SELECT", Exactly(1), handleSelect),
    Plain("PING", AtLeast(0), handlePing),
    Plain("ECHO", Exactly(1), handleEcho),
    Plain("QUIT", AtLeast(0), handleQuit),
    // strings
    Writes("SET", AtLeast(2), handleSet),
    Reads("GET", Exactly(1), handleGet),
    Writes("INCR", Exactly(1), handleIncr),
    Writes("DECR", Exactly(1), handleDecr),
    Writes("INCRBY", Exactly(2), handleIncrBy),
    Writes("DECRBY", Exactly(2), handleDecrBy),
    Writes("APPEND", Exactly(2), handleAppend),
    Reads("STRLEN", Exactly(1), handleStrLen),
    Writes("MSET", PairsFrom(2).Bare(), handleMSet, KeyArgs::EveryOther),
    Reads("MGET", AtLeast(1).Bare(), handleMGet, KeyArgs::Every),
    // keys and databases
    Frees("DEL", AtLeast(1), handleDel, KeyArgs::Every),
    Reads("EXISTS", Exactly(1), handleExists),
    Frees("EXPIRE", Exactly(2), handleExpire),
    Frees("PEXPIRE", Exactly(2).Bare(), handlePExpire),
    Reads("TTL", Exactly(1), handleTTL),
    Reads("PTTL", Exactly(1).Bare(), handlePTTL),
    Frees("PERSIST", Exactly(1).Bare(), handlePersist),
    Reads("TYPE", Exactly(1), handleType),
    Frees("RENAME", Exactly(2).Bare(), handleRename, KeyArgs::FirstTwo),
    Frees("RENAMENX", Exactly(2).Bare(), handleRenameNX, KeyArgs::FirstTwo),
    Reads("KEYS", Exactly(1), handleKeys, KeyArgs::Whole),
    Reads("SCAN", AtLeast(0), handleScan, KeyArgs::Whole),
    Reads("DBSIZE", AtLeast(0), handleDBSize, KeyArgs::Whole),
    Frees("FLUSHDB", AtLeast(0), handleFlushDB, KeyArgs::Whole),
    Plain("FLUSHALL", AtLeast(0), handleFlushAll),
    // hashes
    Writes("HSET", PairsFrom(3), handleHSet),
    Reads("HGET", Exactly(2), handleHGet),
    Reads("HGETALL", Exactly(1), handleHGetAll),
    Frees("HDEL", AtLeast(2), handleHDel),
    Reads("HEXISTS", Exactly(2), handleHExists),
    Reads("HLEN", Exactly(1), handleHLen),
    Reads("HKEYS", Exactly(1), handleHKeys),
    Reads("HVALS", Exactly(1), handleHVals),
    Reads("HMGET", AtLeast(2).Bare(), handleHMGet),
    Writes("HMSET", PairsFrom(3).Bare(), handleHMSet),
    Writes("HINCRBY", Exactly(3).Bare(), handleHIncrBy),
    Writes("HSETNX", Exactly(3).Bare(), handleHSetNX),
    Reads("HSCAN", AtLeast(1), handleHScan),
    // lists
    Writes("LPUSH", AtLeast(2), handleLPush),
    Writes("RPUSH", AtLeast(2), handleRPush),
    Frees("LPOP", Exactly(1), handleLPop),
    Frees("RPOP", Exactly(1), handleRPop),
    Reads("LLEN", Exactly(1), handleLLen),
    Reads("LRANGE", Exactly(3), handleLRange),
    Writes("LPUSHX", AtLeast(2).Bare(), handleLPushX),
    Writes("RPUSHX", AtLeast(2).Bare(), handleRPushX),
    Writes("LSET", Exactly(3).Bare(), handleLSet),
    Frees("LTRIM", Exactly(3).Bare(), handleLTrim),
    Reads("LINDEX", Exactly(2), handleLIndex),
    Frees("LREM", Exactly(3), handleLRem),
    // sets
    Writes("SADD", AtLeast(2), handleSAdd),
    Frees("SREM", AtLeast(2), handleSRem),
    Reads("SISMEMBER", Exactly(2), handleSIsMember),
    Reads("SMEMBERS", Exactly(1), handleSMembers),
    Reads("SCARD", Exactly(1), handleSCard),
    Frees("SPOP", AtLeast(1), handleSPop),
    Reads("SRANDMEMBER", AtLeast(1), handleSRandMember),
    Reads("SSCAN", AtLeast(1), handleSScan),
    // sorted sets
    Writes("ZADD", PairsFrom(3), handleZAdd),
    Frees("ZREM", AtLeast(2), handleZRem),
    Reads("ZSCORE", Exactly(2), handleZScore),
    Reads("ZRANK", Exactly(2), handleZRank),
    Reads("ZREVRANK", Exactly(2), handleZRevRank),
    Reads("ZRANGE", AtLeast(3), handleZRange),
    Reads("ZREVRANGE", AtLeast(3), handleZRevRange),
    Reads("ZCARD", Exactly(1), handleZCard),
    Reads("ZCOUNT", Exactly(3), handleZCount),
    Writes("ZINCRBY", Exactly(3), handleZIncrBy),
    Reads("ZRANGEBYSCORE", AtLeast(3), handleZRangeByScore),
    Reads("ZREVRANGEBYSCORE", AtLeast(3), handleZRevRangeByScore),
    Reads("ZSCAN", AtLeast(1), handleZScan),
    // server administration
    Administers("INFO", AtLeast(0), handleInfo),
    Administers("CONFIG", AtLeast(1), handleConfig),
    Administers("SAVE", AtLeast(0), handleSave),
    Administers("BGSAVE", AtLeast(0), handleBGSave),
};

// A row's handler defaults to a null one of the first kind: every row must
// name its own. (GCC does not fold a function's address under the
// sanitizers; the other builds check the table.)
#ifndef QUORVEL_SANITIZED
constexpr bool EveryRowHasAHandler() {
  for (const CommandSpec& spec : kCommands) {
    if (std::visit([](auto handler) { return handler == nullptr; }, spec.handler)) return false;
  }
  return true;
}
static_assert(EveryRowHasAHandler());
#endif

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

void MarshalCountError(std::string& out, const CommandSpec& spec) {
  std::string message = "wrong number of arguments for ";
  if (spec.arity.wording == Arity::Wording::Bare) {
    message.append(spec.name);
  } else {
    message.append("'").append(spec.name).append("' command");
  }
  resp::MarshalError(out, message);
}

// The name as its error shows it: ASCII letters upper-cased, and a name
// with any other byte upper-cased as UTF-8.
void UpperAscii(std::string_view name, std::string& out) {
  out.clear();
  for (char c : name) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      out = util::ToUpper(name);
      return;
    }
    out.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c);
  }
}

// At most what a write adds to the memory budget's count: its arguments'
// bytes and an entry's worth of overhead for each; -1 for one that frees memory.
int64_t WriteGrowth(const CommandSpec& spec, const Request& req) {
  if (spec.freesMemory) return -1;
  constexpr int64_t kPerArgument = 64;
  int64_t bytes = 0;
  for (std::string_view arg : req.args) bytes += static_cast<int64_t>(arg.size()) + kPerArgument;
  return bytes;
}

// The stripes a command's keys fall in.
cache::StripeSet StripesOf(KeyArgs keys, std::span<const std::string_view> args) {
  switch (keys) {
    case KeyArgs::First:
      return cache::StripeSet::OfKey(args[0]);
    case KeyArgs::Every:
      return cache::StripeSet::OfKeys(args);
    case KeyArgs::EveryOther:
      return cache::StripeSet::OfKeys(args, 2);
    case KeyArgs::FirstTwo:
      return cache::StripeSet::OfKeys(args.first(2));
    case KeyArgs::Whole:
      break;
  }
  return cache::StripeSet::All();
}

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

void RunCommand(const CommandSpec& spec, Request& req, Session& session, cache::Cache& cache) {
  if (!spec.arity.Accepts(req.args.size())) return MarshalCountError(req.out, spec);
  std::visit(Overloaded{
                 [&](SessionHandler handler) { handler(req, session); },
                 [&](PlainHandler handler) { handler(req, cache); },
                 [&](ServerHandler handler) { handler(req, session.host); },
                 [&](ReadHandler handler) {
                   cache.GetDB(session.db)->WithRead(StripesOf(spec.keys, req.args),
                                                     [&](const cache::Keyspace& keyspace) { handler(req, keyspace); });
                 },
                 [&](WriteHandler handler) {
                   const int64_t growth = cache.Budget() ? WriteGrowth(spec, req) : -1;
                   if (auto refused = cache.Write(session.db, StripesOf(spec.keys, req.args), growth,
                                                  [&](cache::Keyspace& keyspace) { handler(req, keyspace); })) {
                     resp::MarshalError(req.out, *refused);
                   }
                 },
             },
             spec.handler);
}

namespace detail {

Executed ExecuteUncommon(std::string_view name, const CommandSpec* found, Request& req, Session& session,
                         cache::Cache& cache, NamedCommand& named) {
  const CommandSpec* spec = found;
  // Any other name is looked up, counted and echoed upper-cased the way its
  // error shows it (beyond ASCII too).
  if (!spec) {
    UpperAscii(name, named.upper);
    spec = FindCommand(named.upper);
    named.spec = spec;
  }
  // Every parsed command is counted, before authentication.
  if (spec) {
    cache.RecordCommandSlot(SlotOf(spec));
  } else {
    cache.RecordCommand(util::CutUtf8(named.upper, kEchoedNameBytes));
  }

  if (!session.authenticated && !(spec && spec->beforeAuth)) {
    resp::MarshalError(req.out, "NOAUTH Authentication required");
    return Executed::Replied;
  }
  if (!spec) {
    resp::MarshalError(req.out, "unknown command '" + util::OneLine(named.upper, kEchoedNameBytes) + "'");
    return Executed::Replied;
  }
  const bool wasAuthenticated = session.authenticated;
  RunCommand(*spec, req, session, cache);
  return session.authenticated && !wasAuthenticated ? Executed::Authenticated : Executed::Replied;
}

}  // namespace detail

namespace {

// The command index: open addressing over a table several times larger than
// the command list. A name of up to 16 bytes is keyed by its length and two
// words that between them hold every byte of it (overlapping when the name
// is shorter than both), so a lookup hashes two words and compares them.
constexpr size_t kIndexSlots = 512;
constexpr size_t kMaxKeyedBytes = 16;

// Every name is upper-case ASCII letters, so a byte of a name sent in any
// case matches its letter once bit 5 is cleared, and no other byte does.
constexpr bool AllUpperLetters() {
  for (const CommandSpec& spec : kCommands) {
    if (spec.name.empty() || spec.name.size() > kMaxKeyedBytes) return false;
    for (char c : spec.name) {
      if (c < 'A' || c > 'Z') return false;
    }
  }
  return true;
}
static_assert(AllUpperLetters());

constexpr uint64_t kFoldCase = 0xDFDFDFDFDFDFDFDFull;

// `bytes` bytes at `p` as a little-endian number.
constexpr uint64_t Load(const char* p, size_t bytes) {
  if consteval {
    uint64_t value = 0;
    for (size_t i = 0; i < bytes; ++i) value |= uint64_t{static_cast<unsigned char>(p[i])} << (8 * i);
    return value;
  } else {
    if (bytes == 8) {
      uint64_t value;
      std::memcpy(&value, p, 8);
      return value;
    }
    uint32_t value;
    std::memcpy(&value, p, 4);
    return value;
  }
}

struct NameKey {
  uint64_t head = 0;
  uint64_t tail = 0;
  size_t size = 0;
  constexpr bool operator==(const NameKey&) const = default;
};

// REQUIRES: 1 <= name.size() <= kMaxKeyedBytes.
constexpr NameKey KeyOf(std::string_view name) {
  const char* p = name.data();
  const size_t n = name.size();
  NameKey key;
  key.size = n;
  if (n >= 8) {
    key.head = Load(p, 8);
    key.tail = Load(p + n - 8, 8);
  } else if (n >= 4) {
    key.head = Load(p, 4);
    key.tail = Load(p + n - 4, 4);
  } else {
    key.head = static_cast<unsigned char>(p[0]) | uint64_t{static_cast<unsigned char>(p[n / 2])} << 8 |
               uint64_t{static_cast<unsigned char>(p[n - 1])} << 16;
  }
  key.head &= kFoldCase;
  key.tail &= kFoldCase;
  return key;
}

constexpr size_t SlotOfKey(const NameKey& key) {
  const uint64_t mixed = (key.head * 0x9E3779B97F4A7C15ull) ^ (key.tail * 0xC2B2AE3D27D4EB4Full) ^ key.size;
  return static_cast<size_t>(mixed >> 55) % kIndexSlots;
}

struct IndexSlot {
  NameKey key;
  const CommandSpec* spec = nullptr;
};

constexpr std::array<IndexSlot, kIndexSlots> kIndex = [] {
  std::array<IndexSlot, kIndexSlots> slots{};
  for (const CommandSpec& spec : kCommands) {
    const NameKey key = KeyOf(spec.name);
    size_t i = SlotOfKey(key);
    while (slots[i].spec != nullptr) i = (i + 1) % kIndexSlots;
    slots[i] = {key, &spec};
  }
  return slots;
}();

}  // namespace

const CommandSpec* FindCommand(std::string_view upperName) {
  const CommandSpec* spec = FindCommandAnyCase(upperName);
  return spec && spec->name == upperName ? spec : nullptr;
}

const CommandSpec* FindCommandAnyCase(std::string_view name) {
  if (name.empty() || name.size() > kMaxKeyedBytes) return nullptr;
  const NameKey key = KeyOf(name);
  for (size_t i = SlotOfKey(key); kIndex[i].spec != nullptr; i = (i + 1) % kIndexSlots) {
    if (kIndex[i].key == key) return kIndex[i].spec;
  }
  return nullptr;
}

}  // namespace quorvel::server
