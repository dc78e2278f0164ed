#include "cache/rdb/snapshot_reader.h"

#include <algorithm>
#include <array>
#include <new>
#include <utility>

#include <absl/container/flat_hash_map.h>

#include "cache/rdb/snapshot_bindings.h"
#include "cache/rdb/snapshot_builders.h"
#include "cache/rdb/snapshot_cursor.h"
#include "cache/rdb/snapshot_types.h"

// The decoding state machine. It follows the type definitions in the file
// (snapshot_bindings.h): it never assumes a type number, and decodes what it
// does not know by the definitions and drops it. The snapshot record's own
// parts (databases, entries, expiries) it keeps itself; what is inside an
// entry's value goes to the builder of the value's kind. Nesting in the file
// (a list's chain of nodes, records inside records) is walked with an
// explicit stack, never by recursion, and no count or length is trusted
// before it has been checked against the bytes that can still hold it.

namespace quorvel::cache::rdb {
namespace {

using namespace field;

// A value's maps are read with their keys as strings, and elements that are
// not records as strings too.
static_assert([] {
  for (const TypeDesc& d : table::kTypes) {
    if (d.shape != Shape::Map || d.group == TypeGroup::Snapshot) continue;
    if (d.key.predefined != wire::kString) return false;
    if (!d.elem.IsOwn() && d.elem.predefined != wire::kString) return false;
  }
  return true;
}());

enum class Frame : uint8_t { Record, Map, Seq, Window };

struct StackFrame {
  Frame frame;
  bool skip;                  // decode, keep nothing
  bool valuePending = false;  // skipped map: the key is read, the element is next
  const Binding* binding = nullptr;
  uint64_t field = 0;  // record: last field number + 1; 0 before the first
  uint64_t left = 0;   // map, seq: elements left; window: its end
  uint64_t ctx = 0;    // record, map: the value builder's; window: the message end to restore
  // Record: end bytes still owed by enclosing records of the same type that
  // this frame stands in for (see TailNest).
  uint64_t ends = 0;
};

// The fewest bytes an entry with a value takes: key, field delta, the
// shortest kind name, type number, value length, record, end byte.
constexpr uint64_t kMinEntryBytes = 1 + 1 + 16 + 1 + 1 + 1 + 1;

bool OfValue(const Binding* b) { return b->desc->group != TypeGroup::Snapshot; }

class Decoder {
 public:
  Decoder(std::string_view file, ShortStrings shortStrings) : in_(file), builders_(MakeBuilders(shortStrings)) {}

  Snapshot Read() {
    if (in_.Empty()) Fail("EOF");
    for (;;) {
      in_.NextMessage();
      const int64_t id = in_.ReadInt();
      if (id < 0) {
        types_.ReadDefinition(in_, id);
        if (!in_.AtEnd()) Fail("bytes follow the definition of type " + std::to_string(FileTypes::Negate(id)));
        continue;
      }
      Run(types_.Bind(id, Describe(SnapType::RdbData)));
      return std::move(snapshot_);
    }
  }

 private:
  void Run(const Binding* root) {
    Push(Frame::Record, root, false, 0);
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
          in_.CloseWindow({stack_.back().left, stack_.back().ctx});
          stack_.pop_back();
          break;
      }
    }
  }

  void Push(Frame frame, const Binding* binding, bool skip, uint64_t ctx) {
    StackFrame f{frame, skip};
    f.binding = binding;
    f.ctx = ctx;
    stack_.push_back(f);
  }

  // Starts a composite child, or reads a primitive one at once.
  void Begin(const Child& child, bool skip, uint64_t ctx) {
    if (child.binding == nullptr) return ReadPrimitive(child, skip, stack_.back());
    const Binding* b = child.binding;
    switch (b->def->shape) {
      case Shape::Record:
        // A skipped record without fields (a set member's) is its end byte.
        if (skip && b->fields.empty()) {
          if (in_.ReadUint() != 0) FailFieldNumber(b);
          break;
        }
        Push(Frame::Record, b, skip, ctx);
        break;
      case Shape::Map:
        Push(Frame::Map, b, skip, ctx);
        stack_.back().left = in_.ReadCount();
        if (!skip) Room(b, stack_.back().left);
        break;
      case Shape::Slice:
        Push(Frame::Seq, b, skip, ctx);
        stack_.back().left = in_.ReadCount();
        break;
      case Shape::Array: {
        Push(Frame::Seq, b, skip, ctx);
        const uint64_t count = in_.ReadCount();
        if (count != b->def->length) Fail("array length does not match its definition");
        stack_.back().left = count;
        break;
      }
      case Shape::Opaque:
        in_.ReadBytes();
        break;
    }
  }

  // Room for the elements a map announces, but never for more than the
  // bytes left could hold.
  void Room(const Binding* b, uint64_t count) {
    if (OfValue(b)) return builder_->Room(b->desc->type, count, in_.Left());
    if (b->desc->type == SnapType::EntryMap) database_->reserve(std::min(count, in_.Left() / kMinEntryBytes));
  }

  void SkipPrimitive(int64_t type) {
    switch (type) {
      case wire::kBytes:
      case wire::kString:
        in_.ReadBytes();
        break;
      case wire::kComplex:
        in_.ReadUint();
        in_.ReadUint();
        break;
      case wire::kInterface:
        ReadInterface(true);
        break;
      default:
        in_.ReadUint();
        break;
    }
  }

  // A primitive field, key or element of the frame `at`; the snapshot
  // record's own are kept here, a value's go to its builder.
  void ReadPrimitive(const Child& child, bool skip, const StackFrame& at) {
    if (skip || child.skip) return SkipPrimitive(child.type);
    const TypeDesc& parent = *at.binding->desc;
    const bool ofValue = parent.group != TypeGroup::Snapshot;
    switch (child.type) {
      case wire::kInterface:  // an entry's Value
        return ReadInterface(false);
      case wire::kInt: {
        const int64_t v = in_.ReadInt();
        if (ofValue) return builder_->Integer(parent.type, child.field, at.ctx, v);
        if (parent.type == SnapType::RdbData && child.field == kRdbDataSaveTime) snapshot_.saveTime = v;
        if (parent.type == SnapType::CacheItem && child.field == kCacheItemExpiration) entry_->expiration = v;
        return;
      }
      case wire::kFloat: {
        const double v = in_.ReadFloat();
        if (ofValue) builder_->Float(parent.type, child.field, at.ctx, v);
        return;
      }
      default: {  // a string
        const std::string_view s = in_.ReadBytes();
        if (ofValue) return builder_->Text(parent.type, child.field, at.ctx, s);
        if (parent.type == SnapType::RdbData && child.field == kRdbDataVersion) snapshot_.version = std::string(s);
        return;
      }
    }
  }

  // An interface value. For an entry's Value (not skipped) the builder of its
  // kind starts the value and its record is pushed; a skipped one is passed
  // over.
  void ReadInterface(bool skip) {
    const std::string_view name = in_.ReadBytes();
    if (name.empty()) return;  // no value
    const table::GroupDesc* kind = nullptr;
    for (const table::GroupDesc& g : table::kGroups) {
      if (g.kind != DataType::None && g.kindName == name) kind = &g;
    }
    if (kind == nullptr) Fail("unknown kind name \"" + std::string(name) + "\"");
    int64_t type;
    for (;;) {
      if (in_.AtEnd()) in_.NextMessage();
      type = in_.ReadInt();
      if (type >= 0) break;
      types_.ReadDefinition(in_, type);
      if (!in_.AtEnd()) in_.ReadUint();  // a byte count before the next item
    }
    const uint64_t length = in_.ReadValueLength();
    if (skip) return in_.Pass(length);
    const Binding* b = KindBinding(type, *kind);
    if (entry_->value || entry_->viewed) Fail("entry holds two values");
    builder_ = builders_[static_cast<size_t>(kind->group)].get();
    builder_->Start(*entry_);
    // The value must end where its length says: bound the reads by it.
    const Cursor::Window window = in_.OpenWindow(length);
    Push(Frame::Window, nullptr, false, window.outer);
    stack_.back().left = window.end;
    Push(Frame::Record, b, false, 0);
  }

  const Binding* KindBinding(int64_t type, const table::GroupDesc& kind) {
    const auto g = static_cast<size_t>(kind.group);
    if (lastKindType_[g] != type || lastKind_[g] == nullptr) {
      lastKind_[g] = types_.Bind(type, Describe(kind.root));
      lastKindType_[g] = type;
    }
    return lastKind_[g];
  }

  // Reads fields until one needs a frame of its own or the record ends.
  void StepRecord() {
    for (;;) {
      StackFrame& f = stack_.back();
      const uint64_t delta = in_.ReadUint();
      if (delta == 0) return EndRecord();
      const auto& fields = f.binding->fields;
      if (delta > fields.size() - f.field) FailFieldNumber(f.binding);
      f.field += delta;
      const Child& child = fields[f.field - 1];
      if (child.binding == nullptr) {
        ReadPrimitive(child, f.skip, f);
        continue;
      }
      bool skip = f.skip || child.skip;
      uint64_t ctx = 0;
      if (!skip && OfValue(f.binding)) skip = !builder_->Enter(f.binding->desc->type, child.field, f.ctx, ctx);
      if (TailNest(child, skip)) {
        f.ctx = ctx;
        continue;
      }
      return Begin(child, skip, ctx);
    }
  }

  [[noreturn]] void FailFieldNumber(const Binding* b) const {
    Fail("field number out of range in a record of type " + std::to_string(types_.TypeNumber(b->def)));
  }

  // A record that is the last field of a record of its own type (a list's
  // chain along Next) takes over its parent's frame: the parent has nothing
  // left to read but its end byte, which the frame then owes. So a chain of
  // any length needs one frame.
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
      if (in_.ReadUint() != 0) FailFieldNumber(f.binding);
    }
    if (f.skip) return;
    if (OfValue(f.binding)) return builder_->End(f.binding->desc->type, f.ctx);
    if (f.binding->desc->type == SnapType::CacheItem && !entry_->value && !entry_->viewed) {
      Fail("entry \"" + entry_->key + "\" has no value");
    }
  }

  void StepMap() {
    StackFrame& f = stack_.back();
    const Binding* b = f.binding;
    if (f.valuePending) {
      f.valuePending = false;
      return Begin(b->elem, true, 0);
    }
    if (f.left == 0) return EndMap();
    --f.left;
    if (f.skip || b->desc == nullptr) {
      f.valuePending = true;  // a key may be a record
      return Begin(b->key, true, 0);
    }
    switch (b->desc->type) {
      case SnapType::DatabaseMap:
        StartDatabase(in_.ReadInt());
        return Begin(b->elem, false, 0);
      case SnapType::EntryMap:
        database_->push_back(SnapshotEntry{std::string(in_.ReadBytes()), nullptr, 0});
        entry_ = &database_->back();
        return Begin(b->elem, false, 0);
      default:
        break;
    }
    const SnapType type = b->desc->type;
    if (b->elem.binding != nullptr) {
      const uint64_t ctx = f.ctx;
      const bool keep = builder_->Key(type, in_.ReadBytes());
      return Begin(b->elem, !keep, ctx);
    }
    // Strings both: the rest of the map is read here, without a frame each.
    for (;;) {
      const std::string_view key = in_.ReadBytes();
      builder_->Pair(type, key, in_.ReadBytes());
      if (f.left == 0) return;
      --f.left;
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
    if (f.skip || f.binding->desc == nullptr) return;
    if (OfValue(f.binding)) builder_->End(f.binding->desc->type, f.ctx);
  }

  void StepSeq() {
    StackFrame& f = stack_.back();
    if (f.left == 0) return stack_.pop_back();
    --f.left;
    Begin(f.binding->elem, true, 0);
  }

  Cursor in_;
  FileTypes types_;
  // The binding of the type number a kind's values came with last.
  std::array<const Binding*, kTypeGroups> lastKind_{};
  std::array<int64_t, kTypeGroups> lastKindType_{};

  std::vector<StackFrame> stack_;
  Snapshot snapshot_;
  absl::flat_hash_map<int64_t, size_t> databaseAt_;
  std::vector<SnapshotEntry>* database_ = nullptr;
  SnapshotEntry* entry_ = nullptr;
  Builders builders_;
  ValueBuilder* builder_ = nullptr;  // of the value being read
};

}  // namespace

util::Result<Snapshot> DecodeSnapshot(std::string_view bytes, ShortStrings shortStrings) {
  try {
    return Decoder(bytes, shortStrings).Read();
  } catch (const Failure& failure) {
    return util::Error{failure.text};
  } catch (const std::bad_alloc&) {
    return util::Error{"out of memory"};
  }
}

}  // namespace quorvel::cache::rdb
