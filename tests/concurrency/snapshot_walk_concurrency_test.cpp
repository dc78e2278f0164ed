// Saves run while other threads add, delete and change keys of the same
// database: every key present for the whole save is in the file exactly
// once, with a whole value it held.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cache/cache.h"
#include "cache/rdb/snapshot_reader.h"
#include "cache/rdb/snapshot_writer.h"
#include "cache/types/list_value.h"
#include "cache/types/string_value.h"

namespace quorvel::cache::rdb {
namespace {

constexpr int kStable = 20'000;

TEST(SnapshotWalkConcurrency, EveryLastingKeyOnceWhileWritersChangeTheDatabase) {
  Cache cache;
  DBRef db = cache.GetDB(0);
  for (int i = 0; i < kStable; ++i) {
    auto list = std::make_unique<ListValue>();
    const std::string_view elements[] = {"a", "b"};
    list->RPush(elements);
    db.Set("stable:" + std::to_string(i), std::move(list), 0);
  }

  std::atomic<bool> stop = false;
  std::thread writer([&] {
    for (int round = 0; !stop; ++round) {
      // New keys (the table grows, and its removed slots are reclaimed by
      // rehashing), deletions, and in-place changes of the lasting values
      // under the database's write lock.
      db.Set("new:" + std::to_string(round % 60'000), std::make_unique<StringValue>("n"), 0);
      if (round % 2 == 0) {
        const std::string victim = "new:" + std::to_string((round / 2 + 30'000) % 60'000);
        const std::string_view keys[] = {victim};
        db.Del(keys);
      }
      db->WithWriteAll([&](Keyspace& k) {
        k.Find<ListValue>("stable:" + std::to_string(round % kStable))
            .Change(AfterChange::KeepExpiry, [](ListValue& list) {
              const std::string_view more[] = {"c", "d"};
              list.RPush(more);
              list.LPop();
              list.LPop();
            });
      });
    }
  });

  TypeNumbers numbers;
  for (int save = 0; save < 5; ++save) {
    auto file = EncodeSnapshot(cache, 1, numbers, SliceOptions{256, {}});
    ASSERT_TRUE(file.ok()) << file.error();
    auto read = DecodeSnapshot(*file);
    ASSERT_TRUE(read.ok()) << read.error();
    std::map<std::string, int> times;
    int stable = 0;
    for (const auto& entry : read->databases.at(0).second) {
      ++times[entry.key];
      if (!entry.key.starts_with("stable:")) continue;
      ++stable;
      // Pushes and pops of one change are never seen half done.
      const auto& list = static_cast<const ListValue&>(*entry.value);
      ASSERT_EQ(list.Len(), 2);
    }
    EXPECT_EQ(stable, kStable);
    // A key removed and added back while the walk passes may land ahead of
    // it and be written twice; the later record is the newer, and a load
    // keeps it. A key present throughout is written once.
    for (const auto& [key, n] : times) {
      if (key.starts_with("stable:")) {
        ASSERT_EQ(n, 1) << key;
      }
    }
  }
  stop = true;
  writer.join();
}

// A slice that would cover a whole stripe ends early once a writer waits for
// it: the writer gets in, and the save goes on in further slices.
TEST(SnapshotWalkConcurrency, AWaitingWriterCutsTheSliceShort) {
  Cache cache;
  DBRef db = cache.GetDB(0);
  constexpr int kKeys = 200'000;
  for (int i = 0; i < kKeys; ++i) db.Set("key:" + std::to_string(i), std::make_unique<StringValue>("v"), 0);

  std::atomic<bool> saving = false;
  std::atomic<bool> saved = false;
  // One key in each stripe, written over and over: the writer soon waits for
  // whichever stripe the save holds.
  std::vector<std::string> everyStripe(kStripes);
  for (int i = 0, found = 0; found < static_cast<int>(kStripes); ++i) {
    std::string& slot = everyStripe[StripeOf("new:" + std::to_string(i))];
    if (slot.empty()) slot = "new:" + std::to_string(i), ++found;
  }
  std::thread writer([&] {
    while (!saving) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    for (size_t i = 0; !saved; ++i) db.Set(everyStripe[i % kStripes], std::make_unique<StringValue>("n"), 0);
  });
  int slices = 1;
  TypeNumbers numbers;
  saving = true;
  auto file = EncodeSnapshot(cache, 1, numbers, SliceOptions{size_t{1} << 30, [&](int) { ++slices; }});
  saved = true;
  writer.join();
  ASSERT_TRUE(file.ok()) << file.error();
  EXPECT_GT(slices, static_cast<int>(kStripes));  // a slice per stripe at least, and one cut short
  auto read = DecodeSnapshot(*file);
  ASSERT_TRUE(read.ok()) << read.error();
  int lasting = 0;
  for (const auto& entry : read->databases.at(0).second) lasting += entry.key.starts_with("key:") ? 1 : 0;
  EXPECT_EQ(lasting, kKeys);
}

}  // namespace
}  // namespace quorvel::cache::rdb
