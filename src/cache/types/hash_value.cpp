#include "cache/types/hash_value.h"

#include <string>

#include "util/numbers.h"

namespace quorvel::cache {
namespace {

int64_t Bytes(std::string_view s) { return static_cast<int64_t>(s.size()); }

}  // namespace

HashValue::~HashValue() {
  for (Pair* pair : data_) Pair::Destroy(pair);
}

int64_t HashValue::Set(std::string_view field, std::string_view value) {
  // One probe either way: a new field's slot is taken with no block in it
  // yet, and filled (or given back, when the block cannot be had) at once.
  bool inserted = false;
  auto it = data_.lazy_emplace(field, [&](const Table::constructor& construct) {
    inserted = true;
    construct(nullptr);
  });
  // The slot's pointer changes, never the name it leads to: the table stays sound.
  Pair*& slot = const_cast<Pair*&>(*it);
  if (inserted) {
    try {
      slot = Pair::Create(field, value);
    } catch (...) {
      data_.erase(it);
      throw;
    }
    bytes_ += Bytes(field) + Bytes(value);
    return 1;
  }
  bytes_ += Bytes(value) - Bytes(slot->Bytes());
  slot = Pair::Replace(slot, value);
  return 0;
}

std::optional<std::string_view> HashValue::Get(std::string_view field) const {
  auto it = data_.find(field);
  if (it == data_.end()) return std::nullopt;
  return (*it)->Bytes();
}

int64_t HashValue::Del(std::span<const std::string_view> fields) {
  int64_t removed = 0;
  for (std::string_view field : fields) {
    auto it = data_.find(field);
    if (it == data_.end()) continue;
    Pair* pair = *it;
    bytes_ -= Bytes(pair->Name()) + Bytes(pair->Bytes());
    data_.erase(it);
    Pair::Destroy(pair);
    ++removed;
  }
  return removed;
}

void HashValue::MSet(std::span<const std::string_view> pairs) {
  if (pairs.size() % 2 != 0) return;
  // Many fields land all over a large table: ask for their slots ahead.
  constexpr size_t kAhead = 2 * 8;
  for (size_t i = 0; i < pairs.size(); i += 2) {
    if (i + kAhead < pairs.size()) data_.prefetch(pairs[i + kAhead]);
    Set(pairs[i], pairs[i + 1]);
  }
}

std::optional<int64_t> HashValue::HIncrBy(std::string_view field, int64_t increment) {
  int64_t current = 0;
  if (auto stored = Get(field)) {
    auto parsed = util::ParseInt64(*stored);
    if (!parsed) return std::nullopt;
    current = *parsed;
  }
  // Unsigned addition: the wrap-around is defined there, not in int64_t.
  const auto sum = static_cast<int64_t>(static_cast<uint64_t>(current) + static_cast<uint64_t>(increment));
  Set(field, util::FormatInt64(sum));
  return sum;
}

int64_t HashValue::HSetNX(std::string_view field, std::string_view value) {
  if (data_.contains(field)) return 0;
  return Set(field, value);
}

}  // namespace quorvel::cache
