/*
 * Keeps one table of entries keyed by name, an index of (expiration, key) records ordered by time,
 * and a running byte count, and updates all three together on every write. Reads treat an expired
 * entry as absent without removing it; Cleanup later removes due entries by walking the expiry
 * index from the earliest. A write keeps a record in place when its shape (inline string or
 * object, with or without expiry) stays the same, and otherwise builds a new record and swaps it
 * in through Put. Walks registered with BeginWalk are moved past erased entries and restarted
 * whenever the table is rebuilt.
 */
#include "cache/keyspace.h"

#include "util/numbers.h"

namespace quorvel::cache {
namespace {

// An expiration of 0 means none, so a ttl of zero or below yields 0; otherwise the sum saturates
// rather than wraps, e.g. now 1000 and ttl 500 give 1500.
int64_t ExpiryFrom(int64_t now, int64_t ttlMs) { return ttlMs > 0 ? util::SaturatingAdd(now, ttlMs) : 0; }

}  // namespace

int64_t Keyspace::ExpiryAfter(int64_t ttlMs) const {
  return ttlMs > 0 ? ExpiryFrom(Now(), ttlMs) : 0;  // no clock read without an expiry
}

bool Keyspace::IsLive(const EntryHandle& handle) const {
  // Most entries never expire: read the clock only for those that do.
  return !(handle->HasExpiry() && handle->IsExpired(Now()));
}

const EntryHandle* Keyspace::LiveHandle(std::string_view key) const {
  auto it = data_.find(key);
  return it != data_.end() && IsLive(*it) ? &*it : nullptr;
}

Keyspace::StringSlot Keyspace::FindStringSlot(std::string_view key) {
  auto it = data_.find(key);
  const bool live = it != data_.end() && IsLive(*it);
  // The iterator is passed on even for an expired entry; only the found string is left empty, so
  // the caller sees the key as absent.
  return StringSlot(*this, key, it, FoundString(live ? &**it : nullptr));
}

const Entry* Keyspace::FindLive(std::string_view key) const {
  const EntryHandle* handle = LiveHandle(key);
  return handle ? &**handle : nullptr;
}

DataType Keyspace::Type(std::string_view key) const {
  const Entry* entry = FindLive(key);
  return entry ? entry->Type() : DataType::None;
}

int64_t Keyspace::PTTL(std::string_view key) const {
  auto it = data_.find(key);
  const int64_t now = Now();
  // Returns -2 for a missing or expired key, -1 for one without expiry, else the milliseconds
  // left, e.g. expiration 1500 at now 1200 gives 300.
  if (it == data_.end() || (*it)->IsExpired(now)) return -2;
  if (!(*it)->HasExpiry()) return -1;
  return (*it)->Expiration() - now;
}

std::vector<std::string> Keyspace::Keys() const {
  // One clock reading for the whole scan, so every entry is judged against the same instant.
  const int64_t now = Now();
  std::vector<std::string> keys;
  keys.reserve(data_.size());
  for (const EntryHandle& handle : data_) {
    if (!handle->FailsScanTest(now)) keys.emplace_back(handle->Key());
  }
  return keys;
}

int64_t Keyspace::DBSize() const {
  const int64_t now = Now();
  int64_t count = 0;
  for (const EntryHandle& handle : data_) count += handle->FailsScanTest(now) ? 0 : 1;
  return count;
}

// The new index record goes in before the old one comes out, so running out
// of memory here leaves the index as it was.
void Keyspace::IndexExpiry(std::string_view key, int64_t from, int64_t to) {
  // With 0 meaning no record, 0 to T only adds, T to 0 only removes, and T1 to T2 does both; a
  // missing old record is passed over.
  if (from == to) return;
  if (to != 0) expiries_.emplace(to, std::string(key));
  if (from != 0) {
    auto found = expiries_.find(ExpiryProbe(from, key));
    if (found != expiries_.end()) expiries_.erase(found);
  }
}

void Keyspace::SetExpiration(const EntryHandle& handle, int64_t expiration) {
  const int64_t old = handle->Expiration();
  if (old == expiration) return;
  // Same shape: the record stays and only its expiry field and index record change.
  if (handle->HasExpiry() == (expiration != 0)) {
    IndexExpiry(handle->Key(), old, expiration);
    handle->SetExpiration(expiration);
    return;
  }
  // An expiry gained or lost changes the record's shape. The new record is
  // made first; should the index then fail, the value goes back unchanged.
  EntryPtr reshaped = Entry::Reshaped(*handle, expiration);
  try {
    IndexExpiry(handle->Key(), old, expiration);
  } catch (...) {
    // The object was moved into the new record and is handed back so the old entry is whole again;
    // only an object needs this, as an inline string stays in the old record.
    if (!reshaped->HoldsString()) handle->SwapObject(reshaped->SwapObject(nullptr));
    throw;
  }
  handle.Replace(std::move(reshaped));
}

void Keyspace::RestartWalks() {
  for (Walk* walk : walks_) {
    // A rebuilt table leaves every walk's iterator invalid, so each starts over from the beginning
    // and restarts_ records that it happened.
    walk->next_ = data_.begin();
    ++walk->restarts_;
  }
}

void Keyspace::EraseEntry(Map::iterator it) {
  for (Walk* walk : walks_) {
    // A walk positioned at the entry being erased moves to its successor first, so its iterator is
    // not left pointing at a removed element.
    if (walk->next_ == it) ++walk->next_;
  }
  data_.erase(it);
}

void Keyspace::Erase(Map::iterator it) {
  // Cleanup calls EraseEntry directly instead, because it has already dropped the index record
  // itself.
  memoryUsed_ -= (*it)->Size();
  IndexExpiry((*it)->Key(), (*it)->Expiration(), 0);
  EraseEntry(it);
}

void Keyspace::BeginWalk(Walk& walk) {
  walk.next_ = data_.begin();
  walk.restarts_ = 0;
  // The walk stays registered, and is adjusted by every erase and rebuild, until EndWalk removes
  // it.
  walks_.push_back(&walk);
}

void Keyspace::EndWalk(Walk& walk) { std::erase(walks_, &walk); }

void Keyspace::Reserve(size_t more) {
  // tables_ is the counter the map's allocator is built with (see FlushDB); a change across the
  // reserve means a new table was made.
  const uint64_t tables = tables_;
  data_.reserve(data_.size() + more);
  if (tables_ != tables) RestartWalks();
}

void Keyspace::SetWithExpiration(std::string_view key, std::unique_ptr<CacheValue> value, int64_t expiration) {
  Store(key, std::move(value), expiration);
}

const EntryHandle& Keyspace::Put(Map::iterator it, EntryPtr entry) {
  const Entry& fresh = *entry;
  if (it == data_.end()) {
    // Room first: the insertion itself then cannot fail or reorganise the table.
    Reserve(1);
    IndexExpiry(fresh.Key(), 0, fresh.Expiration());
    memoryUsed_ += fresh.Size();
    return *data_.insert(EntryHandle(std::move(entry))).first;
  }
  IndexExpiry(fresh.Key(), (*it)->Expiration(), fresh.Expiration());
  memoryUsed_ += fresh.Size() - (*it)->Size();
  it->Replace(std::move(entry));
  return *it;
}

const EntryHandle& Keyspace::Store(std::string_view key, std::unique_ptr<CacheValue> value, int64_t expiration) {
  // Short strings are stored inline in the record; longer ones and every other type are held as a
  // separate object.
  if (const auto* string = As<StringValue>(*value); string && string->Get().size() <= kInlineStringBytes) {
    return StoreString(key, string->Get(), expiration);
  }
  auto it = data_.find(key);
  if (it != data_.end() && !(*it)->HoldsString() && (*it)->HasExpiry() == (expiration != 0)) {
    // Same shape: the new value takes the old one's place in the record.
    const int64_t added = value->Size();
    IndexExpiry(key, (*it)->Expiration(), expiration);
    if (expiration != 0) (*it)->SetExpiration(expiration);
    std::unique_ptr<CacheValue> old = (*it)->SwapObject(std::move(value));
    // The byte count moves by the difference, e.g. a 40-byte value replacing a 100-byte one
    // subtracts 60.
    memoryUsed_ += added - old->Size();
    return *it;
  }
  // A missing key, or a change of inline string versus object or of expiry presence, needs a new
  // record through Put.
  return Put(it, Entry::WithObject(key, expiration, std::move(value)));
}

const EntryHandle& Keyspace::StoreString(std::string_view key, std::string_view bytes, int64_t expiration) {
  return StoreStringAt(data_.find(key), key, bytes, expiration);
}

const EntryHandle& Keyspace::StoreStringAt(Map::iterator it, std::string_view key, std::string_view bytes,
                                           int64_t expiration) {
  // Too long to inline: wrapped as a string object, and Store does not send it back here since its
  // own length check fails too.
  if (bytes.size() > kInlineStringBytes) return Store(key, NewStringValue(std::string(bytes)), expiration);
  // An equal length is required so the new bytes fill the record exactly.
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

void Keyspace::Set(std::string_view key, std::unique_ptr<CacheValue> value, int64_t ttlMs) {
  Store(key, std::move(value), ExpiryAfter(ttlMs));
}

void Keyspace::SetString(std::string_view key, std::string_view bytes, int64_t ttlMs) {
  StoreString(key, bytes, ExpiryAfter(ttlMs));
}

int64_t Keyspace::AppendString(std::string_view key, std::string_view data) {
  auto it = data_.find(key);
  assert(it != data_.end() && (*it)->Type() == DataType::String);
  Entry& entry = **it;
  // A string already held as an object grows where it is, and the byte count rises by just the
  // appended bytes.
  if (!entry.HoldsString()) {
    auto& string = static_cast<StringValue&>(*entry.Object());
    const int64_t length = string.Append(data);
    memoryUsed_ += static_cast<int64_t>(data.size());
    SetExpiration(*it, 0);
    return length;
  }
  const std::string_view held = entry.String();
  const size_t length = held.size() + data.size();
  // Example: 10 held bytes plus 5 give 15; within kInlineStringBytes a new inline record is built
  // from the stack buffer, otherwise a string object.
  if (length <= kInlineStringBytes) {
    char joined[kInlineStringBytes];
    std::memcpy(joined, held.data(), held.size());
    // Skipped for empty data, whose pointer may be null.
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

int64_t Keyspace::Del(std::span<const std::string_view> keys) {
  int64_t removed = 0;
  for (std::string_view key : keys) {
    auto it = data_.find(key);
    // A missing key counts nothing; an expired but unswept key is erased and counted.
    if (it == data_.end()) continue;
    Erase(it);
    ++removed;
  }
  return removed;
}

bool Keyspace::Expire(std::string_view key, int64_t ttlMs) {
  auto it = data_.find(key);
  const int64_t now = Now();
  if (it == data_.end() || (*it)->IsExpired(now)) return false;
  // A ttl of zero or below becomes expiration 0, which leaves the key without expiry.
  SetExpiration(*it, ExpiryFrom(now, ttlMs));
  return true;
}

bool Keyspace::Persist(std::string_view key) {
  auto it = data_.find(key);
  if (it == data_.end() || (*it)->IsExpired(Now())) return false;
  SetExpiration(*it, 0);
  return true;
}

// The value moves to a record under the new key; the old record goes.
void Keyspace::MoveEntry(Map::iterator from, std::string_view newKey) {
  Entry& source = **from;
  const int64_t expiration = source.Expiration();
  const int64_t size = source.Size();
  EntryPtr moved = Entry::Moved(source, newKey, expiration);
  memoryUsed_ -= size;  // the old record goes without its value; Put counts the value again
  IndexExpiry(source.Key(), expiration, 0);
  // The old record leaves the table before Put looks up the new key, so walks are advanced past
  // it.
  EraseEntry(from);
  // An existing entry under newKey is replaced, its bytes and index record settled by Put.
  Put(data_.find(newKey), std::move(moved));
}

bool Keyspace::Rename(std::string_view key, std::string_view newKey) {
  auto it = data_.find(key);
  if (it == data_.end() || (*it)->IsExpired(Now())) return false;
  // Renaming a key to itself succeeds and changes nothing.
  if (key != newKey) MoveEntry(it, newKey);
  return true;
}

bool Keyspace::RenameNX(std::string_view key, std::string_view newKey) {
  auto it = data_.find(key);
  if (it == data_.end() || (*it)->IsExpired(Now())) return false;
  if (data_.contains(newKey)) return false;  // even an expired, unswept entry blocks
  MoveEntry(it, newKey);
  return true;
}

void Keyspace::FlushDB() {
  // The new map uses the same tables_ counter, and the swap frees the old table, so walks must
  // restart as their iterators belonged to it.
  Map(0, EntryHash(), EntryEq(), Map::allocator_type(&tables_)).swap(data_);
  expiries_.clear();
  RestartWalks();
  memoryUsed_ = 0;
}

bool Keyspace::CleanupDue() const {
  auto first = expiries_.lower_bound(kFirstSwept);
  // True when the earliest index record at or after kFirstSwept is already due.
  return first != expiries_.end() && first->first <= Now();
}

int64_t Keyspace::Cleanup(size_t budget) {
  const int64_t now = Now();
  int64_t removed = 0;
  auto it = expiries_.lower_bound(kFirstSwept);
  // budget caps the entries removed, not the index records visited.
  while (it != expiries_.end() && it->first <= now && static_cast<size_t>(removed) < budget) {
    auto entry = data_.find(it->second);
    // erase returns the following record, so the loop keeps to expiry order.
    it = expiries_.erase(it);
    // An index record whose key has no entry is dropped without being counted.
    if (entry != data_.end()) {
      memoryUsed_ -= (*entry)->Size();  // its index record is already gone
      EraseEntry(entry);
      ++removed;
    }
  }
  return removed;
}

}  // namespace quorvel::cache
