#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "cache/cache_value.h"
#include "cache/entry.h"
#include "cache/stats.h"

namespace quorvel::web {

// What the key page shows of a value: the stored text of a string, the JSON
// text of a collection.
struct ValueView {
  std::string type;  // "string", "hash", ...
  std::string text;
};

// The contents of a value, copied out so that the caller can hold the
// database's shared lock for the copy alone and format after releasing it.
struct ValueCopy {
  cache::DataType type = cache::DataType::None;
  std::string text;                                         // a string's bytes
  std::vector<std::string> items;                           // list, set, sorted set
  std::vector<std::pair<std::string, std::string>> fields;  // hash
};
ValueCopy CopyValue(const cache::CacheValue& value);
ValueCopy CopyValue(const cache::Entry& entry);
ValueView FormatValue(const ValueCopy& copy);

// Indented JSON for the value box: two spaces per level, object keys in byte
// order, invalid UTF-8 replaced, and <, >, & written as \u003c, \u003e, \u0026.
std::string IndentedJson(const nlohmann::json& json);

// The statistics as the console's API gives them: CommandCount, MemoryUsed,
// HitCount, MissCount, in that order, on one line ending in a newline; the
// same escaping as above.
std::string StatsJson(const cache::Stats& stats);

// What the TTL command would report for a database TTL in milliseconds, and
// the key page's text for it: "(不存在)", "(永久)" or "<seconds>s".
int64_t TtlSeconds(int64_t ttlMs);
std::string TtlText(int64_t ttlSeconds);

}  // namespace quorvel::web
