/*
 * Implements the list commands on the keyspace's typed lookup. Each handler finds the key as a
 * ListValue and decides how to treat a missing key or one of another kind. Any change goes through
 * the found entry's Change, which stores the list back and either keeps or drops the key's expiry.
 * LPUSH, RPUSH, LPOP, RPOP, LLEN and LRANGE reply WRONGTYPE for another kind; the others treat it
 * as missing.
 */
#include "server/commands/list_commands.h"

#include <cstdint>
#include <limits>
#include <optional>

#include "cache/keyspace.h"
#include "cache/types/list_value.h"
#include "resp/reply.h"
#include "server/commands/command_errors.h"
#include "util/numbers.h"

namespace quorvel::server {
namespace {

using cache::AfterChange;
using cache::ListValue;

// LRANGE takes 64-bit positions; LSET, LTRIM, LINDEX and LREM only 32-bit ones.
std::optional<int64_t> ParseInt32(std::string_view text) {
  // Parsed as 64-bit, then narrowed: "2147483648" parses but exceeds int32's maximum of
  // 2147483647, so the caller replies with the not-an-integer error.
  const auto value = util::ParseInt64(text);
  if (!value || *value < std::numeric_limits<int32_t>::min() || *value > std::numeric_limits<int32_t>::max()) {
    return std::nullopt;
  }
  return value;
}

using Push = int64_t (ListValue::*)(std::span<const std::string_view>);
using Pop = std::optional<std::string> (ListValue::*)();

// LPUSH, RPUSH: create the list when missing, store it back (dropping any
// expiry) and answer the number of values given, not the length.
void PushCommand(Request& req, cache::Keyspace& keyspace, Push push) {
  auto found = keyspace.Find<ListValue>(req.args[0]);
  if (RefuseOtherKind(req, found)) return;
  // Change runs the push on the found list, or on a new one when the key is missing, and
  // DropExpiry clears any TTL the key had.
  const int64_t pushed =
      found.Change(AfterChange::DropExpiry, [&](ListValue& list) { return (list.*push)(req.args.subspan(1)); });
  resp::MarshalInteger(req.out, pushed);
}

// LPUSHX, RPUSHX: only onto a non-empty list, changed in place (expiry kept).
void PushXCommand(Request& req, cache::Keyspace& keyspace, Push push) {
  auto found = keyspace.Find<ListValue>(req.args[0]);
  // Checked before Change so that no list is created here; a missing key or one of another kind
  // answers 0 and stays untouched.
  if (found.Value() == nullptr) return resp::MarshalInteger(req.out, 0);  // another kind too
  const int64_t pushed =
      found.Change(AfterChange::KeepExpiry, [&](ListValue& list) { return (list.*push)(req.args.subspan(1)); });
  resp::MarshalInteger(req.out, pushed);
}

// LPOP, RPOP: stored back only when an element came out.
void PopCommand(Request& req, cache::Keyspace& keyspace, Pop pop) {
  auto found = keyspace.Find<ListValue>(req.args[0]);
  if (RefuseOtherKind(req, found)) return;
  // Tested before Change so that popping a missing key creates no empty list.
  if (found.Missing()) return resp::MarshalNull(req.out);
  // With DropExpiryIfDone, the list is stored back and its expiry dropped only when an element
  // came out; an empty pop leaves the entry as it was.
  const auto element = found.Change(AfterChange::DropExpiryIfDone, [&](ListValue& list) { return (list.*pop)(); });
  if (!element) return resp::MarshalNull(req.out);
  resp::MarshalBulkString(req.out, *element);
}

}  // namespace

void handleLPush(Request& req, cache::Keyspace& keyspace) {
  PushCommand(req, keyspace, &ListValue::LPush);
}

void handleRPush(Request& req, cache::Keyspace& keyspace) {
  PushCommand(req, keyspace, &ListValue::RPush);
}

void handleLPop(Request& req, cache::Keyspace& keyspace) {
  PopCommand(req, keyspace, &ListValue::LPop);
}

void handleRPop(Request& req, cache::Keyspace& keyspace) {
  PopCommand(req, keyspace, &ListValue::RPop);
}

void handleLLen(Request& req, const cache::Keyspace& keyspace) {
  const auto found = keyspace.Find<ListValue>(req.args[0]);
  if (RefuseOtherKind(req, found)) return;
  resp::MarshalInteger(req.out, found.Value() ? found.Value()->Len() : 0);
}

void handleLRange(Request& req, const cache::Keyspace& keyspace) {
  // Both positions are checked before the key is looked up.
  const auto start = util::ParseInt64(req.args[1]);
  if (!start) return resp::MarshalError(req.out, kNotIntegerError);
  const auto stop = util::ParseInt64(req.args[2]);
  if (!stop) return resp::MarshalError(req.out, kNotIntegerError);
  const auto found = keyspace.Find<ListValue>(req.args[0]);
  if (RefuseOtherKind(req, found)) return;
  const ListValue* list = found.Value();
  // RangeBounds turns the possibly negative positions into a half-open span [first, last). A
  // missing list gets default Bounds, so the header counts 0 and the loop never reads through the
  // null list.
  const ListValue::Bounds bounds = list ? list->RangeBounds(*start, *stop) : ListValue::Bounds{};
  resp::MarshalArrayHeader(req.out, bounds.Count());
  for (size_t i = bounds.first; i < bounds.last; ++i) resp::MarshalBulkString(req.out, list->At(i));
}

void handleLPushX(Request& req, cache::Keyspace& keyspace) {
  PushXCommand(req, keyspace, &ListValue::LPushX);
}

void handleRPushX(Request& req, cache::Keyspace& keyspace) {
  PushXCommand(req, keyspace, &ListValue::RPushX);
}

void handleLSet(Request& req, cache::Keyspace& keyspace) {
  const auto index = ParseInt32(req.args[1]);
  if (!index) return resp::MarshalError(req.out, kNotIntegerError);
  auto found = keyspace.Find<ListValue>(req.args[0]);
  // Without a list there is no index to replace, so a missing key and one of another kind both get
  // "no such key".
  if (found.Value() == nullptr) return resp::MarshalError(req.out, "no such key");  // another kind too
  const bool replaced =
      found.Change(AfterChange::KeepExpiry, [&](ListValue& list) { return list.LSet(*index, req.args[2]); });
  // LSet gives false for an index outside the list, for example index 3 on a three-element list;
  // nothing is changed.
  if (!replaced) return resp::MarshalError(req.out, "index out of range");
  resp::MarshalOK(req.out);
}

void handleLTrim(Request& req, cache::Keyspace& keyspace) {
  const auto start = ParseInt32(req.args[1]);
  if (!start) return resp::MarshalError(req.out, kNotIntegerError);
  const auto stop = ParseInt32(req.args[2]);
  if (!stop) return resp::MarshalError(req.out, kNotIntegerError);
  auto found = keyspace.Find<ListValue>(req.args[0]);
  // Only an existing list is trimmed; a missing key or one of another kind still answers OK.
  if (found.Value()) found.Change(AfterChange::KeepExpiry, [&](ListValue& list) { list.LTrim(*start, *stop); });
  resp::MarshalOK(req.out);
}

// The index is parsed only once a list is found: anything else answers null
// whatever the index text.
void handleLIndex(Request& req, const cache::Keyspace& keyspace) {
  const ListValue* list = keyspace.Find<ListValue>(req.args[0]).Value();
  if (list == nullptr) return resp::MarshalNull(req.out);
  // Parsed after the lookup, so LINDEX on a missing key with index "abc" answers null rather than
  // an error.
  const auto index = ParseInt32(req.args[1]);
  if (!index) return resp::MarshalError(req.out, kNotIntegerError);
  const auto element = list->LIndex(*index);
  if (!element) return resp::MarshalNull(req.out);
  resp::MarshalBulkString(req.out, *element);
}

void handleLRem(Request& req, cache::Keyspace& keyspace) {
  const auto count = ParseInt32(req.args[1]);
  if (!count) return resp::MarshalError(req.out, kNotIntegerError);
  auto found = keyspace.Find<ListValue>(req.args[0]);
  // A missing key or one of another kind removes nothing; how count picks the elements is left to
  // ListValue::LRem.
  if (found.Value() == nullptr) return resp::MarshalInteger(req.out, 0);
  const int64_t removed =
      found.Change(AfterChange::KeepExpiry, [&](ListValue& list) { return list.LRem(*count, req.args[2]); });
  resp::MarshalInteger(req.out, removed);
}

}  // namespace quorvel::server
