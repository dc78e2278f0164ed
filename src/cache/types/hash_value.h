#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "cache/cache_value.h"
#include "util/string_map.h"

namespace quorvel::cache {

// The "hash" kind: named fields holding byte strings, in no defined order.
class HashValue final : public CacheValue {
 public:
  static constexpr DataType kType = DataType::Hash;
  using Map = util::StringMap<std::string>;

  // Field names plus values, in bytes.
  int64_t Size() const override { return bytes_; }
  DataType Type() const override { return kType; }

  // 1 when the field is new, 0 when its value was replaced.
  int64_t Set(std::string_view field, std::string_view value);
  // The value, or nothing; the view lasts until the hash changes.
  std::optional<std::string_view> Get(std::string_view field) const;
  // Fields removed; a field named twice counts once.
  int64_t Del(std::span<const std::string_view> fields);
  bool Exists(std::string_view field) const { return data_.contains(field); }
  int64_t Len() const { return static_cast<int64_t>(data_.size()); }
  // Room for `fields` fields in all, so that adding them does not rehash.
  void Reserve(size_t fields) { data_.reserve(fields); }

  // field, value, field, value, ...: an odd count stores nothing.
  void MSet(std::span<const std::string_view> pairs);
  // The new number, or nothing (and no change) when the field's value is not
  // an integer. The sum wraps around in 64-bit two's complement.
  std::optional<int64_t> HIncrBy(std::string_view field, int64_t increment);
  // 1 when stored, 0 when the field existed (its value stays).
  int64_t HSetNX(std::string_view field, std::string_view value);

  // f(const std::string& field, const std::string& value), in map order.
  // The strings live apart from the table, so the walk asks for those of a
  // few slots ahead while it hands out the current ones.
  template <class F>
  void ForEach(F&& f) const {
    constexpr int kPrefetchDistance = 8;
    auto ahead = data_.begin();
    for (int i = 0; i < kPrefetchDistance && ahead != data_.end(); ++i) ++ahead;
    for (const auto& [field, value] : data_) {
      if (ahead != data_.end()) {
        __builtin_prefetch(ahead->first.data());
        __builtin_prefetch(ahead->second.data());
        ++ahead;
      }
      f(field, value);
    }
  }

 private:
  Map data_;
  int64_t bytes_ = 0;
};

}  // namespace quorvel::cache
