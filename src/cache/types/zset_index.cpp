#include "cache/types/zset_index.h"

#include <algorithm>
#include <cassert>
#include <cstdlib>
#include <new>
#include <numeric>

namespace quorvel::cache {
namespace zset_detail {

// Wide nodes keep the tree shallow: four levels hold a million members.
constexpr int kLeafCap = 64;
constexpr int kInnerCap = 64;
// A small set lives in one small root leaf that doubles up to kLeafCap.
constexpr int kFirstLeafCap = 4;
// Below these a node borrows from or merges with a sibling.
constexpr int kLeafMin = kLeafCap / 4;
constexpr int kInnerMin = kInnerCap / 4;

// The greatest member under a child, with its score at hand so that a walk
// down the tree reads a member only when scores tie.
struct Bound {
  double score;
  const ZSetNode* node;
};

struct Inner {
  uint16_t n = 0;
  void* child[kInnerCap];
  size_t count[kInnerCap];  // members under each child
  Bound max[kInnerCap];
};

}  // namespace zset_detail

namespace {

using zset_detail::Bound;
using zset_detail::Inner;
using zset_detail::kFirstLeafCap;
using zset_detail::kInnerCap;
using zset_detail::kInnerMin;
using zset_detail::kLeafCap;
using zset_detail::kLeafMin;
using zset_detail::Leaf;

Leaf* NewLeaf(int cap) {
  // NOLINTNEXTLINE(bugprone-sizeof-expression): the slots are pointers
  void* memory = std::malloc(offsetof(Leaf, items) + static_cast<size_t>(cap) * sizeof(ZSetNode*));
  if (memory == nullptr) throw std::bad_alloc();
  Leaf* leaf = new (memory) Leaf;
  leaf->n = 0;
  leaf->cap = static_cast<uint16_t>(cap);
  leaf->prev = leaf->next = nullptr;
  return leaf;
}

void FreeLeaf(Leaf* leaf) { std::free(leaf); }

void Unlink(Leaf* leaf) {
  if (leaf->prev) leaf->prev->next = leaf->next;
  if (leaf->next) leaf->next->prev = leaf->prev;
}

// Only the root leaf can be small; it has no neighbours.
Leaf* GrowLeaf(Leaf* leaf) {
  Leaf* grown = NewLeaf(std::min(2 * leaf->cap, kLeafCap));
  std::copy(leaf->items, leaf->items + leaf->n, grown->items);
  grown->n = leaf->n;
  FreeLeaf(leaf);
  return grown;
}

void FreeTree(void* node, int height) {
  if (height == 1) return FreeLeaf(static_cast<Leaf*>(node));
  auto* inner = static_cast<Inner*>(node);
  for (int i = 0; i < inner->n; ++i) FreeTree(inner->child[i], height - 1);
  delete inner;
}

int Entries(const void* node, bool leaf) {
  return leaf ? static_cast<const Leaf*>(node)->n : static_cast<const Inner*>(node)->n;
}

Bound MaxOf(const void* node, bool leaf) {
  if (leaf) {
    const auto* l = static_cast<const Leaf*>(node);
    const ZSetNode* last = l->items[l->n - 1];
    return {last->Score(), last};
  }
  const auto* in = static_cast<const Inner*>(node);
  return in->max[in->n - 1];
}

size_t CountOf(const void* node, bool leaf) {
  if (leaf) return static_cast<const Leaf*>(node)->n;
  const auto* in = static_cast<const Inner*>(node);
  return std::accumulate(in->count, in->count + in->n, size_t{0});
}

// What an inner node records about child i agrees with the child: the
// invariant every change restores on its path (checked when asserts are on).
[[maybe_unused]] bool SummaryMatches(const Inner* in, int i, bool childIsLeaf) {
  return in->count[i] == CountOf(in->child[i], childIsLeaf) && in->max[i].node == MaxOf(in->child[i], childIsLeaf).node;
}

// The members at pos-1, pos and pos+1 of a leaf are in strictly ascending order.
[[maybe_unused]] bool OrderedAround(const Leaf* leaf, int pos) {
  const ZSetNode* at = leaf->items[pos];
  const auto less = [](const ZSetNode* a, const ZSetNode* b) {
    return CompareKeys(a->Score(), a->Member(), b->Score(), b->Member()) < 0;
  };
  return (pos == 0 || less(leaf->items[pos - 1], at)) && (pos + 1 == leaf->n || less(at, leaf->items[pos + 1]));
}

bool Below(const ZSetNode* node, double score, std::string_view member) {
  return CompareKeys(node->Score(), node->Member(), score, member) < 0;
}

bool Below(const Bound& bound, double score, std::string_view member) {
  const int byScore = CompareScores(bound.score, score);
  return byScore != 0 ? byScore < 0 : bound.node->Member() < member;
}

// The child whose range holds the key: the first whose greatest member is not
// below it; the last child takes everything greater than all of them.
int ChildFor(const Inner* in, double score, std::string_view member) {
  const auto* end = in->max + (in->n - 1);
  return static_cast<int>(
      std::partition_point(in->max, end, [&](const Bound& b) { return Below(b, score, member); }) - in->max);
}

int LowerBound(const Leaf* leaf, double score, std::string_view member) {
  return static_cast<int>(std::partition_point(leaf->items, leaf->items + leaf->n,
                                               [&](const ZSetNode* m) { return Below(m, score, member); }) -
                          leaf->items);
}

// Where a node sits in its leaf: comparing pointers along one contiguous
// array beats a binary search that reads a member at every step.
int PositionIn(const Leaf* leaf, const ZSetNode* node) {
  return static_cast<int>(std::find(leaf->items, leaf->items + leaf->n, node) - leaf->items);
}

template <class T>
void InsertAt(T* a, int n, int pos, T value) {
  std::copy_backward(a + pos, a + n, a + n + 1);
  a[pos] = value;
}

template <class T>
void RemoveAt(T* a, int n, int pos) {
  std::copy(a + pos + 1, a + n, a + pos);
}

// How a full node of `cap` entries splits to take one more at `pos`: the
// entries from `keep` on move to a new right sibling.
struct SplitPlan {
  int keep;
  bool intoLeft;  // where the new entry goes
  int LeftSize(int) const { return keep + (intoLeft ? 1 : 0); }
  int RightSize(int cap) const { return cap - keep + (intoLeft ? 0 : 1); }
};

SplitPlan PlanSplit(int cap, int pos, bool rightmost, bool leftmost) {
  // Adding past either end of the whole order (ascending or descending scores,
  // the common way sets grow) leaves full nodes behind rather than half-full.
  const int keep = rightmost && pos == cap ? cap : (leftmost && pos == 0 ? 0 : cap / 2);
  return {keep, pos < keep || (pos == keep && keep < cap)};
}

template <class T>
void SplitInsert(T* left, T* right, int cap, SplitPlan plan, int pos, T value) {
  std::copy(left + plan.keep, left + cap, right);
  if (plan.intoLeft) {
    InsertAt(left, plan.keep, pos, value);
  } else {
    InsertAt(right, cap - plan.keep, pos - plan.keep, value);
  }
}

Leaf* SplitLeaf(Leaf* leaf, int pos, ZSetNode* node) {
  Leaf* right = NewLeaf(kLeafCap);
  const SplitPlan plan = PlanSplit(kLeafCap, pos, leaf->next == nullptr, leaf->prev == nullptr);
  SplitInsert(leaf->items, right->items, kLeafCap, plan, pos, node);
  leaf->n = static_cast<uint16_t>(plan.LeftSize(kLeafCap));
  right->n = static_cast<uint16_t>(plan.RightSize(kLeafCap));
  right->next = leaf->next;
  if (right->next) right->next->prev = right;
  right->prev = leaf;
  leaf->next = right;
  return right;
}

void InsertChild(Inner* in, int pos, void* child, size_t count, Bound max) {
  InsertAt(in->child, in->n, pos, child);
  InsertAt(in->count, in->n, pos, count);
  InsertAt(in->max, in->n, pos, max);
  ++in->n;
}

void RemoveChild(Inner* in, int pos) {
  RemoveAt(in->child, in->n, pos);
  RemoveAt(in->count, in->n, pos);
  RemoveAt(in->max, in->n, pos);
  --in->n;
}

Inner* SplitInner(Inner* in, int pos, void* child, size_t count, Bound max, bool rightmost, bool leftmost) {
  auto* right = new Inner;
  const SplitPlan plan = PlanSplit(kInnerCap, pos, rightmost, leftmost);
  SplitInsert(in->child, right->child, kInnerCap, plan, pos, child);
  SplitInsert(in->count, right->count, kInnerCap, plan, pos, count);
  SplitInsert(in->max, right->max, kInnerCap, plan, pos, max);
  in->n = static_cast<uint16_t>(plan.LeftSize(kInnerCap));
  right->n = static_cast<uint16_t>(plan.RightSize(kInnerCap));
  return right;
}

// Evens out two neighbouring arrays of sizes na and nb so that `a` ends with
// wantLeft entries, keeping the order across both.
template <class T>
void Redistribute(T* a, int na, T* b, int nb, int wantLeft) {
  if (na < wantLeft) {
    const int move = wantLeft - na;
    std::copy(b, b + move, a + na);
    std::copy(b + move, b + nb, b);
  } else {
    const int move = na - wantLeft;
    std::copy_backward(b, b + nb, b + nb + move);
    std::copy(a + wantLeft, a + na, b);
  }
}

}  // namespace

ZSetIndex::~ZSetIndex() {
  if (root_ != nullptr) FreeTree(root_, height_);
}

ZSetIndex::Leaf* ZSetIndex::Descend(double score, std::string_view member, Step* path, int& depth) const {
  void* node = root_;
  for (int h = height_; h > 1; --h) {
    auto* in = static_cast<Inner*>(node);
    const int i = ChildFor(in, score, member);
    path[depth++] = {in, i};
    node = in->child[i];
  }
  return static_cast<Leaf*>(node);
}

void ZSetIndex::Insert(ZSetNode* node) {
  assert(node != nullptr && height_ < kMaxDepth);
  const double score = node->Score();
  const std::string_view member = node->Member();
  if (root_ == nullptr) {
    root_ = NewLeaf(kFirstLeafCap);
    height_ = 1;
  }
  Step path[kMaxDepth];
  bool rightmost[kMaxDepth];  // the node at each depth is the last / first of its level
  bool leftmost[kMaxDepth];
  int depth = 0;
  void* at = root_;
  bool onRight = true, onLeft = true;
  for (int h = height_; h > 1; --h) {
    auto* in = static_cast<Inner*>(at);
    const int i = ChildFor(in, score, member);
    rightmost[depth] = onRight;
    leftmost[depth] = onLeft;
    path[depth++] = {in, i};
    onRight = onRight && i == in->n - 1;
    onLeft = onLeft && i == 0;
    at = in->child[i];
  }

  auto* leaf = static_cast<Leaf*>(at);
  const int pos = LowerBound(leaf, score, member);
  assert((pos == leaf->n || CompareKeys(leaf->items[pos]->Score(), leaf->items[pos]->Member(), score, member) != 0) &&
         "member already in the index");
  ++size_;
  if (leaf->n == leaf->cap && leaf->cap < kLeafCap) root_ = leaf = GrowLeaf(leaf);
  void* split = nullptr;  // the new right sibling of the node changed one level down
  if (leaf->n < leaf->cap) {
    InsertAt(leaf->items, leaf->n, pos, node);
    ++leaf->n;
    assert(OrderedAround(leaf, pos));
  } else {
    split = SplitLeaf(leaf, pos, node);
  }

  for (int d = depth - 1; d >= 0; --d) {
    Inner* in = path[d].node;
    const int i = path[d].index;
    const bool leaves = d == depth - 1;
    if (split == nullptr) {
      ++in->count[i];
      in->max[i] = MaxOf(in->child[i], leaves);
      assert(SummaryMatches(in, i, leaves));
      continue;
    }
    in->count[i] = CountOf(in->child[i], leaves);
    in->max[i] = MaxOf(in->child[i], leaves);
    const size_t splitCount = CountOf(split, leaves);
    const Bound splitMax = MaxOf(split, leaves);
    if (in->n < kInnerCap) {
      InsertChild(in, i + 1, split, splitCount, splitMax);
      split = nullptr;
      assert(SummaryMatches(in, i, leaves) && SummaryMatches(in, i + 1, leaves));
    } else {
      split = SplitInner(in, i + 1, split, splitCount, splitMax, rightmost[d], leftmost[d]);
    }
  }
  if (split != nullptr) {  // the root split: a new root above both halves
    const bool leaves = height_ == 1;
    auto* root = new Inner;
    InsertChild(root, 0, root_, CountOf(root_, leaves), MaxOf(root_, leaves));
    InsertChild(root, 1, split, CountOf(split, leaves), MaxOf(split, leaves));
    root_ = root;
    ++height_;
  }
}

void ZSetIndex::Erase(const ZSetNode* node) {
  Step path[kMaxDepth];
  int depth = 0;
  Leaf* leaf = Descend(node->Score(), node->Member(), path, depth);
  const int pos = PositionIn(leaf, node);
  assert(pos < leaf->n && "node not in the index, or its score changed");
  if (pos == leaf->n) return;  // not in the index: nothing to do
  RemoveAt(leaf->items, leaf->n, pos);
  --leaf->n;
  --size_;
  FixAfterErase(path, depth);
}

void ZSetIndex::FixAfterErase(Step* path, int depth) {
  for (int d = depth - 1; d >= 0; --d) {
    Inner* in = path[d].node;
    const int i = path[d].index;
    const bool leaves = d == depth - 1;
    --in->count[i];
    void* child = in->child[i];
    const int entries = Entries(child, leaves);
    if (entries == 0) {
      if (leaves) {
        Unlink(static_cast<Leaf*>(child));
        FreeLeaf(static_cast<Leaf*>(child));
      } else {
        delete static_cast<Inner*>(child);
      }
      RemoveChild(in, i);
    } else if (entries < (leaves ? kLeafMin : kInnerMin) && in->n > 1) {
      Rebalance(in, i, leaves);
    } else {
      in->max[i] = MaxOf(child, leaves);
      assert(SummaryMatches(in, i, leaves));
    }
  }
  // Shrink from the top: a root with one child gives way to that child.
  while (height_ > 1 && static_cast<Inner*>(root_)->n <= 1) {
    auto* root = static_cast<Inner*>(root_);
    root_ = root->n == 1 ? root->child[0] : nullptr;
    delete root;
    --height_;
    if (root_ == nullptr) height_ = 0;
  }
  if (height_ == 1 && static_cast<Leaf*>(root_)->n == 0) {
    FreeLeaf(static_cast<Leaf*>(root_));
    root_ = nullptr;
    height_ = 0;
  }
}

void ZSetIndex::Rebalance(Inner* parent, int index, bool childrenAreLeaves) {
  const int l = index > 0 ? index - 1 : index;
  const int r = l + 1;
  bool merged = false;
  if (childrenAreLeaves) {
    auto* a = static_cast<Leaf*>(parent->child[l]);
    auto* b = static_cast<Leaf*>(parent->child[r]);
    const int total = a->n + b->n;
    if (total <= kLeafCap) {
      std::copy(b->items, b->items + b->n, a->items + a->n);
      a->n = static_cast<uint16_t>(total);
      Unlink(b);
      FreeLeaf(b);
      merged = true;
    } else {
      Redistribute(a->items, a->n, b->items, b->n, total / 2);
      a->n = static_cast<uint16_t>(total / 2);
      b->n = static_cast<uint16_t>(total - total / 2);
    }
  } else {
    auto* a = static_cast<Inner*>(parent->child[l]);
    auto* b = static_cast<Inner*>(parent->child[r]);
    const int total = a->n + b->n;
    if (total <= kInnerCap) {
      std::copy(b->child, b->child + b->n, a->child + a->n);
      std::copy(b->count, b->count + b->n, a->count + a->n);
      std::copy(b->max, b->max + b->n, a->max + a->n);
      a->n = static_cast<uint16_t>(total);
      delete b;
      merged = true;
    } else {
      Redistribute(a->child, a->n, b->child, b->n, total / 2);
      Redistribute(a->count, a->n, b->count, b->n, total / 2);
      Redistribute(a->max, a->n, b->max, b->n, total / 2);
      a->n = static_cast<uint16_t>(total / 2);
      b->n = static_cast<uint16_t>(total - total / 2);
    }
  }
  if (merged) RemoveChild(parent, r);
  for (int i = l; i <= (merged ? l : r); ++i) {
    parent->count[i] = CountOf(parent->child[i], childrenAreLeaves);
    parent->max[i] = MaxOf(parent->child[i], childrenAreLeaves);
    // Two siblings that did not fit one node were split evenly: both are at
    // least half full now.
    assert(merged || 2 * Entries(parent->child[i], childrenAreLeaves) >= (childrenAreLeaves ? kLeafCap : kInnerCap));
  }
}

size_t ZSetIndex::RankOf(const ZSetNode* node) const {
  const double score = node->Score();
  const std::string_view member = node->Member();
  size_t rank = 0;
  const void* at = root_;
  for (int h = height_; h > 1; --h) {
    const auto* in = static_cast<const Inner*>(at);
    const int i = ChildFor(in, score, member);
    rank = std::accumulate(in->count, in->count + i, rank);
    at = in->child[i];
  }
  assert(at != nullptr && PositionIn(static_cast<const Leaf*>(at), node) < static_cast<const Leaf*>(at)->n &&
         "node not in the index, or its score changed");
  return at == nullptr ? 0 : rank + static_cast<size_t>(PositionIn(static_cast<const Leaf*>(at), node));
}

template <class Pred>
size_t ZSetIndex::PrefixCount(Pred&& inPrefix) const {
  size_t total = 0;
  const void* at = root_;
  for (int h = height_; h > 1; --h) {
    const auto* in = static_cast<const Inner*>(at);
    const int i = static_cast<int>(
        std::partition_point(in->max, in->max + (in->n - 1), [&](const Bound& b) { return inPrefix(b.score); }) -
        in->max);
    total = std::accumulate(in->count, in->count + i, total);
    at = in->child[i];
  }
  if (at == nullptr) return 0;
  const auto* leaf = static_cast<const Leaf*>(at);
  const auto* end = std::partition_point(leaf->items, leaf->items + leaf->n,
                                         [&](const ZSetNode* m) { return inPrefix(m->Score()); });
  return total + static_cast<size_t>(end - leaf->items);
}

// NaN scores sort last and fail every comparison, so they end both prefixes.
size_t ZSetIndex::CountBelow(double score) const {
  return PrefixCount([score](double s) { return s < score; });
}

size_t ZSetIndex::CountAtMost(double score) const {
  return PrefixCount([score](double s) { return s <= score; });
}

ZSetIndex::Cursor ZSetIndex::At(size_t rank) const {
  assert(rank < size_);
  const void* at = root_;
  for (int h = height_; h > 1; --h) {
    const auto* in = static_cast<const Inner*>(at);
    int i = 0;
    while (rank >= in->count[i]) rank -= in->count[i++];
    at = in->child[i];
  }
  return Cursor(static_cast<const Leaf*>(at), rank);
}

}  // namespace quorvel::cache
