#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "cache/cache.h"
#include "cache/rdb/rdb_manager.h"
#include "config/config.h"
#include "server/event_loops.h"
#include "server/request.h"
#include "util/failure_budget.h"
#include "util/mutex.h"
#include "util/result.h"

namespace quorvel::server {

class Connection;

// The command server: owns the keyspace, listens on the command port and
// serves every client connection on the event loops.
class Server final : public SessionHost {
 public:
  // None when no configuration is given. `loops`: how many event loops
  // serve the command port, 0 for one per usable CPU.
  static std::unique_ptr<Server> NewServer(const config::Config* config, size_t loops = 0);
  ~Server();

  // Listens, and accepts on every event loop until Stop has closed the
  // listeners; the error text when the port cannot be opened.
  util::Result<void> Start();
  // Stops accepting, saves the snapshot, closes every connection and waits
  // for their tasks. False when the snapshot could not be saved.
  bool Stop();

  cache::Cache* GetCache() { return cache_.get(); }
  // The manager is an object of its own: saving through it changes nothing of the server.
  cache::rdb::RDBManager* GetRDBManager() const override { return rdbManager_.get(); }
  const config::Config& GetConfig() const { return config_; }
  bool Running() const { return running_.load(std::memory_order_acquire); }
  bool AuthRequired() const override { return auth_; }
  bool CheckPassword(std::string_view given) const override;
  // The failed AUTH attempts of each client address (the AUTH budget): how
  // long the answer to an attempt from address must wait, and the failure of
  // one. Thread-safe.
  std::chrono::milliseconds AdmitAuth(std::string_view address) const override { return authBudget_.Admit(address); }
  void AuthFailed(std::string_view address) const override { authBudget_.RecordFailure(address); }
  // Called as a connection from address is closed for not authenticating in
  // time; prints a line at most once per kAuthDeadlineReport. Thread-safe.
  void AuthDeadlinePassed(std::string_view address) const;

  // Called by a connection task as it ends.
  void ConnectionFinished(Connection* connection);
  // Client connections open now, for the console. Thread-safe.
  int64_t ConnectedClients();
  // "io_uring" or "epoll": what the command port's loops run on.
  std::string_view EventLoopName() const { return LoopKindName(loops_->Kind()); }
  // The connections each event loop serves now. Thread-safe.
  std::vector<int64_t> ConnectionsPerLoop() const;

  // For the event loops, on the loop's own thread: counts a connection the
  // loop made of an accepted descriptor and starts it; one that comes as
  // the stop begins, or null (not served), is dropped.
  void StartConnection(std::shared_ptr<Connection> connection);
  // Descriptors are numbered lowest free first: one accepted at this number
  // or above leaves fewer than kReservedDescriptors free.
  int DescriptorCeiling() const { return descriptorCeiling_; }
  // Prints an "Accept error: ..." line, the same failure (an errno value,
  // or kReserveFailure) at most once a second over all loops. Thread-safe.
  void ReportAcceptError(int failure, const std::string& line);
  static constexpr int kReserveFailure = -1;

  static constexpr auto kCleanupInterval = std::chrono::milliseconds(100);
  // Descriptors kept free for saves (a save opens two: its temporary file and
  // the directory it syncs): no connection is kept that would leave fewer.
  static constexpr int kReservedDescriptors = 32;
  static constexpr auto kAuthDeadlineReport = std::chrono::seconds(10);

 private:
  Server(const config::Config& config, size_t loops);
  // One listening socket per loop on the configured address.
  util::Result<std::vector<int>> OpenListeners();
  // False once Stop has begun: the caller then drops the connection.
  bool AddClient(std::shared_ptr<Connection> connection);
  void TaskEnded();

  config::Config config_;
  std::unique_ptr<cache::Cache> cache_;
  std::unique_ptr<cache::rdb::RDBManager> rdbManager_;
  bool auth_;
  std::string password_;
  mutable util::FailureBudget authBudget_{"AUTH"};
  // Connections closed for not authenticating since the last line about them.
  mutable util::Mutex deadlineMu_;
  mutable uint64_t deadlineUnreported_ ABSL_GUARDED_BY(deadlineMu_) = 0;
  mutable std::optional<std::chrono::steady_clock::time_point> deadlineReported_ ABSL_GUARDED_BY(deadlineMu_);
  std::atomic<bool> running_{true};

  // The loops' kind follows [server] event_loop and what the kernel allows;
  // set when the setting cannot be met, Start fails with it.
  std::string loopFailure_;
  std::string loopNote_;  // said of the loop at start, after its name
  std::unique_ptr<EventLoops> loops_;
  int descriptorCeiling_ = 0;
  // Start and Stop meet here: Stop waits until Start has handed the
  // listeners to the loops (or failed), so no save of its runs before the
  // snapshot is loaded; Start returns once Stop has closed them.
  enum class Accepting { kNotYet, kOn, kFailed, kClosed };
  util::Mutex acceptMu_;
  std::condition_variable_any acceptChanged_;
  Accepting accepting_ ABSL_GUARDED_BY(acceptMu_) = Accepting::kNotYet;
  util::Mutex reportMu_;
  int lastReported_ ABSL_GUARDED_BY(reportMu_) = 0;
  std::chrono::steady_clock::time_point lastReportedAt_ ABSL_GUARDED_BY(reportMu_);

  util::SharedMutex clientsMu_;
  absl::flat_hash_map<Connection*, std::shared_ptr<Connection>> clients_ ABSL_GUARDED_BY(clientsMu_);
  // Connection tasks still running; Stop waits for none.
  util::Mutex wgMu_;
  std::condition_variable_any wgDone_;
  int64_t wg_ ABSL_GUARDED_BY(wgMu_) = 0;
};

}  // namespace quorvel::server
