#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <utility>

#include "server/server.h"
#include "server/uring_loop.h"

namespace quorvel::server {
namespace {

// Operation tags in a completion's user data (as the loop reads them).
constexpr unsigned kUringConnRecv = 1;
constexpr unsigned kUringConnPayloadRecv = 2;
constexpr unsigned kUringConnSend = 3;
// A send's length must fit the submission's 32 bits.
constexpr size_t kUringMaxSend = size_t{1} << 30;

}  // namespace

UringConnection::UringConnection(UringLoop& loop, Server& server, int fd, const Endpoint& local, const Endpoint& remote)
    : Connection(loop, server, fd, local, remote), fixed_(loop.RegisterFixed(fd)) {}

// A connection that never started still holds its slot.
UringConnection::~UringConnection() { ReleaseSocket(); }

void UringConnection::ReleaseSocket() {
  if (!fixed_) return;
  fixed_ = false;
  Ring().UnregisterFixed(fd_);
  // A kernel may let go of a file taken out of the table only later: the
  // client sees the end now.
  ::shutdown(fd_, SHUT_RDWR);
}

void UringConnection::Received(int res, const char* data, bool more) {
  if (!more) {
    recvArmed_ = false;
    recvCancelled_ = false;
  }
  if (res > 0 && data != nullptr) {
    if (!closing_) {
      try {
        input_.Append(data, static_cast<size_t>(res));
        inputChanged_ = true;
        turnBytes_ += static_cast<size_t>(res);
      } catch (const std::exception& e) {
        Panicked(e);
      }
    }
  } else if (res == 0) {
    ReadEnded(0);
  } else if (res != -ENOBUFS && res != -ECANCELED && res != -EINTR) {
    // Out of provided buffers, the receive is simply armed again.
    ReadEnded(-res);
  }
  ScheduleTurn();
}

void UringConnection::ReceivedIntoPayload(int res) {
  payloadRecv_ = false;
  input_.Received(res > 0 ? static_cast<size_t>(res) : 0);
  if (res > 0) {
    turnBytes_ += static_cast<size_t>(res);
    inputChanged_ = true;
  } else if (res == 0) {
    ReadEnded(0);
  } else if (res != -ECANCELED && res != -EINTR && res != -EAGAIN) {
    ReadEnded(-res);
  }
  ScheduleTurn();
}

void UringConnection::Sent(int res) {
  sendInFlight_ = false;
  if (res > 0) sent_ += static_cast<size_t>(res);
  const bool retry = res == -EINTR || res == -EAGAIN;
  if (!closing_ && (retry || (res > 0 && sent_ < sending_.size()))) {
    SubmitSend();  // the rest of a short send
    return;
  }
  SendOver(res <= 0 && !retry);
}

void UringConnection::StartSend() {
  if (sendInFlight_ || out_.empty()) return;
  // The pending replies become the send in flight; the buffer that carried
  // the last one collects the next.
  sending_.swap(out_);
  sent_ = 0;
  SubmitSend();
}

void UringConnection::SubmitSend() {
  io_uring_sqe* sqe = Ring().Sqe();
  const size_t size = std::min(sending_.size() - sent_, kUringMaxSend);
  io_uring_prep_send(sqe, fd_, sending_.data() + sent_, size, MSG_NOSIGNAL);
  Target(sqe);
  io_uring_sqe_set_data64(sqe, reinterpret_cast<uint64_t>(this) | kUringConnSend);
  sendInFlight_ = true;
}

void UringConnection::UpdateReceive() {
  const bool wanted = ReceiveWanted();
  if (input_.ReceivingIntoPayload()) {
    // A large payload is received into its own storage, not through the loop's buffers.
    if (recvArmed_) {
      Cancel(kUringConnRecv);
    } else if (wanted && !payloadRecv_) {
      ReceiveIntoPayload();
    }
    return;
  }
  if (wanted) {
    if (!recvArmed_ && !payloadRecv_) ArmReceive();
  } else if (recvArmed_) {
    Cancel(kUringConnRecv);
  }
}

void UringConnection::ArmReceive() {
  io_uring_sqe* sqe = Ring().Sqe();
  io_uring_prep_recv_multishot(sqe, fd_, nullptr, 0, 0);
  Target(sqe);
  sqe->flags |= IOSQE_BUFFER_SELECT;
  sqe->buf_group = 0;
  io_uring_sqe_set_data64(sqe, reinterpret_cast<uint64_t>(this) | kUringConnRecv);
  recvArmed_ = true;
}

void UringConnection::ReceiveIntoPayload() {
  const std::span<char> room = input_.ReadRoom();
  io_uring_sqe* sqe = Ring().Sqe();
  io_uring_prep_recv(sqe, fd_, room.data(), room.size(), 0);
  Target(sqe);
  io_uring_sqe_set_data64(sqe, reinterpret_cast<uint64_t>(this) | kUringConnPayloadRecv);
  payloadRecv_ = true;
}

void UringConnection::Cancel(unsigned tag) {
  if (tag == kUringConnRecv) {
    if (recvCancelled_) return;
    recvCancelled_ = true;
  }
  io_uring_sqe* sqe = Ring().Sqe();
  io_uring_prep_cancel64(sqe, reinterpret_cast<uint64_t>(this) | tag, 0);
  io_uring_sqe_set_data64(sqe, 0);  // its own result does not matter
}

// The connection ends once all of it has completed, since until then the
// kernel may still use its buffers.
void UringConnection::CancelIo() {
  if (recvArmed_) Cancel(kUringConnRecv);
  if (payloadRecv_) Cancel(kUringConnPayloadRecv);
  if (sendInFlight_) Cancel(kUringConnSend);
}

}  // namespace quorvel::server
