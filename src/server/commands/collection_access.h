#pragma once

// Shared steps of the hash, list and set commands: finding a key's value of
// one kind, creating it, and storing it back.

#include <memory>
#include <string_view>

#include "cache/keyspace.h"
#include "resp/reply.h"
#include "server/request.h"

namespace quorvel::server::collections {


// What a key holds, seen by a command of kind V.
template <class V, class Item>
struct Lookup {
  Item* item = nullptr;  // the live entry, if any
  V* value = nullptr;    // its value, when it is of kind V
  bool missing() const { return item == nullptr; }
  bool otherKind() const { return item != nullptr && value == nullptr; }
};

template <class V, class Item>
Lookup<V, Item> Classify(Item* item) {
  if (item == nullptr || item->Value == nullptr) return {};
  if (item->Value->Type() != V::kType) return {item, nullptr};
  return {item, static_cast<V*>(item->Value.get())};
}

template <class V>
Lookup<V, cache::CacheItem> Find(cache::Keyspace& keyspace, std::string_view key) {
  return Classify<V>(keyspace.FindLive(key));
}

template <class V>
Lookup<const V, const cache::CacheItem> Find(const cache::Keyspace& keyspace, std::string_view key) {
  return Classify<const V>(keyspace.FindLive(key));
}

// Stores a new empty V under key, replacing whatever was there, with no expiry.
template <class V>
V& Create(cache::Keyspace& keyspace, std::string_view key) {
  auto value = std::make_unique<V>();
  V& created = *value;
  keyspace.Set(key, std::move(value), 0);
  return created;
}

// The writer's value: the key's V, or a new one in place of whatever the
// lookup found (callers have already refused another kind where they must).
template <class V>
V& FoundOrCreated(cache::Keyspace& keyspace, std::string_view key, const Lookup<V, cache::CacheItem>& found) {
  return found.value ? *found.value : Create<V>(keyspace, key);
}

// Storing a changed value back under its key leaves the entry without expiry.
// A value the command created was stored without one already.
template <class V>
void StoreBack(cache::Keyspace& keyspace, std::string_view key, const Lookup<V, cache::CacheItem>& found) {
  if (found.value && found.item->Expiration != 0) keyspace.DropExpiry(key);
}

}  // namespace quorvel::server::collections
