#include "server/epoll_connection.h"

#include <exception>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "server/server.h"
#include "util/console.h"

namespace quorvel::server {
namespace {

// Completion token of the connection's waits: resume its coroutine on its loop.
constexpr asio::use_awaitable_t<asio::io_context::executor_type> kOnLoop;

// Pending replies keep their buffer between batches up to this size.
constexpr size_t kKeptReplyBytes = 2 * Connection::kFlushBytes;

bool WouldBlock(const std::error_code& ec) { return ec == asio::error::would_block || ec == asio::error::try_again; }

}  // namespace

std::shared_ptr<Connection> EpollConnection::New(Server& server, LoopSocket socket) {
  std::error_code ignored;
  const auto local = socket.local_endpoint(ignored);
  const auto remote = socket.remote_endpoint(ignored);
  return std::shared_ptr<Connection>(new EpollConnection(server, ReadySocket(std::move(socket)), local, remote));
}

EpollConnection::EpollConnection(Server& server, ReadySocket socket, const asio::ip::tcp::endpoint& local,
                                 const asio::ip::tcp::endpoint& remote)
    : Connection(server, local, remote), socket_(std::move(socket)), authDeadline_(socket_.get_executor()) {}

void EpollConnection::Start() { asio::co_spawn(socket_.get_executor(), Run(), asio::detached); }

void EpollConnection::CloseFromServer() {
  asio::post(socket_.get_executor(), [self = shared_from_this()] {
    auto* connection = static_cast<EpollConnection*>(self.get());
    connection->closedByServer_ = true;
    // A held-back reply must not hold up the stop.
    if (connection->replyDelay_) connection->replyDelay_->cancel();
    std::error_code ignored;
    connection->socket_.close(ignored);
  });
}

void EpollConnection::StartAuthDeadline() {
  authDeadline_.expires_after(kAuthDeadline);
  authDeadline_.async_wait([weak = weak_from_this()](const std::error_code& ec) {
    if (ec) return;  // cancelled: authenticated, or ended
    if (auto self = weak.lock()) static_cast<EpollConnection*>(self.get())->AuthDeadlinePassed();
  });
}

void EpollConnection::AuthDeadlinePassed() {
  if (session_.authenticated || !socket_.is_open()) return;
  authExpired_ = true;
  server_.AuthDeadlinePassed(session_.peer);
  if (replyDelay_) replyDelay_->cancel();
  // The task's pending wait fails and it ends.
  std::error_code ignored;
  socket_.close(ignored);
}

LoopTask<void> EpollConnection::Run() {
  auto self = shared_from_this();
  std::string failure;
  if (!session_.authenticated) StartAuthDeadline();
  try {
    co_await Serve();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure.empty()) util::PrintLine("Panic recovered: " + failure);
  authDeadline_.cancel();
  std::error_code ignored;
  socket_.close(ignored);
  server_.ConnectionFinished(this);
}

LoopTask<void> EpollConnection::Serve() {
  std::error_code ignored;
  socket_.non_blocking(true, ignored);
  while (server_.Running() && !authExpired_) {
    switch (ServeAvailable()) {
      case Stop::End:
        if (!WriteNow()) co_await Flush();
        if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
        if (!endLine_.empty()) util::PrintLine(endLine_);
        co_return;
      case Stop::Flush:
        if (!WriteNow()) co_await Flush();
        break;
      case Stop::Deferred:
        // The replies before it go out first; its own reply then leads the
        // pending output, and the rest of the batch runs after it.
        if (!WriteNow()) co_await Flush();
        out_ = co_await AwaitDeferred();
        BeginTurn();  // the loop ran meanwhile
        break;
      case Stop::Yield:
        co_await Yield();
        break;
      case Stop::ReadEnded:
        ReportReadEnd();
        if (!WriteNow()) co_await Flush();  // a client that half-closed still gets its replies
        co_return;
      case Stop::NeedBytes: {
        // Nothing more has arrived: send the replies, then wait for the client.
        if (!WriteNow()) co_await Flush();
        // A flush that had to wait let the loop run, which may have taken the
        // news of bytes that came meanwhile: look before waiting for more.
        if (!drained_) break;
        ReleaseIdleMemory();
        auto [waitError] =
            co_await socket_.async_wait(asio::socket_base::wait_read, asio::experimental::as_tuple(kOnLoop));
        if (waitError) {
          if (!authExpired_) util::PrintLine("Parse error: " + ReadErrorText(waitError));
          co_return;
        }
        BeginTurn();
        break;
      }
    }
  }
  if (!WriteNow()) co_await Flush();
}

Connection::Stop EpollConnection::ServeAvailable() {
  for (;;) {
    const Stop stop = RunBufferedRequests();
    if (stop != Stop::NeedBytes) return stop;
    if (drained_ || !ReadAvailable()) return Stop::NeedBytes;
    if (readError_) return Stop::ReadEnded;
  }
}

LoopTask<void> EpollConnection::Yield() {
  co_await asio::post(socket_.get_executor(), kOnLoop);
  BeginTurn();
}

bool EpollConnection::WriteNow() {
  while (written_ < out_.size()) {
    std::error_code ec;
    written_ += socket_.SendNow(out_.data() + written_, out_.size() - written_, ec);
    if (!ec) continue;
    if (WouldBlock(ec)) return false;
    break;  // any other failure is left to the next read to report
  }
  DropReplies();
  return true;
}

void EpollConnection::DropReplies() {
  written_ = 0;
  out_.clear();
  if (out_.capacity() > kKeptReplyBytes) std::string().swap(out_);
}

LoopTask<void> EpollConnection::Flush() {
  while (!WriteNow()) {
    // The client is not reading: wait here, and read none of its requests meanwhile.
    auto [waitError] =
        co_await socket_.async_wait(asio::socket_base::wait_write, asio::experimental::as_tuple(kOnLoop));
    BeginTurn();
    if (waitError) {
      DropReplies();
      break;
    }
  }
}

bool EpollConnection::ReadAvailable() {
  std::error_code ec;
  const std::span<char> room = input_.ReadRoom();
  const size_t n = socket_.ReceiveNow(room.data(), room.size(), ec);
  input_.Received(n);
  if (WouldBlock(ec)) {
    drained_ = true;
    return false;
  }
  // A short read emptied the socket of bytes; until the loop runs again,
  // a wait for readiness cannot miss any, nor an end of stream.
  drained_ = n < room.size();
  turnBytes_ += n;
  readError_ = ec;
  return true;
}

LoopTask<void> EpollConnection::DelayReply(std::chrono::milliseconds delay) {
  LoopTimer timer(socket_.get_executor(), delay);
  replyDelay_ = &timer;
  co_await timer.async_wait(asio::experimental::as_tuple(kOnLoop));  // cut short by a close
  replyDelay_ = nullptr;
}

LoopTask<std::string> EpollConnection::AwaitDeferred() {
  DeferredReply work = std::exchange(deferred_, nullptr);
  if (const auto delay = std::exchange(session_.replyDelay, {}); delay.count() > 0) co_await DelayReply(delay);
  co_return co_await asio::async_initiate<decltype(kOnLoop), void(std::string)>(
      [&work](auto handler) {
        auto executor = asio::get_associated_executor(handler);
        work([handler = std::move(handler), executor](std::string reply) mutable {
          // Resume the connection on its own loop, whichever thread finished the work.
          asio::post(executor, [handler = std::move(handler), reply = std::move(reply)]() mutable {
            std::move(handler)(std::move(reply));
          });
        });
      },
      kOnLoop);
}

}  // namespace quorvel::server
