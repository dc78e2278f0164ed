#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cache/cache_value.h"
#include "util/result.h"

namespace quorvel::cache::rdb {

struct SnapshotEntry {
  std::string key;
  std::unique_ptr<CacheValue> value;
  int64_t expiration = 0;  // absolute ms, 0 = none, exactly as read
  // Read with ShortStrings::Viewed: a string value short enough to be kept
  // in its key's entry (kInlineStringBytes) comes as a view of the file's
  // bytes instead of a StringValue; value is then null.
  bool viewed = false;
  std::string_view text;
};

// How DecodeSnapshot hands out short string values: as StringValue objects,
// or as views of the bytes decoded, which the caller keeps alive while it
// uses the snapshot (storing them in a keyspace copies them).
enum class ShortStrings { Objects, Viewed };

struct Snapshot {
  std::string version;
  int64_t saveTime = 0;
  // Database index as found in the file, any value; entries in file order.
  // A key repeated within one database: the later entry is the one to keep.
  // A database index repeated: its later entry map replaced the earlier one.
  std::vector<std::pair<int64_t, std::vector<SnapshotEntry>>> databases;
};

// Reads the first value of a snapshot file. Fails with "EOF" for empty input,
// "unexpected EOF" when the file ends early, and a description of the fault
// otherwise; never returns part of a snapshot.
[[nodiscard]] util::Result<Snapshot> DecodeSnapshot(std::string_view bytes,
                                                    ShortStrings shortStrings = ShortStrings::Objects);

}  // namespace quorvel::cache::rdb
