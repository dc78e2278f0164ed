#pragma once

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/command_table.h"
#include "server/endpoint.h"
#include "server/event_loops.h"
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
// once the replies before it are out.
//
// A connection is driven by callbacks: its loop's events and timers only
// note what happened and list it for the turn (ScheduleTurn); once a turn it
// settles (Settle): it serves what it holds, hands its replies to the socket,
// and sets its receiving going or holds it back. Each loop's subclass moves
// the bytes: it receives, writes the replies once a batch passes kFlushBytes
// or the client has nothing more to say, and reads nothing more while they
// wait (so a client that does not read stops being read).
// Everything but CloseFromServer runs on the connection's own loop thread.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  virtual ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // On its loop's thread, once the server counts it among its clients.
  void Start();
  // Thread-safe: ends the connection on its own loop (the server's stop).
  void CloseFromServer();
  // Serves what it can, then sets its I/O going; ends the connection once it
  // is closing and nothing is in flight (it may then be gone).
  void Settle();
  void TimerFired(EventLoop::TimerKind kind);
  EventLoop& Loop() const { return loop_; }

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
  // fd: the connected socket, which the connection closes.
  Connection(EventLoop& loop, Server& server, int fd, const Endpoint& local, const Endpoint& remote);

  // What a receive where the bytes are read on readiness brought.
  enum class Receive {
    kNothing,   // nothing is there now: the client is waited for
    kGot,       // bytes, or the end of the stream
    kTurnOver,  // more may be there, but this turn's share is used up
  };

  // The loop's part. Hands out_ to the socket unless a send is under way
  // (sendInFlight_), swapping it into sending_ while it is.
  virtual void StartSend() = 0;
  // Reads what the socket holds now, where the loop reads on readiness; a
  // loop whose bytes arrive by completion has nothing to read here.
  virtual Receive ReceiveNow() { return Receive::kNothing; }
  // After serving: sets a receive going, or cancels one, as ReceiveWanted says.
  virtual void UpdateReceive() {}
  // At close: cancels the operations in flight.
  virtual void CancelIo() {}
  // Whether the kernel may still use the connection's buffers.
  virtual bool IoInFlight() const { return false; }
  // Just before the socket is closed, with nothing in flight.
  virtual void ReleaseSocket() {}

  // Lists the connection for the loop's next turn, once however often asked.
  void ScheduleTurn() {
    if (scheduled_) return;
    scheduled_ = true;
    loop_.Schedule(this);
  }
  // The stream ended: error 0 for the client's end, else the errno.
  void ReadEnded(int error);
  // The send in flight is over: its bytes are out, or (failed) the client is gone.
  void SendOver(bool failed);
  // Receives while the client is waited for, or while what it sent ahead is
  // under a turn's worth and its replies are not backed up; otherwise what is
  // held must be served first.
  bool ReceiveWanted() const {
    return !ending_ && !readEnded_ &&
           (awaitingBytes_ || (!OutputBacklogged() && input_.Pending().size() < kBytesPerTurn));
  }
  bool TurnOver() const { return turnRequests_ >= kRequestsPerTurn || turnBytes_ >= kBytesPerTurn; }
  bool OutputBacklogged() const { return sendInFlight_ && out_.size() >= kFlushBytes; }
  // A failure of this connection's own (out of memory): it ends at once.
  void Panicked(const std::exception& e);

  EventLoop& loop_;
  Server& server_;
  int fd_;
  RequestInput input_;
  std::string out_;  // replies not yet handed to the socket
  // The replies the send under way carries, and how far it has got.
  std::string sending_;
  size_t sent_ = 0;
  int turnRequests_ = 0;
  size_t turnBytes_ = 0;
  bool sendInFlight_ = false;
  bool inputChanged_ = false;  // bytes, or the end of the stream, came since it last served
  bool closing_ = false;       // ends once nothing is in flight

 private:
  // Why RunBufferedRequests stopped.
  enum class Stop {
    NeedBytes,  // no complete request is buffered
    Flush,      // the pending replies passed kFlushBytes
    Yield,      // this turn's work is done
    Deferred,   // a request replies later: its reply must come before the rest
    End,        // the connection must end once its replies are out
  };

  void Serve();
  // Runs the buffered requests until something stops it.
  Stop RunBufferedRequests();
  // Looks up the keys of the next whole requests buffered in the session's
  // database, so that their cache misses overlap instead of coming one after
  // another as each request runs.
  void LookUpAhead();
  // Runs one parsed request; a deferred reply is kept for later.
  void Execute(std::string_view request);
  // The session has just authenticated: its deadline no longer applies.
  void Authenticated();
  // Prints the line an ended stream deserves, if any.
  void ReportReadEnd() const;
  std::string ReadErrorText(int error) const;
  // Called as the client is waited for: storage grown for a large request,
  // or for large replies, goes back.
  void ReleaseIdleMemory();
  void BeginDeferred();
  void RunDeferredWork();
  void DeferredReplied(std::string reply);
  void ClosedByServer();
  // Prints what an ended connection must, once its replies are out.
  void FinishEnding();
  void BeginClose();
  void CancelTimers();
  void Finish();

  // Itself, from Start until it ends: what owns it while the loop serves it.
  std::shared_ptr<Connection> self_;
  std::optional<EventLoop::Timers::iterator> authTimer_;
  std::optional<EventLoop::Timers::iterator> delayTimer_;
  bool scheduled_ = false;      // listed for the loop's next turn (ScheduleTurn)
  bool awaitingBytes_ = false;  // served all it holds: it waits for the client
  bool readEnded_ = false;
  bool waitingReply_ = false;  // a deferred reply has not come yet
  bool ending_ = false;        // ends once its replies are out
  bool finished_ = false;
  // The connection was closed by the server's stop, or for not
  // authenticating in time (which ends it without a word of its own).
  bool closedByServer_ = false;
  int readError_ = 0;           // the errno of the read that ended the stream, 0 for its end
  std::exception_ptr failure_;  // a request that threw; rethrown once the replies before it are sent
  std::string endLine_;         // the console line of a connection ended on purpose
  Session session_;
  DeferredReply deferred_;  // a request in the batch whose reply comes later
  Endpoint local_;
  Endpoint remote_;
  NamedCommand running_;  // the command being run
  std::vector<std::string_view, util::BigBlockAllocator<std::string_view>> args_;
};

}  // namespace quorvel::server
