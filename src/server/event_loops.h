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

  asio::io_context& Next();

 private:
  struct Loop {
    asio::io_context context{1};
    std::unique_ptr<asio::executor_work_guard<asio::io_context::executor_type>> work;
    std::thread thread;
  };
  std::vector<std::unique_ptr<Loop>> loops_;
  std::atomic<size_t> next_{0};
};

}  // namespace quorvel::server
