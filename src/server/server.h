#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include <absl/container/flat_hash_map.h>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "cache/cache.h"
#include "config/config.h"
#include "server/event_loops.h"

namespace quorvel::server {

class Connection;

// The command server: owns the keyspace, listens on the command port and
// serves every client connection on the event loops.
class Server {
 public:
  // None when no configuration is given.
  static std::unique_ptr<Server> NewServer(const config::Config* config);
  ~Server();

  // Listens and runs the accept loop until Stop begins. The error text when
  // the port cannot be opened.
  std::optional<std::string> Start();
  // Stops accepting, closes every connection and waits for their tasks.
  void Stop();

  cache::Cache* GetCache() { return cache_.get(); }
  const config::Config& GetConfig() const { return config_; }
  bool Running() const { return running_.load(std::memory_order_acquire); }
  bool AuthRequired() const { return auth_; }
  bool CheckPassword(std::string_view given) const;

  // Called by a connection task as it ends.
  void ConnectionFinished(Connection* connection);

  static constexpr auto kCleanupInterval = std::chrono::milliseconds(100);

 private:
  explicit Server(const config::Config& config);
  void AcceptLoop();
  void AddClient(std::shared_ptr<Connection> connection);

  config::Config config_;
  std::unique_ptr<cache::Cache> cache_;
  bool auth_;
  std::string password_;
  std::atomic<bool> running_{true};

  EventLoops loops_;
  asio::io_context acceptContext_{1};
  std::unique_ptr<asio::ip::tcp::acceptor> listener_;

  std::shared_mutex clientsMu_;
  absl::flat_hash_map<Connection*, std::shared_ptr<Connection>> clients_;
  std::mutex wgMu_;
  std::condition_variable wgDone_;
  int64_t wg_ = 0;
};

}  // namespace quorvel::server
