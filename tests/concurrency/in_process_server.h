#pragma once

// Runs the command server inside the test process, so ThreadSanitizer sees
// the event loops, the sweep and the clients together.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "config/config.h"
#include "server/server.h"
#include "server_process.h"

namespace quorvel::testing {

class InProcessServer {
 public:
  // loops: the command port's event loops, 0 for one per usable CPU.
  explicit InProcessServer(size_t loops = 0) {
    config_.Server.Host = "127.0.0.1";
    config_.Server.Port = FreePort();
    config_.Server.Password = std::string(kTestPassword);
    config_.Web.Port = FreePort();
    config_.Persistence.Enabled = false;
    // The same suite runs on either event loop (see ServerProcess).
    if (const std::string loop = TestEventLoop(); !loop.empty()) config_.Server.EventLoop = loop;
    // The stop saves a snapshot under ./data: one file per server, removed
    // afterwards, so no test loads another's data.
    config_.Persistence.RDBFile = "in-process-" + std::to_string(::getpid()) + "-" + std::to_string(config_.Server.Port) + ".rdb";
    server_ = server::Server::NewServer(&config_, loops);
    thread_ = std::thread([this] {
      if (auto started = server_->Start(); !started.ok()) std::fprintf(stderr, "%s\n", started.error().c_str());
    });
    WaitUntilConnectable();
  }

  ~InProcessServer() {
    server_->Stop();
    thread_.join();
    std::error_code ignored;
    std::filesystem::remove(server_->GetRDBManager()->GetRDBFilePath(), ignored);
  }

  int port() const { return static_cast<int>(config_.Server.Port); }
  server::Server& server() { return *server_; }
  cache::Cache& cache() { return *server_->GetCache(); }

 private:
  void WaitUntilConnectable() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      try {
        Client probe(port());
        return;
      } catch (const std::exception&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    throw std::runtime_error("in-process server did not start");
  }

  config::Config config_;
  std::unique_ptr<server::Server> server_;
  std::thread thread_;
};

}  // namespace quorvel::testing
