#pragma once

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <asio/io_context.hpp>

namespace quorvel::server {

// One single-threaded io_context per hardware thread. New connections are
// handed out round robin; a connection stays on its loop for its whole life.
class EventLoops {
 public:
  explicit EventLoops(size_t count);
  ~EventLoops();

  void Start();
  // Stops every loop and joins its thread.
  void Stop();

  // The loop for the next connection. Its sockets are registered on its own
  // thread only: post to it.
  asio::io_context& Next();

 private:
  struct Loop {
    // One thread runs each loop, and a connection's socket is registered
    // and used only on its own loop's thread (others post to it), so the
    // per-socket state of the reactor needs no lock. The handler queue keeps
    // its lock, since work is posted from other threads; registration keeps
    // its own too, uncontended.
    asio::io_context context{ASIO_CONCURRENCY_HINT_UNSAFE_IO};
    std::unique_ptr<asio::executor_work_guard<asio::io_context::executor_type>> work;
    std::thread thread;
  };
  std::vector<std::unique_ptr<Loop>> loops_;
  std::atomic<size_t> next_{0};
};

}  // namespace quorvel::server
