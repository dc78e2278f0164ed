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
using cache::StringValue;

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
  auto found = keyspace.Find<StringValue>(req.args[0]);
  if (found.OtherKind()) return resp::MarshalError(req.out, kWrongTypeError);
  int64_t stored = 0;
  if (found.Value()) {
    const auto parsed = util::ParseInt64(found.Value()->Get());
    if (!parsed) return resp::MarshalError(req.out, kNotIntegerError);
    stored = *parsed;
  }
  const int64_t result = util::WrappingAdd(stored, amount);
  found.Change(cache::AfterChange::DropExpiry, [&](StringValue& value) { value.Set(util::FormatInt64(result)); });
  resp::MarshalInteger(req.out, result);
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
  keyspace.Set(req.args[0], NewStringValue(req.TakeArg(1)), ttlMs);
  resp::MarshalOK(req.out);
}

void handleGet(Request& req, const cache::Keyspace& keyspace) {
  const auto found = keyspace.Find<StringValue>(req.args[0]);
  if (found.Missing()) {
    req.stats.RecordMiss();
    return resp::MarshalNull(req.out);
  }
  req.stats.RecordHit();  // any live entry is a hit, even one of the wrong kind
  if (found.OtherKind()) return resp::MarshalError(req.out, kWrongTypeError);
  resp::MarshalBulkString(req.out, found.Value()->Get());
}

void handleIncr(Request& req, cache::Keyspace& keyspace) { AddToInteger(req, keyspace, 1); }

void handleDecr(Request& req, cache::Keyspace& keyspace) { AddToInteger(req, keyspace, -1); }

void handleIncrBy(Request& req, cache::Keyspace& keyspace) { AddArgument(req, keyspace, false); }

void handleDecrBy(Request& req, cache::Keyspace& keyspace) { AddArgument(req, keyspace, true); }

void handleAppend(Request& req, cache::Keyspace& keyspace) {
  const std::string_view key = req.args[0];
  auto found = keyspace.Find<StringValue>(key);
  if (found.OtherKind()) return resp::MarshalError(req.out, kWrongTypeError);
  if (found.Missing()) {
    // Stored as it came: a large argument is kept, not copied.
    const auto length = static_cast<int64_t>(req.args[1].size());
    keyspace.Set(key, NewStringValue(req.TakeArg(1)), 0);
    return resp::MarshalInteger(req.out, length);
  }
  const int64_t length = found.Change(cache::AfterChange::DropExpiry,
                                      [&](StringValue& value) { return value.Append(req.args[1]); });
  resp::MarshalInteger(req.out, length);
}

void handleStrLen(Request& req, const cache::Keyspace& keyspace) {
  const auto found = keyspace.Find<StringValue>(req.args[0]);
  if (found.OtherKind()) return resp::MarshalError(req.out, kWrongTypeError);
  resp::MarshalInteger(req.out, found.Value() ? found.Value()->Size() : 0);
}

void handleMSet(Request& req, cache::Keyspace& keyspace) {
  for (size_t i = 0; i < req.args.size(); i += 2) {
    keyspace.Set(req.args[i], NewStringValue(req.TakeArg(i + 1)), 0);
  }
  resp::MarshalSimpleString(req.out, "OK");
}

// Missing keys and keys of another kind come back as empty bulk strings, not nulls.
void handleMGet(Request& req, const cache::Keyspace& keyspace) {
  // Sized first: naming one large value many times must not build a reply
  // past the limit before finding out, and a fitting one is built in place.
  absl::InlinedVector<const StringValue*, 16> values;
  values.reserve(req.args.size());
  size_t bytes = 32;
  for (std::string_view key : req.args) {
    values.push_back(keyspace.Find<StringValue>(key).Value());
    bytes += (values.back() ? values.back()->Get().size() : 0) + 32;
  }
  resp::CheckReplyRoom(req.out, bytes);
  req.out.reserve(req.out.size() + bytes);
  resp::MarshalArrayHeader(req.out, req.args.size());
  for (const StringValue* value : values) {
    resp::MarshalBulkString(req.out, value ? std::string_view(value->Get()) : std::string_view());
  }
}

}  // namespace quorvel::server
