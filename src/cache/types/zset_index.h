#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "cache/types/zset_node.h"

namespace quorvel::cache {

namespace zset_detail {
// A bottom node of the index: members in order, linked to its neighbours.
// Each slot keeps its node's score as a sort key (see ScoreKey) next to the
// other keys, so a search compares keys inside the leaf and reads a node's
// member only when scores tie.
struct Leaf {
  uint16_t n;
  uint16_t cap;
  Leaf* prev;
  Leaf* next;
  uint64_t keys[];  // `cap` keys, then `cap` node pointers; the first `n` used

  ZSetNode** Items() { return reinterpret_cast<ZSetNode**>(keys + cap); }
  ZSetNode* const* Items() const { return reinterpret_cast<ZSetNode* const*>(keys + cap); }
};

// A score as an unsigned integer in the order of CompareScores: equal keys
// for equal scores (0 and -0 alike, every NaN alike), NaN above +inf.
inline uint64_t ScoreKey(double score) {
  if (score != score) return UINT64_MAX;  // NOLINT(misc-redundant-expression): NaN
  if (score == 0) score = 0;              // -0 as 0
  uint64_t bits;
  std::memcpy(&bits, &score, sizeof bits);
  // Negative scores: all bits flipped, so greater magnitudes come first;
  // the others: above every negative one.
  return (bits >> 63) != 0 ? ~bits : bits | (uint64_t{1} << 63);
}
struct Inner;  // defined where the index is
}  // namespace zset_detail

// The members of a sorted set in the order of CompareKeys, with ranks: a B+tree
// whose inner nodes count the members under each child and remember each
// child's greatest member. Insert, erase, rank and select are O(log n); a
// range of k members is O(log n + k) along the linked leaves. The index points
// at nodes it does not own.
//
// Invariants (asserted on the path each change touches): members are in
// strictly ascending order; for each child, an inner node's count and
// greatest member match that child; a node that removals leave under a
// quarter full is merged with or refilled from a sibling.
//
// Thread safety: none of its own; the owning database's lock covers it.
class ZSetIndex {
  using Leaf = zset_detail::Leaf;
  using Inner = zset_detail::Inner;

 public:
  ZSetIndex() = default;
  ~ZSetIndex();
  ZSetIndex(const ZSetIndex&) = delete;
  ZSetIndex& operator=(const ZSetIndex&) = delete;

  size_t Size() const { return size_; }

  // REQUIRES: `node` is not in the index yet; its member is in no other node.
  void Insert(ZSetNode* node);
  // REQUIRES: `node` is in the index, with the score it was inserted with.
  void Erase(const ZSetNode* node);
  // 0-based ascending position of a node in the index.
  // REQUIRES: `node` is in the index, with the score it was inserted with.
  size_t RankOf(const ZSetNode* node) const;

  // How many members score below / at most `score`. NaN scores sort after
  // +inf and never count; a NaN bound counts nothing.
  size_t CountBelow(double score) const;
  size_t CountAtMost(double score) const;

  // A position in the order, for walking a range in either direction.
  class Cursor {
   public:
    // REQUIRES: the cursor is on a member (not moved past either end).
    const ZSetNode* operator*() const {
      assert(leaf_ != nullptr && pos_ < leaf_->n);
      return leaf_->Items()[pos_];
    }
    // REQUIRES: the cursor is on a member; it may step past either end once.
    void Next();
    void Prev();

   private:
    friend class ZSetIndex;
    Cursor(const Leaf* leaf, size_t pos) : leaf_(leaf), pos_(pos) {}
    const Leaf* leaf_;
    size_t pos_;
  };
  // The member at `rank`.
  // REQUIRES: rank < size().
  Cursor At(size_t rank) const;

  // f(const ZSetNode&) for the ranks first .. first+count-1, from the highest
  // of them down when descending.
  // REQUIRES: first + count <= size().
  template <class F>
  void Visit(size_t first, size_t count, bool descending, F&& f) const {
    assert(first <= size_ && count <= size_ - first);
    if (count == 0) return;
    Cursor cursor = At(descending ? first + count - 1 : first);
    // The nodes are scattered over the heap: ask for them a few ranks ahead.
    constexpr size_t kAhead = 8;
    Cursor ahead = cursor;
    for (size_t k = 0; k < kAhead && k + 1 < count; ++k) descending ? ahead.Prev() : ahead.Next();
    for (size_t k = 0;; descending ? cursor.Prev() : cursor.Next()) {
      if (k + kAhead < count) {
        __builtin_prefetch(*ahead);
        descending ? ahead.Prev() : ahead.Next();
      }
      f(**cursor);
      if (++k == count) break;
    }
  }

 private:
  struct Step {
    Inner* node;
    int index;  // the child taken
  };
  static constexpr int kMaxDepth = 40;

  template <class Pred>
  size_t PrefixCount(Pred&& inPrefix) const;
  // Records the inner nodes from the root to the leaf where (key, member) belongs.
  Leaf* Descend(uint64_t key, std::string_view member, Step* path, int& depth) const;
  void FixAfterErase(Step* path, int depth);
  void Rebalance(Inner* parent, int index, bool childrenAreLeaves);

  void* root_ = nullptr;  // a Leaf when height_ is 1; null when empty
  int height_ = 0;
  size_t size_ = 0;
};

inline void ZSetIndex::Cursor::Next() {
  assert(leaf_ != nullptr && pos_ < leaf_->n);
  if (++pos_ == leaf_->n) {
    leaf_ = leaf_->next;
    pos_ = 0;
  }
}

inline void ZSetIndex::Cursor::Prev() {
  assert(leaf_ != nullptr && pos_ < leaf_->n);
  if (pos_ > 0) return void(--pos_);
  leaf_ = leaf_->prev;
  pos_ = leaf_ ? leaf_->n - 1u : 0;
}

}  // namespace quorvel::cache
