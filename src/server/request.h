#pragma once

#include <span>
#include <string>
#include <string_view>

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
};

// A handler for a command that touches no database, or all of them.
using PlainHandler = void (*)(Request&);
// Runs under the database's shared lock: the command only reads.
using ReadHandler = void (*)(Request&, const cache::Keyspace&);
// Runs under the database's exclusive lock: the command may change entries and values.
using WriteHandler = void (*)(Request&, cache::Keyspace&);

}  // namespace quorvel::server
