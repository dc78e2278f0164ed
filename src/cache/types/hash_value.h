#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include <absl/container/flat_hash_set.h>

#include "cache/cache_value.h"
#include "util/packed_pair.h"
#include "util/string_map.h"

namespace quorvel::cache {

// The "hash" kind: named fields holding byte strings, in no defined order.
//
// Each field and its value share one heap block (util::PackedPair); the table
// holds only a pointer to it and looks fields up by their bytes through that
// pointer. A field of a short name and value costs the 8-byte slot plus one
// small block, where a table of two strings a slot took 64-byte slots and a
// further block for any string over 15 bytes.
class HashValue final : public CacheValue {
 public:
  static constexpr DataType kType = DataType::Hash;

  HashValue() = default;
  // The table owns the blocks it points at.
  HashValue(const HashValue&) = delete;
  HashValue& operator=(const HashValue&) = delete;
  ~HashValue() override;

  // Field names plus values, in bytes.
  int64_t Size() const override { return bytes_; }
  DataType Type() const override { return kType; }

  // 1 when the field is new, 0 when its value was replaced. `value` may show
  // the field's own value.
  int64_t Set(std::string_view field, std::string_view value);
  // The value, or nothing; the view lasts until the hash changes.
  std::optional<std::string_view> Get(std::string_view field) const;
  // Fields removed; a field named twice counts once. The names must not show
  // bytes of this hash.
  int64_t Del(std::span<const std::string_view> fields);
  bool Exists(std::string_view field) const { return data_.contains(field); }
  int64_t Len() const { return static_cast<int64_t>(data_.size()); }
  // Room for `fields` fields in all, so that adding them does not rehash.
  void Reserve(size_t fields) { data_.reserve(fields); }

  // field, value, field, value, ...: an odd count stores nothing. The words
  // must not show bytes of this hash (a replaced value's block may move).
  void MSet(std::span<const std::string_view> pairs);
  // The new number, or nothing (and no change) when the field's value is not
  // an integer. The sum wraps around in 64-bit two's complement.
  std::optional<int64_t> HIncrBy(std::string_view field, int64_t increment);
  // 1 when stored, 0 when the field existed (its value stays).
  int64_t HSetNX(std::string_view field, std::string_view value);

  // f(std::string_view field, std::string_view value), in table order; the
  // views last until the hash changes. The blocks live apart from the table,
  // so the walk asks for those of a few slots ahead while it hands out the
  // current one.
  template <class F>
  void ForEach(F&& f) const {
    constexpr int kPrefetchDistance = 8;
    auto ahead = data_.begin();
    for (int i = 0; i < kPrefetchDistance && ahead != data_.end(); ++i) ++ahead;
    for (const util::PackedPair* pair : data_) {
      if (ahead != data_.end()) {
        // A small block may straddle two cache lines: ask for both.
        const char* block = static_cast<const char*>((*ahead)->Address());
        __builtin_prefetch(block);
        __builtin_prefetch(block + 32);
        ++ahead;
      }
      f(pair->Name(), pair->Bytes());
    }
  }

 private:
  using Pair = util::PackedPair;

  // Hashing and equality of blocks by their field names, which also take a
  // name as a probe.
  struct FieldHash : util::StringHash {
    using util::StringHash::operator();
    size_t operator()(const Pair* pair) const { return (*this)(pair->Name()); }
  };
  struct FieldEq {
    using is_transparent = void;
    bool operator()(const Pair* a, const Pair* b) const { return a->Name() == b->Name(); }
    bool operator()(const Pair* a, std::string_view b) const { return a->Name() == b; }
    bool operator()(std::string_view a, const Pair* b) const { return a == b->Name(); }
  };
  using Table = absl::flat_hash_set<Pair*, FieldHash, FieldEq>;

  Table data_;
  int64_t bytes_ = 0;
};

}  // namespace quorvel::cache
