#pragma once

#include <chrono>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace quorvel::cache {
class Cache;
class Keyspace;
class StatsCounters;
namespace rdb {
class RDBManager;
}  // namespace rdb
}  // namespace quorvel::cache

namespace quorvel::server {

// Takes the reply bytes of a deferred request; may be called from any thread.
using ReplySink = std::move_only_function<void(std::string reply)>;
// Work whose reply comes later, done off the event loop (SAVE).
using DeferredReply = std::move_only_function<void(ReplySink reply)>;

// What the commands ask of the server they run in: the password with its
// budget of failed attempts per client address, and the snapshot manager.
// The Server is one; a handler test gives a small stand-in instead of a
// server with its event loops. Called only by AUTH and the saves.
class SessionHost {
 public:
  virtual bool AuthRequired() const = 0;
  virtual bool CheckPassword(std::string_view given) const = 0;
  // How long the answer to an attempt from address must wait, and the
  // failure of one. Thread-safe.
  virtual std::chrono::milliseconds AdmitAuth(std::string_view address) const = 0;
  virtual void AuthFailed(std::string_view address) const = 0;
  // Null when the server keeps no snapshot manager.
  virtual cache::rdb::RDBManager* GetRDBManager() const = 0;

 protected:
  ~SessionHost() = default;
};

// What a connection keeps from one request to the next; only AUTH and
// SELECT change it.
struct Session {
  const SessionHost& host;
  bool authenticated = false;
  int db = 0;  // the current database, 0..15
  // The client's address, for the AUTH budget (set while a password is required).
  std::string peer = {};
  // Set by an AUTH past its address's budget, with a deferred reply: how long
  // the connection waits before it runs that reply's work.
  std::chrono::milliseconds replyDelay{0};
};

// What every handler gets: the arguments after the command name, already of
// a count the command accepts, and the reply buffer it appends its one reply
// to. The statistics are there for GET's hits and misses.
struct Request {
  std::span<const std::string_view> args;
  std::string& out;
  cache::StatsCounters& stats;
  // Large arguments arrive in strings of their own, which args view.
  std::span<std::string> large = {};
  // Set by a handler that replies later instead of into `out`: the connection
  // sends the replies before it, calls it, and runs its next request only
  // once the reply has come.
  DeferredReply deferred = nullptr;

  // Argument i as a string to keep: a large one is moved out, not copied, so
  // args[i] must not be read afterwards.
  std::string TakeArg(size_t i) {
    for (std::string& owned : large) {
      if (!owned.empty() && owned.data() == args[i].data()) return std::move(owned);
    }
    return std::string(args[i]);
  }
};

// Changes the connection's own state (AUTH, SELECT); touches no database.
using SessionHandler = void (*)(Request&, Session&);
// Holds no database lock: touches no database, or every one of them under
// its own lock (FLUSHALL).
using PlainHandler = void (*)(Request&, cache::Cache&);
// Works on the server as a whole (saves, server information); holds no
// database lock itself.
using ServerHandler = void (*)(Request&, const SessionHost&);
// Runs under the current database's shared lock: the command only reads.
// The keyspace is that one database; no other is reachable from here.
using ReadHandler = void (*)(Request&, const cache::Keyspace&);
// Runs under the current database's exclusive lock: the command may change
// entries and values, through the keyspace.
using WriteHandler = void (*)(Request&, cache::Keyspace&);

}  // namespace quorvel::server
