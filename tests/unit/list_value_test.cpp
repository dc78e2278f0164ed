/*
 * Tests ListValue's position rules: negative positions count from the tail, ranges are clamped to
 * the list, and LRem's count sign picks the direction of removal. Size() is checked as the sum of
 * element lengths. ListOf builds lists with RPush, and Range reads them back through RangeBounds
 * and At the way LRANGE would. A seeded random run compares every operation with a std::deque and
 * checks contents, length and byte size.
 */
#include <gtest/gtest.h>

#include <deque>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "cache/types/list_value.h"

namespace quorvel::cache {
namespace {

using Words = std::vector<std::string_view>;
using Strings = std::vector<std::string>;

ListValue ListOf(Words words) {
  ListValue list;
  list.RPush(words);
  return list;
}

// Positions start..stop the way LRANGE reads them.
Strings Range(const ListValue& list, int64_t start, int64_t stop) {
  // RangeBounds turns start/stop into a half-open pair of indices; on "a","b","c", the range
  // -2..-1 reads indices 1 and 2.
  const ListValue::Bounds bounds = list.RangeBounds(start, stop);
  Strings out;
  for (size_t i = bounds.first; i < bounds.last; ++i) out.push_back(list.At(i));
  return out;
}

Strings All(const ListValue& list) { return Range(list, 0, -1); }

TEST(ListValueTest, PushOrderAndResult) {
  ListValue left;
  // LPush puts each value at the head in turn, so the last one given ends up first.
  EXPECT_EQ(left.LPush(Words{"a", "b", "c"}), 3);
  EXPECT_EQ(All(left), (Strings{"c", "b", "a"}));
  ListValue right;
  EXPECT_EQ(right.RPush(Words{"a", "b", "c"}), 3);
  EXPECT_EQ(All(right), (Strings{"a", "b", "c"}));

  ListValue five = ListOf({"1", "2", "3", "4", "5"});
  // LPush returns the count of values pushed (1), not the new length (6).
  EXPECT_EQ(five.LPush(Words{"x"}), 1);  // the values given, not the length
  EXPECT_EQ(five.Len(), 6);
}

TEST(ListValueTest, Ranges) {
  const ListValue abc = ListOf({"a", "b", "c"});
  struct Case {
    int64_t start, stop;
    Strings want;
  };
  // Negative positions count from the end, and past-the-end starts or crossed bounds give nothing.
  // The INT64 extremes must clamp without overflowing: MIN..MAX reads the whole list, and MAX..MAX
  // reads nothing.
  const Case cases[] = {
      {0, -1, {"a", "b", "c"}},
      {-2, -1, {"b", "c"}},
      {1, 100, {"b", "c"}},
      {-100, 0, {"a"}},
      {2, 1, {}},
      {3, 5, {}},
      {0, -4, {}},  // stop is clamped from above only
      {INT64_MIN, INT64_MAX, {"a", "b", "c"}},
      {INT64_MAX, INT64_MAX, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(Range(abc, c.start, c.stop), c.want) << c.start << " " << c.stop;
  EXPECT_TRUE(Range(ListValue(), 0, -1).empty());
}

TEST(ListValueTest, SinglePositions) {
  ListValue list = ListOf({"a", "b", "c"});
  // -1 is the last element and -3 the first; anything past either end returns an empty optional.
  EXPECT_EQ(list.LIndex(-1), "c");
  EXPECT_EQ(list.LIndex(-3), "a");
  EXPECT_EQ(list.LIndex(1), "b");
  EXPECT_FALSE(list.LIndex(3));
  EXPECT_FALSE(list.LIndex(-4));

  // LSet uses the same position rule and returns false, changing nothing, when out of range.
  EXPECT_TRUE(list.LSet(-1, "zz"));
  EXPECT_FALSE(list.LSet(3, "z"));
  EXPECT_FALSE(list.LSet(-4, "z"));
  EXPECT_EQ(All(list), (Strings{"a", "b", "zz"}));
  // 4 = 1+1+2 after "c" became "zz".
  EXPECT_EQ(list.Size(), 4);
}

TEST(ListValueTest, RemoveByValue) {
  struct Case {
    int64_t count;
    std::string_view value;
    int64_t removed;
    Strings left;
  };
  // A positive count removes that many matches from the head, a negative one from the tail, and
  // zero removes all. INT64_MIN, whose magnitude does not fit in int64, still removes all three.
  const Case cases[] = {
      {2, "x", 2, {"a", "b", "x"}},
      {-2, "x", 2, {"x", "a", "b"}},
      {0, "x", 3, {"a", "b"}},
      {1, "y", 0, {"x", "a", "x", "b", "x"}},
      {-1, "y", 0, {"x", "a", "x", "b", "x"}},
      {100, "x", 3, {"a", "b"}},
      {-100, "x", 3, {"a", "b"}},
      {1, "b", 1, {"x", "a", "x", "x"}},
      {INT64_MIN, "x", 3, {"a", "b"}},
  };
  for (const Case& c : cases) {
    ListValue list = ListOf({"x", "a", "x", "b", "x"});
    EXPECT_EQ(list.LRem(c.count, c.value), c.removed) << c.count << " " << c.value;
    EXPECT_EQ(All(list), c.left) << c.count << " " << c.value;
    // Every element is one byte, so Size drops by one per removal.
    EXPECT_EQ(list.Size(), 5 - c.removed);
  }
  ListValue empty;
  EXPECT_EQ(empty.LRem(0, "x"), 0);
}

TEST(ListValueTest, Trim) {
  struct Case {
    int64_t start, stop;
    Strings left;
  };
  const Case cases[] = {
      {1, 2, {"b", "c"}}, {-1, -1, {"d"}}, {5, 10, {}}, {2, 1, {}}, {0, -1, {"a", "b", "c", "d"}}, {-100, 0, {"a"}},
  };
  for (const Case& c : cases) {
    ListValue list = ListOf({"a", "b", "c", "d"});
    list.LTrim(c.start, c.stop);
    EXPECT_EQ(All(list), c.left) << c.start << " " << c.stop;
    EXPECT_EQ(list.Len(), static_cast<int64_t>(c.left.size()));
    EXPECT_EQ(list.Size(), static_cast<int64_t>(c.left.size()));
  }
}

TEST(ListValueTest, EmptiedListStaysUsable) {
  ListValue list = ListOf({"only"});
  EXPECT_EQ(list.LPop(), "only");
  EXPECT_EQ(list.Len(), 0);
  EXPECT_EQ(list.Size(), 0);
  EXPECT_FALSE(list.LPop());
  EXPECT_FALSE(list.RPop());
  // The X pushes add only to a non-empty list and then return 0; once emptied by pops the list
  // qualifies as empty.
  EXPECT_EQ(list.LPushX(Words{"v"}), 0);  // an emptied list counts as empty
  EXPECT_EQ(list.RPushX(Words{"v"}), 0);
  EXPECT_EQ(list.Len(), 0);

  EXPECT_EQ(list.RPush(Words{"a"}), 1);
  EXPECT_EQ(list.LPushX(Words{"v"}), 1);
  // RPushX returns the number of values pushed, here 2, including the empty string.
  EXPECT_EQ(list.RPushX(Words{"w", ""}), 2);
  EXPECT_EQ(All(list), (Strings{"v", "a", "w", ""}));
  EXPECT_EQ(list.RPop(), "");
}

TEST(ListValueTest, SizeCountsElementBytesOnly) {
  // 2+3 bytes; an empty element adds nothing.
  EXPECT_EQ(ListOf({"ab", "cde"}).Size(), 5);
  EXPECT_EQ(ListOf({"ab", ""}).Size(), 2);
  EXPECT_EQ(ListValue().Size(), 0);
}

// Random operations against a plain deque: catches wrap-around, growth,
// shrinking and compaction faults the tables above cannot reach.
TEST(ListValueTest, MatchesADequeUnderRandomOperations) {
  // Fixed seed, so any failure repeats at the same step.
  std::mt19937 rng(12345);
  ListValue list;
  std::deque<std::string> model;
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  // Words are 0 to 2 copies of one of three letters, so equal words are common and LRem often
  // finds matches.
  auto word = [&] { return std::string(static_cast<size_t>(pick(3)), static_cast<char>('a' + pick(3))); };
  // Returns -(size+1) to size+1, one step past each end; with two elements, pick(7)-3 gives -3..3.
  auto position = [&] { return static_cast<int64_t>(pick(static_cast<int>(model.size()) * 2 + 3)) - static_cast<int64_t>(model.size()) - 1; };
  for (int step = 0; step < 20000; ++step) {
    const std::string w = word();
    const std::string_view one[] = {w};
    // Pushes are chosen twice as often as each other case, so the list tends to grow.
    switch (pick(9)) {
      case 0: case 1:
        list.LPush(one), model.push_front(w);
        break;
      case 2: case 3:
        list.RPush(one), model.push_back(w);
        break;
      case 4: {
        auto got = list.LPop();
        ASSERT_EQ(got.has_value(), !model.empty());
        if (got) {
          ASSERT_EQ(*got, model.front());
          model.pop_front();
        }
        break;
      }
      case 5: {
        auto got = list.RPop();
        ASSERT_EQ(got.has_value(), !model.empty());
        if (got) {
          ASSERT_EQ(*got, model.back());
          model.pop_back();
        }
        break;
      }
      case 6: {
        // count is in -2..2, covering head, tail and remove-all.
        const int64_t count = pick(5) - 2;
        int64_t removed = 0;
        std::deque<std::string> kept;
        // Mirrors LRem: a forward pass for non-negative counts, with zero meaning unlimited, and a
        // backward pass with push_front for negative counts so order is kept.
        if (count >= 0) {
          for (auto& e : model) {
            if (e == w && (count == 0 || removed < count)) ++removed;
            else kept.push_back(e);
          }
        } else {
          for (auto it = model.rbegin(); it != model.rend(); ++it) {
            if (*it == w && removed < -count) ++removed;
            else kept.push_front(*it);
          }
        }
        ASSERT_EQ(list.LRem(count, w), removed);
        model = kept;
        break;
      }
      case 7: {
        if (pick(20) != 0) break;  // trims shrink fast; keep them rare
        const int64_t start = position(), stop = position();
        // The expected result comes from Range on the list itself, so this checks LTrim against
        // RangeBounds rather than an independent model.
        const auto expected = Range(list, start, stop);
        list.LTrim(start, stop);
        model.assign(expected.begin(), expected.end());
        break;
      }
      case 8: {
        const int64_t index = position();
        // A position exists when it lies in [-size, size).
        const bool exists = index >= -static_cast<int64_t>(model.size()) && index < static_cast<int64_t>(model.size());
        ASSERT_EQ(list.LSet(index, w), exists);
        // A negative position is mapped to a deque index by adding the size.
        if (exists) model[static_cast<size_t>(index < 0 ? index + static_cast<int64_t>(model.size()) : index)] = w;
        break;
      }
    }
    ASSERT_EQ(list.Len(), static_cast<int64_t>(model.size()));
    // The full comparison of contents and byte size runs every 97th step; length alone is checked
    // on every step.
    if (step % 97 == 0) {
      ASSERT_EQ(All(list), Strings(model.begin(), model.end())) << "step " << step;
      int64_t bytes = 0;
      for (const auto& e : model) bytes += static_cast<int64_t>(e.size());
      ASSERT_EQ(list.Size(), bytes);
    }
  }
}

}  // namespace
}  // namespace quorvel::cache
