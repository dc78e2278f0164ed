// Saves while clients change values of every kind: nothing races, and once
// the writers stop, a save loaded into a fresh keyspace equals the live one.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "cache/rdb/rdb_manager.h"
#include "cache/visit.h"
#include "in_process_server.h"

namespace quorvel::testing {
namespace {

// Every entry of the keyspace as one line, members in a fixed order.
std::vector<std::string> Dump(cache::Cache& cache) {
  std::vector<std::string> lines;
  for (int db = 0; db < cache::Cache::kDatabases; ++db) {
    cache.GetDB(db).Get()->WithReadAll([&](const cache::Keyspace& keyspace) {
      keyspace.ForEach([&](std::string_view key, const cache::Entry& item) {
        std::vector<std::string> parts;
        // Visit calls the lambda with the entry's concrete value type, and each branch turns that
        // value into text parts.
        cache::Visit(item, [&](const auto& value) {
          using Kind = std::decay_t<decltype(value)>;
          if constexpr (std::is_same_v<Kind, cache::StringRef>) {
            parts.emplace_back(value.Get());
          } else if constexpr (std::is_same_v<Kind, cache::HashValue>) {
            value.ForEach([&](std::string_view f, std::string_view v) { parts.push_back(std::string(f) + "=" + std::string(v)); });
          } else if constexpr (std::is_same_v<Kind, cache::ZSetValue>) {
            value.ForEach(
                [&](std::string_view m, double s) { parts.push_back(std::string(m) + "@" + std::to_string(s)); });
          } else {
            value.ForEach([&](std::string_view e) { parts.emplace_back(e); });
          }
          // Hash fields and set members are sorted so that the line does not depend on the order a
          // table happens to iterate them in. List and sorted-set members keep the order their
          // ForEach gives.
          if constexpr (std::is_same_v<Kind, cache::HashValue> || std::is_same_v<Kind, cache::SetValue>) {
            std::sort(parts.begin(), parts.end());
          }
        });
        // A line is the database number, key, expiry, type name, then the members, so two dumps
        // match only if all of these agree.
        std::string line = std::to_string(db) + " " + std::string(key) + " " + std::to_string(item.Expiration()) +
                           " " + std::string(cache::TypeName(item.Type()));
        for (const std::string& part : parts) line += " " + part;
        lines.push_back(std::move(line));
      });
    });
  }
  // Sorting the lines makes the dump independent of the order in which keys are walked.
  std::sort(lines.begin(), lines.end());
  return lines;
}

TEST(SnapshotConcurrency, SavesRunWhileEveryKindChanges) {
  InProcessServer server;
  constexpr int kWriters = 4;
  constexpr int kRounds = 400;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      Client client(server.port());
      // Each writer works on a database of its own, so the writers never touch the same keys.
      client.Call({"SELECT", std::to_string(w)});
      for (int i = 0; i < kRounds; ++i) {
        const std::string n = std::to_string(i);
        // Ten commands per round, matched by the ten replies read below. Only their presence is
        // checked, not their content.
        std::string batch = BulkArray({"APPEND", "s", "x"}) + BulkArray({"SET", "k" + std::to_string(i % 50), n}) +
                            BulkArray({"HSET", "h", "f" + n, n}) + BulkArray({"HDEL", "h", "f" + std::to_string(i / 2)}) +
                            BulkArray({"RPUSH", "l", n, n}) + BulkArray({"LPOP", "l"}) + BulkArray({"SADD", "set", n}) +
                            BulkArray({"SREM", "set", std::to_string(i / 3)}) + BulkArray({"ZADD", "z", n, "m" + n}) +
                            BulkArray({"ZINCRBY", "z", "1.5", "m" + std::to_string(i / 2)});
        client.Send(batch);
        for (int r = 0; r < 10; ++r) ASSERT_FALSE(client.ReadReply().empty());
      }
    });
  }
  std::thread saver([&] {
    Client client(server.port());
    for (int i = 0; i < 20; ++i) {
      // Even rounds run SAVE and odd rounds BGSAVE, so both kinds of save overlap the writers.
      EXPECT_EQ(client.Call({i % 2 ? "BGSAVE" : "SAVE"}), i % 2 ? "+Background saving started\r\n" : "+OK\r\n");
    }
  });
  for (auto& t : writers) t.join();
  saver.join();

  // This last save runs after every writer has stopped, so it should match the live data exactly.
  EXPECT_EQ(Client(server.port()).Call({"SAVE"}), "+OK\r\n");
  cache::Cache loaded;
  auto reader = cache::rdb::RDBManager::NewRDBManager("data", server.server().GetConfig().Persistence.RDBFile, &loaded);
  ASSERT_TRUE(reader->Load().ok());
  const auto live = Dump(server.cache());
  // Each database ends with s, h, l, set and z plus k0 to k49: 5 + 50 = 55 keys, times four
  // writers.
  EXPECT_EQ(live.size(), static_cast<size_t>(kWriters * 55));
  EXPECT_EQ(Dump(loaded), live);
}

}  // namespace
}  // namespace quorvel::testing
