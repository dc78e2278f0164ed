#pragma once

#include <bit>
#include <cassert>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "cache/cache_value.h"

namespace quorvel::cache {

// The "list" kind: a sequence of byte strings with positions 0..Len()-1 from
// the head, and -1..-Len() from the tail.
//
// Held in a ring buffer of power-of-two capacity rather than a chain of nodes:
// pushes and pops at both ends are amortised O(1), and a position is reached
// in O(1), so LINDEX, LSET and the start of a range never walk. A small list
// costs a few slots, not a block of fixed size. Capacity shrinks as the list
// does, and an emptied list holds no buffer at all.
//
// Invariants (asserted after each change): the capacity is 0 or a power of two
// at least the length; an empty list has no buffer; the byte count is never
// negative.
class ListValue final : public CacheValue {
 public:
  static constexpr DataType kType = DataType::List;

  ListValue() = default;
  ~ListValue() override;
  ListValue(ListValue&& other) noexcept;
  ListValue& operator=(ListValue&& other) noexcept;

  // Element bytes; slots add nothing.
  int64_t Size() const override { return bytes_; }
  DataType Type() const override { return kType; }

  // Each value in turn becomes the new head, so the list reads them reversed.
  // Returns the number of values given, not the new length.
  int64_t LPush(std::span<const std::string_view> values);
  // Appends each value after the tail; returns the number of values given.
  int64_t RPush(std::span<const std::string_view> values);
  // As LPush/RPush, but only onto a list that holds an element; else 0.
  int64_t LPushX(std::span<const std::string_view> values);
  int64_t RPushX(std::span<const std::string_view> values);
  std::optional<std::string> LPop();
  std::optional<std::string> RPop();
  int64_t Len() const { return static_cast<int64_t>(len_); }

  // Positions [first, last) that Range(start, stop) covers, after the
  // negative-index and clamping rules; first == last when empty.
  struct Bounds {
    size_t first = 0;
    size_t last = 0;
    size_t Count() const { return last - first; }
  };
  Bounds RangeBounds(int64_t start, int64_t stop) const;
  // The element at a position.
  // REQUIRES: pos < Len().
  const std::string& At(size_t pos) const {
    assert(pos < len_);
    return slots_[Wrap(head_ + pos)];
  }

  // The element at a position (negative from the tail); the view lasts until
  // the list changes.
  std::optional<std::string_view> LIndex(int64_t index) const;
  // Replaces the element at a position; false when there is none.
  bool LSet(int64_t index, std::string_view value);
  // count > 0: the first count matches from the head; count < 0: the last
  // -count; 0: every match. Returns how many went.
  int64_t LRem(int64_t count, std::string_view value);
  // Keeps only the range's elements; an empty range empties the list.
  void LTrim(int64_t start, int64_t stop);

  // f(const std::string&), head to tail.
  template <class F>
  void ForEach(F&& f) const {
    for (size_t i = 0; i < len_; ++i) f(At(i));
  }

 private:
  static constexpr size_t kMinCapacity = 4;

  // REQUIRES: a buffer is allocated.
  size_t Wrap(size_t pos) const {
    assert(std::has_single_bit(capacity_));
    return pos & (capacity_ - 1);
  }
  // REQUIRES: pos < Len().
  std::string& Slot(size_t pos) {
    assert(pos < len_);
    return slots_[Wrap(head_ + pos)];
  }
  bool Valid() const {
    return (capacity_ == 0 || std::has_single_bit(capacity_)) && len_ <= capacity_ && (len_ > 0) == (slots_ != nullptr) &&
           (capacity_ == 0 || head_ < capacity_) && bytes_ >= 0;
  }
  std::optional<size_t> Position(int64_t index) const;
  // Moves the element out of its slot and ends the slot's string; the caller
  // then takes the position out of the list.
  // REQUIRES: pos < Len().
  std::string Take(size_t pos);
  void Reserve(size_t needed);
  void ShrinkIfSparse();
  // REQUIRES: capacity is a power of two, at least Len().
  void Reallocate(size_t capacity);
  // Ends the strings at positions [first, last) and forgets their bytes.
  // REQUIRES: first <= last <= Len().
  void Release(size_t first, size_t last);
  void FreeBuffer();
  // Drops `count` elements from the head (or tail) end.
  // REQUIRES: count <= Len().
  void DropFront(size_t count);
  void DropBack(size_t count);
  int64_t RemoveFromHead(uint64_t limit, std::string_view value);
  int64_t RemoveFromTail(uint64_t limit, std::string_view value);

  // Raw storage: only the slots of positions 0..len_-1 hold a string, so
  // growing moves each element once and builds no empty strings.
  std::string* slots_ = nullptr;
  size_t capacity_ = 0;  // 0 or a power of two
  size_t head_ = 0;      // slot of position 0
  size_t len_ = 0;
  int64_t bytes_ = 0;
};

}  // namespace quorvel::cache
