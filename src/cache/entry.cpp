#include "cache/entry.h"

#include <limits>
#include <new>
#include <stdexcept>

namespace quorvel::cache {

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

EntryPtr Entry::Moved(Entry& from, std::string_view key, int64_t expiration) {
  if (from.HoldsString()) return WithString(key, expiration, from.String());
  return WithObject(key, expiration, from.SwapObject(nullptr));
}

void EntryDeleter::operator()(Entry* entry) const noexcept {
  if (!entry->HoldsString()) delete entry->Object();
  ::operator delete(entry);
}

}  // namespace quorvel::cache
