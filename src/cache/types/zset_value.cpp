/*
 * Keeps a sorted set in two structures over the same nodes: a hash table keyed by member bytes
 * that owns each node, and an ordered index that points at them for ranks and ranges. Every change
 * that moves a node in the order takes it out of the index while its old score is still set, then
 * puts it back. Bytes_ tracks member lengths plus 8 per score, added on insert and subtracted on
 * removal.
 */
#include "cache/types/zset_value.h"

#include <exception>

#include "util/string_map.h"

namespace quorvel::cache {
namespace {

// The 8 bytes are the score's double; the length header of the node itself is not counted.
int64_t NodeBytes(std::string_view member) { return static_cast<int64_t>(member.size()) + 8; }

}  // namespace

size_t ZSetValue::NodeHash::operator()(std::string_view member) const { return util::StringHash{}(member); }

// The index holds the same pointers without owning them, so only the member table frees nodes.
ZSetValue::~ZSetValue() {
  for (ZSetNode* node : members_) ZSetNode::Destroy(node);
}

ZSetNode* ZSetValue::Find(std::string_view member) const {
  auto it = members_.find(member);
  return it == members_.end() ? nullptr : *it;
}

// Erase must run before the new score is stored, because the index finds the node by the score it
// was inserted with.
void ZSetValue::SetScore(ZSetNode* node, double score) {
  // A score that sorts the same (equal, or 0 and -0, or NaN and NaN) keeps the
  // node where it is.
  if (CompareScores(node->Score(), score) == 0) return node->SetScore(score);
  index_.Erase(node);
  node->SetScore(score);
  index_.Insert(node);
}

// Returns 1 and adds to bytes_ only for a new node; an existing member goes through SetScore and
// returns 0.
int ZSetValue::Add(double score, std::string_view member) {
  // One probe of the member table finds the member or the slot for it. A
  // node that cannot be made leaves a null in that slot, taken out again.
  bool added = false;
  std::exception_ptr failure;
  const auto it = members_.lazy_emplace(member, [&](const auto& construct) {
    added = true;
    try {
      construct(ZSetNode::Create(member, score));
    } catch (...) {
      failure = std::current_exception();
      construct(nullptr);
    }
  });
  // The null placeholder must leave the table before rethrowing, or later lookups would
  // dereference it.
  if (failure) {
    members_.erase(it);
    std::rethrow_exception(failure);
  }
  ZSetNode* node = *it;
  if (!added) {
    SetScore(node, score);
    return 0;
  }
  index_.Insert(node);
  bytes_ += NodeBytes(member);
  return 1;
}

// A member named twice is found only the first time, since it has already left the table.
int64_t ZSetValue::Rem(std::span<const std::string_view> members) {
  int64_t removed = 0;
  for (std::string_view member : members) {
    auto it = members_.find(member);
    if (it == members_.end()) continue;
    ZSetNode* node = *it;
    // Erase and the byte count read the node, so both happen before Destroy frees it.
    index_.Erase(node);
    members_.erase(it);
    bytes_ -= NodeBytes(node->Member());
    ZSetNode::Destroy(node);
    ++removed;
  }
  return removed;
}

double ZSetValue::ZIncrBy(double increment, std::string_view member) {
  ZSetNode* node = Find(member);
  if (node == nullptr) {
    Add(increment, member);
    return increment;
  }
  const double score = node->Score() + increment;  // inf + -inf gives NaN
  SetScore(node, score);
  return score;
}

std::optional<double> ZSetValue::Score(std::string_view member) const {
  const ZSetNode* node = Find(member);
  if (node == nullptr) return std::nullopt;
  return node->Score();
}

std::optional<int64_t> ZSetValue::Rank(std::string_view member) const {
  const ZSetNode* node = Find(member);
  if (node == nullptr) return std::nullopt;
  return static_cast<int64_t>(index_.RankOf(node));
}

// Ranks mirror from the top: with 5 members, rank 0 becomes 4.
std::optional<int64_t> ZSetValue::RevRank(std::string_view member) const {
  const std::optional<int64_t> rank = Rank(member);
  if (!rank) return std::nullopt;
  return Card() - 1 - *rank;
}

ZSetValue::Window ZSetValue::ScoreWindow(double min, double max) const {
  // Rejecting min > max here also keeps end - first from wrapping below zero.
  if (!(min <= max)) return {};  // also a NaN bound
  // Scores 1, 2, 2, 3 with min = max = 2 give first 1 and end 3, a window of 2 ranks.
  const size_t first = index_.CountBelow(min);
  const size_t end = index_.CountAtMost(max);
  return {first, end - first};
}

int64_t ZSetValue::ZCount(double min, double max) const {
  return static_cast<int64_t>(ScoreWindow(min, max).count);
}

ZSetValue::Window ZSetValue::RankWindow(int64_t start, int64_t stop, bool fromTop) const {
  const int64_t n = Card();
  if (n == 0) return {};
  // With n = 10, start -3 and stop -1 become 7 and 9; from the top, first is 10 - 1 - 9 = 0, count
  // 3.
  if (start < 0) start += n;  // both are >= INT64_MIN + n here, so no overflow
  if (stop < 0) stop += n;
  if (start < 0) start = 0;
  if (stop >= n) stop = n - 1;
  // Also empties a start at or past n, since stop was clamped to n - 1, and a stop still negative
  // after adding n.
  if (start > stop) return {};
  const auto count = static_cast<size_t>(stop - start + 1);
  const auto first = static_cast<size_t>(fromTop ? n - 1 - stop : start);
  return {first, count};
}

}  // namespace quorvel::cache
