#pragma once

#include <bit>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cache/stripe.h"
#include "util/mutex.h"
#include "util/string_map.h"

namespace quorvel::cache {

// A database is split into this many stripes, each with its own lock and
// table, so that commands on different keys of one database do not pass
// through one lock word. (The build may set fewer, one included, to measure.)
#ifndef QUORVEL_STRIPE_BITS
#define QUORVEL_STRIPE_BITS 8
#endif
inline constexpr unsigned kStripeBits = QUORVEL_STRIPE_BITS;
static_assert(kStripeBits <= 8, "a stripe index fits the console's cursor and a byte");
inline constexpr size_t kStripes = size_t{1} << kStripeBits;

// The stripe a key belongs to: the top bits of its hash. The tables place
// keys by the hash's low bits, so a stripe's keys still spread over its table.
inline size_t StripeOf(std::string_view key) {
  if constexpr (kStripeBits == 0) {
    return 0;
  } else {
    return util::StringHash()(key) >> (64 - kStripeBits);
  }
}

// A set of stripes of one database: those a command's keys fall in.
class StripeSet {
 public:
  static StripeSet All() {
    StripeSet all;
    for (size_t i = 0; i < kStripes; ++i) all.Add(i);
    return all;
  }
  static StripeSet OfKey(std::string_view key) {
    StripeSet set;
    set.Add(StripeOf(key));
    return set;
  }
  static StripeSet OfKeys(std::span<const std::string_view> keys, size_t stride = 1) {
    StripeSet set;
    for (size_t i = 0; i < keys.size(); i += stride) set.Add(StripeOf(keys[i]));
    return set;
  }

  void Add(size_t stripe) {
    uint64_t& word = words_[stripe / 64];
    const uint64_t bit = uint64_t{1} << (stripe % 64);
    if (!(word & bit)) ++count_;
    word |= bit;
  }
  bool Has(size_t stripe) const { return (words_[stripe / 64] >> (stripe % 64)) & 1; }
  size_t Count() const { return count_; }
  // Calls f(index) for each stripe in the set, lowest first: the one order
  // in which every thread takes stripes' locks, so that none waits for
  // another in a circle.
  template <class F>
  void ForEach(F&& f) const {
    for (size_t w = 0; w < std::size(words_); ++w) {
      for (uint64_t bits = words_[w]; bits != 0; bits &= bits - 1) f(w * 64 + std::countr_zero(bits));
    }
  }
  size_t First() const {
    for (size_t w = 0; w < std::size(words_); ++w) {
      if (words_[w] != 0) return w * 64 + std::countr_zero(words_[w]);
    }
    return kStripes;
  }

 private:
  uint64_t words_[(kStripes + 63) / 64] = {};
  size_t count_ = 0;
};

// A stripe and its lock, on cache lines of their own.
struct alignas(64) LockedStripe {
  explicit LockedStripe(const util::Clock* clock) : data(clock) {}
  mutable util::SharedMutex mu;
  // Guarded by mu; the analysis cannot follow a set of stripes locked
  // together, so the databases (DB) and Keyspace say so in words.
  Stripe data;
};

// One command's view of a database: the stripes it locked, with every key
// sent to its own stripe. It has the operations a command needs on a whole
// database; each REQUIRES that the lock of the key's stripe be held (all of
// them for the walks, KEYS, DBSIZE and FLUSHDB), shared for the const ones.
// Made by DB for the length of one lock hold.
class Keyspace {
 public:
  Keyspace(LockedStripe* stripes, const StripeSet& held)
      : stripes_(stripes), held_(held), only_(held.Count() == 1 ? &stripes[held.First()].data : nullptr) {}
  Keyspace(const Keyspace&) = delete;
  Keyspace& operator=(const Keyspace&) = delete;

  int64_t Now() const { return stripes_[0].data.Now(); }

  const Entry* FindLive(std::string_view key) const { return StripeFor(key).FindLive(key); }
  template <class V>
  Found<V> Find(std::string_view key) const {
    return StripeFor(key).template Find<V>(key);
  }
  template <class V>
  Slot<V> Find(std::string_view key) {
    return StripeFor(key).template Find<V>(key);
  }
  FoundString FindString(std::string_view key) const { return StripeFor(key).FindString(key); }
  Stripe::StringSlot FindStringSlot(std::string_view key) { return StripeFor(key).FindStringSlot(key); }
  bool Exists(std::string_view key) const { return StripeFor(key).Exists(key); }
  DataType Type(std::string_view key) const { return StripeFor(key).Type(key); }
  int64_t PTTL(std::string_view key) const { return StripeFor(key).PTTL(key); }

  void Set(std::string_view key, std::unique_ptr<CacheValue> value, int64_t ttlMs) {
    StripeFor(key).Set(key, std::move(value), ttlMs);
  }
  void SetWithExpiration(std::string_view key, std::unique_ptr<CacheValue> value, int64_t expiration) {
    StripeFor(key).SetWithExpiration(key, std::move(value), expiration);
  }
  void SetStringWithExpiration(std::string_view key, std::string_view bytes, int64_t expiration) {
    StripeFor(key).SetStringWithExpiration(key, bytes, expiration);
  }
  void SetString(std::string_view key, std::string_view bytes, int64_t ttlMs) {
    StripeFor(key).SetString(key, bytes, ttlMs);
  }
  int64_t AppendString(std::string_view key, std::string_view data) { return StripeFor(key).AppendString(key, data); }
  bool Expire(std::string_view key, int64_t ttlMs) { return StripeFor(key).Expire(key, ttlMs); }
  bool Persist(std::string_view key) { return StripeFor(key).Persist(key); }
  int64_t Del(std::span<const std::string_view> keys) {
    int64_t removed = 0;
    for (std::string_view key : keys) removed += StripeFor(key).Del(key);
    return removed;
  }
  int64_t Del(std::string_view key) { return StripeFor(key).Del(key); }
  bool Rename(std::string_view key, std::string_view newKey) {
    return StripeFor(key).RenameInto(key, StripeFor(newKey), newKey, false);
  }
  bool RenameNX(std::string_view key, std::string_view newKey) {
    return StripeFor(key).RenameInto(key, StripeFor(newKey), newKey, true);
  }

  // Makes room for about `more` entries at once over the held stripes, before
  // inserting many (a snapshot's).
  void Reserve(size_t more) {
    const size_t each = more / held_.Count() + more / held_.Count() / 8 + 1;  // the stripes fill unevenly
    held_.ForEach([&](size_t i) { stripes_[i].data.Reserve(each); });
  }
  void PrefetchSlot(std::string_view key) const { StripeFor(key).PrefetchSlot(key); }
  void PrefetchSlots(std::span<const std::string_view> keys, size_t stride = 1) const {
    for (size_t i = 0; i < keys.size(); i += stride) PrefetchSlot(keys[i]);
  }
  // Over every held stripe (for KEYS, DBSIZE and FLUSHDB: every stripe).
  std::vector<std::string> Keys() const {
    std::vector<std::string> keys;
    keys.reserve(EntryCount());
    ForEachLive(Now(), [&](std::string_view key, const Entry&) { keys.emplace_back(key); });
    return keys;
  }
  int64_t DBSize() const {
    int64_t count = 0;
    ForEachLive(Now(), [&](std::string_view, const Entry&) { ++count; });
    return count;
  }
  // Stripe::Cleanup over the held stripes, each within the budget.
  int64_t Cleanup(size_t budget = SIZE_MAX) {
    int64_t removed = 0;
    held_.ForEach([&](size_t i) { removed += stripes_[i].data.Cleanup(budget); });
    return removed;
  }
  void FlushDB() {
    held_.ForEach([&](size_t i) { stripes_[i].data.FlushDB(); });
  }
  template <class F>
  void ForEach(F&& f) const {
    held_.ForEach([&](size_t i) { std::as_const(stripes_[i].data).ForEach(f); });
  }
  template <class F>
  void ForEachLive(int64_t now, F&& f) const {
    held_.ForEach([&](size_t i) { std::as_const(stripes_[i].data).ForEachLive(now, f); });
  }
  size_t EntryCount() const {
    return SumOverHeld<size_t>([](const Stripe& s) { return s.EntryCount(); });
  }
  int64_t MemoryUsed() const {
    return SumOverHeld<int64_t>([](const Stripe& s) { return s.MemoryUsed(); });
  }
  size_t ExpiringCount() const {
    return SumOverHeld<size_t>([](const Stripe& s) { return s.ExpiringCount(); });
  }
  int64_t RecountHeld() const {
    return SumOverHeld<int64_t>([](const Stripe& s) { return s.RecountHeld(); });
  }

  // The held stripes, for the memory budget's evictions.
  const StripeSet& Held() const { return held_; }
  Stripe& StripeAt(size_t index) { return stripes_[index].data; }

 private:
  template <class T, class F>
  T SumOverHeld(F part) const {
    T sum = 0;
    held_.ForEach([&](size_t i) { sum += part(std::as_const(stripes_[i].data)); });
    return sum;
  }

  Stripe& StripeFor(std::string_view key) { return *Route(key); }
  const Stripe& StripeFor(std::string_view key) const { return *Route(key); }
  Stripe* Route(std::string_view key) const {
#ifdef QUORVEL_SANITIZED
    // A command that names a key it did not lock would race: caught here in
    // the sanitized builds, which run every test.
    if (!held_.Has(StripeOf(key))) std::abort();
#endif
    return only_ != nullptr ? only_ : &stripes_[StripeOf(key)].data;
  }

  LockedStripe* stripes_;
  StripeSet held_;
  Stripe* only_;  // the one held stripe, when only one is: no key needs hashing to find it
};

}  // namespace quorvel::cache
