#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/basic_waitable_timer.hpp>
#include <asio/io_context.hpp>

#include "server/connection.h"
#include "server/ready_socket.h"

namespace quorvel::server {

// A coroutine run on one epoll event loop: its executor is the loop's own
// type, so suspending and resuming it copies no type-erased executor.
template <typename T>
using LoopTask = asio::awaitable<T, asio::io_context::executor_type>;
using LoopTimer = asio::basic_waitable_timer<std::chrono::steady_clock, asio::wait_traits<std::chrono::steady_clock>,
                                             asio::io_context::executor_type>;

// A connection on the epoll loop, served by one coroutine: it reads what has
// arrived, runs the complete requests, writes their replies and waits for
// readiness when the socket has nothing more, or takes no more.
class EpollConnection final : public Connection {
 public:
  // socket: registered with the loop whose thread this is.
  static std::shared_ptr<Connection> New(Server& server, LoopSocket socket);

  void Start() override;
  // Closes the socket on the connection's own loop; its pending wait then
  // fails and the task ends.
  void CloseFromServer() override;

 private:
  EpollConnection(Server& server, ReadySocket socket, const asio::ip::tcp::endpoint& local,
                  const asio::ip::tcp::endpoint& remote);

  LoopTask<void> Run();
  LoopTask<void> Serve();
  // Runs the buffered requests and reads more, until something stops it or
  // the socket has nothing more (NeedBytes: the replies are not written yet).
  Stop ServeAvailable();
  // Runs the deferred request's work and gives its reply once it is done.
  LoopTask<std::string> AwaitDeferred();
  // Waits before a reply the session holds back (an AUTH past its budget).
  LoopTask<void> DelayReply(std::chrono::milliseconds delay);
  void StartAuthDeadline();
  // Closes the connection if it has still not authenticated.
  void AuthDeadlinePassed();
  void Authenticated() override { authDeadline_.cancel(); }
  // Reads what the socket has without waiting: false when nothing is there.
  bool ReadAvailable();
  // Writes the pending replies, waiting while the client does not read.
  // Callers try WriteNow first: most of the time nothing has to wait.
  LoopTask<void> Flush();
  // Writes what the socket takes now; true when nothing is left to wait for
  // (all written, or the socket failed: the next read reports that).
  bool WriteNow();
  // Forgets the pending replies, giving back a large buffer.
  void DropReplies();
  LoopTask<void> Yield();
  void BeginTurn() {
    NewTurn();
    drained_ = false;
  }

  ReadySocket socket_;
  size_t written_ = 0;  // bytes of out_ already sent
  // The socket had nothing more at the last read and the loop has not run
  // since, so a wait for readiness cannot miss bytes already there.
  bool drained_ = false;
  LoopTimer authDeadline_;
  // The timer of a held-back reply, while it runs.
  LoopTimer* replyDelay_ = nullptr;
};

}  // namespace quorvel::server
