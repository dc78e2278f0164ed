#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "util/mutex.h"
#include "util/result.h"

namespace quorvel::server {

class Connection;
class Server;

// How a loop learns what its sockets are ready for.
enum class LoopKind {
  kEpoll,    // readiness through epoll
  kIoUring,  // completions through io_uring: a batch of sockets' work per system call
};

std::string_view LoopKindName(LoopKind kind);

// One event loop on a thread of its own, with a listening socket of its own
// on the command port (all of them bound with SO_REUSEPORT, so the kernel
// spreads new connections over the loops and none queues behind another
// loop's accepting). What both kinds share lives here: work posted from
// other threads, timers, the connections listed for the next turn, and the
// accepting. Each kind waits in its own way and moves its sockets' bytes.
//
// Thread safety: Start, Listen, CloseListener, Stop, Post and Connections
// are thread-safe; everything else runs on the loop's thread. Its
// connections are created, run and ended on that thread only.
class EventLoop {
 public:
  using Clock = std::chrono::steady_clock;
  enum class TimerKind { kAuthDeadline, kReplyDelay, kAcceptPause };
  struct TimerEntry {
    Connection* connection;  // null for the loop's own (kAcceptPause)
    TimerKind kind;
  };
  using Timers = std::multimap<Clock::time_point, TimerEntry>;

  virtual ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Starts the loop's thread; the failure when the loop cannot run.
  util::Result<void> Start();
  // Stops the loop and joins its thread. Work still posted is dropped.
  void Stop();
  // Runs work on the loop's thread.
  void Post(std::move_only_function<void()> work);
  // Accepts the server's connections from `listener` (a non-blocking
  // listening socket, which the loop now owns), once the loop runs.
  void Listen(Server& server, int listener);
  // Closes the listening socket on the loop's thread; returns once it is
  // closed, so no client can connect through it any more.
  void CloseListener();
  // Connections this loop serves now.
  int64_t Connections() const { return connections_.load(std::memory_order_relaxed); }

  // For its connections, on the loop's thread.
  // Has the connection settled before the loop next waits.
  void Schedule(Connection* connection) { scheduled_.push_back(connection); }
  Timers::iterator AddTimer(Clock::duration after, Connection* connection, TimerKind kind);
  void CancelTimer(Timers::iterator timer) { timers_.erase(timer); }
  // Keeps an ended connection until no settle or event can reach it any more.
  void Ended(std::shared_ptr<Connection> connection);
  // A connection of this loop began or ended.
  void Counted(int delta) { connections_.fetch_add(delta, std::memory_order_relaxed); }

 protected:
  EventLoop() = default;

  // On the loop's thread before it runs: what the kind needs of the kernel.
  virtual util::Result<void> SetUp() = 0;
  // Turns until Stopping(): SettleScheduled, a wait no longer than
  // WaitLimit, the events, FireTimers.
  virtual void Run() = 0;
  // From any thread: makes the loop's wait return so it runs posted work.
  virtual void Wake() = 0;
  // Flags for accept4 beyond SOCK_CLOEXEC.
  virtual int AcceptFlags() const = 0;
  // A connection for an accepted descriptor, not yet started; null when it
  // cannot be served (the descriptor is then closed and the reason printed).
  virtual std::shared_ptr<Connection> Adopt(Server& server, int fd) = 0;
  // Whether the loop is to be told when the listener has connections
  // waiting (AcceptReady); off while accepting pauses.
  virtual void WatchListener(bool on) = 0;
  // The listener is about to be closed: the kind lets go of it.
  virtual void ForgetListener() {}

  bool Stopping() const { return stopping_.load(std::memory_order_acquire); }
  bool HasScheduled() const { return !scheduled_.empty(); }
  // How long the next wait may last: not at all while connections are
  // listed, until the first timer, or without end (nullopt).
  std::optional<Clock::duration> WaitLimit() const;
  void SettleScheduled();
  void RunPosted();
  void FireTimers();
  // The listener has connections waiting: accept a batch of them.
  void AcceptReady();
  // Called by the kind's destructor, before its own members go.
  void Shutdown();

  int listener_ = -1;

 private:
  void PauseAccepting(Clock::duration pause);
  void CloseListenerNow();

  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> running_{false};
  std::atomic<int64_t> connections_{0};
  util::Mutex postMu_;
  std::vector<std::move_only_function<void()>> posted_ ABSL_GUARDED_BY(postMu_);
  bool wakeSent_ ABSL_GUARDED_BY(postMu_) = false;
  std::vector<Connection*> scheduled_;
  std::vector<std::shared_ptr<Connection>> ended_;
  Timers timers_;
  Server* server_ = nullptr;  // set by Listen
  std::optional<Timers::iterator> acceptPause_;
};

// One loop per usable CPU, all of one kind; a connection stays on the loop
// that accepted it for its whole life.
class EventLoops {
 public:
  EventLoops(size_t count, LoopKind kind);
  ~EventLoops();

  util::Result<void> Start();
  // Stops every loop and joins its thread.
  void Stop();

  size_t Count() const { return loops_.size(); }
  EventLoop& At(size_t i) { return *loops_[i]; }
  LoopKind Kind() const { return kind_; }

 private:
  LoopKind kind_;
  std::vector<std::unique_ptr<EventLoop>> loops_;
};

}  // namespace quorvel::server
