// The snapshot manager's file handling, load into the keyspace and background
// saves, with stand-in encoders and decoders so each case controls the bytes.

#include "cache/rdb/rdb_manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cache/cache.h"
#include "cache/types/string_value.h"
#include "fake_clock.h"

namespace quorvel::cache::rdb {
namespace {

namespace fs = std::filesystem;
using testing::FakeClock;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void WriteFile(const std::string& path, std::string_view bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// The failure's text, or "" for success.
std::string ErrorOf(const util::Result<void>& result) { return result.ok() ? "" : result.error(); }

RDBManager::Encoder Bytes(std::string bytes) {
  return [bytes](Cache&, int64_t) -> util::Result<std::string> { return bytes; };
}

RDBManager::Decoder Fails(std::string error) {
  return [error](std::string_view) -> util::Result<Snapshot> { return util::Error{error}; };
}

class RDBManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/quorvel-rdb-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    dataDir_ = root_ + "/nested/data";
  }
  void TearDown() override { fs::remove_all(root_); }

 public:  // the case tables set up files through these
  std::unique_ptr<RDBManager> Manager(RDBManager::Encoder encode, RDBManager::Decoder decode = Fails("unused")) {
    return RDBManager::NewRDBManager(dataDir_, "dump.rdb", &cache_, std::move(encode), std::move(decode));
  }
  std::string Path() const { return dataDir_ + "/dump.rdb"; }

  std::string root_;
  std::string dataDir_;
  FakeClock time_;
  Cache cache_{{}, time_.clock()};
};

TEST_F(RDBManagerTest, NoManagerWithoutAKeyspace) {
  EXPECT_EQ(RDBManager::NewRDBManager("data", "dump.rdb", nullptr), nullptr);
  EXPECT_EQ(RDBManager::NewRDBManager("data", "dump.rdb", &cache_)->GetRDBFilePath(), "data/dump.rdb");
}

TEST_F(RDBManagerTest, SaveCreatesTheDirectoryAndReplacesTheSnapshot) {
  int64_t savedAt = 0;
  auto manager = Manager([&](Cache&, int64_t saveTime) -> util::Result<std::string> {
    savedAt = saveTime;
    return std::string("new\0bytes", 9);
  });
  ::testing::internal::CaptureStdout();
  const auto before = std::chrono::system_clock::now();
  EXPECT_TRUE(manager->Save().ok());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "RDB saved successfully at " + Path() + "\n");

  EXPECT_EQ(ReadAll(Path()), std::string("new\0bytes", 9));
  EXPECT_FALSE(fs::exists(Path() + ".tmp"));
  EXPECT_NEAR(savedAt, std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count(), 2);
  struct stat st;
  ASSERT_EQ(::stat(dataDir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777 & ~0755u, 0u);  // no wider than 0755

  // A second save replaces the file whole, a longer one included.
  WriteFile(Path(), std::string(100, 'x'));
  auto second = Manager(Bytes("short"));
  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(second->Save().ok());
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(ReadAll(Path()), "short");
}

TEST_F(RDBManagerTest, FailedSavesLeaveThePreviousSnapshotAndNoTemporaryFile) {
  struct Case {
    std::string name;
    std::function<void(RDBManagerTest&)> setUp;
    RDBManager::Encoder encode;
    std::function<std::string(const RDBManagerTest&)> error;
    bool previousKept;
  };
  const std::vector<Case> cases = {
      {"directory path is a file",
       [](RDBManagerTest& t) {
         fs::create_directories(fs::path(t.dataDir_).parent_path());
         WriteFile(t.dataDir_, "not a directory");
       },
       Bytes("new"),
       [](const RDBManagerTest& t) { return "创建数据目录失败: mkdir " + t.dataDir_ + ": Not a directory"; }, false},
      {"parent of the directory is a file", [](RDBManagerTest& t) { WriteFile(t.root_ + "/nested", "file"); },
       Bytes("new"),
       [](const RDBManagerTest& t) { return "创建数据目录失败: mkdir " + t.root_ + "/nested: Not a directory"; },
       false},
      {"temporary path is a directory",
       [](RDBManagerTest& t) {
         fs::create_directories(t.Path() + ".tmp");
         WriteFile(t.Path(), "old");
       },
       Bytes("new"),
       [](const RDBManagerTest& t) { return "创建临时文件失败: open " + t.Path() + ".tmp: Is a directory"; }, true},
      {"encoding fails",
       [](RDBManagerTest& t) {
         fs::create_directories(t.dataDir_);
         WriteFile(t.Path(), "old");
       },
       [](Cache&, int64_t) -> util::Result<std::string> { return util::Error{"boom"}; },
       [](const RDBManagerTest&) { return std::string("序列化失败: boom"); }, true},
      {"snapshot path is a directory", [](RDBManagerTest& t) { fs::create_directories(t.Path() + "/inside"); },
       Bytes("new"),
       [](const RDBManagerTest& t) {
         return "重命名文件失败: rename " + t.Path() + ".tmp " + t.Path() + ": Is a directory";
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_);
    fs::create_directories(root_);
    c.setUp(*this);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(ErrorOf(Manager(c.encode)->Save()), c.error(*this));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");  // the caller reports it
    if (c.name != "temporary path is a directory") {
      EXPECT_FALSE(fs::exists(Path() + ".tmp"));
    }
    if (c.previousKept) {
      EXPECT_EQ(ReadAll(Path()), "old");
    }
  }
}

// Pre-existing entries of the keyspace, to see whether a load replaced them.
void Seed(Cache& cache) {
  cache.GetDB(0).Set("before", NewStringValue("x"), 0);
  cache.GetDB(7).Set("other", NewStringValue("y"), 0);
}

TEST_F(RDBManagerTest, LoadWithoutAFileChangesNothing) {
  Seed(cache_);
  for (const std::string& dir : {std::string(), dataDir_}) {  // neither the file nor its directory, then no file
    if (!dir.empty()) fs::create_directories(dir);
    ::testing::internal::CaptureStdout();
    EXPECT_TRUE(Manager(Bytes(""), Fails("must not be called"))->Load().ok());
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  }
  EXPECT_EQ(cache_.GetDB(0)->WithRead([](const Keyspace& k) { return k.DBSize(); }), 1);
  EXPECT_EQ(cache_.GetDB(7)->WithRead([](const Keyspace& k) { return k.DBSize(); }), 1);
}

TEST_F(RDBManagerTest, FailedLoadsKeepTheKeyspace) {
  Seed(cache_);
  fs::create_directories(dataDir_);

  WriteFile(Path(), "");
  std::string seen = "not called";
  auto manager = Manager(Bytes(""), [&](std::string_view bytes) -> util::Result<Snapshot> {
    seen = bytes;
    return util::Error{"EOF"};
  });
  EXPECT_EQ(ErrorOf(manager->Load()), "反序列化失败: EOF");
  EXPECT_EQ(seen, "");

  fs::remove(Path());
  fs::create_directories(Path());
  EXPECT_EQ(ErrorOf(manager->Load()), "反序列化失败: read " + Path() + ": Is a directory");

  fs::remove_all(dataDir_);
  WriteFile(dataDir_, "a file where the directory should be");
  EXPECT_EQ(ErrorOf(manager->Load()), "打开RDB文件失败: open " + Path() + ": Not a directory");

  EXPECT_EQ(cache_.GetDB(0).Keys(), std::vector<std::string>{"before"});
  EXPECT_EQ(cache_.GetDB(7)->WithRead([](const Keyspace& k) { return k.DBSize(); }), 1);
}

TEST_F(RDBManagerTest, LoadReplacesTheKeyspaceWithTheFilesEntries) {
  Seed(cache_);
  fs::create_directories(dataDir_);
  WriteFile(Path(), "file bytes");
  auto decode = [](std::string_view bytes) -> util::Result<Snapshot> {
    EXPECT_EQ(bytes, "file bytes");
    Snapshot s;
    s.version = "1.0";
    s.saveTime = 1735689600;
    auto entries = [](std::string key, std::string value, int64_t expiration) {
      std::vector<SnapshotEntry> list;
      list.push_back({std::move(key), NewStringValue(std::move(value)), expiration});
      return list;
    };
    s.databases.emplace_back(0, entries("a", "1", 0));
    s.databases.emplace_back(15, entries("b", "2", 1'000'500));  // absolute ms, half a second after "now"
    s.databases.emplace_back(20, entries("lost", "3", 0));
    s.databases.emplace_back(-1, entries("lost", "4", 0));
    auto gone = entries("past", "5", 999'000);  // expired while the server was down: loaded all the same
    gone.push_back({"no value", nullptr, 0});
    s.databases.emplace_back(3, std::move(gone));
    return s;
  };
  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(Manager(Bytes(""), decode)->Load().ok());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "RDB loaded successfully from " + Path() + ", version 1.0, saved at 1735689600\n");

  EXPECT_EQ(cache_.GetDB(0).Keys(), std::vector<std::string>{"a"});
  EXPECT_EQ(cache_.GetDB(7)->WithRead([](const Keyspace& k) { return k.DBSize(); }), 0);
  EXPECT_EQ(cache_.GetDB(15)->WithRead([](const Keyspace& k) { return k.PTTL("b"); }), 500);
  cache_.GetDB(3).Get()->WithRead([](const Keyspace& k) { EXPECT_EQ(k.EntryCount(), 1u); });
  EXPECT_FALSE(cache_.GetDB(3)->WithRead([](const Keyspace& k) { return k.Exists("past"); }));
  int64_t total = 0;
  for (int i = 0; i < Cache::kDatabases; ++i) total += cache_.GetDB(i)->WithRead([](const Keyspace& k) { return k.DBSize(); });
  EXPECT_EQ(total, 2);
}

// Holds every save inside the encoder until released, and counts them.
class GatedEncoder {
 public:
  RDBManager::Encoder encoder() {
    return [this](Cache&, int64_t) -> util::Result<std::string> {
      std::unique_lock lock(mu_);
      ++started_;
      changed_.notify_all();
      changed_.wait(lock, [this] { return open_; });
      return std::string("bytes");
    };
  }
  void WaitStarted(int n) {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return started_ >= n; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    changed_.notify_all();
  }
  int started() {
    std::lock_guard lock(mu_);
    return started_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  int started_ = 0;
  bool open_ = false;
};

TEST_F(RDBManagerTest, BackgroundSavesCoalesceBehindTheRunningOne) {
  GatedEncoder gate;
  auto manager = Manager(gate.encoder());
  std::mutex mu;
  std::condition_variable done;
  std::vector<std::string> results;
  auto record = [&](const util::Result<void>& saved) {
    std::lock_guard lock(mu);
    results.push_back(ErrorOf(saved));
    done.notify_all();
  };

  ::testing::internal::CaptureStdout();
  manager->SaveInBackground(record);
  gate.WaitStarted(1);
  // Fifty requests while that save runs: one more save, after all of them.
  for (int i = 0; i < 50; ++i) manager->SaveInBackground(i % 2 ? RDBManager::SaveDone(record) : nullptr);
  gate.Open();
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(done.wait_for(lock, std::chrono::seconds(10), [&] { return results.size() == 26; }));
  }
  manager.reset();  // waits for the save thread
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(gate.started(), 2);
  EXPECT_THAT(results, ::testing::Each(""));
  const std::string line = "RDB saved successfully at " + Path() + "\n";
  EXPECT_EQ(out, line + line);
}

TEST_F(RDBManagerTest, ABackgroundSaveWaitsForASaveInProgress) {
  GatedEncoder gate;
  auto manager = Manager(gate.encoder());
  ::testing::internal::CaptureStdout();
  std::thread foreground([&] { EXPECT_TRUE(manager->Save().ok()); });
  gate.WaitStarted(1);
  std::atomic<bool> finished = false;
  manager->SaveInBackground([&](const util::Result<void>&) { finished = true; });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(gate.started(), 1);  // not two saves at once
  gate.Open();
  foreground.join();
  manager.reset();
  ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(finished);
  EXPECT_EQ(gate.started(), 2);
}

}  // namespace
}  // namespace quorvel::cache::rdb
