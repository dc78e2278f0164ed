#include "server/server.h"

#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <future>
#include <limits>
#include <utility>

#include <asio/experimental/as_tuple.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "server/command_table.h"
#include "server/connection.h"
#include "server/uring_loop.h"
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

// Connections accepted in a row before the accept loop lets other work on
// its thread run (a Stop's close of the listener).
constexpr int kAcceptBatch = 64;

bool OutOfDescriptors(const std::error_code& ec) {
  return ec.category() == asio::error::get_system_category() && (ec.value() == EMFILE || ec.value() == ENFILE);
}

// Failures of one connection that went away before it was accepted, or of
// an interrupted call: the next accept may well succeed.
bool RetryAtOnce(int error) { return error == EINTR || error == ECONNABORTED || error == EPROTO; }

// The soft descriptor limit less the reserve, read once: descriptors from
// this number on are kept for saves.
int DescriptorCeiling(int reserve) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return std::numeric_limits<int>::max();
  }
  const rlim_t soft = std::min<rlim_t>(limit.rlim_cur, std::numeric_limits<int>::max());
  return soft > static_cast<rlim_t>(reserve) ? static_cast<int>(soft - reserve) : 0;
}

// "Accept error: ..." lines, the same failure at most once a second.
class AcceptErrorReport {
 public:
  // Stands for the reserve in place of an errno value.
  static constexpr int kReserve = -1;

  void Print(int failure, const std::string& line) {
    const auto now = std::chrono::steady_clock::now();
    if (failure == last_ && now - lastAt_ < kAcceptErrorRepeat) return;
    util::PrintLine(line);
    last_ = failure;
    lastAt_ = now;
  }

 private:
  int last_ = 0;
  std::chrono::steady_clock::time_point lastAt_;
};

// An accepted descriptor on its way to its loop: closed if it never gets there.
class AcceptedDescriptor {
 public:
  explicit AcceptedDescriptor(int fd) : fd_(fd) {}
  AcceptedDescriptor(AcceptedDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  AcceptedDescriptor& operator=(AcceptedDescriptor&&) = delete;
  ~AcceptedDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int Release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// The loops' kind for the setting `wanted` (auto, io_uring or epoll):
// io_uring wherever the kernel allows it, unless epoll is asked for. Sets
// failure when io_uring is asked for and unavailable, else note when auto
// falls back.
LoopKind ChooseLoopKind(const std::string& wanted, std::string& failure, std::string& note) {
  if (wanted == "epoll") return LoopKind::kEpoll;
  const std::optional<std::string> unavailable = IoUringUnavailable();
  if (!unavailable) return LoopKind::kIoUring;
  if (wanted == "io_uring") {
    failure = "event_loop = io_uring, but io_uring is unavailable: " + *unavailable;
  } else {
    note = " (io_uring unavailable: " + *unavailable + ")";
  }
  return LoopKind::kEpoll;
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
      loops_(std::make_unique<EventLoops>(UsableCpus(),
                                          ChooseLoopKind(config.Server.EventLoop, loopFailure_, loopNote_))) {
  if (rdbManager_) rdbManager_->SetAutoSave(config.Persistence.Enabled, config.Persistence.SaveInterval);
}

Server::~Server() {
  // Its threads may still hand a finished save to a connection's loop.
  rdbManager_.reset();
  loops_->Stop();
  acceptContext_.stop();
  // Connection objects may outlive their loops' stop; drop them before the cache.
  util::WriterLock lock(clientsMu_);
  clients_.clear();
}

bool Server::CheckPassword(std::string_view given) const { return util::ConstantTimeEquals(given, password_); }

void Server::AuthDeadlinePassed(std::string_view address) const {
  const auto now = std::chrono::steady_clock::now();
  std::string line;
  {
    util::MutexLock lock(deadlineMu_);
    ++deadlineUnreported_;
    if (deadlineReported_ && now - *deadlineReported_ < kAuthDeadlineReport) return;
    line = "Warning: connections closed for not authenticating within " +
           std::to_string(std::chrono::seconds(Connection::kAuthDeadline).count()) +
           " s: " + std::to_string(std::exchange(deadlineUnreported_, 0)) + ", the last from " + std::string(address);
    deadlineReported_ = now;
  }
  util::PrintLine(line);
}

util::Result<void> Server::Start() {
  if (!loopFailure_.empty()) return util::Error{loopFailure_};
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
  if (auto started = loops_->Start(); !started.ok()) return started;
  util::PrintLine("Quorvel server started on " + address);
  util::PrintLine("Event loop: " + std::string(EventLoopName()) + loopNote_);
  AcceptLoop();
  return {};
}

// Accepts with the raw call rather than into a socket of the loop: a socket
// opened here would be registered with the loop's reactor from this thread,
// while that loop runs without a lock on its sockets' state.
void Server::AcceptLoop() {
  descriptorCeiling_ = DescriptorCeiling(kReservedDescriptors);
  asio::co_spawn(
      acceptContext_,
      [this]() -> asio::awaitable<void> {
        std::error_code ec;
        listener_->non_blocking(true, ec);
        asio::steady_timer pause(acceptContext_);
        AcceptErrorReport report;
        int accepted = 0;
        // The loop ends only when Stop's close of the listener, run on this
        // thread, has happened: were it to end on seeing the stop begun, the
        // context could run out of work before that close is posted, and the
        // stop would wait for it forever.
        while (listener_->is_open()) {
          const int fd = ::accept4(listener_->native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
          if (fd >= 0 && fd < descriptorCeiling_) {
            HandOff(fd);
            if (++accepted % kAcceptBatch == 0) co_await asio::post(acceptContext_, asio::use_awaitable);
            continue;
          }
          if (fd >= 0) {
            ::close(fd);
            report.Print(AcceptErrorReport::kReserve, "Accept error: too many open files (" + std::to_string(fd + 1) +
                                                          " in use, keeping " + std::to_string(kReservedDescriptors) +
                                                          " for saves)");
            pause.expires_after(kOutOfDescriptorsDelay);
            co_await pause.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
            continue;
          }
          const int error = errno;
          if (error == EAGAIN || error == EWOULDBLOCK) {
            // The wait reports the next arrival: nothing arrived unseen since
            // the accept just found none.
            auto [waitError] = co_await listener_->async_wait(asio::socket_base::wait_read,
                                                              asio::experimental::as_tuple(asio::use_awaitable));
            if (!waitError || !Running()) continue;
            ec = waitError;
          } else if (RetryAtOnce(error)) {
            continue;
          } else {
            ec.assign(error, asio::error::get_system_category());
          }
          if (!Running()) {
            // The listener's close is on its way; let it run.
            co_await asio::post(acceptContext_, asio::use_awaitable);
            continue;
          }
          report.Print(ec.value(), "Accept error: " + ec.message());
          pause.expires_after(OutOfDescriptors(ec) ? kOutOfDescriptorsDelay : kAcceptRetryDelay);
          co_await pause.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        }
      },
      asio::detached);
  acceptContext_.run();
}

void Server::HandOff(int fd) {
  {
    util::MutexLock lock(wgMu_);
    ++wg_;
  }
  EventLoop& loop = loops_->Next();
  loop.Post(
      [this, &loop, descriptor = AcceptedDescriptor(fd)]() mutable { StartConnection(loop, descriptor.Release()); });
}

void Server::StartConnection(EventLoop& loop, int fd) {
  std::shared_ptr<Connection> connection = loop.Adopt(*this, fd);
  if (!connection || !AddClient(connection)) {
    TaskEnded();
    return;
  }
  connection->Start();
}

bool Server::AddClient(std::shared_ptr<Connection> connection) {
  util::WriterLock lock(clientsMu_);
  // Stop clears running_ before it closes the connections it finds here
  // under this lock: one added while still running is among them.
  if (!Running()) return false;
  clients_.emplace(connection.get(), std::move(connection));
  return true;
}

void Server::TaskEnded() {
  util::MutexLock lock(wgMu_);
  if (--wg_ == 0) wgDone_.notify_all();
}

int64_t Server::ConnectedClients() {
  util::ReaderLock lock(clientsMu_);
  return static_cast<int64_t>(clients_.size());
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
  TaskEnded();
}

bool Server::Stop() {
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
  bool saved = true;
  if (rdbManager_) {
    if (auto result = rdbManager_->Save(); !result.ok()) {
      util::Print("Warning: failed to save RDB: " + result.error() + "\n");
      saved = false;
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
  return saved;
}

}  // namespace quorvel::server
