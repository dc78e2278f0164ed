#pragma once

#include <liburing.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "server/connection.h"
#include "server/event_loops.h"

namespace quorvel::server {

// Why io_uring cannot serve the command port on this machine (the kernel
// lacks it or a part this loop needs, or refuses it: kernel.io_uring_disabled,
// a seccomp filter), or nothing when it can. Tries what a loop sets up.
std::optional<std::string> IoUringUnavailable();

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
  UringLoop() = default;
  ~UringLoop() override;

  // For its connections, on the loop's thread.
  // A submission entry; submits the queue first when it is full.
  io_uring_sqe* Sqe();
  // Registers the socket as the ring's fixed file numbered as the
  // descriptor, so no operation on it takes and drops a file reference:
  // false when the table has no such slot (the descriptor is used as it is).
  bool RegisterFixed(int fd);
  void UnregisterFixed(int fd);

 private:
  // Sets up the ring, its buffers and the wake descriptor on the loop's
  // thread (the ring accepts submissions from its creator only).
  util::Result<void> SetUp() override;
  void Run() override;
  void Wake() override;
  int AcceptFlags() const override { return 0; }
  std::shared_ptr<Connection> Adopt(Server& server, int fd) override;
  void WatchListener(bool on) override;
  void ForgetListener() override;
  void Wait();
  void Complete(const io_uring_cqe& cqe);
  void ArmWake();

  io_uring ring_{};
  bool ringUp_ = false;
  io_uring_buf_ring* bufferRing_ = nullptr;
  char* buffers_ = nullptr;
  unsigned buffersReturned_ = 0;  // given back since the ring's tail last moved
  int wakeFd_ = -1;
  uint64_t wakeCount_ = 0;       // the wake descriptor's read lands here
  bool listenerPolled_ = false;  // a poll of the listener is in flight
  unsigned fixedSlots_ = 0;      // of the sparse fixed-file table; 0 without one
};

// A connection on an io_uring loop. Its completions only note what happened
// and list it for the turn: it acts on all of them at once when it settles,
// handing its replies to one send and arming or cancelling its receive.
class UringConnection final : public Connection {
 public:
  UringConnection(UringLoop& loop, Server& server, int fd, const Endpoint& local, const Endpoint& remote);
  ~UringConnection() override;

  // On the loop's thread: a completion of the multishot receive (data: the
  // provided buffer with res bytes, or null), of a receive into a large
  // payload, of a send.
  void Received(int res, const char* data, bool more);
  void ReceivedIntoPayload(int res);
  void Sent(int res);

 private:
  UringLoop& Ring() const { return static_cast<UringLoop&>(loop_); }
  void StartSend() override;
  void UpdateReceive() override;
  void CancelIo() override;
  bool IoInFlight() const override { return recvArmed_ || payloadRecv_ || sendInFlight_; }
  void ReleaseSocket() override;
  // Points the submission at the socket, a fixed file where it is one.
  void Target(io_uring_sqe* sqe) const {
    if (fixed_) sqe->flags |= IOSQE_FIXED_FILE;
  }
  void SubmitSend();
  void ArmReceive();
  void ReceiveIntoPayload();
  void Cancel(unsigned tag);

  bool recvArmed_ = false;  // the multishot receive is in flight
  bool recvCancelled_ = false;
  bool payloadRecv_ = false;  // a receive into a large payload is in flight
  bool fixed_ = false;        // the socket is the ring's fixed file numbered fd_
};

}  // namespace quorvel::server
