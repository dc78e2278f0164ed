#pragma once

// The record, map and sequence types a snapshot file defines, their numbers
// and the definitions the writer emits for them.

#include <array>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "cache/cache_value.h"

namespace quorvel::cache::rdb {

enum class SnapType : uint8_t {
  RdbData,
  CacheItem,
  EntryMap,
  DatabaseMap,
  StringValue,
  HashValue,
  FieldMap,
  ListValue,
  ListNode,
  SetValue,
  EmptyRecord,
  MemberMap,
  ZSetValue,
  ZSetNode,
  ScoreMap,
  NodeSeq,
};
inline constexpr size_t kSnapTypes = 16;

// The snapshot record's own types, then one group per value kind. A group's
// types get their numbers together, the first time the group is needed.
enum class TypeGroup : uint8_t { Snapshot, String, Hash, List, Set, ZSet };
inline constexpr size_t kTypeGroups = 6;

TypeGroup GroupOf(DataType kind);

// The group's types in the order they receive numbers: a record as soon as
// its definition begins, a map or sequence after its key and element.
std::span<const SnapType> NumberingOrder(TypeGroup group);
// The group's types in the order their definitions are written: each type,
// then the types it uses, depth first.
std::span<const SnapType> DefinitionOrder(TypeGroup group);

// The kind name an entry's value carries ("*cache.StringValue", ...).
std::string_view KindName(DataType kind);

// Type numbers of one run of the process. A number once given stays: a later
// file of the run reuses it, whatever order its definitions come in.
class TypeNumbers {
 public:
  using Numbers = std::array<int64_t, kSnapTypes>;  // 0: no number yet

  // Gives the group's types their numbers unless they have them, and
  // returns every number given so far.
  Numbers Assign(TypeGroup group);

 private:
  std::mutex mu_;
  Numbers numbers_{};
  int64_t next_ = 64;
};

// The numbers of this process's run.
TypeNumbers& RunTypeNumbers();

// Appends the definition message body of `type`: its negated number, then the
// type definition record.
void AppendDefinition(std::string& out, SnapType type, const TypeNumbers::Numbers& numbers);

}  // namespace quorvel::cache::rdb
