/*
 * Checks ZSetValue against Reference, a map of member to score that is sorted on demand. The
 * randomised tests apply the same adds, removals and increments to both and compare them often
 * with ExpectSame. ExpectSame checks cardinality, each member's rank, reverse rank and score, and
 * random rank and score windows walked the way the range commands walk them. The remaining tests
 * target node boundaries, the size count, extreme positions and the mapping of scores to index
 * keys. Scores are compared through Bits, so that any two NaNs count as equal.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "cache/types/zset_value.h"
#include "util/score.h"

namespace quorvel::cache {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

using Strings = std::vector<std::string>;

// A plainly correct model of a sorted set: a map, sorted on demand.
class Reference {
 public:
  struct Entry {
    double score;
    std::string member;
  };

  // Returns 1 only for a member that was not there before; giving an existing member a new score
  // returns 0.
  int Add(double score, const std::string& member) {
    const bool fresh = !scores_.contains(member);
    scores_[member] = score;
    return fresh ? 1 : 0;
  }
  int64_t Rem(const std::string& member) { return static_cast<int64_t>(scores_.erase(member)); }
  double IncrBy(double by, const std::string& member) {
    auto it = scores_.find(member);
    // A missing member takes by as its score, and an existing member has by added to its old
    // score.
    return scores_[member] = it == scores_.end() ? by : it->second + by;
  }

  // Ascending score, NaN last, equal scores by member bytes.
  std::vector<Entry> Sorted() const {
    std::vector<Entry> all;
    for (const auto& [member, score] : scores_) all.push_back({score, member});
    std::stable_sort(all.begin(), all.end(), [](const Entry& a, const Entry& b) {
      // NaN sorts after every number. Two NaNs, or two equal scores (-0.0 and 0.0 included), are
      // not less than each other, so stable_sort keeps them in map order, which is member byte
      // order.
      const bool an = std::isnan(a.score), bn = std::isnan(b.score);
      if (an || bn) return !an && bn;
      return a.score < b.score;
    });  // members were already in byte order, and the sort is stable
    return all;
  }

  // Positions start..stop of `sorted` (normalised as documented), from the
  // top when fromTop.
  static Strings Range(std::vector<Entry> sorted, int64_t start, int64_t stop, bool fromTop, bool withScores) {
    if (fromTop) std::reverse(sorted.begin(), sorted.end());
    const auto n = static_cast<int64_t>(sorted.size());
    // A negative position counts from the end, so with n = 5 a start of -2 becomes 3. A position
    // that is still out of range just selects nothing, so the loop needs no clamping and a
    // reversed window gives an empty result.
    const int64_t first = start < 0 ? start + n : start, last = stop < 0 ? stop + n : stop;
    Strings out;
    for (int64_t i = 0; i < n; ++i) {
      if (i < first || i > last) continue;
      out.push_back(sorted[i].member);
      if (withScores) out.push_back(util::FormatScore(sorted[i].score));
    }
    return out;
  }

  static Strings ByScore(std::vector<Entry> sorted, double min, double max, bool descending) {
    if (descending) std::reverse(sorted.begin(), sorted.end());
    Strings out;
    for (const Entry& e : sorted) {
      // A NaN score fails both comparisons, so a NaN member never falls inside a score window, and
      // a NaN bound selects nothing.
      if (min <= e.score && e.score <= max) out.push_back(e.member);
    }
    return out;
  }

 private:
  std::map<std::string, double> scores_;
};

// Members (with their score texts when withScores) over a window, the way
// the range commands walk it.
Strings List(const ZSetValue& z, ZSetValue::Window window, bool descending, bool withScores) {
  Strings out;
  z.Visit(window, descending, [&](std::string_view member, double score) {
    out.emplace_back(member);
    if (withScores) out.push_back(util::FormatScore(score));
  });
  return out;
}
Strings Range(const ZSetValue& z, int64_t start, int64_t stop, bool withScores = false) {
  // RankWindow is told the direction so that positions count from the top for RevRange, and Visit
  // walks the window in that same direction.
  return List(z, z.RankWindow(start, stop, false), false, withScores);
}
Strings RevRange(const ZSetValue& z, int64_t start, int64_t stop, bool withScores = false) {
  return List(z, z.RankWindow(start, stop, true), true, withScores);
}
Strings ByScore(const ZSetValue& z, double min, double max, bool descending) {
  return List(z, z.ScoreWindow(min, max), descending, false);
}

// NaN is mapped to a fixed text because == on doubles would never call two NaNs equal.
std::string Bits(double d) { return std::isnan(d) ? "NaN" : util::FormatScore(d); }

void ExpectSame(const ZSetValue& z, const Reference& ref, std::mt19937& rng, const std::vector<double>& bounds) {
  const auto sorted = ref.Sorted();
  const auto n = static_cast<int64_t>(sorted.size());
  ASSERT_EQ(z.Card(), n);
  for (int64_t i = 0; i < n; ++i) {
    const std::string& m = sorted[i].member;
    ASSERT_EQ(z.Rank(m), i) << m;
    ASSERT_EQ(z.RevRank(m), n - 1 - i) << m;
    ASSERT_EQ(Bits(*z.Score(m)), Bits(sorted[i].score)) << m;
  }
  ASSERT_EQ(Range(z, 0, -1, true), Reference::Range(sorted, 0, -1, false, true));
  // Positions reach three past either end, so out-of-range and negative starts and stops are
  // exercised in both directions.
  std::uniform_int_distribution<int64_t> position(-n - 3, n + 3);
  std::uniform_int_distribution<size_t> pick(0, bounds.size() - 1);
  for (int k = 0; k < 20; ++k) {
    const int64_t a = position(rng), b = position(rng);
    ASSERT_EQ(Range(z, a, b), Reference::Range(sorted, a, b, false, false)) << a << " " << b;
    // The reference reads positions from the top by reversing the sorted list before normalising
    // them.
    ASSERT_EQ(RevRange(z, a, b, true), Reference::Range(sorted, a, b, true, true)) << a << " " << b;
    const double lo = bounds[pick(rng)], hi = bounds[pick(rng)];
    const Strings up = Reference::ByScore(sorted, lo, hi, false);
    ASSERT_EQ(ByScore(z, lo, hi, false), up) << lo << " " << hi;
    ASSERT_EQ(ByScore(z, lo, hi, true), Reference::ByScore(sorted, lo, hi, true)) << lo << " " << hi;
    // ZCount must equal the number of members that the ascending score walk returned for the same
    // bounds.
    ASSERT_EQ(z.ZCount(lo, hi), static_cast<int64_t>(up.size())) << lo << " " << hi;
  }
}

// Scores with many ties, both zeros, both infinities and NaN.
const std::vector<double> kSpecialScores = {-kInf, -1.5, -0.0, 0.0, 1, 2, 2, 3.25, kInf, kNaN};

TEST(ZSetValueRandomised, SmallSetsAgainstTheReference) {
  std::mt19937 rng(12345);
  ZSetValue z;
  Reference ref;
  std::uniform_int_distribution<int> memberOf(0, 299), op(0, 9), small(0, 20);
  std::uniform_int_distribution<size_t> special(0, kSpecialScores.size() - 1);
  // op(rng) < 4 holds four times in ten, so about 40% of scores come from the special list and the
  // rest are integers 0 to 20; with 300 possible members, ties are frequent.
  auto score = [&] { return op(rng) < 4 ? kSpecialScores[special(rng)] : static_cast<double>(small(rng)); };
  for (int step = 0; step < 4000; ++step) {
    std::string m = "m";
    m += std::to_string(memberOf(rng));
    const int what = op(rng);
    if (what < 5) {
      const double s = score();
      ASSERT_EQ(z.Add(s, m), ref.Add(s, m));
    } else if (what < 8) {
      // Naming m twice plus an absent member checks that Rem counts each member it removes only
      // once.
      const std::string_view members[] = {m, m, "absent"};
      ASSERT_EQ(z.Rem(members), ref.Rem(m));
    } else {
      const double by = score();
      ASSERT_EQ(Bits(z.ZIncrBy(by, m)), Bits(ref.IncrBy(by, m)));
    }
    // The full comparison runs every 50 steps, starting after the first operation, and once more
    // after the loop.
    if (step % 50 == 0) ExpectSame(z, ref, rng, kSpecialScores);
  }
  ExpectSame(z, ref, rng, kSpecialScores);
}

// Enough members for several levels of the tree, grown in the three common
// orders; then emptied in the same order (draining one end) or at random.
TEST(ZSetValueRandomised, LargeSetsGrowAndShrink) {
  constexpr int kMembers = 20000;
  for (const char* order : {"ascending", "descending", "random"}) {
    SCOPED_TRACE(order);
    std::mt19937 rng(777);
    ZSetValue z;
    Reference ref;
    std::vector<int> ids(kMembers);
    for (int i = 0; i < kMembers; ++i) ids[i] = i;
    if (std::string(order) == "random") std::shuffle(ids.begin(), ids.end(), rng);
    if (std::string(order) == "descending") std::reverse(ids.begin(), ids.end());
    std::uniform_int_distribution<int> tie(0, 9);
    for (int id : ids) {
      // A tenth of the members share score 5000, sorting among themselves by bytes.
      const double s = tie(rng) == 0 ? 5000 : id;
      std::string m = "member:";
      m += std::to_string(id);
      z.Add(s, m);
      ref.Add(s, m);
    }
    const std::vector<double> bounds = {-kInf, 0, 1, 4999.5, 5000, 10000, 19999, kInf, kNaN};
    ExpectSame(z, ref, rng, bounds);
    if (std::string(order) == "random") std::shuffle(ids.begin(), ids.end(), rng);
    for (size_t k = 0; k < ids.size(); ++k) {
      std::string m = "member:";
      m += std::to_string(ids[k]);
      const std::string_view one[] = {m};
      ASSERT_EQ(z.Rem(one), 1);
      ref.Rem(m);
      // Comparing every 4000 removals and at each of the last hundred covers the set as it shrinks
      // down to a single member.
      if (k % 4000 == 0 || ids.size() - k < 100) ExpectSame(z, ref, rng, bounds);
    }
    EXPECT_EQ(z.Card(), 0);
    EXPECT_EQ(z.Size(), 0);
    EXPECT_TRUE(Range(z, 0, -1).empty());
    EXPECT_EQ(z.Add(1, "again"), 1);  // an emptied set works as a new one
    EXPECT_EQ(Range(z, 0, -1), Strings{"again"});
  }
}

// Growing at either end leaves full nodes and a new node holding one member;
// taking that member away again removes the node.
TEST(ZSetValue, RemovingTheOnlyMemberOfAnEndNode) {
  // 65 is 64 + 1 and 4097 is 64*64 + 1: these are the sizes at which the test expects one member
  // left over in a new end node.
  for (const int n : {65, 64 * 64 + 1}) {
    for (const bool ascending : {true, false}) {
      ZSetValue z;
      Strings all;
      for (int i = 0; i < n; ++i) {
        const int id = ascending ? i : n - 1 - i;
        std::string m = "m";
        // Adding 100000 gives every name the same length, so byte order matches numeric order for
        // tied checks.
        m += std::to_string(100000 + id);
        z.Add(id, m);
        all.push_back(m);
      }
      if (!ascending) std::reverse(all.begin(), all.end());
      // last is the member added most recently: the highest score when growing upward, score 0
      // when growing downward.
      const std::string last = ascending ? all.back() : all.front();
      const std::string_view one[] = {last};
      ASSERT_EQ(z.Rem(one), 1);
      all.erase(std::find(all.begin(), all.end(), last));
      ASSERT_EQ(Range(z, 0, -1), all) << n;
      ASSERT_EQ(RevRange(z, 0, 0), Strings{all.back()});
      // n - 1 members remain after the removal, so the highest of them has rank n - 2.
      ASSERT_EQ(z.Rank(all.back()), n - 2);
      ASSERT_EQ(z.Add(0.5, last), 1);
      ASSERT_EQ(z.Rank(last), ascending ? 1 : 0);  // after or instead of score 0
    }
  }
}

TEST(ZSetValue, AddRemIncrAndSize) {
  ZSetValue z;
  EXPECT_EQ(z.Add(1, "a"), 1);
  EXPECT_EQ(z.Add(2, "a"), 0);
  EXPECT_EQ(z.Score("a"), 2);
  EXPECT_EQ(z.Card(), 1);
  EXPECT_EQ(z.ZIncrBy(2.5, "x"), 2.5);
  EXPECT_EQ(z.ZIncrBy(-0.5, "x"), 2);
  EXPECT_EQ(z.Score("nosuch"), std::nullopt);
  EXPECT_EQ(z.Rank("nosuch"), std::nullopt);
  const std::string_view twice[] = {"a", "a", "zz"};
  EXPECT_EQ(z.Rem(twice), 1);
  EXPECT_EQ(z.Card(), 1);

  ZSetValue sized;
  sized.Add(1, "ab");
  sized.Add(2, "c");
  // Size counts each member's bytes plus 8, so ab and c give 2+8 + 1+8 = 19, and removing ab
  // leaves 1+8 = 9.
  EXPECT_EQ(sized.Size(), 19);
  sized.Add(3, "ab");  // a new score costs nothing more
  EXPECT_EQ(sized.Size(), 19);
  const std::string_view ab[] = {"ab"};
  sized.Rem(ab);
  EXPECT_EQ(sized.Size(), 9);

  // Lengths around the switch to a longer length field; any bytes.
  ZSetValue lengths;
  Strings expected;
  for (size_t length : {0, 1, 254, 255, 256, 70000}) {
    std::string member(length, '\xff');
    if (length > 0) member.front() = '\0';
    // Each length is also the member's score, so the full range returns the members in this loop's
    // order; the leading NUL and the 0xff bytes check that members are kept as raw bytes.
    ASSERT_EQ(lengths.Add(static_cast<double>(length), member), 1);
    expected.push_back(member);
  }
  EXPECT_EQ(Range(lengths, 0, -1), expected);
  EXPECT_EQ(lengths.Score(expected[4]), 256);
  // The same rule as above: all member bytes, plus 8 for each of the six members.
  EXPECT_EQ(lengths.Size(), 0 + 1 + 254 + 255 + 256 + 70000 + 6 * 8);

  // inf + -inf is NaN: the member moves after +inf and still answers.
  ZSetValue nan;
  nan.Add(kInf, "top");
  nan.Add(1, "n");
  // The two operands may run in either order, but once both increments are applied +inf and -inf
  // have met, so the last result and the stored score are NaN.
  EXPECT_TRUE(std::isnan(nan.ZIncrBy(kInf, "n") + nan.ZIncrBy(-kInf, "n")));
  EXPECT_EQ(Range(nan, 0, -1), (Strings{"top", "n"}));
  // Even the -inf to +inf window excludes a NaN member, so only top is returned.
  EXPECT_EQ(ByScore(nan, -kInf, kInf, false), Strings{"top"});
}

// The index's integer keys order scores exactly as CompareScores does,
// across signs, zeros, subnormals, infinities and NaNs of either sign.
TEST(ZSetValue, ScoreKeysFollowTheScoreOrder) {
  constexpr double kMin = std::numeric_limits<double>::denorm_min();
  constexpr double kMax = std::numeric_limits<double>::max();
  const std::vector<double> scores = {-kInf, -kMax, -1e300, -2, -1.5, -1, -kMin, -0.0, 0.0,  kMin,
                                      1e-300, 1, 1.5,   2,  kMax, kInf, kNaN, -kNaN, std::nan("7")};
  for (double a : scores) {
    for (double b : scores) {
      // Every pair is compared, so unsigned order on the keys must agree with CompareScores for
      // each pair, including ties.
      const uint64_t ka = zset_detail::ScoreKey(a), kb = zset_detail::ScoreKey(b);
      const int byKey = ka < kb ? -1 : (kb < ka ? 1 : 0);
      EXPECT_EQ(byKey, CompareScores(a, b)) << a << " vs " << b;
    }
  }
}

TEST(ZSetValue, PositionRules) {
  ZSetValue z;
  // Members a to e get scores 1 to 5, so rank order equals letter order.
  for (const char* m : {"a", "b", "c", "d", "e"}) z.Add(m[0] - 'a' + 1, m);
  struct Case {
    int64_t start, stop;
    Strings expected;
  };
  // Stops past the end clamp to the last member, and a start after the stop gives nothing. 0,-6 is
  // empty because -6 on five members stays below zero. The int64 extremes must behave like any
  // out-of-range position.
  const std::vector<Case> cases = {
      {0, -1, {"a", "b", "c", "d", "e"}},
      {-2, -1, {"d", "e"}},
      {1, 100, {"b", "c", "d", "e"}},
      {3, 1, {}},
      {5, 10, {}},
      {-100, 100, {"a", "b", "c", "d", "e"}},
      {0, -6, {}},
      {INT64_MIN, INT64_MAX, {"a", "b", "c", "d", "e"}},
      {INT64_MAX, INT64_MIN, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(Range(z, c.start, c.stop), c.expected) << c.start << " " << c.stop;
  EXPECT_EQ(RevRange(z, 0, 1), (Strings{"e", "d"}));
  // With scores, the output alternates member and formatted score, so one member gives two
  // strings.
  EXPECT_EQ(Range(z, 0, 0, true), (Strings{"a", "1"}));
  // A range over an empty set returns nothing, even for the full span.
  EXPECT_TRUE(Range(ZSetValue(), 0, -1).empty());
}

}  // namespace
}  // namespace quorvel::cache
