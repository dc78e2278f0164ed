#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cache/cache.h"
#include "cache/rdb/snapshot_reader.h"
#include "cache/rdb/snapshot_writer.h"
#include "util/result.h"

namespace quorvel::cache::rdb {

// The file-system calls a save or a load makes whose failures it must
// survive. Each returns what its system call returns and sets errno alike;
// tests stand in ones that fail the way a real file system seldom does on
// demand (an I/O error on flush, a disk that fills part-way through a write).
class FileOps {
 public:
  virtual ~FileOps() = default;
  virtual int Open(const char* path, int flags, mode_t mode);
  virtual ssize_t Write(int fd, const void* data, size_t size);
  virtual int Fsync(int fd);
  virtual int Close(int fd);
  virtual int Rename(const char* from, const char* to);
};

// Keeps the keyspace across restarts in one snapshot file, <dataDir>/<rdbFileName>.
//
// A save writes <file>.tmp, flushes it to disk, renames it over the snapshot
// and flushes the directory, so a crash at any moment leaves the previous or
// the new complete snapshot. The data directory is made owner-only (0700), and
// so is every file (0600), whatever the umask. A snapshot that cannot be read
// is moved aside under a stamped name and never written over. Each value is encoded under its database's read
// lock, database by database in slices: a save is consistent per value, not a
// picture of the whole keyspace at one instant.
//
// Thread safety: every operation may be called from any thread. Saves and
// loads are serialised by mu_; lock order is mu_, then the keyspace's locks.
class RDBManager {
 public:
  // What turns the keyspace into the file's bytes and back; tests may stand in
  // their own. None given: the snapshot file format's.
  using Encoder = std::function<util::Result<std::string>(Cache&, int64_t saveTime)>;
  using Decoder = std::function<util::Result<Snapshot>(std::string_view bytes)>;
  // Called on the save thread with the save's outcome.
  using SaveDone = std::move_only_function<void(const util::Result<void>& saved)>;

  // None when cache is null. Auto-save starts out enabled with a period of an hour.
  static std::unique_ptr<RDBManager> NewRDBManager(std::string dataDir, std::string rdbFileName, Cache* cache,
                                                   Encoder encode = nullptr, Decoder decode = nullptr,
                                                   std::shared_ptr<FileOps> files = nullptr);
  // Stops the auto-save and save threads, waiting for a save in progress.
  ~RDBManager();
  RDBManager(const RDBManager&) = delete;
  RDBManager& operator=(const RDBManager&) = delete;

  void SetAutoSave(bool enabled, int64_t seconds);
  const std::string& GetRDBFilePath() const { return path_; }

  // Saves now on the calling thread, after any save in progress.
  util::Result<void> Save();
  // Replaces the keyspace with the snapshot file's entries. No file: success,
  // nothing changes. A file that cannot be read changes nothing either; it is
  // renamed to <file>.unreadable-<UTC stamp> and the error ends with
  // "; kept as <that path>". When even that rename fails, every save refuses
  // (trying the rename again first) until the file has gone from its place.
  util::Result<void> Load();
  // When enabled, saves every period from now on a thread of its own; the
  // first save comes one full period after the call.
  void StartAutoSave();

  // Saves on the manager's save thread and calls done (when given) with the
  // result. At most one save runs there and at most one waits: a request that
  // arrives while a save waits joins it, so every request is answered by a
  // save that started after it was made, and a client asking in a loop cannot
  // pile up work.
  void SaveInBackground(SaveDone done = nullptr);
  // A background save no client waits for: when it fails, the console gets
  // "Background save error: <reason>", once however many requests joined it.
  void BackgroundSave();

  // How the last save went, for the console's status page.
  struct SaveRecord {
    int64_t finishedMs = 0;  // wall clock, ms since the epoch
    int64_t durationMs = 0;
    bool ok = false;
    std::string error;  // why it failed, when it did
  };
  // None before the first save. Never waits for a save in progress.
  std::optional<SaveRecord> LastSave() const;

 private:
  RDBManager(std::string dataDir, std::string rdbFileName, Cache* cache, Encoder encode, Decoder decode,
             std::shared_ptr<FileOps> files);

  util::Result<void> doSave();
  util::Result<void> WriteSnapshot(int fd, const std::string& tmpPath);
  std::string KeepUnreadable();
  util::Result<std::string> MoveUnreadableAside();
  void Enqueue(SaveDone done, bool reportFailure);
  void Install(Snapshot& snapshot);
  void RunAutoSave(std::stop_token stop, int64_t seconds);
  void RunSaveThread(std::stop_token stop);

  const std::string dataDir_;
  const std::string rdbFileName_;
  const std::string path_;
  Cache* const cache_;
  const Encoder encode_;
  const Decoder decode_;
  const std::shared_ptr<FileOps> files_;

  std::mutex mu_;  // serialises saves, loads and the auto-save settings
  bool autoSave_ = true;
  int64_t autoSaveSec_ = 3600;
  // A file the last load could not read may still sit at path_: no save may replace it.
  bool keepUnreadable_ = false;

  // The save thread's queue: whether a save waits, and who waits for it.
  std::mutex queueMu_;
  std::condition_variable_any queueReady_;
  bool savePending_ = false;
  bool reportPending_ = false;  // a BackgroundSave joined the waiting save
  std::vector<SaveDone> pendingDone_;

  mutable std::mutex lastSaveMu_;  // a leaf: held only to copy lastSave_
  std::optional<SaveRecord> lastSave_;

  std::jthread autoSaveThread_;
  std::jthread saveThread_;  // started by the first background save
};

}  // namespace quorvel::cache::rdb
