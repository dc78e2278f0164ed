#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cache/db.h"

namespace quorvel::web {

// Keys on one page of the key browser.
inline constexpr size_t kBrowsePageKeys = 200;
// Entries one hold of the database's lock looks at: with a miss to memory
// per entry, well under a millisecond at a million keys.
inline constexpr size_t kBrowseStepsPerHold = 2048;
// Entries one page looks at in all: a filter that matches rarely answers with
// what it found so far and a cursor that goes on.
inline constexpr size_t kBrowseStepsPerRequest = 200'000;

// What a row of the key browser shows, copied under the lock.
struct BrowseRow {
  std::string key;
  cache::DataType type = cache::DataType::None;
  int64_t expiration = 0;  // ms since the epoch; 0: none
  int64_t size = 0;        // a string's bytes, else its elements
};

// Where the key browser goes on: a stripe of the database and a place in it.
struct BrowseCursor {
  uint64_t stripe = 0;
  cache::Stripe::Cursor place;
  bool operator==(const BrowseCursor&) const = default;
};

struct BrowsePage {
  std::vector<BrowseRow> rows;
  std::optional<BrowseCursor> next;  // none: the last stripe has ended
  size_t examined = 0;                          // entries looked at from the cursor's place on
  int64_t now = 0;                              // the keyspace's clock during the walk
};

// One page of db's live keys that match the glob pattern (every key when it
// is empty), from the cursor on, stripe by stripe (Stripe::WalkFrom). onHold,
// when given, is told how long each hold of a stripe's lock lasted.
BrowsePage BrowseWalk(const cache::DB& db, std::string_view match, const BrowseCursor& from,
                      const std::function<void(std::chrono::nanoseconds)>& onHold = {});

}  // namespace quorvel::web
