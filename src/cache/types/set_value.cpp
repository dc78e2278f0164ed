#include "cache/types/set_value.h"

#include <random>

#include "util/string_map.h"

namespace quorvel::cache {
namespace {

int64_t MemberBytes(std::string_view s) { return static_cast<int64_t>(s.size()); }

// A position in [0, n), n > 0, uniformly.
size_t RandomPosition(size_t n) {
  thread_local std::mt19937_64 engine{std::random_device{}()};
  return std::uniform_int_distribution<size_t>(0, n - 1)(engine);
}

}  // namespace

size_t SetValue::PosHash::operator()(std::string_view member) const { return util::StringHash{}(member); }

SetValue::SetValue() : index_(0, PosHash{&members_}, PosEq{&members_}) {}

int64_t SetValue::Add(std::span<const std::string_view> members) {
  int64_t added = 0;
  for (std::string_view member : members) {
    if (index_.contains(member)) continue;
    members_.emplace_back(member);
    index_.insert(static_cast<Pos>(members_.size() - 1));
    bytes_ += MemberBytes(member);
    ++added;
  }
  return added;
}

int64_t SetValue::Rem(std::span<const std::string_view> members) {
  int64_t removed = 0;
  for (std::string_view member : members) {
    auto it = index_.find(member);
    if (it == index_.end()) continue;
    RemoveAt(*it);
    ++removed;
  }
  if (removed > 0) ShrinkIfSparse();
  return removed;
}

std::optional<std::string> SetValue::SPop() {
  if (members_.empty()) return std::nullopt;
  const size_t pos = RandomPosition(members_.size());
  std::string member(members_[pos].View());
  RemoveAt(pos);
  ShrinkIfSparse();
  return member;
}

std::optional<std::string_view> SetValue::SRandMember() const {
  if (members_.empty()) return std::nullopt;
  return members_[RandomPosition(members_.size())].View();
}

// The index hashes through the array, so each index change happens while the
// member it hashes is still (or already) in its slot.
void SetValue::RemoveAt(size_t pos) {
  index_.erase(index_.find(static_cast<Pos>(pos)));
  bytes_ -= MemberBytes(members_[pos].View());
  const size_t last = members_.size() - 1;
  if (pos != last) {
    index_.erase(index_.find(static_cast<Pos>(last)));
    members_[pos] = std::move(members_[last]);
    index_.insert(static_cast<Pos>(pos));
  }
  members_.pop_back();
}

// Give memory back once a set has lost most of its members; the quarter
// threshold keeps add/remove cycles near a boundary from thrashing.
void SetValue::ShrinkIfSparse() {
  constexpr size_t kKeep = 16;
  if (members_.capacity() <= kKeep || members_.size() * 4 > members_.capacity()) return;
  members_.shrink_to_fit();
  index_.rehash(0);
}

}  // namespace quorvel::cache
