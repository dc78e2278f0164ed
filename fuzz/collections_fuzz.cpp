// Arbitrary bytes as a sequence of operations on a sorted set, a list and a
// hash, each checked against a plain model (a map sorted on demand, a deque,
// a map). The
// fuzz build keeps assert() on, so the B+tree's and the ring buffer's own
// invariant checks run on every step as well.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <limits>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "cache/types/hash_value.h"
#include "cache/types/list_value.h"
#include "cache/types/zset_value.h"

namespace {

using quorvel::cache::HashValue;
using quorvel::cache::ListValue;
using quorvel::cache::ZSetValue;

// Aborts rather than asserting, so every model comparison fails the run whether or not NDEBUG is
// set.
void Check(bool ok) {
  if (!ok) std::abort();
}

// NaN never equals itself, so `a == b` alone would reject two NaN scores. -0.0 == 0.0 holds, so
// both zeros count as the same score.
bool SameScore(double a, double b) { return (std::isnan(a) && std::isnan(b)) || a == b; }

// Scores with ties, both zeros, both infinities and NaN, or any double.
double PickScore(FuzzedDataProvider& in) {
  static constexpr double kInf = std::numeric_limits<double>::infinity();
  static constexpr double kScores[] = {-kInf, -2.5, -1, -0.0, 0.0, 1, 1, 2, 3.5, kInf,
                                       std::numeric_limits<double>::quiet_NaN()};
  // Half the time any double, built from the input bytes; otherwise one of the listed edge scores.
  if (in.ConsumeBool()) return in.ConsumeFloatingPoint<double>();
  return in.PickValueInArray(kScores);
}

// The sorted-set order written out independently: ascending score, NaN after
// everything, -0 equal to 0, ties by member bytes.
struct Entry {
  double score;
  std::string member;
};
// Example: {NaN,"a"} against {5,"b"} gives aNaN true and bNaN false, so it returns false and NaN
// sorts after 5. Two NaNs, or -0 against 0, fall through to the member comparison.
bool Before(const Entry& a, const Entry& b) {
  const bool aNaN = std::isnan(a.score), bNaN = std::isnan(b.score);
  if (aNaN != bNaN) return bNaN;
  if (!aNaN && a.score != b.score) return a.score < b.score;
  return a.member < b.member;
}

class ZSetCase {
 public:
  void Step(FuzzedDataProvider& in) {
    // Only 4096 names, so the same member comes back often and the update paths get exercised as
    // well as inserts.
    const std::string member = "m" + std::to_string(in.ConsumeIntegralInRange(0, 4095));
    switch (in.ConsumeIntegralInRange(0, 4)) {
      case 0: {
        const double score = PickScore(in);
        // `fresh` is read before the model changes, because Add must return 1 for a new member and
        // 0 for a rescored one.
        const bool fresh = !model_.contains(member);
        model_[member] = score;
        Check(zset_.Add(score, member) == (fresh ? 1 : 0));
        break;
      }
      case 1: {  // a run of members with evenly spaced scores: deep trees quickly
        const int count = in.ConsumeIntegralInRange(1, 200);
        const double start = in.ConsumeIntegralInRange(-1000, 1000), step = in.ConsumeIntegralInRange(-3, 3);
        // The cap applies to the model's size, so the run stops early once 6000 members exist. A
        // step of 0 gives all equal scores, which then order by name alone.
        for (int i = 0; i < count && model_.size() < kMaxMembers; ++i) {
          const std::string name = member + "." + std::to_string(i);
          model_[name] = start + step * i;
          zset_.Add(start + step * i, name);
        }
        break;
      }
      case 2: {
        // The same member is named twice: Rem must count it once, as map::erase yields 0 or 1.
        const std::string_view twice[] = {member, member};
        Check(zset_.Rem(twice) == static_cast<int64_t>(model_.erase(member)));
        break;
      }
      case 3: {  // drop a run of neighbours in rank order
        // A snapshot in rank order. Its members are distinct and all present, so each Rem of one
        // of them must return exactly 1.
        const std::vector<Entry> sorted = Sorted();
        if (sorted.empty()) break;
        const size_t from = in.ConsumeIntegralInRange<size_t>(0, sorted.size() - 1);
        const size_t count = in.ConsumeIntegralInRange<size_t>(1, 200);
        for (size_t i = from; i < std::min(sorted.size(), from + count); ++i) {
          const std::string_view one[] = {sorted[i].member};
          Check(zset_.Rem(one) == 1);
          model_.erase(sorted[i].member);
        }
        break;
      }
      default: {
        const double by = PickScore(in);
        auto it = model_.find(member);
        // An absent member starts from `by`, as if from zero. Infinities of opposite sign sum to
        // NaN, which SameScore accepts.
        const double expected = it == model_.end() ? by : it->second + by;
        model_[member] = expected;
        Check(SameScore(zset_.ZIncrBy(by, member), expected));
        break;
      }
    }
    CheckMember(member);
    // The stepped member is checked after every step; about one step in eight also checks the
    // whole set over a random score range.
    if (in.ConsumeIntegralInRange(0, 7) == 0) CheckAll(PickScore(in), PickScore(in));
  }

  void CheckAll(double min, double max) const {
    const std::vector<Entry> sorted = Sorted();
    Check(zset_.Card() == static_cast<int64_t>(sorted.size()));
    int64_t bytes = 0;
    // Size counts each member's bytes plus 8 for its score: members "m1" and "m22" give 2+8 + 3+8
    // = 21.
    for (const Entry& e : sorted) bytes += static_cast<int64_t>(e.member.size()) + 8;
    Check(zset_.Size() == bytes);
    size_t i = 0;
    zset_.Visit(zset_.RankWindow(0, -1, false), false, [&](std::string_view member, double score) {
      Check(i < sorted.size() && member == sorted[i].member && SameScore(score, sorted[i].score));
      ++i;
    });
    Check(i == sorted.size());
    // The score range, both ways round.
    std::vector<std::string> inRange;
    for (const Entry& e : sorted) {
      // NaN scores fail both comparisons, so they never fall in a range. A range with min above
      // max is empty.
      if (min <= e.score && e.score <= max) inRange.push_back(e.member);
    }
    Check(zset_.ZCount(min, max) == static_cast<int64_t>(inRange.size()));
    const ZSetValue::Window window = zset_.ScoreWindow(min, max);
    std::vector<std::string> seen;
    // The score window is visited in reverse and flipped back, so the reverse walk is checked
    // against the ascending model order.
    zset_.Visit(window, true, [&](std::string_view member, double) { seen.emplace_back(member); });
    std::reverse(seen.begin(), seen.end());
    Check(seen == inRange);
  }

 private:
  static constexpr size_t kMaxMembers = 6000;  // enough for a three-level tree

  // Rebuilt from the map and sorted on each call, independently of the tree.
  std::vector<Entry> Sorted() const {
    std::vector<Entry> sorted;
    for (const auto& [member, score] : model_) sorted.push_back({score, member});
    std::sort(sorted.begin(), sorted.end(), Before);
    return sorted;
  }

  void CheckMember(const std::string& member) const {
    auto it = model_.find(member);
    const auto score = zset_.Score(member);
    const auto rank = zset_.Rank(member);
    const auto revRank = zset_.RevRank(member);
    // Returns the void Check: an absent member must have no score, rank or reverse rank.
    if (it == model_.end()) return Check(!score && !rank && !revRank);
    Check(score && SameScore(*score, it->second) && rank && revRank);
    int64_t before = 0;
    // The rank is the number of model entries ordered before this one. With 5 members and 1 before
    // it, rank is 1 and revRank is 5-1-1 = 3.
    for (const auto& [other, otherScore] : model_) before += Before({otherScore, other}, {it->second, member}) ? 1 : 0;
    Check(*rank == before && *revRank == static_cast<int64_t>(model_.size()) - 1 - before);
  }

  ZSetValue zset_;
  std::map<std::string, double> model_;
};

class ListCase {
 public:
  void Step(FuzzedDataProvider& in) {
    // Values of 0 to 3 bytes repeat often, so LRem finds matches. Indices run to ±40, past most
    // list lengths, to reach the out-of-range paths.
    const std::string value = in.ConsumeBytesAsString(in.ConsumeIntegralInRange(0, 3));
    const int64_t a = in.ConsumeIntegralInRange<int64_t>(-40, 40), b = in.ConsumeIntegralInRange<int64_t>(-40, 40);
    const auto n = static_cast<int64_t>(model_.size());
    switch (in.ConsumeIntegralInRange(0, 6)) {
      case 0:
      // Two selector values push, so pushes outweigh pops and the list grows.
      case 1: {
        const int count = in.ConsumeIntegralInRange(1, 100);
        const std::vector<std::string_view> values(static_cast<size_t>(count), value);
        if (in.ConsumeBool()) {
          Check(list_.LPush(values) == count);
          // All pushed values are equal, so the order the model pushes them in does not matter.
          for (int i = 0; i < count; ++i) model_.push_front(value);
        } else {
          Check(list_.RPush(values) == count);
          for (int i = 0; i < count; ++i) model_.push_back(value);
        }
        break;
      }
      case 2: {
        const bool front = in.ConsumeBool();
        const auto popped = front ? list_.LPop() : list_.RPop();
        Check(popped.has_value() == !model_.empty());
        if (!popped) break;
        Check(*popped == (front ? model_.front() : model_.back()));
        front ? model_.pop_front() : model_.pop_back();
        break;
      }
      case 3: {
        // A negative index counts from the tail: with n = 5, a = -1 gives 4, while a = -6 gives
        // -1, which is outside.
        const int64_t pos = a < 0 ? a + n : a;
        const bool inside = pos >= 0 && pos < n;
        Check(list_.LSet(a, value) == inside);
        if (inside) model_[static_cast<size_t>(pos)] = value;
        break;
      }
      case 4: {
        const auto found = list_.LIndex(a);
        const int64_t pos = a < 0 ? a + n : a;
        Check(found.has_value() == (pos >= 0 && pos < n));
        if (found) Check(*found == model_[static_cast<size_t>(pos)]);
        break;
      }
      case 5: {  // count > 0: from the head; < 0: from the tail; 0: all
        int64_t removed = 0;
        if (a >= 0) {
          for (auto it = model_.begin(); it != model_.end() && (a == 0 || removed < a);) {
            // erase returns the following element, so the iterator only advances explicitly when
            // nothing is removed.
            it = *it == value ? (++removed, model_.erase(it)) : std::next(it);
          }
        } else {
          for (auto it = model_.end(); it != model_.begin() && removed < -a;) {
            // Stepping back before reading lets the walk start at end(). After an erase, the
            // returned iterator is stepped back from on the next pass.
            --it;
            if (*it == value) it = (++removed, model_.erase(it));
          }
        }
        Check(list_.LRem(a, value) == removed);
        break;
      }
      default: {
        // Bounds are taken before LTrim with the same arguments. Example: n = 5, a = -3, b = 10
        // gives first 2, last 4 and count 3.
        const ListValue::Bounds bounds = list_.RangeBounds(a, b);
        int64_t first = a < 0 ? a + n : a, last = b < 0 ? b + n : b;
        first = std::max<int64_t>(first, 0);
        last = std::min<int64_t>(last, n - 1);
        const bool empty = n == 0 || first > last;
        Check(bounds.Count() == (empty ? 0 : static_cast<size_t>(last - first + 1)));
        if (!empty) Check(bounds.first == static_cast<size_t>(first));
        list_.LTrim(a, b);
        // An empty range clears the list, as LTrim must.
        model_ = empty ? std::deque<std::string>{} : std::deque<std::string>(model_.begin() + first, model_.begin() + last + 1);
        break;
      }
    }
    // Unlike the other two cases, the list is checked in full after every step.
    CheckAll();
  }

 private:
  void CheckAll() const {
    Check(list_.Len() == static_cast<int64_t>(model_.size()));
    int64_t bytes = 0;
    for (size_t i = 0; i < model_.size(); ++i) {
      Check(list_.At(i) == model_[i]);
      bytes += static_cast<int64_t>(model_[i].size());
    }
    // Size counts value bytes only.
    Check(list_.Size() == bytes);
  }

  ListValue list_;
  std::deque<std::string> model_;
};

// Values of many lengths, so that replacing one keeps, shrinks, grows or
// moves its block; some are slices of the field's own current value.
class HashCase {
 public:
  void Step(FuzzedDataProvider& in) {
    const std::string field = "f" + std::to_string(in.ConsumeIntegralInRange(0, 63));
    switch (in.ConsumeIntegralInRange(0, 4)) {
      case 0: {
        // One byte repeated 0 to 300 times, so lengths vary widely.
        const std::string value(in.ConsumeIntegralInRange<size_t>(0, 300), static_cast<char>(in.ConsumeIntegral<char>()));
        const bool fresh = !model_.contains(field);
        Check(hash_.Set(field, value) == (fresh ? 1 : 0));
        model_[field] = value;
        break;
      }
      case 1: {  // a slice of its own value
        const auto own = hash_.Get(field);
        if (!own) break;
        const size_t from = in.ConsumeIntegralInRange<size_t>(0, own->size());
        // The slice points into the hash's own storage. from may equal size(), which gives an
        // empty slice.
        const std::string_view slice = own->substr(from, in.ConsumeIntegralInRange<size_t>(0, own->size() - from));
        // Copied before Set, since the replacement may move or free the block the slice views.
        const std::string expected(slice);
        Check(hash_.Set(field, slice) == 0);
        model_[field] = expected;
        break;
      }
      case 2: {
        const std::string second = "f" + std::to_string(in.ConsumeIntegralInRange(0, 63));
        const std::string_view names[] = {field, second};
        // When `second` equals `field`, the second erase finds nothing, so a duplicate name counts
        // once, as Del must count it.
        const int64_t expected = static_cast<int64_t>(model_.erase(field) + model_.erase(second));
        Check(hash_.Del(names) == expected);
        break;
      }
      case 3: {
        const int64_t by = in.ConsumeIntegralInRange<int64_t>(-1000, 1000);
        const auto it = model_.find(field);
        const auto sum = hash_.HIncrBy(field, by);
        if (it == model_.end()) {
          Check(sum == by);
          model_[field] = std::to_string(by);
        } else if (sum) {
          model_[field] = std::to_string(*sum);
        }
        break;
      }
      default: {
        const auto got = hash_.Get(field);
        const auto it = model_.find(field);
        Check(got.has_value() == (it != model_.end()));
        if (got) Check(*got == it->second);
      }
    }
  }

  void CheckAll() const {
    Check(hash_.Len() == static_cast<int64_t>(model_.size()));
    int64_t bytes = 0;
    size_t seen = 0;
    hash_.ForEach([&](std::string_view field, std::string_view value) {
      // ForEach order is not checked: each field is looked up instead. Size counts field plus
      // value bytes.
      const auto it = model_.find(std::string(field));
      Check(it != model_.end() && it->second == value);
      bytes += static_cast<int64_t>(field.size() + value.size());
      ++seen;
    });
    Check(seen == model_.size() && hash_.Size() == bytes);
  }

 private:
  HashValue hash_;
  std::map<std::string, std::string> model_;
};

}  // namespace

// Fresh structures for every input. FuzzedDataProvider consumes a byte for each selector while
// bytes remain, so the loop ends once the input is used up.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  FuzzedDataProvider in(bytes, size);
  ZSetCase zset;
  ListCase list;
  HashCase hash;
  while (in.remaining_bytes() > 0) {
    switch (in.ConsumeIntegralInRange(0, 2)) {
      case 0:
        zset.Step(in);
        break;
      case 1:
        list.Step(in);
        break;
      default:
        hash.Step(in);
    }
  }
  // These are the hash's only full check. The sorted set is checked over the whole real line,
  // which still leaves out NaN scores. The list needs no final check, having been checked after
  // every step.
  hash.CheckAll();
  zset.CheckAll(-std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity());
  return 0;
}
