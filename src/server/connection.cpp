#include "server/connection.h"

#include <exception>
#include <utility>

#include "cache/cache.h"
#include "resp/reply.h"
#include "server/command_table.h"
#include "server/server.h"
#include "util/console.h"
#include "util/text.h"

namespace quorvel::server {
namespace {

// What an idle connection keeps of its reply buffer and per-request storage.
constexpr size_t kIdleReplyBytes = 4096;
constexpr size_t kKeptArgs = 256;
constexpr size_t kKeptNameBytes = 256;

}  // namespace

std::string EndpointText(const asio::ip::tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  std::string host = address.to_string();
  if (address.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(endpoint.port());
}

Connection::Connection(Server& server, const asio::ip::tcp::endpoint& local, const asio::ip::tcp::endpoint& remote)
    : server_(server), session_{server, !server.AuthRequired()}, local_(local), remote_(remote) {
  if (!session_.authenticated) session_.peer = remote_.address().to_string();
  input_.RequestParser().SetLimits(session_.authenticated ? resp::kAuthenticatedLimits : resp::kUnauthenticatedLimits);
}

std::string Connection::ReadErrorText(const std::error_code& ec) const {
  const std::string prefix = "read tcp " + EndpointText(local_) + "->" + EndpointText(remote_) + ": ";
  if (closedByServer_) return prefix + "use of closed network connection";
  return prefix + ec.message();
}

void Connection::ReportReadEnd() const {
  if (readError_ != asio::error::eof) {
    util::PrintLine("Parse error: " + ReadErrorText(readError_));
  } else if (input_.EndCutsRequestShort()) {
    util::PrintLine("Parse error: unexpected EOF");
  }
}

void Connection::ReleaseIdleMemory() {
  input_.PrepareToWait();
  if (out_.capacity() > kIdleReplyBytes) std::string().swap(out_);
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

}  // namespace quorvel::server
