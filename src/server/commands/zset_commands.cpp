#include "server/commands/zset_commands.h"

#include <optional>
#include <string>

#include "cache/keyspace.h"
#include "cache/types/zset_value.h"
#include "resp/reply.h"
#include "server/commands/command_errors.h"
#include "server/commands/remove_members.h"
#include "util/numbers.h"
#include "util/score.h"
#include "util/text.h"

namespace quorvel::server {
namespace {

using cache::AfterChange;
using cache::ZSetValue;

constexpr std::string_view kBadScore = "value is not a float or out of range";
constexpr std::string_view kBadIncrement = "value is not a valid float";
constexpr std::string_view kBadPosition = "value is not an integer or out of range";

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
  const auto found = keyspace.Find<ZSetValue>(req.args[0]);
  if (RefuseOtherKind(req, found)) return;
  const ZSetValue* zset = found.Value();
  if (zset == nullptr) return resp::MarshalNull(req.out);
  const auto rank = fromTop ? zset->RevRank(req.args[1]) : zset->Rank(req.args[1]);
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
  const auto found = keyspace.Find<ZSetValue>(req.args[0]);
  if (RefuseOtherKind(req, found)) return;
  const ZSetValue* zset = found.Value();
  if (zset == nullptr) return MarshalEmptyArray(req.out);
  MarshalWindow(req.out, *zset, zset->RankWindow(*start, *stop, fromTop), fromTop, withScores);
}

// Both directions take the lower bound first. Arguments after the bounds are ignored.
void ReplyScoreRange(Request& req, const cache::Keyspace& keyspace, bool descending) {
  const ZSetValue* zset = keyspace.Find<ZSetValue>(req.args[0]).Value();
  if (zset == nullptr) return MarshalEmptyArray(req.out);  // missing, or another kind
  MarshalWindow(req.out, *zset, zset->ScoreWindow(Bound(req.args[1]), Bound(req.args[2])), descending, false);
}

}  // namespace

void handleZAdd(Request& req, cache::Keyspace& keyspace) {
  auto found = keyspace.Find<ZSetValue>(req.args[0]);
  if (RefuseOtherKind(req, found)) return;
  const auto pairs = req.args.subspan(1);
  // A bad score anywhere means no set is created for a missing key.
  if (found.Missing()) {
    for (size_t i = 0; i < pairs.size(); i += 2) {
      if (!util::ParseScore(pairs[i]).ok) return resp::MarshalError(req.out, kBadScore);
    }
  }
  // On an existing set the pairs before a bad score stay applied, and the set
  // is not stored back, so it keeps its expiry.
  const auto added = found.Change(AfterChange::DropExpiryIfDone, [&](ZSetValue& zset) -> std::optional<int64_t> {
    int64_t fresh = 0;
    for (size_t i = 0; i < pairs.size(); i += 2) {
      const util::ParsedScore score = util::ParseScore(pairs[i]);
      if (!score.ok) return std::nullopt;
      fresh += zset.Add(score.value, pairs[i + 1]);
    }
    return fresh;
  });
  if (!added) return resp::MarshalError(req.out, kBadScore);
  resp::MarshalInteger(req.out, *added);
}

void handleZRem(Request& req, cache::Keyspace& keyspace) { RemoveMembers<ZSetValue, &ZSetValue::Rem>(req, keyspace); }

void handleZIncrBy(Request& req, cache::Keyspace& keyspace) {
  const util::ParsedScore increment = util::ParseScore(req.args[1]);
  if (!increment.ok) return resp::MarshalError(req.out, kBadIncrement);
  auto found = keyspace.Find<ZSetValue>(req.args[0]);
  if (RefuseOtherKind(req, found)) return;
  const double score =
      found.Change(AfterChange::DropExpiry, [&](ZSetValue& zset) { return zset.ZIncrBy(increment.value, req.args[2]); });
  MarshalScore(req.out, score);
}

void handleZScore(Request& req, const cache::Keyspace& keyspace) {
  const auto found = keyspace.Find<ZSetValue>(req.args[0]);
  if (RefuseOtherKind(req, found)) return;
  const auto score = found.Value() ? found.Value()->Score(req.args[1]) : std::nullopt;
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
  const auto found = keyspace.Find<ZSetValue>(req.args[0]);
  if (RefuseOtherKind(req, found)) return;
  resp::MarshalInteger(req.out, found.Value() ? found.Value()->Card() : 0);
}

void handleZCount(Request& req, const cache::Keyspace& keyspace) {
  const ZSetValue* zset = keyspace.Find<ZSetValue>(req.args[0]).Value();
  if (zset == nullptr) return resp::MarshalInteger(req.out, 0);  // missing, or another kind
  resp::MarshalInteger(req.out, zset->ZCount(Bound(req.args[1]), Bound(req.args[2])));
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
  const ZSetValue* zset = keyspace.Find<ZSetValue>(req.args[0]).Value();
  resp::MarshalScanHeader(req.out, "0");
  if (zset == nullptr) return MarshalEmptyArray(req.out);  // missing, or another kind
  MarshalWindow(req.out, *zset, zset->RankWindow(0, -1, false), false, true);
}

}  // namespace quorvel::server
