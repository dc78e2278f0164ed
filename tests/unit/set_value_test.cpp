#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "cache/types/set_value.h"

namespace quorvel::cache {
namespace {

using Words = std::vector<std::string_view>;
using Strings = std::vector<std::string>;

Strings Sorted(Strings v) {
  std::sort(v.begin(), v.end());
  return v;
}

Strings Sorted(const std::vector<cache::SetMember>& members) { return Sorted(Strings(members.begin(), members.end())); }

TEST(SetValueTest, AddRemAndMembership) {
  SetValue set;
  EXPECT_FALSE(set.IsMember(""));
  EXPECT_EQ(set.Add(Words{"a", "b", "a"}), 2);
  EXPECT_EQ(set.Card(), 2);
  EXPECT_EQ(set.Add(Words{"a"}), 0);
  EXPECT_EQ(set.Add(Words{""}), 1);
  EXPECT_TRUE(set.IsMember(""));
  EXPECT_EQ(Sorted(set.Data()), (Strings{"", "a", "b"}));
  EXPECT_EQ(set.Size(), 2);

  EXPECT_EQ(set.Rem(Words{"a", "a", "z"}), 1);
  EXPECT_EQ(Sorted(set.Data()), (Strings{"", "b"}));
  EXPECT_FALSE(set.IsMember("a"));
  EXPECT_TRUE(set.IsMember("b"));
  EXPECT_EQ(set.Size(), 1);
  EXPECT_TRUE(SetValue().Data().empty());
}

TEST(SetValueTest, PopAndRandomMemberOnTinySets) {
  SetValue set;
  EXPECT_FALSE(set.SPop());
  EXPECT_FALSE(set.SRandMember());
  set.Add(Words{"only"});
  EXPECT_EQ(set.SRandMember(), "only");
  EXPECT_EQ(set.SRandMember(), "only");
  EXPECT_EQ(set.Card(), 1);
  EXPECT_EQ(set.SPop(), "only");
  EXPECT_EQ(set.Card(), 0);
  EXPECT_EQ(set.Size(), 0);
  EXPECT_FALSE(set.SPop());
  EXPECT_FALSE(set.IsMember("only"));
}

// Popping everything yields each member once and keeps the index in step
// with the members moved by each removal.
TEST(SetValueTest, PopDrainsEveryMemberOnce) {
  SetValue set;
  Strings all;
  for (int i = 0; i < 1000; ++i) all.push_back(std::to_string(i));
  set.Add(Words(all.begin(), all.end()));
  Strings popped;
  while (auto member = set.SPop()) {
    popped.push_back(*member);
    ASSERT_FALSE(set.IsMember(*member));
    if (popped.size() % 100 == 0) {
      for (const auto& m : set.Data()) ASSERT_TRUE(set.IsMember(m));
    }
  }
  EXPECT_EQ(Sorted(popped), Sorted(all));
  EXPECT_EQ(set.Size(), 0);
  EXPECT_EQ(set.Add(Words{"1"}), 1);  // the shrunk set takes members again
  EXPECT_TRUE(set.IsMember("1"));
}

// Every member should come up about equally often, not always the same one.
TEST(SetValueTest, RandomMemberIsUniform) {
  SetValue set;
  set.Add(Words{"a", "b", "c", "d"});
  set.Rem(Words{"a"});  // a removal moves a member; it must stay reachable
  std::map<std::string, int> seen;
  constexpr int kDraws = 30000;
  for (int i = 0; i < kDraws; ++i) ++seen[std::string(*set.SRandMember())];
  ASSERT_EQ(seen.size(), 3u);
  // Expected 10000 each, standard deviation about 82.
  for (const auto& [member, n] : seen) EXPECT_NEAR(n, kDraws / 3, 1000) << member;
}

TEST(SetValueTest, MatchesAStdSetUnderRandomOperations) {
  std::mt19937 rng(777);
  SetValue set;
  std::set<std::string> model;
  for (int step = 0; step < 20000; ++step) {
    // Lengths from 1 to about 40 bytes: members kept in the array and members
    // kept apart both move about as others are removed.
    const unsigned n = rng() % 300;
    const std::string w = std::string((n % 7) * 6, 'x') + std::to_string(n);
    const std::string_view one[] = {w};
    switch (rng() % 4) {
      case 0:
      case 1:
        ASSERT_EQ(set.Add(one), model.insert(w).second ? 1 : 0);
        break;
      case 2:
        ASSERT_EQ(set.Rem(one), static_cast<int64_t>(model.erase(w)));
        break;
      case 3:
        if (auto popped = set.SPop()) {
          ASSERT_EQ(model.erase(*popped), 1u);
        }
        break;
    }
    ASSERT_EQ(set.Card(), static_cast<int64_t>(model.size()));
    ASSERT_EQ(set.IsMember(w), model.contains(w));
  }
  EXPECT_EQ(Sorted(set.Data()), Strings(model.begin(), model.end()));
  int64_t bytes = 0;
  for (const auto& m : model) bytes += static_cast<int64_t>(m.size());
  EXPECT_EQ(set.Size(), bytes);
}

}  // namespace
}  // namespace quorvel::cache
