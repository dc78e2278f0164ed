#include "server/event_loops.h"

#include <sys/socket.h>
#include <unistd.h>

#include <exception>
#include <system_error>

#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>

#include "server/epoll_connection.h"
#include "server/uring_loop.h"
#include "util/console.h"

namespace quorvel::server {
namespace {

// A loop of the networking library: a single-threaded io_context on epoll.
class EpollLoop final : public EventLoop {
 public:
  ~EpollLoop() override { Stop(); }

  util::Result<void> Start() override {
    if (thread_.joinable()) return {};
    work_ = std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(context_.get_executor());
    thread_ = std::thread([this] {
      for (;;) {
        try {
          context_.run();
          return;
        } catch (const std::exception& e) {
          // A connection's own failures are caught in its task; this is a last guard.
          util::PrintLine(std::string("Panic recovered: ") + e.what());
        }
      }
    });
    return {};
  }

  void Stop() override {
    work_.reset();
    context_.stop();
    if (thread_.joinable()) thread_.join();
  }

  void Post(std::move_only_function<void()> work) override { asio::post(context_, std::move(work)); }

  std::shared_ptr<Connection> Adopt(Server& server, int fd) override {
    LoopSocket socket(context_.get_executor());
    int family = AF_INET;
    socklen_t size = sizeof family;
    ::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &family, &size);
    std::error_code ec;
    socket.assign(family == AF_INET6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), fd, ec);
    if (!ec) {
      std::error_code ignored;
      socket.set_option(asio::ip::tcp::no_delay(true), ignored);
      return EpollConnection::New(server, std::move(socket));
    }
    ::close(fd);
    util::PrintLine("Accept error: " + ec.message());
    return nullptr;
  }

 private:
  // One thread runs each loop, and a connection's socket is registered
  // and used only on its own loop's thread (others post to it), so the
  // per-socket state of the reactor needs no lock. The handler queue keeps
  // its lock, since work is posted from other threads.
  asio::io_context context_{ASIO_CONCURRENCY_HINT_UNSAFE_IO};
  std::unique_ptr<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::thread thread_;
};

}  // namespace

std::string_view LoopKindName(LoopKind kind) { return kind == LoopKind::kIoUring ? "io_uring" : "epoll"; }

EventLoops::EventLoops(size_t count, LoopKind kind) : kind_(kind) {
  if (count == 0) count = 1;
  for (size_t i = 0; i < count; ++i) {
    if (kind == LoopKind::kIoUring) {
      loops_.push_back(std::make_unique<UringLoop>());
    } else {
      loops_.push_back(std::make_unique<EpollLoop>());
    }
  }
}

EventLoops::~EventLoops() { Stop(); }

util::Result<void> EventLoops::Start() {
  for (auto& loop : loops_) {
    if (auto started = loop->Start(); !started.ok()) {
      Stop();
      return started;
    }
  }
  return {};
}

void EventLoops::Stop() {
  for (auto& loop : loops_) loop->Stop();
}

EventLoop& EventLoops::Next() { return *loops_[next_.fetch_add(1, std::memory_order_relaxed) % loops_.size()]; }

}  // namespace quorvel::server
