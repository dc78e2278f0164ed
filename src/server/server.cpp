#include "server/server.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstring>
#include <limits>
#include <system_error>
#include <utility>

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

// Out of descriptors, the same failure is reported at most once a second.
constexpr auto kAcceptErrorRepeat = std::chrono::seconds(1);

// The soft descriptor limit less the reserve, read once: descriptors from
// this number on are kept for saves.
int SoftLimitLessReserve(int reserve) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return std::numeric_limits<int>::max();
  }
  const rlim_t soft = std::min<rlim_t>(limit.rlim_cur, std::numeric_limits<int>::max());
  return soft > static_cast<rlim_t>(reserve) ? static_cast<int>(soft - reserve) : 0;
}

// The text of a failed name lookup, worded as the start has always worded it.
std::string LookupErrorText(int failure, int error) {
  switch (failure) {
    case EAI_AGAIN:
      return "Host not found (non-authoritative), try again later";
    case EAI_BADFLAGS:
      return std::system_category().message(EINVAL);
    case EAI_FAIL:
      return "A non-recoverable error occurred during database lookup";
    case EAI_FAMILY:
      return std::system_category().message(EAFNOSUPPORT);
    case EAI_MEMORY:
      return std::system_category().message(ENOMEM);
    case EAI_NONAME:
    case EAI_ADDRFAMILY:
    case EAI_NODATA:
      return "Host not found (authoritative)";
    case EAI_SERVICE:
      return "Service not found";
    case EAI_SOCKTYPE:
      return "Socket type not supported";
    default:
      return std::system_category().message(error);
  }
}

// A socket of the command port: the step that failed and its errno, or none.
struct SocketFailure {
  const char* step = nullptr;
  int error = 0;
};

SocketFailure OpenSocket(const sockaddr_storage& address, socklen_t size, bool shared, bool listen, int& fd) {
  fd = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC | (listen ? SOCK_NONBLOCK : 0), IPPROTO_TCP);
  if (fd < 0) return {"socket", errno};
  const int one = 1;
  const char* step = "bind";
  bool ok = ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0 &&
            (!shared || ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) == 0) &&
            ::bind(fd, reinterpret_cast<const sockaddr*>(&address), size) == 0;
  if (ok && listen) {
    step = "listen";
    ok = ::listen(fd, SOMAXCONN) == 0;
  }
  if (ok) return {};
  const int error = errno;
  ::close(fd);
  fd = -1;
  return {step, error};
}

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

std::unique_ptr<Server> Server::NewServer(const config::Config* config, size_t loops) {
  if (config == nullptr) return nullptr;
  return std::unique_ptr<Server>(new Server(*config, loops == 0 ? UsableCpus() : loops));
}

Server::Server(const config::Config& config, size_t loops)
    : config_(config),
      cache_(std::make_unique<cache::Cache>(AllCommandNames())),
      rdbManager_(cache::rdb::RDBManager::NewRDBManager("data", config.Persistence.RDBFile, cache_.get())),
      auth_(!config.Server.Password.empty()),
      password_(config.Server.Password),
      loops_(std::make_unique<EventLoops>(loops, ChooseLoopKind(config.Server.EventLoop, loopFailure_, loopNote_))) {
  if (rdbManager_) rdbManager_->SetAutoSave(config.Persistence.Enabled, config.Persistence.SaveInterval);
}

Server::~Server() {
  // Its threads may still hand a finished save to a connection's loop.
  rdbManager_.reset();
  loops_->Stop();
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

// Every loop listens on a socket of its own, all bound with SO_REUSEPORT
// to the one address: the kernel spreads the new connections over them.
// Any process of the same user could join such a group, another copy of
// this server among them; a socket bound first without it finds the port
// taken by anyone already listening there, so a second server still fails.
util::Result<std::vector<int>> Server::OpenListeners() {
  const std::string address = ListenAddress(config_);
  const std::string host = config_.Server.Host.empty() ? "0.0.0.0" : config_.Server.Host;
  addrinfo hints{};
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* found = nullptr;
  const int failure = ::getaddrinfo(host.c_str(), std::to_string(config_.Server.Port).c_str(), &hints, &found);
  const int lookupErrno = errno;
  if (failure != 0 || found == nullptr) {
    if (found != nullptr) ::freeaddrinfo(found);
    return util::Error{"监听失败: listen tcp " + address + ": lookup " + host + ": " +
                       (failure != 0 ? LookupErrorText(failure, lookupErrno) : "no such host")};
  }
  sockaddr_storage endpoint{};
  const auto size = static_cast<socklen_t>(std::min<size_t>(found->ai_addrlen, sizeof endpoint));
  std::memcpy(&endpoint, found->ai_addr, size);
  ::freeaddrinfo(found);

  std::vector<int> listeners;
  int probe = -1;
  SocketFailure failed = OpenSocket(endpoint, size, /*shared=*/false, /*listen=*/false, probe);
  if (probe >= 0) ::close(probe);
  for (size_t i = 0; !failed.step && i < loops_->Count(); ++i) {
    int fd = -1;
    failed = OpenSocket(endpoint, size, /*shared=*/true, /*listen=*/true, fd);
    if (fd >= 0) listeners.push_back(fd);
  }
  if (failed.step) {
    for (const int fd : listeners) ::close(fd);
    return util::Error{"监听失败: listen tcp " + address + ": " + failed.step + ": " +
                       std::system_category().message(failed.error)};
  }
  return listeners;
}

util::Result<void> Server::Start() {
  const auto fail = [this](util::Error error) -> util::Result<void> {
    util::MutexLock lock(acceptMu_);
    accepting_ = Accepting::kFailed;
    acceptChanged_.notify_all();
    return error;
  };
  if (!loopFailure_.empty()) return fail(util::Error{loopFailure_});
  auto listeners = OpenListeners();
  if (!listeners.ok()) return fail(util::Error{listeners.error()});

  cache_->StartCleanup(kCleanupInterval);
  // The port is open but nothing is accepted before the snapshot is in.
  if (rdbManager_) {
    if (auto loaded = rdbManager_->Load(); !loaded.ok()) {
      util::Print("Warning: failed to load RDB: " + loaded.error() + "\n");
    }
    rdbManager_->StartAutoSave();
  }
  if (auto started = loops_->Start(); !started.ok()) {
    for (const int fd : *listeners) ::close(fd);
    return fail(util::Error{started.error()});
  }
  descriptorCeiling_ = SoftLimitLessReserve(kReservedDescriptors);
  util::PrintLine("Quorvel server started on " + ListenAddress(config_));
  util::PrintLine("Event loop: " + std::string(EventLoopName()) + loopNote_);

  util::MutexLock lock(acceptMu_);
  for (size_t i = 0; i < loops_->Count(); ++i) loops_->At(i).Listen(*this, (*listeners)[i]);
  accepting_ = Accepting::kOn;
  acceptChanged_.notify_all();
  while (accepting_ != Accepting::kClosed) acceptChanged_.wait(acceptMu_);
  return {};
}

void Server::StartConnection(std::shared_ptr<Connection> connection) {
  if (!connection) return;
  {
    util::MutexLock lock(wgMu_);
    ++wg_;
  }
  if (!AddClient(connection)) {
    TaskEnded();
    return;
  }
  connection->Loop().Counted(1);
  connection->Start();
}

void Server::ReportAcceptError(int failure, const std::string& line) {
  const auto now = std::chrono::steady_clock::now();
  {
    util::MutexLock lock(reportMu_);
    if (failure == lastReported_ && now - lastReportedAt_ < kAcceptErrorRepeat) return;
    lastReported_ = failure;
    lastReportedAt_ = now;
  }
  util::PrintLine(line);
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

std::vector<int64_t> Server::ConnectionsPerLoop() const {
  std::vector<int64_t> counts;
  for (size_t i = 0; i < loops_->Count(); ++i) counts.push_back(loops_->At(i).Connections());
  return counts;
}

void Server::ConnectionFinished(Connection* connection) {
  connection->Loop().Counted(-1);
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
  // Each loop closes its own listener, and this waits for all of them, so
  // nobody can connect once the final save begins. A stop that comes while
  // the start still loads the snapshot waits for it to finish first.
  {
    util::MutexLock lock(acceptMu_);
    while (accepting_ == Accepting::kNotYet) acceptChanged_.wait(acceptMu_);
    if (accepting_ == Accepting::kOn) {
      for (size_t i = 0; i < loops_->Count(); ++i) loops_->At(i).CloseListener();
    }
    accepting_ = Accepting::kClosed;
    acceptChanged_.notify_all();
  }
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
