#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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

  // Copies, independent of the hash.
  Map GetAll() const { return data_; }
  std::vector<std::string> Keys() const;
  std::vector<std::string> Values() const;

  // field, value, field, value, ...: an odd count stores nothing.
  void MSet(std::span<const std::string_view> pairs);
  // One value per field in request order, "" for a missing field; views last
  // until the hash changes.
  std::vector<std::string_view> MGet(std::span<const std::string_view> fields) const;
  // The new number, or nothing (and no change) when the field's value is not
  // an integer. The sum wraps around in 64-bit two's complement.
  std::optional<int64_t> HIncrBy(std::string_view field, int64_t increment);
  // 1 when stored, 0 when the field existed (its value stays).
  int64_t HSetNX(std::string_view field, std::string_view value);

  // f(const std::string& field, const std::string& value), in map order.
  template <class F>
  void ForEach(F&& f) const {
    for (const auto& [field, value] : data_) f(field, value);
  }
  const Map& Data() const { return data_; }

 private:
  Map data_;
  int64_t bytes_ = 0;
};

}  // namespace quorvel::cache
