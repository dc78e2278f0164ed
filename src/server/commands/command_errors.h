#pragma once

#include <string>
#include <string_view>

#include "resp/reply.h"

namespace quorvel::server {

inline constexpr std::string_view kWrongTypeError = "WRONGTYPE Operation against a key holding the wrong kind of value";
inline constexpr std::string_view kNotIntegerError = "value is not an integer or out of range";

// Argument-count errors come in two wordings, fixed per command:
// "wrong number of arguments for 'GET' command" ...
inline void MarshalCountError(std::string& out, std::string_view name) {
  std::string msg = "wrong number of arguments for '";
  msg.append(name).append("' command");
  resp::MarshalError(out, msg);
}

// ... and the bare "wrong number of arguments for MSET".
inline void MarshalBareCountError(std::string& out, std::string_view name) {
  std::string msg = "wrong number of arguments for ";
  msg.append(name);
  resp::MarshalError(out, msg);
}

}  // namespace quorvel::server
