#include "server/event_loops.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <future>
#include <system_error>
#include <utility>

#include "server/connection.h"
#include "server/epoll_loop.h"
#include "server/server.h"
#include "server/uring_loop.h"

namespace quorvel::server {
namespace {

// A pause after a failed accept, so a failing accept does not spin. Out of
// descriptors, accepting again soon only fails again: pause longer.
constexpr auto kAcceptRetryDelay = std::chrono::milliseconds(10);
constexpr auto kOutOfDescriptorsDelay = std::chrono::milliseconds(100);
// Connections accepted in a row before the loop serves its connections again.
constexpr int kAcceptBatch = 64;

// Failures of one connection that went away before it was accepted, or of
// an interrupted call: the next accept may well succeed.
bool RetryAtOnce(int error) { return error == EINTR || error == ECONNABORTED || error == EPROTO; }

}  // namespace

std::string_view LoopKindName(LoopKind kind) { return kind == LoopKind::kIoUring ? "io_uring" : "epoll"; }

EventLoop::~EventLoop() = default;

util::Result<void> EventLoop::Start() {
  if (thread_.joinable()) return {};
  std::promise<util::Result<void>> setUp;
  auto ready = setUp.get_future();
  thread_ = std::thread([this, &setUp] {
    auto result = SetUp();
    const bool ok = result.ok();
    if (ok) running_.store(true, std::memory_order_release);
    setUp.set_value(std::move(result));
    if (ok) Run();
  });
  auto result = ready.get();
  if (!result.ok()) thread_.join();
  return result;
}

void EventLoop::Stop() {
  if (!thread_.joinable()) return;
  stopping_.store(true, std::memory_order_release);
  Wake();
  thread_.join();
  running_.store(false, std::memory_order_release);
}

void EventLoop::Shutdown() {
  Stop();
  CloseListenerNow();
  // Connections still listed (work posted to a stopped loop) end here, with their descriptors.
  {
    util::MutexLock lock(postMu_);
    posted_.clear();
  }
  ended_.clear();
}

void EventLoop::Post(std::move_only_function<void()> work) {
  bool wake = false;
  {
    util::MutexLock lock(postMu_);
    posted_.push_back(std::move(work));
    wake = !std::exchange(wakeSent_, true);
  }
  if (wake) Wake();
}

void EventLoop::RunPosted() {
  std::vector<std::move_only_function<void()>> work;
  {
    util::MutexLock lock(postMu_);
    work.swap(posted_);
    wakeSent_ = false;
  }
  for (auto& item : work) item();
}

void EventLoop::Listen(Server& server, int listener) {
  Post([this, &server, listener] {
    server_ = &server;
    listener_ = listener;
    AcceptReady();
  });
}

void EventLoop::CloseListener() {
  if (!running_.load(std::memory_order_acquire)) {
    // No thread serves the listener (never started, or stopped): nothing else touches it.
    CloseListenerNow();
    return;
  }
  std::promise<void> closed;
  Post([this, &closed] {
    CloseListenerNow();
    closed.set_value();
  });
  closed.get_future().wait();
}

void EventLoop::CloseListenerNow() {
  if (acceptPause_) timers_.erase(*std::exchange(acceptPause_, std::nullopt));
  if (listener_ < 0) return;
  ForgetListener();
  // A listening socket shut down for reading stops listening at once, even
  // while the kernel still holds it for an operation in flight.
  ::shutdown(listener_, SHUT_RD);
  ::close(listener_);
  listener_ = -1;
}

void EventLoop::AcceptReady() {
  if (listener_ < 0 || acceptPause_) return;
  for (int accepted = 0; accepted < kAcceptBatch; ++accepted) {
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | AcceptFlags());
    if (fd >= 0 && fd < server_->DescriptorCeiling()) {
      server_->StartConnection(Adopt(*server_, fd));
      continue;
    }
    if (fd >= 0) {
      ::close(fd);
      server_->ReportAcceptError(Server::kReserveFailure,
                                 "Accept error: too many open files (" + std::to_string(fd + 1) + " in use, keeping " +
                                     std::to_string(Server::kReservedDescriptors) + " for saves)");
      PauseAccepting(kOutOfDescriptorsDelay);
      return;
    }
    const int error = errno;
    if (error == EAGAIN || error == EWOULDBLOCK) {
      WatchListener(true);
      return;
    }
    if (RetryAtOnce(error)) continue;
    server_->ReportAcceptError(error, "Accept error: " + std::system_category().message(error));
    PauseAccepting(error == EMFILE || error == ENFILE ? kOutOfDescriptorsDelay : kAcceptRetryDelay);
    return;
  }
  // More may wait: they come in the next turn, after the connections' work.
  WatchListener(true);
}

void EventLoop::PauseAccepting(Clock::duration pause) {
  WatchListener(false);
  acceptPause_ = AddTimer(pause, nullptr, TimerKind::kAcceptPause);
}

EventLoop::Timers::iterator EventLoop::AddTimer(Clock::duration after, Connection* connection, TimerKind kind) {
  return timers_.emplace(Clock::now() + after, TimerEntry{connection, kind});
}

void EventLoop::Ended(std::shared_ptr<Connection> connection) { ended_.push_back(std::move(connection)); }

std::optional<EventLoop::Clock::duration> EventLoop::WaitLimit() const {
  if (!scheduled_.empty()) return Clock::duration::zero();
  if (timers_.empty()) return std::nullopt;
  return std::max(timers_.begin()->first - Clock::now(), Clock::duration::zero());
}

// Each connection listed once per turn; one listed again while it settles
// (its turn ended with more to do) is settled in the next turn, after the
// events that turn brings for the others.
void EventLoop::SettleScheduled() {
  // Connections that ended in the last turn may still be listed once more.
  std::vector<std::shared_ptr<Connection>> ended = std::move(ended_);
  ended_.clear();
  std::vector<Connection*> now = std::move(scheduled_);
  scheduled_.clear();
  for (Connection* connection : now) connection->Settle();
  // The list's storage is kept for the next turn.
  if (scheduled_.empty()) {
    now.clear();
    scheduled_.swap(now);
  }
}

void EventLoop::FireTimers() {
  if (timers_.empty()) return;
  const auto now = Clock::now();
  while (!timers_.empty() && timers_.begin()->first <= now) {
    const TimerEntry entry = timers_.begin()->second;
    timers_.erase(timers_.begin());
    if (entry.connection != nullptr) {
      entry.connection->TimerFired(entry.kind);
    } else {
      acceptPause_.reset();
      AcceptReady();
    }
  }
}

EventLoops::EventLoops(size_t count, LoopKind kind) : kind_(kind) {
  if (count == 0) count = 1;
  for (size_t i = 0; i < count; ++i) {
    if (kind == LoopKind::kIoUring) {
      loops_.push_back(std::make_unique<UringLoop>());
    } else {
      loops_.push_back(std::make_unique<EpollLoop>());
    }
  }
}

EventLoops::~EventLoops() { Stop(); }

util::Result<void> EventLoops::Start() {
  for (auto& loop : loops_) {
    if (auto started = loop->Start(); !started.ok()) {
      Stop();
      return started;
    }
  }
  return {};
}

void EventLoops::Stop() {
  for (auto& loop : loops_) loop->Stop();
}

}  // namespace quorvel::server
