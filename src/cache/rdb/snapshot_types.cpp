#include "cache/rdb/snapshot_types.h"

#include <cstdlib>
#include <initializer_list>

#include "cache/rdb/wire.h"

namespace quorvel::cache::rdb {
namespace {

using enum SnapType;

constexpr SnapType kNumbering[] = {
    RdbData, CacheItem, EntryMap, DatabaseMap,     // snapshot
    StringValue,                                   // string
    HashValue, FieldMap,                           // hash
    ListValue, ListNode,                           // list
    SetValue, EmptyRecord, MemberMap,              // set
    ZSetValue, ZSetNode, ScoreMap, NodeSeq,        // sorted set
};
constexpr SnapType kDefinitions[] = {
    RdbData, DatabaseMap, EntryMap, CacheItem,
    StringValue,
    HashValue, FieldMap,
    ListValue, ListNode,
    SetValue, MemberMap, EmptyRecord,
    ZSetValue, ScoreMap, ZSetNode, NodeSeq,
};
// Where each group starts in both tables, and its size.
constexpr size_t kGroupStart[] = {0, 4, 5, 7, 9, 12, 16};

std::span<const SnapType> Slice(const SnapType* table, TypeGroup group) {
  const auto g = static_cast<size_t>(group);
  return {table + kGroupStart[g], kGroupStart[g + 1] - kGroupStart[g]};
}

// A reference from a definition to another type: predefined or one of ours.
struct Ref {
  bool own;
  int64_t predefined;
  SnapType type;
};
constexpr Ref Pre(int64_t id) { return {false, id, RdbData}; }
constexpr Ref Own(SnapType t) { return {true, 0, t}; }

struct Field {
  std::string_view name;
  Ref type;
};

int64_t Resolve(Ref ref, const TypeNumbers::Numbers& numbers) {
  return ref.own ? numbers[static_cast<size_t>(ref.type)] : ref.predefined;
}

// The definition header: name (left out when empty) and the type's number.
void AppendHeader(std::string& out, std::string_view name, int64_t id) {
  out.push_back(1);  // field 0 of the inner definition: the header
  if (!name.empty()) {
    out.push_back(1);
    wire::AppendString(out, name);
    out.push_back(1);
  } else {
    out.push_back(2);
  }
  wire::AppendInt(out, id);
  out.push_back(0);
}

void AppendRecordDef(std::string& out, std::string_view name, int64_t id, std::initializer_list<Field> fields,
                     const TypeNumbers::Numbers& numbers) {
  out.push_back(wire::kDefStruct + 1);
  AppendHeader(out, name, id);
  if (fields.size() != 0) {
    out.push_back(1);
    wire::AppendUint(out, fields.size());
    for (const Field& field : fields) {
      out.push_back(1);
      wire::AppendString(out, field.name);
      out.push_back(1);
      wire::AppendInt(out, Resolve(field.type, numbers));
      out.push_back(0);
    }
  }
  out.push_back(0);  // end of the record definition
  out.push_back(0);  // end of the type definition record
}

void AppendMapDef(std::string& out, std::string_view name, int64_t id, Ref key, Ref elem,
                  const TypeNumbers::Numbers& numbers) {
  out.push_back(wire::kDefMap + 1);
  AppendHeader(out, name, id);
  out.push_back(1);
  wire::AppendInt(out, Resolve(key, numbers));
  out.push_back(1);
  wire::AppendInt(out, Resolve(elem, numbers));
  out.push_back(0);
  out.push_back(0);
}

void AppendSliceDef(std::string& out, std::string_view name, int64_t id, Ref elem,
                    const TypeNumbers::Numbers& numbers) {
  out.push_back(wire::kDefSlice + 1);
  AppendHeader(out, name, id);
  out.push_back(1);
  wire::AppendInt(out, Resolve(elem, numbers));
  out.push_back(0);
  out.push_back(0);
}

}  // namespace

TypeGroup GroupOf(DataType kind) {
  switch (kind) {
    case DataType::String:
      return TypeGroup::String;
    case DataType::Hash:
      return TypeGroup::Hash;
    case DataType::List:
      return TypeGroup::List;
    case DataType::Set:
      return TypeGroup::Set;
    case DataType::ZSet:
      return TypeGroup::ZSet;
    case DataType::None:
      break;
  }
  std::abort();  // a stored value always has one of the five kinds
}

std::span<const SnapType> NumberingOrder(TypeGroup group) { return Slice(kNumbering, group); }
std::span<const SnapType> DefinitionOrder(TypeGroup group) { return Slice(kDefinitions, group); }

std::string_view KindName(DataType kind) {
  switch (kind) {
    case DataType::String:
      return "*cache.StringValue";
    case DataType::Hash:
      return "*cache.HashValue";
    case DataType::List:
      return "*cache.ListValue";
    case DataType::Set:
      return "*cache.SetValue";
    case DataType::ZSet:
      return "*cache.ZSetValue";
    case DataType::None:
      break;
  }
  return {};
}

TypeNumbers::Numbers TypeNumbers::Assign(TypeGroup group) {
  std::lock_guard lock(mu_);
  for (SnapType type : NumberingOrder(group)) {
    int64_t& number = numbers_[static_cast<size_t>(type)];
    if (number == 0) number = next_++;
  }
  return numbers_;
}

TypeNumbers& RunTypeNumbers() {
  static TypeNumbers numbers;
  return numbers;
}

void AppendDefinition(std::string& out, SnapType type, const TypeNumbers::Numbers& numbers) {
  const int64_t id = numbers[static_cast<size_t>(type)];
  wire::AppendInt(out, -id);
  switch (type) {
    case RdbData:
      return AppendRecordDef(out, "rdbData", id,
                             {{"Databases", Own(DatabaseMap)}, {"Version", Pre(wire::kString)},
                              {"SaveTime", Pre(wire::kInt)}},
                             numbers);
    case DatabaseMap:
      return AppendMapDef(out, "map[int]map[string]*cache.CacheItem", id, Pre(wire::kInt), Own(EntryMap), numbers);
    case EntryMap:
      return AppendMapDef(out, "", id, Pre(wire::kString), Own(CacheItem), numbers);
    case CacheItem:
      return AppendRecordDef(out, "", id, {{"Value", Pre(wire::kInterface)}, {"Expiration", Pre(wire::kInt)}},
                             numbers);
    case StringValue:
      return AppendRecordDef(out, "StringValue", id, {{"Data", Pre(wire::kString)}}, numbers);
    case HashValue:
      return AppendRecordDef(out, "HashValue", id, {{"Data", Own(FieldMap)}}, numbers);
    case FieldMap:
      return AppendMapDef(out, "map[string]string", id, Pre(wire::kString), Pre(wire::kString), numbers);
    case ListValue:
      return AppendRecordDef(out, "ListValue", id,
                             {{"Head", Own(ListNode)}, {"Tail", Own(ListNode)}, {"Length", Pre(wire::kInt)}},
                             numbers);
    case ListNode:
      return AppendRecordDef(out, "ListNode", id,
                             {{"Value", Pre(wire::kString)}, {"Prev", Own(ListNode)}, {"Next", Own(ListNode)}},
                             numbers);
    case SetValue:
      return AppendRecordDef(out, "SetValue", id, {{"Data", Own(MemberMap)}}, numbers);
    case EmptyRecord:
      return AppendRecordDef(out, "", id, {}, numbers);
    case MemberMap:
      return AppendMapDef(out, "map[string]struct {}", id, Pre(wire::kString), Own(EmptyRecord), numbers);
    case ZSetValue:
      return AppendRecordDef(out, "ZSetValue", id, {{"Dict", Own(ScoreMap)}, {"List", Own(NodeSeq)}}, numbers);
    case ZSetNode:
      return AppendRecordDef(out, "", id, {{"Member", Pre(wire::kString)}, {"Score", Pre(wire::kFloat)}},
                             numbers);
    case ScoreMap:
      return AppendMapDef(out, "map[string]*cache.ZSetNode", id, Pre(wire::kString), Own(ZSetNode), numbers);
    case NodeSeq:
      return AppendSliceDef(out, "[]*cache.ZSetNode", id, Own(ZSetNode), numbers);
  }
}

}  // namespace quorvel::cache::rdb
