#pragma once

#include <sys/epoll.h>

#include <array>
#include <cstdint>
#include <memory>

#include "server/connection.h"
#include "server/event_loops.h"

namespace quorvel::server {

// An event loop on epoll, one epoll set per loop thread. Each turn it
// settles the connections that have something to do, then waits for
// readiness (not at all while connections are listed for the turn) and
// notes what each ready socket is ready for.
//
// A connection's socket is registered once, edge-triggered, for reading and
// writing: readiness is remembered by the connection, so serving it never
// changes its registration. The listener is level-triggered, so connections
// left for the next turn are reported again.
class EpollLoop final : public EventLoop {
 public:
  EpollLoop() = default;
  ~EpollLoop() override;

  // For its connections, on the loop's thread: registers the socket; false
  // (errno set) when epoll refuses it.
  bool Register(int fd, void* owner);

 private:
  util::Result<void> SetUp() override;
  void Run() override;
  void Wake() override;
  int AcceptFlags() const override;
  std::shared_ptr<Connection> Adopt(Server& server, int fd) override;
  void WatchListener(bool on) override;
  void ForgetListener() override;
  void Wait();

  static constexpr int kMaxEvents = 256;
  int epoll_ = -1;
  int wakeFd_ = -1;
  bool listenerWatched_ = false;
  bool listenerAdded_ = false;
  std::array<epoll_event, kMaxEvents> events_{};
};

// A connection on an epoll loop. Its socket is non-blocking: it reads while
// the socket has bytes and the turn has room, and writes until the socket
// takes no more, then waits to be told it is writable again.
class EpollConnection final : public Connection {
 public:
  EpollConnection(EpollLoop& loop, Server& server, int fd, const Endpoint& local, const Endpoint& remote);

  // On the loop's thread: the socket is ready for what `events` says.
  void Ready(uint32_t events);

 private:
  void StartSend() override;
  Receive ReceiveNow() override;
  void CancelIo() override;
  // Writes what is left of the send under way; false when the socket takes no more.
  bool WriteSending();
  enum class SendEnd : uint8_t { kDone, kFull, kFailed };
  SendEnd SendFrom(const std::string& bytes, size_t& at);
  void SendFailed();

  // The socket had bytes, or an end, at its last report, and a read has not
  // yet found it empty.
  bool readable_ = false;
  // The client's end of the stream, or a failure, has been reported.
  bool peerClosed_ = false;
};

}  // namespace quorvel::server
