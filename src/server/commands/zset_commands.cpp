#include "server/commands/zset_commands.h"

#include <memory>
#include <string>

#include "cache/types/zset_value.h"
#include "resp/reply.h"
#include "server/commands/collection_access.h"
#include "server/commands/command_errors.h"
#include "util/numbers.h"
#include "util/score.h"
#include "util/text.h"

namespace quorvel::server {
namespace {

using cache::ZSetValue;

constexpr std::string_view kBadScore = "value is not a float or out of range";
constexpr std::string_view kBadIncrement = "value is not a valid float";
constexpr std::string_view kBadPosition = "value is not an integer or out of range";

// A changed set is stored under its key again, which drops the key's expiry;
// a set made by this command is stored for the first time.
void StoreBack(cache::Keyspace& keyspace, std::string_view key, std::unique_ptr<ZSetValue> created) {
  if (created) {
    keyspace.Set(key, std::move(created), 0);
  } else {
    keyspace.DropExpiry(key);
  }
}

// A bound of ZCOUNT and the by-score ranges: a failure is not reported; the
// bound reads as 0, or as the signed infinity when it is out of range.
double Bound(std::string_view text) { return util::ParseScore(text).value; }

void MarshalScore(std::string& out, double score) { resp::MarshalBulkString(out, util::FormatScore(score)); }

void MarshalWindow(std::string& out, const ZSetValue& zset, ZSetValue::Window window, bool descending,
                   bool withScores) {
  resp::MarshalArrayHeader(out, window.count * (withScores ? 2 : 1));
  zset.Visit(window, descending, [&](std::string_view member, double score) {
    resp::MarshalBulkString(out, member);
    if (withScores) MarshalScore(out, score);
  });
}

void MarshalEmptyArray(std::string& out) { resp::MarshalArrayHeader(out, 0); }

void ReplyRank(Request& req, const cache::Keyspace& keyspace, bool fromTop) {
  const auto found = collections::Find<ZSetValue>(keyspace, req.args[0]);
  if (found.otherKind()) return resp::MarshalError(req.out, kWrongTypeError);
  if (found.value == nullptr) return resp::MarshalNull(req.out);
  const auto rank = fromTop ? found.value->RevRank(req.args[1]) : found.value->Rank(req.args[1]);
  if (!rank) return resp::MarshalNull(req.out);
  resp::MarshalInteger(req.out, *rank);
}

void ReplyRankRange(Request& req, const cache::Keyspace& keyspace, bool fromTop) {
  // Positions are checked before the key, so a bad one is an error even for a missing key.
  const auto start = util::ParseInt64(req.args[1]);
  const auto stop = util::ParseInt64(req.args[2]);
  if (!start || !stop) return resp::MarshalError(req.out, kBadPosition);
  // Any other fourth argument, and anything after it, is ignored.
  const bool withScores = req.args.size() > 3 && util::ToUpper(req.args[3]) == "WITHSCORES";
  const auto found = collections::Find<ZSetValue>(keyspace, req.args[0]);
  if (found.otherKind()) return resp::MarshalError(req.out, kWrongTypeError);
  if (found.value == nullptr) return MarshalEmptyArray(req.out);
  MarshalWindow(req.out, *found.value, found.value->RankWindow(*start, *stop, fromTop), fromTop, withScores);
}

// Both directions take the lower bound first. Arguments after the bounds are ignored.
void ReplyScoreRange(Request& req, const cache::Keyspace& keyspace, bool descending) {
  const auto found = collections::Find<ZSetValue>(keyspace, req.args[0]);
  if (found.value == nullptr) return MarshalEmptyArray(req.out);  // missing, or another kind
  const auto window = found.value->ScoreWindow(Bound(req.args[1]), Bound(req.args[2]));
  MarshalWindow(req.out, *found.value, window, descending, false);
}

}  // namespace

void handleZAdd(Request& req, cache::Keyspace& keyspace) {
  const std::string_view key = req.args[0];
  const auto found = collections::Find<ZSetValue>(keyspace, key);
  if (found.otherKind()) return resp::MarshalError(req.out, kWrongTypeError);
  std::unique_ptr<ZSetValue> created;
  ZSetValue* zset = found.value ? found.value : (created = std::make_unique<ZSetValue>()).get();
  int64_t added = 0;
  for (size_t i = 1; i < req.args.size(); i += 2) {
    const util::ParsedScore score = util::ParseScore(req.args[i]);
    // Pairs before a bad score stay applied to an existing set, which is not
    // stored back and so keeps its expiry; a new set is dropped.
    if (!score.ok) return resp::MarshalError(req.out, kBadScore);
    added += zset->Add(score.value, req.args[i + 1]);
  }
  StoreBack(keyspace, key, std::move(created));
  resp::MarshalInteger(req.out, added);
}

void handleZRem(Request& req, cache::Keyspace& keyspace) {
  const auto found = collections::Find<ZSetValue>(keyspace, req.args[0]);
  if (found.otherKind()) return resp::MarshalError(req.out, kWrongTypeError);
  if (found.value == nullptr) return resp::MarshalInteger(req.out, 0);
  const int64_t removed = found.value->Rem(req.args.subspan(1));
  StoreBack(keyspace, req.args[0], nullptr);  // also when nothing was removed
  resp::MarshalInteger(req.out, removed);
}

void handleZIncrBy(Request& req, cache::Keyspace& keyspace) {
  const util::ParsedScore increment = util::ParseScore(req.args[1]);
  if (!increment.ok) return resp::MarshalError(req.out, kBadIncrement);
  const std::string_view key = req.args[0];
  const auto found = collections::Find<ZSetValue>(keyspace, key);
  if (found.otherKind()) return resp::MarshalError(req.out, kWrongTypeError);
  std::unique_ptr<ZSetValue> created;
  ZSetValue* zset = found.value ? found.value : (created = std::make_unique<ZSetValue>()).get();
  const double score = zset->ZIncrBy(increment.value, req.args[2]);
  StoreBack(keyspace, key, std::move(created));
  MarshalScore(req.out, score);
}

void handleZScore(Request& req, const cache::Keyspace& keyspace) {
  const auto found = collections::Find<ZSetValue>(keyspace, req.args[0]);
  if (found.otherKind()) return resp::MarshalError(req.out, kWrongTypeError);
  const auto score = found.value ? found.value->Score(req.args[1]) : std::nullopt;
  if (!score) return resp::MarshalNull(req.out);
  MarshalScore(req.out, *score);
}

void handleZRank(Request& req, const cache::Keyspace& keyspace) { ReplyRank(req, keyspace, false); }

void handleZRevRank(Request& req, const cache::Keyspace& keyspace) { ReplyRank(req, keyspace, true); }

void handleZRange(Request& req, const cache::Keyspace& keyspace) { ReplyRankRange(req, keyspace, false); }

void handleZRevRange(Request& req, const cache::Keyspace& keyspace) {
  ReplyRankRange(req, keyspace, true);
}

void handleZCard(Request& req, const cache::Keyspace& keyspace) {
  const auto found = collections::Find<ZSetValue>(keyspace, req.args[0]);
  if (found.otherKind()) return resp::MarshalError(req.out, kWrongTypeError);
  resp::MarshalInteger(req.out, found.value ? found.value->Card() : 0);
}

void handleZCount(Request& req, const cache::Keyspace& keyspace) {
  const auto found = collections::Find<ZSetValue>(keyspace, req.args[0]);
  if (found.value == nullptr) return resp::MarshalInteger(req.out, 0);  // missing, or another kind
  resp::MarshalInteger(req.out, found.value->ZCount(Bound(req.args[1]), Bound(req.args[2])));
}

void handleZRangeByScore(Request& req, const cache::Keyspace& keyspace) {
  ReplyScoreRange(req, keyspace, false);
}

void handleZRevRangeByScore(Request& req, const cache::Keyspace& keyspace) {
  ReplyScoreRange(req, keyspace, true);
}

// The cursor and options are ignored: one reply holds every member with its
// score, and the cursor is always "0".
void handleZScan(Request& req, const cache::Keyspace& keyspace) {
  const auto found = collections::Find<ZSetValue>(keyspace, req.args[0]);
  req.out.append("*2\r\n");
  resp::MarshalBulkString(req.out, "0");
  if (found.value == nullptr) return MarshalEmptyArray(req.out);  // missing, or another kind
  MarshalWindow(req.out, *found.value, found.value->RankWindow(0, -1, false), false, true);
}

}  // namespace quorvel::server
