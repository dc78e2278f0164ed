/*
 * The ring buffer behind ListValue: pushes build strings in raw slots just before head_ or just
 * after the tail, and pops and drops end them. Every change keeps bytes_ equal to the summed
 * element sizes. Reserve grows the buffer to a power of two before any push writes. ShrinkIfSparse
 * halves the buffer after removals and frees it once the list is empty. Reallocate moves position
 * i to slot i, so head_ restarts at 0. LRem and LTrim shift the kept elements to one end, then let
 * DropFront or DropBack end the vacated slots.
 */
#include "cache/types/list_value.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <limits>
#include <memory>
#include <utility>

namespace quorvel::cache {
namespace {

// An element counts its byte length only; slot overhead is not included.
int64_t ElementBytes(std::string_view s) { return static_cast<int64_t>(s.size()); }

}  // namespace

ListValue::~ListValue() {
  // Release runs first because it needs head_ and capacity_ to find the slots, and FreeBuffer
  // zeroes both. With len_ at 0 it reads no slot.
  Release(0, len_);
  FreeBuffer();
}

ListValue::ListValue(ListValue&& other) noexcept
    : slots_(std::exchange(other.slots_, nullptr)),
      capacity_(std::exchange(other.capacity_, 0)),
      head_(std::exchange(other.head_, 0)),
      len_(std::exchange(other.len_, 0)),
      bytes_(std::exchange(other.bytes_, 0)) {}

ListValue& ListValue::operator=(ListValue&& other) noexcept {
  if (this != &other) {
    // Same order as the destructor: end this list's strings, then free its buffer, then take the
    // other's fields.
    Release(0, len_);
    FreeBuffer();
    slots_ = std::exchange(other.slots_, nullptr);
    capacity_ = std::exchange(other.capacity_, 0);
    head_ = std::exchange(other.head_, 0);
    len_ = std::exchange(other.len_, 0);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

int64_t ListValue::LPush(std::span<const std::string_view> values) {
  // Reserve runs before the loop because Wrap needs a power-of-two capacity, which an empty list
  // lacks. Three values pushed onto an empty list reserve bit_ceil(max(3, 4)) = 4 slots.
  Reserve(len_ + values.size());
  for (std::string_view value : values) {
    // head_ - 1 wraps past zero as size_t, and masking brings it back: with capacity 4 and head 0
    // this is slot 3.
    head_ = Wrap(head_ - 1);
    std::construct_at(slots_ + head_, value);
    ++len_;
    bytes_ += ElementBytes(value);
  }
  assert(Valid());
  return static_cast<int64_t>(values.size());
}

int64_t ListValue::RPush(std::span<const std::string_view> values) {
  Reserve(len_ + values.size());
  for (std::string_view value : values) {
    // The slot one past the tail: capacity 4, head 3 and len 2 give slot 1.
    std::construct_at(slots_ + Wrap(head_ + len_), value);
    ++len_;
    bytes_ += ElementBytes(value);
  }
  assert(Valid());
  return static_cast<int64_t>(values.size());
}

int64_t ListValue::LPushX(std::span<const std::string_view> values) { return len_ == 0 ? 0 : LPush(values); }

int64_t ListValue::RPushX(std::span<const std::string_view> values) { return len_ == 0 ? 0 : RPush(values); }

std::optional<std::string> ListValue::LPop() {
  if (len_ == 0) return std::nullopt;
  // Take ends the slot before head_ moves past it. ShrinkIfSparse must see the new len_, since it
  // may free or move the buffer.
  std::string value = Take(0);
  head_ = Wrap(head_ + 1);
  --len_;
  ShrinkIfSparse();
  return value;
}

std::optional<std::string> ListValue::RPop() {
  if (len_ == 0) return std::nullopt;
  std::string value = Take(len_ - 1);
  --len_;
  ShrinkIfSparse();
  return value;
}

ListValue::Bounds ListValue::RangeBounds(int64_t start, int64_t stop) const {
  const auto n = static_cast<int64_t>(len_);
  if (n == 0) return {};
  // Example with n = 5: start -2 becomes 3 and stop -1 becomes 4, giving [3, 5). A start of -10
  // becomes -5, then is clamped to 0.
  if (start < 0) start += n;
  if (stop < 0) stop += n;
  start = std::max<int64_t>(start, 0);
  stop = std::min<int64_t>(stop, n - 1);
  if (stop < start) return {};
  return {static_cast<size_t>(start), static_cast<size_t>(stop) + 1};
}

std::optional<size_t> ListValue::Position(int64_t index) const {
  const auto n = static_cast<int64_t>(len_);
  if (index < 0) index += n;
  if (index < 0 || index >= n) return std::nullopt;
  return static_cast<size_t>(index);
}

std::optional<std::string_view> ListValue::LIndex(int64_t index) const {
  auto pos = Position(index);
  if (!pos) return std::nullopt;
  return std::string_view(At(*pos));
}

bool ListValue::LSet(int64_t index, std::string_view value) {
  auto pos = Position(index);
  if (!pos) return false;
  std::string& slot = Slot(*pos);
  // The old size is read before assign overwrites the slot.
  bytes_ += ElementBytes(value) - ElementBytes(slot);
  slot.assign(value);
  assert(Valid());
  return true;
}

int64_t ListValue::LRem(int64_t count, std::string_view value) {
  if (count > 0) return RemoveFromHead(static_cast<uint64_t>(count), value);
  // With a limit no count can reach, every match goes.
  if (count == 0) return RemoveFromTail(std::numeric_limits<uint64_t>::max(), value);
  // Negating in unsigned arithmetic turns -2 into 2, and INT64_MIN into 2^63 without signed
  // overflow.
  return RemoveFromTail(uint64_t{0} - static_cast<uint64_t>(count), value);
}

// Finds the last match to remove, then closes the gaps by shifting only the
// elements in front of it towards the tail: the cost is the distance from
// the head, not the list's length. Removed and vacated slots are left as
// empty strings, which the final drop ends.
int64_t ListValue::RemoveFromHead(uint64_t limit, std::string_view value) {
  uint64_t matches = 0;
  size_t end = 0;  // one past the last match to remove
  for (size_t r = 0; r < len_ && matches < limit; ++r) {
    if (At(r) == value) {
      ++matches;
      end = r + 1;
    }
  }
  if (matches == 0) return 0;
  size_t w = end;
  // Walks down from end with w as the write position. Example: [a,x,b,x,c] with value x and limit
  // 2 gives end 4. b moves to 3 and a moves to 2, leaving w = 2, so DropFront(2) leaves [a,b,c].
  for (size_t r = end; r-- > 0;) {
    std::string& slot = Slot(r);
    if (slot == value) {
      bytes_ -= ElementBytes(slot);
      slot.clear();
    } else if (--w != r) {
      Slot(w) = std::move(slot);
      slot.clear();
    }
  }
  DropFront(w);  // the first w slots are now empty
  return static_cast<int64_t>(matches);
}

// The mirror image: the first match to remove from the tail side, then shift
// the elements behind it towards the head.
int64_t ListValue::RemoveFromTail(uint64_t limit, std::string_view value) {
  uint64_t matches = 0;
  size_t begin = len_;  // the head-most match to remove
  for (size_t r = len_; r-- > 0 && matches < limit;) {
    if (At(r) == value) {
      ++matches;
      begin = r;
    }
  }
  if (matches == 0) return 0;
  size_t w = begin;
  // Every match at or past begin is one of the counted ones, so this loop removes each of them.
  for (size_t r = begin; r < len_; ++r) {
    std::string& slot = Slot(r);
    if (slot == value) {
      bytes_ -= ElementBytes(slot);
      slot.clear();
    } else {
      if (w != r) {
        Slot(w) = std::move(slot);
        slot.clear();
      }
      ++w;
    }
  }
  // The kept elements now fill [begin, w), and the empty strings behind them are ended.
  DropBack(len_ - w);
  return static_cast<int64_t>(matches);
}

void ListValue::LTrim(int64_t start, int64_t stop) {
  if (len_ == 0) return;
  const Bounds bounds = RangeBounds(start, stop);
  // Emptying the list also frees its buffer, through ShrinkIfSparse.
  if (bounds.Count() == 0) return DropBack(len_);
  // The back is dropped first so that bounds.last still names the same position. Example: len 10
  // with [2, 5) drops 5 from the back, then 2 from the front, keeping 3.
  DropBack(len_ - bounds.last);
  DropFront(bounds.first);
}

std::string ListValue::Take(size_t pos) {
  std::string& slot = Slot(pos);
  bytes_ -= ElementBytes(slot);
  std::string value = std::move(slot);
  // The slot is raw memory from here on. The caller must take its position out of the list, or
  // Release would end it twice.
  std::destroy_at(&slot);
  return value;
}

void ListValue::Release(size_t first, size_t last) {
  assert(first <= last && last <= len_);
  for (size_t i = first; i < last; ++i) {
    std::string& slot = Slot(i);
    bytes_ -= ElementBytes(slot);
    std::destroy_at(&slot);
  }
}

void ListValue::FreeBuffer() {
  // This only returns the memory; every string in it must already be ended.
  if (slots_ != nullptr) std::allocator<std::string>().deallocate(slots_, capacity_);
  slots_ = nullptr;
  capacity_ = head_ = 0;
}

void ListValue::DropFront(size_t count) {
  assert(count <= len_);
  if (count == 0) return;
  Release(0, count);
  head_ = Wrap(head_ + count);
  len_ -= count;
  ShrinkIfSparse();
}

void ListValue::DropBack(size_t count) {
  assert(count <= len_);
  if (count == 0) return;
  Release(len_ - count, len_);
  len_ -= count;
  ShrinkIfSparse();
}

void ListValue::Reserve(size_t needed) {
  if (needed <= capacity_) return;
  // needed 5 gives capacity 8.
  Reallocate(std::bit_ceil(std::max(needed, kMinCapacity)));
}

// Halving only below a quarter full keeps a push/pop see-saw at a size
// boundary from reallocating on every call.
void ListValue::ShrinkIfSparse() {
  if (len_ == 0) return FreeBuffer();
  // Example: capacity 16 with len 4 becomes 8. A capacity of 4 is only ever freed, never halved.
  if (capacity_ > kMinCapacity && len_ * 4 <= capacity_) {
    Reallocate(std::bit_ceil(std::max(len_ * 2, kMinCapacity)));
  }
  assert(Valid());
}

void ListValue::Reallocate(size_t capacity) {
  assert(std::has_single_bit(capacity) && capacity >= len_);
  std::string* fresh = std::allocator<std::string>().allocate(capacity);
  for (size_t i = 0; i < len_; ++i) {
    std::construct_at(fresh + i, std::move(Slot(i)));
    std::destroy_at(&Slot(i));
  }
  // FreeBuffer zeroes capacity_, so the new capacity is stored after it.
  FreeBuffer();  // also puts the head at slot 0
  slots_ = fresh;
  capacity_ = capacity;
}

}  // namespace quorvel::cache
