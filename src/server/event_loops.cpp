#include "server/event_loops.h"

#include <exception>

#include "util/console.h"

namespace quorvel::server {

EventLoops::EventLoops(size_t count) {
  if (count == 0) count = 1;
  for (size_t i = 0; i < count; ++i) loops_.push_back(std::make_unique<Loop>());
}

EventLoops::~EventLoops() { Stop(); }

void EventLoops::Start() {
  for (auto& loop : loops_) {
    if (loop->thread.joinable()) continue;
    loop->work = std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(
        loop->context.get_executor());
    loop->thread = std::thread([ctx = &loop->context] {
      for (;;) {
        try {
          ctx->run();
          return;
        } catch (const std::exception& e) {
          // A connection's own failures are caught in its task; this is a last guard.
          util::PrintLine(std::string("Panic recovered: ") + e.what());
        }
      }
    });
  }
}

void EventLoops::Stop() {
  for (auto& loop : loops_) {
    loop->work.reset();
    loop->context.stop();
  }
  for (auto& loop : loops_) {
    if (loop->thread.joinable()) loop->thread.join();
  }
}

asio::io_context& EventLoops::Next() {
  return loops_[next_.fetch_add(1, std::memory_order_relaxed) % loops_.size()]->context;
}

}  // namespace quorvel::server
