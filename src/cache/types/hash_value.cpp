#include "cache/types/hash_value.h"

#include "util/numbers.h"

namespace quorvel::cache {
namespace {

int64_t Bytes(std::string_view s) { return static_cast<int64_t>(s.size()); }

}  // namespace

int64_t HashValue::Set(std::string_view field, std::string_view value) {
  auto [it, inserted] = data_.try_emplace(field);
  bytes_ += (inserted ? Bytes(field) : -Bytes(it->second)) + Bytes(value);
  it->second.assign(value);
  return inserted ? 1 : 0;
}

std::optional<std::string_view> HashValue::Get(std::string_view field) const {
  auto it = data_.find(field);
  if (it == data_.end()) return std::nullopt;
  return std::string_view(it->second);
}

int64_t HashValue::Del(std::span<const std::string_view> fields) {
  int64_t removed = 0;
  for (std::string_view field : fields) {
    auto it = data_.find(field);
    if (it == data_.end()) continue;
    bytes_ -= Bytes(it->first) + Bytes(it->second);
    data_.erase(it);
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
