#include "cache/rdb/rdb_manager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <utility>

#include "util/console.h"
#include "util/huge_pages.h"

namespace quorvel::cache::rdb {
namespace {

using Status = util::Result<void>;
using util::Error;

// "<op> <path>: <reason>", the shape of every file-system error we report.
std::string SysError(std::string_view op, std::string_view path, int err) {
  std::string text(op);
  text.append(" ").append(path).append(": ").append(std::strerror(err));
  return text;
}

bool IsDirectory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Creates path and any missing parents with mode 0755; an existing directory is fine.
Status MakeDirs(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    return S_ISDIR(st.st_mode) ? Status() : Error{SysError("mkdir", path, ENOTDIR)};
  }
  const std::string parent = std::filesystem::path(path).parent_path().string();
  if (!parent.empty() && parent != path) {
    if (Status made = MakeDirs(parent); !made.ok()) return made;
  }
  if (::mkdir(path.c_str(), 0755) != 0 && !(errno == EEXIST && IsDirectory(path))) {
    return Error{SysError("mkdir", path, errno)};
  }
  return {};
}

Status WriteAll(int fd, std::string_view bytes, const std::string& path) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error{SysError("write", path, errno)};
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// The whole file, or the error text of the step that failed; open failures
// are told apart because they are reported differently.
struct FileBytes {
  std::string bytes;
  std::optional<std::string> openError;
  std::optional<std::string> readError;
};

FileBytes ReadFile(const std::string& path) {
  FileBytes result;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    result.openError = SysError("open", path, errno);
    return result;
  }
  // A regular file is read straight into a buffer of its size, on huge
  // pages when it is large (advised before the first byte touches it);
  // anything else grows the buffer as bytes come.
  size_t expected = 0;
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) expected = static_cast<size_t>(st.st_size);
  auto makeRoom = [&result](size_t capacity) {
    result.bytes.reserve(capacity);
    if (result.bytes.capacity() >= util::kHugePageWorthy) {
      util::AdviseHugePages(result.bytes.data() + result.bytes.size(), result.bytes.capacity() - result.bytes.size());
    }
  };
  makeRoom(std::max(expected + 1, size_t{1} << 16));
  for (;;) {
    if (result.bytes.size() == result.bytes.capacity()) makeRoom(result.bytes.capacity() * 2);
    const size_t room = result.bytes.capacity() - result.bytes.size();
    ssize_t n = 0;
    result.bytes.resize_and_overwrite(result.bytes.size() + room, [&](char* data, size_t size) {
      n = ::read(fd, data + size - room, room);
      return size - room + static_cast<size_t>(std::max<ssize_t>(n, 0));
    });
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      result.readError = SysError("read", path, errno);
      break;
    }
  }
  ::close(fd);
  return result;
}

// Flushes a directory's entries (a rename in it) to disk.
Status SyncDirectory(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Error{SysError("open", dir, errno)};
  Status synced;
  if (::fsync(fd) != 0) synced = Error{SysError("sync", dir, errno)};
  ::close(fd);
  return synced;
}

std::string DirectoryOf(const std::string& path) {
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  return parent.empty() ? std::string(".") : parent.string();
}

int64_t WallClockSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A period this long never comes round; longer ones would overflow the clock.
constexpr int64_t kLongestPeriodSec = int64_t{1} << 30;

}  // namespace

std::unique_ptr<RDBManager> RDBManager::NewRDBManager(std::string dataDir, std::string rdbFileName, Cache* cache,
                                                      Encoder encode, Decoder decode) {
  if (cache == nullptr) return nullptr;
  return std::unique_ptr<RDBManager>(
      new RDBManager(std::move(dataDir), std::move(rdbFileName), cache, std::move(encode), std::move(decode)));
}

RDBManager::RDBManager(std::string dataDir, std::string rdbFileName, Cache* cache, Encoder encode, Decoder decode)
    : dataDir_(std::move(dataDir)),
      rdbFileName_(std::move(rdbFileName)),
      path_(std::filesystem::path(dataDir_ + "/" + rdbFileName_).lexically_normal().string()),
      cache_(cache),
      encode_(encode ? std::move(encode)
                     : Encoder([](Cache& c, int64_t saveTime) { return EncodeSnapshot(c, saveTime); })),
      decode_(decode ? std::move(decode) : Decoder([](std::string_view bytes) {
        // Short strings view the file's bytes, which Load keeps until they are stored.
        return DecodeSnapshot(bytes, ShortStrings::Viewed);
      })) {}

RDBManager::~RDBManager() {
  // Stop both threads before any member they use goes away.
  autoSaveThread_ = std::jthread();
  saveThread_ = std::jthread();
}

void RDBManager::SetAutoSave(bool enabled, int64_t seconds) {
  std::lock_guard lock(mu_);
  autoSave_ = enabled;
  autoSaveSec_ = seconds;
}

util::Result<void> RDBManager::Save() {
  std::lock_guard lock(mu_);
  return doSave();
}

util::Result<void> RDBManager::doSave() {
  if (cache_ == nullptr) return Error{"RDBManager or Cache is nil"};
  if (Status made = MakeDirs(dataDir_); !made.ok()) return Error{"创建数据目录失败: " + made.error()};

  const std::string tmpPath = path_ + ".tmp";
  const int fd = ::open(tmpPath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return Error{"创建临时文件失败: " + SysError("open", tmpPath, errno)};

  auto discard = [&](const std::string& error) {
    ::close(fd);
    ::unlink(tmpPath.c_str());
    return Error{"序列化失败: " + error};
  };
  auto bytes = encode_(*cache_, WallClockSeconds());
  if (!bytes.ok()) return discard(bytes.error());
  if (Status written = WriteAll(fd, *bytes, tmpPath); !written.ok()) return discard(written.error());
  std::string().swap(*bytes);
  // The new file must be complete on disk before its name replaces the old one.
  if (::fsync(fd) != 0) return discard(SysError("sync", tmpPath, errno));
  ::close(fd);

  if (::rename(tmpPath.c_str(), path_.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmpPath.c_str());
    return Error{"重命名文件失败: " + SysError("rename " + tmpPath, path_, err)};
  }
  // ...and the rename itself must reach the disk before we call the save done.
  if (Status synced = SyncDirectory(DirectoryOf(path_)); !synced.ok()) {
    return Error{"重命名文件失败: " + synced.error()};
  }

  util::Print("RDB saved successfully at " + path_ + "\n");
  return {};
}

util::Result<void> RDBManager::Load() {
  std::lock_guard lock(mu_);
  if (cache_ == nullptr) return Error{"RDBManager or Cache is nil"};
  struct stat st;
  if (::stat(path_.c_str(), &st) != 0 && errno == ENOENT) return {};

  FileBytes file = ReadFile(path_);
  if (file.openError) return Error{"打开RDB文件失败: " + *file.openError};
  if (file.readError) return Error{"反序列化失败: " + *file.readError};
  auto snapshot = decode_(file.bytes);
  if (!snapshot.ok()) return Error{"反序列化失败: " + snapshot.error()};

  Install(*snapshot);  // the file's bytes live until here: the snapshot may view them
  std::string().swap(file.bytes);
  util::Print("RDB loaded successfully from " + path_ + ", version " + snapshot->version + ", saved at " +
              std::to_string(snapshot->saveTime) + "\n");
  return {};
}

// The keyspace becomes exactly the snapshot's entries, expiries as stored.
void RDBManager::Install(Snapshot& snapshot) {
  cache_->FlushAll();
  for (auto& database : snapshot.databases) {
    std::vector<SnapshotEntry>& entries = database.second;
    DB* db = cache_->GetDB(database.first).Get();
    if (db == nullptr) continue;  // an index outside 0..15
    db->WithWrite([&entries](Keyspace& keyspace) {
      keyspace.Reserve(entries.size());
      // The keys land all over a large table: ask for their slots a few
      // entries ahead.
      constexpr size_t kAhead = 8;
      for (size_t i = 0; i < entries.size(); ++i) {
        if (i + kAhead < entries.size()) keyspace.PrefetchSlot(entries[i + kAhead].key);
        SnapshotEntry& entry = entries[i];
        if (entry.viewed) {
          keyspace.SetStringWithExpiration(entry.key, entry.text, entry.expiration);
        } else if (entry.value != nullptr) {  // an entry without a value is nothing to serve
          keyspace.SetWithExpiration(entry.key, std::move(entry.value), entry.expiration);
        }
      }
    });
  }
}

void RDBManager::StartAutoSave() {
  std::lock_guard lock(mu_);
  if (!autoSave_ || autoSaveThread_.joinable()) return;
  const int64_t seconds = std::clamp<int64_t>(autoSaveSec_, 1, kLongestPeriodSec);
  autoSaveThread_ = std::jthread([this, seconds](std::stop_token stop) { RunAutoSave(stop, seconds); });
}

// Ticks on a fixed grid from the start. A save that overruns one or more ticks
// is followed by one save at once; the other missed ticks are dropped.
void RDBManager::RunAutoSave(std::stop_token stop, int64_t seconds) {
  using Clock = std::chrono::steady_clock;
  const Clock::duration period = std::chrono::seconds(seconds);
  std::mutex mu;
  std::condition_variable_any wake;
  std::unique_lock lock(mu);
  Clock::time_point next = Clock::now() + period;
  for (;;) {
    wake.wait_until(lock, stop, next, [] { return false; });
    if (stop.stop_requested()) return;
    if (Status saved = Save(); !saved.ok()) util::Print("Auto save error: " + saved.error() + "\n");
    next += period;
    const Clock::time_point now = Clock::now();
    if (next < now) next += (now - next) / period * period;
  }
}

void RDBManager::SaveInBackground(SaveDone done) {
  std::lock_guard lock(queueMu_);
  savePending_ = true;
  if (done) pendingDone_.push_back(std::move(done));
  if (!saveThread_.joinable()) {
    saveThread_ = std::jthread([this](std::stop_token stop) { RunSaveThread(stop); });
  }
  queueReady_.notify_one();
}

void RDBManager::RunSaveThread(std::stop_token stop) {
  for (;;) {
    std::vector<SaveDone> waiting;
    {
      std::unique_lock lock(queueMu_);
      if (!queueReady_.wait(lock, stop, [this] { return savePending_; })) return;
      // From here on this save runs; the next request starts a new waiting one.
      savePending_ = false;
      waiting.swap(pendingDone_);
    }
    const Status saved = Save();
    for (SaveDone& done : waiting) done(saved);
  }
}

}  // namespace quorvel::cache::rdb
