#pragma once

#include <cstdint>
#include <memory>

#include "cache/cache_value.h"

namespace quorvel::cache {

// One entry: the value it owns and its absolute expiry in ms since the epoch (0: never).
struct CacheItem {
  std::unique_ptr<CacheValue> Value;
  int64_t Expiration = 0;

  // Reads treat an entry as gone once the expiry is strictly in the past, so
  // in the expiry millisecond itself the value is still served.
  bool IsExpired(int64_t now) const { return Expiration != 0 && Expiration < now; }
  // Listing and counting drop it one millisecond earlier...
  bool FailsScanTest(int64_t now) const { return Expiration != 0 && Expiration <= now; }
  // ...and so does the sweep.
  bool IsSweepable(int64_t now) const { return Expiration > 0 && Expiration <= now; }
};

}  // namespace quorvel::cache
