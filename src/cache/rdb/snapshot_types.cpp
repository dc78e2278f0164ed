/*
 * Derives, at compile time, two orders of the table's types for each group by walking depth first
 * from the group's root record. These orders fix which numbers a group's types receive and the
 * order their definitions are written in. TypeNumbers hands out numbers per process under a mutex,
 * and the Append functions encode definitions that refer to one another through those numbers.
 */
#include "cache/rdb/snapshot_types.h"

#include <cstdlib>

#include "cache/rdb/wire.h"

namespace quorvel::cache::rdb {
namespace {

// Both orders of every group, one group after the other, found by walking
// each group's types depth first from the record its values are.
struct Orders {
  std::array<SnapType, kSnapTypes> numbering{};
  std::array<SnapType, kSnapTypes> definitions{};
  std::array<size_t, kTypeGroups + 1> start{};  // where each group starts in both
};

struct Walk {
  Orders& orders;
  std::array<bool, kSnapTypes> seen{};
  size_t numbered = 0;
  size_t defined = 0;

  // Visits only the table's own types of this group that are not yet seen, so each type lands once
  // in each order. For example, the ZSet group numbers ZSetValue, ZSetNode, ScoreMap, NodeSeq but
  // defines ZSetValue, ScoreMap, ZSetNode, NodeSeq.
  constexpr void Visit(TypeRef ref, TypeGroup group) {
    if (!ref.IsOwn() || Describe(ref.own).group != group || seen[static_cast<size_t>(ref.own)]) return;
    const TypeDesc& d = Describe(ref.own);
    seen[static_cast<size_t>(d.type)] = true;
    orders.definitions[defined++] = d.type;
    if (d.shape == Shape::Record) orders.numbering[numbered++] = d.type;
    for (const FieldDesc& f : d.Fields()) Visit(f.type, group);
    if (d.shape == Shape::Map) Visit(d.key, group);
    if (d.shape != Shape::Record) {
      Visit(d.elem, group);
      orders.numbering[numbered++] = d.type;
    }
  }
};

constexpr Orders MakeOrders() {
  Orders orders;
  Walk walk{orders};
  for (const table::GroupDesc& g : table::kGroups) {
    // Groups are walked in TypeGroup order. Each visit adds to both orders, so one start index
    // serves both arrays.
    orders.start[static_cast<size_t>(g.group)] = walk.numbered;
    walk.Visit(Own(g.root), g.group);
  }
  orders.start[kTypeGroups] = walk.numbered;
  return orders;
}

constexpr Orders kOrders = MakeOrders();

// Every type of the table belongs to the group of a record it is reached from.
static_assert(kOrders.start[kTypeGroups] == kSnapTypes);

// Group g spans start[g] up to start[g+1], which is why start holds one more slot than there are
// groups.
std::span<const SnapType> Slice(const std::array<SnapType, kSnapTypes>& order, TypeGroup group) {
  const auto g = static_cast<size_t>(group);
  return {order.data() + kOrders.start[g], kOrders.start[g + 1] - kOrders.start[g]};
}

// An own type gives its number in this run, which is 0 if its group has none yet. A predefined
// type gives its wire id.
int64_t Resolve(TypeRef ref, const TypeNumbers::Numbers& numbers) {
  return ref.IsOwn() ? numbers[static_cast<size_t>(ref.own)] : ref.predefined;
}

// The definition header: name (left out when empty) and the type's number.
void AppendHeader(std::string& out, std::string_view name, int64_t id) {
  // If the name is present, deltas of 1 and 1 reach the name and then the id. If it is empty, a
  // single delta of 2 jumps straight to the id.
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

void AppendRecordDef(std::string& out, const TypeDesc& d, int64_t id, const TypeNumbers::Numbers& numbers) {
  // The delta from kNone (-1) to field kDefStruct picks the struct variant of the definition
  // record.
  out.push_back(wire::kDefStruct + 1);
  AppendHeader(out, d.name, id);
  const auto fields = d.Fields();
  // A record without fields leaves the field list out entirely.
  if (!fields.empty()) {
    out.push_back(1);
    wire::AppendUint(out, fields.size());
    for (const FieldDesc& field : fields) {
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

void AppendMapDef(std::string& out, const TypeDesc& d, int64_t id, const TypeNumbers::Numbers& numbers) {
  out.push_back(wire::kDefMap + 1);
  AppendHeader(out, d.name, id);
  out.push_back(1);
  wire::AppendInt(out, Resolve(d.key, numbers));
  out.push_back(1);
  wire::AppendInt(out, Resolve(d.elem, numbers));
  out.push_back(0);
  out.push_back(0);
}

void AppendSliceDef(std::string& out, const TypeDesc& d, int64_t id, const TypeNumbers::Numbers& numbers) {
  out.push_back(wire::kDefSlice + 1);
  AppendHeader(out, d.name, id);
  out.push_back(1);
  wire::AppendInt(out, Resolve(d.elem, numbers));
  out.push_back(0);
  out.push_back(0);
}

}  // namespace

TypeGroup GroupOf(DataType kind) {
  for (const table::GroupDesc& g : table::kGroups) {
    // None never matches, so any kind outside the five aborts.
    if (g.kind == kind && kind != DataType::None) return g.group;
  }
  std::abort();  // a stored value always has one of the five kinds
}

std::span<const SnapType> NumberingOrder(TypeGroup group) { return Slice(kOrders.numbering, group); }
std::span<const SnapType> DefinitionOrder(TypeGroup group) { return Slice(kOrders.definitions, group); }

std::string_view KindName(DataType kind) {
  for (const table::GroupDesc& g : table::kGroups) {
    // Gives "" for None, and an empty view for a kind not in the table.
    if (g.kind == kind) return g.kindName;
  }
  return {};
}

TypeNumbers::Numbers TypeNumbers::Assign(TypeGroup group) {
  std::lock_guard lock(mu_);
  for (SnapType type : NumberingOrder(group)) {
    int64_t& number = numbers_[static_cast<size_t>(type)];
    // With next_ starting at 64, a first Assign(Snapshot) gives RdbData 64, CacheItem 65, EntryMap
    // 66 and DatabaseMap 67. Numbers already given keep their value.
    if (number == 0) number = next_++;
  }
  // Returns a copy taken under the lock, so callers read it without holding mu_.
  return numbers_;
}

TypeNumbers& RunTypeNumbers() {
  static TypeNumbers numbers;
  return numbers;
}

void AppendDefinition(std::string& out, SnapType type, const TypeNumbers::Numbers& numbers) {
  const int64_t id = numbers[static_cast<size_t>(type)];
  // The negated id is what lets the reader tell a definition (id < 0) from a value.
  wire::AppendInt(out, -id);
  const TypeDesc& d = Describe(type);
  switch (d.shape) {
    case Shape::Record:
      return AppendRecordDef(out, d, id, numbers);
    case Shape::Map:
      return AppendMapDef(out, d, id, numbers);
    case Shape::Slice:
      return AppendSliceDef(out, d, id, numbers);
    case Shape::Array:
    case Shape::Opaque:
      break;  // only files define these
  }
  std::abort();
}

}  // namespace quorvel::cache::rdb
