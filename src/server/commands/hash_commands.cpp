#include "server/commands/hash_commands.h"

#include <vector>

#include "cache/types/hash_value.h"
#include "server/commands/collection_access.h"
#include "server/commands/command_errors.h"
#include "util/numbers.h"

namespace quorvel::server {
namespace {

using cache::HashValue;
using collections::Find;
using collections::FoundOrCreated;
using collections::StoreBack;

// field, value, field, value, ... as an array body.
void AppendPairs(std::string& out, const HashValue* hash) {
  resp::MarshalArrayHeader(out, hash ? 2 * static_cast<size_t>(hash->Len()) : 0);
  if (hash == nullptr) return;
  hash->ForEach([&](const std::string& field, const std::string& value) {
    resp::MarshalBulkString(out, field);
    resp::MarshalBulkString(out, value);
  });
}

// A strict reader's hash: null for a missing key; false when it replied WRONGTYPE.
bool StrictRead(Request& req, const cache::Keyspace& keyspace, const HashValue*& hash) {
  auto found = Find<HashValue>(keyspace, req.args[0]);
  if (found.otherKind()) {
    resp::MarshalError(req.out, kWrongTypeError);
    return false;
  }
  hash = found.value;
  return true;
}

// HKEYS, HVALS: one bulk string per field, which `walk` picks from the pair.
template <class Walk>
void ReplyWalk(Request& req, const cache::Keyspace& keyspace, Walk walk) {
  const HashValue* hash = nullptr;
  if (!StrictRead(req, keyspace, hash)) return;
  resp::MarshalArrayHeader(req.out, hash ? static_cast<size_t>(hash->Len()) : 0);
  if (hash) hash->ForEach([&](const std::string& field, const std::string& value) { walk(req.out, field, value); });
}

}  // namespace

void handleHSet(Request& req, cache::Keyspace& keyspace) {
  const auto key = req.args[0];
  auto found = Find<HashValue>(keyspace, key);
  if (found.otherKind()) return resp::MarshalError(req.out, kWrongTypeError);
  HashValue& hash = FoundOrCreated(keyspace, key, found);
  int64_t added = 0;
  for (size_t i = 1; i < req.args.size(); i += 2) added += hash.Set(req.args[i], req.args[i + 1]);
  StoreBack(keyspace, key, found);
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

void handleHDel(Request& req, cache::Keyspace& keyspace) {
  const auto key = req.args[0];
  auto found = Find<HashValue>(keyspace, key);
  if (found.otherKind()) return resp::MarshalError(req.out, kWrongTypeError);
  if (found.missing()) return resp::MarshalInteger(req.out, 0);
  const int64_t removed = found.value->Del(req.args.subspan(1));
  StoreBack(keyspace, key, found);  // also when nothing was removed
  resp::MarshalInteger(req.out, removed);
}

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
            [](std::string& out, const std::string& field, const std::string&) { resp::MarshalBulkString(out, field); });
}

void handleHVals(Request& req, const cache::Keyspace& keyspace) {
  ReplyWalk(req, keyspace,
            [](std::string& out, const std::string&, const std::string& value) { resp::MarshalBulkString(out, value); });
}

void handleHMGet(Request& req, const cache::Keyspace& keyspace) {
  const HashValue* hash = Find<HashValue>(keyspace, req.args[0]).value;
  const auto fields = req.args.subspan(1);
  resp::MarshalArrayHeader(req.out, fields.size());
  // A missing field is an empty bulk string, not a null one.
  for (std::string_view field : fields) {
    resp::MarshalBulkString(req.out, hash ? hash->Get(field).value_or(std::string_view()) : std::string_view());
  }
}

void handleHMSet(Request& req, cache::Keyspace& keyspace) {
  const auto key = req.args[0];
  auto found = Find<HashValue>(keyspace, key);
  FoundOrCreated(keyspace, key, found).MSet(req.args.subspan(1));
  StoreBack(keyspace, key, found);
  resp::MarshalOK(req.out);
}

void handleHIncrBy(Request& req, cache::Keyspace& keyspace) {
  // Parsed before the lookup, so a bad increment creates nothing.
  const auto increment = util::ParseInt64(req.args[2]);
  if (!increment) return resp::MarshalError(req.out, kNotIntegerError);
  const auto key = req.args[0];
  auto found = Find<HashValue>(keyspace, key);
  const auto sum = FoundOrCreated(keyspace, key, found).HIncrBy(req.args[1], *increment);
  // A stored value that is not a number changes nothing, expiry included.
  if (!sum) return resp::MarshalError(req.out, kNotIntegerError);
  StoreBack(keyspace, key, found);
  resp::MarshalInteger(req.out, *sum);
}

void handleHSetNX(Request& req, cache::Keyspace& keyspace) {
  const auto key = req.args[0];
  auto found = Find<HashValue>(keyspace, key);
  const int64_t stored = FoundOrCreated(keyspace, key, found).HSetNX(req.args[1], req.args[2]);
  StoreBack(keyspace, key, found);  // also when the field existed
  resp::MarshalInteger(req.out, stored);
}

// The cursor and options are not read: the whole hash comes in one reply
// whose cursor "0" ends the client's iteration.
void handleHScan(Request& req, const cache::Keyspace& keyspace) {
  const HashValue* hash = Find<HashValue>(keyspace, req.args[0]).value;
  std::vector<std::string_view> items;
  if (hash) {
    items.reserve(2 * static_cast<size_t>(hash->Len()));
    hash->ForEach([&](const std::string& field, const std::string& value) {
      items.push_back(field);
      items.push_back(value);
    });
  }
  resp::MarshalScanResponse(req.out, "0", items);
}

}  // namespace quorvel::server
