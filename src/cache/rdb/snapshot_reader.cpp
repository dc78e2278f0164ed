#include "cache/rdb/snapshot_reader.h"

#include <algorithm>
#include <array>
#include <deque>
#include <new>
#include <utility>

#include <absl/container/flat_hash_map.h>

#include "cache/rdb/snapshot_types.h"
#include "cache/rdb/wire.h"
#include "cache/entry.h"
#include "cache/types/hash_value.h"
#include "cache/types/list_value.h"
#include "cache/types/set_value.h"
#include "cache/types/string_value.h"
#include "cache/types/zset_value.h"

// The reader follows the type definitions in the file: it never assumes a
// type number, matches record fields by name, and decodes fields it does not
// know by their definitions and drops them. Nesting in the file (a list's
// chain of nodes, records inside records) is walked with an explicit stack,
// never by recursion, and no count or length is trusted before it has been
// checked against the bytes that can still hold it.

namespace quorvel::cache::rdb {
namespace {

struct Failure {
  std::string text;
};

[[noreturn]] void Fail(std::string text) { throw Failure{std::move(text)}; }

// ---------------------------------------------------------------------------
// Type definitions as read from the file.

enum class Shape : uint8_t { Record, Map, Slice, Array, Opaque };

struct TypeDef {
  Shape shape = Shape::Record;
  std::vector<std::pair<std::string, int64_t>> fields;  // record: name, type
  int64_t key = 0;                                      // map
  int64_t elem = 0;                                     // map, slice, array
  uint64_t length = 0;                                  // array
};

// What the reader makes of a value: a part of the snapshot it builds, a
// primitive it stores, or Skip (decode by the definition, keep nothing).
enum class Sem : uint8_t {
  Skip,
  Int,
  Str,
  Float,
  Iface,
  Root,
  DbMap,
  EntryMap,
  Item,
  StringRec,
  HashRec,
  FieldMap,
  ListRec,
  ListNode,
  SetRec,
  MemberMap,
  AnyRecord,
  ZSetRec,
  ScoreMap,
  ZNode,
  NodeSeq,
};

bool IsRecordSem(Sem sem) {
  switch (sem) {
    case Sem::Root:
    case Sem::Item:
    case Sem::StringRec:
    case Sem::HashRec:
    case Sem::ListRec:
    case Sem::ListNode:
    case Sem::SetRec:
    case Sem::AnyRecord:
    case Sem::ZSetRec:
    case Sem::ZNode:
      return true;
    default:
      return false;
  }
}

bool IsMapSem(Sem sem) {
  return sem == Sem::DbMap || sem == Sem::EntryMap || sem == Sem::FieldMap || sem == Sem::MemberMap ||
         sem == Sem::ScoreMap;
}

const char* SemName(Sem sem) {
  switch (sem) {
    case Sem::Skip:
      return "an unknown field";
    case Sem::Int:
      return "an integer";
    case Sem::Str:
      return "a string";
    case Sem::Float:
      return "a float";
    case Sem::Iface:
      return "an interface value";
    case Sem::Root:
      return "rdbData";
    case Sem::DbMap:
      return "the database map";
    case Sem::EntryMap:
      return "an entry map";
    case Sem::Item:
      return "CacheItem";
    case Sem::StringRec:
      return "StringValue";
    case Sem::HashRec:
      return "HashValue";
    case Sem::FieldMap:
      return "a hash's field map";
    case Sem::ListRec:
      return "ListValue";
    case Sem::ListNode:
      return "ListNode";
    case Sem::SetRec:
      return "SetValue";
    case Sem::MemberMap:
      return "a set's member map";
    case Sem::AnyRecord:
      return "a set member's record";
    case Sem::ZSetRec:
      return "ZSetValue";
    case Sem::ScoreMap:
      return "a sorted set's Dict";
    case Sem::ZNode:
      return "ZSetNode";
    case Sem::NodeSeq:
      return "a sorted set's List";
  }
  return "?";
}

// The fields a record sem knows, by name, with what each one is.
struct KnownField {
  std::string_view name;
  Sem sem;
};

std::span<const KnownField> KnownFields(Sem sem) {
  static constexpr KnownField kRoot[] = {{"Databases", Sem::DbMap}, {"Version", Sem::Str}, {"SaveTime", Sem::Int}};
  static constexpr KnownField kItem[] = {{"Value", Sem::Iface}, {"Expiration", Sem::Int}};
  static constexpr KnownField kString[] = {{"Data", Sem::Str}};
  static constexpr KnownField kHash[] = {{"Data", Sem::FieldMap}};
  static constexpr KnownField kList[] = {{"Head", Sem::ListNode}, {"Tail", Sem::ListNode}, {"Length", Sem::Int}};
  static constexpr KnownField kNode[] = {{"Value", Sem::Str}, {"Prev", Sem::ListNode}, {"Next", Sem::ListNode}};
  static constexpr KnownField kSet[] = {{"Data", Sem::MemberMap}};
  static constexpr KnownField kZSet[] = {{"Dict", Sem::ScoreMap}, {"List", Sem::NodeSeq}};
  static constexpr KnownField kZNode[] = {{"Member", Sem::Str}, {"Score", Sem::Float}};
  switch (sem) {
    case Sem::Root:
      return kRoot;
    case Sem::Item:
      return kItem;
    case Sem::StringRec:
      return kString;
    case Sem::HashRec:
      return kHash;
    case Sem::ListRec:
      return kList;
    case Sem::ListNode:
      return kNode;
    case Sem::SetRec:
      return kSet;
    case Sem::ZSetRec:
      return kZSet;
    case Sem::ZNode:
      return kZNode;
    default:
      return {};
  }
}

// Key and element of the map sems; element of the sequence.
std::pair<Sem, Sem> MapParts(Sem sem) {
  switch (sem) {
    case Sem::DbMap:
      return {Sem::Int, Sem::EntryMap};
    case Sem::EntryMap:
      return {Sem::Str, Sem::Item};
    case Sem::FieldMap:
      return {Sem::Str, Sem::Str};
    case Sem::MemberMap:
      return {Sem::Str, Sem::AnyRecord};
    case Sem::ScoreMap:
      return {Sem::Str, Sem::ZNode};
    case Sem::NodeSeq:
      return {Sem::Skip, Sem::ZNode};
    default:
      return {Sem::Skip, Sem::Skip};
  }
}

// A field's role: its position in KnownFields, or unknown.
constexpr int8_t kUnknown = -1;
constexpr int8_t kHead = 0;             // ListValue
constexpr int8_t kPrev = 1, kNext = 2;  // ListNode
constexpr int8_t kList = 1;             // ZSetValue

// A type checked against what the reader makes of it, with the same for each
// of its fields (record) or its key and element (map, slice, array).
struct Binding;
struct Child {
  Sem sem = Sem::Skip;
  int8_t role = kUnknown;
  int64_t type = 0;
  const Binding* binding = nullptr;  // null for a predefined type
};
struct Binding {
  const TypeDef* def = nullptr;
  Sem sem = Sem::Skip;
  std::vector<Child> fields;
  Child key;
  Child elem;
};

// ---------------------------------------------------------------------------

enum class Frame : uint8_t { Record, Map, Seq, Window };
enum class ListMode : uint8_t { Head, Tail };

struct StackFrame {
  Frame frame;
  bool skip;  // decode, keep nothing
  ListMode mode = ListMode::Head;
  bool valuePending = false;  // map: the key is read, the element is next
  const Binding* binding = nullptr;
  uint64_t field = 0;  // record: last field number + 1; 0 before the first
  uint64_t left = 0;   // map, seq: elements left; window: its end
  uint64_t depth = 0;  // list node: position in its chain; window: message end to restore
  // Record: end bytes still owed by enclosing records of the same type that
  // this frame stands in for (see TailNest).
  uint64_t ends = 0;
  std::string_view key;
};

// The fewest bytes an entry with a value takes: key, field delta, the
// shortest kind name, type number, value length, record, end byte.
constexpr uint64_t kMinEntryBytes = 1 + 1 + 16 + 1 + 1 + 1 + 1;

struct KindInfo {
  DataType kind;
  Sem sem;
};
constexpr KindInfo kKinds[] = {
    {DataType::String, Sem::StringRec}, {DataType::Hash, Sem::HashRec}, {DataType::List, Sem::ListRec},
    {DataType::Set, Sem::SetRec},       {DataType::ZSet, Sem::ZSetRec},
};

class Reader {
 public:
  Reader(std::string_view file, ShortStrings shortStrings)
      : data_(reinterpret_cast<const unsigned char*>(file.data())), size_(file.size()), shortStrings_(shortStrings) {}

  Snapshot Read() {
    if (size_ == 0) Fail("EOF");
    for (;;) {
      NextMessage();
      const int64_t id = ReadInt();
      if (id < 0) {
        ReadDefinition(id);
        if (pos_ != end_) Fail("bytes follow the definition of type " + std::to_string(Negate(id)));
        continue;
      }
      const Binding* root = Bind(id, Sem::Root);
      DecodeRoot(root);
      return std::move(snapshot_);
    }
  }

 private:
  // ----- bytes and messages ------------------------------------------------

  // Moves to the next message; the current one is used up.
  void NextMessage() {
    if (windows_ != 0) Fail("a value runs past its length");
    if (pos_ >= size_) Fail("unexpected EOF");
    end_ = size_;  // the count is read from the file itself
    const uint64_t length = ReadUint();
    if (length >= wire::kTooBig) Fail("message too large");
    if (length == 0) Fail("empty message");
    if (length > size_ - pos_) Fail("unexpected EOF");
    end_ = pos_ + length;
  }

  uint64_t ReadUint() {
    if (pos_ >= end_) Fail(end_ == size_ ? "unexpected EOF" : "unexpected end of message");
    const unsigned char first = data_[pos_++];
    if (first < 128) return first;
    const size_t n = 256 - first;
    if (n > 8) Fail("integer length prefix over 8 bytes");
    if (n > end_ - pos_) Fail(end_ == size_ ? "unexpected EOF" : "unexpected end of message");
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v = (v << 8) | data_[pos_ + i];
    pos_ += n;
    return v;
  }
  int64_t ReadInt() { return wire::UnZigZag(ReadUint()); }

  std::string_view ReadBytes() {
    const uint64_t length = ReadUint();
    if (length > end_ - pos_) Fail("string runs past the end of its message");
    std::string_view s(reinterpret_cast<const char*>(data_ + pos_), length);
    pos_ += length;
    return s;
  }

  // A count of elements, each taking at least one byte of what is left of
  // the file (an entry map may go on in the messages that follow its own).
  uint64_t ReadCount() {
    const uint64_t count = ReadUint();
    if (count >= wire::kTooBig || count > size_ - pos_) Fail("count " + std::to_string(count) + " exceeds the bytes left");
    return count;
  }

  static uint64_t Negate(int64_t id) { return 0 - static_cast<uint64_t>(id); }

  // ----- definitions -------------------------------------------------------

  // Reads a record of a definition, calling onField(field number) for each
  // field present; the callback reads the field's value.
  template <class F>
  void ReadDefRecord(uint64_t fieldCount, F&& onField) {
    uint64_t field = 0;  // last field + 1
    for (;;) {
      const uint64_t delta = ReadUint();
      if (delta == 0) return;
      if (delta > fieldCount - field) Fail("malformed type definition");
      field += delta;
      onField(field - 1);
    }
  }

  // The definition header; returns the number it names (unused: the number in
  // front of the definition is the one that counts).
  void ReadHeader() {
    ReadDefRecord(2, [&](uint64_t f) {
      if (f == 0) ReadBytes();
      else ReadInt();
    });
  }

  void ReadDefinition(int64_t negated) {
    const uint64_t id = Negate(negated);
    if (id < wire::kFirstUserType) Fail("definition of type " + std::to_string(id) + ": number below 64");
    const auto number = static_cast<int64_t>(id);
    if (types_.contains(number)) Fail("type " + std::to_string(id) + " defined twice");
    TypeDef def;
    int present = 0;
    ReadDefRecord(wire::kDefFieldCount, [&](uint64_t which) {
      ++present;
      switch (which) {
        case wire::kDefArray:
          def.shape = Shape::Array;
          ReadDefRecord(3, [&](uint64_t f) {
            if (f == 0) ReadHeader();
            else if (f == 1) def.elem = ReadInt();
            else {
              const int64_t length = ReadInt();
              if (length < 0) Fail("malformed type definition");
              def.length = static_cast<uint64_t>(length);
            }
          });
          break;
        case wire::kDefSlice:
          def.shape = Shape::Slice;
          ReadDefRecord(2, [&](uint64_t f) {
            if (f == 0) ReadHeader();
            else def.elem = ReadInt();
          });
          break;
        case wire::kDefStruct:
          def.shape = Shape::Record;
          ReadDefRecord(2, [&](uint64_t f) {
            if (f == 0) return ReadHeader();
            const uint64_t count = ReadCount();
            for (uint64_t i = 0; i < count; ++i) {
              std::pair<std::string, int64_t> field;
              ReadDefRecord(2, [&](uint64_t g) {
                if (g == 0) field.first = std::string(ReadBytes());
                else field.second = ReadInt();
              });
              def.fields.push_back(std::move(field));
            }
          });
          break;
        case wire::kDefMap:
          def.shape = Shape::Map;
          ReadDefRecord(3, [&](uint64_t f) {
            if (f == 0) ReadHeader();
            else if (f == 1) def.key = ReadInt();
            else def.elem = ReadInt();
          });
          break;
        default:  // custom-encoded: the value is a byte string
          def.shape = Shape::Opaque;
          ReadDefRecord(1, [&](uint64_t) { ReadHeader(); });
          break;
      }
    });
    if (present != 1) Fail("malformed type definition");
    types_.emplace(number, &defStore_.emplace_back(std::move(def)));
  }

  // ----- binding types to what they are read as ------------------------------

  static bool IsPredefined(int64_t type) { return type >= wire::kBool && type <= wire::kInterface; }

  static bool PrimitiveFits(int64_t type, Sem sem) {
    switch (sem) {
      case Sem::Skip:
        return IsPredefined(type);
      case Sem::Int:
        return type == wire::kInt;
      case Sem::Str:
        return type == wire::kString;
      case Sem::Float:
        return type == wire::kFloat;
      case Sem::Iface:
        return type == wire::kInterface;
      default:
        return false;
    }
  }

  [[noreturn]] static void Misfit(int64_t type, Sem sem) {
    Fail("type " + std::to_string(type) + " does not fit " + SemName(sem));
  }

  // The binding of a composite type; made and shape-checked when first met.
  Binding* Shaped(int64_t type, Sem sem, std::vector<Binding*>& todo) {
    auto found = bindings_.find(std::pair(type, sem));
    if (found != bindings_.end()) return found->second;
    auto def = types_.find(type);
    if (def == types_.end()) Fail("type " + std::to_string(type) + " is not defined");
    const Shape shape = def->second->shape;
    const bool fits = sem == Sem::Skip || (IsRecordSem(sem) && shape == Shape::Record) ||
                      (IsMapSem(sem) && shape == Shape::Map) || (sem == Sem::NodeSeq && shape == Shape::Slice);
    if (!fits) Misfit(type, sem);
    Binding& b = bindingStore_.emplace_back();
    b.def = def->second;
    b.sem = sem;
    bindings_.emplace(std::pair(type, sem), &b);
    todo.push_back(&b);
    return &b;
  }

  Child MakeChild(int64_t type, Sem sem, int8_t role, std::vector<Binding*>& todo) {
    Child child{sem, role, type, nullptr};
    if (type < wire::kFirstUserType) {
      if (!PrimitiveFits(type, sem)) Misfit(type, sem);
    } else {
      if (sem == Sem::Int || sem == Sem::Str || sem == Sem::Float || sem == Sem::Iface) Misfit(type, sem);
      child.binding = Shaped(type, sem, todo);
    }
    return child;
  }

  // Checks that `type` fits `sem`, and so do all the types it reaches without
  // passing through an interface value; a worklist, not recursion.
  const Binding* Bind(int64_t type, Sem sem) {
    std::vector<Binding*> todo;
    if (type < wire::kFirstUserType) Misfit(type, sem);
    Binding* top = Shaped(type, sem, todo);
    while (!todo.empty()) {
      Binding* b = todo.back();
      todo.pop_back();
      const TypeDef& def = *b->def;
      const bool skip = b->sem == Sem::Skip || b->sem == Sem::AnyRecord;
      switch (def.shape) {
        case Shape::Record: {
          const auto known = skip ? std::span<const KnownField>() : KnownFields(b->sem);
          b->fields.reserve(def.fields.size());
          bool matched = false;
          for (const auto& [name, fieldType] : def.fields) {
            int8_t role = kUnknown;
            Sem fieldSem = Sem::Skip;
            for (size_t i = 0; i < known.size(); ++i) {
              if (known[i].name == name) {
                role = static_cast<int8_t>(i);
                fieldSem = known[i].sem;
                matched = true;
              }
            }
            b->fields.push_back(MakeChild(fieldType, fieldSem, role, todo));
          }
          // A record with fields, none of them known, is some other record.
          if (!matched && !known.empty() && !def.fields.empty()) {
            Fail("type " + std::to_string(TypeNumber(b->def)) + " does not fit " + SemName(b->sem) +
                 ": no field in common");
          }
          break;
        }
        case Shape::Map: {
          const auto [keySem, elemSem] = skip ? std::pair(Sem::Skip, Sem::Skip) : MapParts(b->sem);
          b->key = MakeChild(def.key, keySem, kUnknown, todo);
          b->elem = MakeChild(def.elem, elemSem, kUnknown, todo);
          break;
        }
        case Shape::Slice:
        case Shape::Array:
          b->elem = MakeChild(def.elem, skip ? Sem::Skip : MapParts(b->sem).second, kUnknown, todo);
          break;
        case Shape::Opaque:
          break;
      }
    }
    return top;
  }

  // ----- values ------------------------------------------------------------

  void Push(Frame frame, const Binding* binding, bool skip) {
    StackFrame f{frame, skip};
    f.binding = binding;
    stack_.push_back(f);
  }

  // Starts a composite child, or reads a primitive one at once.
  void Begin(const Child& child, bool skip) {
    if (child.binding == nullptr) return ReadPrimitive(child, skip);
    const Binding* b = child.binding;
    switch (b->def->shape) {
      case Shape::Record:
        Push(Frame::Record, b, skip);
        break;
      case Shape::Map:
        Push(Frame::Map, b, skip);
        stack_.back().left = ReadCount();
        if (!skip) ReserveFor(b->sem, stack_.back().left);
        break;
      case Shape::Slice:
        Push(Frame::Seq, b, skip);
        stack_.back().left = ReadCount();
        break;
      case Shape::Array: {
        Push(Frame::Seq, b, skip);
        const uint64_t count = ReadCount();
        if (count != b->def->length) Fail("array length does not match its definition");
        stack_.back().left = count;
        break;
      }
      case Shape::Opaque:
        ReadBytes();
        break;
    }
  }

  // Room for the elements a map announces, but never for more than the
  // bytes left could hold: an entry takes kMinEntryBytes at least, and a
  // table holding n distinct names takes several bytes a name once n is
  // large, so 8 bytes an element bounds what a file can make us reserve
  // by about what its elements would take anyway.
  void ReserveFor(Sem sem, uint64_t count) {
    const uint64_t left = size_ - pos_;
    if (sem == Sem::EntryMap) database_->reserve(std::min(count, left / kMinEntryBytes));
    if (sem == Sem::FieldMap) {
      hash_->Reserve(std::min(count, left / 8));
      fields_.reserve(2 * std::min(count, left / 8));
    }
    if (sem == Sem::MemberMap) {
      set_->Reserve(std::min(count, left / 8));
      members_.reserve(std::min(count, left / 8));
    }
    if (sem == Sem::ScoreMap) zset_->Reserve(std::min(count, left / 8));
  }

  void SkipPrimitive(int64_t type) {
    switch (type) {
      case wire::kBytes:
      case wire::kString:
        ReadBytes();
        break;
      case wire::kComplex:
        ReadUint();
        ReadUint();
        break;
      case wire::kInterface:
        ReadInterface(true);
        break;
      default:
        ReadUint();
        break;
    }
  }

  // A primitive field or key or element; stored where its role says.
  void ReadPrimitive(const Child& child, bool skip) {
    if (skip || child.sem == Sem::Skip) return SkipPrimitive(child.type);
    const StackFrame& top = stack_.back();
    const Sem parent = top.binding->sem;
    switch (child.sem) {
      case Sem::Iface:
        ReadInterface(false);
        return;
      case Sem::Int: {
        const int64_t v = ReadInt();
        if (parent == Sem::Root) snapshot_.saveTime = v;
        else if (parent == Sem::Item) entry_->expiration = v;
        return;  // a list's Length: rebuilt from the chain
      }
      case Sem::Float:
        score_ = wire::FloatFromBits(ReadUint());
        return;
      case Sem::Str: {
        const std::string_view s = ReadBytes();
        switch (parent) {
          case Sem::Root:
            snapshot_.version = std::string(s);
            break;
          case Sem::StringRec:
            if (string_ != nullptr) {
              string_->Data.assign(s);
            } else if (s.size() <= kInlineStringBytes) {
              entry_->text = s;
            } else {
              entry_->viewed = false;
              entry_->value = std::make_unique<StringValue>(std::string(s));
              string_ = static_cast<StringValue*>(entry_->value.get());
            }
            break;
          case Sem::ListNode: {
            auto& chain = top.mode == ListMode::Head ? head_ : tail_;
            chain[top.depth] = s;
            break;
          }
          default:
            break;  // a sorted-set node's Member: its Dict key is the member
        }
        return;
      }
      default:
        return;
    }
  }

  // An interface value. For an entry's Value (not skipped) the kind's value
  // object is made and its record pushed; a skipped one is passed over.
  void ReadInterface(bool skip) {
    const std::string_view name = ReadBytes();
    if (name.empty()) return;  // no value
    const KindInfo* kind = nullptr;
    for (const KindInfo& k : kKinds) {
      if (KindName(k.kind) == name) kind = &k;
    }
    if (kind == nullptr) Fail("unknown kind name \"" + std::string(name) + "\"");
    int64_t type;
    for (;;) {
      if (pos_ == end_) NextMessage();
      type = ReadInt();
      if (type >= 0) break;
      ReadDefinition(type);
      if (pos_ != end_) ReadUint();  // a byte count before the next item
    }
    const uint64_t length = ReadUint();
    if (length > end_ - pos_) Fail("value runs past the end of its message");
    if (skip) {
      pos_ += length;
      return;
    }
    const Binding* b = KindBinding(type, *kind);
    if (entry_->value || entry_->viewed) Fail("entry holds two values");
    switch (kind->kind) {
      case DataType::String:
        if (shortStrings_ == ShortStrings::Viewed) {
          entry_->viewed = true;  // until its bytes turn out long
          string_ = nullptr;
          break;
        }
        entry_->value = std::make_unique<StringValue>(std::string());
        string_ = static_cast<StringValue*>(entry_->value.get());
        break;
      case DataType::Hash:
        entry_->value = std::make_unique<HashValue>();
        hash_ = static_cast<HashValue*>(entry_->value.get());
        break;
      case DataType::List:
        entry_->value = std::make_unique<ListValue>();
        list_ = static_cast<ListValue*>(entry_->value.get());
        head_.clear();
        tail_.clear();
        headSeen_ = tailSeen_ = false;
        break;
      case DataType::Set:
        entry_->value = std::make_unique<SetValue>();
        set_ = static_cast<SetValue*>(entry_->value.get());
        break;
      case DataType::ZSet:
        entry_->value = std::make_unique<ZSetValue>();
        zset_ = static_cast<ZSetValue*>(entry_->value.get());
        break;
      case DataType::None:
        break;
    }
    // The value must end where its length says: bound the reads by it.
    StackFrame window{Frame::Window, false};
    window.left = pos_ + length;
    window.depth = end_;
    stack_.push_back(window);
    end_ = pos_ + length;
    ++windows_;
    Push(Frame::Record, b, false);
  }

  const Binding* KindBinding(int64_t type, const KindInfo& kind) {
    const auto k = static_cast<size_t>(kind.kind);
    if (lastKindType_[k] != type || lastKind_[k] == nullptr) {
      lastKind_[k] = Bind(type, kind.sem);
      lastKindType_[k] = type;
    }
    return lastKind_[k];
  }

  void DecodeRoot(const Binding* root) {
    Push(Frame::Record, root, false);
    while (!stack_.empty()) {
      switch (stack_.back().frame) {
        case Frame::Record:
          StepRecord();
          break;
        case Frame::Map:
          StepMap();
          break;
        case Frame::Seq:
          StepSeq();
          break;
        case Frame::Window:
          if (pos_ != stack_.back().left) Fail("value length does not match its record");
          end_ = stack_.back().depth;
          --windows_;
          stack_.pop_back();
          break;
      }
    }
  }

  // Reads fields until one needs a frame of its own or the record ends.
  void StepRecord() {
    for (;;) {
      StackFrame& f = stack_.back();
      const uint64_t delta = ReadUint();
      if (delta == 0) return EndRecord();
      const auto& fields = f.binding->fields;
      if (delta > fields.size() - f.field) {
        Fail("field number out of range in a record of type " + std::to_string(TypeNumber(f.binding->def)));
      }
      f.field += delta;
      const Child& child = fields[f.field - 1];
      if (child.binding == nullptr) {
        ReadPrimitive(child, f.skip);
        continue;
      }
      const bool skip = f.skip || child.role == kUnknown;
      const Sem sem = f.binding->sem;
      if (!skip && sem == Sem::ListRec) {  // Head or Tail: Length is a primitive
        // Head: the chain along Next; Tail: the chain along Prev.
        const ListMode mode = child.role == kHead ? ListMode::Head : ListMode::Tail;
        auto& chain = mode == ListMode::Head ? head_ : tail_;
        (mode == ListMode::Head ? headSeen_ : tailSeen_) = true;
        if (chain.empty()) chain.emplace_back();
        Begin(child, false);
        stack_.back().mode = mode;
        return;
      }
      if (!skip && sem == Sem::ListNode) {
        const ListMode mode = f.mode;
        const bool along = (mode == ListMode::Head && child.role == kNext) || (mode == ListMode::Tail && child.role == kPrev);
        const uint64_t depth = f.depth + 1;
        if (!along) {
          Begin(child, true);
          return;
        }
        auto& chain = mode == ListMode::Head ? head_ : tail_;
        if (chain.size() <= depth) chain.resize(depth + 1);
        if (TailNest(child, false)) {
          stack_.back().depth = depth;
          continue;
        }
        Begin(child, false);
        stack_.back().mode = mode;
        stack_.back().depth = depth;
        return;
      }
      if (!skip && sem == Sem::ZSetRec && child.role == kList) return Begin(child, true);  // List: Dict is the truth
      if (skip && TailNest(child, true)) continue;
      Begin(child, skip);
      return;
    }
  }

  int64_t TypeNumber(const TypeDef* def) const {
    for (const auto& [id, d] : types_) {
      if (d == def) return id;
    }
    return 0;
  }

  // A record that is the last field of a record of its own type (a list's
  // chain along Next) takes over its parent's frame: the parent has nothing
  // left to read but its end byte, which the frame then owes. So a chain of
  // any length needs one frame. Not for records whose end does something.
  bool TailNest(const Child& child, bool skip) {
    StackFrame& f = stack_.back();
    if (child.binding != f.binding || f.field != f.binding->fields.size() || skip != f.skip) return false;
    f.field = 0;
    ++f.ends;
    return true;
  }

  void EndRecord() {
    const StackFrame f = stack_.back();
    stack_.pop_back();
    for (uint64_t i = 0; i < f.ends; ++i) {
      if (ReadUint() != 0) {
        Fail("field number out of range in a record of type " + std::to_string(TypeNumber(f.binding->def)));
      }
    }
    if (f.skip) return;
    switch (f.binding->sem) {
      case Sem::Item:
        if (!entry_->value && !entry_->viewed) Fail("entry \"" + entry_->key + "\" has no value");
        break;
      case Sem::ListRec: {
        auto& chain = headSeen_ ? head_ : tail_;
        if (!headSeen_) std::reverse(chain.begin(), chain.end());
        if (headSeen_ || tailSeen_) list_->RPush(chain);
        head_.clear();
        tail_.clear();
        break;
      }
      case Sem::ZNode:  // an element of Dict
        zset_->Add(score_, stack_.back().key);
        break;
      default:
        break;
    }
  }

  void StepMap() {
    StackFrame& f = stack_.back();
    const Binding* b = f.binding;
    if (f.valuePending) {
      f.valuePending = false;
      return MapValue();
    }
    if (f.left == 0) return EndMap();
    --f.left;
    if (f.skip || b->sem == Sem::Skip) {
      f.valuePending = true;
      return Begin(b->key, true);
    }
    // Keys of the maps the reader knows are primitives.
    if (b->key.sem == Sem::Int) {
      const int64_t index = ReadInt();
      StartDatabase(index);
    } else {
      f.key = ReadBytes();
    }
    MapValue();
  }

  // The element of the entry whose key the map frame on top holds.
  void MapValue() {
    StackFrame& f = stack_.back();
    const Binding* b = f.binding;
    if (f.skip || b->sem == Sem::Skip) return Begin(b->elem, true);
    switch (b->sem) {
      case Sem::EntryMap:
        database_->push_back(SnapshotEntry{std::string(f.key), nullptr, 0});
        entry_ = &database_->back();
        return Begin(b->elem, false);
      case Sem::FieldMap: {
        // Stored all at once when the map ends, so the table's slots can
        // be fetched ahead.
        fields_.push_back(f.key);
        fields_.push_back(ReadBytes());
        return;
      }
      case Sem::MemberMap:
        members_.push_back(f.key);
        return Begin(b->elem, true);
      case Sem::ScoreMap:
        score_ = 0;
        return Begin(b->elem, false);
      default:  // DbMap
        return Begin(b->elem, false);
    }
  }

  void StartDatabase(int64_t index) {
    auto [it, inserted] = databaseAt_.try_emplace(index, snapshot_.databases.size());
    if (inserted) {
      snapshot_.databases.emplace_back(index, std::vector<SnapshotEntry>());
    } else {
      snapshot_.databases[it->second].second.clear();  // a later map replaces it
    }
    database_ = &snapshot_.databases[it->second].second;
  }

  void EndMap() {
    const StackFrame f = stack_.back();
    stack_.pop_back();
    if (f.skip) return;
    if (f.binding->sem == Sem::MemberMap) {
      set_->Add(members_);
      members_.clear();
    }
    if (f.binding->sem == Sem::FieldMap) {
      hash_->MSet(fields_);
      fields_.clear();
    }
  }

  void StepSeq() {
    StackFrame& f = stack_.back();
    if (f.left == 0) return stack_.pop_back();
    --f.left;
    Begin(f.binding->elem, true);
  }

  const unsigned char* data_;
  size_t size_;
  size_t pos_ = 0;
  size_t end_ = 0;  // end of the current message, or of the value being read
  int windows_ = 0;

  std::deque<TypeDef> defStore_;
  absl::flat_hash_map<int64_t, const TypeDef*> types_;
  absl::flat_hash_map<std::pair<int64_t, Sem>, Binding*> bindings_;
  std::deque<Binding> bindingStore_;
  std::array<const Binding*, 6> lastKind_{};
  std::array<int64_t, 6> lastKindType_{};

  std::vector<StackFrame> stack_;
  Snapshot snapshot_;
  absl::flat_hash_map<int64_t, size_t> databaseAt_;
  std::vector<SnapshotEntry>* database_ = nullptr;
  SnapshotEntry* entry_ = nullptr;
  StringValue* string_ = nullptr;
  HashValue* hash_ = nullptr;
  ListValue* list_ = nullptr;
  SetValue* set_ = nullptr;
  ZSetValue* zset_ = nullptr;
  std::vector<std::string_view> head_, tail_, members_;
  std::vector<std::string_view> fields_;  // field, value, field, value, ... of the hash being read
  bool headSeen_ = false, tailSeen_ = false;
  double score_ = 0;
  ShortStrings shortStrings_;
};

}  // namespace

util::Result<Snapshot> DecodeSnapshot(std::string_view bytes, ShortStrings shortStrings) {
  try {
    return Reader(bytes, shortStrings).Read();
  } catch (const Failure& failure) {
    return util::Error{failure.text};
  } catch (const std::bad_alloc&) {
    return util::Error{"out of memory"};
  }
}

}  // namespace quorvel::cache::rdb
