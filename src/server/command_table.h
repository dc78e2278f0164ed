#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "cache/cache.h"
#include "server/request.h"

namespace quorvel::server {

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

// A command's one handler; its type says what the command may touch and
// under which lock it runs (see request.h).
using Handler = std::variant<SessionHandler, PlainHandler, ServerHandler, ReadHandler, WriteHandler>;

// Which of a command's arguments are keys: the stripes of the database whose
// locks it takes (see cache::DB).
enum class KeyArgs : uint8_t {
  First,     // the first argument (every command on one key)
  Every,     // every argument (MGET, DEL)
  EveryOther,  // the first, third, ... (MSET's keys between their values)
  FirstTwo,  // RENAME's two
  Whole,     // the whole database (KEYS, SCAN, DBSIZE, FLUSHDB)
};

struct CommandSpec {
  std::string_view name;
  Arity arity;
  Handler handler;
  KeyArgs keys = KeyArgs::First;
  bool beforeAuth = false;  // answered before the connection has authenticated
  bool freesMemory = false;  // a write that never grows memory: it goes on at the memory budget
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
// Its position in AllCommands().
inline int SlotOf(const CommandSpec* spec) { return static_cast<int>(spec - AllCommands().data()); }

// Runs a command for a connection: refuses an argument count the command
// does not accept, otherwise calls its handler, holding the session's
// database lock in the mode the command declares for the whole handler.
// Authentication is the caller's check (see CommandSpec::beforeAuth).
void RunCommand(const CommandSpec& spec, Request& req, Session& session, cache::Cache& cache);

// An unknown command's name is echoed in its error, counted in the
// statistics and shown on the console up to this many bytes.
inline constexpr size_t kEchoedNameBytes = 128;

// The command a request named. The caller keeps one between requests, so
// that the storage of an unknown name is reused.
struct NamedCommand {
  const CommandSpec* spec = nullptr;
  std::string upper;  // when spec is null: the name as sent, upper-cased
  std::string_view Name() const { return spec ? spec->name : std::string_view(upper); }
};

// What the connection does once ExecuteCommand returns.
enum class Executed : uint8_t {
  Replied,        // the reply is in req.out, or req.deferred holds its work
  Authenticated,  // as Replied, and the session has just authenticated
};

namespace detail {
// ExecuteCommand past its common case: the name was not found as sent
// (found is null), or the session has not authenticated.
Executed ExecuteUncommon(std::string_view name, const CommandSpec* found, Request& req, Session& session,
                         cache::Cache& cache, NamedCommand& named);
}  // namespace detail

// Everything between a parsed request and its handler. The name is looked
// up in any case; every parsed command is counted, an unknown one under its
// name upper-cased (beyond ASCII too) and cut to kEchoedNameBytes. Before
// the session has authenticated only the beforeAuth commands run, the rest
// are refused with NOAUTH; an unknown command is refused with its name
// echoed; everything else goes to RunCommand. `named` tells the caller
// which command it was. Inline: the common case costs the caller one
// lookup, one counter and one dispatch.
inline Executed ExecuteCommand(std::string_view name, Request& req, Session& session, cache::Cache& cache,
                               NamedCommand& named) {
  const CommandSpec* spec = FindCommandAnyCase(name);
  named.spec = spec;
  if (spec && session.authenticated) [[likely]] {
    cache.RecordCommandSlot(SlotOf(spec));
    RunCommand(*spec, req, session, cache);
    return Executed::Replied;
  }
  return detail::ExecuteUncommon(name, spec, req, session, cache, named);
}

}  // namespace quorvel::server
