#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace quorvel::cache {
class Cache;
class Keyspace;
}  // namespace quorvel::cache

namespace quorvel::server {

class Server;

// What a command handler gets besides its database: the arguments after the
// command name, the reply buffer it appends its one reply to, and the server.
struct Request {
  std::span<const std::string_view> args;
  std::string& out;
  Server& server;
  cache::Cache& cache;
  int dbIndex;  // the connection's current database, 0..15
  // Large arguments arrive in strings of their own, which args view.
  std::span<std::string> large = {};

  // Argument i as a string to keep: a large one is moved out, not copied, so
  // args[i] must not be read afterwards.
  std::string TakeArg(size_t i) {
    for (std::string& owned : large) {
      if (!owned.empty() && owned.data() == args[i].data()) return std::move(owned);
    }
    return std::string(args[i]);
  }
};

// A handler for a command that touches no database, or all of them.
using PlainHandler = void (*)(Request&);
// Runs under the database's shared lock: the command only reads.
using ReadHandler = void (*)(Request&, const cache::Keyspace&);
// Runs under the database's exclusive lock: the command may change entries and values.
using WriteHandler = void (*)(Request&, cache::Keyspace&);

}  // namespace quorvel::server
