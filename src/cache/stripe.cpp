#include "cache/stripe.h"

#include <algorithm>
#include <deque>

#include "cache/visit.h"
#include "util/numbers.h"

namespace quorvel::cache {
namespace {

int64_t ExpiryFrom(int64_t now, int64_t ttlMs) { return ttlMs > 0 ? util::SaturatingAdd(now, ttlMs) : 0; }

}  // namespace

int64_t Stripe::ExpiryAfter(int64_t ttlMs) const {
  return ttlMs > 0 ? ExpiryFrom(Now(), ttlMs) : 0;  // no clock read without an expiry
}

bool Stripe::IsLive(const EntryHandle& handle) const {
  // Most entries never expire: read the clock only for those that do.
  return !(handle->HasExpiry() && handle->IsExpired(Now()));
}

// A lookup that finds a live entry is a hit for the eviction policy.
Stripe::Map::const_iterator Stripe::LiveEntry(std::string_view key) const {
  auto it = data_.find(key);
  if (it == data_.end() || !IsLive(*it)) return data_.end();
  if (budget_) (*it)->Touch();
  return it;
}

Stripe::Map::const_iterator Stripe::LiveEntry(std::string_view key, int64_t now) const {
  auto it = data_.find(key);
  if (it == data_.end() || (*it)->IsExpired(now)) return data_.end();
  if (budget_) (*it)->Touch();
  return it;
}

Stripe::StringSlot Stripe::FindStringSlot(std::string_view key) {
  auto it = data_.find(key);
  const bool live = it != data_.end() && IsLive(*it);
  return StringSlot(*this, key, it, FoundString(live ? &**it : nullptr));
}

const Entry* Stripe::FindLive(std::string_view key) const {
  const auto it = LiveEntry(key);
  return it != data_.end() ? &**it : nullptr;
}

DataType Stripe::Type(std::string_view key) const {
  const Entry* entry = FindLive(key);
  return entry ? entry->Type() : DataType::None;
}

int64_t Stripe::PTTL(std::string_view key) const {
  const int64_t now = Now();
  const auto it = LiveEntry(key, now);
  if (it == data_.end()) return -2;
  if (!(*it)->HasExpiry()) return -1;
  return (*it)->Expiration() - now;
}

std::vector<std::string> Stripe::Keys() const {
  std::vector<std::string> keys;
  keys.reserve(data_.size());
  ForEachLive(Now(), [&](std::string_view key, const Entry&) { keys.emplace_back(key); });
  return keys;
}

int64_t Stripe::DBSize() const {
  int64_t count = 0;
  ForEachLive(Now(), [&](std::string_view, const Entry&) { ++count; });
  return count;
}

// The new index record goes in before the old one comes out, so running out
// of memory here leaves the index as it was.
void Stripe::IndexExpiry(std::string_view key, int64_t from, int64_t to) {
  if (from == to) return;
  if (to != 0 && expiries_.emplace(to, std::string(key)).second && budget_) {
    Account(IndexFootprint(key));
    int64_t due = database_->nextDue.load(std::memory_order_relaxed);
    while (to < due && !database_->nextDue.compare_exchange_weak(due, to, std::memory_order_relaxed)) {
    }
  }
  if (from != 0) {
    auto found = expiries_.find(ExpiryProbe(from, key));
    if (found != expiries_.end()) {
      expiries_.erase(found);
      if (budget_) Account(-IndexFootprint(key));
    }
  }
}

void Stripe::SetExpiration(const EntryHandle& handle, int64_t expiration) {
  const int64_t old = handle->Expiration();
  if (old == expiration) return;
  if (handle->HasExpiry() == (expiration != 0)) {
    IndexExpiry(handle->Key(), old, expiration);
    handle->SetExpiration(expiration);
    return;
  }
  // An expiry gained or lost changes the record's shape. The new record is
  // made first; should the index then fail, the value goes back unchanged.
  const int64_t footprint = budget_ ? Footprint(*handle) : 0;
  EntryPtr reshaped = Entry::Reshaped(*handle, expiration);
  try {
    IndexExpiry(handle->Key(), old, expiration);
  } catch (...) {
    if (!reshaped->HoldsString()) handle->SwapObject(reshaped->SwapObject(nullptr));
    throw;
  }
  if (budget_) {
    reshaped->SetPolicy(handle->Queue(), handle->Hits());
    Account(Footprint(*reshaped) - footprint);
  }
  handle.Replace(std::move(reshaped));
}

void Stripe::RestartWalks() {
  for (Walk* walk : walks_) {
    walk->next_ = data_.begin();
    ++walk->restarts_;
  }
}

void Stripe::EraseEntry(Map::const_iterator it) {
  for (Walk* walk : walks_) {
    if (walk->next_ == it) ++walk->next_;
  }
  data_.erase(it);
}

void Stripe::Erase(Map::const_iterator it) {
  if (budget_) Release(**it);
  memoryUsed_ -= (*it)->Size();
  IndexExpiry((*it)->Key(), (*it)->Expiration(), 0);
  EraseEntry(it);
}

void Stripe::BeginWalk(Walk& walk) {
  walk.next_ = data_.begin();
  walk.restarts_ = 0;
  walks_.push_back(&walk);
}

void Stripe::EndWalk(Walk& walk) { std::erase(walks_, &walk); }

void Stripe::Reserve(size_t more) {
  const uint64_t tables = tables_.count;
  data_.reserve(data_.size() + more);
  if (tables_.count != tables) {
    RestartWalks();
    if (budget_) SyncTableBytes();
  }
}

void Stripe::ReadyGrowth() {
  // Below this a growth is fast anyway (8,191 slots: under half a
  // millisecond here), and a spare taken early costs resident memory: the
  // block is new memory, where the growth itself may reuse the tables its
  // neighbours freed.
  constexpr size_t kReadyFrom = 8191;
  constexpr size_t kPage = 4096;
  const size_t capacity = data_.capacity();
  if (capacity < kReadyFrom) return;
  const size_t limit = capacity - capacity / 8;  // the table's most entries before it grows
  if (data_.size() + limit / 8 < limit) return;
  if (tables_.spare == nullptr) {
    // The table after a growth: twice the slots, a control byte each, and a
    // group's width of cloned control bytes.
    const size_t bytes = (2 * capacity + 1) * (sizeof(EntryHandle) + 1) + 16;
    try {
      tables_.spare = ::operator new(bytes);
    } catch (const std::bad_alloc&) {
      return;  // the growth allocates when it comes
    }
    tables_.spareBytes = bytes;
    tables_.touched = 0;
    if (budget_) SyncTableBytes();
    return;
  }
  if (tables_.touched >= tables_.spareBytes) return;
  // The next page boundary within the block.
  const auto base = reinterpret_cast<uintptr_t>(tables_.spare);
  const uintptr_t page = (base + tables_.touched + kPage - 1) & ~(kPage - 1);
  if (page < base + tables_.spareBytes) *reinterpret_cast<volatile char*>(page) = 0;
  tables_.touched = page + kPage - base;
}

void Stripe::SetWithExpiration(std::string_view key, std::unique_ptr<CacheValue> value, int64_t expiration) {
  Store(key, std::move(value), expiration);
}

const EntryHandle& Stripe::Put(Map::iterator it, EntryPtr entry) {
  const Entry& fresh = *entry;
  if (it == data_.end()) {
    ReadyGrowth();
    // Room first: the insertion itself then cannot fail or reorganise the table.
    Reserve(1);
    IndexExpiry(fresh.Key(), 0, fresh.Expiration());
    memoryUsed_ += fresh.Size();
    const uint64_t hash = util::StringHash()(fresh.Key());
    const EntryHandle& inserted = *data_.insert(EntryHandle(std::move(entry), TableHash(hash))).first;
    if (budget_) Admit(*inserted, hash);
    return inserted;
  }
  IndexExpiry(fresh.Key(), (*it)->Expiration(), fresh.Expiration());
  memoryUsed_ += fresh.Size() - (*it)->Size();
  if (budget_) {
    // The same key in a new record: it keeps its place in the queues.
    entry->SetPolicy((*it)->Queue(), (*it)->Hits());
    Account(Footprint(fresh) - Footprint(**it));
  }
  it->Replace(std::move(entry));
  return *it;
}

const EntryHandle& Stripe::Store(std::string_view key, std::unique_ptr<CacheValue> value, int64_t expiration) {
  if (const auto* string = As<StringValue>(*value); string && string->Get().size() <= kInlineStringBytes) {
    return StoreString(key, string->Get(), expiration);
  }
  auto it = data_.find(key);
  if (it != data_.end() && !(*it)->HoldsString() && (*it)->HasExpiry() == (expiration != 0)) {
    // Same shape: the new value takes the old one's place in the record.
    const int64_t added = value->Size();
    const int64_t footprint = budget_ ? ValueFootprint(*value) : 0;
    IndexExpiry(key, (*it)->Expiration(), expiration);
    if (expiration != 0) (*it)->SetExpiration(expiration);
    std::unique_ptr<CacheValue> old = (*it)->SwapObject(std::move(value));
    memoryUsed_ += added - old->Size();
    if (budget_) Account(footprint - ValueFootprint(*old));
    FreeAfterUnlock::Free(std::move(old));
    return *it;
  }
  return Put(it, Entry::WithObject(key, expiration, std::move(value)));
}

const EntryHandle& Stripe::StoreString(std::string_view key, std::string_view bytes, int64_t expiration) {
  return StoreStringAt(data_.find(key), key, bytes, expiration);
}

const EntryHandle& Stripe::StoreStringAt(Map::iterator it, std::string_view key, std::string_view bytes,
                                           int64_t expiration) {
  if (bytes.size() > kInlineStringBytes) return Store(key, NewStringValue(std::string(bytes)), expiration);
  if (it != data_.end() && (*it)->HoldsString() && (*it)->HasExpiry() == (expiration != 0) &&
      (*it)->String().size() == bytes.size()) {
    // Same shape: overwritten where it is.
    IndexExpiry(key, (*it)->Expiration(), expiration);
    if (expiration != 0) (*it)->SetExpiration(expiration);
    (*it)->OverwriteString(bytes);
    return *it;
  }
  return Put(it, Entry::WithString(key, expiration, bytes));
}

void Stripe::Set(std::string_view key, std::unique_ptr<CacheValue> value, int64_t ttlMs) {
  Store(key, std::move(value), ExpiryAfter(ttlMs));
}

void Stripe::SetString(std::string_view key, std::string_view bytes, int64_t ttlMs) {
  StoreString(key, bytes, ExpiryAfter(ttlMs));
}

int64_t Stripe::AppendString(std::string_view key, std::string_view data) {
  auto it = data_.find(key);
  assert(it != data_.end() && (*it)->Type() == DataType::String);
  Entry& entry = **it;
  if (!entry.HoldsString()) {
    auto& string = static_cast<StringValue&>(*entry.Object());
    const int64_t footprint = budget_ ? ValueFootprint(string) : 0;
    const int64_t length = string.Append(data);
    memoryUsed_ += static_cast<int64_t>(data.size());
    if (budget_) Account(ValueFootprint(string) - footprint);
    SetExpiration(*it, 0);
    return length;
  }
  const std::string_view held = entry.String();
  const size_t length = held.size() + data.size();
  if (length <= kInlineStringBytes) {
    char joined[kInlineStringBytes];
    std::memcpy(joined, held.data(), held.size());
    if (!data.empty()) std::memcpy(joined + held.size(), data.data(), data.size());
    Put(it, Entry::WithString(key, 0, std::string_view(joined, length)));
  } else {
    // Past the short size the string moves to a value of its own, which grows in place.
    std::string longer;
    longer.reserve(length);
    longer.append(held).append(data);
    Put(it, Entry::WithObject(key, 0, NewStringValue(std::move(longer))));
  }
  return static_cast<int64_t>(length);
}

int64_t Stripe::Del(std::span<const std::string_view> keys) {
  int64_t removed = 0;
  for (std::string_view key : keys) {
    auto it = data_.find(key);
    if (it == data_.end()) continue;
    Erase(it);
    ++removed;
  }
  return removed;
}

bool Stripe::Expire(std::string_view key, int64_t ttlMs) {
  const int64_t now = Now();
  const auto it = LiveEntry(key, now);
  if (it == data_.end()) return false;
  SetExpiration(*it, ExpiryFrom(now, ttlMs));
  return true;
}

bool Stripe::Persist(std::string_view key) {
  const auto it = LiveEntry(key);
  if (it == data_.end()) return false;
  SetExpiration(*it, 0);
  return true;
}

// The value moves to a record under the new key; the old record goes. Room
// in `to` is made first, so that running out of memory loses nothing.
void Stripe::MoveEntry(Map::const_iterator from, Stripe& to, std::string_view newKey) {
  const Entry& moving = **from;  // the record stays where it is when the table moves
  if (!to.data_.contains(newKey)) {
    to.Reserve(1);
    if (&to == this) from = data_.find(moving.Key());  // a new table moved the slot
  }
  Entry& source = **from;
  const int64_t expiration = source.Expiration();
  const int64_t size = source.Size();
  if (budget_) Release(source);  // Put counts the new record, value and all
  EntryPtr moved = Entry::Moved(source, newKey, expiration);
  memoryUsed_ -= size;  // the old record goes without its value; Put counts the value again
  IndexExpiry(source.Key(), expiration, 0);
  EraseEntry(from);
  to.Put(to.data_.find(newKey), std::move(moved));
}

bool Stripe::Rename(std::string_view key, std::string_view newKey) { return RenameInto(key, *this, newKey, false); }

bool Stripe::RenameNX(std::string_view key, std::string_view newKey) { return RenameInto(key, *this, newKey, true); }

bool Stripe::RenameInto(std::string_view key, Stripe& to, std::string_view newKey, bool onlyIfAbsent) {
  const auto it = LiveEntry(key);
  if (it == data_.end()) return false;
  if (onlyIfAbsent && to.data_.contains(newKey)) return false;  // even an expired, unswept entry blocks
  if (&to != this || key != newKey) MoveEntry(it, to, newKey);
  return true;
}

void Stripe::FlushDB() {
  Map(0, EntryHash(), EntryEq(), Map::allocator_type(&tables_)).swap(data_);
  tables_.DropSpare();
  expiries_.clear();
  RestartWalks();
  memoryUsed_ = 0;
  if (budget_) {
    queues_.reset();
    Account(-HeldBytes());
    tableBytes_ = queueBytes_ = 0;
  }
}

bool Stripe::CleanupDue() const {
  auto first = expiries_.lower_bound(kFirstSwept);
  return first != expiries_.end() && first->first <= Now();
}

int64_t Stripe::NextExpiry() const {
  auto first = expiries_.lower_bound(kFirstSwept);
  return first != expiries_.end() ? first->first : INT64_MAX;
}

int64_t Stripe::Cleanup(size_t budget) {
  const int64_t now = Now();
  int64_t removed = 0;
  auto it = expiries_.lower_bound(kFirstSwept);
  while (it != expiries_.end() && it->first <= now && static_cast<size_t>(removed) < budget) {
    auto entry = data_.find(it->second);
    if (budget_) Account(-IndexFootprint(it->second));
    it = expiries_.erase(it);
    if (entry != data_.end()) {
      if (budget_) Release(**entry);
      memoryUsed_ -= (*entry)->Size();  // its index record is already gone
      EraseEntry(entry);
      ++removed;
    }
  }
  return removed;
}

}  // namespace quorvel::cache

namespace quorvel::cache {

// Bytes a collection's element costs beside its payload, about: the slot or
// node that holds it and its allocation's header.
namespace {
constexpr int64_t kHashFieldBytes = 48;
constexpr int64_t kListElementBytes = 40;
constexpr int64_t kSetMemberBytes = 40;
constexpr int64_t kZSetMemberBytes = 72;
// An expiry index record: its (expiry, key) pair in a B-tree node, about.
constexpr int64_t kIndexRecordBytes = 48;
// Live looks in one EvictOne, when only keys with an expiry may go.
constexpr uint64_t kVolatileLooks = 1024;
}  // namespace

int64_t Stripe::ValueFootprint(const CacheValue& value) {
  if (const auto* string = As<StringValue>(value)) {
    const size_t capacity = string->Get().capacity();
    return AllocatedBytes(sizeof(StringValue)) + (capacity > 15 ? AllocatedBytes(capacity + 1) : 0);
  }
  if (const auto* hash = As<HashValue>(value)) {
    return AllocatedBytes(sizeof(HashValue)) + hash->Size() + hash->Len() * kHashFieldBytes;
  }
  if (const auto* list = As<ListValue>(value)) {
    return AllocatedBytes(sizeof(ListValue)) + list->Size() + list->Len() * kListElementBytes;
  }
  if (const auto* set = As<SetValue>(value)) {
    return AllocatedBytes(sizeof(SetValue)) + set->Size() + set->Card() * kSetMemberBytes;
  }
  const auto& zset = static_cast<const ZSetValue&>(value);
  return AllocatedBytes(sizeof(ZSetValue)) + zset.Size() + zset.Card() * kZSetMemberBytes;
}

int64_t Stripe::Footprint(const Entry& entry) {
  int64_t bytes = AllocatedBytes(entry.RecordSize());
  if (!entry.HoldsString() && entry.Object() != nullptr) bytes += ValueFootprint(*entry.Object());
  return bytes;
}

int64_t Stripe::IndexFootprint(std::string_view key) {
  return kIndexRecordBytes + (key.size() > 15 ? AllocatedBytes(key.size() + 1) : 0);
}

int64_t Stripe::TableBytes() const {
  // A slot and a control byte each.
  return static_cast<int64_t>(data_.capacity() * (sizeof(EntryHandle) + 1) + tables_.spareBytes);
}

void Stripe::SyncTableBytes() {
  const int64_t bytes = TableBytes();
  Account(bytes - tableBytes_);
  tableBytes_ = bytes;
}

void Stripe::SyncQueueBytes() {
  const int64_t bytes = queues_ ? queues_->Bytes() : 0;
  Account(bytes - queueBytes_);
  queueBytes_ = bytes;
}

void Stripe::Admit(Entry& entry, uint64_t hash) {
  Account(Footprint(entry));
  if (!queues_) queues_ = std::make_unique<S3FifoQueues>();
  const auto queue = queues_->TakeGhost(hash) ? S3FifoQueues::kMain : S3FifoQueues::kSmall;
  queues_->Push(queue, hash);
  entry.SetPolicy(queue, 0);
  if (queues_->NeedsCompaction()) CompactQueues();
  SyncQueueBytes();
}

void Stripe::Release(const Entry& entry) {
  Account(-Footprint(entry));
  if (const uint32_t queue = entry.Queue(); queue != S3FifoQueues::kNone && queues_) {
    queues_->Left(static_cast<S3FifoQueues::Queue>(queue));
  }
}

// Drops the hashes of keys no longer in the queue they were left in. A walk
// over the queues, but only after deletions alone have left more stale hashes
// than there are keys: amortised, O(1) per deletion.
void Stripe::CompactQueues() {
  for (auto queue : {S3FifoQueues::kSmall, S3FifoQueues::kMain}) {
    std::erase_if(queues_->Ring(queue), [&](uint64_t hash) {
      const auto it = data_.find(HashProbe{hash});
      return it == data_.end() || (*it)->Queue() != queue;
    });
  }
}

int Stripe::Evict(bool volatileOnly, int most) {
  assert(budget_ != nullptr);
  most = std::clamp(most, 1, kEvictBatch);
  if (CleanupDue()) return static_cast<int>(Cleanup(static_cast<size_t>(most)));
  if (!queues_ || (volatileOnly && expiries_.empty())) return 0;
  // At most one look per key in the queues (fewer when only keys with an
  // expiry may go): a small stripe whose every key was read lately gives
  // them one read fewer each and lets the next eviction look elsewhere,
  // instead of going round until the one just read goes.
  const uint64_t queued = queues_->Queued();
  const uint64_t limit = volatileOnly ? std::min<uint64_t>(queued, kVolatileLooks) : queued;
  uint64_t looks = 0;
  int evicted = 0;
  while (evicted < most && looks < limit) {
    const S3FifoQueues::Queue from = queues_->EvictFrom();
    if (from == S3FifoQueues::kNone || queues_->Ring(from).empty()) break;
    // As many front keys as may still go, looked up together: their table
    // slots first, then their records.
    std::deque<uint64_t>& ring = queues_->Ring(from);
    const size_t n = std::min({static_cast<size_t>(most - evicted), ring.size(), static_cast<size_t>(limit - looks)});
    uint64_t hashes[kEvictBatch];
    Map::iterator found[kEvictBatch];
    // Where each found entry's slot is, and the slots emptied so far in this
    // batch: an iterator to an emptied slot must not be used, not even compared.
    const EntryHandle* slots[kEvictBatch];
    const EntryHandle* emptied[kEvictBatch];
    size_t emptiedCount = 0;
    for (size_t i = 0; i < n; ++i) {
      hashes[i] = ring.front();
      ring.pop_front();
      data_.prefetch(TableHashProbe{hashes[i]});
    }
    for (size_t i = 0; i < n; ++i) {
      found[i] = data_.find(TableHashProbe{hashes[i]});
      slots[i] = found[i] != data_.end() ? &*found[i] : nullptr;
      if (slots[i] != nullptr) __builtin_prefetch(&**found[i]);
    }
    for (size_t i = 0; i < n; ++i) {
      auto it = found[i];
      if (slots[i] == nullptr) continue;  // a stale hash
      if (std::find(emptied, emptied + emptiedCount, slots[i]) != emptied + emptiedCount ||
          util::StringHash()((*it)->Key()) != hashes[i]) {
        // Emptied earlier in the batch, or another key with the same half
        // of the hash: looked up afresh by the whole hash.
        it = data_.find(HashProbe{hashes[i]});
      }
      if (it == data_.end() || (*it)->Queue() != from) continue;  // a stale hash
      ++looks;
      Entry& entry = **it;
      queues_->Left(from);
      const bool spared = volatileOnly && !entry.HasExpiry();
      if (from == S3FifoQueues::kSmall && (entry.Hits() > 0 || spared)) {
        // Read while it waited (or not ours to evict): on to the main queue.
        queues_->Push(S3FifoQueues::kMain, hashes[i]);
        entry.SetPolicy(S3FifoQueues::kMain, entry.Hits());
      } else if (from == S3FifoQueues::kMain && (entry.Hits() > 0 || spared)) {
        // Read since it last came round: once more, with one read fewer.
        queues_->Push(S3FifoQueues::kMain, hashes[i]);
        entry.SetPolicy(S3FifoQueues::kMain, entry.Hits() > 0 ? entry.Hits() - 1 : 0);
      } else {
        if (from == S3FifoQueues::kSmall) queues_->AddGhost(hashes[i]);
        entry.SetPolicy(S3FifoQueues::kNone, 0);  // out of the queues already
        emptied[emptiedCount++] = &*it;
        Erase(it);
        budget_->CountEviction();
        ++evicted;
      }
    }
  }
  SyncQueueBytes();
  return evicted;
}

int64_t Stripe::RecountHeld() const {
  if (!budget_) return 0;
  int64_t bytes = TableBytes() + (queues_ ? queues_->Bytes() : 0);
  for (const EntryHandle& handle : data_) bytes += Footprint(*handle);
  for (const auto& [expiry, key] : expiries_) bytes += IndexFootprint(key);
  return bytes;
}

}  // namespace quorvel::cache
