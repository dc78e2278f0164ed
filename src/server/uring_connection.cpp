#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <utility>

#include "server/server.h"
#include "server/uring_loop.h"
#include "util/console.h"

namespace quorvel::server {
namespace {

// Operation tags in a completion's user data (as the loop reads them).
constexpr unsigned kUringConnRecv = 1;
constexpr unsigned kUringConnPayloadRecv = 2;
constexpr unsigned kUringConnSend = 3;
// A send's length must fit the submission's 32 bits.
constexpr size_t kUringMaxSend = size_t{1} << 30;
// What the buffer of a finished send keeps: more while the client is busy
// than once it waits.
constexpr size_t kUringKeptSendBytes = 2 * Connection::kFlushBytes;
constexpr size_t kUringIdleSendBytes = 4096;

}  // namespace

UringConnection::UringConnection(UringLoop& loop, Server& server, int fd, const asio::ip::tcp::endpoint& local,
                                 const asio::ip::tcp::endpoint& remote)
    : Connection(server, local, remote), loop_(loop), fd_(fd) {}

UringConnection::~UringConnection() {
  if (fd_ >= 0) ::close(fd_);
}

void UringConnection::Start() {
  self_ = shared_from_this();
  if (!session_.authenticated) {
    authTimer_ = loop_.AddTimer(kAuthDeadline, this, UringLoop::TimerKind::kAuthDeadline);
  }
  ScheduleTurn();
}

void UringConnection::CloseFromServer() {
  loop_.Post([self = shared_from_this()] { static_cast<UringConnection&>(*self).ClosedByServer(); });
}

void UringConnection::Authenticated() {
  if (authTimer_) loop_.CancelTimer(*std::exchange(authTimer_, std::nullopt));
}

// Completions only note what happened and list the connection: it acts on
// all of them at once when it settles.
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
    ReadEnded(asio::error::eof);
  } else if (res != -ENOBUFS && res != -ECANCELED && res != -EINTR) {
    // Out of provided buffers, the receive is simply armed again.
    ReadEnded(std::error_code(-res, asio::error::get_system_category()));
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
    ReadEnded(asio::error::eof);
  } else if (res != -ECANCELED && res != -EINTR && res != -EAGAIN) {
    ReadEnded(std::error_code(-res, asio::error::get_system_category()));
  }
  ScheduleTurn();
}

void UringConnection::ReadEnded(const std::error_code& ec) {
  if (readEnded_) return;
  readEnded_ = true;
  readError_ = ec;
  inputChanged_ = true;
}

void UringConnection::Sent(int res) {
  sendInFlight_ = false;
  if (res > 0) sent_ += static_cast<size_t>(res);
  const bool retry = res == -EINTR || res == -EAGAIN;
  if (!closing_ && (retry || (res > 0 && sent_ < sending_.size()))) {
    SubmitSend();  // the rest of a short send
    return;
  }
  if (res <= 0 && !retry) {
    // The client is gone: what waits for it cannot be delivered, and its
    // receive reports why.
    out_.clear();
  }
  sending_.clear();
  sent_ = 0;
  if (sending_.capacity() > kUringKeptSendBytes) std::string().swap(sending_);
  ScheduleTurn();
}

void UringConnection::TimerFired(UringLoop::TimerKind kind) {
  if (kind == UringLoop::TimerKind::kAuthDeadline) {
    authTimer_.reset();
    if (session_.authenticated || closing_) return;
    authExpired_ = true;
    server_.AuthDeadlinePassed(session_.peer);
    BeginClose();
    return;
  }
  delayTimer_.reset();
  RunDeferredWork();
}

void UringConnection::Settle() {
  scheduled_ = false;
  if (finished_) return;
  if (!closing_) {
    try {
      Serve();
      StartSend();
      if (!closing_) UpdateReceive();  // a large payload's room is reserved here
    } catch (const std::exception& e) {
      Panicked(e);
    }
  }
  if (closing_) {
    if (!recvArmed_ && !payloadRecv_ && !sendInFlight_ && !waitingReply_) Finish();  // `this` may be gone
    return;
  }
  NewTurn();
  if (awaitingBytes_ && !sendInFlight_) {
    ReleaseIdleMemory();
    if (sending_.capacity() > kUringIdleSendBytes) std::string().swap(sending_);
  }
}

void UringConnection::Serve() {
  // Nothing came since it found no whole request: it still waits for the
  // client, whatever the server does meanwhile (a stop closes such a one).
  if (awaitingBytes_ && !inputChanged_) return;
  awaitingBytes_ = false;
  inputChanged_ = false;
  while (!closing_ && !waitingReply_) {
    if (ending_) {
      StartSend();
      if (!sendInFlight_) FinishEnding();
      return;
    }
    if (out_.size() >= kFlushBytes) StartSend();
    // The client is not reading its replies: read none of its requests meanwhile.
    if (OutputBacklogged()) return;
    switch (RunBufferedRequests()) {
      case Stop::NeedBytes:
        if (readEnded_) {
          ReportReadEnd();
          ending_ = true;  // a client that half-closed still gets its replies
          break;
        }
        awaitingBytes_ = true;
        return;
      case Stop::Flush:
        StartSend();
        break;
      case Stop::Yield:
        ScheduleTurn();
        return;
      case Stop::Deferred:
        // The replies before it go out first; its own reply follows them,
        // and the rest of the batch runs after it.
        StartSend();
        BeginDeferred();
        return;
      case Stop::End:
      case Stop::ReadEnded:
        ending_ = true;
        break;
    }
  }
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
  io_uring_sqe* sqe = loop_.Sqe();
  const size_t size = std::min(sending_.size() - sent_, kUringMaxSend);
  io_uring_prep_send(sqe, fd_, sending_.data() + sent_, size, MSG_NOSIGNAL);
  io_uring_sqe_set_data64(sqe, reinterpret_cast<uint64_t>(this) | kUringConnSend);
  sendInFlight_ = true;
}

// Receives while the client is waited for, or while what it sent ahead is
// under a turn's worth and its replies are not backed up; otherwise what is
// held must be served first.
void UringConnection::UpdateReceive() {
  const bool wanted =
      !ending_ && !readEnded_ && (awaitingBytes_ || (!OutputBacklogged() && input_.Pending().size() < kBytesPerTurn));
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
  io_uring_sqe* sqe = loop_.Sqe();
  io_uring_prep_recv_multishot(sqe, fd_, nullptr, 0, 0);
  sqe->flags |= IOSQE_BUFFER_SELECT;
  sqe->buf_group = 0;
  io_uring_sqe_set_data64(sqe, reinterpret_cast<uint64_t>(this) | kUringConnRecv);
  recvArmed_ = true;
}

void UringConnection::ReceiveIntoPayload() {
  const std::span<char> room = input_.ReadRoom();
  io_uring_sqe* sqe = loop_.Sqe();
  io_uring_prep_recv(sqe, fd_, room.data(), room.size(), 0);
  io_uring_sqe_set_data64(sqe, reinterpret_cast<uint64_t>(this) | kUringConnPayloadRecv);
  payloadRecv_ = true;
}

void UringConnection::Cancel(unsigned tag) {
  if (tag == kUringConnRecv) {
    if (recvCancelled_) return;
    recvCancelled_ = true;
  }
  io_uring_sqe* sqe = loop_.Sqe();
  io_uring_prep_cancel64(sqe, reinterpret_cast<uint64_t>(this) | tag, 0);
  io_uring_sqe_set_data64(sqe, 0);  // its own result does not matter
}

void UringConnection::BeginDeferred() {
  waitingReply_ = true;
  if (const auto delay = std::exchange(session_.replyDelay, {}); delay.count() > 0) {
    delayTimer_ = loop_.AddTimer(delay, this, UringLoop::TimerKind::kReplyDelay);
    return;
  }
  RunDeferredWork();
}

void UringConnection::RunDeferredWork() {
  DeferredReply work = std::exchange(deferred_, nullptr);
  work([self = shared_from_this(), loop = &loop_](std::string reply) mutable {
    // Back on the connection's own loop, whichever thread finished the work.
    loop->Post([self = std::move(self), reply = std::move(reply)]() mutable {
      static_cast<UringConnection&>(*self).DeferredReplied(std::move(reply));
    });
  });
}

void UringConnection::DeferredReplied(std::string reply) {
  waitingReply_ = false;
  if (!closing_) out_.append(reply);
  if (!finished_) ScheduleTurn();
}

void UringConnection::ClosedByServer() {
  if (closing_) return;
  closedByServer_ = true;
  // Only a connection waiting for its client has a read to fail; one busy
  // with a reply ends without a word.
  if (awaitingBytes_ && !ending_ && !readEnded_) util::PrintLine("Parse error: " + ReadErrorText({}));
  BeginClose();
}

void UringConnection::Panicked(const std::exception& e) {
  util::PrintLine(std::string("Panic recovered: ") + e.what());
  BeginClose();
}

void UringConnection::FinishEnding() {
  if (failure_) {
    try {
      std::rethrow_exception(std::exchange(failure_, nullptr));
    } catch (const std::exception& e) {
      util::PrintLine(std::string("Panic recovered: ") + e.what());
    } catch (...) {
      util::PrintLine("Panic recovered: unknown failure");
    }
  }
  if (!endLine_.empty()) util::PrintLine(endLine_);
  BeginClose();
}

// Cancels what is in flight; the connection ends once all of it has
// completed, since until then the kernel may still use its buffers.
void UringConnection::BeginClose() {
  if (closing_) return;
  closing_ = true;
  CancelTimers();
  if (recvArmed_) Cancel(kUringConnRecv);
  if (payloadRecv_) Cancel(kUringConnPayloadRecv);
  if (sendInFlight_) Cancel(kUringConnSend);
  ScheduleTurn();
}

void UringConnection::CancelTimers() {
  if (authTimer_) loop_.CancelTimer(*std::exchange(authTimer_, std::nullopt));
  if (delayTimer_) {
    // A held-back reply must not hold up the end: its work is never run.
    loop_.CancelTimer(*std::exchange(delayTimer_, std::nullopt));
    deferred_ = nullptr;
    waitingReply_ = false;
  }
}

void UringConnection::Finish() {
  finished_ = true;
  ::close(fd_);
  fd_ = -1;
  // The loop keeps it until no settle can reach it; the server lets it go.
  loop_.Ended(std::move(self_));
  server_.ConnectionFinished(this);
}

}  // namespace quorvel::server
