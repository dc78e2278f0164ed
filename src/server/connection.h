#pragma once

#include <array>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/basic_waitable_timer.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "resp/parser.h"
#include "server/command_table.h"
#include "server/ready_socket.h"
#include "server/request.h"
#include "util/big_block_allocator.h"

namespace quorvel::server {

class Server;

// A coroutine run on one event loop: its executor is the loop's own type, so
// suspending and resuming it copies no type-erased executor.
template <typename T>
using LoopTask = asio::awaitable<T, asio::io_context::executor_type>;
using LoopTimer = asio::basic_waitable_timer<std::chrono::steady_clock, asio::wait_traits<std::chrono::steady_clock>,
                                             asio::io_context::executor_type>;

// One client of the command port, served by one coroutine on its event loop.
// It reads what has arrived, runs the complete requests in order and writes
// their replies in batches. While the coroutine waits for the client, what
// arrives is served from the loop's readiness report (ServeReady), and the
// coroutine goes on only when something must wait or end. Its memory stays
// near one request and one reply: replies go out once a batch passes
// kFlushBytes, the next requests are not read until they have (so a client
// that does not read stops being read), and storage grown for a large
// request is given back once it is answered.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Server& server, LoopSocket socket);

  LoopTask<void> Run();
  // Thread-safe: closes the socket on the connection's own loop; the pending
  // read then fails and the task ends.
  void CloseFromServer();

  // Pending replies are written out once they pass this many bytes.
  static constexpr size_t kFlushBytes = 64 * 1024;
  // Bulk payloads from this size on are received into strings of their own.
  static constexpr size_t kLargePayloadBytes = 64 * 1024;
  // Work one connection does before letting the others on its loop have a turn.
  static constexpr int kRequestsPerTurn = 16;
  static constexpr size_t kBytesPerTurn = 64 * 1024;
  // Pipelined requests whose keys are looked up together, ahead of running them.
  static constexpr size_t kLookAheadRequests = 16;
  // While a password is required, a connection that has not authenticated
  // this long after it was accepted is closed.
  static constexpr std::chrono::seconds kAuthDeadline{10};

 private:
  // Why RunBufferedRequests stopped.
  enum class Stop {
    NeedBytes,  // no complete request is buffered
    Flush,      // the pending replies passed kFlushBytes
    Yield,      // this turn's work is done
    Deferred,   // a request replies later: its reply must come before the rest
    End,        // the connection must end once its replies are out
    ReadEnded,  // the client closed, or its stream failed: readError_ says which
  };

  LoopTask<void> Serve();
  // Serves what the client sent while the task waits for it, called by the
  // reactor each time the socket reports readable: most requests are answered
  // without resuming the task. Returns true once all that came is answered
  // and the wait goes on; false when the task must go on from pendingStop_
  // (it never closes the socket or waits itself). peerClosed: the report
  // does not rule out that the client's end of stream came with its bytes.
  bool ServeReady(bool peerClosed);
  // Runs the buffered requests and reads more, until something stops it or
  // the socket has nothing more (NeedBytes: the replies are not written yet).
  Stop ServeAvailable();
  void PrepareToWait();
  void ReportReadEnd() const;
  // Runs the deferred request's work and gives its reply once it is done.
  LoopTask<std::string> AwaitDeferred();
  // Waits before a reply the session holds back (an AUTH past its budget).
  LoopTask<void> DelayReply(std::chrono::milliseconds delay);
  void StartAuthDeadline();
  // Closes the connection if it has still not authenticated.
  void AuthDeadlinePassed();
  Stop RunBufferedRequests();
  // Looks up the keys of the next whole requests buffered (their second
  // elements) in the session's database, so that their cache misses overlap
  // instead of coming one after another as each request runs.
  void LookUpAhead();
  // Runs one parsed request; a deferred reply is kept for later.
  void Execute(std::string_view request);
  void StartPayload(size_t offset, size_t length);
  void TakeBufferedPayload();
  size_t ReadIntoPayload(std::error_code& ec, size_t& asked);
  const char* Buffered() const { return inSmall_ ? small_.data() : in_.data(); }
  void PrepareRead();
  void LeaveSmallBuffer();
  // Reads what the socket has without waiting: false when nothing is there.
  bool ReadAvailable();
  // Writes the pending replies, waiting while the client does not read.
  // Callers try WriteNow first: most of the time nothing has to wait.
  LoopTask<void> Flush();
  // Writes what the socket takes now; true when nothing is left to wait for
  // (all written, or the socket failed: the next read reports that).
  bool WriteNow();
  // Forgets the pending replies, giving back a large buffer.
  void DropReplies();
  LoopTask<void> Yield();
  bool TurnOver() const { return turnRequests_ >= kRequestsPerTurn || turnBytes_ >= kBytesPerTurn; }
  void NewTurn();
  void ReleaseIdleMemory();
  std::string ReadErrorText(const std::error_code& ec) const;

  Server& server_;
  ReadySocket socket_;
  asio::ip::tcp::endpoint local_;
  asio::ip::tcp::endpoint remote_;
  resp::Parser parser_;
  // Its room is only read after bytes are received into it: grown uncleared.
  std::vector<char, util::UnclearedBigBlockAllocator<char>> in_;
  // A connection that holds nothing reads into this first, so the short
  // requests of a quiet client need no buffer of their own; the bytes move to
  // in_ when more must be read. begin_ and end_ are in whichever is in use.
  std::array<char, 512> small_;
  bool inSmall_ = false;
  // Whether more than small_ holds arrived between the last two waits.
  bool largeArrivals_ = false;
  size_t readSinceWait_ = 0;
  size_t begin_ = 0;  // first byte of the request being read
  size_t end_ = 0;    // end of the bytes received
  // A large payload being received: where it goes (null: dropped), where it
  // began in the request, and how many of its bytes are still to come.
  std::string* payload_ = nullptr;
  size_t payloadOffset_ = 0;
  size_t payloadLength_ = 0;
  size_t payloadLeft_ = 0;
  bool receivingPayload_ = false;
  std::string out_;
  size_t written_ = 0;  // bytes of out_ already sent
  // Requests from begin_ on whose keys LookUpAhead has already seen.
  size_t lookedAhead_ = 0;
  int turnRequests_ = 0;
  size_t turnBytes_ = 0;
  // The socket had nothing more at the last read and the loop has not run
  // since, so a wait for readiness cannot miss bytes already there.
  bool drained_ = false;
  // Whether a read that comes short has drained the socket. A client's end of
  // stream may be queued behind the bytes such a read takes, and the quiet
  // wait is not told of it again: the socket is then read on until a read
  // would block or finds the end. Only a report made before the client closed
  // (ServeReady) lets the short read stand.
  bool shortReadDrains_ = ReadySocket::kWaitSeesQueuedEnd;
  std::error_code readError_;   // the read that ended the stream, or eof
  std::exception_ptr failure_;  // a request that threw; rethrown once the replies before it are sent
  std::string endLine_;         // the console line of a connection ended on purpose
  NamedCommand running_;        // the command being run
  std::vector<std::string_view, util::BigBlockAllocator<std::string_view>> args_;
  Session session_;
  bool closedByServer_ = false;
  // Closed for not authenticating in time: the task ends without a word of its own.
  bool authExpired_ = false;
  LoopTimer authDeadline_;
  // The timer of a held-back reply, while it runs.
  LoopTimer* replyDelay_ = nullptr;
  DeferredReply deferred_;  // a request in the batch whose reply comes later
  // Where ServeReady stopped, for the task to go on from.
  std::optional<Stop> pendingStop_;
};

}  // namespace quorvel::server
