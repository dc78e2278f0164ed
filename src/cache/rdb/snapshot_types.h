#pragma once

// The types a snapshot file defines, described once: the definitions written
// into each file, the writer's field numbers and what the reader expects of a
// file's definitions all come from the table below.

#include <array>
#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "cache/cache_value.h"
#include "cache/rdb/wire.h"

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

// What a definition describes. The table's types are records, maps and
// slices; a file may also define arrays and custom-encoded types.
enum class Shape : uint8_t { Record, Map, Slice, Array, Opaque };

// A type a definition refers to: a predefined one or one of the table's.
struct TypeRef {
  int64_t predefined = 0;  // 0: one of the table's
  SnapType own = SnapType::RdbData;
  constexpr bool IsOwn() const { return predefined == 0; }
};
constexpr TypeRef Pre(int64_t id) { return {id, SnapType::RdbData}; }
constexpr TypeRef Own(SnapType type) { return {0, type}; }

struct FieldDesc {
  std::string_view name;
  TypeRef type;
};

inline constexpr size_t kMaxFields = 3;

struct TypeDesc {
  SnapType type;
  TypeGroup group;
  Shape shape;
  std::string_view name;  // in the definition; left out when empty
  std::string_view what;  // how the reader's errors call it
  std::array<FieldDesc, kMaxFields> fieldStore{};
  size_t fieldCount = 0;
  TypeRef key;   // map
  TypeRef elem;  // map, slice

  // A record's fields; a field's number is its position.
  constexpr std::span<const FieldDesc> Fields() const { return {fieldStore.data(), fieldCount}; }
};

constexpr TypeDesc Record(SnapType type, TypeGroup group, std::string_view name, std::string_view what,
                          std::initializer_list<FieldDesc> fields) {
  TypeDesc d{type, group, Shape::Record, name, what};
  for (const FieldDesc& f : fields) d.fieldStore[d.fieldCount++] = f;
  return d;
}
constexpr TypeDesc MapOf(SnapType type, TypeGroup group, std::string_view name, std::string_view what, TypeRef key,
                         TypeRef elem) {
  TypeDesc d{type, group, Shape::Map, name, what};
  d.key = key;
  d.elem = elem;
  return d;
}
constexpr TypeDesc SliceOf(SnapType type, TypeGroup group, std::string_view name, std::string_view what, TypeRef elem) {
  TypeDesc d{type, group, Shape::Slice, name, what};
  d.elem = elem;
  return d;
}

namespace table {
using enum SnapType;
using enum TypeGroup;
using wire::kFloat, wire::kInt, wire::kInterface, wire::kString;

// In SnapType order.
inline constexpr TypeDesc kTypes[] = {
    Record(RdbData, Snapshot, "rdbData", "rdbData",
           {{"Databases", Own(DatabaseMap)}, {"Version", Pre(kString)}, {"SaveTime", Pre(kInt)}}),
    Record(CacheItem, Snapshot, "", "CacheItem", {{"Value", Pre(kInterface)}, {"Expiration", Pre(kInt)}}),
    MapOf(EntryMap, Snapshot, "", "an entry map", Pre(kString), Own(CacheItem)),
    MapOf(DatabaseMap, Snapshot, "map[int]map[string]*cache.CacheItem", "the database map", Pre(kInt), Own(EntryMap)),
    Record(StringValue, String, "StringValue", "StringValue", {{"Data", Pre(kString)}}),
    Record(HashValue, Hash, "HashValue", "HashValue", {{"Data", Own(FieldMap)}}),
    MapOf(FieldMap, Hash, "map[string]string", "a hash's field map", Pre(kString), Pre(kString)),
    Record(ListValue, List, "ListValue", "ListValue",
           {{"Head", Own(ListNode)}, {"Tail", Own(ListNode)}, {"Length", Pre(kInt)}}),
    Record(ListNode, List, "ListNode", "ListNode",
           {{"Value", Pre(kString)}, {"Prev", Own(ListNode)}, {"Next", Own(ListNode)}}),
    Record(SetValue, Set, "SetValue", "SetValue", {{"Data", Own(MemberMap)}}),
    Record(EmptyRecord, Set, "", "a set member's record", {}),
    MapOf(MemberMap, Set, "map[string]struct {}", "a set's member map", Pre(kString), Own(EmptyRecord)),
    Record(ZSetValue, ZSet, "ZSetValue", "ZSetValue", {{"Dict", Own(ScoreMap)}, {"List", Own(NodeSeq)}}),
    Record(ZSetNode, ZSet, "", "ZSetNode", {{"Member", Pre(kString)}, {"Score", Pre(kFloat)}}),
    MapOf(ScoreMap, ZSet, "map[string]*cache.ZSetNode", "a sorted set's Dict", Pre(kString), Own(ZSetNode)),
    SliceOf(NodeSeq, ZSet, "[]*cache.ZSetNode", "a sorted set's List", Own(ZSetNode)),
};

struct GroupDesc {
  TypeGroup group;
  DataType kind;              // None: the snapshot record's own group
  std::string_view kindName;  // what an entry's value carries
  SnapType root;              // the record a value of the kind is
};

// In TypeGroup order.
inline constexpr GroupDesc kGroups[] = {
    {Snapshot, DataType::None, "", RdbData},
    {String, DataType::String, "*cache.StringValue", StringValue},
    {Hash, DataType::Hash, "*cache.HashValue", HashValue},
    {List, DataType::List, "*cache.ListValue", ListValue},
    {Set, DataType::Set, "*cache.SetValue", SetValue},
    {ZSet, DataType::ZSet, "*cache.ZSetValue", ZSetValue},
};
}  // namespace table

static_assert(std::size(table::kTypes) == kSnapTypes && std::size(table::kGroups) == kTypeGroups);
static_assert([] {
  for (size_t i = 0; i < kSnapTypes; ++i) {
    if (static_cast<size_t>(table::kTypes[i].type) != i) return false;
  }
  for (size_t i = 0; i < kTypeGroups; ++i) {
    if (static_cast<size_t>(table::kGroups[i].group) != i) return false;
  }
  return true;
}());

constexpr const TypeDesc& Describe(SnapType type) { return table::kTypes[static_cast<size_t>(type)]; }
constexpr const table::GroupDesc& Describe(TypeGroup group) { return table::kGroups[static_cast<size_t>(group)]; }

// A record's field number by name; a name not in the table does not compile.
consteval int FieldNumber(SnapType record, std::string_view name) {
  const auto fields = Describe(record).Fields();
  for (size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].name == name) return static_cast<int>(i);
  }
  throw "no such field";
}

// The field numbers the writer and the reader name.
namespace field {
inline constexpr int kNone = -1;     // before a record's first field
inline constexpr int kElement = -2;  // not a record's: a map's key or element, a sequence's element
inline constexpr int kRdbDataDatabases = FieldNumber(SnapType::RdbData, "Databases");
inline constexpr int kRdbDataVersion = FieldNumber(SnapType::RdbData, "Version");
inline constexpr int kRdbDataSaveTime = FieldNumber(SnapType::RdbData, "SaveTime");
inline constexpr int kCacheItemValue = FieldNumber(SnapType::CacheItem, "Value");
inline constexpr int kCacheItemExpiration = FieldNumber(SnapType::CacheItem, "Expiration");
inline constexpr int kStringValueData = FieldNumber(SnapType::StringValue, "Data");
inline constexpr int kHashValueData = FieldNumber(SnapType::HashValue, "Data");
inline constexpr int kListValueHead = FieldNumber(SnapType::ListValue, "Head");
inline constexpr int kListValueTail = FieldNumber(SnapType::ListValue, "Tail");
inline constexpr int kListValueLength = FieldNumber(SnapType::ListValue, "Length");
inline constexpr int kListNodeValue = FieldNumber(SnapType::ListNode, "Value");
inline constexpr int kListNodePrev = FieldNumber(SnapType::ListNode, "Prev");
inline constexpr int kListNodeNext = FieldNumber(SnapType::ListNode, "Next");
inline constexpr int kSetValueData = FieldNumber(SnapType::SetValue, "Data");
inline constexpr int kZSetValueDict = FieldNumber(SnapType::ZSetValue, "Dict");
inline constexpr int kZSetValueList = FieldNumber(SnapType::ZSetValue, "List");
inline constexpr int kZSetNodeMember = FieldNumber(SnapType::ZSetNode, "Member");
inline constexpr int kZSetNodeScore = FieldNumber(SnapType::ZSetNode, "Score");

// The byte that moves a record on from field `last` to field `next`.
constexpr char Delta(int last, int next) { return static_cast<char>(next - last); }
}  // namespace field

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
