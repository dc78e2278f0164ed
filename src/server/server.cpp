#include "server/server.h"

#include <sched.h>

#include <cerrno>
#include <future>

#include <asio/experimental/as_tuple.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "server/command_table.h"
#include "server/connection.h"
#include "util/console.h"
#include "util/text.h"

namespace quorvel::server {
namespace {

std::string ListenAddress(const config::Config& config) {
  return config.Server.Host + ":" + std::to_string(config.Server.Port);
}

// One event loop per CPU this process may run on (its affinity mask, which
// taskset or a container may narrow below the machine's count).
size_t UsableCpus() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

// A pause after a failed accept, so a failing accept does not spin. Out of
// descriptors, accepting again soon only fails again: pause longer, and
// report the same failure at most once a second.
constexpr auto kAcceptRetryDelay = std::chrono::milliseconds(10);
constexpr auto kOutOfDescriptorsDelay = std::chrono::milliseconds(100);
constexpr auto kAcceptErrorRepeat = std::chrono::seconds(1);

bool OutOfDescriptors(const std::error_code& ec) {
  return ec.category() == asio::error::get_system_category() && (ec.value() == EMFILE || ec.value() == ENFILE);
}

}  // namespace

std::unique_ptr<Server> Server::NewServer(const config::Config* config) {
  if (config == nullptr) return nullptr;
  return std::unique_ptr<Server>(new Server(*config));
}

Server::Server(const config::Config& config)
    : config_(config),
      cache_(std::make_unique<cache::Cache>(AllCommandNames())),
      rdbManager_(cache::rdb::RDBManager::NewRDBManager("data", config.Persistence.RDBFile, cache_.get())),
      auth_(!config.Server.Password.empty()),
      password_(config.Server.Password),
      loops_(UsableCpus()) {
  if (rdbManager_) rdbManager_->SetAutoSave(config.Persistence.Enabled, config.Persistence.SaveInterval);
}

Server::~Server() {
  // Its threads may still hand a finished save to a connection's loop.
  rdbManager_.reset();
  loops_.Stop();
  acceptContext_.stop();
  // Connection objects may outlive their loops' stop; drop them before the cache.
  util::WriterLock lock(clientsMu_);
  clients_.clear();
}

bool Server::CheckPassword(std::string_view given) const { return util::ConstantTimeEquals(given, password_); }

util::Result<void> Server::Start() {
  const std::string address = ListenAddress(config_);
  std::error_code ec;
  asio::ip::tcp::resolver resolver(acceptContext_);
  const std::string host = config_.Server.Host.empty() ? "0.0.0.0" : config_.Server.Host;
  auto endpoints = resolver.resolve(host, std::to_string(config_.Server.Port),
                                    asio::ip::tcp::resolver::numeric_service | asio::ip::tcp::resolver::passive, ec);
  if (ec || endpoints.empty()) {
    return util::Error{"监听失败: listen tcp " + address + ": lookup " + host + ": " +
                       (ec ? ec.message() : "no such host")};
  }
  const asio::ip::tcp::endpoint endpoint = endpoints.begin()->endpoint();
  auto listener = std::make_unique<asio::ip::tcp::acceptor>(acceptContext_);
  const char* step = "socket";
  listener->open(endpoint.protocol(), ec);
  if (!ec) {
    step = "bind";
    listener->set_option(asio::socket_base::reuse_address(true), ec);
    listener->bind(endpoint, ec);
  }
  if (!ec) {
    step = "listen";
    listener->listen(asio::socket_base::max_listen_connections, ec);
  }
  if (ec) return util::Error{"监听失败: listen tcp " + address + ": " + step + ": " + ec.message()};
  listener_ = std::move(listener);

  cache_->StartCleanup(kCleanupInterval);
  // The port is open but nothing is accepted before the snapshot is in.
  if (rdbManager_) {
    if (auto loaded = rdbManager_->Load(); !loaded.ok()) {
      util::Print("Warning: failed to load RDB: " + loaded.error() + "\n");
    }
    rdbManager_->StartAutoSave();
  }
  loops_.Start();
  util::PrintLine("Quorvel server started on " + address);
  AcceptLoop();
  return {};
}

void Server::AcceptLoop() {
  asio::co_spawn(
      acceptContext_,
      [this]() -> asio::awaitable<void> {
        asio::steady_timer pause(acceptContext_);
        std::error_code lastReported;
        auto lastReportAt = std::chrono::steady_clock::now();
        while (Running()) {
          asio::io_context& loop = loops_.Next();
          auto [ec, socket] = co_await listener_->async_accept(loop, asio::experimental::as_tuple(asio::use_awaitable));
          if (ec) {
            if (!Running()) break;
            const auto now = std::chrono::steady_clock::now();
            if (ec != lastReported || now - lastReportAt >= kAcceptErrorRepeat) {
              util::PrintLine("Accept error: " + ec.message());
              lastReported = ec;
              lastReportAt = now;
            }
            pause.expires_after(OutOfDescriptors(ec) ? kOutOfDescriptorsDelay : kAcceptRetryDelay);
            co_await pause.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
            continue;
          }
          std::error_code ignored;
          socket.set_option(asio::ip::tcp::no_delay(true), ignored);
          auto connection = std::make_shared<Connection>(*this, std::move(socket));
          AddClient(connection);
          asio::co_spawn(loop, connection->Run(), asio::detached);
        }
      },
      asio::detached);
  acceptContext_.run();
}

void Server::AddClient(std::shared_ptr<Connection> connection) {
  {
    util::WriterLock lock(clientsMu_);
    clients_.emplace(connection.get(), connection);
  }
  util::MutexLock lock(wgMu_);
  ++wg_;
}

void Server::ConnectionFinished(Connection* connection) {
  std::shared_ptr<Connection> last;  // released outside the lock
  {
    util::WriterLock lock(clientsMu_);
    auto it = clients_.find(connection);
    if (it != clients_.end()) {
      last = std::move(it->second);
      clients_.erase(it);
    }
  }
  util::MutexLock lock(wgMu_);
  if (--wg_ == 0) wgDone_.notify_all();
}

void Server::Stop() {
  running_.store(false, std::memory_order_release);
  // Closed on the accept loop's own thread; wait for it, so nobody can connect
  // once the final save begins.
  std::promise<void> closed;
  asio::post(acceptContext_, [this, &closed] {
    std::error_code ignored;
    if (listener_) listener_->close(ignored);
    closed.set_value();
  });
  closed.get_future().wait();
  // Connections stay open through the save but start no new request, so no
  // write is acknowledged that the snapshot could miss.
  util::PrintLine("Saving RDB before shutdown...");
  if (rdbManager_) {
    if (auto saved = rdbManager_->Save(); !saved.ok()) {
      util::Print("Warning: failed to save RDB: " + saved.error() + "\n");
    }
  }
  {
    util::WriterLock lock(clientsMu_);
    for (auto& [raw, connection] : clients_) connection->CloseFromServer();
  }
  {
    util::MutexLock lock(wgMu_);
    while (wg_ != 0) wgDone_.wait(wgMu_);
  }
  util::PrintLine("Quorvel server stopped");
}

}  // namespace quorvel::server
