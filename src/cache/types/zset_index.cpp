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

// The greatest member under a child, with its score's key at hand so that a
// walk down the tree reads a member only when scores tie.
struct Bound {
  uint64_t key;
  const ZSetNode* node;
};

// The bounds' keys sit together, apart from the rest, so that a search
// through them touches few cache lines.
struct Inner {
  uint16_t n = 0;
  uint64_t maxKey[kInnerCap];          // of the greatest member under each child
  const ZSetNode* maxNode[kInnerCap];  // that member
  void* child[kInnerCap];
  size_t count[kInnerCap];  // members under each child

  Bound Max(int i) const { return {maxKey[i], maxNode[i]}; }
  void SetMax(int i, Bound b) {
    maxKey[i] = b.key;
    maxNode[i] = b.node;
  }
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
using zset_detail::ScoreKey;

Leaf* NewLeaf(int cap) {
  // NOLINTNEXTLINE(bugprone-sizeof-expression): the slots are pointers
  void* memory = std::malloc(offsetof(Leaf, keys) + static_cast<size_t>(cap) * (sizeof(uint64_t) + sizeof(ZSetNode*)));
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
  std::copy(leaf->keys, leaf->keys + leaf->n, grown->keys);
  std::copy(leaf->Items(), leaf->Items() + leaf->n, grown->Items());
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
    return {l->keys[l->n - 1], l->Items()[l->n - 1]};
  }
  const auto* in = static_cast<const Inner*>(node);
  return in->Max(in->n - 1);
}

size_t CountOf(const void* node, bool leaf) {
  if (leaf) return static_cast<const Leaf*>(node)->n;
  const auto* in = static_cast<const Inner*>(node);
  return std::accumulate(in->count, in->count + in->n, size_t{0});
}

// What an inner node records about child i agrees with the child: the
// invariant every change restores on its path (checked when asserts are on).
[[maybe_unused]] bool SummaryMatches(const Inner* in, int i, bool childIsLeaf) {
  return in->count[i] == CountOf(in->child[i], childIsLeaf) && in->maxNode[i] == MaxOf(in->child[i], childIsLeaf).node;
}

// The members at pos-1, pos and pos+1 of a leaf are in strictly ascending
// order, and the slot's key is its node's.
[[maybe_unused]] bool OrderedAround(const Leaf* leaf, int pos) {
  const ZSetNode* const* items = leaf->Items();
  const ZSetNode* at = items[pos];
  const auto less = [](const ZSetNode* a, const ZSetNode* b) {
    return CompareKeys(a->Score(), a->Member(), b->Score(), b->Member()) < 0;
  };
  return leaf->keys[pos] == ScoreKey(at->Score()) && (pos == 0 || less(items[pos - 1], at)) &&
         (pos + 1 == leaf->n || less(at, items[pos + 1]));
}

// The first of n ascending keys for which `below` is false. Without branches
// on the keys: in random order they would be mispredicted half the time.
template <class Pred>
int PartitionPoint(const uint64_t* keys, int n, Pred below) {
  if (n <= 0) return 0;
  const uint64_t* base = keys;
  while (n > 1) {
    const int half = n / 2;
    base = below(base[half]) ? base + half : base;
    n -= half;
  }
  return static_cast<int>(base - keys) + (below(*base) ? 1 : 0);
}

// The first of n ascending (key, node) slots not below (key, member). A
// node's member is read only for slots whose score ties with the key's.
int LowerBound(const uint64_t* keys, const ZSetNode* const* nodes, int n, uint64_t key, std::string_view member) {
  const int lo = PartitionPoint(keys, n, [key](uint64_t k) { return k < key; });
  if (lo == n || keys[lo] != key) return lo;
  const int ties = PartitionPoint(keys + lo, n - lo, [key](uint64_t k) { return k == key; });
  return static_cast<int>(std::partition_point(nodes + lo, nodes + lo + ties,
                                               [member](const ZSetNode* m) { return m->Member() < member; }) -
                          nodes);
}

// The child whose range holds the key: the first whose greatest member is not
// below it; the last child takes everything greater than all of them.
int ChildFor(const Inner* in, uint64_t key, std::string_view member) {
  return LowerBound(in->maxKey, in->maxNode, in->n - 1, key, member);
}

int LowerBound(const Leaf* leaf, uint64_t key, std::string_view member) {
  return LowerBound(leaf->keys, leaf->Items(), leaf->n, key, member);
}

// Where a node sits in its leaf; leaf->n when it is not there. Comparing
// pointers along one contiguous array, which the processor fetches ahead,
// beats a binary search's dependent reads.
int PositionIn(const Leaf* leaf, const ZSetNode* node) {
  return static_cast<int>(std::find(leaf->Items(), leaf->Items() + leaf->n, node) - leaf->Items());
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
  SplitInsert(leaf->keys, right->keys, kLeafCap, plan, pos, ScoreKey(node->Score()));
  SplitInsert(leaf->Items(), right->Items(), kLeafCap, plan, pos, node);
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
  InsertAt(in->maxKey, in->n, pos, max.key);
  InsertAt(in->maxNode, in->n, pos, max.node);
  ++in->n;
}

void RemoveChild(Inner* in, int pos) {
  RemoveAt(in->child, in->n, pos);
  RemoveAt(in->count, in->n, pos);
  RemoveAt(in->maxKey, in->n, pos);
  RemoveAt(in->maxNode, in->n, pos);
  --in->n;
}

Inner* SplitInner(Inner* in, int pos, void* child, size_t count, Bound max, bool rightmost, bool leftmost) {
  auto* right = new Inner;
  const SplitPlan plan = PlanSplit(kInnerCap, pos, rightmost, leftmost);
  SplitInsert(in->child, right->child, kInnerCap, plan, pos, child);
  SplitInsert(in->count, right->count, kInnerCap, plan, pos, count);
  SplitInsert(in->maxKey, right->maxKey, kInnerCap, plan, pos, max.key);
  SplitInsert(in->maxNode, right->maxNode, kInnerCap, plan, pos, max.node);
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

ZSetIndex::Leaf* ZSetIndex::Descend(uint64_t key, std::string_view member, Step* path, int& depth) const {
  void* node = root_;
  for (int h = height_; h > 1; --h) {
    auto* in = static_cast<Inner*>(node);
    const int i = ChildFor(in, key, member);
    path[depth++] = {in, i};
    node = in->child[i];
  }
  return static_cast<Leaf*>(node);
}

void ZSetIndex::Insert(ZSetNode* node) {
  assert(node != nullptr && height_ < kMaxDepth);
  const uint64_t key = ScoreKey(node->Score());
  const std::string_view member = node->Member();
  if (root_ == nullptr) {
    Leaf* leaf = NewLeaf(kFirstLeafCap);
    leaf->keys[0] = key;
    leaf->Items()[0] = node;
    leaf->n = 1;
    root_ = leaf;
    height_ = 1;
    size_ = 1;
    return;
  }
  Step path[kMaxDepth];
  bool rightmost[kMaxDepth];  // the node at each depth is the last / first of its level
  bool leftmost[kMaxDepth];
  int depth = 0;
  void* at = root_;
  bool onRight = true, onLeft = true;
  for (int h = height_; h > 1; --h) {
    auto* in = static_cast<Inner*>(at);
    const int i = ChildFor(in, key, member);
    rightmost[depth] = onRight;
    leftmost[depth] = onLeft;
    path[depth++] = {in, i};
    onRight = onRight && i == in->n - 1;
    onLeft = onLeft && i == 0;
    at = in->child[i];
  }

  auto* leaf = static_cast<Leaf*>(at);
  const int pos = LowerBound(leaf, key, member);
  assert((pos == leaf->n || leaf->keys[pos] != key || leaf->Items()[pos]->Member() != member) &&
         "member already in the index");
  ++size_;
  // The new member is the greatest of the subtree a level's node heads: only
  // then does that node's recorded maximum change.
  bool greatest = pos == leaf->n;
  if (leaf->n == leaf->cap && leaf->cap < kLeafCap) root_ = leaf = GrowLeaf(leaf);
  void* split = nullptr;  // the new right sibling of the node changed one level down
  if (leaf->n < leaf->cap) {
    InsertAt(leaf->keys, leaf->n, pos, key);
    InsertAt(leaf->Items(), leaf->n, pos, node);
    ++leaf->n;
    assert(OrderedAround(leaf, pos));
  } else {
    split = SplitLeaf(leaf, pos, node);
  }

  for (int d = depth - 1; d >= 0; --d) {
    Inner* in = path[d].node;
    const int i = path[d].index;
    const bool leaves = d == depth - 1;
    const bool lastChild = i == in->n - 1;
    if (split == nullptr) {
      ++in->count[i];
      if (greatest) in->SetMax(i, {key, node});
      greatest = greatest && lastChild;
      assert(SummaryMatches(in, i, leaves));
      continue;
    }
    greatest = greatest && lastChild;
    in->count[i] = CountOf(in->child[i], leaves);
    in->SetMax(i, MaxOf(in->child[i], leaves));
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
  Leaf* leaf = Descend(ScoreKey(node->Score()), node->Member(), path, depth);
  const int pos = PositionIn(leaf, node);
  assert(pos < leaf->n && "node not in the index, or its score changed");
  if (pos == leaf->n) return;  // not in the index: nothing to do
  RemoveAt(leaf->keys, leaf->n, pos);
  RemoveAt(leaf->Items(), leaf->n, pos);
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
      in->SetMax(i, MaxOf(child, leaves));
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
      std::copy(b->keys, b->keys + b->n, a->keys + a->n);
      std::copy(b->Items(), b->Items() + b->n, a->Items() + a->n);
      a->n = static_cast<uint16_t>(total);
      Unlink(b);
      FreeLeaf(b);
      merged = true;
    } else {
      Redistribute(a->keys, a->n, b->keys, b->n, total / 2);
      Redistribute(a->Items(), a->n, b->Items(), b->n, total / 2);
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
      std::copy(b->maxKey, b->maxKey + b->n, a->maxKey + a->n);
      std::copy(b->maxNode, b->maxNode + b->n, a->maxNode + a->n);
      a->n = static_cast<uint16_t>(total);
      delete b;
      merged = true;
    } else {
      Redistribute(a->child, a->n, b->child, b->n, total / 2);
      Redistribute(a->count, a->n, b->count, b->n, total / 2);
      Redistribute(a->maxKey, a->n, b->maxKey, b->n, total / 2);
      Redistribute(a->maxNode, a->n, b->maxNode, b->n, total / 2);
      a->n = static_cast<uint16_t>(total / 2);
      b->n = static_cast<uint16_t>(total - total / 2);
    }
  }
  if (merged) RemoveChild(parent, r);
  for (int i = l; i <= (merged ? l : r); ++i) {
    parent->count[i] = CountOf(parent->child[i], childrenAreLeaves);
    parent->SetMax(i, MaxOf(parent->child[i], childrenAreLeaves));
    // Two siblings that did not fit one node were split evenly: both are at
    // least half full now.
    assert(merged || 2 * Entries(parent->child[i], childrenAreLeaves) >= (childrenAreLeaves ? kLeafCap : kInnerCap));
  }
}

size_t ZSetIndex::RankOf(const ZSetNode* node) const {
  const uint64_t key = ScoreKey(node->Score());
  const std::string_view member = node->Member();
  size_t rank = 0;
  const void* at = root_;
  for (int h = height_; h > 1; --h) {
    const auto* in = static_cast<const Inner*>(at);
    const int i = ChildFor(in, key, member);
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
    const int i = PartitionPoint(in->maxKey, in->n - 1, inPrefix);
    total = std::accumulate(in->count, in->count + i, total);
    at = in->child[i];
  }
  if (at == nullptr) return 0;
  const auto* leaf = static_cast<const Leaf*>(at);
  return total + static_cast<size_t>(PartitionPoint(leaf->keys, leaf->n, inPrefix));
}

// NaN scores have the greatest key: they end both prefixes.
size_t ZSetIndex::CountBelow(double score) const {
  if (score != score) return 0;  // NOLINT(misc-redundant-expression): NaN
  const uint64_t key = ScoreKey(score);
  return PrefixCount([key](uint64_t k) { return k < key; });
}

size_t ZSetIndex::CountAtMost(double score) const {
  if (score != score) return 0;  // NOLINT(misc-redundant-expression): NaN
  const uint64_t key = ScoreKey(score);
  return PrefixCount([key](uint64_t k) { return k <= key; });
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
