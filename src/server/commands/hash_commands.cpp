#include "server/commands/hash_commands.h"

#include <vector>

#include "cache/keyspace.h"
#include "cache/types/hash_value.h"
#include "resp/reply.h"
#include "server/commands/command_errors.h"
#include "server/commands/remove_members.h"
#include "util/numbers.h"

namespace quorvel::server {
namespace {

using cache::AfterChange;
using cache::HashValue;

// field, value, field, value, ... as an array body.
void AppendPairs(std::string& out, const HashValue* hash) {
  resp::MarshalArrayHeader(out, hash ? 2 * static_cast<size_t>(hash->Len()) : 0);
  if (hash == nullptr) return;
  hash->ForEach([&](std::string_view field, std::string_view value) {
    resp::MarshalBulkString(out, field);
    resp::MarshalBulkString(out, value);
  });
}

// A strict reader's hash: null for a missing key; false when it replied WRONGTYPE.
bool StrictRead(Request& req, const cache::Keyspace& keyspace, const HashValue*& hash) {
  const auto found = keyspace.Find<HashValue>(req.args[0]);
  if (RefuseOtherKind(req, found)) return false;
  hash = found.Value();
  return true;
}

// HKEYS, HVALS: one bulk string per field, which `walk` picks from the pair.
template <class Walk>
void ReplyWalk(Request& req, const cache::Keyspace& keyspace, Walk walk) {
  const HashValue* hash = nullptr;
  if (!StrictRead(req, keyspace, hash)) return;
  resp::MarshalArrayHeader(req.out, hash ? static_cast<size_t>(hash->Len()) : 0);
  if (hash) hash->ForEach([&](std::string_view field, std::string_view value) { walk(req.out, field, value); });
}

}  // namespace

// The writers store the hash back, which drops the key's expiry; HMSET,
// HINCRBY and HSETNX put a new hash in place of a value of another kind.

void handleHSet(Request& req, cache::Keyspace& keyspace) {
  auto found = keyspace.Find<HashValue>(req.args[0]);
  if (RefuseOtherKind(req, found)) return;
  const int64_t added = found.Change(AfterChange::DropExpiry, [&](HashValue& hash) {
    int64_t fresh = 0;
    for (size_t i = 1; i < req.args.size(); i += 2) fresh += hash.Set(req.args[i], req.args[i + 1]);
    return fresh;
  });
  resp::MarshalInteger(req.out, added);
}

void handleHGet(Request& req, const cache::Keyspace& keyspace) {
  const HashValue* hash = nullptr;
  if (!StrictRead(req, keyspace, hash)) return;
  auto value = hash ? hash->Get(req.args[1]) : std::nullopt;
  if (!value) return resp::MarshalNull(req.out);
  resp::MarshalBulkString(req.out, *value);
}

void handleHGetAll(Request& req, const cache::Keyspace& keyspace) {
  const HashValue* hash = nullptr;
  if (!StrictRead(req, keyspace, hash)) return;
  AppendPairs(req.out, hash);
}

void handleHDel(Request& req, cache::Keyspace& keyspace) { RemoveMembers<HashValue, &HashValue::Del>(req, keyspace); }

void handleHExists(Request& req, const cache::Keyspace& keyspace) {
  const HashValue* hash = nullptr;
  if (!StrictRead(req, keyspace, hash)) return;
  resp::MarshalInteger(req.out, hash && hash->Exists(req.args[1]) ? 1 : 0);
}

void handleHLen(Request& req, const cache::Keyspace& keyspace) {
  const HashValue* hash = nullptr;
  if (!StrictRead(req, keyspace, hash)) return;
  resp::MarshalInteger(req.out, hash ? hash->Len() : 0);
}

void handleHKeys(Request& req, const cache::Keyspace& keyspace) {
  ReplyWalk(req, keyspace,
            [](std::string& out, std::string_view field, std::string_view) { resp::MarshalBulkString(out, field); });
}

void handleHVals(Request& req, const cache::Keyspace& keyspace) {
  ReplyWalk(req, keyspace,
            [](std::string& out, std::string_view, std::string_view value) { resp::MarshalBulkString(out, value); });
}

void handleHMGet(Request& req, const cache::Keyspace& keyspace) {
  const HashValue* hash = keyspace.Find<HashValue>(req.args[0]).Value();
  const auto fields = req.args.subspan(1);
  resp::MarshalArrayHeader(req.out, fields.size());
  // A missing field is an empty bulk string, not a null one.
  for (std::string_view field : fields) {
    resp::MarshalBulkString(req.out, hash ? hash->Get(field).value_or(std::string_view()) : std::string_view());
  }
}

void handleHMSet(Request& req, cache::Keyspace& keyspace) {
  keyspace.Find<HashValue>(req.args[0]).Change(AfterChange::DropExpiry,
                                              [&](HashValue& hash) { hash.MSet(req.args.subspan(1)); });
  resp::MarshalOK(req.out);
}

void handleHIncrBy(Request& req, cache::Keyspace& keyspace) {
  // Parsed before the lookup, so a bad increment creates nothing.
  const auto increment = util::ParseInt64(req.args[2]);
  if (!increment) return resp::MarshalError(req.out, kNotIntegerError);
  // A stored value that is not a number changes nothing, expiry included.
  const auto sum = keyspace.Find<HashValue>(req.args[0]).Change(
      AfterChange::DropExpiryIfDone, [&](HashValue& hash) { return hash.HIncrBy(req.args[1], *increment); });
  if (!sum) return resp::MarshalError(req.out, kNotIntegerError);
  resp::MarshalInteger(req.out, *sum);
}

void handleHSetNX(Request& req, cache::Keyspace& keyspace) {
  // Stored back also when the field existed.
  const int64_t stored = keyspace.Find<HashValue>(req.args[0]).Change(
      AfterChange::DropExpiry, [&](HashValue& hash) { return hash.HSetNX(req.args[1], req.args[2]); });
  resp::MarshalInteger(req.out, stored);
}

// The cursor and options are not read: the whole hash comes in one reply
// whose cursor "0" ends the client's iteration.
void handleHScan(Request& req, const cache::Keyspace& keyspace) {
  const HashValue* hash = keyspace.Find<HashValue>(req.args[0]).Value();
  std::vector<std::string_view> items;
  if (hash) {
    items.reserve(2 * static_cast<size_t>(hash->Len()));
    hash->ForEach([&](std::string_view field, std::string_view value) {
      items.push_back(field);
      items.push_back(value);
    });
  }
  resp::MarshalScanResponse(req.out, "0", items);
}

}  // namespace quorvel::server
