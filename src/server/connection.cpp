#include "server/connection.h"

#include <unistd.h>

#include <exception>
#include <system_error>
#include <utility>

#include "cache/cache.h"
#include "resp/reply.h"
#include "server/command_table.h"
#include "server/server.h"
#include "util/console.h"
#include "util/text.h"

namespace quorvel::server {
namespace {

// What an idle connection keeps of its reply buffers and per-request storage.
constexpr size_t kIdleReplyBytes = 4096;
constexpr size_t kKeptArgs = 256;
constexpr size_t kKeptNameBytes = 256;
// What the buffer of a finished send keeps while the client is busy.
constexpr size_t kKeptSendBytes = 2 * Connection::kFlushBytes;

}  // namespace

Connection::Connection(EventLoop& loop, Server& server, int fd, const Endpoint& local, const Endpoint& remote)
    : loop_(loop), server_(server), fd_(fd), session_{server, !server.AuthRequired()}, local_(local), remote_(remote) {
  if (!session_.authenticated) session_.peer = AddressText(remote_);
  input_.RequestParser().SetLimits(session_.authenticated ? resp::kAuthenticatedLimits : resp::kUnauthenticatedLimits);
}

Connection::~Connection() {
  if (fd_ >= 0) ::close(fd_);
}

void Connection::Start() {
  self_ = shared_from_this();
  if (!session_.authenticated) {
    authTimer_ = loop_.AddTimer(kAuthDeadline, this, EventLoop::TimerKind::kAuthDeadline);
  }
  ScheduleTurn();
}

void Connection::CloseFromServer() {
  loop_.Post([self = shared_from_this()] { self->ClosedByServer(); });
}

void Connection::Authenticated() {
  if (authTimer_) loop_.CancelTimer(*std::exchange(authTimer_, std::nullopt));
}

std::string Connection::ReadErrorText(int error) const {
  const std::string prefix = "read tcp " + EndpointText(local_) + "->" + EndpointText(remote_) + ": ";
  if (closedByServer_) return prefix + "use of closed network connection";
  return prefix + std::system_category().message(error);
}

void Connection::ReportReadEnd() const {
  if (readError_ != 0) {
    util::PrintLine("Parse error: " + ReadErrorText(readError_));
  } else if (input_.EndCutsRequestShort()) {
    util::PrintLine("Parse error: unexpected EOF");
  }
}

void Connection::ReleaseIdleMemory() {
  input_.PrepareToWait();
  if (out_.capacity() > kIdleReplyBytes) std::string().swap(out_);
  if (!sendInFlight_ && sending_.capacity() > kIdleReplyBytes) std::string().swap(sending_);
}

void Connection::ReadEnded(int error) {
  if (readEnded_) return;
  readEnded_ = true;
  readError_ = error;
  inputChanged_ = true;
}

void Connection::SendOver(bool failed) {
  sendInFlight_ = false;
  // The client is gone: what waits for it cannot be delivered, and its
  // receive reports why.
  if (failed) out_.clear();
  sending_.clear();
  sent_ = 0;
  if (sending_.capacity() > kKeptSendBytes) std::string().swap(sending_);
  ScheduleTurn();
}

void Connection::TimerFired(EventLoop::TimerKind kind) {
  if (kind == EventLoop::TimerKind::kAuthDeadline) {
    authTimer_.reset();
    if (session_.authenticated || closing_) return;
    server_.AuthDeadlinePassed(session_.peer);
    BeginClose();
    return;
  }
  delayTimer_.reset();
  RunDeferredWork();
}

void Connection::Settle() {
  scheduled_ = false;
  if (finished_) return;
  if (!closing_) {
    try {
      Serve();
      StartSend();
      if (!closing_) UpdateReceive();  // a large payload's room is reserved here
    } catch (const std::exception& e) {
      Panicked(e);
    }
  }
  if (closing_) {
    if (!IoInFlight() && !waitingReply_) Finish();  // `this` may be gone
    return;
  }
  turnRequests_ = 0;
  turnBytes_ = 0;
  if (awaitingBytes_ && !sendInFlight_) ReleaseIdleMemory();
}

void Connection::Serve() {
  // Nothing came since it found no whole request: it still waits for the
  // client, whatever the server does meanwhile (a stop closes such a one).
  if (awaitingBytes_ && !inputChanged_) return;
  awaitingBytes_ = false;
  inputChanged_ = false;
  while (!closing_ && !waitingReply_) {
    if (ending_) {
      StartSend();
      if (!sendInFlight_) FinishEnding();
      return;
    }
    if (out_.size() >= kFlushBytes) StartSend();
    // The client is not reading its replies: read none of its requests meanwhile.
    if (OutputBacklogged()) return;
    switch (RunBufferedRequests()) {
      case Stop::NeedBytes:
        if (!readEnded_) {
          const Receive received = ReceiveNow();
          if (received == Receive::kGot) break;
          if (received == Receive::kTurnOver) {
            ScheduleTurn();
            return;
          }
        }
        if (readEnded_) {
          ReportReadEnd();
          ending_ = true;  // a client that half-closed still gets its replies
          break;
        }
        awaitingBytes_ = true;
        return;
      case Stop::Flush:
        StartSend();
        break;
      case Stop::Yield:
        ScheduleTurn();
        return;
      case Stop::Deferred:
        // The replies before it go out first; its own reply follows them,
        // and the rest of the batch runs after it.
        StartSend();
        BeginDeferred();
        return;
      case Stop::End:
        ending_ = true;
        break;
    }
  }
}

Connection::Stop Connection::RunBufferedRequests() {
  resp::Parser& parser = input_.RequestParser();
  while (server_.Running()) {
    // Yield only with more to do: a turn that used up its share on exactly
    // the requests that were there goes on to wait for more as usual.
    if (TurnOver() && !input_.Empty()) return Stop::Yield;
    if (input_.ReceivingPayload()) return Stop::NeedBytes;
    const std::string_view request = input_.Pending();
    const resp::ParseResult result = parser.Next(request);
    const size_t replyStart = out_.size();
    // Only a request with more bytes behind it starts a look-ahead: a lone
    // one (every unpipelined request) would only be scanned twice.
    if (result.consumed < request.size() && result.status == resp::ParseStatus::Command) LookUpAhead();
    switch (result.status) {
      case resp::ParseStatus::Incomplete:
        return Stop::NeedBytes;
      case resp::ParseStatus::Error:
        util::PrintLine("Parse error: " + result.error);
        return Stop::End;
      case resp::ParseStatus::LargePayload:
        input_.StartPayload(result.consumed, result.payloadLength);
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
        parser.ReleaseRequest();
        if (args_.capacity() > kKeptArgs) decltype(args_)().swap(args_);
        if (running_.upper.capacity() > kKeptNameBytes) std::string().swap(running_.upper);
        break;
    }
    input_.Consume(result.consumed);
    ++turnRequests_;
    turnBytes_ += out_.size() - replyStart;
    if (deferred_) return Stop::Deferred;  // the rest of the batch waits for its reply
    if (out_.size() >= kFlushBytes) return Stop::Flush;
  }
  return Stop::End;
}

void Connection::LookUpAhead() {
  RequestInput::AheadKeys keys;
  const size_t keyCount = input_.KeysAhead(keys);
  // A client that has not authenticated reaches no data.
  if (keyCount == 0 || !session_.authenticated) return;
  server_.GetCache()->GetDB(session_.db)->FetchEntries(std::span<const std::string_view>(keys.data(), keyCount));
}

void Connection::Execute(std::string_view request) {
  resp::Parser& parser = input_.RequestParser();
  // The argument views are written over the last request's: args_ only grows
  // here, and RunBufferedRequests gives back storage grown past kKeptArgs.
  const size_t count = parser.ArgCount();
  if (args_.size() < count) args_.resize(count);
  std::string_view* const args = args_.data();
  for (size_t i = 1; i < count; ++i) args[i - 1] = parser.Arg(request, i);
  cache::Cache& cache = *server_.GetCache();
  Request req{std::span<const std::string_view>(args, count - 1), out_, cache.Counters(), parser.LargeArgs()};
  if (ExecuteCommand(parser.Arg(request, 0), req, session_, cache, running_) == Executed::Authenticated) {
    parser.SetLimits(resp::kAuthenticatedLimits);
    Authenticated();
  }
  if (req.deferred) [[unlikely]]
    deferred_ = std::move(req.deferred);
}

void Connection::BeginDeferred() {
  waitingReply_ = true;
  if (const auto delay = std::exchange(session_.replyDelay, {}); delay.count() > 0) {
    delayTimer_ = loop_.AddTimer(delay, this, EventLoop::TimerKind::kReplyDelay);
    return;
  }
  RunDeferredWork();
}

void Connection::RunDeferredWork() {
  DeferredReply work = std::exchange(deferred_, nullptr);
  work([self = shared_from_this(), loop = &loop_](std::string reply) mutable {
    // Back on the connection's own loop, whichever thread finished the work.
    loop->Post(
        [self = std::move(self), reply = std::move(reply)]() mutable { self->DeferredReplied(std::move(reply)); });
  });
}

void Connection::DeferredReplied(std::string reply) {
  waitingReply_ = false;
  if (!closing_) out_.append(reply);
  if (!finished_) ScheduleTurn();
}

void Connection::ClosedByServer() {
  if (closing_) return;
  closedByServer_ = true;
  // Only a connection waiting for its client has a read to fail; one busy
  // with a reply ends without a word.
  if (awaitingBytes_ && !ending_ && !readEnded_) util::PrintLine("Parse error: " + ReadErrorText(0));
  BeginClose();
}

void Connection::Panicked(const std::exception& e) {
  util::PrintLine(std::string("Panic recovered: ") + e.what());
  BeginClose();
}

void Connection::FinishEnding() {
  if (failure_) {
    try {
      std::rethrow_exception(std::exchange(failure_, nullptr));
    } catch (const std::exception& e) {
      util::PrintLine(std::string("Panic recovered: ") + e.what());
    } catch (...) {
      util::PrintLine("Panic recovered: unknown failure");
    }
  }
  if (!endLine_.empty()) util::PrintLine(endLine_);
  BeginClose();
}

// Cancels what is in flight; the connection ends once all of it has
// completed, since until then the kernel may still use its buffers.
void Connection::BeginClose() {
  if (closing_) return;
  closing_ = true;
  CancelTimers();
  CancelIo();
  ScheduleTurn();
}

void Connection::CancelTimers() {
  if (authTimer_) loop_.CancelTimer(*std::exchange(authTimer_, std::nullopt));
  if (delayTimer_) {
    // A held-back reply must not hold up the end: its work is never run.
    loop_.CancelTimer(*std::exchange(delayTimer_, std::nullopt));
    deferred_ = nullptr;
    waitingReply_ = false;
  }
}

void Connection::Finish() {
  finished_ = true;
  ReleaseSocket();
  ::close(fd_);
  fd_ = -1;
  // The loop keeps it until no settle can reach it; the server lets it go.
  loop_.Ended(std::move(self_));
  server_.ConnectionFinished(this);
}

}  // namespace quorvel::server
