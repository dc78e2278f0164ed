#include "cache/types/list_value.h"

#include <algorithm>
#include <bit>
#include <limits>

namespace quorvel::cache {
namespace {

int64_t Bytes(std::string_view s) { return static_cast<int64_t>(s.size()); }

}  // namespace

int64_t ListValue::LPush(std::span<const std::string_view> values) {
  Reserve(len_ + values.size());
  for (std::string_view value : values) {
    head_ = Wrap(head_ - 1);
    slots_[head_].assign(value);
    ++len_;
    bytes_ += Bytes(value);
  }
  return static_cast<int64_t>(values.size());
}

int64_t ListValue::RPush(std::span<const std::string_view> values) {
  Reserve(len_ + values.size());
  for (std::string_view value : values) {
    slots_[Wrap(head_ + len_)].assign(value);
    ++len_;
    bytes_ += Bytes(value);
  }
  return static_cast<int64_t>(values.size());
}

int64_t ListValue::LPushX(std::span<const std::string_view> values) { return len_ == 0 ? 0 : LPush(values); }

int64_t ListValue::RPushX(std::span<const std::string_view> values) { return len_ == 0 ? 0 : RPush(values); }

std::optional<std::string> ListValue::LPop() {
  if (len_ == 0) return std::nullopt;
  std::string value;
  value.swap(Slot(0));
  bytes_ -= Bytes(value);
  DropFront(1);
  return value;
}

std::optional<std::string> ListValue::RPop() {
  if (len_ == 0) return std::nullopt;
  std::string value;
  value.swap(Slot(len_ - 1));
  bytes_ -= Bytes(value);
  DropBack(1);
  return value;
}

ListValue::Bounds ListValue::RangeBounds(int64_t start, int64_t stop) const {
  const auto n = static_cast<int64_t>(len_);
  if (n == 0) return {};
  if (start < 0) start += n;
  if (stop < 0) stop += n;
  start = std::max<int64_t>(start, 0);
  stop = std::min<int64_t>(stop, n - 1);
  if (stop < start) return {};
  return {static_cast<size_t>(start), static_cast<size_t>(stop) + 1};
}

std::vector<std::string> ListValue::Range(int64_t start, int64_t stop) const {
  const Bounds bounds = RangeBounds(start, stop);
  std::vector<std::string> out;
  out.reserve(bounds.count());
  for (size_t i = bounds.first; i < bounds.last; ++i) out.push_back(At(i));
  return out;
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
  bytes_ += Bytes(value) - Bytes(slot);
  slot.assign(value);
  return true;
}

int64_t ListValue::LRem(int64_t count, std::string_view value) {
  if (count > 0) return RemoveFromHead(static_cast<uint64_t>(count), value);
  if (count == 0) return RemoveFromTail(std::numeric_limits<uint64_t>::max(), value);
  return RemoveFromTail(uint64_t{0} - static_cast<uint64_t>(count), value);
}

// Finds the last match to remove, then closes the gaps by shifting only the
// elements in front of it towards the tail: the cost is the distance from
// the head, not the list's length. Slots between the read and the write
// position are always empty, so a swap moves an element and leaves an empty
// slot behind.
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
  for (size_t r = end; r-- > 0;) {
    std::string& slot = Slot(r);
    if (slot == value) {
      bytes_ -= Bytes(slot);
      slot = std::string();
    } else if (--w != r) {
      Slot(w).swap(slot);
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
  for (size_t r = begin; r < len_; ++r) {
    std::string& slot = Slot(r);
    if (slot == value) {
      bytes_ -= Bytes(slot);
      slot = std::string();
    } else {
      if (w != r) Slot(w).swap(slot);
      ++w;
    }
  }
  DropBack(len_ - w);
  return static_cast<int64_t>(matches);
}

void ListValue::LTrim(int64_t start, int64_t stop) {
  if (len_ == 0) return;
  const Bounds bounds = RangeBounds(start, stop);
  if (bounds.count() == 0) return DropBack(len_);
  DropBack(len_ - bounds.last);
  DropFront(bounds.first);
}

void ListValue::Release(size_t first, size_t last) {
  for (size_t i = first; i < last; ++i) {
    std::string& slot = Slot(i);
    bytes_ -= Bytes(slot);
    slot = std::string();  // frees the element's heap buffer now
  }
}

void ListValue::DropFront(size_t count) {
  if (count == 0) return;
  Release(0, count);
  head_ = Wrap(head_ + count);
  len_ -= count;
  ShrinkIfSparse();
}

void ListValue::DropBack(size_t count) {
  if (count == 0) return;
  Release(len_ - count, len_);
  len_ -= count;
  ShrinkIfSparse();
}

void ListValue::Reserve(size_t needed) {
  if (needed <= capacity_) return;
  Reallocate(std::bit_ceil(std::max(needed, kMinCapacity)));
}

// Halving only below a quarter full keeps a push/pop see-saw at a size
// boundary from reallocating on every call.
void ListValue::ShrinkIfSparse() {
  if (len_ == 0) {
    slots_.reset();
    capacity_ = head_ = 0;
    return;
  }
  if (capacity_ > kMinCapacity && len_ * 4 <= capacity_) {
    Reallocate(std::bit_ceil(std::max(len_ * 2, kMinCapacity)));
  }
}

void ListValue::Reallocate(size_t capacity) {
  auto slots = std::make_unique<std::string[]>(capacity);
  for (size_t i = 0; i < len_; ++i) slots[i].swap(Slot(i));
  slots_ = std::move(slots);
  capacity_ = capacity;
  head_ = 0;
}

}  // namespace quorvel::cache
