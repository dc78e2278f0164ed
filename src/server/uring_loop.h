#pragma once

#include <liburing.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "server/connection.h"
#include "server/event_loops.h"
#include "util/mutex.h"

namespace quorvel::server {

// Why io_uring cannot serve the command port on this machine (the kernel
// lacks it or a part this loop needs, or refuses it: kernel.io_uring_disabled,
// a seccomp filter), or nothing when it can. Tries what a loop sets up.
std::optional<std::string> IoUringUnavailable();

class UringConnection;

// An event loop on io_uring, one ring per loop thread. Each turn it settles
// the connections that have something to do (their sends, receives to arm
// or cancel, the requests they hold), then submits all of that and waits for
// completions in one system call, and handles every completion ready.
// Clients' bytes arrive through one multishot receive per connection into
// buffers the loop provides to the kernel (a buffer ring shared by its
// connections), so an idle connection holds no buffer; a large payload is
// received straight into its own storage instead.
//
// Thread safety: everything but Post, Start and Stop runs on the loop's
// thread. A connection lives until its last operation has completed: the
// kernel may write into its buffers until then.
class UringLoop final : public EventLoop {
 public:
  using Clock = std::chrono::steady_clock;
  enum class TimerKind { kAuthDeadline, kReplyDelay };
  struct TimerEntry {
    UringConnection* connection;
    TimerKind kind;
  };
  using Timers = std::multimap<Clock::time_point, TimerEntry>;

  UringLoop() = default;
  ~UringLoop() override;

  util::Result<void> Start() override;
  void Stop() override;
  void Post(std::move_only_function<void()> work) override;
  std::shared_ptr<Connection> Adopt(Server& server, int fd) override;

  // For its connections, on the loop's thread.
  // A submission entry; submits the queue first when it is full.
  io_uring_sqe* Sqe();
  // Has the connection settled before the loop next waits.
  void Schedule(UringConnection* connection);
  Timers::iterator AddTimer(Clock::duration after, UringConnection* connection, TimerKind kind);
  void CancelTimer(Timers::iterator timer) { timers_.erase(timer); }
  // Keeps an ended connection until no settle can reach it any more.
  void Ended(std::shared_ptr<Connection> connection) { ended_.push_back(std::move(connection)); }

 private:
  // Sets up the ring, its buffers and the wake descriptor on the loop's
  // thread (the ring accepts submissions from its creator only).
  util::Result<void> SetUp();
  void Run();
  void SettleScheduled();
  void Wait();
  void Complete(const io_uring_cqe& cqe);
  void ArmWake();
  void RunPosted();
  void FireTimers();

  io_uring ring_{};
  bool ringUp_ = false;
  io_uring_buf_ring* bufferRing_ = nullptr;
  char* buffers_ = nullptr;
  unsigned buffersReturned_ = 0;  // given back since the ring's tail last moved
  int wakeFd_ = -1;
  uint64_t wakeCount_ = 0;  // the wake descriptor's read lands here
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  util::Mutex postMu_;
  std::vector<std::move_only_function<void()>> posted_ ABSL_GUARDED_BY(postMu_);
  bool wakeSent_ ABSL_GUARDED_BY(postMu_) = false;
  std::vector<UringConnection*> scheduled_;
  std::vector<std::shared_ptr<Connection>> ended_;
  Timers timers_;
};

// A connection on an io_uring loop. Its completions and timers make it
// ready; each turn it is settled once (Settle): it serves what it holds,
// hands its replies to one send, and arms or cancels its receive.
class UringConnection final : public Connection {
 public:
  UringConnection(UringLoop& loop, Server& server, int fd, const asio::ip::tcp::endpoint& local,
                  const asio::ip::tcp::endpoint& remote);
  ~UringConnection() override;

  void Start() override;
  void CloseFromServer() override;

  // On the loop's thread: a completion of the multishot receive (data: the
  // provided buffer with res bytes, or null), of a receive into a large
  // payload, of a send; a timer that expired.
  void Received(int res, const char* data, bool more);
  void ReceivedIntoPayload(int res);
  void Sent(int res);
  void TimerFired(UringLoop::TimerKind kind);
  // Serves what it can, then queues its operations; ends the connection once
  // it is closing and nothing is in flight (it may then be gone).
  void Settle();

 private:
  // Lists the connection for the loop's next turn, once however often asked.
  void ScheduleTurn() {
    if (scheduled_) return;
    scheduled_ = true;
    loop_.Schedule(this);
  }
  void Serve();
  void Authenticated() override;
  void StartSend();
  void SubmitSend();
  bool OutputBacklogged() const { return sendInFlight_ && out_.size() >= kFlushBytes; }
  void UpdateReceive();
  void ArmReceive();
  void ReceiveIntoPayload();
  void Cancel(unsigned tag);
  void BeginDeferred();
  void RunDeferredWork();
  void DeferredReplied(std::string reply);
  void ClosedByServer();
  void ReadEnded(const std::error_code& ec);
  // A failure of this connection's own (out of memory): it ends at once.
  void Panicked(const std::exception& e);
  // Prints what an ended connection must, once its replies are out.
  void FinishEnding();
  void BeginClose();
  void CancelTimers();
  void Finish();

  UringLoop& loop_;
  int fd_;
  // Itself, from Start until it ends: what owns it while the loop serves it.
  std::shared_ptr<Connection> self_;
  // The replies the send in flight carries, and how far it has got.
  std::string sending_;
  size_t sent_ = 0;
  std::optional<UringLoop::Timers::iterator> authTimer_;
  std::optional<UringLoop::Timers::iterator> delayTimer_;
  bool scheduled_ = false;  // listed for the loop's next turn (ScheduleTurn)
  bool recvArmed_ = false;  // the multishot receive is in flight
  bool recvCancelled_ = false;
  bool payloadRecv_ = false;  // a receive into a large payload is in flight
  bool sendInFlight_ = false;
  bool awaitingBytes_ = false;  // served all it holds: it waits for the client
  bool inputChanged_ = false;   // bytes, or the end of the stream, came since
  bool readEnded_ = false;
  bool waitingReply_ = false;  // a deferred reply has not come yet
  bool ending_ = false;        // ends once its replies are out
  bool closing_ = false;       // ends once nothing is in flight
  bool finished_ = false;
};

}  // namespace quorvel::server
