#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace quorvel::cache {
class Cache;
class Keyspace;
}  // namespace quorvel::cache

namespace quorvel::server {

class Server;

// Takes the reply bytes of a deferred request; may be called from any thread.
using ReplySink = std::move_only_function<void(std::string reply)>;
// Work whose reply comes later, done off the event loop (SAVE).
using DeferredReply = std::move_only_function<void(ReplySink reply)>;

// What a command handler gets besides its database: the arguments after the
// command name, the reply buffer it appends its one reply to, and the server.
struct Request {
  std::span<const std::string_view> args;
  std::string& out;
  Server& server;
  cache::Cache& cache;
  int dbIndex;  // the connection's current database, 0..15
  // Set by a handler that replies later instead of into `out`: the connection
  // sends the replies before it, calls it, and runs its next request only
  // once the reply has come.
  DeferredReply deferred = nullptr;
};

// A handler for a command that touches no database, or all of them.
using PlainHandler = void (*)(Request&);
// Runs under the database's shared lock: the command only reads.
using ReadHandler = void (*)(Request&, const cache::Keyspace&);
// Runs under the database's exclusive lock: the command may change entries and values.
using WriteHandler = void (*)(Request&, cache::Keyspace&);

}  // namespace quorvel::server
