#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "cache/cache.h"
#include "cache/rdb/snapshot_reader.h"
#include "cache/rdb/snapshot_types.h"
#include "util/result.h"

namespace quorvel::cache::rdb {

// The snapshot file's bytes: every entry of every database of `cache` that is
// live when it is gathered (Expiration == 0 or Expiration >= now in ms),
// Version "1.0", SaveTime = saveTime (whole seconds since the epoch). Each
// value is encoded while its database is locked for reading, a bounded slice
// of entries per lock hold, so writers to the database wait briefly; the
// file is consistent per value, not a picture of one instant. An error text
// on failure.
[[nodiscard]] util::Result<std::string> EncodeSnapshot(Cache& cache, int64_t saveTime);

// How EncodeSnapshot slices its work.
struct SliceOptions {
  // Entries looked at plus elements written per hold of a database's lock;
  // a single value is always written whole.
  size_t work = 4096;
  // Called between two holds of the lock of database `index`, holding no lock.
  std::function<void(int index)> between;
};

// The same with the type numbers of `numbers` instead of the run's.
[[nodiscard]] util::Result<std::string> EncodeSnapshot(Cache& cache, int64_t saveTime,
                                                                     TypeNumbers& numbers,
                                                                     const SliceOptions& slices = {});

// A decoded snapshot written back: every entry as it is (no expiry test),
// databases without entries left out.
[[nodiscard]] util::Result<std::string> EncodeSnapshot(const Snapshot& snapshot,
                                                                     TypeNumbers& numbers);

}  // namespace quorvel::cache::rdb
