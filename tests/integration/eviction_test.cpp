// The opt-in memory budget with the real binary: each eviction mode's
// replies at the budget, a snapshot larger than the budget, a value larger
// than the budget.

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "server_process.h"

namespace quorvel::testing {
namespace {

namespace fs = std::filesystem;

// The reply to every write refused at the budget; the reject and volatile tests compare their last
// reply with it.
const std::string kFull = "-ERR OOM command not allowed: memory budget of 1 MiB reached\r\n";

std::string BudgetConfig(const std::string& mode) {
  // The appended [server] section sets max_memory = 1, the 1 MiB that kFull and the start line
  // name, together with the chosen eviction mode.
  return ServerProcess::DefaultConfig() + "[server]\nmax_memory = 1\neviction = " + mode + "\n";
}

std::string FileBytes(const std::string& path) {
  // Binary mode and the whole rdbuf, so the snapshot can be compared byte for byte before and
  // after the restart.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

TEST(Eviction, StartLineNamesTheBudgetAndOffPrintsNone) {
  ServerProcess off;
  EXPECT_EQ(off.Output().find("Memory budget"), std::string::npos);
  ServerProcess any(BudgetConfig("any"));
  // Exactly one start line names the budget and the mode.
  EXPECT_EQ(Count(any.Output(), "🧮 Memory budget: 1 MiB, eviction any (S3-FIFO)\n"), 1u) << any.Output();
}

TEST(Eviction, UnknownModeFailsValidation) {
  ServerProcess server(BudgetConfig("lru"), /*waitForStart=*/false);
  ASSERT_EQ(server.WaitExit(), 1);
  EXPECT_NE(server.Output().find("❌ Invalid config: 淘汰策略 eviction 必须是 off、reject、any 或 volatile 之一\n"),
            std::string::npos)
      << server.Output();
}

TEST(Eviction, RejectRefusesWritesThatNeedMemoryOnly) {
  ServerProcess server(BudgetConfig("reject"));
  Client client(server.port());
  const std::string value(1000, 'r');
  int stored = 0;
  std::string reply;
  while ((reply = client.Call({"SET", "k" + std::to_string(stored), value})) == "+OK\r\n") ++stored;
  EXPECT_EQ(reply, kFull);
  // Over 500 accepted 1000-byte values shows that about half the 1 MiB holds values before reject
  // starts refusing.
  EXPECT_GT(stored, 500);
  EXPECT_EQ(client.Call({"LPUSH", "list", value}), kFull);
  EXPECT_EQ(client.Call({"GET", "k0"}), Bulk(value));
  // Reads, EXPIRE and DEL still succeed at the budget; only writes that add data are refused.
  EXPECT_EQ(client.Call({"EXPIRE", "k1", "1000"}), ":1\r\n");
  EXPECT_EQ(client.Call({"DEL", "k2", "k3"}), ":2\r\n");
  EXPECT_EQ(client.Call({"SET", "k2", value}), "+OK\r\n");
  // Trace: stored keys, minus k2 and k3 deleted, plus k2 written again, gives stored - 1.
  EXPECT_EQ(client.Call({"DBSIZE"}), ":" + std::to_string(stored - 1) + "\r\n");
}

TEST(Eviction, AnyKeepsWritingAndReadKeysStay) {
  ServerProcess server(BudgetConfig("any"));
  Client client(server.port());
  const std::string value(1000, 'a');
  for (int i = 0; i < 20; ++i) ASSERT_EQ(client.Call({"SET", "hot" + std::to_string(i), value}), "+OK\r\n");
  for (int i = 0; i < 5000; ++i) {
    ASSERT_EQ(client.Call({"SET", "cold" + std::to_string(i), value}), "+OK\r\n") << i;
    // Read again and again: S3-FIFO keeps them while one-time keys pass through.
    if (i % 50 == 0) {
      // Every 50th write reads all 20 hot keys, so any eviction of a hot key fails the ASSERT at
      // once.
      for (int h = 0; h < 20; ++h) ASSERT_EQ(client.Call({"GET", "hot" + std::to_string(h)}), Bulk(value)) << h;
    }
  }
  const std::string dbsize = client.Call({"DBSIZE"});
  // DBSIZE replies ":<n>\r\n"; substr(1) drops the colon and stoi stops at the \r. Under 1100 keys
  // of 1000 bytes means most of the 5000 cold keys were evicted.
  EXPECT_LT(std::stoi(dbsize.substr(1)), 1100) << dbsize;
}

TEST(Eviction, VolatileTakesOnlyKeysWithAnExpiryThenRefuses) {
  ServerProcess server(BudgetConfig("volatile"));
  Client client(server.port());
  const std::string value(1000, 'v');
  for (int i = 0; i < 200; ++i) ASSERT_EQ(client.Call({"SET", "keep" + std::to_string(i), value}), "+OK\r\n");
  for (int i = 0; i < 200; ++i) {
    ASSERT_EQ(client.Call({"SET", "temp" + std::to_string(i), value, "EX", "1000"}), "+OK\r\n");
  }
  std::string reply;
  int more = 0;
  while ((reply = client.Call({"SET", "more" + std::to_string(more), value})) == "+OK\r\n") ++more;
  EXPECT_EQ(reply, kFull);
  // At least 200 more writes fit, the room the 200 temp keys gave up.
  EXPECT_GE(more, 200);
  for (int i = 0; i < 200; ++i) {
    ASSERT_EQ(client.Call({"EXISTS", "keep" + std::to_string(i)}), ":1\r\n") << i;
    // Every key with an expiry is gone and every key without one stays.
    ASSERT_EQ(client.Call({"EXISTS", "temp" + std::to_string(i)}), ":0\r\n") << i;
  }
}

TEST(Eviction, AValueLargerThanTheBudgetIsRefusedAndNothingIsEvicted) {
  ServerProcess server(BudgetConfig("any"));
  Client client(server.port());
  for (int i = 0; i < 100; ++i) ASSERT_EQ(client.Call({"SET", "k" + std::to_string(i), "small"}), "+OK\r\n");
  // 3 << 20 is 3 MiB, three times the budget; DBSIZE staying at 100 shows nothing was evicted to
  // make room.
  EXPECT_EQ(client.Call({"SET", "huge", std::string(3 << 20, 'h')}),
            "-ERR OOM command not allowed: the write is larger than the memory budget of 1 MiB\r\n");
  EXPECT_EQ(client.Call({"DBSIZE"}), ":100\r\n");
}

// A snapshot saved without a budget loads whole, is brought down to the
// budget with one console line, and the file stays as it was.
TEST(Eviction, ASnapshotLargerThanTheBudgetIsTrimmedAfterLoading) {
  ServerProcess server;
  {
    Client client(server.port());
    const std::string value(1000, 's');
    // 3000 values of 1000 bytes are about 2.9 MiB, well over the budget that the next start adds.
    for (int i = 0; i < 3000; ++i) ASSERT_EQ(client.Call({"SET", "s" + std::to_string(i), value}), "+OK\r\n");
    ASSERT_EQ(client.Call({"SAVE"}), "+OK\r\n");
  }
  server.Signal(SIGTERM);
  ASSERT_EQ(server.WaitExit(), 0);
  const std::string file = server.dir() + "/data/dump.rdb";
  const std::string saved = FileBytes(file);
  // The config is only changed after the clean exit, so the snapshot is written without a budget.
  std::ofstream(server.dir() + "/config.ini", std::ios::app) << "[server]\nmax_memory = 1\neviction = any\n";

  server.Restart();
  const std::string out = server.Output();
  EXPECT_EQ(Count(out, "Memory budget: the snapshot holds "), 1u) << out;
  EXPECT_NE(out.find(" MiB, over the budget of 1 MiB; evicted "), std::string::npos) << out;
  // The trim happens after the load and before the start line.
  EXPECT_LT(out.find("RDB loaded successfully"), out.find("Memory budget: the snapshot holds"));
  EXPECT_LT(out.find("Memory budget: the snapshot holds"), out.find("Quorvel server started on"));
  Client client(server.port());
  const int keys = std::stoi(client.Call({"DBSIZE"}).substr(1));
  EXPECT_GT(keys, 300);
  EXPECT_LT(keys, 1100);
  // Trimming leaves the snapshot file untouched.
  EXPECT_EQ(FileBytes(file), saved);
}

}  // namespace
}  // namespace quorvel::testing
