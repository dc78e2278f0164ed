#pragma once

#include <bit>
#include <cstdint>
#include <deque>
#include <vector>

namespace quorvel::cache {

// The bookkeeping of S3-FIFO (SOSP'23) for one stripe; Stripe runs the
// algorithm over it (Stripe::EvictOne).
//
// New keys enter the small queue; one read while there moves on to the main
// queue when it reaches the small queue's end, the others are evicted into
// the ghost. A key found in the ghost enters the main queue at once. In the
// main queue a key read since it last came round goes round again with its
// count (Entry::Hits, 0..3) lowered by one; one not read is evicted. A hit
// only raises the count: no list move, so reads keep their shared lock.
//
// The queues hold 64-bit hashes of the keys, not pointers: a record moves
// when it is rebuilt, and a hash finds it in the table wherever it is. A key
// deleted meanwhile leaves its hash behind; the entry's own queue field
// (Entry::Queue) tells a stale hash from a live one when it comes up.
class S3FifoQueues {
 public:
  enum Queue : uint32_t { kNone = 0, kSmall = 1, kMain = 2 };
  // The small queue's share of the keys, in tenths.
  static constexpr uint64_t kSmallTenths = 1;

  std::deque<uint64_t>& Ring(Queue q) { return q == kSmall ? small_ : main_; }
  uint64_t& Count(Queue q) { return q == kSmall ? smallCount_ : mainCount_; }
  // Keys in the two queues.
  uint64_t Queued() const { return smallCount_ + mainCount_; }
  uint64_t SmallCount() const { return smallCount_; }
  uint64_t MainCount() const { return mainCount_; }

  void Push(Queue q, uint64_t hash) {
    Ring(q).push_back(hash);
    ++Count(q);
  }
  // An entry left queue q other than from its head (deleted, expired).
  void Left(Queue q) { --Count(q); }

  // Which queue an eviction takes from: the small one while it holds its
  // share or the main queue is empty.
  Queue EvictFrom() const {
    if (smallCount_ > 0 && (smallCount_ * 10 >= (smallCount_ + mainCount_) * kSmallTenths || mainCount_ == 0)) {
      return kSmall;
    }
    return mainCount_ > 0 ? kMain : kNone;
  }
  // Whether stale hashes have piled up enough to be dropped (more than
  // there are live ones): deletions without evictions leave them behind.
  bool NeedsCompaction() const { return small_.size() + main_.size() > 2 * (smallCount_ + mainCount_) + 4096; }

  // The ghost: hashes of keys evicted from the small queue, about as many as
  // the main queue holds. Kept as a direct-mapped table of 16-bit tags (2 to 4
  // bytes per key of the main queue): a newer hash takes an older one's slot,
  // so the oldest are forgotten first on average, and a false match (1 in
  // 32768 against a slot in use) only sends a new key to the main queue.
  void Forget(uint64_t hash) {
    if (ghost_.empty()) return;
    uint16_t& slot = ghost_[GhostSlot(hash)];
    if (slot == Tag(hash)) slot = 0;
  }
  // True, and forgets it, when the hash is in the ghost.
  bool TakeGhost(uint64_t hash) {
    if (ghost_.empty()) return false;
    uint16_t& slot = ghost_[GhostSlot(hash)];
    if (slot != Tag(hash)) return false;
    slot = 0;
    return true;
  }
  void AddGhost(uint64_t hash) {
    const size_t wanted = std::bit_ceil(std::max<uint64_t>(mainCount_, 8));
    if (ghost_.size() < wanted) std::vector<uint16_t>(wanted, 0).swap(ghost_);  // grown: starts empty
    ghost_[GhostSlot(hash)] = Tag(hash);
  }

  // Bytes of the queues and the ghost as allocated, about.
  int64_t Bytes() const {
    return static_cast<int64_t>((small_.size() + main_.size()) * sizeof(uint64_t) + ghost_.size() * sizeof(uint16_t));
  }
  void Clear() {
    std::deque<uint64_t>().swap(small_);
    std::deque<uint64_t>().swap(main_);
    std::vector<uint16_t>().swap(ghost_);
    smallCount_ = mainCount_ = 0;
  }

 private:
  size_t GhostSlot(uint64_t hash) const { return static_cast<size_t>(hash >> 16) & (ghost_.size() - 1); }
  // Bits apart from the slot's and from the top byte, which picks the
  // stripe and so is the same for every key of one set of queues.
  static uint16_t Tag(uint64_t hash) { return static_cast<uint16_t>(hash >> 40) | 1; }

  std::deque<uint64_t> small_, main_;
  uint64_t smallCount_ = 0, mainCount_ = 0;
  std::vector<uint16_t> ghost_;
};

}  // namespace quorvel::cache
