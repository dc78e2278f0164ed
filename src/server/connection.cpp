#include "server/connection.h"

#include <cstring>
#include <exception>
#include <utility>

#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "cache/cache.h"
#include "resp/reply.h"
#include "server/command_table.h"
#include "server/server.h"
#include "util/console.h"
#include "util/text.h"

namespace quorvel::server {
namespace {

constexpr size_t kInitialBuffer = 4096;
constexpr size_t kMinRead = 1024;
constexpr size_t kMaxKeptReplyBuffer = 1024 * 1024;

std::string EndpointText(const asio::ip::tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  std::string host = address.to_string();
  if (address.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(endpoint.port());
}

void UpperAscii(std::string_view name, std::string& out) {
  out.clear();
  for (char c : name) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      out = util::ToUpper(name);
      return;
    }
    out.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c);
  }
}

}  // namespace

Connection::Connection(Server& server, asio::ip::tcp::socket socket)
    : server_(server), socket_(std::move(socket)), session_{server, !server.AuthRequired()} {
  std::error_code ignored;
  local_ = socket_.local_endpoint(ignored);
  remote_ = socket_.remote_endpoint(ignored);
  parser_.SetLimits(session_.authenticated ? resp::kAuthenticatedLimits : resp::kUnauthenticatedLimits);
}

void Connection::CloseFromServer() {
  asio::post(socket_.get_executor(), [self = shared_from_this()] {
    self->closedByServer_ = true;
    std::error_code ignored;
    self->socket_.close(ignored);
  });
}

asio::awaitable<void> Connection::Run() {
  auto self = shared_from_this();
  std::string failure;
  try {
    co_await Serve();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure.empty()) util::PrintLine("Panic recovered: " + failure);
  std::error_code ignored;
  socket_.close(ignored);
  server_.ConnectionFinished(this);
}

std::string Connection::ReadErrorText(const std::error_code& ec) const {
  const std::string prefix = "read tcp " + EndpointText(local_) + "->" + EndpointText(remote_) + ": ";
  if (closedByServer_) return prefix + "use of closed network connection";
  return prefix + ec.message();
}

void Connection::PrepareRead() {
  if (in_.empty()) in_.resize(kInitialBuffer);
  if (in_.size() - end_ >= kMinRead) return;
  if (begin_ > 0) {
    std::memmove(in_.data(), in_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  // Grow only with what has arrived: never from a length a request announces.
  if (in_.size() - end_ < kMinRead) in_.resize(std::max(in_.size() * 2, end_ + kMinRead));
}

asio::awaitable<void> Connection::Serve() {
  while (server_.Running()) {
    if (begin_ == end_) {
      // Between requests a connection holds no read buffer: idle clients cost
      // little. Wait until bytes are there before taking one.
      std::vector<char>().swap(in_);
      begin_ = end_ = 0;
      auto [waitError] = co_await socket_.async_wait(asio::socket_base::wait_read,
                                                     asio::experimental::as_tuple(asio::use_awaitable));
      if (waitError) {
        util::PrintLine("Parse error: " + ReadErrorText(waitError));
        co_return;
      }
    }
    PrepareRead();
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(in_.data() + end_, in_.size() - end_),
                                                    asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) {
      if (ec != asio::error::eof) {
        util::PrintLine("Parse error: " + ReadErrorText(ec));
      } else if (auto error = parser_.EndOfStreamError(std::string_view(in_.data() + begin_, end_ - begin_))) {
        util::PrintLine("Parse error: " + *error);
      }
      co_return;
    }
    end_ += n;
    bool keepOpen = RunBufferedRequests();
    for (;;) {
      if (!out_.empty()) {
        co_await asio::async_write(socket_, asio::buffer(out_), asio::experimental::as_tuple(asio::use_awaitable));
        if (out_.capacity() > kMaxKeptReplyBuffer) std::string().swap(out_);
        out_.clear();
      }
      if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
      if (!keepOpen) co_return;
      if (!deferred_) break;
      // The batch stopped at a request that replies later; the replies before
      // it are out. Wait for its reply, then go on with the rest of the batch.
      out_ = co_await AwaitDeferred();
      keepOpen = RunBufferedRequests();
    }
  }
}

asio::awaitable<std::string> Connection::AwaitDeferred() {
  DeferredReply work = std::exchange(deferred_, nullptr);
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::string)>(
      [&work](auto handler) {
        auto executor = asio::get_associated_executor(handler);
        work([handler = std::move(handler), executor](std::string reply) mutable {
          // Resume the connection on its own loop, whichever thread finished the work.
          asio::post(executor, [handler = std::move(handler), reply = std::move(reply)]() mutable {
            std::move(handler)(std::move(reply));
          });
        });
      },
      asio::use_awaitable);
}

bool Connection::RunBufferedRequests() {
  while (begin_ < end_ && server_.Running()) {
    const std::string_view request(in_.data() + begin_, end_ - begin_);
    const resp::ParseResult result = parser_.Next(request);
    switch (result.status) {
      case resp::ParseStatus::Incomplete:
        return true;
      case resp::ParseStatus::Error:
        util::PrintLine("Parse error: " + result.error);
        return false;
      case resp::ParseStatus::NotACommand:
        resp::MarshalError(out_, "invalid command");
        break;
      case resp::ParseStatus::Command: {
        // A failing request ends the connection, but the requests before it in
        // this batch have run: their replies still go out, none of its own.
        const size_t replyStart = out_.size();
        try {
          Execute(request);
        } catch (...) {
          out_.resize(replyStart);
          failure_ = std::current_exception();
          return false;
        }
        break;
      }
    }
    begin_ += result.consumed;
    if (deferred_) return true;  // the rest of the batch waits for its reply
  }
  return server_.Running() || begin_ == end_;
}

void Connection::Execute(std::string_view request) {
  args_.clear();
  for (size_t i = 1; i < parser_.ArgCount(); ++i) args_.push_back(parser_.Arg(request, i));
  UpperAscii(parser_.Arg(request, 0), name_);

  cache::Cache& cache = *server_.GetCache();
  const CommandSpec* spec = FindCommand(name_);
  // Every parsed command is counted, before authentication.
  if (spec) {
    cache.RecordCommandSlot(SlotOf(spec));
  } else {
    cache.RecordCommand(name_);
  }

  if (!session_.authenticated && !(spec && spec->beforeAuth)) {
    return resp::MarshalError(out_, "NOAUTH Authentication required");
  }
  if (!spec) return resp::MarshalError(out_, "unknown command '" + name_ + "'");
  const bool wasAuthenticated = session_.authenticated;
  Request req{args_, out_, cache.Counters()};
  RunCommand(*spec, req, session_, cache);
  if (req.deferred) deferred_ = std::move(req.deferred);
  if (session_.authenticated && !wasAuthenticated) parser_.SetLimits(resp::kAuthenticatedLimits);
}

}  // namespace quorvel::server
