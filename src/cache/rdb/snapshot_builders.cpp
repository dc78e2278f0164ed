#include "cache/rdb/snapshot_builders.h"

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cache/entry.h"
#include "cache/types/hash_value.h"
#include "cache/types/list_value.h"
#include "cache/types/set_value.h"
#include "cache/types/string_value.h"
#include "cache/types/zset_value.h"

namespace quorvel::cache::rdb {
namespace {

using namespace field;

// A map's room, never more than the bytes left could hold: a table holding n
// distinct names takes several bytes a name once n is large, so 8 bytes an
// element bounds what a file can make us reserve by about what its elements
// would take anyway.
uint64_t RoomFor(uint64_t count, uint64_t bytesLeft) { return std::min(count, bytesLeft / 8); }

// Gives the entry its value, made from args, and returns it for the builder to fill.
template <class V, class... Args>
V* NewValue(SnapshotEntry& entry, Args&&... args) {
  auto value = std::make_unique<V>(std::forward<Args>(args)...);
  V* filled = value.get();
  entry.value = std::move(value);
  return filled;
}

class StringBuilder final : public ValueBuilder {
 public:
  explicit StringBuilder(ShortStrings shortStrings) : shortStrings_(shortStrings) {}

  void Start(SnapshotEntry& entry) override {
    entry_ = &entry;
    string_ = nullptr;
    if (shortStrings_ == ShortStrings::Viewed) {
      entry.viewed = true;  // until its bytes turn out long
      return;
    }
    string_ = NewValue<StringValue>(entry, std::string());
  }

  void Text(SnapType, int field, uint64_t, std::string_view s) override {
    if (field != kStringValueData) return;
    if (string_ != nullptr) {
      string_->Data.assign(s);
    } else if (s.size() <= kInlineStringBytes) {
      entry_->text = s;
    } else {
      entry_->viewed = false;
      entry_->value = std::make_unique<StringValue>(std::string(s));
      string_ = static_cast<StringValue*>(entry_->value.get());
    }
  }

 private:
  ShortStrings shortStrings_;
  SnapshotEntry* entry_ = nullptr;
  StringValue* string_ = nullptr;
};

class HashBuilder final : public ValueBuilder {
 public:
  void Start(SnapshotEntry& entry) override { hash_ = NewValue<HashValue>(entry); }
  void Room(SnapType, uint64_t count, uint64_t bytesLeft) override {
    hash_->Reserve(RoomFor(count, bytesLeft));
    fields_.reserve(2 * RoomFor(count, bytesLeft));
  }
  // Stored all at once when the map ends, so the table's slots can be
  // fetched ahead.
  void Pair(SnapType, std::string_view field, std::string_view value) override {
    fields_.push_back(field);
    fields_.push_back(value);
  }
  void End(SnapType type, uint64_t) override {
    if (type != SnapType::FieldMap) return;
    hash_->MSet(fields_);
    fields_.clear();
  }

 private:
  HashValue* hash_ = nullptr;
  std::vector<std::string_view> fields_;  // field, value, field, value, ...
};

// Head carries the chain along Next, Tail the chain along Prev; Head wins
// when both come. A node's frame holds its chain and its position in it.
class ListBuilder final : public ValueBuilder {
 public:
  void Start(SnapshotEntry& entry) override {
    list_ = NewValue<ListValue>(entry);
    head_.clear();
    tail_.clear();
    headSeen_ = tailSeen_ = false;
  }

  bool Enter(SnapType record, int field, uint64_t ctx, uint64_t& childCtx) override {
    if (record == SnapType::ListValue) {  // Head or Tail: Length is a primitive
      const bool head = field == kListValueHead;
      (head ? headSeen_ : tailSeen_) = true;
      auto& chain = head ? head_ : tail_;
      if (chain.empty()) chain.emplace_back();
      childCtx = Pack(head, 0);
      return true;
    }
    // A node's other link repeats what the chain holds.
    const bool head = (ctx & 1) != 0;
    if (field != (head ? kListNodeNext : kListNodePrev)) return false;
    const uint64_t depth = (ctx >> 1) + 1;
    auto& chain = head ? head_ : tail_;
    while (chain.size() <= depth) chain.emplace_back();  // one at a time: a chain grows by one
    childCtx = Pack(head, depth);
    return true;
  }

  void Text(SnapType, int field, uint64_t ctx, std::string_view s) override {
    if (field == kListNodeValue) ((ctx & 1) != 0 ? head_ : tail_)[ctx >> 1] = s;
  }

  // Length is not read: the chain says how long the list is.
  void End(SnapType type, uint64_t) override {
    if (type != SnapType::ListValue) return;
    auto& chain = headSeen_ ? head_ : tail_;
    if (!headSeen_) std::reverse(chain.begin(), chain.end());
    if (headSeen_ || tailSeen_) list_->RPush(chain);
    head_.clear();
    tail_.clear();
  }

 private:
  static uint64_t Pack(bool head, uint64_t depth) { return depth << 1 | (head ? 1 : 0); }

  ListValue* list_ = nullptr;
  std::vector<std::string_view> head_, tail_;
  bool headSeen_ = false, tailSeen_ = false;
};

class SetBuilder final : public ValueBuilder {
 public:
  void Start(SnapshotEntry& entry) override { set_ = NewValue<SetValue>(entry); }
  void Room(SnapType, uint64_t count, uint64_t bytesLeft) override {
    set_->Reserve(RoomFor(count, bytesLeft));
    members_.reserve(RoomFor(count, bytesLeft));
  }
  bool Key(SnapType, std::string_view member) override {
    members_.push_back(member);
    return false;  // its element is an empty record
  }
  void End(SnapType type, uint64_t) override {
    if (type != SnapType::MemberMap) return;
    set_->Add(members_);
    members_.clear();
  }

 private:
  SetValue* set_ = nullptr;
  std::vector<std::string_view> members_;
};

// Dict is the truth: List repeats its nodes and is not read, and a node's
// Member repeats its key.
class ZSetBuilder final : public ValueBuilder {
 public:
  void Start(SnapshotEntry& entry) override { zset_ = NewValue<ZSetValue>(entry); }
  bool Enter(SnapType, int field, uint64_t, uint64_t&) override { return field != kZSetValueList; }
  void Room(SnapType, uint64_t count, uint64_t bytesLeft) override { zset_->Reserve(RoomFor(count, bytesLeft)); }
  bool Key(SnapType, std::string_view member) override {
    member_ = member;
    score_ = 0;
    return true;
  }
  void Float(SnapType, int field, uint64_t, double score) override {
    if (field == kZSetNodeScore) score_ = score;
  }
  void End(SnapType type, uint64_t) override {
    if (type == SnapType::ZSetNode) zset_->Add(score_, member_);
  }

 private:
  ZSetValue* zset_ = nullptr;
  std::string_view member_;
  double score_ = 0;
};

}  // namespace

Builders MakeBuilders(ShortStrings shortStrings) {
  Builders b;
  b[static_cast<size_t>(TypeGroup::String)] = std::make_unique<StringBuilder>(shortStrings);
  b[static_cast<size_t>(TypeGroup::Hash)] = std::make_unique<HashBuilder>();
  b[static_cast<size_t>(TypeGroup::List)] = std::make_unique<ListBuilder>();
  b[static_cast<size_t>(TypeGroup::Set)] = std::make_unique<SetBuilder>();
  b[static_cast<size_t>(TypeGroup::ZSet)] = std::make_unique<ZSetBuilder>();
  return b;
}

}  // namespace quorvel::cache::rdb
