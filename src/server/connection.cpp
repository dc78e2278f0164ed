#include "server/connection.h"

#include <cstring>
#include <exception>
#include <utility>

#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "cache/cache.h"
#include "resp/reply.h"
#include "server/command_table.h"
#include "server/server.h"
#include "util/console.h"
#include "util/text.h"

namespace quorvel::server {
namespace {

// Completion token of the connection's waits: resume its coroutine on its loop.
constexpr asio::use_awaitable_t<asio::io_context::executor_type> kOnLoop;

constexpr size_t kInitialBuffer = 4096;
constexpr size_t kMinRead = 1024;
// What an idle connection keeps of its reply buffer and per-request storage.
constexpr size_t kIdleReplyBytes = 4096;
constexpr size_t kKeptArgs = 256;
constexpr size_t kKeptNameBytes = 256;
// Pending replies keep their buffer between batches up to this size.
constexpr size_t kKeptReplyBytes = 2 * Connection::kFlushBytes;
constexpr size_t kFirstPayloadCapacity = 64 * 1024;

bool WouldBlock(const std::error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again;
}

// Room for a large payload once `have` of its `total` bytes are here: up to
// eight times what has arrived, and all of it once an eighth has. A client
// must send an eighth of what it announces before the rest is reserved; the
// copies made on the way come to about a seventh of the payload, the last one
// into storage that is untouched beyond it, so the peak stays near the size.
size_t PayloadCapacity(size_t have, size_t total) {
  if (have >= total / 8) return total;
  return std::min(total / 8, std::max(have * 8, kFirstPayloadCapacity));
}

void ReservePayload(std::string& payload, size_t have, size_t total) {
  const size_t want = PayloadCapacity(have, total);
  if (want <= payload.capacity()) return;
  std::string grown;
  grown.reserve(want);  // exactly: a fresh string has no capacity to double
  grown.append(payload);
  payload.swap(grown);
}

std::string EndpointText(const asio::ip::tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  std::string host = address.to_string();
  if (address.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(endpoint.port());
}

}  // namespace

Connection::Connection(Server& server, LoopSocket socket)
    : server_(server),
      socket_(std::move(socket)),
      session_{server, !server.AuthRequired()},
      authDeadline_(socket_.get_executor()) {
  std::error_code ignored;
  local_ = socket_.local_endpoint(ignored);
  remote_ = socket_.remote_endpoint(ignored);
  if (!session_.authenticated) session_.peer = remote_.address().to_string();
  parser_.SetLimits(session_.authenticated ? resp::kAuthenticatedLimits : resp::kUnauthenticatedLimits);
  parser_.SetLargePayload(kLargePayloadBytes);
}

void Connection::CloseFromServer() {
  asio::post(socket_.get_executor(), [self = shared_from_this()] {
    self->closedByServer_ = true;
    // A held-back reply must not hold up the stop.
    if (self->replyDelay_) self->replyDelay_->cancel();
    std::error_code ignored;
    self->socket_.close(ignored);
  });
}

void Connection::StartAuthDeadline() {
  authDeadline_.expires_after(kAuthDeadline);
  authDeadline_.async_wait([weak = weak_from_this()](const std::error_code& ec) {
    if (ec) return;  // cancelled: authenticated, or ended
    if (auto self = weak.lock()) self->AuthDeadlinePassed();
  });
}

void Connection::AuthDeadlinePassed() {
  if (session_.authenticated || !socket_.is_open()) return;
  authExpired_ = true;
  server_.AuthDeadlinePassed(session_.peer);
  if (replyDelay_) replyDelay_->cancel();
  // The task's pending wait fails and it ends.
  std::error_code ignored;
  socket_.close(ignored);
}

LoopTask<void> Connection::Run() {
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

std::string Connection::ReadErrorText(const std::error_code& ec) const {
  const std::string prefix = "read tcp " + EndpointText(local_) + "->" + EndpointText(remote_) + ": ";
  if (closedByServer_) return prefix + "use of closed network connection";
  return prefix + ec.message();
}

void Connection::PrepareRead() {
  if (inSmall_) LeaveSmallBuffer();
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

void Connection::LeaveSmallBuffer() {
  const size_t held = end_ - begin_;
  inSmall_ = false;
  if (in_.size() < kInitialBuffer) in_.resize(kInitialBuffer);
  std::memcpy(in_.data(), small_.data() + begin_, held);
  begin_ = 0;
  end_ = held;
}

void Connection::NewTurn() {
  turnRequests_ = 0;
  turnBytes_ = 0;
  drained_ = false;
}

LoopTask<void> Connection::Serve() {
  std::error_code ignored;
  socket_.non_blocking(true, ignored);
  while (server_.Running() && !authExpired_) {
    const Stop stop = pendingStop_ ? *std::exchange(pendingStop_, std::nullopt) : ServeAvailable();
    switch (stop) {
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
        NewTurn();  // the loop ran meanwhile
        break;
      case Stop::Yield:
        co_await Yield();
        break;
      case Stop::ReadEnded:
        ReportReadEnd();
        if (!WriteNow()) co_await Flush();  // a client that half-closed still gets its replies
        co_return;
      case Stop::NeedBytes:
        // Nothing more has arrived: send the replies, then wait for the client.
        if (!WriteNow()) co_await Flush();
        // A flush that had to wait let the loop run, which may have taken the
        // news of bytes that came meanwhile: look before waiting for more.
        if (!drained_) break;
        {
          PrepareToWait();
          // Whatever the client sends next is served by ServeReady from the
          // reactor; the task goes on only for what needs it.
          const ServeWhileWaiting serve{
              [](void* self, bool peerClosed) { return static_cast<Connection*>(self)->ServeReady(peerClosed); }, this};
          auto [waitError] = co_await socket_.AsyncWaitReady(asio::socket_base::wait_read, serve,
                                                             asio::experimental::as_tuple(kOnLoop));
          if (waitError) {
            if (!authExpired_) util::PrintLine("Parse error: " + ReadErrorText(waitError));
            co_return;
          }
          if (!pendingStop_) NewTurn();  // ServeReady began the turn when it ran
        }
        break;
    }
  }
  if (!WriteNow()) co_await Flush();
}

Connection::Stop Connection::ServeAvailable() {
  for (;;) {
    const Stop stop = RunBufferedRequests();
    if (stop != Stop::NeedBytes) return stop;
    if (drained_ || !ReadAvailable()) return Stop::NeedBytes;
    if (readError_) return Stop::ReadEnded;
  }
}

bool Connection::ServeReady(bool peerClosed) {
  NewTurn();
  shortReadDrains_ = !peerClosed;
  Stop stop;
  try {
    stop = ServeAvailable();
  } catch (...) {
    failure_ = std::current_exception();
    stop = Stop::End;
  }
  shortReadDrains_ = ReadySocket::kWaitSeesQueuedEnd;
  // Drained: once the replies are out, wait again. A client that does not
  // read them is waited for by the task.
  if (stop == Stop::NeedBytes && WriteNow()) {
    PrepareToWait();
    return true;
  }
  pendingStop_ = stop;
  return false;
}

void Connection::PrepareToWait() {
  // A client whose last requests came in more than the small buffer
  // holds is read straight into a read buffer when it sends again.
  largeArrivals_ = readSinceWait_ > small_.size();
  readSinceWait_ = 0;
  ReleaseIdleMemory();
}

void Connection::ReportReadEnd() const {
  if (readError_ != asio::error::eof) {
    util::PrintLine("Parse error: " + ReadErrorText(readError_));
  } else if (receivingPayload_
                 ? payloadLeft_ < payloadLength_
                 : parser_.EndOfStreamError(std::string_view(Buffered() + begin_, end_ - begin_)).has_value()) {
    util::PrintLine("Parse error: unexpected EOF");
  }
}

LoopTask<void> Connection::Yield() {
  co_await asio::post(socket_.get_executor(), kOnLoop);
  NewTurn();
}

bool Connection::WriteNow() {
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

void Connection::DropReplies() {
  written_ = 0;
  out_.clear();
  if (out_.capacity() > kKeptReplyBytes) std::string().swap(out_);
}

LoopTask<void> Connection::Flush() {
  while (!WriteNow()) {
    // The client is not reading: wait here, and read none of its requests meanwhile.
    auto [waitError] = co_await socket_.AsyncWaitReady(asio::socket_base::wait_write,
                                                       asio::experimental::as_tuple(kOnLoop));
    NewTurn();
    if (waitError) {
      DropReplies();
      break;
    }
  }
}

bool Connection::ReadAvailable() {
  std::error_code ec;
  size_t n = 0;
  size_t asked = 0;
  if (receivingPayload_ && payload_ != nullptr) {
    n = ReadIntoPayload(ec, asked);
  } else if (in_.empty() && begin_ == end_ && !receivingPayload_ && !largeArrivals_) {
    inSmall_ = true;
    begin_ = 0;
    asked = small_.size();
    n = socket_.ReceiveNow(small_.data(), asked, ec);
    end_ = n;
  } else {
    PrepareRead();
    asked = in_.size() - end_;
    n = socket_.ReceiveNow(in_.data() + end_, asked, ec);
    end_ += n;
    if (receivingPayload_) TakeBufferedPayload();
  }
  if (WouldBlock(ec)) {
    drained_ = true;
    return false;
  }
  // A short read emptied the socket of bytes; until the loop runs again,
  // waiting for readiness cannot miss any, nor an end of stream that
  // shortReadDrains_ rules out.
  drained_ = n < asked && shortReadDrains_;
  turnBytes_ += n;
  readSinceWait_ += n;
  readError_ = ec;
  return true;
}

// Reads straight into the payload's own storage, grown as bytes arrive.
size_t Connection::ReadIntoPayload(std::error_code& ec, size_t& asked) {
  std::string& payload = *payload_;
  if (payload.size() == payload.capacity()) ReservePayload(payload, payload.size(), payloadLength_);
  const size_t room = std::min(payloadLeft_, payload.capacity() - payload.size());
  asked = room;
  size_t n = 0;
  payload.resize_and_overwrite(payload.size() + room, [&](char* data, size_t size) {
    n = socket_.ReceiveNow(data + size - room, room, ec);
    return size - room + n;
  });
  payloadLeft_ -= n;
  if (payloadLeft_ == 0) {
    receivingPayload_ = false;
    parser_.PayloadReceived();
  }
  return n;
}

void Connection::StartPayload(size_t offset, size_t length) {
  if (inSmall_) LeaveSmallBuffer();
  payload_ = parser_.PayloadBuffer();
  payloadOffset_ = offset;
  payloadLength_ = payloadLeft_ = length;
  receivingPayload_ = true;
  TakeBufferedPayload();
}

// Moves the payload's bytes that are in the read buffer out of it, so the
// bytes after the payload follow the request's header there.
void Connection::TakeBufferedPayload() {
  char* start = in_.data() + begin_ + payloadOffset_;
  const size_t buffered = end_ - begin_ - payloadOffset_;
  const size_t take = std::min(buffered, payloadLeft_);
  if (payload_ != nullptr) {
    ReservePayload(*payload_, payload_->size() + take, payloadLength_);
    payload_->append(start, take);
  }
  std::memmove(start, start + take, buffered - take);
  end_ -= take;
  payloadLeft_ -= take;
  if (payloadLeft_ == 0) {
    receivingPayload_ = false;
    parser_.PayloadReceived();
  }
}

void Connection::ReleaseIdleMemory() {
  const size_t held = end_ - begin_;
  if (held == 0) {
    decltype(in_)().swap(in_);
    begin_ = end_ = 0;
    inSmall_ = false;
  } else if (inSmall_) {
    // A partial request in the small buffer: it moves to in_ with the next read.
  } else if (held <= kInitialBuffer - kMinRead && in_.size() > kInitialBuffer) {
    // A short partial request after a large one: keep only room for it.
    decltype(in_) smaller(kInitialBuffer);
    std::memcpy(smaller.data(), in_.data() + begin_, held);
    in_.swap(smaller);
    begin_ = 0;
    end_ = held;
  }
  if (out_.capacity() > kIdleReplyBytes) std::string().swap(out_);
}

LoopTask<void> Connection::DelayReply(std::chrono::milliseconds delay) {
  LoopTimer timer(socket_.get_executor(), delay);
  replyDelay_ = &timer;
  co_await timer.async_wait(asio::experimental::as_tuple(kOnLoop));  // cut short by a close
  replyDelay_ = nullptr;
}

LoopTask<std::string> Connection::AwaitDeferred() {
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

Connection::Stop Connection::RunBufferedRequests() {
  while (server_.Running()) {
    // Yield only with more to do: a turn that used up its share on exactly
    // the requests that were there goes on to wait for more as usual.
    if (TurnOver() && begin_ < end_) return Stop::Yield;
    if (receivingPayload_) return Stop::NeedBytes;
    const std::string_view request(Buffered() + begin_, end_ - begin_);
    const resp::ParseResult result = parser_.Next(request);
    const size_t replyStart = out_.size();
    // Only a request with more bytes behind it starts a look-ahead: a lone
    // one (every unpipelined request) would only be scanned twice.
    if (lookedAhead_ == 0 && result.consumed < request.size() && result.status == resp::ParseStatus::Command) {
      LookUpAhead();
    }
    switch (result.status) {
      case resp::ParseStatus::Incomplete:
        return Stop::NeedBytes;
      case resp::ParseStatus::Error:
        util::PrintLine("Parse error: " + result.error);
        return Stop::End;
      case resp::ParseStatus::LargePayload:
        StartPayload(result.consumed, result.payloadLength);
        continue;
      case resp::ParseStatus::NotACommand:
        resp::MarshalError(out_, "invalid command");
        break;
      case resp::ParseStatus::Command:
        // A failing request ends the connection, but the requests before it in
        // this batch have run: their replies still go out, none of its own.
        try {
          Execute(request);
        } catch (const resp::ReplyTooLarge&) {
          out_.resize(replyStart);
          endLine_ = "Reply error: " + util::OneLine(running_.Name(), kEchoedNameBytes) + " reply for " +
                     EndpointText(remote_) + " over the limit of " + std::to_string(resp::kMaxReplyBytes) + " bytes";
          return Stop::End;
        } catch (...) {
          out_.resize(replyStart);
          failure_ = std::current_exception();
          return Stop::End;
        }
        parser_.ReleaseRequest();
        if (args_.capacity() > kKeptArgs) decltype(args_)().swap(args_);
        if (running_.upper.capacity() > kKeptNameBytes) std::string().swap(running_.upper);
        break;
    }
    begin_ += result.consumed;
    if (lookedAhead_ > 0) --lookedAhead_;
    ++turnRequests_;
    turnBytes_ += out_.size() - replyStart;
    if (deferred_) return Stop::Deferred;  // the rest of the batch waits for its reply
    if (out_.size() >= kFlushBytes) return Stop::Flush;
  }
  return Stop::End;
}

void Connection::LookUpAhead() {
  std::array<std::string_view, kLookAheadRequests> keys;
  size_t requests = 0;
  size_t keyCount = 0;
  std::string_view rest(Buffered() + begin_, end_ - begin_);
  for (; requests < kLookAheadRequests; ++requests) {
    std::string_view key;
    const size_t size = resp::Parser::PeekRequest(rest, key);
    if (size == 0) break;
    // A run of requests on one key (a list or a set being filled) needs it once.
    if (!key.empty() && (keyCount == 0 || key != keys[keyCount - 1])) keys[keyCount++] = key;
    rest.remove_prefix(size);
  }
  lookedAhead_ = requests;
  // A client that has not authenticated reaches no data.
  if (requests < 2 || keyCount == 0 || !session_.authenticated) return;
  const cache::DBRef db = server_.GetCache()->GetDB(session_.db);
  db->WithRead([&](const cache::Keyspace& keyspace) {
    keyspace.FetchEntries(std::span<const std::string_view>(keys.data(), keyCount));
  });
}

void Connection::Execute(std::string_view request) {
  // The argument views are written over the last request's: args_ only grows
  // here, and RunBufferedRequests gives back storage grown past kKeptArgs.
  const size_t count = parser_.ArgCount();
  if (args_.size() < count) args_.resize(count);
  std::string_view* const args = args_.data();
  for (size_t i = 1; i < count; ++i) args[i - 1] = parser_.Arg(request, i);
  cache::Cache& cache = *server_.GetCache();
  Request req{std::span<const std::string_view>(args, count - 1), out_, cache.Counters(), parser_.LargeArgs()};
  if (ExecuteCommand(parser_.Arg(request, 0), req, session_, cache, running_) == Executed::Authenticated) {
    parser_.SetLimits(resp::kAuthenticatedLimits);
    authDeadline_.cancel();
  }
  if (req.deferred) [[unlikely]] deferred_ = std::move(req.deferred);
}

}  // namespace quorvel::server
