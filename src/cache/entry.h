#pragma once

#include <atomic>
#include <cassert>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>

#include "cache/cache_value.h"

namespace quorvel::cache {

// Strings up to this many bytes are kept in their entry's own record; a
// longer one gets a StringValue of its own, which an APPEND grows in place
// (a record would be copied whole on every APPEND).
inline constexpr size_t kInlineStringBytes = 128;

class Entry;
struct EntryDeleter {
  void operator()(Entry* entry) const noexcept;
};
using EntryPtr = std::unique_ptr<Entry, EntryDeleter>;

// Puts off freeing what writes remove until the writer has let go of its
// locks, so that no other thread waits for the allocator's work (a large
// value's elements, a table of records): while one lives on a thread, the
// records and values freed there are listed, and the outermost one frees
// them as it ends. Declared before the locks are taken, so it ends after.
class FreeAfterUnlock {
 public:
  FreeAfterUnlock();
  ~FreeAfterUnlock();
  FreeAfterUnlock(const FreeAfterUnlock&) = delete;
  FreeAfterUnlock& operator=(const FreeAfterUnlock&) = delete;

  // Frees the value now, or when the thread's outermost scope ends.
  static void Free(std::unique_ptr<CacheValue> value) noexcept;
  // The same for a block from ::operator new (a hash table's slots).
  static void FreeBlock(void* block) noexcept;
};

// One key of a database, in a single allocation:
//
//   key length (4 bytes) | flags, eviction state and short-string length (4 bytes)
//   expiry (8 bytes)                 only when the key has one
//   value object (8 bytes)           unless the value is a short string
//   key bytes | short-string bytes
//
// so a key with a short string and no expiry costs one record of header,
// key and value, and nothing else besides its slot in the table. The key
// never changes; a change of shape (an expiry set or dropped, a string of
// another length) builds a new record.
//
// The expiry is in ms since the epoch; 0 means none. Three tests of it,
// which differ only in the expiry millisecond itself (Expiration == now)
// and for instants at or below zero:
//
//   IsExpired      Expiration < now    reads (GET, TTL, RENAME's source, ...)
//                                      serve the entry through its expiry
//                                      millisecond. A snapshot must use this
//                                      test too: it writes every entry whose
//                                      expiry is not before now.
//   FailsScanTest  Expiration <= now   KEYS, SCAN and DBSIZE drop the entry
//                                      one millisecond earlier.
//   (cleanup)      0 < Expiration <= now  Stripe::Cleanup removes it then
//                                      too, walking its expiry index from
//                                      instant 1 to now; an instant at or
//                                      below zero is never removed.
class Entry {
 public:
  // A record holding a short string (at most kInlineStringBytes).
  static EntryPtr WithString(std::string_view key, int64_t expiration, std::string_view bytes);
  // A record owning value.
  static EntryPtr WithObject(std::string_view key, int64_t expiration, std::unique_ptr<CacheValue> value);
  // from's value under `key` with this expiry. The value moves to the new
  // record, so `from` must not be used afterwards but to free it.
  static EntryPtr Moved(Entry& from, std::string_view key, int64_t expiration);
  // The same key and value, with another expiry (as Moved).
  static EntryPtr Reshaped(Entry& from, int64_t expiration) { return Moved(from, from.Key(), expiration); }

  Entry(const Entry&) = delete;
  Entry& operator=(const Entry&) = delete;

  // Bytes of this record as allocated: header, optional fields, key and short string.
  size_t RecordSize() const { return RecordBytes(keyLength_, Meta()); }

  // The eviction policy's state, kept in spare bits of the header: the queue
  // the entry waits in (0 while no policy runs) and its hits, 0..3.
  uint32_t Queue() const { return (Meta() & kQueueMask) >> kQueueShift; }
  uint32_t Hits() const { return (Meta() & kHitMask) >> kHitShift; }
  // A read of the entry: safe under the shared lock, as only readers change
  // the count then. Two readers may both raise it from one value: one hit is
  // lost, which costs the key at most one round in the main queue.
  void Touch() const {
    const uint32_t meta = Meta();
    if ((meta & kHitMask) != kHitMask) meta_.store(meta + (1u << kHitShift), std::memory_order_relaxed);
  }
  // REQUIRES: the exclusive lock.
  void SetPolicy(uint32_t queue, uint32_t hits) {
    assert(queue <= 3 && hits <= 3);
    const uint32_t kept = Meta() & ~(kQueueMask | kHitMask);
    meta_.store(kept | queue << kQueueShift | hits << kHitShift, std::memory_order_relaxed);
  }

  std::string_view Key() const { return {Tail(), keyLength_}; }
  int64_t Expiration() const {
    int64_t expiration = 0;
    if (HasExpiry()) std::memcpy(&expiration, Body(), sizeof expiration);
    return expiration;
  }
  bool IsExpired(int64_t now) const {
    const int64_t expiration = Expiration();
    return expiration != 0 && expiration < now;
  }
  bool FailsScanTest(int64_t now) const {
    const int64_t expiration = Expiration();
    return expiration != 0 && expiration <= now;
  }

  DataType Type() const { return HoldsString() ? DataType::String : Object()->Type(); }
  // The value's payload bytes (CacheValue::Size).
  int64_t Size() const { return HoldsString() ? StringLength() : Object()->Size(); }

  // True when the value is a short string kept here; String() are its bytes.
  bool HoldsString() const { return (Meta() & kStringHere) != 0; }
  std::string_view String() const { return {Tail() + keyLength_, StringLength()}; }
  // The value object, unless the value is a short string kept here.
  CacheValue* Object() const {
    assert(!HoldsString());
    CacheValue* object = nullptr;
    std::memcpy(&object, ObjectField(), sizeof object);  // NOLINT(bugprone-sizeof-expression): as above
    return object;
  }

  // In-place changes, for when the record keeps its shape.
  // REQUIRES: the record has an expiry field and expiration != 0.
  void SetExpiration(int64_t expiration) {
    assert(HasExpiry() && expiration != 0);
    std::memcpy(Body(), &expiration, sizeof expiration);
  }
  bool HasExpiry() const { return (Meta() & kExpiryHere) != 0; }
  // REQUIRES: bytes.size() == String().size().
  void OverwriteString(std::string_view bytes) {
    assert(HoldsString() && bytes.size() == StringLength());
    std::memcpy(Tail() + keyLength_, bytes.data(), bytes.size());
  }
  // Puts value in place of the object held, returning the old one.
  std::unique_ptr<CacheValue> SwapObject(std::unique_ptr<CacheValue> value) {
    std::unique_ptr<CacheValue> old(Object());
    CacheValue* raw = value.release();
    std::memcpy(ObjectField(), &raw, sizeof raw);  // NOLINT(bugprone-sizeof-expression): the field holds the pointer
    return old;
  }

 private:
  friend struct EntryDeleter;
  static constexpr uint32_t kExpiryHere = 1u << 31;
  static constexpr uint32_t kStringHere = 1u << 30;
  static constexpr uint32_t kLengthMask = (1u << 24) - 1;
  static constexpr uint32_t kHitShift = 24;
  static constexpr uint32_t kHitMask = 3u << kHitShift;
  static constexpr uint32_t kQueueShift = 26;
  static constexpr uint32_t kQueueMask = 3u << kQueueShift;
  static_assert(kInlineStringBytes <= kLengthMask);

  Entry(uint32_t keyLength, uint32_t meta) : keyLength_(keyLength), meta_(meta) {}
  // Allocates a record of this shape with the key copied in; the expiry,
  // the object field and the string bytes are for the caller to fill.
  static EntryPtr Allocate(std::string_view key, bool expiry, bool stringHere, size_t stringLength);
  static size_t RecordBytes(size_t keyLength, uint32_t meta);

  size_t StringLength() const { return Meta() & kLengthMask; }
  char* Body() { return reinterpret_cast<char*>(this) + sizeof(Entry); }
  const char* Body() const { return reinterpret_cast<const char*>(this) + sizeof(Entry); }
  char* ObjectField() const { return const_cast<char*>(Body()) + (HasExpiry() ? 8 : 0); }
  char* Tail() const { return ObjectField() + (HoldsString() ? 0 : 8); }

  uint32_t Meta() const { return meta_.load(std::memory_order_relaxed); }

  uint32_t keyLength_;
  // kExpiryHere | kStringHere | eviction queue and hit count | the short
  // string's length. Readers raise the hit count under the shared lock, so
  // every access is atomic; relaxed is enough, as the other bits change only
  // under the exclusive lock.
  mutable std::atomic<uint32_t> meta_;
};

static_assert(sizeof(Entry) == 8);

}  // namespace quorvel::cache
