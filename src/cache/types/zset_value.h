#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <absl/container/flat_hash_set.h>

#include "cache/cache_value.h"
#include "cache/types/zset_index.h"

namespace quorvel::cache {

// The "zset" kind: distinct members, each with a double score, kept in order
// of ascending score, equal scores by member bytes, NaN after +inf. A member
// table finds a member's node; the index orders the same nodes with ranks.
class ZSetValue final : public CacheValue {
 public:
  static constexpr DataType kType = DataType::ZSet;

  ZSetValue() = default;
  ~ZSetValue() override;
  ZSetValue(const ZSetValue&) = delete;
  ZSetValue& operator=(const ZSetValue&) = delete;

  // The member bytes plus 8 for each score.
  int64_t Size() const override { return bytes_; }
  DataType Type() const override { return kType; }

  // 1 for a new member, 0 when it existed (its score is replaced either way).
  int Add(double score, std::string_view member);
  // Members removed; one named twice counts once.
  int64_t Rem(std::span<const std::string_view> members);
  // The member's new score; a missing member starts at `increment`.
  double ZIncrBy(double increment, std::string_view member);

  std::optional<double> Score(std::string_view member) const;
  std::optional<int64_t> Rank(std::string_view member) const;
  std::optional<int64_t> RevRank(std::string_view member) const;
  int64_t Card() const { return static_cast<int64_t>(index_.Size()); }
  // Room in the member table for `members` members in all.
  void Reserve(size_t members) { members_.reserve(members); }
  // Members with min <= score <= max; NaN scores never qualify.
  int64_t ZCount(double min, double max) const;

  // A run of consecutive ranks, ascending.
  struct Window {
    size_t first = 0;
    size_t count = 0;
  };
  // Positions start..stop after the usual normalisation (negative counts from
  // the end, clamped to the set); fromTop counts them from the highest score.
  Window RankWindow(int64_t start, int64_t stop, bool fromTop) const;
  Window ScoreWindow(double min, double max) const;
  // f(std::string_view member, double score) over a window, lowest first or
  // highest first.
  template <class F>
  void Visit(Window window, bool descending, F&& f) const {
    index_.Visit(window.first, window.count, descending,
                 [&](const ZSetNode& node) { f(node.Member(), node.Score()); });
  }

  // f(member, score) for every member, lowest score first.
  template <class F>
  void ForEach(F&& f) const {
    Visit(RankWindow(0, -1, false), false, f);
  }

 private:
  struct NodeHash {
    using is_transparent = void;
    size_t operator()(std::string_view member) const;
    size_t operator()(const ZSetNode* node) const { return (*this)(node->Member()); }
  };
  struct NodeEq {
    using is_transparent = void;
    static std::string_view View(std::string_view s) { return s; }
    static std::string_view View(const ZSetNode* node) { return node->Member(); }
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
      return View(a) == View(b);
    }
  };

  ZSetNode* Find(std::string_view member) const;
  void SetScore(ZSetNode* node, double score);

  absl::flat_hash_set<ZSetNode*, NodeHash, NodeEq> members_;  // owns the nodes
  ZSetIndex index_;
  int64_t bytes_ = 0;
};

}  // namespace quorvel::cache
