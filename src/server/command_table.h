#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "server/request.h"

namespace quorvel::cache {
class Cache;
}  // namespace quorvel::cache

namespace quorvel::server {

enum class Access : unsigned char {
  Session,  // changes the connection's state (AUTH, SELECT)
  Plain,    // under no database lock
  Server,   // the server as a whole (saves, information), under no database lock
  Read,     // under the current database's shared lock
  Write,    // under the current database's exclusive lock
};

// How many arguments may follow a command's name, and how a refusal reads.
struct Arity {
  static constexpr uint8_t kUnbounded = 0xFF;
  // Argument-count errors come in two wordings, fixed per command:
  // "wrong number of arguments for 'GET' command" and the bare
  // "wrong number of arguments for MSET".
  enum class Wording : uint8_t { Quoted, Bare };

  uint8_t min = 0;
  uint8_t max = kUnbounded;
  bool pairs = false;  // the arguments past `min` come in pairs
  Wording wording = Wording::Quoted;

  constexpr bool Accepts(size_t n) const {
    return n >= min && (max == kUnbounded || n <= max) && (!pairs || (n - min) % 2 == 0);
  }
  constexpr Arity Bare() const {
    Arity bare = *this;
    bare.wording = Wording::Bare;
    return bare;
  }
};

constexpr Arity Exactly(uint8_t n) { return {n, n}; }
constexpr Arity AtLeast(uint8_t n) { return {n}; }
// n, n + 2, n + 4, ...: a key (or nothing) followed by pairs.
constexpr Arity PairsFrom(uint8_t n) { return {n, Arity::kUnbounded, true}; }

struct CommandSpec {
  std::string_view name;
  Access access;
  Arity arity;
  bool beforeAuth = false;  // answered before the connection has authenticated
  SessionHandler session = nullptr;
  PlainHandler plain = nullptr;
  ServerHandler server = nullptr;
  ReadHandler read = nullptr;
  WriteHandler write = nullptr;
};

// Every command of the port, in a fixed order: a command's position is its
// statistics slot.
std::span<const CommandSpec> AllCommands();
std::span<const std::string_view> AllCommandNames();

// The command with this upper-cased name, or null. Exact match, no aliases.
const CommandSpec* FindCommand(std::string_view upperName);
// The command with this name in any mix of ASCII upper and lower case, or
// null: FindCommand of the name with its ASCII letters upper-cased.
const CommandSpec* FindCommandAnyCase(std::string_view name);

// Runs a command for a connection: refuses an argument count the command
// does not accept, otherwise calls its handler, holding the session's
// database lock in the mode the command declares for the whole handler.
// Authentication is the caller's check (see CommandSpec::beforeAuth).
void RunCommand(const CommandSpec& spec, Request& req, Session& session, cache::Cache& cache);

// Its position in AllCommands().
inline int SlotOf(const CommandSpec* spec) { return static_cast<int>(spec - AllCommands().data()); }

}  // namespace quorvel::server
