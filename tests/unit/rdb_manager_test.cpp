// The snapshot manager's file handling, load into the keyspace and background
// saves, with stand-in encoders and decoders so each case controls the bytes.

#include "cache/rdb/rdb_manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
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

// Reads the file whole in binary mode, so NUL bytes survive; a file that cannot be opened reads as
// an empty string.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Truncates and writes in binary mode; the temporary stream is closed at the end of the statement,
// so the bytes are on disk before the next line runs.
void WriteFile(const std::string& path, std::string_view bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// The failure's text, or "" for success.
std::string ErrorOf(const util::Result<void>& result) { return result.ok() ? "" : result.error(); }

// Whether text is a UTC stamp of now, give or take a second: YYYYMMDDTHHMMSSZ.
bool IsStampOfNow(std::string_view text) {
  // Both this second and the one before are tried, because the stamp may be taken just before a
  // second boundary: a move stamped at 12:00:00.9 and checked at 12:00:01.1 matches the second
  // candidate. The format always gives 16 characters (8 date, T, 6 time, Z), which KeptAside
  // relies on.
  const auto now = std::chrono::system_clock::now();
  for (auto at : {now, now - std::chrono::seconds(1)}) {
    const std::time_t t = std::chrono::system_clock::to_time_t(at);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
    if (text == stamp) return true;
  }
  return false;
}

// The file a failed load moved aside, as its error names it after "; kept as "
// (to the end of the text); "" when it names none.
std::string KeptPath(const std::string& error) {
  // Everything after the marker is taken, so the kept path must end the error text; an error
  // without the marker yields "", which KeptAside then rejects.
  const std::string_view marker = "; kept as ";
  const size_t at = error.find(marker);
  return at == std::string::npos ? "" : error.substr(at + marker.size());
}

// Whether kept is path's unreadable file put aside under a UTC stamp of now
// (two in one second get "-2", "-3"... after it), holding bytes, with path's
// name free again.
::testing::AssertionResult KeptAside(const std::string& kept, const std::string& path, std::string_view bytes) {
  // Only the 16 stamp characters after the prefix are checked, so a "-2" or "-3" after them
  // passes. symlink_status makes even a dangling link at path count as still present.
  const std::string prefix = path + ".unreadable-";
  if (!kept.starts_with(prefix)) return ::testing::AssertionFailure() << kept << " is not named after " << path;
  const std::string_view stamp = std::string_view(kept).substr(prefix.size(), 16);
  if (!IsStampOfNow(stamp)) return ::testing::AssertionFailure() << stamp << " is not a UTC stamp of now";
  if (fs::exists(fs::symlink_status(path))) return ::testing::AssertionFailure() << path << " is still there";
  if (ReadAll(kept) != bytes) return ::testing::AssertionFailure() << kept << " holds other bytes";
  return ::testing::AssertionSuccess();
}

// The bytes are captured by copy, so the encoder outlives the argument; it ignores the keyspace
// and the save time.
RDBManager::Encoder Bytes(std::string bytes) {
  return [bytes](Cache&, int64_t) -> util::Result<std::string> { return bytes; };
}

// Rejects every input with the same text, so a case can tell from the error whether decoding ran.
RDBManager::Decoder Fails(std::string error) {
  return [error](std::string_view) -> util::Result<Snapshot> { return util::Error{error}; };
}

// The real file calls, except that one chosen step fails with a chosen errno
// (the faults a disk gives when it likes, not when a test asks). Tracks the
// descriptors it hands out, so a case can see that none is left open.
class FaultyFiles : public FileOps {
 public:
  // Each step names one call site in a save or load; None turns injection off.
  enum class Step { None, Write, FileSync, Close, Rename, DirectorySync, OpenSnapshot, MoveAside };

  // Resetting wrote_ lets each new Write fault again land its first short write before failing.
  void FailAt(Step step, int err = EIO) {
    failing_ = step;
    err_ = err;
    wrote_ = false;
  }
  // Descriptors opened through this object and not yet closed; empty means every open was matched
  // by a close, failures included.
  const std::map<int, int>& open() const { return flags_; }

  // Only paths ending in "dump.rdb" fail, so the temporary file and the directory still open;
  // flags are recorded only for descriptors that really opened.
  int Open(const char* path, int flags, mode_t mode) override {
    if (failing_ == Step::OpenSnapshot && std::string_view(path).ends_with("dump.rdb")) return Fail();
    const int fd = FileOps::Open(path, flags, mode);
    if (fd >= 0) flags_[fd] = flags;
    return fd;
  }
  // With the Write fault, the first call writes at most 2 bytes and reports that short count, and
  // every later call fails, so the error appears only when the manager writes again after a short
  // write.
  ssize_t Write(int fd, const void* data, size_t size) override {
    if (failing_ != Step::Write) return FileOps::Write(fd, data, size);
    if (wrote_) return Fail();
    wrote_ = true;  // a disk filling up part-way: the first bytes land
    return FileOps::Write(fd, data, std::min<size_t>(size, 2));
  }
  // A directory sync and a file sync are told apart by the O_DIRECTORY flag recorded at open, so
  // each can fail on its own.
  int Fsync(int fd) override {
    const bool directory = (flags_[fd] & O_DIRECTORY) != 0;
    if (failing_ == (directory ? Step::DirectorySync : Step::FileSync)) return Fail();
    return FileOps::Fsync(fd);
  }
  // Only descriptors opened for writing get the injected failure, so closing a read-only
  // descriptor such as the directory's still succeeds; the entry is erased before the real close.
  int Close(int fd) override {
    const bool written = (flags_[fd] & O_ACCMODE) != O_RDONLY;
    flags_.erase(fd);
    const int closed = FileOps::Close(fd);  // the descriptor is gone even when close reports an error
    return failing_ == Step::Close && written ? Fail() : closed;
  }
  // A rename whose target holds ".unreadable-" is the move-aside of a bad snapshot; any other is
  // the save's replace step.
  int Rename(const char* from, const char* to) override {
    const bool aside = std::string_view(to).find(".unreadable-") != std::string_view::npos;
    if (failing_ == (aside ? Step::MoveAside : Step::Rename)) return Fail();
    return FileOps::Rename(from, to);
  }

 private:
  // errno is set so the manager's message carries its text, e.g. EIO gives "Input/output error".
  int Fail() const {
    errno = err_;
    return -1;
  }
  Step failing_ = Step::None;
  int err_ = EIO;
  bool wrote_ = false;
  std::map<int, int> flags_;  // open descriptors and their open flags
};
using Step = FaultyFiles::Step;

// Each test gets a fresh directory from mkdtemp; dataDir_ lies two levels below it and is not
// created, so the first save has to create both levels.
class RDBManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the XXXXXX in place, so the pattern must be a writable array; it returns
    // null on failure.
    char pattern[] = "/tmp/quorvel-rdb-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    dataDir_ = root_ + "/nested/data";
  }
  // Removes everything under root_, kept-aside files and planted links included.
  void TearDown() override { fs::remove_all(root_); }

 public:  // the case tables set up files through these
  std::unique_ptr<RDBManager> Manager(RDBManager::Encoder encode, RDBManager::Decoder decode = Fails("unused"),
                                      std::shared_ptr<FileOps> files = nullptr) {
    return RDBManager::NewRDBManager(dataDir_, "dump.rdb", &cache_, std::move(encode), std::move(decode),
                                     std::move(files));
  }
  // The file name must end in "dump.rdb" for FaultyFiles' OpenSnapshot step to match it.
  std::string Path() const { return dataDir_ + "/dump.rdb"; }

  std::string root_;
  std::string dataDir_;
  FakeClock time_;
  // Members are built in declaration order, so time_ exists before cache_ takes its clock.
  Cache cache_{{}, time_.clock()};
};

TEST_F(RDBManagerTest, NoManagerWithoutAKeyspace) {
  EXPECT_EQ(RDBManager::NewRDBManager("data", "dump.rdb", nullptr), nullptr);
  // The snapshot path is the directory and file name joined with "/", relative when the directory
  // is.
  EXPECT_EQ(RDBManager::NewRDBManager("data", "dump.rdb", &cache_)->GetRDBFilePath(), "data/dump.rdb");
}

TEST_F(RDBManagerTest, SaveCreatesTheDirectoryAndReplacesTheSnapshot) {
  int64_t savedAt = 0;
  // The string is built with an explicit length of 9, so the embedded NUL is kept and the write
  // must not stop at it.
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
  // The save time passed to the encoder is compared in whole Unix seconds, within 2 of the wall
  // clock taken just before the save.
  EXPECT_NEAR(savedAt, std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count(), 2);
  struct stat st;
  ASSERT_EQ(::stat(dataDir_.c_str(), &st), 0);
  // Bits outside 0755 must be clear: 0700 or 0755 pass, 0775 fails.
  EXPECT_EQ(st.st_mode & 0777 & ~0755u, 0u);  // no wider than 0755

  // A second save replaces the file whole, a longer one included.
  WriteFile(Path(), std::string(100, 'x'));
  // A 100-byte file replaced by 5 bytes must read back as exactly "short", so no tail of 'x' may
  // remain from writing in place.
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
  // Each case plants an obstacle, a failing encoder or a blocked path, and names the exact error
  // text, errno message included; previousKept is set only where an "old" file was planted.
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
       [](const RDBManagerTest& t) { return "创建临时文件失败: unlink " + t.Path() + ".tmp: Is a directory"; }, true},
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
  // Every case starts from an empty root so one case's leftovers cannot mask another's failure.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_);
    fs::create_directories(root_);
    c.setUp(*this);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(ErrorOf(Manager(c.encode)->Save()), c.error(*this));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");  // the caller reports it
    // That case planted a directory at the temporary path, which the failed save leaves in place.
    if (c.name != "temporary path is a directory") {
      EXPECT_FALSE(fs::exists(Path() + ".tmp"));
    }
    if (c.previousKept) {
      EXPECT_EQ(ReadAll(Path()), "old");
    }
  }
}

TEST_F(RDBManagerTest, DiskFaultsCloseEverythingRemoveTheTemporaryFileAndTheNextSaveSucceeds) {
  const std::string tmp = Path() + ".tmp";
  struct Case {
    Step step;
    int err;
    std::string error;
    std::string left;  // what the snapshot file holds afterwards
  };
  // The same data are saved with one step failing each time; in the last case the rename already
  // happened, so the new bytes stay.
  const std::vector<Case> cases = {
      {Step::Write, ENOSPC, "序列化失败: write " + tmp + ": No space left on device", "old"},
      {Step::FileSync, EIO, "序列化失败: sync " + tmp + ": Input/output error", "old"},
      {Step::Close, EIO, "序列化失败: close " + tmp + ": Input/output error", "old"},
      {Step::Rename, EIO, "重命名文件失败: rename " + tmp + " " + Path() + ": Input/output error", "old"},
      // Past the rename the new file is in place; only its durability is in doubt.
      {Step::DirectorySync, EIO,
       "重命名文件失败: sync " + dataDir_ + ": Input/output error; " + Path() +
           " already holds the new snapshot, but a crash may still bring back the previous one",
       "new snapshot"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    fs::remove_all(root_);
    fs::create_directories(dataDir_);
    WriteFile(Path(), "old");
    // A fresh FaultyFiles per case; the fault is armed only after the manager is built, so
    // construction sees no fault.
    auto files = std::make_shared<FaultyFiles>();
    auto manager = Manager(Bytes("new snapshot"), Fails("unused"), files);
    files->FailAt(c.step, c.err);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(ErrorOf(manager->Save()), c.error);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(ReadAll(Path()), c.left);
    // symlink_status also catches a temporary entry left behind as a dangling link.
    EXPECT_FALSE(fs::exists(fs::symlink_status(tmp)));
    EXPECT_THAT(files->open(), ::testing::IsEmpty());

    // A second save on the same manager with faults off shows the failure left nothing that blocks
    // later saves.
    files->FailAt(Step::None);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(ErrorOf(manager->Save()), "");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "RDB saved successfully at " + Path() + "\n");
    EXPECT_EQ(ReadAll(Path()), "new snapshot");
    EXPECT_THAT(files->open(), ::testing::IsEmpty());
  }
}

// Pre-existing entries of the keyspace, to see whether a load replaced them.
void Seed(Cache& cache) {
  cache.GetDB(0).Set("before", NewStringValue("x"), 0);
  cache.GetDB(7).Set("other", NewStringValue("y"), 0);
}

TEST_F(RDBManagerTest, LoadWithoutAFileChangesNothing) {
  Seed(cache_);
  // The decoder fails if called, so ok() here also shows decoding was skipped when the file is
  // absent.
  for (const std::string& dir : {std::string(), dataDir_}) {  // neither the file nor its directory, then no file
    if (!dir.empty()) fs::create_directories(dir);
    ::testing::internal::CaptureStdout();
    EXPECT_TRUE(Manager(Bytes(""), Fails("must not be called"))->Load().ok());
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  }
  // Both seeded keys survive, in database 0 and database 7.
  EXPECT_EQ(cache_.GetDB(0)->WithReadAll([](const Keyspace& k) { return k.DBSize(); }), 1);
  EXPECT_EQ(cache_.GetDB(7)->WithReadAll([](const Keyspace& k) { return k.DBSize(); }), 1);
}

TEST_F(RDBManagerTest, FailedLoadsKeepTheKeyspace) {
  Seed(cache_);
  fs::create_directories(dataDir_);

  // An empty file is still handed to the decoder: seen turns from "not called" into "", and the
  // file is then moved aside.
  WriteFile(Path(), "");
  std::string seen = "not called";
  auto manager = Manager(Bytes(""), [&](std::string_view bytes) -> util::Result<Snapshot> {
    seen = bytes;
    return util::Error{"EOF"};
  });
  std::string error = ErrorOf(manager->Load());
  // Building the expectation from the error's own kept path checks the text before the marker
  // exactly while the stamped name is checked by KeptAside.
  EXPECT_EQ(error, "反序列化失败: EOF; kept as " + KeptPath(error));
  EXPECT_TRUE(KeptAside(KeptPath(error), Path(), ""));
  EXPECT_EQ(seen, "");

  fs::remove(Path());
  fs::create_directories(Path());
  // With a directory at the snapshot path the read fails and no "kept as" follows, so a directory
  // is not moved aside.
  EXPECT_EQ(ErrorOf(manager->Load()), "反序列化失败: read " + Path() + ": Is a directory");

  fs::remove_all(dataDir_);
  WriteFile(dataDir_, "a file where the directory should be");
  // A file where the data directory should be fails at open with ENOTDIR, again with nothing
  // moved.
  EXPECT_EQ(ErrorOf(manager->Load()), "打开RDB文件失败: open " + Path() + ": Not a directory");

  // After three failed loads both seeded databases still hold their keys.
  EXPECT_EQ(cache_.GetDB(0).Keys(), std::vector<std::string>{"before"});
  EXPECT_EQ(cache_.GetDB(7)->WithReadAll([](const Keyspace& k) { return k.DBSize(); }), 1);
}

TEST_F(RDBManagerTest, UnreadableSnapshotsAreKeptAsideAndNeverOverwritten) {
  fs::create_directories(dataDir_);
  auto files = std::make_shared<FaultyFiles>();
  auto manager = Manager(Bytes("new"), Fails("bad header"), files);
  WriteFile(Path(), "first unreadable");
  // Moving the bad file aside frees the snapshot name, so the save below writes a fresh file.
  const std::string first = KeptPath(ErrorOf(manager->Load()));
  EXPECT_TRUE(KeptAside(first, Path(), "first unreadable"));

  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(manager->Save().ok());
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(ReadAll(Path()), "new");

  // A second bad file within the same second gets a name of its own.
  WriteFile(Path(), "second unreadable");
  const std::string error = ErrorOf(manager->Load());
  const std::string second = KeptPath(error);
  EXPECT_EQ(error, "反序列化失败: bad header; kept as " + second);
  EXPECT_TRUE(KeptAside(second, Path(), "second unreadable"));
  EXPECT_NE(first, second);
  // The first kept file is still there with its bytes, so the second move did not land on its
  // name.
  EXPECT_EQ(ReadAll(first), "first unreadable");

  // A file this process may not open counts as unreadable too.
  WriteFile(Path(), "not ours to read");
  // EACCES on opening the snapshot, unlike ENOTDIR or EISDIR above, leads to a move aside; only
  // the open fails, so the rename aside still works.
  files->FailAt(Step::OpenSnapshot, EACCES);
  const std::string denied = ErrorOf(manager->Load());
  EXPECT_EQ(denied, "打开RDB文件失败: open " + Path() + ": Permission denied; kept as " + KeptPath(denied));
  EXPECT_TRUE(KeptAside(KeptPath(denied), Path(), "not ours to read"));
}

TEST_F(RDBManagerTest, AnUnreadableSnapshotThatCannotBeMovedIsNeverReplaced) {
  fs::create_directories(dataDir_);
  WriteFile(Path(), "precious");
  auto files = std::make_shared<FaultyFiles>();
  // The move aside fails with EROFS, so the bad file stays at the snapshot path and the error says
  // saves will not replace it.
  files->FailAt(Step::MoveAside, EROFS);
  auto manager = Manager(Bytes("empty"), Fails("bad header"), files);
  const std::string error = ErrorOf(manager->Load());
  EXPECT_TRUE(
      error.starts_with("反序列化失败: bad header; not moved aside (rename " + Path() + " " + Path() + ".unreadable-"))
      << error;
  EXPECT_TRUE(error.ends_with(": Read-only file system): saves will not replace it")) << error;

  for (int attempt = 0; attempt < 2; ++attempt) {  // each save tries the move again, and refuses
    const std::string refused = ErrorOf(manager->Save());
    EXPECT_TRUE(refused.starts_with("拒绝覆盖无法读取的RDB文件: rename " + Path() + " ")) << refused;
    EXPECT_TRUE(refused.ends_with(": Read-only file system")) << refused;
  }
  // The refusal comes before any temporary file is made, and the bad file keeps its bytes.
  EXPECT_EQ(ReadAll(Path()), "precious");
  EXPECT_FALSE(fs::exists(Path() + ".tmp"));

  // Once the move goes through, the file is kept aside and saves resume.
  files->FailAt(Step::None);
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(ErrorOf(manager->Save()), "");
  // The kept path is cut from stdout between the intro text and the first newline, then the whole
  // output is compared against it.
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string_view intro = "Unreadable RDB file kept as ";
  const std::string kept = out.substr(intro.size(), out.find('\n') - intro.size());
  EXPECT_EQ(out, std::string(intro) + kept + "\nRDB saved successfully at " + Path() + "\n");
  EXPECT_EQ(ReadAll(kept), "precious");
  EXPECT_EQ(ReadAll(Path()), "empty");
}

TEST_F(RDBManagerTest, SavedFilesAreOwnerOnlyWhateverTheUmask) {
  // 0 keeps every bit, 022 is common, and 0277 would strip even the owner's write bit, so exact
  // 0700 and 0600 under all three mean the modes cannot come from the create call alone.
  for (const mode_t mask : {mode_t{0}, mode_t{022}, mode_t{0277}}) {
    SCOPED_TRACE(mask);
    fs::remove_all(root_);
    fs::create_directories(root_);
    // The umask is restored right after the save, before any ASSERT can leave the loop early.
    const mode_t previous = ::umask(mask);
    ::testing::internal::CaptureStdout();
    const auto saved = Manager(Bytes("secret"))->Save();
    ::testing::internal::GetCapturedStdout();
    ::umask(previous);
    ASSERT_TRUE(saved.ok()) << saved.error();
    struct stat st;
    ASSERT_EQ(::stat(dataDir_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(::stat(Path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
  }
}

TEST_F(RDBManagerTest, AStaleTemporaryFileIsReplacedNeverFollowed) {
  const std::string victim = root_ + "/victim";
  // A leftover longer than the new bytes, a link to a file outside the data directory, and a link
  // to a path that does not exist.
  const std::vector<std::pair<std::string, std::function<void(const std::string&)>>> plants = {
      {"leftover file", [](const std::string& tmp) { WriteFile(tmp, std::string(100, 'x')); }},
      {"link to another file", [&](const std::string& tmp) { fs::create_symlink(victim, tmp); }},
      {"dangling link", [&](const std::string& tmp) { fs::create_symlink(root_ + "/nowhere", tmp); }},
  };
  for (const auto& [name, plant] : plants) {
    SCOPED_TRACE(name);
    fs::remove_all(root_);
    fs::create_directories(dataDir_);
    WriteFile(victim, "not yours");
    plant(Path() + ".tmp");
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(ErrorOf(Manager(Bytes("new"))->Save()), "");
    ::testing::internal::GetCapturedStdout();
    // The snapshot must be a regular file, not the planted link renamed into place.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(Path())));
    EXPECT_EQ(ReadAll(Path()), "new");
    // Writing through the link would have overwritten the victim file.
    EXPECT_EQ(ReadAll(victim), "not yours");
    // Opening a dangling link with create would have made the target; it must stay absent.
    EXPECT_FALSE(fs::exists(root_ + "/nowhere"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(Path() + ".tmp")));
  }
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
    // PTTL 500 below follows from the fake clock reading 1,000,000 ms: 1,000,500 minus 1,000,000.
    s.databases.emplace_back(15, entries("b", "2", 1'000'500));  // absolute ms, half a second after "now"
    // Databases 20 and -1 are out of range; their entries are dropped and the load still succeeds.
    s.databases.emplace_back(20, entries("lost", "3", 0));
    s.databases.emplace_back(-1, entries("lost", "4", 0));
    // 999,000 ms is before the fake clock's now, so the entry is stored but no longer visible.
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
  // Database 7 was not in the file yet its seeded key is gone, so a load replaces every database,
  // not only those listed.
  EXPECT_EQ(cache_.GetDB(7)->WithReadAll([](const Keyspace& k) { return k.DBSize(); }), 0);
  EXPECT_EQ(cache_.GetDB(15)->WithReadAll([](const Keyspace& k) { return k.PTTL("b"); }), 500);
  // Database 3 stores one entry: "past" is kept and the entry with a null value is skipped.
  cache_.GetDB(3).Get()->WithReadAll([](const Keyspace& k) { EXPECT_EQ(k.EntryCount(), 1u); });
  EXPECT_FALSE(cache_.GetDB(3)->WithReadAll([](const Keyspace& k) { return k.Exists("past"); }));
  int64_t total = 0;
  // DBSize leaves out expired entries: "a" plus "b" gives 2, while counting "past" would give 3.
  for (int i = 0; i < Cache::kDatabases; ++i) total += cache_.GetDB(i)->WithReadAll([](const Keyspace& k) { return k.DBSize(); });
  EXPECT_EQ(total, 2);
}

// Holds every save inside the encoder until released, and counts them.
class GatedEncoder {
 public:
  // Each call counts itself and blocks until Open; once open the gate stays open, so later saves
  // pass straight through.
  RDBManager::Encoder encoder() {
    return [this](Cache&, int64_t) -> util::Result<std::string> {
      std::unique_lock lock(mu_);
      ++started_;
      changed_.notify_all();
      // The wait re-checks open_ after every wakeup, so the notify from another save's start does
      // not release it early.
      changed_.wait(lock, [this] { return open_; });
      return std::string("bytes");
    };
  }
  // Returns once at least n saves have entered the encoder, i.e. are blocked inside it or have
  // passed it.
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
  // The first request starts a save that blocks in the encoder until the gate opens.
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
  // Two encoder runs show all fifty requests were served by one save after the first.
  EXPECT_EQ(gate.started(), 2);
  EXPECT_THAT(results, ::testing::Each(""));
  const std::string line = "RDB saved successfully at " + Path() + "\n";
  // One success line per save, two in all, whether or not a request had a callback.
  EXPECT_EQ(out, line + line);
}

TEST_F(RDBManagerTest, ABackgroundSaveWaitsForASaveInProgress) {
  GatedEncoder gate;
  auto manager = Manager(gate.encoder());
  ::testing::internal::CaptureStdout();
  // The foreground save runs on its own thread because it blocks in the encoder until the gate
  // opens.
  std::thread foreground([&] { EXPECT_TRUE(manager->Save().ok()); });
  gate.WaitStarted(1);
  std::atomic<bool> finished = false;
  manager->SaveInBackground([&](const util::Result<void>&) { finished = true; });
  // The pause gives a background save time to enter the encoder if it did not wait.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(gate.started(), 1);  // not two saves at once
  gate.Open();
  foreground.join();
  manager.reset();
  ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(finished);
  EXPECT_EQ(gate.started(), 2);
}

TEST_F(RDBManagerTest, AFailedBackgroundSaveIsReportedOncePerSave) {
  GatedEncoder gate;
  auto files = std::make_shared<FaultyFiles>();
  // The rename fault stays armed, so every save in this case fails at the replace step.
  files->FailAt(Step::Rename, EIO);
  auto manager = Manager(gate.encoder(), Fails("unused"), files);
  ::testing::internal::CaptureStdout();
  manager->BackgroundSave();
  gate.WaitStarted(1);
  // These five calls come while the first save is blocked, so they share one later save.
  for (int i = 0; i < 5; ++i) manager->BackgroundSave();  // all join one waiting save
  gate.Open();
  // Waits until the joined save has started, so both failures are printed before the output is
  // read.
  gate.WaitStarted(2);
  manager.reset();  // waits for the save thread
  const std::string line =
      "Background save error: 重命名文件失败: rename " + Path() + ".tmp " + Path() + ": Input/output error\n";
  // Exactly one error line per save, two in all, not one per BackgroundSave call.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), line + line);
  EXPECT_EQ(gate.started(), 2);
}

}  // namespace
}  // namespace quorvel::cache::rdb
