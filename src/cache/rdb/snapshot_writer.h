#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "cache/cache.h"
#include "cache/rdb/snapshot_reader.h"
#include "cache/rdb/snapshot_types.h"

namespace quorvel::cache::rdb {

// The snapshot file's bytes: every entry of every database of `cache` that is
// live when it is gathered (Expiration == 0 or Expiration >= now in ms),
// Version "1.0", SaveTime = saveTime (whole seconds since the epoch). Each
// value is encoded while its database is locked for reading, a bounded slice
// of entries per lock hold, so writers to the database wait briefly; the
// file is consistent per value, not a picture of one instant. An error text
// on failure.
[[nodiscard]] std::expected<std::string, std::string> EncodeSnapshot(Cache& cache, int64_t saveTime);

// The same with the type numbers of `numbers` instead of the run's.
[[nodiscard]] std::expected<std::string, std::string> EncodeSnapshot(Cache& cache, int64_t saveTime,
                                                                     TypeNumbers& numbers);

// A decoded snapshot written back: every entry as it is (no expiry test),
// databases without entries left out.
[[nodiscard]] std::expected<std::string, std::string> EncodeSnapshot(const Snapshot& snapshot,
                                                                     TypeNumbers& numbers);

}  // namespace quorvel::cache::rdb
