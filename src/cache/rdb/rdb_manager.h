#pragma once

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

// Keeps the keyspace across restarts in one snapshot file, <dataDir>/<rdbFileName>.
//
// A save writes <file>.tmp, flushes it to disk, renames it over the snapshot
// and flushes the directory, so a crash at any moment leaves the previous or
// the new complete snapshot. Each value is encoded under its database's read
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
                                                   Encoder encode = nullptr, Decoder decode = nullptr);
  // Stops the auto-save and save threads, waiting for a save in progress.
  ~RDBManager();
  RDBManager(const RDBManager&) = delete;
  RDBManager& operator=(const RDBManager&) = delete;

  void SetAutoSave(bool enabled, int64_t seconds);
  const std::string& GetRDBFilePath() const { return path_; }

  // Saves now on the calling thread, after any save in progress.
  util::Result<void> Save();
  // Replaces the keyspace with the snapshot file's entries. No file: success,
  // nothing changes. A file that cannot be read changes nothing either.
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

 private:
  RDBManager(std::string dataDir, std::string rdbFileName, Cache* cache, Encoder encode, Decoder decode);

  util::Result<void> doSave();
  void Install(Snapshot& snapshot);
  void RunAutoSave(std::stop_token stop, int64_t seconds);
  void RunSaveThread(std::stop_token stop);

  const std::string dataDir_;
  const std::string rdbFileName_;
  const std::string path_;
  Cache* const cache_;
  const Encoder encode_;
  const Decoder decode_;

  std::mutex mu_;  // serialises saves, loads and the auto-save settings
  bool autoSave_ = true;
  int64_t autoSaveSec_ = 3600;

  // The save thread's queue: whether a save waits, and who waits for it.
  std::mutex queueMu_;
  std::condition_variable_any queueReady_;
  bool savePending_ = false;
  std::vector<SaveDone> pendingDone_;

  std::jthread autoSaveThread_;
  std::jthread saveThread_;  // started by the first background save
};

}  // namespace quorvel::cache::rdb
