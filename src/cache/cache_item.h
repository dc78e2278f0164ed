#pragma once

#include <cstdint>
#include <memory>

#include "cache/cache_value.h"

namespace quorvel::cache {

// One entry: the value it owns and its absolute expiry in ms since the epoch (0: never).
struct CacheItem {
  std::unique_ptr<CacheValue> Value;
  int64_t Expiration = 0;

  // Three tests of an expiry, which differ only in the expiry millisecond
  // itself (Expiration == now) and for instants at or below zero:
  //
  //   IsExpired      Expiration < now    reads (GET, TTL, RENAME's source, ...)
  //                                      serve the entry through its expiry
  //                                      millisecond. A snapshot must use this
  //                                      test too: it writes every entry whose
  //                                      expiry is not before now.
  //   FailsScanTest  Expiration <= now   KEYS, SCAN and DBSIZE drop the entry
  //                                      one millisecond earlier.
  //   (cleanup)      0 < Expiration <= now  Keyspace::Cleanup removes it then
  //                                      too, walking its expiry index from
  //                                      instant 1 to now; an instant at or
  //                                      below zero is never removed.
  bool IsExpired(int64_t now) const { return Expiration != 0 && Expiration < now; }
  bool FailsScanTest(int64_t now) const { return Expiration != 0 && Expiration <= now; }
};

}  // namespace quorvel::cache
