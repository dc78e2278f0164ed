/*
 * Reads a snapshot file's type definitions and binds each file type to what the reader makes of
 * it. ReadDefinition parses one definition per call, stores it in defStore_ and indexes it by
 * number in types_. Bind then walks from a top type through a worklist. Shaped makes one Binding
 * per pair of file type and table description, and MakeChild checks each field, key or element
 * against what is expected there. Bindings are cached in bindings_, so a type met twice, or one
 * that reaches itself, is bound once. Every type Bind reaches must already be defined, or it fails
 * with "is not defined".
 */
#include "cache/rdb/snapshot_bindings.h"

#include <span>

namespace quorvel::cache::rdb {
namespace {

// Reads a record of a definition, calling onField(field number) for each
// field present; the callback reads the field's value.
template <class F>
void ReadDefRecord(Cursor& in, uint64_t fieldCount, F&& onField) {
  // Field numbers come as deltas from the last one. With fieldCount 3, deltas 1, 2, 0 give
  // onField(0), then onField(2), then the end. Comparing against fieldCount - field rejects a
  // field past the end without computing field + delta, which could overflow.
  uint64_t field = 0;  // last field + 1
  for (;;) {
    const uint64_t delta = in.ReadUint();
    if (delta == 0) return;
    if (delta > fieldCount - field) Fail("malformed type definition");
    field += delta;
    onField(field - 1);
  }
}

// The definition header. The number it names is not used: the number in
// front of the definition is the one that counts.
void ReadHeader(Cursor& in) {
  // Field 0 is the name's bytes and field 1 a number; both are read only to step past them.
  ReadDefRecord(in, 2, [&](uint64_t f) {
    if (f == 0) in.ReadBytes();
    else in.ReadInt();
  });
}

bool IsPredefined(int64_t type) { return type >= wire::kBool && type <= wire::kInterface; }

std::string ExpectName(Expect expect) {
  if (expect.own != nullptr) return std::string(expect.own->what);
  switch (expect.predefined) {
    case wire::kInt:
      return "an integer";
    case wire::kString:
      return "a string";
    case wire::kFloat:
      return "a float";
    case wire::kInterface:
      return "an interface value";
    // A Skip expectation (predefined 0) lands here, as does any predefined type not named above.
    default:
      return "an unknown field";
  }
}

[[noreturn]] void Misfit(int64_t type, Expect expect) {
  Fail("type " + std::to_string(type) + " does not fit " + ExpectName(expect));
}

Expect ExpectOf(TypeRef ref) { return ref.IsOwn() ? Expect{&Describe(ref.own), 0} : Expect{nullptr, ref.predefined}; }

}  // namespace

void FileTypes::ReadDefinition(Cursor& in, int64_t negated) {
  // Negating in unsigned arithmetic brings back the number without overflow, even for the most
  // negative int64. Numbers below kFirstUserType belong to predefined types.
  const uint64_t id = Negate(negated);
  if (id < wire::kFirstUserType) Fail("definition of type " + std::to_string(id) + ": number below 64");
  const auto number = static_cast<int64_t>(id);
  if (types_.contains(number)) Fail("type " + std::to_string(id) + " defined twice");
  TypeDef def;
  // Exactly one variant field (array, slice, struct, map or custom) must be present. Zero or two
  // fail at the check after the loop.
  int present = 0;
  ReadDefRecord(in, wire::kDefFieldCount, [&](uint64_t which) {
    ++present;
    switch (which) {
      case wire::kDefArray:
        def.shape = Shape::Array;
        ReadDefRecord(in, 3, [&](uint64_t f) {
          if (f == 0) ReadHeader(in);
          else if (f == 1) def.elem = in.ReadInt();
          else {
            const int64_t length = in.ReadInt();
            // A negative length is rejected before the cast, which would otherwise turn it into a
            // huge unsigned length.
            if (length < 0) Fail("malformed type definition");
            def.length = static_cast<uint64_t>(length);
          }
        });
        break;
      case wire::kDefSlice:
        def.shape = Shape::Slice;
        ReadDefRecord(in, 2, [&](uint64_t f) {
          if (f == 0) ReadHeader(in);
          else def.elem = in.ReadInt();
        });
        break;
      case wire::kDefStruct:
        def.shape = Shape::Record;
        ReadDefRecord(in, 2, [&](uint64_t f) {
          // Field 0 is the header; field 1 is the list of fields.
          if (f == 0) return ReadHeader(in);
          const uint64_t count = in.ReadCount();
          for (uint64_t i = 0; i < count; ++i) {
            // A field record missing its name or type keeps the empty string or type 0.
            std::pair<std::string, int64_t> field;
            ReadDefRecord(in, 2, [&](uint64_t g) {
              if (g == 0) field.first = std::string(in.ReadBytes());
              else field.second = in.ReadInt();
            });
            def.fields.push_back(std::move(field));
          }
        });
        break;
      case wire::kDefMap:
        def.shape = Shape::Map;
        ReadDefRecord(in, 3, [&](uint64_t f) {
          if (f == 0) ReadHeader(in);
          else if (f == 1) def.key = in.ReadInt();
          else def.elem = in.ReadInt();
        });
        break;
      default:  // custom-encoded: the value is a byte string
        def.shape = Shape::Opaque;
        ReadDefRecord(in, 1, [&](uint64_t) { ReadHeader(in); });
        break;
    }
  });
  if (present != 1) Fail("malformed type definition");
  // defStore_ is a deque, so the TypeDef pointers held in types_ and in bindings stay valid as
  // more definitions are added.
  types_.emplace(number, &defStore_.emplace_back(std::move(def)));
}

int64_t FileTypes::TypeNumber(const TypeDef* def) const {
  // A linear search is acceptable because it runs only to build error texts. It returns 0 when no
  // number matches.
  for (const auto& [id, d] : types_) {
    if (d == def) return id;
  }
  return 0;
}

// The binding of a composite type; made and shape-checked when first met.
Binding* FileTypes::Shaped(int64_t type, const TypeDesc* desc, std::vector<Binding*>& todo) {
  // The key pairs type with desc, so one file type read as two different descriptions gets two
  // bindings.
  auto found = bindings_.find(std::pair(type, desc));
  if (found != bindings_.end()) return found->second;
  auto def = types_.find(type);
  if (def == types_.end()) Fail("type " + std::to_string(type) + " is not defined");
  // A null desc accepts any shape, because the value is only decoded and dropped.
  if (desc != nullptr && desc->shape != def->second->shape) Misfit(type, Expect{desc, 0});
  Binding& b = bindingStore_.emplace_back();
  b.def = def->second;
  b.desc = desc;
  // The binding is registered before its children are made, so a type that reaches itself finds it
  // here instead of looping.
  bindings_.emplace(std::pair(type, desc), &b);
  todo.push_back(&b);
  return &b;
}

Child FileTypes::MakeChild(int64_t type, Expect expect, int field, std::vector<Binding*>& todo) {
  Child child{type, nullptr, field, expect.Skip()};
  if (type < wire::kFirstUserType) {
    // A Skip expectation accepts any predefined number. Otherwise the number must equal the
    // expected one: expecting kString, a file kInt misfits.
    const bool fits = expect.Skip() ? IsPredefined(type) : expect.own == nullptr && type == expect.predefined;
    if (!fits) Misfit(type, expect);
  } else {
    // A composite type where a predefined one is expected misfits. Under Skip, own is null and the
    // binding is shape-free.
    if (expect.predefined != 0) Misfit(type, expect);
    child.binding = Shaped(type, expect.own, todo);
  }
  return child;
}

// A worklist, not recursion: a file's types may nest as deep as it likes.
const Binding* FileTypes::Bind(int64_t type, const TypeDesc& desc) {
  std::vector<Binding*> todo;
  // The top value must be a composite type, never a predefined one.
  if (type < wire::kFirstUserType) Misfit(type, Expect{&desc, 0});
  Binding* top = Shaped(type, &desc, todo);
  while (!todo.empty()) {
    Binding* b = todo.back();
    todo.pop_back();
    const TypeDef& def = *b->def;
    switch (def.shape) {
      case Shape::Record: {
        const auto known = b->desc != nullptr ? b->desc->Fields() : std::span<const FieldDesc>();
        b->fields.reserve(def.fields.size());
        bool matched = false;
        for (const auto& [name, fieldType] : def.fields) {
          int number = kUnknownField;
          Expect expect;
          // Fields are matched by name. A file field the table lacks keeps kUnknownField and a
          // Skip expectation, so it is decoded and dropped.
          for (size_t i = 0; i < known.size(); ++i) {
            if (known[i].name == name) {
              number = static_cast<int>(i);
              expect = ExpectOf(known[i].type);
              matched = true;
            }
          }
          b->fields.push_back(MakeChild(fieldType, expect, number, todo));
        }
        // A record with fields, none of them known, is some other record.
        if (!matched && !known.empty() && !def.fields.empty()) {
          Fail("type " + std::to_string(TypeNumber(b->def)) + " does not fit " + std::string(b->desc->what) +
               ": no field in common");
        }
        break;
      }
      case Shape::Map:
        // Key and element both carry field::kElement; the builders tell them apart by the callback
        // they receive.
        b->key = MakeChild(def.key, b->desc != nullptr ? ExpectOf(b->desc->key) : Expect{}, field::kElement, todo);
        b->elem = MakeChild(def.elem, b->desc != nullptr ? ExpectOf(b->desc->elem) : Expect{}, field::kElement, todo);
        break;
      case Shape::Slice:
      case Shape::Array:
        b->elem = MakeChild(def.elem, b->desc != nullptr ? ExpectOf(b->desc->elem) : Expect{}, field::kElement, todo);
        break;
      case Shape::Opaque:
        break;
    }
  }
  return top;
}

}  // namespace quorvel::cache::rdb
