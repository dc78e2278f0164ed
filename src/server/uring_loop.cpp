#include "server/uring_loop.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <thread>
#include <utility>

#include "server/server.h"
#include "util/console.h"

namespace quorvel::server {
namespace {

constexpr unsigned kUringQueueEntries = 1024;
constexpr unsigned kUringCompletionEntries = 8192;
// The provided buffers: an idle connection holds none, a busy one a few
// for the length of one turn. A request longer than one is copied on.
constexpr unsigned kUringBufferCount = 256;  // a power of two
constexpr unsigned kUringBufferSize = 4096;
constexpr int kUringBufferGroup = 0;
// Slots of the fixed-file table, at most (the descriptor limit caps it too).
constexpr unsigned kUringMaxFixedFiles = 65536;

// What a completion is for: a connection's pointer with the operation in its
// low bits (connections are aligned well beyond them), or a loop constant.
constexpr uint64_t kUringIgnore = 0;  // cancellations: their result does not matter
constexpr uint64_t kUringWake = 8;
constexpr uint64_t kUringListener = 16;
constexpr uint64_t kUringTagMask = 7;
constexpr unsigned kUringRecv = 1;
constexpr unsigned kUringPayloadRecv = 2;
constexpr unsigned kUringSend = 3;

std::string UringErrorText(const char* what, int negativeErrno) {
  return std::string(what) + ": " + std::strerror(-negativeErrno);
}

// The ring as every loop sets it up: completion work done only inside the
// loop's own wait, in batches, where the kernel allows it; older kernels
// take fewer flags.
int SetUpUring(io_uring& ring) {
  static constexpr unsigned kModes[] = {
      IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN,
      IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_COOP_TASKRUN,
      IORING_SETUP_COOP_TASKRUN,
      0,
  };
  int ret = -EINVAL;
  for (const unsigned mode : kModes) {
    io_uring_params params{};
    params.flags = mode | IORING_SETUP_CQSIZE;
    params.cq_entries = kUringCompletionEntries;
    ret = io_uring_queue_init_params(kUringQueueEntries, &ring, &params);
    // Refused outright (not there, not allowed): no other flags will help.
    if (ret == 0 || ret == -ENOSYS || ret == -EPERM) return ret;
  }
  return ret;
}

// Maps the buffers and registers them with the ring; the failure's errno, negated.
int SetUpUringBuffers(io_uring& ring, io_uring_buf_ring*& bufferRing, char*& buffers) {
  const size_t ringBytes = kUringBufferCount * sizeof(io_uring_buf);
  void* ringMemory = ::mmap(nullptr, ringBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (ringMemory == MAP_FAILED) return -errno;
  void* bufferMemory = ::mmap(nullptr, size_t{kUringBufferCount} * kUringBufferSize, PROT_READ | PROT_WRITE,
                              MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (bufferMemory == MAP_FAILED) {
    const int error = errno;
    ::munmap(ringMemory, ringBytes);
    return -error;
  }
  io_uring_buf_reg reg{};
  reg.ring_addr = reinterpret_cast<uint64_t>(ringMemory);
  reg.ring_entries = kUringBufferCount;
  reg.bgid = kUringBufferGroup;
  if (const int ret = io_uring_register_buf_ring(&ring, &reg, 0); ret != 0) {
    ::munmap(ringMemory, ringBytes);
    ::munmap(bufferMemory, size_t{kUringBufferCount} * kUringBufferSize);
    return ret;
  }
  bufferRing = static_cast<io_uring_buf_ring*>(ringMemory);
  buffers = static_cast<char*>(bufferMemory);
  io_uring_buf_ring_init(bufferRing);
  const int mask = io_uring_buf_ring_mask(kUringBufferCount);
  for (unsigned i = 0; i < kUringBufferCount; ++i) {
    io_uring_buf_ring_add(bufferRing, buffers + size_t{i} * kUringBufferSize, kUringBufferSize,
                          static_cast<unsigned short>(i), mask, static_cast<int>(i));
  }
  io_uring_buf_ring_advance(bufferRing, kUringBufferCount);
  return 0;
}

void FreeUringBuffers(io_uring_buf_ring* bufferRing, char* buffers) {
  if (bufferRing != nullptr) ::munmap(bufferRing, kUringBufferCount * sizeof(io_uring_buf));
  if (buffers != nullptr) ::munmap(buffers, size_t{kUringBufferCount} * kUringBufferSize);
}

// Whether a multishot receive into the provided buffers works on this
// kernel: one byte through a socket pair must come back with more to follow.
std::optional<std::string> TryMultishotReceive(io_uring& ring) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    return UringErrorText("socketpair", -errno);
  }
  std::optional<std::string> failure;
  io_uring_sqe* sqe = io_uring_get_sqe(&ring);
  io_uring_prep_recv_multishot(sqe, pair[0], nullptr, 0, 0);
  sqe->flags |= IOSQE_BUFFER_SELECT;
  sqe->buf_group = kUringBufferGroup;
  io_uring_cqe* cqe = nullptr;
  if (::write(pair[1], "x", 1) != 1) {
    failure = UringErrorText("socketpair write", -errno);
  } else if (const int ret = io_uring_submit_and_wait(&ring, 1); ret < 0) {
    failure = UringErrorText("io_uring_enter", ret);
  } else if (const int got = io_uring_peek_cqe(&ring, &cqe); got != 0 || cqe == nullptr) {
    failure = "multishot receive: no completion";
  } else if (cqe->res < 0) {
    failure = UringErrorText("multishot receive", cqe->res);
  } else if ((cqe->flags & IORING_CQE_F_MORE) == 0 || (cqe->flags & IORING_CQE_F_BUFFER) == 0) {
    failure = "multishot receive: not supported by this kernel";
  }
  ::close(pair[0]);
  ::close(pair[1]);
  return failure;
}

}  // namespace

namespace {

std::optional<std::string> ProbeIoUring() {
  io_uring ring{};
  if (const int ret = SetUpUring(ring); ret != 0) return UringErrorText("io_uring_setup", ret);
  std::optional<std::string> failure;
  if (io_uring_probe* probe = io_uring_get_probe_ring(&ring); probe == nullptr) {
    failure = "io_uring: no operation probe (kernel too old)";
  } else {
    static constexpr std::pair<int, const char*> kNeeded[] = {{IORING_OP_RECV, "recv"},
                                                              {IORING_OP_SEND, "send"},
                                                              {IORING_OP_READ, "read"},
                                                              {IORING_OP_POLL_ADD, "poll"},
                                                              {IORING_OP_ASYNC_CANCEL, "cancel"}};
    for (const auto& [op, name] : kNeeded) {
      if (!failure && !io_uring_opcode_supported(probe, op)) failure = std::string("io_uring lacks ") + name;
    }
    io_uring_free_probe(probe);
  }
  io_uring_buf_ring* bufferRing = nullptr;
  char* buffers = nullptr;
  if (!failure) {
    if (const int ret = SetUpUringBuffers(ring, bufferRing, buffers); ret != 0) {
      failure = UringErrorText("provided buffer ring", ret);
    }
  }
  if (!failure) failure = TryMultishotReceive(ring);
  io_uring_queue_exit(&ring);
  FreeUringBuffers(bufferRing, buffers);
  return failure;
}

}  // namespace

std::optional<std::string> IoUringUnavailable() {
  // The probe's ring lives and dies on a thread of its own. The kernel may
  // leave work for the thread that used a ring, flagged like a pending
  // signal, and a blocking call of that thread with a timeout (a socket with
  // SO_RCVTIMEO) then fails with EINTR: the caller is the server's own thread.
  std::optional<std::string> unavailable;
  std::thread([&unavailable] { unavailable = ProbeIoUring(); }).join();
  return unavailable;
}

UringLoop::~UringLoop() {
  Shutdown();
  if (ringUp_) io_uring_queue_exit(&ring_);
  FreeUringBuffers(bufferRing_, buffers_);
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

util::Result<void> UringLoop::SetUp() {
  if (const int ret = SetUpUring(ring_); ret != 0) return util::Error{UringErrorText("io_uring_setup", ret)};
  ringUp_ = true;
  // One descriptor lookup less per system call; optional.
  io_uring_register_ring_fd(&ring_);
  if (const int ret = SetUpUringBuffers(ring_, bufferRing_, buffers_); ret != 0) {
    return util::Error{UringErrorText("provided buffer ring", ret)};
  }
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC);
  if (wakeFd_ < 0) return util::Error{UringErrorText("eventfd", -errno)};
  ArmWake();
  // A sparse table with a slot for every descriptor the process may have;
  // optional.
  rlimit limit{};
  unsigned slots = kUringMaxFixedFiles;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < slots) slots = static_cast<unsigned>(limit.rlim_cur);
  if (io_uring_register_files_sparse(&ring_, slots) == 0) fixedSlots_ = slots;
  return {};
}

bool UringLoop::RegisterFixed(int fd) {
  return static_cast<unsigned>(fd) < fixedSlots_ &&
         io_uring_register_files_update(&ring_, static_cast<unsigned>(fd), &fd, 1) == 1;
}

void UringLoop::UnregisterFixed(int fd) {
  int none = -1;
  io_uring_register_files_update(&ring_, static_cast<unsigned>(fd), &none, 1);
}

void UringLoop::Wake() {
  if (wakeFd_ < 0) return;
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(wakeFd_, &one, sizeof one);
}

std::shared_ptr<Connection> UringLoop::Adopt(Server& server, int fd) {
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return std::make_shared<UringConnection>(*this, server, fd, Endpoint::Local(fd), Endpoint::Peer(fd));
}

io_uring_sqe* UringLoop::Sqe() {
  io_uring_sqe* sqe = io_uring_get_sqe(&ring_);
  while (sqe == nullptr) {
    io_uring_submit(&ring_);
    sqe = io_uring_get_sqe(&ring_);
  }
  return sqe;
}

void UringLoop::ArmWake() {
  io_uring_sqe* sqe = Sqe();
  io_uring_prep_read(sqe, wakeFd_, &wakeCount_, sizeof wakeCount_, 0);
  io_uring_sqe_set_data64(sqe, kUringWake);
}

// A one-shot poll: its completion accepts a batch, and the batch arms the
// next one, so no readiness is left unseen and none is reported twice.
void UringLoop::WatchListener(bool on) {
  if (!on || listenerPolled_ || listener_ < 0) return;
  io_uring_sqe* sqe = Sqe();
  io_uring_prep_poll_add(sqe, listener_, POLLIN);
  io_uring_sqe_set_data64(sqe, kUringListener);
  listenerPolled_ = true;
}

void UringLoop::ForgetListener() {
  if (!listenerPolled_) return;
  io_uring_sqe* sqe = Sqe();
  io_uring_prep_poll_remove(sqe, kUringListener);
  io_uring_sqe_set_data64(sqe, kUringIgnore);
  io_uring_submit(&ring_);
}

void UringLoop::Run() {
  while (!Stopping()) {
    SettleScheduled();
    Wait();
    unsigned head = 0;
    unsigned seen = 0;
    io_uring_cqe* cqe = nullptr;
    io_uring_for_each_cqe(&ring_, head, cqe) {
      try {
        Complete(*cqe);
      } catch (const std::exception& e) {
        util::PrintLine(std::string("Panic recovered: ") + e.what());
      }
      ++seen;
    }
    io_uring_cq_advance(&ring_, seen);
    if (buffersReturned_ > 0) {
      io_uring_buf_ring_advance(bufferRing_, static_cast<int>(buffersReturned_));
      buffersReturned_ = 0;
    }
    FireTimers();
  }
}

void UringLoop::Wait() {
  int ret = 0;
  const auto limit = WaitLimit();
  if (limit && *limit == Clock::duration::zero()) {
    // Connections wait for their next turn: collect what is ready, without waiting.
    ret = io_uring_submit_and_get_events(&ring_);
  } else if (limit) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(*limit).count();
    __kernel_timespec timeout{ns / 1'000'000'000, ns % 1'000'000'000};
    io_uring_cqe* cqe = nullptr;
    ret = io_uring_submit_and_wait_timeout(&ring_, &cqe, 1, &timeout, nullptr);
  } else {
    ret = io_uring_submit_and_wait(&ring_, 1);
  }
  if (ret < 0 && ret != -EINTR && ret != -ETIME && ret != -EBUSY && ret != -EAGAIN) {
    util::PrintLine(UringErrorText("Panic recovered: io_uring_enter", ret));
  }
}

void UringLoop::Complete(const io_uring_cqe& cqe) {
  const uint64_t data = cqe.user_data;
  if (data == kUringIgnore) return;
  if (data == kUringWake) {
    ArmWake();
    RunPosted();
    return;
  }
  if (data == kUringListener) {
    listenerPolled_ = false;
    AcceptReady();
    return;
  }
  auto* connection = reinterpret_cast<UringConnection*>(data & ~kUringTagMask);
  switch (static_cast<unsigned>(data & kUringTagMask)) {
    case kUringRecv: {
      if ((cqe.flags & IORING_CQE_F_BUFFER) == 0) {
        connection->Received(cqe.res, nullptr, (cqe.flags & IORING_CQE_F_MORE) != 0);
        break;
      }
      const auto id = static_cast<unsigned short>(cqe.flags >> IORING_CQE_BUFFER_SHIFT);
      char* buffer = buffers_ + size_t{id} * kUringBufferSize;
      // The buffer goes back to the kernel whatever the connection does with it.
      io_uring_buf_ring_add(bufferRing_, buffer, kUringBufferSize, id, io_uring_buf_ring_mask(kUringBufferCount),
                            static_cast<int>(buffersReturned_++));
      connection->Received(cqe.res, buffer, (cqe.flags & IORING_CQE_F_MORE) != 0);
      break;
    }
    case kUringPayloadRecv:
      connection->ReceivedIntoPayload(cqe.res);
      break;
    case kUringSend:
      connection->Sent(cqe.res);
      break;
    default:
      break;
  }
}

}  // namespace quorvel::server
