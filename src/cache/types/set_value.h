#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <absl/container/flat_hash_set.h>

#include "cache/cache_value.h"
#include "cache/types/set_member.h"

namespace quorvel::cache {

// The "set" kind: distinct byte strings in no defined order.
//
// Members sit in a dense array; a hash index of their positions finds them.
// That makes a uniformly random member O(1) (pick a position) and removal
// O(1) (move the last member into the hole). It takes less memory than a
// hash set of the strings themselves: the index holds 4-byte positions and
// the array has no empty slots.
class SetValue final : public CacheValue {
 public:
  static constexpr DataType kType = DataType::Set;

  SetValue();
  // The index's hasher points at this object's array.
  SetValue(const SetValue&) = delete;
  SetValue& operator=(const SetValue&) = delete;

  // Member bytes; the array and index add nothing.
  int64_t Size() const override { return bytes_; }
  DataType Type() const override { return kType; }

  // Members that were not present; a member named twice counts once.
  int64_t Add(std::span<const std::string_view> members);
  // Members that were present and are now gone.
  int64_t Rem(std::span<const std::string_view> members);
  bool IsMember(std::string_view member) const { return index_.contains(member); }
  int64_t Card() const { return static_cast<int64_t>(members_.size()); }
  // Room for `members` members in all, so that adding them does not regrow.
  void Reserve(size_t members) {
    members_.reserve(members);
    index_.reserve(members);
  }
  // A uniformly random member, removed; nothing when empty.
  std::optional<std::string> SPop();
  // A uniformly random member, left in place; the view lasts until the set
  // changes.
  std::optional<std::string_view> SRandMember() const;

  // Every member once, in no defined order; each reads as a string_view.
  const std::vector<SetMember>& Data() const { return members_; }
  // f(std::string_view member) for every member, in the order of Data().
  template <class F>
  void ForEach(F&& f) const {
    for (const SetMember& member : members_) f(member.View());
  }

 private:
  // Positions fit 32 bits: 2^32 members would need 128 GiB of strings alone.
  using Pos = uint32_t;

  // Hash and equality over positions that also take a member as a probe.
  struct PosHash {
    using is_transparent = void;
    const std::vector<SetMember>* members;
    size_t operator()(std::string_view member) const;
    size_t operator()(Pos pos) const { return (*this)((*members)[pos].View()); }
  };
  struct PosEq {
    using is_transparent = void;
    const std::vector<SetMember>* members;
    bool operator()(Pos a, Pos b) const { return a == b; }
    bool operator()(Pos a, std::string_view b) const { return (*members)[a].View() == b; }
    bool operator()(std::string_view a, Pos b) const { return a == (*members)[b].View(); }
  };

  void RemoveAt(size_t pos);
  void ShrinkIfSparse();

  std::vector<SetMember> members_;
  absl::flat_hash_set<Pos, PosHash, PosEq> index_;
  int64_t bytes_ = 0;
};

}  // namespace quorvel::cache
