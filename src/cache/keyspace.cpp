#include "cache/keyspace.h"

#include "util/numbers.h"

namespace quorvel::cache {
namespace {

int64_t ExpiryFrom(int64_t now, int64_t ttlMs) { return ttlMs > 0 ? util::SaturatingAdd(now, ttlMs) : 0; }

}  // namespace

CacheItem* Keyspace::LiveItem(std::string_view key) {
  auto it = data_.find(key);
  if (it == data_.end()) return nullptr;
  // Most entries never expire: read the clock only for those that do.
  if (it->second.Expiration != 0 && it->second.IsExpired(Now())) return nullptr;
  return &it->second;
}

const CacheItem* Keyspace::FindLive(std::string_view key) const { return const_cast<Keyspace*>(this)->LiveItem(key); }

const CacheValue* Keyspace::Get(std::string_view key) const {
  const CacheItem* item = FindLive(key);
  return item ? item->Value.get() : nullptr;
}

DataType Keyspace::Type(std::string_view key) const {
  const CacheValue* value = Get(key);
  return value ? value->Type() : DataType::None;
}

int64_t Keyspace::PTTL(std::string_view key) const {
  auto it = data_.find(key);
  const int64_t now = Now();
  if (it == data_.end() || it->second.IsExpired(now)) return -2;
  if (it->second.Expiration == 0) return -1;
  return it->second.Expiration - now;
}

std::vector<std::string> Keyspace::Keys() const {
  const int64_t now = Now();
  std::vector<std::string> keys;
  keys.reserve(data_.size());
  for (const auto& [key, item] : data_) {
    if (!item.FailsScanTest(now)) keys.push_back(key);
  }
  return keys;
}

int64_t Keyspace::DBSize() const {
  const int64_t now = Now();
  int64_t count = 0;
  for (const auto& [key, item] : data_) count += item.FailsScanTest(now) ? 0 : 1;
  return count;
}

// The new index record goes in before the old one comes out, so running out
// of memory here leaves the entry and the index as they were.
void Keyspace::SetExpiration(std::string_view key, CacheItem& item, int64_t expiration) {
  if (item.Expiration == expiration) return;
  if (expiration != 0) expiries_.emplace(expiration, std::string(key));
  if (item.Expiration != 0) {
    auto found = expiries_.find(ExpiryProbe(item.Expiration, key));
    if (found != expiries_.end()) expiries_.erase(found);
  }
  item.Expiration = expiration;
}

Keyspace::Map::iterator Keyspace::Insert(std::string_view key) {
  Reserve(1);
  return data_.try_emplace(key).first;
}

void Keyspace::RestartWalks() {
  for (Walk* walk : walks_) {
    walk->next_ = data_.begin();
    ++walk->restarts_;
  }
}

void Keyspace::EraseEntry(Map::iterator it) {
  for (Walk* walk : walks_) {
    if (walk->next_ == it) ++walk->next_;
  }
  data_.erase(it);
}

void Keyspace::Erase(Map::iterator it) {
  memoryUsed_ -= SizeOf(it->second.Value.get());
  SetExpiration(it->first, it->second, 0);
  EraseEntry(it);
}

void Keyspace::BeginWalk(Walk& walk) {
  walk.next_ = data_.begin();
  walk.restarts_ = 0;
  walks_.push_back(&walk);
}

void Keyspace::EndWalk(Walk& walk) { std::erase(walks_, &walk); }

void Keyspace::Reserve(size_t more) {
  const uint64_t tables = tables_;
  data_.reserve(data_.size() + more);
  if (tables_ != tables) RestartWalks();
}

void Keyspace::SetWithExpiration(std::string_view key, std::unique_ptr<CacheValue> value, int64_t expiration) {
  Store(key, std::move(value), expiration);
}

CacheItem& Keyspace::Store(std::string_view key, std::unique_ptr<CacheValue> value, int64_t expiration) {
  auto it = Insert(key);
  memoryUsed_ += SizeOf(value.get()) - SizeOf(it->second.Value.get());
  it->second.Value = std::move(value);
  SetExpiration(it->first, it->second, expiration);
  return it->second;
}

void Keyspace::Set(std::string_view key, std::unique_ptr<CacheValue> value, int64_t ttlMs) {
  Store(key, std::move(value), ExpiryFrom(Now(), ttlMs));
}

int64_t Keyspace::Del(std::span<const std::string_view> keys) {
  int64_t removed = 0;
  for (std::string_view key : keys) {
    auto it = data_.find(key);
    if (it == data_.end()) continue;
    Erase(it);
    ++removed;
  }
  return removed;
}

bool Keyspace::Expire(std::string_view key, int64_t ttlMs) {
  auto it = data_.find(key);
  const int64_t now = Now();
  if (it == data_.end() || it->second.IsExpired(now)) return false;
  SetExpiration(it->first, it->second, ExpiryFrom(now, ttlMs));
  return true;
}

bool Keyspace::Persist(std::string_view key) {
  auto it = data_.find(key);
  if (it == data_.end() || it->second.IsExpired(Now())) return false;
  SetExpiration(it->first, it->second, 0);
  return true;
}

void Keyspace::MoveEntry(Map::iterator from, std::string_view newKey) {
  const int64_t expiration = from->second.Expiration;
  std::unique_ptr<CacheValue> value = std::move(from->second.Value);
  memoryUsed_ -= SizeOf(value.get());  // Store counts it again under the new key
  Erase(from);
  Store(newKey, std::move(value), expiration);
}

bool Keyspace::Rename(std::string_view key, std::string_view newKey) {
  auto it = data_.find(key);
  if (it == data_.end() || it->second.IsExpired(Now())) return false;
  if (key != newKey) MoveEntry(it, newKey);
  return true;
}

bool Keyspace::RenameNX(std::string_view key, std::string_view newKey) {
  auto it = data_.find(key);
  if (it == data_.end() || it->second.IsExpired(Now())) return false;
  if (data_.contains(newKey)) return false;  // even an expired, unswept entry blocks
  MoveEntry(it, newKey);
  return true;
}

void Keyspace::FlushDB() {
  Map(0, util::StringHash(), util::StringEq(), Map::allocator_type(&tables_)).swap(data_);
  expiries_.clear();
  RestartWalks();
  memoryUsed_ = 0;
}

int64_t Keyspace::Cleanup(size_t budget) {
  const int64_t now = Now();
  int64_t removed = 0;
  // Entries with an expiry at or below zero are never removed; start past them.
  auto it = expiries_.lower_bound(ExpiryProbe(1, std::string_view()));
  while (it != expiries_.end() && it->first <= now && static_cast<size_t>(removed) < budget) {
    auto entry = data_.find(it->second);
    it = expiries_.erase(it);
    if (entry != data_.end()) {
      memoryUsed_ -= SizeOf(entry->second.Value.get());
      entry->second.Expiration = 0;  // its index record is already gone
      EraseEntry(entry);
      ++removed;
    }
  }
  return removed;
}

}  // namespace quorvel::cache
