// The snapshot file through the real binary: restarts, the save timer, the
// save at stop, broken files and directories, and crashes in the middle of saves.

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "reply_table.h"

namespace quorvel::testing {
namespace {

namespace fs = std::filesystem;
using std::chrono::steady_clock;

// The console line printed by each successful save; tests count its occurrences to tell how many
// saves ran.
const std::string kSavedLine = "RDB saved successfully at data/dump.rdb\n";
// The start of the line printed when a snapshot is loaded. What follows "saved at" varies between
// runs, so only this prefix is matched.
const std::string kLoadedPrefix = "RDB loaded successfully from data/dump.rdb, version 1.0, saved at ";

// Stops the server with SIGTERM, the path that saves before exiting, and requires exit status 0. A
// failed ASSERT here returns only from this helper, not from the calling test.
void Stop(ServerProcess& server) {
  server.Signal(SIGTERM);
  ASSERT_EQ(server.WaitExit(), 0);
}

// Appends a [persistence] section after the default server and web sections, so the given setting
// lines fall under it.
std::string WithPersistence(const std::string& settings) {
  return ServerProcess::DefaultConfig() + "[persistence]\n" + settings;
}

// Both are built with an explicit length because the literals hold NUL bytes, where a plain
// C-string constructor would stop. They check that keys and set members round-trip as raw bytes.
const std::string kBinaryKey("b\0k\xff", 4);
const std::string kBinaryMember("m\0\r\n", 4);

// Requests that set up every kind of value, empty collections included.
std::vector<std::vector<std::string>> Writes() {
  // Each empty collection is made by adding one element and then removing it, so the reads show
  // what a save and load do with such keys. The ZADD scores cover both infinities, signed zero and
  // NaN.
  std::vector<std::vector<std::string>> writes = {
      {"SET", "str", "hello"},
      {"SET", kBinaryKey, std::string("v\0\xfe", 3)},
      {"SET", "empty", ""},
      {"SET", "expiring", "v", "EX", "1000"},
      {"HSET", "h", "f1", "v1", "f2", ""},
      {"HSET", "emptyh", "f", "v"},
      {"HDEL", "emptyh", "f"},
      {"RPUSH", "one", "a"},
      {"RPUSH", "emptyl", "a"},
      {"LPOP", "emptyl"},
      {"SADD", "s", "m1", kBinaryMember},
      {"SADD", "emptys", "m"},
      {"SREM", "emptys", "m"},
      {"ZADD", "z", "1.5", "a", "-inf", "b", "inf", "c", "0", "d", "-0", "e", "nan", "f"},
      {"ZADD", "emptyz", "1", "m"},
      {"ZREM", "emptyz", "m"},
      {"SELECT", "15"},
      {"SET", "in15", "x"},
      {"SELECT", "0"},
  };
  // A 1000-element list gives the snapshot one much larger value.
  std::vector<std::string> push = {"RPUSH", "l"};
  for (int i = 0; i < 1000; ++i) push.push_back("e" + std::to_string(i));
  writes.push_back(push);
  return writes;
}

// Read requests whose replies do not depend on iteration order or on time.
std::vector<std::vector<std::string>> Reads() {
  // TYPE for every key, including the emptied ones and one never written, records which keys exist
  // after the round trip and what kind each one is.
  std::vector<std::vector<std::string>> reads;
  for (const std::string& key : std::vector<std::string>{"str", kBinaryKey, "empty", "h", "emptyh", "one", "l",
                                                         "emptyl", "s", "emptys", "z", "emptyz", "missing"}) {
    reads.push_back({"TYPE", key});
  }
  // The SELECT rows switch databases within the list, so each DBSIZE measures the database chosen
  // just before it. The final SELECT 0 leaves the connection where it started.
  const std::vector<std::vector<std::string>> more = {
      {"GET", "str"},
      {"GET", kBinaryKey},
      {"GET", "empty"},
      {"TTL", "str"},
      {"HGET", "h", "f1"},
      {"HGET", "h", "f2"},
      {"HLEN", "h"},
      {"HLEN", "emptyh"},
      {"LRANGE", "one", "0", "-1"},
      {"LRANGE", "l", "0", "-1"},
      {"LINDEX", "l", "-1"},
      {"LLEN", "emptyl"},
      {"SCARD", "s"},
      {"SISMEMBER", "s", "m1"},
      {"SISMEMBER", "s", kBinaryMember},
      {"SCARD", "emptys"},
      {"ZRANGE", "z", "0", "-1", "WITHSCORES"},
      {"ZRANK", "z", "f"},
      {"ZCARD", "emptyz"},
      {"DBSIZE"},
      {"SELECT", "15"},
      {"GET", "in15"},
      {"DBSIZE"},
      {"SELECT", "3"},
      {"DBSIZE"},
      {"SELECT", "0"},
  };
  reads.insert(reads.end(), more.begin(), more.end());
  return reads;
}

TEST(Persistence, EveryKindSurvivesARestart) {
  ServerProcess server;
  EXPECT_EQ(server.Output().find("RDB"), std::string::npos);  // no file, no directory: a silent load
  std::vector<std::string> before;
  {
    Client client(server.port());
    // Any write answered with an error reply (first byte '-') fails the test before the reads are
    // taken.
    for (const auto& words : Writes()) ASSERT_NE(client.Call(words).substr(0, 1), "-") << words[0];
    // The replies before the restart become the expected replies after it, compared index by
    // index.
    for (const auto& words : Reads()) before.push_back(client.Call(words));
  }
  // Nothing has been saved yet, so the data directory only appears with the save made at the stop.
  EXPECT_FALSE(fs::exists(server.dir() + "/data"));
  Stop(server);
  EXPECT_TRUE(server.Output().ends_with(kStopLinesAfterSave)) << server.Output();

  // Restart reuses the same directory and config.ini, so the new process loads the data/dump.rdb
  // written at the stop.
  server.Restart();
  const std::string out = server.Output();
  const size_t loaded = out.find(kLoadedPrefix);
  ASSERT_NE(loaded, std::string::npos) << out;
  // The load line must come before the start line in the output.
  EXPECT_LT(loaded, out.find("Quorvel server started on"));
  Client client(server.port());
  const auto reads = Reads();
  for (size_t i = 0; i < reads.size(); ++i) EXPECT_EQ(client.Call(reads[i]), before[i]) << reads[i][0] << " " << i;
  // Finds the ZRANGE row so its exact bytes can be checked, not only that they match after the
  // restart.
  size_t zrange = 0;
  while (reads[zrange][0] != "ZRANGE") ++zrange;
  // The expected order is -Inf (b), then d and e with their zero scores in member order, then 1.5
  // (a), +Inf (c), and NaN (f) last. The signed zero is shown as "-0".
  EXPECT_EQ(before[zrange],
            "*12\r\n$1\r\nb\r\n$4\r\n-Inf\r\n$1\r\nd\r\n$1\r\n0\r\n$1\r\ne\r\n$2\r\n-0\r\n"
            "$1\r\na\r\n$3\r\n1.5\r\n$1\r\nc\r\n$4\r\n+Inf\r\n$1\r\nf\r\n$3\r\nNaN\r\n");
  // The 1000-second expiry set with EX survives the restart; the lower bound of 990 leaves room
  // for the time the stop and restart took.
  const int64_t ttl = IntegerOf(client.Call({"TTL", "expiring"}));
  EXPECT_GT(ttl, 990);
  EXPECT_LE(ttl, 1000);
}

TEST(Persistence, TheTimerSavesEveryPeriodFromOnePeriodAfterStart) {
  // Time is measured from when the constructor returns, which is after the start line, so
  // "started" is slightly later than the server's own start.
  ServerProcess server(WithPersistence("save_interval = 2\n"));
  const auto started = steady_clock::now();
  std::this_thread::sleep_until(started + std::chrono::milliseconds(1500));
  EXPECT_EQ(Count(server.Output(), kSavedLine), 0u);
  std::this_thread::sleep_until(started + std::chrono::milliseconds(5000));
  EXPECT_EQ(Count(server.Output(), kSavedLine), 2u) << server.Output();  // at about 2 and 4 seconds
  EXPECT_TRUE(fs::is_regular_file(server.dir() + "/data/dump.rdb"));
}

TEST(Persistence, WithoutTheTimerTheStopStillSaves) {
  // enabled = false turns the timer off despite the 1-second interval. No save line appears in 2.5
  // s, yet the SIGTERM stop still saves once and the restart finds k.
  ServerProcess server(WithPersistence("enabled = false\nsave_interval = 1\n"));
  {
    Client client(server.port());
    ASSERT_EQ(client.Call({"SET", "k", "v"}), "+OK\r\n");
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_EQ(Count(server.Output(), "RDB saved"), 0u);
  Stop(server);
  EXPECT_EQ(Count(server.Output(), kSavedLine), 1u);
  server.Restart();
  EXPECT_EQ(Client(server.port()).Call({"GET", "k"}), "$1\r\nv\r\n");
}

TEST(Persistence, AnEmptyFileIsAWarningAndAnEmptyKeyspace) {
  ServerProcess server;
  {
    Client client(server.port());
    ASSERT_EQ(client.Call({"SET", "k", "v"}), "+OK\r\n");
  }
  Stop(server);
  // Truncating the saved file to zero bytes makes the next load fail at end of file.
  fs::resize_file(server.dir() + "/data/dump.rdb", 0);
  server.Restart();
  // The file is put aside for the operator before anything can save over it.
  const std::string out = server.Output();
  const std::string warning = "\n\nWarning: failed to load RDB: 反序列化失败: EOF; kept as data/dump.rdb.unreadable-";
  const size_t at = out.find(warning);
  ASSERT_NE(at, std::string::npos) << out;
  const size_t end = out.find('\n', at + warning.size());
  // Cuts the kept file's relative path out of the warning, from "data/" up to the end of the line.
  const std::string kept = out.substr(at + warning.find("data/"), end - at - warning.find("data/"));
  // Only the length of the kept name is compared with the sample, not its characters.
  EXPECT_EQ(kept.size(), std::string("data/dump.rdb.unreadable-20261217T101500Z").size()) << kept;
  // The start line follows the warning line directly, so the failed load did not prevent the
  // start.
  EXPECT_EQ(out.substr(end, 26), "\nQuorvel server started on");
  EXPECT_EQ(Client(server.port()).Call({"DBSIZE"}), ":0\r\n");
  // The unreadable file was moved aside rather than left in place as dump.rdb.
  EXPECT_FALSE(fs::exists(server.dir() + "/data/dump.rdb"));

  // Later saves write a new snapshot and leave the kept file alone.
  {
    Client client(server.port());
    ASSERT_EQ(client.Call({"SET", "k", "again"}), "+OK\r\n");
    ASSERT_EQ(client.Call({"SAVE"}), "+OK\r\n");
  }
  Stop(server);
  // After a SAVE and the stop's save, the kept file is still there and still empty.
  EXPECT_TRUE(fs::is_regular_file(server.dir() + "/" + kept));
  EXPECT_EQ(fs::file_size(server.dir() + "/" + kept), 0u);
  server.Restart();
  EXPECT_EQ(Client(server.port()).Call({"GET", "k"}), "$5\r\nagain\r\n");
}

TEST(Persistence, SaveReportsWhatWentWrongAndLeavesNoTemporaryFile) {
  ServerProcess server;
  Client client(server.port());
  const std::string data = server.dir() + "/data";

  // A regular file at the data path makes creating the directory fail, and SAVE replies with that
  // reason.
  std::ofstream(data) << "a file where the directory goes";
  EXPECT_EQ(client.Call({"SAVE"}), "-ERR 创建数据目录失败: mkdir data: Not a directory\r\n");
  fs::remove(data);

  // A directory at dump.rdb's own path lets the temporary file be written but makes the rename
  // onto it fail. The check after the reply shows the temporary file was removed.
  fs::create_directories(data + "/dump.rdb/inside");
  const std::string reason = "重命名文件失败: rename data/dump.rdb.tmp data/dump.rdb: Is a directory";
  EXPECT_EQ(client.Call({"SAVE"}), "-ERR " + reason + "\r\n");
  EXPECT_FALSE(fs::exists(data + "/dump.rdb.tmp"));
  // The failed save leaves the connection usable.
  EXPECT_EQ(client.Call({"PING"}), "+PONG\r\n");

  // A background save has no client to tell: the console gets the reason.
  EXPECT_EQ(client.Call({"BGSAVE"}), "+Background saving started\r\n");
  // BGSAVE replies before its save runs, so its failure is awaited in the console output.
  EXPECT_TRUE(server.WaitForOutput("Background save error: " + reason + "\n")) << server.Output();
  EXPECT_FALSE(fs::exists(data + "/dump.rdb.tmp"));

  // The stop's save fails the same way: a warning, the stop goes on, and the
  // exit status tells a supervisor the data was not saved.
  client.Close();
  server.Signal(SIGTERM);
  EXPECT_EQ(server.WaitExit(), 1);
  EXPECT_TRUE(server.Output().ends_with("Saving RDB before shutdown...\nWarning: failed to save RDB: " + reason +
                                        "\nQuorvel server stopped\n"))
      << server.Output();
}

// Writes (key i -> "<round>:<i>:" padded) in pipelined batches until the server goes away.
void WriteUntilGone(int port, int round, int keys, std::atomic<bool>& stop) {
  try {
    Client client(port);
    // Seeded with the round number, so each round writes its own sequence of keys.
    std::mt19937 rng(static_cast<unsigned>(round));
    const std::string pad(64, 'p');
    while (!stop) {
      std::string batch;
      for (int n = 0; n < 500; ++n) {
        const int i = static_cast<int>(rng() % static_cast<unsigned>(keys));
        // Every value ends with ":i:" plus 64 'p's whatever round wrote it, which is the suffix
        // ExpectCompleteSnapshot checks.
        batch += BulkArray({"SET", "key:" + std::to_string(i), std::to_string(round) + ":" + std::to_string(i) + ":" + pad});
      }
      // Sends 500 SETs in one write, then reads their 500 replies; an empty reply means the server
      // went away.
      client.Send(batch);
      for (int n = 0; n < 500; ++n) {
        if (client.ReadReply().empty()) return;
      }
    }
  } catch (const std::exception&) {
  }
}

// The load succeeds and every value is one that was written whole under its key.
void ExpectCompleteSnapshot(ServerProcess& server, int keys) {
  const std::string out = server.Output();
  ASSERT_NE(out.find(kLoadedPrefix), std::string::npos) << out;
  // Any warning line, such as one about an unreadable snapshot, fails the check.
  EXPECT_EQ(out.find("Warning"), std::string::npos) << out;
  Client client(server.port());
  EXPECT_EQ(client.Call({"DBSIZE"}), ":" + std::to_string(keys) + "\r\n");
  std::vector<std::string> mget = {"MGET"};
  for (int i = 0; i < keys; ++i) mget.push_back("key:" + std::to_string(i));
  const std::string reply = client.Call(mget);
  // Skips the "*100000" array header. Each element is then "$len\r\nvalue\r\n" and is read by its
  // length, so a value is taken whole whatever bytes it holds.
  size_t pos = reply.find("\r\n") + 2;
  for (int i = 0; i < keys; ++i) {
    const size_t lf = reply.find("\r\n", pos);
    // pos points at the '$'; the length digits run up to the next CRLF.
    const size_t len = std::stoul(reply.substr(pos + 1, lf - pos - 1));
    const std::string value = reply.substr(lf + 2, len);
    const std::string suffix = ":" + std::to_string(i) + ":" + std::string(64, 'p');
    // A value ending with its own key's index and the full padding was written whole, under the
    // right key, by some round.
    ASSERT_TRUE(value.ends_with(suffix)) << "key:" << i << " holds " << value;
    pos = lf + 2 + len + 2;
  }
}

TEST(Persistence, KilledDuringSavesUnderLoadRestartsFromACompleteSnapshot) {
  constexpr int kKeys = 100'000;
  ServerProcess server;
  {
    Client client(server.port());
    // Fills all 100000 keys with round-0 values in MSETs of 1000 pairs, then saves, so a complete
    // snapshot exists before the first kill.
    for (int start = 0; start < kKeys; start += 1000) {
      std::vector<std::string> mset = {"MSET"};
      for (int i = start; i < start + 1000; ++i) {
        mset.push_back("key:" + std::to_string(i));
        mset.push_back("0:" + std::to_string(i) + ":" + std::string(64, 'p'));
      }
      ASSERT_EQ(client.Call(mset), "+OK\r\n");
    }
    ASSERT_EQ(client.Call({"SAVE"}), "+OK\r\n");
  }
  // A fixed seed makes the kill delays repeat from run to run.
  std::mt19937 rng(20240611);
  for (int round = 1; round <= 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::atomic<bool> stop = false;
    std::thread writer(WriteUntilGone, server.port(), round, kKeys, std::ref(stop));
    // The saver alternates SAVE and BGSAVE on its own connection, so each kill is likely to land
    // while a save is in progress.
    std::thread saver([&] {
      try {
        Client client(server.port());
        for (int n = 0; !stop; ++n) {
          if (client.Call({n % 2 ? "BGSAVE" : "SAVE"}).empty()) return;
        }
      } catch (const std::exception&) {
      }
    });
    // Waits between 100 and 499 ms before the kill.
    std::this_thread::sleep_for(std::chrono::milliseconds(100 + rng() % 400));
    // SIGKILL gives the server no chance to finish a save in progress; the restart is then
    // expected to load a complete snapshot.
    server.Kill();
    // The flag is set only after the kill, so both threads keep working until the process is gone.
    // They end through their closed connections or through the flag.
    stop = true;
    writer.join();
    saver.join();
    server.Restart();
    ExpectCompleteSnapshot(server, kKeys);
  }
}

}  // namespace
}  // namespace quorvel::testing
