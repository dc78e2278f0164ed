/*
 * Builds each key's single-allocation record, and frees records, values and raw blocks either at
 * once or later. Allocate sizes the record with RecordBytes and constructs its header in place,
 * and WithString, WithObject and Moved then fill the optional fields. EntryDeleter, Free and
 * FreeBlock share one per-thread list, which they add to while a FreeAfterUnlock scope lives on
 * the thread and which the outermost scope empties as it ends.
 */
#include "cache/entry.h"

#include <limits>
#include <new>
#include <stdexcept>
#include <vector>

namespace quorvel::cache {

// The layout is header, then key, then an optional 8-byte expiry, then either the inline string's
// bytes or a pointer slot. A 3-byte key with an expiry and a 5-byte inline string takes 8+3+8+5 =
// 24 bytes.
size_t Entry::RecordBytes(size_t keyLength, uint32_t meta) {
  size_t bytes = sizeof(Entry) + keyLength;
  if (meta & kExpiryHere) bytes += sizeof(int64_t);
  // NOLINTNEXTLINE(bugprone-sizeof-expression): the record holds the value's pointer.
  bytes += (meta & kStringHere) ? (meta & kLengthMask) : sizeof(CacheValue*);
  return bytes;
}

EntryPtr Entry::Allocate(std::string_view key, bool expiry, bool stringHere, size_t stringLength) {
  if (key.size() > std::numeric_limits<uint32_t>::max()) throw std::length_error("key too long");
  assert(!stringHere || stringLength <= kInlineStringBytes);
  const uint32_t meta = (expiry ? kExpiryHere : 0) | (stringHere ? kStringHere | static_cast<uint32_t>(stringLength) : 0);
  void* memory = ::operator new(RecordBytes(key.size(), meta));
  EntryPtr entry(new (memory) Entry(static_cast<uint32_t>(key.size()), meta));
  // WithObject's SwapObject reads this field as the old owner and deletes it, so the field must
  // start null.
  if (!stringHere) std::memset(entry->ObjectField(), 0, sizeof(CacheValue*));  // NOLINT(bugprone-sizeof-expression)
  if (!key.empty()) std::memcpy(entry->Tail(), key.data(), key.size());
  return entry;
}

EntryPtr Entry::WithString(std::string_view key, int64_t expiration, std::string_view bytes) {
  EntryPtr entry = Allocate(key, expiration != 0, true, bytes.size());
  if (expiration != 0) entry->SetExpiration(expiration);
  if (!bytes.empty()) entry->OverwriteString(bytes);
  return entry;
}

EntryPtr Entry::WithObject(std::string_view key, int64_t expiration, std::unique_ptr<CacheValue> value) {
  EntryPtr entry = Allocate(key, expiration != 0, false, 0);
  if (expiration != 0) entry->SetExpiration(expiration);
  entry->SwapObject(std::move(value));
  return entry;
}

// An inline string is copied into the new record. An object's pointer is taken out of `from`,
// leaving its field null, so freeing `from` leaves the value alone.
EntryPtr Entry::Moved(Entry& from, std::string_view key, int64_t expiration) {
  if (from.HoldsString()) return WithString(key, expiration, from.String());
  return WithObject(key, expiration, from.SwapObject(nullptr));
}

namespace {

void Destroy(Entry* entry) noexcept {
  if (!entry->HoldsString()) delete entry->Object();
  ::operator delete(entry);
}

// What the thread's FreeAfterUnlock scopes have put off.
struct PutOff {
  // This counts the live FreeAfterUnlock scopes on this thread, and zero means frees happen at
  // once.
  int depth = 0;
  std::vector<Entry*> entries;
  std::vector<CacheValue*> values;
  std::vector<void*> blocks;
};
thread_local PutOff putOff;

// Lists p for later; false when it must be freed now (no scope, or no room
// for the list).
template <class T>
bool Listed(std::vector<T*>& list, T* p) noexcept {
  if (putOff.depth == 0) return false;
  try {
    list.push_back(p);
    return true;
  } catch (const std::bad_alloc&) {
    // When the list cannot grow, the caller frees the item at once, even while still holding its
    // locks.
    return false;
  }
}

}  // namespace

void EntryDeleter::operator()(Entry* entry) const noexcept {
  if (!Listed(putOff.entries, entry)) Destroy(entry);
}

FreeAfterUnlock::FreeAfterUnlock() { ++putOff.depth; }

FreeAfterUnlock::~FreeAfterUnlock() {
  // Inner scopes only lower the depth, and the scope that brings it to zero frees everything
  // listed on this thread.
  if (--putOff.depth > 0) return;
  for (Entry* entry : putOff.entries) Destroy(entry);
  for (CacheValue* value : putOff.values) delete value;
  for (void* block : putOff.blocks) ::operator delete(block);
  putOff.entries.clear();
  putOff.values.clear();
  putOff.blocks.clear();
  // A flush of a large table lists many: that room goes back too.
  constexpr size_t kKept = 4096;
  if (putOff.entries.capacity() > kKept) std::vector<Entry*>().swap(putOff.entries);
  if (putOff.values.capacity() > kKept) std::vector<CacheValue*>().swap(putOff.values);
}

void FreeAfterUnlock::Free(std::unique_ptr<CacheValue> value) noexcept {
  // The value is released before it is listed, so that the list alone owns it; a null value is
  // skipped.
  CacheValue* p = value.release();
  if (p != nullptr && !Listed(putOff.values, p)) delete p;
}

void FreeAfterUnlock::FreeBlock(void* block) noexcept {
  if (block != nullptr && !Listed(putOff.blocks, block)) ::operator delete(block);
}

}  // namespace quorvel::cache
