#pragma once

#include <span>
#include <string_view>

#include "server/request.h"

namespace quorvel::server {

enum class Access : unsigned char {
  Session,  // answered by the connection itself (AUTH, SELECT)
  Plain,
  Read,
  Write,
};

struct CommandSpec {
  std::string_view name;
  Access access;
  PlainHandler plain = nullptr;
  ReadHandler read = nullptr;
  WriteHandler write = nullptr;
};

// Every command of the port, in a fixed order: a command's position is its
// statistics slot.
std::span<const CommandSpec> AllCommands();
std::span<const std::string_view> AllCommandNames();

// The command with this upper-cased name, or null. Exact match, no aliases.
const CommandSpec* FindCommand(std::string_view upperName);

// Runs a dispatchable command: locks the request's database in the mode the
// command declares (shared to read, exclusive to write) for the whole handler.
void RunCommand(const CommandSpec& spec, Request& req);

// Its position in AllCommands().
inline int SlotOf(const CommandSpec* spec) { return static_cast<int>(spec - AllCommands().data()); }

}  // namespace quorvel::server
