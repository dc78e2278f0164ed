#include "server/epoll_loop.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <exception>
#include <string>
#include <system_error>

#include "server/server.h"
#include "util/console.h"

namespace quorvel::server {
namespace {

// What the buffer of a finished write keeps while the client is busy.
constexpr size_t kKeptReplyBytes = 2 * Connection::kFlushBytes;

bool WouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

std::string ErrnoText(const char* what, int error) {
  return std::string(what) + ": " + std::system_category().message(error);
}

}  // namespace

EpollLoop::~EpollLoop() {
  Shutdown();
  if (epoll_ >= 0) ::close(epoll_);
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

util::Result<void> EpollLoop::SetUp() {
  epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (epoll_ < 0) return util::Error{ErrnoText("epoll_create1", errno)};
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd_ < 0) return util::Error{ErrnoText("eventfd", errno)};
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.ptr = &wakeFd_;
  if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, wakeFd_, &event) != 0) return util::Error{ErrnoText("epoll_ctl", errno)};
  return {};
}

void EpollLoop::Wake() {
  if (wakeFd_ < 0) return;
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(wakeFd_, &one, sizeof one);
}

int EpollLoop::AcceptFlags() const { return SOCK_NONBLOCK; }

bool EpollLoop::Register(int fd, void* owner) {
  epoll_event event{};
  event.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  event.data.ptr = owner;
  return ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) == 0;
}

std::shared_ptr<Connection> EpollLoop::Adopt(Server& server, int fd) {
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  auto connection = std::make_shared<EpollConnection>(*this, server, fd, Endpoint::Local(fd), Endpoint::Peer(fd));
  if (!Register(fd, connection.get())) {
    util::PrintLine("Accept error: " + std::system_category().message(errno));
    return nullptr;  // its descriptor closes with it
  }
  return connection;
}

void EpollLoop::WatchListener(bool on) {
  if (listener_ < 0 || (listenerAdded_ && listenerWatched_ == on)) return;
  epoll_event event{};
  event.events = on ? uint32_t{EPOLLIN} : 0u;
  event.data.ptr = &listener_;
  const int op = listenerAdded_ ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
  if (::epoll_ctl(epoll_, op, listener_, &event) == 0) {
    listenerAdded_ = true;
    listenerWatched_ = on;
  }
}

void EpollLoop::ForgetListener() {
  // Its registration goes with its descriptor.
  listenerAdded_ = false;
  listenerWatched_ = false;
}

void EpollLoop::Run() {
  while (!Stopping()) {
    SettleScheduled();
    Wait();
    FireTimers();
  }
}

void EpollLoop::Wait() {
  int timeout = -1;
  if (const auto limit = WaitLimit()) {
    // Rounded up: a timer is never fired early.
    timeout = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(*limit).count());
  }
  const int n = ::epoll_wait(epoll_, events_.data(), kMaxEvents, timeout);
  if (n < 0) {
    if (errno != EINTR) util::PrintLine("Panic recovered: " + ErrnoText("epoll_wait", errno));
    return;
  }
  for (int i = 0; i < n; ++i) {
    const epoll_event& event = events_[static_cast<size_t>(i)];
    try {
      if (event.data.ptr == &wakeFd_) {
        uint64_t count = 0;
        [[maybe_unused]] const ssize_t got = ::read(wakeFd_, &count, sizeof count);
        RunPosted();
      } else if (event.data.ptr == &listener_) {
        AcceptReady();
      } else {
        static_cast<EpollConnection*>(event.data.ptr)->Ready(event.events);
      }
    } catch (const std::exception& e) {
      util::PrintLine(std::string("Panic recovered: ") + e.what());
    }
  }
}

EpollConnection::EpollConnection(EpollLoop& loop, Server& server, int fd, const Endpoint& local, const Endpoint& remote)
    : Connection(loop, server, fd, local, remote) {}

// Events only note what the socket is ready for; the connection acts on
// them when it settles. A send waiting for room goes on at once.
void EpollConnection::Ready(uint32_t events) {
  if (closing_) return;
  if ((events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) peerClosed_ = true;
  if ((events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) {
    readable_ = true;
    inputChanged_ = true;
    ScheduleTurn();
  }
  if (sendInFlight_ && (events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) != 0) WriteSending();
}

// Sends `bytes` from `at` on until all are sent, the socket is full or the
// send fails; `at` moves past what went.
EpollConnection::SendEnd EpollConnection::SendFrom(const std::string& bytes, size_t& at) {
  while (at < bytes.size()) {
    const ssize_t n = ::send(fd_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (n > 0) {
      at += static_cast<size_t>(n);
      continue;
    }
    const int error = n < 0 ? errno : EPIPE;
    if (error == EINTR) continue;
    return WouldBlock(error) ? SendEnd::kFull : SendEnd::kFailed;
  }
  return SendEnd::kDone;
}

void EpollConnection::StartSend() {
  if (sendInFlight_ || out_.empty()) return;
  size_t done = 0;
  switch (SendFrom(out_, done)) {
    case SendEnd::kFull:
      // The rest waits for room; the replies that follow collect meanwhile.
      sending_.swap(out_);
      sent_ = done;
      out_.clear();
      sendInFlight_ = true;
      return;
    case SendEnd::kFailed:
      SendFailed();
      return;
    case SendEnd::kDone:
      break;
  }
  out_.clear();
  if (out_.capacity() > kKeptReplyBytes) std::string().swap(out_);
}

bool EpollConnection::WriteSending() {
  switch (SendFrom(sending_, sent_)) {
    case SendEnd::kFull:
      return false;
    case SendEnd::kFailed:
      SendFailed();
      return true;
    case SendEnd::kDone:
      break;
  }
  SendOver(false);
  return true;
}

// The client is gone: its next read says why.
void EpollConnection::SendFailed() {
  SendOver(true);
  readable_ = true;
  inputChanged_ = true;
}

Connection::Receive EpollConnection::ReceiveNow() {
  if (!readable_) return Receive::kNothing;
  if (TurnOver()) return Receive::kTurnOver;
  const std::span<char> room = input_.ReadRoom();
  ssize_t n = 0;
  do {
    n = ::recv(fd_, room.data(), room.size(), 0);
  } while (n < 0 && errno == EINTR);
  const int error = n < 0 ? errno : 0;
  input_.Received(n > 0 ? static_cast<size_t>(n) : 0);
  if (n > 0) {
    turnBytes_ += static_cast<size_t>(n);
    // A short read emptied the socket of bytes: its next ones are reported
    // anew. An end that came with them is not: it is read next.
    if (static_cast<size_t>(n) < room.size()) readable_ = peerClosed_;
    return Receive::kGot;
  }
  readable_ = false;
  if (WouldBlock(error)) return Receive::kNothing;
  ReadEnded(error);  // 0: the client's end
  return Receive::kGot;
}

void EpollConnection::CancelIo() {
  // Nothing is in the kernel's hands: a write waiting for room is dropped.
  sendInFlight_ = false;
}

}  // namespace quorvel::server
