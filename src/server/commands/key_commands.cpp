#include "server/commands/key_commands.h"

#include "cache/cache.h"
#include "cache/keyspace.h"
#include "resp/reply.h"
#include "server/commands/command_errors.h"
#include "util/numbers.h"

namespace quorvel::server {
namespace {

// Sets the key's expiry ttlMs from now; zero or less makes the key persistent.
void ExpireIn(Request& req, cache::Keyspace& keyspace, int64_t ttlMs) {
  resp::MarshalInteger(req.out, keyspace.Expire(req.args[0], ttlMs) ? 1 : 0);
}

// Every live key as one array, written straight from the map: one pass to
// count (the header comes first), one to write, both against the same instant.
void MarshalLiveKeys(std::string& out, const cache::Keyspace& keyspace) {
  const int64_t now = keyspace.Now();
  size_t count = 0;
  keyspace.ForEachLive(now, [&](std::string_view, const cache::Entry&) { ++count; });
  resp::MarshalArrayHeader(out, count);
  keyspace.ForEachLive(now, [&](std::string_view key, const cache::Entry&) { resp::MarshalBulkString(out, key); });
}

}  // namespace

void handleDel(Request& req, cache::Keyspace& keyspace) {
  resp::MarshalInteger(req.out, keyspace.Del(req.args));
}

void handleExists(Request& req, const cache::Keyspace& keyspace) {
  resp::MarshalInteger(req.out, keyspace.Exists(req.args[0]) ? 1 : 0);
}

void handleExpire(Request& req, cache::Keyspace& keyspace) {
  const auto seconds = util::ParseInt64(req.args[1]);
  if (!seconds) return resp::MarshalError(req.out, kNotIntegerError);
  // Past the int64 range of milliseconds the instant saturates rather than wrapping.
  ExpireIn(req, keyspace, util::SaturatingMul(*seconds, 1000));
}

void handlePExpire(Request& req, cache::Keyspace& keyspace) {
  const auto millis = util::ParseInt64(req.args[1]);
  if (!millis) return resp::MarshalError(req.out, kNotIntegerError);
  ExpireIn(req, keyspace, *millis);
}

void handleTTL(Request& req, const cache::Keyspace& keyspace) {
  const int64_t ms = keyspace.PTTL(req.args[0]);
  // -1 and -2 are markers, not times; only time left is converted (rounded down).
  resp::MarshalInteger(req.out, ms > 0 ? ms / 1000 : ms);
}

void handlePTTL(Request& req, const cache::Keyspace& keyspace) {
  resp::MarshalInteger(req.out, keyspace.PTTL(req.args[0]));
}

void handlePersist(Request& req, cache::Keyspace& keyspace) {
  resp::MarshalInteger(req.out, keyspace.Persist(req.args[0]) ? 1 : 0);
}

void handleType(Request& req, const cache::Keyspace& keyspace) {
  const cache::DataType type = keyspace.Type(req.args[0]);
  resp::MarshalSimpleString(req.out, type == cache::DataType::None ? "none" : cache::TypeName(type));
}

void handleRename(Request& req, cache::Keyspace& keyspace) {
  if (!keyspace.Rename(req.args[0], req.args[1])) return resp::MarshalError(req.out, "no such key");
  resp::MarshalOK(req.out);
}

void handleRenameNX(Request& req, cache::Keyspace& keyspace) {
  resp::MarshalInteger(req.out, keyspace.RenameNX(req.args[0], req.args[1]) ? 1 : 0);
}

// The pattern is required but not matched: every live key is returned.
void handleKeys(Request& req, const cache::Keyspace& keyspace) {
  MarshalLiveKeys(req.out, keyspace);
}

// One call returns everything, so the cursor is always "0" (iteration done)
// and the arguments are not read.
void handleScan(Request& req, const cache::Keyspace& keyspace) {
  resp::MarshalScanHeader(req.out, "0");
  MarshalLiveKeys(req.out, keyspace);
}

void handleDBSize(Request& req, const cache::Keyspace& keyspace) { resp::MarshalInteger(req.out, keyspace.DBSize()); }

void handleFlushDB(Request& req, cache::Keyspace& keyspace) {
  keyspace.FlushDB();
  resp::MarshalOK(req.out);
}

void handleFlushAll(Request& req, cache::Cache& cache) {
  cache.FlushAll();
  resp::MarshalOK(req.out);
}

}  // namespace quorvel::server
