#pragma once

#include <string_view>

#include "resp/reply.h"
#include "server/request.h"

namespace quorvel::server {

inline constexpr std::string_view kWrongTypeError = "WRONGTYPE Operation against a key holding the wrong kind of value";
inline constexpr std::string_view kNotIntegerError = "value is not an integer or out of range";

// For a command that refuses a key of another kind than it works on: true,
// with the WRONGTYPE reply written, when the key holds one. `found` is what
// the keyspace's Find, FindString or FindStringSlot gave.
template <class Found>
bool RefuseOtherKind(Request& req, const Found& found) {
  if (!found.OtherKind()) return false;
  resp::MarshalError(req.out, kWrongTypeError);
  return true;
}

}  // namespace quorvel::server
