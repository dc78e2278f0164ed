/*
 * Tests the snapshot writer and reader, byte for byte and against each other. EncodeSnapshot turns
 * a Cache, or a Snapshot built directly, into a stream of length-prefixed messages that define
 * types before values use them. The TypeNumbers passed in keeps the numbers a run has assigned, so
 * one object shared across calls acts as one run. Byte tests compare Hex of whole files or single
 * messages, and round trips compare Canon texts. The reader tests splice hand-made or edited
 * messages into encoder output to see how DecodeSnapshot follows definitions and which error text
 * it returns.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "cache/cache.h"
#include "cache/rdb/snapshot_reader.h"
#include "cache/rdb/snapshot_writer.h"
#include "cache/types/hash_value.h"
#include "cache/types/list_value.h"
#include "cache/types/set_value.h"
#include "cache/types/string_value.h"
#include "cache/types/zset_value.h"
#include "fake_clock.h"
#include "snapshot_bytes.h"
#include "snapshot_canon.h"

namespace quorvel::cache::rdb {
namespace {

using testing::Bytes;
using testing::Canon;
using testing::Hex;
using testing::Message;
using testing::Messages;
using testing::TakeUint;
using Words = std::vector<std::string_view>;

// The save time written into every file; Canon shows it back as saved 1735689600.
constexpr int64_t kSaveTime = 1'735'689'600;

// Messages 1 to 4 of every file: the definitions of rdbData (64), the
// database map (67), the entry map (66) and CacheItem (65).
const std::string kHeader =
    Message("7F 03 01 01 07 'rdbData' 01 FF 80 00 01 03 01 09 'Databases' 01 FF 86 00 01 07 'Version' 01 0C 00"
            " 01 08 'SaveTime' 01 04 00 00 00") +
    Message("FF 85 04 01 01 23 'map[int]map[string]*cache.CacheItem' 01 FF 86 00 01 04 01 FF 84 00 00") +
    Message("FF 83 04 01 02 FF 84 00 01 0C 01 FF 82 00 00") +
    Message("FF 81 03 01 02 FF 82 00 01 02 01 05 'Value' 01 10 00 01 0A 'Expiration' 01 04 00 00 00");

// The end of every value message: Version "1.0", SaveTime, end of rdbData.
const std::string kTrailer = " 01 03 '1.0' 01 FC CE E9 0B 00 00";

// Builders for each kind of value; List and Set call RPush or Add only when given elements, so an
// empty input gives an empty value of that kind.
std::unique_ptr<CacheValue> Str(std::string s) { return std::make_unique<StringValue>(std::move(s)); }
std::unique_ptr<CacheValue> Hash(std::vector<std::pair<std::string_view, std::string_view>> pairs) {
  auto h = std::make_unique<HashValue>();
  for (auto [f, v] : pairs) h->Set(f, v);
  return h;
}
std::unique_ptr<CacheValue> List(Words elements) {
  auto l = std::make_unique<ListValue>();
  if (!elements.empty()) l->RPush(elements);
  return l;
}
std::unique_ptr<CacheValue> Set(Words members) {
  auto s = std::make_unique<SetValue>();
  if (!members.empty()) s->Add(members);
  return s;
}
std::unique_ptr<CacheValue> ZSet(std::vector<std::pair<std::string_view, double>> nodes) {
  auto z = std::make_unique<ZSetValue>();
  // ZSetValue::Add takes the score before the member.
  for (auto [m, s] : nodes) z->Add(s, m);
  return z;
}

// One Cache on a fake clock and one TypeNumbers shared by every Encode of a test, so successive
// files belong to the same run.
class SnapshotFormatTest : public ::testing::Test {
 protected:
  // Stores a value with an absolute expiry (0: none).
  void Put(int db, std::string_view key, std::unique_ptr<CacheValue> value, int64_t expiration = 0) {
    // The keyspace takes a delta, so the absolute expiry becomes time from the fake clock's now:
    // time.now + 3 is stored as 3.
    cache.GetDB(db).Set(key, std::move(value), expiration == 0 ? 0 : expiration - time.now);
  }
  std::string Encode() {
    auto file = EncodeSnapshot(cache, kSaveTime, numbers);
    // On failure the test is marked failed and an empty string comes back, so later comparisons
    // fail instead of dereferencing an error.
    EXPECT_TRUE(file.ok()) << file.error();
    return file.ok() ? *file : std::string();
  }

  testing::FakeClock time;
  Cache cache{{}, time.clock()};
  TypeNumbers numbers;  // a fresh run
};

// The record of the value written last: the last message holds its type
// number, its length and the record.
std::string LastValueRecord(std::string_view file) {
  // TakeUint advances last: the first call drops the type number, the second reads the record
  // length.
  std::string_view last = Messages(file).back();
  TakeUint(last);
  const uint64_t length = TakeUint(last);
  return std::string(last.substr(0, length));
}

// One string key with no expiry: the four header messages, the entry message carrying
// StringValue's definition, and the value message closing with the trailer.
TEST_F(SnapshotFormatTest, WorkedExampleByteForByte) {
  Put(0, "k", Str("v"));
  const std::string file = Encode();
  const std::string want =
      kHeader +
      Message("FF 80 01 01 00 01 01 'k' 01 12 '*cache.StringValue' FF 87 03 01 01 0B 'StringValue' 01 FF 88 00"
              " 01 01 01 04 'Data' 01 0C 00 00 00") +
      Message("FF 88 04 01 01 'v' 00 00" + kTrailer);
  // Pins the expected size, so a slip in the hand-written bytes shows before the Hex comparison
  // does.
  ASSERT_EQ(want.size(), 252u);
  EXPECT_EQ(Hex(file), Hex(want));

  // The same file must decode to one string entry in database 0 with no expiry.
  auto read = DecodeSnapshot(file);
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(Canon(*read), "version 3:1.0 saved 1735689600\ndb 0\n  1:k -> string 1:v exp 0\n");
}

TEST_F(SnapshotFormatTest, EmptyKeyspaceWritesTheDatabaseMapWithCountZero) {
  Put(1, "gone", Str("x"), time.now + 3);
  time.now += 4;  // expired: its database is left out too
  // Only the header and one value message with an empty database map remain.
  EXPECT_EQ(Hex(Encode()), Hex(kHeader + Message("FF 80 01 00" + kTrailer)));
}

TEST_F(SnapshotFormatTest, ValueRecords) {
  struct Case {
    const char* name;
    std::unique_ptr<CacheValue> value;
    std::string record;
  };
  Case cases[] = {
      {"empty string", Str(""), "00"},
      {"string", Str("ab"), "01 02 'ab' 00"},
      {"hash without fields", Hash({}), "01 00 00"},
      {"hash", Hash({{"f", "v"}}), "01 01 01 'f' 01 'v' 00"},
      {"empty list", List({}), "00"},
      {"list of one", List({"a"}), "01 01 01 'a' 00 01 01 01 'a' 00 01 02 00"},
      // Head nests the chain along Next, every Prev left out; Tail is the last value alone.
      {"list of three", List({"a", "b", "c"}),
       "01 01 01 'a' 02 01 01 'b' 02 01 01 'c' 00 00 00 01 01 01 'c' 00 01 06 00"},
      {"list with empty elements", List({"", "b", ""}), "01 03 01 01 'b' 02 00 00 00 01 00 01 06 00"},
      {"empty set", Set({}), "01 00 00"},
      {"set", Set({"m"}), "01 01 01 'm' 00 00"},
      {"empty sorted set", ZSet({}), "01 00 00"},
      {"score 0 left out", ZSet({{"m", 0}}), "01 01 01 'm' 01 01 'm' 00 01 01 01 01 'm' 00 00"},
      {"score 1.5", ZSet({{"m", 1.5}}), "01 01 01 'm' 01 01 'm' 01 FE F8 3F 00 01 01 01 01 'm' 01 FE F8 3F 00 00"},
      {"score -2, empty member", ZSet({{"", -2.0}}), "01 01 00 02 FF C0 00 01 01 02 FF C0 00 00"},
  };
  for (Case& c : cases) {
    // A local Cache shadows the fixture's but shares its fake clock; with a fresh TypeNumbers the
    // kind is met first, as in a new run, and only the last message's record is compared.
    Cache fresh{{}, time.clock()};
    fresh.GetDB(0).Set("k", std::move(c.value), 0);
    TypeNumbers run;
    const std::string file = EncodeSnapshot(fresh, kSaveTime, run).value();
    EXPECT_EQ(Hex(LastValueRecord(file)), Hex(Bytes(c.record))) << c.name;
  }
}

// The first value of each kind brings its definitions: the first ends the
// value message, each further one is a message, and the value goes on in a
// new message. Numbers: the kind's record 68, then its other types in the
// order they are numbered; definitions depth first from the record.
TEST_F(SnapshotFormatTest, FirstDefinitionsOfEachKind) {
  struct Case {
    const char* name;
    std::unique_ptr<CacheValue> value;
    std::string rest;  // the file after the header
  };
  Case cases[] = {
      {"hash", Hash({}),
       Message("FF 80 01 01 00 01 01 'k' 01 10 '*cache.HashValue' FF 87 03 01 01 09 'HashValue' 01 FF 88 00 01 01"
               " 01 04 'Data' 01 FF 8A 00 00 00") +
           Message("FF 89 04 01 01 11 'map[string]string' 01 FF 8A 00 01 0C 01 0C 00 00") +
           Message("FF 88 03 01 00 00 00" + kTrailer)},
      {"list", List({}),
       Message("FF 80 01 01 00 01 01 'k' 01 10 '*cache.ListValue' FF 87 03 01 01 09 'ListValue' 01 FF 88 00 01 03"
               " 01 04 'Head' 01 FF 8A 00 01 04 'Tail' 01 FF 8A 00 01 06 'Length' 01 04 00 00 00") +
           Message("FF 89 03 01 01 08 'ListNode' 01 FF 8A 00 01 03 01 05 'Value' 01 0C 00 01 04 'Prev' 01 FF 8A 00"
                   " 01 04 'Next' 01 FF 8A 00 00 00") +
           Message("FF 88 01 00 00" + kTrailer)},
      {"set", Set({}),
       Message("FF 80 01 01 00 01 01 'k' 01 0F '*cache.SetValue' FF 87 03 01 01 08 'SetValue' 01 FF 88 00 01 01"
               " 01 04 'Data' 01 FF 8C 00 00 00") +
           Message("FF 8B 04 01 01 14 'map[string]struct {}' 01 FF 8C 00 01 0C 01 FF 8A 00 00") +
           Message("FF 89 03 01 02 FF 8A 00 00 00") + Message("FF 88 03 01 00 00 00" + kTrailer)},
      {"sorted set", ZSet({}),
       Message("FF 80 01 01 00 01 01 'k' 01 10 '*cache.ZSetValue' FF 87 03 01 01 09 'ZSetValue' 01 FF 88 00 01 02"
               " 01 04 'Dict' 01 FF 8C 00 01 04 'List' 01 FF 8E 00 00 00") +
           Message("FF 8B 04 01 01 1A 'map[string]*cache.ZSetNode' 01 FF 8C 00 01 0C 01 FF 8A 00 00") +
           Message("FF 89 03 01 02 FF 8A 00 01 02 01 06 'Member' 01 0C 00 01 05 'Score' 01 08 00 00 00") +
           Message("FF 8D 02 01 01 11 '[]*cache.ZSetNode' 01 FF 8E 00 01 FF 8A 00 00") +
           Message("FF 88 03 01 00 00 00" + kTrailer)},
  };
  for (Case& c : cases) {
    Cache fresh{{}, time.clock()};
    fresh.GetDB(0).Set("k", std::move(c.value), 0);
    TypeNumbers run;
    const std::string file = EncodeSnapshot(fresh, kSaveTime, run).value();
    // The whole file after the header is compared, so both the numbering order and the message
    // boundaries are fixed.
    EXPECT_EQ(Hex(file), Hex(kHeader + c.rest)) << c.name;
  }
}

TEST_F(SnapshotFormatTest, DatabaseIndexAndExpiryPlacement) {
  // Milliseconds on the fake clock; the entry expires 200000 ms later.
  time.now = 1'735'693'000'000;
  Put(3, "k", Str(""), 1'735'693'200'000);
  const std::string file = Encode();
  const auto messages = Messages(file);
  // Four header messages, then the entry message ending in StringValue's definition, then the
  // value message.
  ASSERT_EQ(messages.size(), 6u);
  // Index 3 is the byte 06; the entry map holds one entry.
  EXPECT_EQ(Hex(messages[4].substr(0, 9)), Hex(Bytes("FF 80 01 01 06 01 01 'k' 01")));
  // Empty string: record 00 of length 1; then Expiration (delta 1) and the CacheItem end.
  EXPECT_EQ(Hex(messages[5]), Hex(Bytes("FF 88 01 00 01 FA 03 28 3E C0 D5 00 00" + kTrailer)));
}

TEST_F(SnapshotFormatTest, SecondValueOfAKindIsWrittenInline) {
  Put(0, "a", Str("1"));
  Put(0, "b", Str("2"));
  const std::string file = Encode();
  const auto messages = Messages(file);
  ASSERT_EQ(messages.size(), 6u);  // StringValue defined once
  // The last message: the first value, then the second entry inline.
  const std::string_view last = messages[5];
  const std::string first = "FF 88 04 01 01 '1' 00 00 01 'b' 01 12 '*cache.StringValue' FF 88 04 01 01 '2' 00 00";
  const std::string second = "FF 88 04 01 01 '2' 00 00 01 'a' 01 12 '*cache.StringValue' FF 88 04 01 01 '1' 00 00";
  const std::string got = Hex(last);
  // The two keys may be written in either order, so either layout is accepted.
  EXPECT_TRUE(got == Hex(Bytes(first + kTrailer)) || got == Hex(Bytes(second + kTrailer))) << got;
}

// Numbers are the run's: a later file reuses them, whatever order its
// definitions come in, and still carries every definition it uses.
TEST_F(SnapshotFormatTest, LaterFileOfTheRunKeepsTheNumbers) {
  Put(0, "h", Hash({}));
  Encode();  // HashValue 68, its field map 69
  // FlushAll empties the keyspace, but the shared numbers keep 68 and 69 assigned.
  cache.FlushAll();
  Put(0, "s", Str("x"));
  Put(1, "h", Hash({}));
  const std::string file = Encode();
  const auto messages = Messages(file);
  ASSERT_EQ(messages.size(), 8u);
  // StringValue, met first in this file, gets the next number, 70 ...
  EXPECT_NE(messages[4].find(Bytes("FF 8B 03 01 01 0B 'StringValue' 01 FF 8C 00")), std::string_view::npos);
  // The next message opens with the number just given to StringValue, so the value of s follows
  // its definition.
  EXPECT_EQ(messages[5].substr(0, 2), Bytes("FF 8C"));
  // ... and the hash types are defined again with 68 and 69.
  EXPECT_NE(messages[5].find(Bytes("FF 87 03 01 01 09 'HashValue' 01 FF 88 00")), std::string_view::npos);
  EXPECT_EQ(messages[6], Bytes("FF 89 04 01 01 11 'map[string]string' 01 FF 8A 00 01 0C 01 0C 00 00"));
  // A third file from the same run decodes to both databases' contents.
  auto read = DecodeSnapshot(Encode());
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(Canon(*read),
            "version 3:1.0 saved 1735689600\ndb 0\n  1:s -> string 1:x exp 0\ndb 1\n  1:h -> hash exp 0\n");
}

TEST_F(SnapshotFormatTest, EntryExpiringThisMillisecondIsStillWritten) {
  // The key expiring exactly at the new now survives and the one a millisecond earlier is dropped;
  // the expiry reads back absolute, the clock's start plus 10.
  Put(0, "now", Str("a"), time.now + 10);
  Put(0, "past", Str("b"), time.now + 9);
  Put(0, "never", Str("c"));
  time.now += 10;
  auto read = DecodeSnapshot(Encode());
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(Canon(*read),
            "version 3:1.0 saved 1735689600\ndb 0\n  5:never -> string 1:c exp 0\n"
            "  3:now -> string 1:a exp 1000010\n");
}

// Loading reads short strings as views of the file's bytes; a string past
// what an entry keeps, and every other kind, still come as values.
TEST_F(SnapshotFormatTest, ShortStringsCanBeReadAsViewsOfTheFile) {
  // One byte past what an entry keeps inline, so this string must come back as a full value.
  const std::string longer(kInlineStringBytes + 1, 'l');
  Put(0, "short", Str("abc"), time.now + 5);
  Put(0, "empty", Str(""));
  Put(0, "long", Str(longer));
  Put(0, "h", Hash({{"f", "v"}}));
  const std::string file = Encode();
  auto read = DecodeSnapshot(file, ShortStrings::Viewed);
  ASSERT_TRUE(read.ok()) << read.error();
  ASSERT_EQ(read->databases.size(), 1u);
  std::map<std::string, const SnapshotEntry*> byKey;
  for (const SnapshotEntry& e : read->databases[0].second) byKey[e.key] = &e;
  ASSERT_EQ(byKey.size(), 4u);
  // A viewed entry carries its text and no value object; an empty string is viewed too.
  EXPECT_TRUE(byKey["short"]->viewed && byKey["short"]->text == "abc" && !byKey["short"]->value);
  EXPECT_EQ(byKey["short"]->expiration, time.now + 5);
  EXPECT_TRUE(byKey["empty"]->viewed && byKey["empty"]->text.empty());
  // The string one byte too long, like every non-string kind, is read as a value.
  EXPECT_FALSE(byKey["long"]->viewed);
  ASSERT_TRUE(byKey["long"]->value);
  EXPECT_EQ(Canon(*byKey["long"]->value), "string " + std::to_string(longer.size()) + ":" + longer);
  EXPECT_FALSE(byKey["h"]->viewed);
  EXPECT_TRUE(byKey["h"]->value);
}

// Between two slices of a save, other clients add enough keys to rehash the
// table, delete keys and replace values: every key present throughout is
// written exactly once, with a value it held.
TEST_F(SnapshotFormatTest, SlicedSaveWritesEachKeyOnceWhileTheDatabaseChanges) {
  // 3000 keys that stay and 1000 that the callback deletes, so the save spans many slices; every
  // value is a string, old at first and new once replaced.
  for (int i = 0; i < 3000; ++i) Put(0, "stable:" + std::to_string(i), Str("old"));
  for (int i = 0; i < 1000; ++i) Put(0, "victim:" + std::to_string(i), Str("x"));
  int slices = 0;
  // Runs between slices with the database index. For the first 20 slices it adds 500 keys each,
  // 10000 in all, enough to grow the table. Every slice deletes ten victims, cycling modulo 1000,
  // and replaces one stable key's value, e.g. stable:14 on slice 2.
  SliceOptions options{50, [&](int index) {
                         ASSERT_EQ(index, 0);
                         DBRef db = cache.GetDB(0);
                         if (slices < 20) {
                           for (int j = 0; j < 500; ++j) db.Set("new:" + std::to_string(slices * 500 + j), Str("n"), 0);
                         }
                         for (int j = 0; j < 10; ++j) {
                           const std::string key = "victim:" + std::to_string((slices * 10 + j) % 1000);
                           const std::string_view keys[] = {key};
                           db.Del(keys);
                         }
                         db.Set("stable:" + std::to_string(slices * 7 % 3000), Str("new"), 0);
                         ++slices;
                       }};
  auto file = EncodeSnapshot(cache, kSaveTime, numbers, options);
  ASSERT_TRUE(file.ok()) << file.error();
  // More than 60 callback runs, so the additions, the rehash and the deletions all happen
  // mid-save.
  EXPECT_GT(slices, 60);
  auto read = DecodeSnapshot(*file);
  ASSERT_TRUE(read.ok()) << read.error();
  ASSERT_EQ(read->databases.size(), 1u);
  std::map<std::string, int> times;
  int stable = 0;
  for (const auto& entry : read->databases[0].second) {
    ++times[entry.key];
    if (entry.key.starts_with("stable:")) {
      ++stable;
      // The callback only stores strings, so every stable entry is a StringValue.
      const std::string value = static_cast<const StringValue&>(*entry.value).Get();
      EXPECT_TRUE(value == "old" || value == "new") << value;
    }
  }
  // All 3000 stable keys are present; new and victim keys may or may not be, but no key appears
  // twice.
  EXPECT_EQ(stable, 3000);
  for (const auto& [key, n] : times) EXPECT_EQ(n, 1) << key;
}

// ---------------------------------------------------------------------------
// Round trips

std::string RandomBytes(std::mt19937_64& rng, size_t maxLength) {
  // Length 0 to maxLength; one byte in four is arbitrary and the rest are a to c, so short strings
  // repeat and collide.
  std::string s(rng() % (maxLength + 1), '\0');
  for (char& c : s) c = static_cast<char>(rng() % 4 == 0 ? rng() % 256 : 'a' + rng() % 3);
  return s;
}

std::unique_ptr<CacheValue> RandomValue(std::mt19937_64& rng, bool small) {
  // Collections in the 2000-key databases stay at 0 to 2 elements; otherwise one in four does, and
  // the rest get up to 299.
  const size_t n = small || rng() % 4 == 0 ? rng() % 3 : rng() % 300;  // empty collections too
  std::vector<std::string> words;
  // One word in ten may be up to 200 bytes long.
  for (size_t i = 0; i < n; ++i) words.push_back(RandomBytes(rng, rng() % 10 == 0 ? 200 : 6));
  const std::vector<std::string_view> views(words.begin(), words.end());
  switch (rng() % 5) {
    case 0:
      return Str(RandomBytes(rng, rng() % 5 == 0 ? 1000 : 20));
    case 1: {
      auto h = std::make_unique<HashValue>();
      // Words are taken as field and value pairs; an odd last word goes unused.
      for (size_t i = 0; i + 1 < words.size(); i += 2) h->Set(words[i], words[i + 1]);
      return h;
    }
    case 2:
      return List(views);
    case 3:
      return Set(views);
    default: {
      // Signed zeros, both infinities, NaN, the smallest subnormal and a huge value, which Canon
      // compares by their bits.
      static const double kSpecial[] = {0.0,
                                        -0.0,
                                        1.5,
                                        -2.25,
                                        std::numeric_limits<double>::infinity(),
                                        -std::numeric_limits<double>::infinity(),
                                        std::numeric_limits<double>::quiet_NaN(),
                                        std::numeric_limits<double>::denorm_min(),
                                        1e308};
      auto z = std::make_unique<ZSetValue>();
      for (const auto& w : words) {
        // Half the scores are special values, half are n/7 for n from 0 to 999.
        const double score = rng() % 2 ? kSpecial[rng() % std::size(kSpecial)] : static_cast<double>(rng() % 1000) / 7;
        z->Add(score, w);
      }
      return z;
    }
  }
}

// Each round builds a random Snapshot, writes it directly and reads it back. It then loads it into
// a fresh keyspace, writes that keyspace with the same run's numbers and reads it again; both
// reads must match the wanted Canon.
TEST_F(SnapshotFormatTest, RandomKeyspacesRoundTrip) {
  std::mt19937_64 rng(7);
  for (int round = 0; round < 10; ++round) {
    Cache keyspace{{}, time.clock()};
    Snapshot want{"1.0", kSaveTime, {}};
    for (int db = 0; db < Cache::kDatabases; ++db) {
      // About a third of the databases are left out.
      if (rng() % 3 == 0) continue;
      std::vector<SnapshotEntry> entries;
      // Large entry maps go on past the message they start in.
      const bool large = rng() % 3 == 0;
      const size_t keys = large ? 2000 : rng() % 20;
      for (size_t i = 0; i < keys; ++i) {
        // The index suffix keeps keys distinct within a database, so no entry replaces another.
        std::string key = RandomBytes(rng, 12) + std::to_string(i);
        // One key in four expires 1 to 100000 ms after now; the clock never moves here, so none is
        // dropped when the keyspace is written.
        const int64_t expiration = rng() % 4 == 0 ? time.now + 1 + static_cast<int64_t>(rng() % 100000) : 0;
        entries.push_back({key, RandomValue(rng, large), expiration});
      }
      want.databases.emplace_back(db, std::move(entries));
    }
    // Write the wanted snapshot, read it, load it into the keyspace, and write the keyspace.
    TypeNumbers run;
    const std::string direct = EncodeSnapshot(want, run).value();
    auto read = DecodeSnapshot(direct);
    ASSERT_TRUE(read.ok()) << read.error();
    ASSERT_EQ(Canon(*read), Canon(want)) << "round " << round;
    for (auto& [db, entries] : read->databases) {
      // Empties each database before loading it, matching Canon's rule that a repeated index
      // replaces the earlier one.
      keyspace.GetDB(db)->WithWriteAll([](Keyspace& k) { k.FlushDB(); });
      for (auto& e : entries) {
        // Absolute expiries go back to deltas from the unchanged clock.
        keyspace.GetDB(db).Set(e.key, std::move(e.value), e.expiration == 0 ? 0 : e.expiration - time.now);
      }
    }
    // Written with the same TypeNumbers, so this file reuses the numbers of the direct one.
    auto again = DecodeSnapshot(EncodeSnapshot(keyspace, kSaveTime, run).value());
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_EQ(Canon(*again), Canon(want)) << "round " << round;
  }
}

// The Head record nests one level per element, so a million elements make a million-deep chain for
// both writer and reader.
TEST_F(SnapshotFormatTest, MillionElementListRoundTripsWithoutRecursion) {
  auto list = std::make_unique<ListValue>();
  std::vector<std::string> elements;
  // Every thousandth element is empty, testing empty values deep in the chain.
  for (int i = 0; i < 1'000'000; ++i) elements.push_back(i % 1000 == 0 ? "" : std::to_string(i));
  list->RPush(std::vector<std::string_view>(elements.begin(), elements.end()));
  Put(0, "l", std::move(list));
  auto read = DecodeSnapshot(Encode());
  ASSERT_TRUE(read.ok()) << read.error();
  // The list is the only entry of the only database.
  const auto& value = static_cast<const ListValue&>(*read->databases.at(0).second.at(0).value);
  ASSERT_EQ(value.Len(), 1'000'000);
  std::vector<std::string> read_back;
  value.ForEach([&](const std::string& element) { read_back.push_back(element); });
  EXPECT_EQ(read_back, elements);
}

// ---------------------------------------------------------------------------
// The reader follows the file's definitions.

// A file laid out unlike the writer's: other type numbers, rdbData's fields
// in another order, unknown fields (a record nesting itself, a byte string)
// to decode and drop, and a kind definition inside the entry's value followed
// by a byte count before the kind's number.
TEST(SnapshotReaderTest, FollowsTheDefinitionsInTheFile) {
  // The expected text shows fields were matched by name: save time 7, database 1, expiry 5, with
  // the unknown fields skipped.
  const std::string file =
      Message("FF C7 03 01 01 07 'rdbData' 01 FF C8 00 01 04 01 08 'SaveTime' 01 04 00 01 05 'Extra' 01 FF CA 00"
              " 01 07 'Version' 01 0C 00 01 09 'Databases' 01 FF CC 00 00 00") +
      Message("FF C9 03 01 02 FF CA 00 01 02 01 01 'X' 01 FF CA 00 01 01 'Y' 01 0C 00 00 00") +
      Message("FF CB 04 01 02 FF CC 00 01 04 01 FF CE 00 00") +
      Message("FF CD 04 01 02 FF CE 00 01 0C 01 FF D0 00 00") +
      Message("FF CF 03 01 02 FF D0 00 01 03 01 0A 'Expiration' 01 04 00 01 04 'Junk' 01 0A 00"
              " 01 05 'Value' 01 10 00 00 00") +
      Message("FF C8 01 0E 01 01 02 01 'z' 00 01 01 'y' 00 01 03 '1.0' 01 01 02 01 01 'k' 01 0A 01 02 'ab'"
              " 01 12 '*cache.StringValue'"
              " FF D1 03 01 01 0B 'StringValue' 01 FF D2 00 01 02 01 05 'Other' 01 04 00 01 04 'Data' 01 0C 00 00 00"
              " 05 FF D2 04 02 01 'v' 00 00 00");
  auto read = DecodeSnapshot(file);
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(Canon(*read), "version 3:1.0 saved 7\ndb 1\n  1:k -> string 1:v exp 5\n");
}

// The file of one list entry whose value record is `record`.
std::string ListFile(std::string_view record) {
  // Takes every message but the last from a real file of one empty list, so the header and the
  // list definitions are the encoder's own.
  Cache cache;
  cache.GetDB(0).Set("l", List({}), 0);
  TypeNumbers run;
  const std::string file = EncodeSnapshot(cache, kSaveTime, run).value();
  const auto messages = Messages(file);
  std::string out;
  for (size_t i = 0; i + 1 < messages.size(); ++i) {
    out += static_cast<char>(messages[i].size());
    out.append(messages[i]);
  }
  // The new last message: the leading bytes of the encoder's value message, the record's one-byte
  // length, the record, then the end byte and trailer; both lengths must stay under 128 to fit a
  // single byte.
  std::string last = Bytes("FF 88");
  last += static_cast<char>(record.size());
  last.append(record);
  last += Bytes("00" + kTrailer);
  return out + static_cast<char>(last.size()) + last;
}

// Each record is spliced into a real list file; want is the Canon text of the rebuilt list.
TEST(SnapshotReaderTest, ListsAreRebuiltAsOneChain) {
  struct Case {
    const char* name;
    std::string record;
    std::string want;
  };
  const Case cases[] = {
      {"Head along Next; Prev copies and Length ignored",
       "01 01 01 'a' 01 01 01 'z' 00 01 01 01 'b' 01 01 01 'a' 00 00 00 01 01 01 'b' 00 01 7E 00", "list 1:a 1:b"},
      {"Tail along Prev when there is no Head", "02 01 01 'c' 01 01 01 'b' 01 01 01 'a' 00 00 00 01 FF C6 00",
       "list 1:a 1:b 1:c"},
      {"Head wins over a different Tail", "01 01 01 'a' 00 01 01 01 'q' 01 01 01 'p' 00 00 00", "list 1:a"},
      {"neither: empty", "03 04 00", "list"},
  };
  // A chain node's parent owes its end byte after the node.
  EXPECT_EQ(DecodeSnapshot(ListFile(Bytes("01 01 01 'a' 02 01 01 'b' 00 01 00 00"))).error(),
            "field number out of range in a record of type 69");
  for (const Case& c : cases) {
    auto read = DecodeSnapshot(ListFile(Bytes(c.record)));
    ASSERT_TRUE(read.ok()) << c.name << ": " << read.error();
    const CacheValue& value = *read->databases.at(0).second.at(0).value;
    EXPECT_EQ(Canon(value), c.want) << c.name;
    // Len must equal the number of elements, counted as the spaces in the wanted text.
    EXPECT_EQ(static_cast<const ListValue&>(value).Len(), static_cast<int64_t>(std::count(c.want.begin(), c.want.end(), ' ')))
        << c.name;
  }
}

TEST(SnapshotReaderTest, SortedSetIsRebuiltFromDict) {
  // Dict: b 2, a 1; a List in another order, with a member not in Dict.
  const std::string record =
      "01 02 01 'b' 01 01 'b' 01 40 00 01 'a' 01 01 'a' 01 FE F0 3F 00"
      " 01 02 01 01 'x' 00 01 01 'b' 01 40 00 00";
  Cache cache;
  cache.GetDB(0).Set("z", ZSet({}), 0);
  TypeNumbers run;
  std::string file = EncodeSnapshot(cache, kSaveTime, run).value();
  const auto messages = Messages(file);
  std::string out;
  // The same splice as ListFile: every message but the last, each behind its one-byte length.
  for (size_t i = 0; i + 1 < messages.size(); ++i) out += static_cast<char>(messages[i].size()) + std::string(messages[i]);
  const std::string last = Bytes("FF 88") + static_cast<char>(Bytes(record).size()) + Bytes(record + " 00" + kTrailer);
  auto read = DecodeSnapshot(out + static_cast<char>(last.size()) + last);
  ASSERT_TRUE(read.ok()) << read.error();
  const auto& z = static_cast<const ZSetValue&>(*read->databases.at(0).second.at(0).value);
  std::vector<std::pair<std::string, double>> members;
  z.ForEach([&](std::string_view member, double score) { members.emplace_back(member, score); });
  // Members come out in score order, rebuilt from Dict alone, and x from List never appears.
  EXPECT_EQ(members, (std::vector<std::pair<std::string, double>>{{"a", 1}, {"b", 2}}));
  // Rank counts from zero, so b after a is 1.
  EXPECT_EQ(z.Rank("b"), 1);
}

TEST(SnapshotReaderTest, ReadsOnlyTheFirstValueAndKeepsEveryDatabaseIndex) {
  Snapshot snapshot{"1.0", 1, {}};
  snapshot.databases.emplace_back(20, std::vector<SnapshotEntry>{});
  snapshot.databases.back().second.push_back({"far", Str("x"), 0});
  snapshot.databases.emplace_back(0, std::vector<SnapshotEntry>{});
  snapshot.databases.back().second.push_back({"near", Str("y"), 0});
  TypeNumbers run;
  // Text appended after the encoded snapshot must not affect decoding.
  const std::string file = EncodeSnapshot(snapshot, run).value() + "trailing bytes are not examined";
  auto read = DecodeSnapshot(file);
  ASSERT_TRUE(read.ok()) << read.error();
  // Canon orders databases by index, so this checks that both indexes survive, not the order they
  // were read in.
  EXPECT_EQ(Canon(*read), "version 3:1.0 saved 1\ndb 0\n  4:near -> string 1:y exp 0\ndb 20\n  3:far -> string 1:x exp 0\n");
}

// ---------------------------------------------------------------------------
// Reader failures

std::string WorkedExample() {
  // The worked-example file built afresh for tests that have no fixture.
  Cache cache;
  cache.GetDB(0).Set("k", Str("v"), 0);
  TypeNumbers run;
  return EncodeSnapshot(cache, kSaveTime, run).value();
}

std::string Replace(std::string file, std::string_view from, std::string_view to) {
  const size_t at = file.find(from);
  // Only the first match is replaced; a missing pattern throws, so a case whose pattern has
  // drifted cannot pass on the unedited file.
  if (at == std::string::npos) throw std::invalid_argument("pattern not in file");
  return file.replace(at, from.size(), to);
}

TEST(SnapshotReaderTest, EveryCutOfAFileIsUnexpectedEOF) {
  const std::string file = WorkedExample();
  // The empty input fails with plain EOF, any other cut with unexpected EOF.
  EXPECT_EQ(DecodeSnapshot("").error(), "EOF");
  for (size_t cut = 1; cut < file.size(); ++cut) {
    auto read = DecodeSnapshot(std::string_view(file).substr(0, cut));
    ASSERT_FALSE(read.ok()) << cut;
    EXPECT_EQ(read.error(), "unexpected EOF") << cut;
  }
  // The uncut file still decodes, so the failures come from the cuts.
  EXPECT_TRUE(DecodeSnapshot(file).ok());
}

TEST(SnapshotReaderTest, Refusals) {
  const std::string good = WorkedExample();
  const auto messages = Messages(good);
  // Rejoins messages, each behind a one-byte length, so each part must be under 128 bytes.
  auto join = [](std::vector<std::string_view> parts) {
    std::string out;
    for (auto p : parts) out += static_cast<char>(p.size()) + std::string(p);
    return out;
  };
  // A one-member set file, for the case about a set member's record.
  Cache withSet;
  withSet.GetDB(0).Set("s", Set({"m"}), 0);
  TypeNumbers setRun;
  const std::string set = EncodeSnapshot(withSet, kSaveTime, setRun).value();
  struct Case {
    const char* name;
    std::string file;
    std::string error;
  };
  // Each file is a good one edited or rejoined, or raw bytes, and must fail with exactly the given
  // text.
  const Case cases[] = {
      {"unknown kind name", Replace(good, "*cache.StringValue", "*cache.StringValuX"),
       "unknown kind name \"*cache.StringValuX\""},
      {"type number defined twice", join({messages[0], messages[1], messages[1], messages[2], messages[3], messages[4],
                                          messages[5]}),
       "type 67 defined twice"},
      {"definition number below 64", Message("7D 03 01 02 7E 00 00 00") + good, "definition of type 63: number below 64"},
      {"bytes after a top-level definition", join({messages[0], messages[1], std::string(messages[2]) + "x"}),
       "bytes follow the definition of type 66"},
      {"Version defined as an integer", Replace(good, Bytes("'Version' 01 0C"), Bytes("'Version' 01 04")),
       "type 2 does not fit a string"},
      {"Databases defined as a record", Replace(good, Bytes("'Databases' 01 FF 86"), Bytes("'Databases' 01 FF 82")),
       "type 65 does not fit the database map"},
      {"kind record sharing no field with it", Replace(good, Bytes("04 'Data' 01 0C"), Bytes("04 'Date' 01 0C")),
       "type 68 does not fit StringValue: no field in common"},
      {"value of a predefined type", Replace(good, Bytes("3E FF 80 01 01"), Bytes("3E 04 80 01 01")),
       "type 2 does not fit rdbData"},
      {"field type never defined", Replace(good, Bytes("'Databases' 01 FF 86"), Bytes("'Databases' 01 FF E0")),
       "type 112 is not defined"},
      {"length prefix over 8 bytes", Bytes("F7 00 00 00 00 00 00 00 00 00"), "integer length prefix over 8 bytes"},
      {"message of 2^33 bytes", Bytes("FB 02 00 00 00 00 00"), "message too large"},
      {"empty message", Bytes("00 00"), "empty message"},
      {"count beyond the file", Replace(good, Bytes("00 01 01 'k'"), Bytes("00 7F 01 'k'")),
       "count 127 exceeds the bytes left"},
      {"entry without a value", Replace(good, Bytes("01 'k' 01 12"), Bytes("01 'k' 00 12")),
       "entry \"k\" has no value"},
      {"value shorter than its length", Replace(good, Bytes("FF 88 04 01 01 'v' 00 00"), Bytes("FF 88 05 01 01 'v' 00 00")),
       "value length does not match its record"},
      {"field number beyond the definition", Replace(good, Bytes("FF 88 04 01 01 'v' 00"), Bytes("FF 88 04 02 01 'v' 00")),
       "field number out of range in a record of type 68"},
      {"set member's record with a field", Replace(set, Bytes("01 'm' 00 00"), Bytes("01 'm' 01 00")),
       "field number out of range in a record of type 69"},
  };
  for (const Case& c : cases) {
    auto read = DecodeSnapshot(c.file);
    ASSERT_FALSE(read.ok()) << c.name;
    EXPECT_EQ(read.error(), c.error) << c.name;
  }
}

}  // namespace
}  // namespace quorvel::cache::rdb
