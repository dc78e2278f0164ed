#include "cache/rdb/rdb_manager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <utility>

#include "util/console.h"
#include "util/huge_pages.h"
#include "util/thread_priority.h"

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

// Creates path and any missing parents, owner-only whatever the umask; an
// existing directory is fine and keeps its mode.
Status MakeDirs(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    return S_ISDIR(st.st_mode) ? Status() : Error{SysError("mkdir", path, ENOTDIR)};
  }
  const std::string parent = std::filesystem::path(path).parent_path().string();
  if (!parent.empty() && parent != path) {
    if (Status made = MakeDirs(parent); !made.ok()) return made;
  }
  if (::mkdir(path.c_str(), 0700) != 0) {
    if (errno == EEXIST && IsDirectory(path)) return {};
    return Error{SysError("mkdir", path, errno)};
  }
  // The umask may have taken bits the owner needs.
  if (::chmod(path.c_str(), 0700) != 0) return Error{SysError("chmod", path, errno)};
  return {};
}

// A new, empty file at path that only its owner may read or write. Whatever
// lies there first (a crashed save's leftover, a planted link) is removed,
// never followed.
util::Result<int> CreatePrivateFile(FileOps& files, const std::string& path) {
  const int unlinkError = ::unlink(path.c_str()) == 0 ? 0 : errno;
  const int fd = files.Open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    // Still there: why it could not be removed is the useful reason.
    if (errno == EEXIST && unlinkError != 0 && unlinkError != ENOENT) {
      return Error{SysError("unlink", path, unlinkError)};
    }
    return Error{SysError("open", path, errno)};
  }
  if (::fchmod(fd, 0600) != 0) {  // the umask may have taken the owner's bits too
    const int err = errno;
    files.Close(fd);
    ::unlink(path.c_str());
    return Error{SysError("chmod", path, err)};
  }
  return fd;
}

Status WriteAll(FileOps& files, int fd, std::string_view bytes, const std::string& path) {
  while (!bytes.empty()) {
    const ssize_t n = files.Write(fd, bytes.data(), bytes.size());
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

FileBytes ReadFile(FileOps& files, const std::string& path) {
  FileBytes result;
  const int fd = files.Open(path.c_str(), O_RDONLY | O_CLOEXEC, 0);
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
  files.Close(fd);
  return result;
}

// Flushes a directory's entries (a rename in it) to disk.
Status SyncDirectory(FileOps& files, const std::string& dir) {
  const int fd = files.Open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (fd < 0) return Error{SysError("open", dir, errno)};
  Status synced;
  if (files.Fsync(fd) != 0) synced = Error{SysError("sync", dir, errno)};
  files.Close(fd);
  return synced;
}

std::string DirectoryOf(const std::string& path) {
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  return parent.empty() ? std::string(".") : parent.string();
}

int64_t WallClockSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// <path>.unreadable-<UTC stamp>, with "-2", "-3"... added when a file put
// aside earlier already has the name.
std::string FreeAsideName(const std::string& path) {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  const std::string base = path + ".unreadable-" + stamp;
  std::string name = base;
  struct stat st;
  for (int n = 2; ::lstat(name.c_str(), &st) == 0; ++n) name = base + "-" + std::to_string(n);
  return name;
}

// A period this long never comes round; longer ones would overflow the clock.
constexpr int64_t kLongestPeriodSec = int64_t{1} << 30;

// How far below the threads serving clients a background save runs. Sharing
// a CPU with them at the same priority, a save holds it for a whole
// scheduler slice (milliseconds) while a woken connection waits; three
// levels down, the connection runs first, and the save still keeps about a
// third of a CPU that is busy otherwise.
constexpr int kSaveNiceSteps = 3;

}  // namespace

int FileOps::Open(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }
ssize_t FileOps::Write(int fd, const void* data, size_t size) { return ::write(fd, data, size); }
int FileOps::Fsync(int fd) { return ::fsync(fd); }
int FileOps::Close(int fd) { return ::close(fd); }
int FileOps::Rename(const char* from, const char* to) { return ::rename(from, to); }

std::unique_ptr<RDBManager> RDBManager::NewRDBManager(std::string dataDir, std::string rdbFileName, Cache* cache,
                                                      Encoder encode, Decoder decode, std::shared_ptr<FileOps> files) {
  if (cache == nullptr) return nullptr;
  return std::unique_ptr<RDBManager>(new RDBManager(std::move(dataDir), std::move(rdbFileName), cache,
                                                    std::move(encode), std::move(decode), std::move(files)));
}

RDBManager::RDBManager(std::string dataDir, std::string rdbFileName, Cache* cache, Encoder encode, Decoder decode,
                       std::shared_ptr<FileOps> files)
    : dataDir_(std::move(dataDir)),
      rdbFileName_(std::move(rdbFileName)),
      path_(std::filesystem::path(dataDir_ + "/" + rdbFileName_).lexically_normal().string()),
      cache_(cache),
      encode_(encode ? std::move(encode)
                     : Encoder([](Cache& c, int64_t saveTime) { return EncodeSnapshot(c, saveTime); })),
      decode_(decode ? std::move(decode) : Decoder([](std::string_view bytes) {
        // Short strings view the file's bytes, which Load keeps until they are stored.
        return DecodeSnapshot(bytes, ShortStrings::Viewed);
      })),
      files_(files ? std::move(files) : std::make_shared<FileOps>()) {}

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
  const auto started = std::chrono::steady_clock::now();
  Status saved = doSave();
  SaveRecord record;
  record.durationMs = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  record.finishedMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  record.ok = saved.ok();
  if (!saved.ok()) record.error = saved.error();
  std::lock_guard recordLock(lastSaveMu_);
  lastSave_ = std::move(record);
  return saved;
}

std::optional<RDBManager::SaveRecord> RDBManager::LastSave() const {
  std::lock_guard lock(lastSaveMu_);
  return lastSave_;
}

util::Result<void> RDBManager::doSave() {
  if (cache_ == nullptr) return Error{"RDBManager or Cache is nil"};
  if (keepUnreadable_) {
    auto kept = MoveUnreadableAside();
    if (!kept.ok()) return Error{"拒绝覆盖无法读取的RDB文件: " + kept.error()};
    if (!kept->empty()) util::Print("Unreadable RDB file kept as " + *kept + "\n");
  }
  if (Status made = MakeDirs(dataDir_); !made.ok()) return Error{"创建数据目录失败: " + made.error()};

  const std::string tmpPath = path_ + ".tmp";
  const util::Result<int> fd = CreatePrivateFile(*files_, tmpPath);
  if (!fd.ok()) return Error{"创建临时文件失败: " + fd.error()};
  if (Status written = WriteSnapshot(*fd, tmpPath); !written.ok()) {
    ::unlink(tmpPath.c_str());
    return Error{"序列化失败: " + written.error()};
  }

  if (files_->Rename(tmpPath.c_str(), path_.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmpPath.c_str());
    return Error{"重命名文件失败: " + SysError("rename " + tmpPath, path_, err)};
  }
  // ...and the rename itself must reach the disk before we call the save done.
  if (Status synced = SyncDirectory(*files_, DirectoryOf(path_)); !synced.ok()) {
    return Error{"重命名文件失败: " + synced.error() + "; " + path_ +
                 " already holds the new snapshot, but a crash may still bring back the previous one"};
  }

  util::Print("RDB saved successfully at " + path_ + "\n");
  return {};
}

// Writes the keyspace's bytes into the open temporary file and closes it,
// complete on disk. The descriptor is closed whatever fails.
util::Result<void> RDBManager::WriteSnapshot(int fd, const std::string& tmpPath) {
  Status written = [&]() -> Status {
    auto bytes = encode_(*cache_, WallClockSeconds());
    if (!bytes.ok()) return Error{bytes.error()};
    if (Status all = WriteAll(*files_, fd, *bytes, tmpPath); !all.ok()) return all;
    std::string().swap(*bytes);
    // The new file must be complete on disk before its name replaces the old one.
    if (files_->Fsync(fd) != 0) return Error{SysError("sync", tmpPath, errno)};
    return {};
  }();
  // Some file systems report a failed write only here; the descriptor is gone either way.
  if (files_->Close(fd) != 0 && written.ok()) written = Error{SysError("close", tmpPath, errno)};
  return written;
}

util::Result<void> RDBManager::Load() {
  std::lock_guard lock(mu_);
  if (cache_ == nullptr) return Error{"RDBManager or Cache is nil"};
  keepUnreadable_ = false;
  struct stat st;
  if (::stat(path_.c_str(), &st) != 0 && errno == ENOENT) return {};

  FileBytes file = ReadFile(*files_, path_);
  if (file.openError) return Error{"打开RDB文件失败: " + *file.openError + KeepUnreadable()};
  if (file.readError) return Error{"反序列化失败: " + *file.readError + KeepUnreadable()};
  auto snapshot = decode_(file.bytes);
  if (!snapshot.ok()) return Error{"反序列化失败: " + snapshot.error() + KeepUnreadable()};

  Install(*snapshot);  // the file's bytes live until here: the snapshot may view them
  std::string().swap(file.bytes);
  util::Print("RDB loaded successfully from " + path_ + ", version " + snapshot->version + ", saved at " +
              std::to_string(snapshot->saveTime) + "\n");
  cache_->TrimAfterLoad();
  return {};
}

// After a failed load: puts the file aside for the operator, so no save can
// replace the only copy of what it holds; the words the load's error ends with.
// REQUIRES: mu_ held.
std::string RDBManager::KeepUnreadable() {
  keepUnreadable_ = true;
  auto kept = MoveUnreadableAside();
  if (!kept.ok()) return "; not moved aside (" + kept.error() + "): saves will not replace it";
  return kept->empty() ? "" : "; kept as " + *kept;
}

// The unreadable file's new name, or "" when nothing a save could replace is
// at its place any more; either way saves may go on.
// REQUIRES: mu_ held, keepUnreadable_.
util::Result<std::string> RDBManager::MoveUnreadableAside() {
  struct stat st;
  if (::lstat(path_.c_str(), &st) != 0) {
    if (errno != ENOENT && errno != ENOTDIR) return Error{SysError("stat", path_, errno)};
    keepUnreadable_ = false;
    return std::string();
  }
  if (S_ISDIR(st.st_mode)) {  // a rename cannot replace a directory: it is safe where it is
    keepUnreadable_ = false;
    return std::string();
  }
  const std::string kept = FreeAsideName(path_);
  if (files_->Rename(path_.c_str(), kept.c_str()) != 0) return Error{SysError("rename " + path_, kept, errno)};
  keepUnreadable_ = false;
  return kept;
}

// The keyspace becomes exactly the snapshot's entries, expiries as stored.
void RDBManager::Install(Snapshot& snapshot) {
  cache_->FlushAll();
  for (auto& database : snapshot.databases) {
    std::vector<SnapshotEntry>& entries = database.second;
    DB* db = cache_->GetDB(database.first).Get();
    if (db == nullptr) continue;  // an index outside 0..15
    db->WithWriteAll([&entries](Keyspace& keyspace) {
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
  util::LowerThreadPriority(kSaveNiceSteps);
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

void RDBManager::SaveInBackground(SaveDone done) { Enqueue(std::move(done), false); }

void RDBManager::BackgroundSave() { Enqueue(nullptr, true); }

void RDBManager::Enqueue(SaveDone done, bool reportFailure) {
  std::lock_guard lock(queueMu_);
  savePending_ = true;
  reportPending_ = reportPending_ || reportFailure;
  if (done) pendingDone_.push_back(std::move(done));
  if (!saveThread_.joinable()) {
    saveThread_ = std::jthread([this](std::stop_token stop) { RunSaveThread(stop); });
  }
  queueReady_.notify_one();
}

void RDBManager::RunSaveThread(std::stop_token stop) {
  util::LowerThreadPriority(kSaveNiceSteps);
  for (;;) {
    std::vector<SaveDone> waiting;
    bool report = false;
    {
      std::unique_lock lock(queueMu_);
      if (!queueReady_.wait(lock, stop, [this] { return savePending_; })) return;
      // From here on this save runs; the next request starts a new waiting one.
      savePending_ = false;
      report = std::exchange(reportPending_, false);
      waiting.swap(pendingDone_);
    }
    const Status saved = Save();
    if (report && !saved.ok()) util::Print("Background save error: " + saved.error() + "\n");
    for (SaveDone& done : waiting) done(saved);
  }
}

}  // namespace quorvel::cache::rdb
