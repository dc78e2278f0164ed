#pragma once

// A canonical text of values and snapshots, for comparing what was written
// with what was read: hash fields and set members sorted, sorted-set scores
// by their bits (so -0 and NaN compare exactly), databases by index with the
// later of two equal keys or indexes kept, as loading them would.

#include <algorithm>
#include <bit>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cache/rdb/snapshot_reader.h"
#include "cache/visit.h"

namespace quorvel::testing {

inline void AppendQuoted(std::string& out, std::string_view s) {
  out += std::to_string(s.size());
  out += ':';
  out.append(s);
}

inline std::string Canon(const cache::CacheValue& value) {
  std::string out;
  cache::Visit(value, [&](const auto& v) {
    using T = std::decay_t<decltype(v)>;
    if constexpr (std::is_same_v<T, cache::StringRef>) {
      out = "string ";
      AppendQuoted(out, v.Get());
    } else if constexpr (std::is_same_v<T, cache::HashValue>) {
      std::vector<std::pair<std::string, std::string>> pairs;
      v.ForEach([&](std::string_view f, std::string_view x) { pairs.emplace_back(f, x); });
      std::sort(pairs.begin(), pairs.end());
      out = "hash";
      for (const auto& [f, x] : pairs) {
        out += ' ';
        AppendQuoted(out, f);
        out += '=';
        AppendQuoted(out, x);
      }
    } else if constexpr (std::is_same_v<T, cache::ListValue>) {
      out = "list";
      v.ForEach([&](const std::string& e) {
        out += ' ';
        AppendQuoted(out, e);
      });
    } else if constexpr (std::is_same_v<T, cache::SetValue>) {
      std::vector<std::string> members(v.Data().begin(), v.Data().end());
      std::sort(members.begin(), members.end());
      out = "set";
      for (const auto& m : members) {
        out += ' ';
        AppendQuoted(out, m);
      }
    } else {
      std::vector<std::pair<std::string, uint64_t>> nodes;
      v.ForEach([&](std::string_view m, double s) { nodes.emplace_back(std::string(m), std::bit_cast<uint64_t>(s)); });
      std::sort(nodes.begin(), nodes.end());
      out = "zset";
      for (const auto& [m, bits] : nodes) {
        out += ' ';
        AppendQuoted(out, m);
        out += '@' + std::to_string(bits);
      }
    }
  });
  return out;
}

inline std::string Canon(const cache::rdb::Snapshot& snapshot) {
  std::map<int64_t, std::map<std::string, std::string>> databases;
  for (const auto& [index, entries] : snapshot.databases) {
    auto& db = databases[index];
    db.clear();  // a repeated index replaced the earlier map
    for (const auto& entry : entries) {
      db[entry.key] = Canon(*entry.value) + " exp " + std::to_string(entry.expiration);
    }
  }
  std::string out = "version ";
  AppendQuoted(out, snapshot.version);
  out += " saved " + std::to_string(snapshot.saveTime) + "\n";
  for (const auto& [index, db] : databases) {
    if (db.empty()) continue;
    out += "db " + std::to_string(index) + "\n";
    for (const auto& [key, value] : db) {
      out += "  ";
      AppendQuoted(out, key);
      out += " -> " + value + "\n";
    }
  }
  return out;
}

}  // namespace quorvel::testing
