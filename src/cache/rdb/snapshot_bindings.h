#pragma once

// The type definitions a snapshot file carries, and each type bound to what
// the reader makes of it: one of the table's types (snapshot_types.h), a
// primitive it keeps, or nothing (decoded by the definition and dropped).
// Record fields are matched to the table's by name, so a file may number its
// types and order its fields as it likes and carry fields the table lacks.

#include <cstdint>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "cache/rdb/snapshot_cursor.h"
#include "cache/rdb/snapshot_types.h"

namespace quorvel::cache::rdb {

// A type definition as read from the file.
struct TypeDef {
  Shape shape = Shape::Record;
  std::vector<std::pair<std::string, int64_t>> fields;  // record: name, type
  int64_t key = 0;                                      // map
  int64_t elem = 0;                                     // map, slice, array
  uint64_t length = 0;                                  // array
};

// What a value is expected to be: one of the table's types, a predefined
// type, or anything (kept as nothing).
struct Expect {
  const TypeDesc* own = nullptr;
  int64_t predefined = 0;
  bool Skip() const { return own == nullptr && predefined == 0; }
};

// A field of a record (or the key or element of a map, slice or array) as
// the file types it and as it is read.
struct Binding;
inline constexpr int kUnknownField = -1;
struct Child {
  int64_t type = 0;                  // the file's number
  const Binding* binding = nullptr;  // null for a predefined type
  int field = kUnknownField;         // the table's field number, or field::kElement
  bool skip = true;                  // decoded and dropped
};

// A file's composite type checked against what it is read as (desc null:
// decoded and dropped), with the same for each of its fields or its key and
// element.
struct Binding {
  const TypeDef* def = nullptr;
  const TypeDesc* desc = nullptr;
  std::vector<Child> fields;
  Child key;
  Child elem;
};

class FileTypes {
 public:
  // Reads the definition of the type numbered -negated; the cursor is just
  // past that number.
  void ReadDefinition(Cursor& in, int64_t negated);

  // Checks that the file's `type` fits `desc`, and so do all the types it
  // reaches without passing through an interface value.
  const Binding* Bind(int64_t type, const TypeDesc& desc);

  // The file's number of a definition, for error texts.
  int64_t TypeNumber(const TypeDef* def) const;

  static uint64_t Negate(int64_t id) { return 0 - static_cast<uint64_t>(id); }

 private:
  Binding* Shaped(int64_t type, const TypeDesc* desc, std::vector<Binding*>& todo);
  Child MakeChild(int64_t type, Expect expect, int field, std::vector<Binding*>& todo);

  std::deque<TypeDef> defStore_;
  absl::flat_hash_map<int64_t, const TypeDef*> types_;
  absl::flat_hash_map<std::pair<int64_t, const TypeDesc*>, Binding*> bindings_;
  std::deque<Binding> bindingStore_;
};

}  // namespace quorvel::cache::rdb
