#pragma once

#include <chrono>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <asio/ip/tcp.hpp>

#include "server/command_table.h"
#include "server/request.h"
#include "server/request_input.h"
#include "util/big_block_allocator.h"

namespace quorvel::server {

class Server;

// One client of the command port: what it sent (RequestInput), and the
// serving of it that every event loop shares: the complete requests run in
// order, their replies gather in one buffer, a turn ends after
// kRequestsPerTurn requests or kBytesPerTurn bytes, a request may reply
// later (SAVE, a held-back AUTH), and a failing request ends the connection
// once the replies before it are out. Each loop's subclass moves the bytes:
// it receives, writes the replies once a batch passes kFlushBytes or the
// client has nothing more to say, reads nothing more while they wait (so a
// client that does not read stops being read), and waits on its own loop.
// Everything but CloseFromServer runs on the connection's own loop thread.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  virtual ~Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // On its loop's thread, once the server counts it among its clients.
  virtual void Start() = 0;
  // Thread-safe: ends the connection on its own loop (the server's stop).
  virtual void CloseFromServer() = 0;

  // Pending replies are written out once they pass this many bytes.
  static constexpr size_t kFlushBytes = 64 * 1024;
  // Bulk payloads from this size on are received into strings of their own.
  static constexpr size_t kLargePayloadBytes = RequestInput::kLargePayloadBytes;
  // Work one connection does before letting the others on its loop have a turn.
  static constexpr int kRequestsPerTurn = 16;
  static constexpr size_t kBytesPerTurn = 64 * 1024;
  // Pipelined requests whose keys are looked up together, ahead of running them.
  static constexpr size_t kLookAheadRequests = RequestInput::kLookAheadRequests;
  // While a password is required, a connection that has not authenticated
  // this long after it was accepted is closed.
  static constexpr std::chrono::seconds kAuthDeadline{10};

 protected:
  Connection(Server& server, const asio::ip::tcp::endpoint& local, const asio::ip::tcp::endpoint& remote);

  // Why RunBufferedRequests stopped.
  enum class Stop {
    NeedBytes,  // no complete request is buffered
    Flush,      // the pending replies passed kFlushBytes
    Yield,      // this turn's work is done
    Deferred,   // a request replies later: its reply must come before the rest
    End,        // the connection must end once its replies are out
    ReadEnded,  // the client closed, or its stream failed: readError_ says which
  };

  // Runs the buffered requests until something stops it.
  Stop RunBufferedRequests();
  // Prints the line an ended stream deserves, if any.
  void ReportReadEnd() const;
  std::string ReadErrorText(const std::error_code& ec) const;
  bool TurnOver() const { return turnRequests_ >= kRequestsPerTurn || turnBytes_ >= kBytesPerTurn; }
  void NewTurn() {
    turnRequests_ = 0;
    turnBytes_ = 0;
  }
  // Called as the client is waited for: storage grown for a large request,
  // or for large replies, goes back.
  void ReleaseIdleMemory();
  // The session has just authenticated: its deadline no longer applies.
  virtual void Authenticated() = 0;

  Server& server_;
  RequestInput input_;
  std::string out_;  // replies not yet handed to the socket
  int turnRequests_ = 0;
  size_t turnBytes_ = 0;
  // The connection was closed by the server's stop, or for not
  // authenticating in time (which ends it without a word of its own).
  bool closedByServer_ = false;
  bool authExpired_ = false;
  std::error_code readError_;   // the read that ended the stream, or eof
  std::exception_ptr failure_;  // a request that threw; rethrown once the replies before it are sent
  std::string endLine_;         // the console line of a connection ended on purpose
  Session session_;
  DeferredReply deferred_;  // a request in the batch whose reply comes later

 private:
  // Looks up the keys of the next whole requests buffered in the session's
  // database, so that their cache misses overlap instead of coming one after
  // another as each request runs.
  void LookUpAhead();
  // Runs one parsed request; a deferred reply is kept for later.
  void Execute(std::string_view request);

  asio::ip::tcp::endpoint local_;
  asio::ip::tcp::endpoint remote_;
  NamedCommand running_;  // the command being run
  std::vector<std::string_view, util::BigBlockAllocator<std::string_view>> args_;
};

// "host:port", with an IPv6 host in brackets.
std::string EndpointText(const asio::ip::tcp::endpoint& endpoint);

}  // namespace quorvel::server
