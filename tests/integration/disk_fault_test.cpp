// Saves against a data directory that fills up or turns read-only: a 1 MiB
// tmpfs mounted over it, in a mount namespace of this test process's own so
// nothing outside sees the mount. Needs root; skipped where not allowed.

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <string>

#include "server_process.h"

namespace quorvel::testing {
namespace {

namespace fs = std::filesystem;

std::string SysError(const std::string& what) { return what + ": " + std::strerror(errno); }

// Moves this process into a mount namespace of its own, once; the reason
// when that is not allowed. Servers started afterwards share it.
std::optional<std::string> EnterPrivateMountNamespace() {
  static const std::optional<std::string> failure = []() -> std::optional<std::string> {
    if (::unshare(CLONE_NEWNS) != 0) return SysError("unshare(CLONE_NEWNS)");
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return SysError("mount --make-rprivate /");
    return std::nullopt;
  }();
  return failure;
}

// A small tmpfs on dir for the life of the object.
class SmallTmpfs {
 public:
  explicit SmallTmpfs(std::string dir) : dir_(std::move(dir)) {
    fs::create_directories(dir_);
    if (::mount("tmpfs", dir_.c_str(), "tmpfs", 0, "size=1m,mode=0700") != 0) failure_ = SysError("mount tmpfs");
  }
  ~SmallTmpfs() {
    if (!failure_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  const std::optional<std::string>& failure() const { return failure_; }
  bool SetReadOnly(bool readOnly) const {
    const unsigned long flags = MS_REMOUNT | (readOnly ? MS_RDONLY : 0);
    return ::mount(nullptr, dir_.c_str(), nullptr, flags, "size=1m") == 0;
  }

 private:
  std::string dir_;
  std::optional<std::string> failure_;
};

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::set<std::string> Names(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

TEST(DiskFaults, FailedSavesKeepTheSnapshotAndTheNextSaveSucceedsOnceTheDiskRecovers) {
  if (auto failure = EnterPrivateMountNamespace()) GTEST_SKIP() << "no mount namespace of our own: " << *failure;
  ServerProcess server;
  const std::string data = server.dir() + "/data";
  SmallTmpfs tmpfs(data);  // unmounted before the server's directory is removed
  if (tmpfs.failure()) GTEST_SKIP() << "no tmpfs: " << *tmpfs.failure();
  const std::string snapshot = data + "/dump.rdb";

  Client client(server.port());
  ASSERT_EQ(client.Call({"SET", "small", "v"}), "+OK\r\n");
  ASSERT_EQ(client.Call({"SAVE"}), "+OK\r\n");
  const std::string first = ReadAll(snapshot);
  auto expectFirstSnapshotOnly = [&] {
    EXPECT_EQ(Names(data), std::set<std::string>{"dump.rdb"});
    EXPECT_EQ(ReadAll(snapshot), first);
  };

  // A snapshot of 2 MiB cannot fit: the write fails part-way.
  ASSERT_EQ(client.Call({"SET", "big", std::string(2 << 20, 'x')}), "+OK\r\n");
  const std::string full = "序列化失败: write data/dump.rdb.tmp: No space left on device";
  EXPECT_EQ(client.Call({"SAVE"}), "-ERR " + full + "\r\n");
  expectFirstSnapshotOnly();
  EXPECT_EQ(client.Call({"BGSAVE"}), "+Background saving started\r\n");
  EXPECT_TRUE(server.WaitForOutput("Background save error: " + full + "\n")) << server.Output();
  expectFirstSnapshotOnly();

  // A read-only directory: not even the temporary file can be made.
  ASSERT_EQ(client.Call({"DEL", "big"}), ":1\r\n");
  ASSERT_TRUE(tmpfs.SetReadOnly(true));
  EXPECT_EQ(client.Call({"SAVE"}), "-ERR 创建临时文件失败: open data/dump.rdb.tmp: Read-only file system\r\n");
  expectFirstSnapshotOnly();
  ASSERT_TRUE(tmpfs.SetReadOnly(false));

  // Room again: the next save goes through.
  ASSERT_EQ(client.Call({"SET", "small", "second"}), "+OK\r\n");
  EXPECT_EQ(client.Call({"SAVE"}), "+OK\r\n");
  EXPECT_EQ(Names(data), std::set<std::string>{"dump.rdb"});
  EXPECT_NE(ReadAll(snapshot), first);
  struct stat st;
  ASSERT_EQ(::stat(snapshot.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // The stop's save on a full disk: a warning, exit status 1, and the last
  // good snapshot is what the next start loads.
  ASSERT_EQ(client.Call({"SET", "big", std::string(2 << 20, 'y')}), "+OK\r\n");
  client.Close();
  server.Signal(SIGTERM);
  EXPECT_EQ(server.WaitExit(), 1);
  EXPECT_TRUE(server.Output().ends_with("Warning: failed to save RDB: " + full + "\nQuorvel server stopped\n"))
      << server.Output();
  EXPECT_EQ(Names(data), std::set<std::string>{"dump.rdb"});
  server.Restart();
  Client again(server.port());
  EXPECT_EQ(again.Call({"GET", "small"}), "$6\r\nsecond\r\n");
  EXPECT_EQ(again.Call({"EXISTS", "big"}), ":0\r\n");
}

}  // namespace
}  // namespace quorvel::testing
