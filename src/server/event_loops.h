#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <asio/io_context.hpp>

#include "util/result.h"

namespace quorvel::server {

class Connection;
class Server;

// How a loop learns what its sockets are ready for.
enum class LoopKind {
  kEpoll,    // readiness through epoll (the networking library's reactor)
  kIoUring,  // completions through io_uring: a batch of sockets' work per system call
};

std::string_view LoopKindName(LoopKind kind);

// One event loop on a thread of its own. Its connections are created, run
// and ended on that thread only; other threads reach it through Post.
class EventLoop {
 public:
  virtual ~EventLoop() = default;

  // Starts the loop's thread; the failure when the loop cannot run.
  virtual util::Result<void> Start() = 0;
  // Stops the loop and joins its thread. Work still posted is dropped.
  virtual void Stop() = 0;
  // Thread-safe: runs work on the loop's thread.
  virtual void Post(std::move_only_function<void()> work) = 0;
  // On the loop's thread: a connection for an accepted descriptor, not yet
  // started; null when it cannot be served (the descriptor is then closed
  // and the reason printed).
  virtual std::shared_ptr<Connection> Adopt(Server& server, int fd) = 0;
};

// One loop per usable CPU, all of one kind. New connections are handed out
// round robin; a connection stays on its loop for its whole life.
class EventLoops {
 public:
  EventLoops(size_t count, LoopKind kind);
  ~EventLoops();

  util::Result<void> Start();
  // Stops every loop and joins its thread.
  void Stop();

  // The loop for the next connection.
  EventLoop& Next();
  LoopKind Kind() const { return kind_; }

 private:
  LoopKind kind_;
  std::vector<std::unique_ptr<EventLoop>> loops_;
  std::atomic<size_t> next_{0};
};

}  // namespace quorvel::server
