#include "server/commands/string_commands.h"

#include <string>

#include <absl/container/inlined_vector.h>

#include "cache/stats.h"
#include "cache/keyspace.h"
#include "cache/types/string_value.h"
#include "resp/reply.h"
#include "server/commands/command_errors.h"
#include "util/numbers.h"

namespace quorvel::server {
namespace {

using cache::NewStringValue;

// ASCII-only on purpose: no other byte folds onto 'E' or 'X'.
bool IsExOption(std::string_view word) {
  return word.size() == 2 && (word[0] | 0x20) == 'e' && (word[1] | 0x20) == 'x';
}

// SET's option scan moves one word at a time, so the word read as seconds is
// itself examined as an option: "EX EX 5" sets 5 seconds. A bad number keeps
// the time already chosen; unknown words are skipped.
int64_t SetTtlMillis(std::span<const std::string_view> options) {
  int64_t ttlMs = 0;
  for (size_t i = 0; i + 1 < options.size(); ++i) {
    if (!IsExOption(options[i])) continue;
    if (auto seconds = util::ParseInt64(options[i + 1])) ttlMs = util::SaturatingMul(*seconds, 1000);
  }
  return ttlMs;
}

// Adds amount to the integer stored under the key; a missing key counts as 0.
// The result wraps around at either end of the int64 range. Every write drops
// the key's expiry, as storing a fresh value would.
void AddToInteger(Request& req, cache::Keyspace& keyspace, int64_t amount) {
  auto slot = keyspace.FindStringSlot(req.args[0]);
  const cache::FoundString& found = slot.Found();
  if (RefuseOtherKind(req, found)) return;
  int64_t stored = 0;
  if (const auto bytes = found.Value()) {
    const auto parsed = util::ParseInt64(*bytes);
    if (!parsed) return resp::MarshalError(req.out, kNotIntegerError);
    stored = *parsed;
  }
  const int64_t result = util::WrappingAdd(stored, amount);
  slot.Store(util::FormatInt64(result));
  resp::MarshalInteger(req.out, result);
}

// Stores argument i under the key: a short one is copied into the entry, a
// large one is kept as it came, not copied.
void StoreArg(Request& req, cache::Keyspace& keyspace, std::string_view key, size_t i, int64_t ttlMs) {
  if (req.args[i].size() <= cache::kInlineStringBytes) return keyspace.SetString(key, req.args[i], ttlMs);
  keyspace.Set(key, NewStringValue(req.TakeArg(i)), ttlMs);
}

// INCRBY and DECRBY reject a bad amount before looking at the key, so
// nothing is created for it.
void AddArgument(Request& req, cache::Keyspace& keyspace, bool subtract) {
  const auto n = util::ParseInt64(req.args[1]);
  if (!n) return resp::MarshalError(req.out, kNotIntegerError);
  AddToInteger(req, keyspace, subtract ? util::WrappingSub(0, *n) : *n);
}

}  // namespace

void handleSet(Request& req, cache::Keyspace& keyspace) {
  // Replaces whatever the key held, of any kind, with or without expiry.
  const int64_t ttlMs = SetTtlMillis(req.args.subspan(2));
  StoreArg(req, keyspace, req.args[0], 1, ttlMs);
  resp::MarshalOK(req.out);
}

void handleGet(Request& req, const cache::Keyspace& keyspace) {
  const auto found = keyspace.FindString(req.args[0]);
  if (found.Missing()) {
    req.stats.RecordMiss();
    return resp::MarshalNull(req.out);
  }
  req.stats.RecordHit();  // any live entry is a hit, even one of the wrong kind
  if (RefuseOtherKind(req, found)) return;
  resp::MarshalBulkString(req.out, *found.Value());
}

void handleIncr(Request& req, cache::Keyspace& keyspace) { AddToInteger(req, keyspace, 1); }

void handleDecr(Request& req, cache::Keyspace& keyspace) { AddToInteger(req, keyspace, -1); }

void handleIncrBy(Request& req, cache::Keyspace& keyspace) { AddArgument(req, keyspace, false); }

void handleDecrBy(Request& req, cache::Keyspace& keyspace) { AddArgument(req, keyspace, true); }

void handleAppend(Request& req, cache::Keyspace& keyspace) {
  const std::string_view key = req.args[0];
  const auto found = keyspace.FindString(key);
  if (RefuseOtherKind(req, found)) return;
  if (found.Missing()) {
    const auto length = static_cast<int64_t>(req.args[1].size());
    StoreArg(req, keyspace, key, 1, 0);
    return resp::MarshalInteger(req.out, length);
  }
  resp::MarshalInteger(req.out, keyspace.AppendString(key, req.args[1]));
}

void handleStrLen(Request& req, const cache::Keyspace& keyspace) {
  const auto found = keyspace.FindString(req.args[0]);
  if (RefuseOtherKind(req, found)) return;
  resp::MarshalInteger(req.out, static_cast<int64_t>(found.Value().value_or(std::string_view()).size()));
}

void handleMSet(Request& req, cache::Keyspace& keyspace) {
  keyspace.PrefetchSlots(req.args, 2);
  for (size_t i = 0; i < req.args.size(); i += 2) {
    StoreArg(req, keyspace, req.args[i], i + 1, 0);
  }
  resp::MarshalSimpleString(req.out, "OK");
}

// Missing keys and keys of another kind come back as empty bulk strings, not nulls.
void handleMGet(Request& req, const cache::Keyspace& keyspace) {
  // Sized first: naming one large value many times must not build a reply
  // past the limit before finding out, and a fitting one is built in place.
  absl::InlinedVector<std::string_view, 16> values;
  values.reserve(req.args.size());
  size_t bytes = 32;
  keyspace.PrefetchSlots(req.args);
  for (std::string_view key : req.args) {
    values.push_back(keyspace.FindString(key).Value().value_or(std::string_view()));
    bytes += values.back().size() + 32;
  }
  resp::CheckReplyRoom(req.out, bytes);
  req.out.reserve(req.out.size() + bytes);
  resp::MarshalArrayHeader(req.out, req.args.size());
  for (std::string_view value : values) resp::MarshalBulkString(req.out, value);
}

}  // namespace quorvel::server
